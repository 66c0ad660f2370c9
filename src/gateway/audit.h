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

// Logs "audit: operator=... robot=... method=... code=<CodeName>", each
// field made safe for the log, and " recording=<path>" after them for a
// recorded session.
void Audit(std::string_view identity, std::string_view robot, std::string_view method, grpc::StatusCode code,
           std::string_view recording = {});

}  // namespace rpa::gateway
