#pragma once
// The audit entry of one operator call: who (the operator's identity), from
// where, which robot ("-" for the gateway's own service), which method, the
// right the call needed and whether the policy granted it, the final
// status code, the bytes each way and how long it took; never messages,
// headers or tokens. Every operator call logs exactly one, when it has
// ended: a journal line whose text names operator, robot, method and code,
// with every field also as a structured journal field (OPERATOR=,
// ROBOT_ID=, ... so that `journalctl OPERATOR=token:alice` finds them), and
// with --audit-log one JSON object per line in that file.
//
// Threads: Audit may be called from any thread. The audit file is opened
// once at start and reopened on SIGHUP (for log rotation) under its own
// lock; each entry is one write(2) to a descriptor opened with O_APPEND, so
// entries never interleave, also with other writers of the file.

#include <grpcpp/support/status_code_enum.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "rpc/error.h"

namespace rpa::gateway {

// The identity of a call whose operator was not authenticated.
inline constexpr std::string_view kUnauthenticated = "unauthenticated";

struct AuditRecord {
  std::string_view identity;
  std::string_view robot;       // machine id (or the name asked for when none was found); "-" for the gateway's own
  std::string_view robot_name;  // when known
  std::string_view method;
  grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
  std::string_view source;                          // the operator's address, as gRPC names the peer
  std::string_view session;                         // an attach's session id (hex)
  std::string_view right;                           // the right the call needed (policy.h); "" when none
  bool denied = false;                              // refused for want of that right
  std::string_view recording;                       // the cast file of a recorded session
  uint64_t bytes_in = 0;                            // message bytes from the operator
  uint64_t bytes_out = 0;                           // message bytes to the operator
  std::chrono::system_clock::time_point started{};  // unset: not known
};

// Logs the entry. A call refused UNAUTHENTICATED gets no entry of its own:
// failed authentications are audited per client address (AuthFailures), at
// most a line a minute each, so that guessing cannot flood the journal.
void Audit(const AuditRecord& record);

// The short form, for the gateway's own calls.
void Audit(std::string_view identity, std::string_view robot, std::string_view method, grpc::StatusCode code,
           std::string_view recording = {});

// --audit-log: entries go to `path` too (created 0600 if missing), naming
// this gateway as `gateway`. Called once at start.
rpc::Error OpenAuditLog(const std::string& path, const std::string& gateway);
// Opens the file again by its name (after a rotation); an error leaves the
// old descriptor in use and comes back for the log.
rpc::Error ReopenAuditLog();

}  // namespace rpa::gateway
