#pragma once
// The audit entry of one operator call: who (the operator's identity), which
// robot ("-" for the gateway's own service), which method and the final
// status code; never messages, headers or tokens. Every operator call logs
// exactly one, when it has ended.
//
// No state; callable from any thread.

#include <grpcpp/support/status_code_enum.h>

#include <string_view>

namespace rpa::gateway {

// The identity of a call whose operator was not authenticated.
inline constexpr std::string_view kUnauthenticated = "unauthenticated";

// Logs "audit: operator=... robot=... method=... code=<CodeName>", each
// field made safe for the log, and " recording=<path>" after them for a
// recorded session. A call refused UNAUTHENTICATED gets no line of its own:
// failed authentications are audited per client address (AuthFailures),
// at most a line a minute each, so that guessing cannot flood the journal.
void Audit(std::string_view identity, std::string_view robot, std::string_view method, grpc::StatusCode code,
           std::string_view recording = {});

}  // namespace rpa::gateway
