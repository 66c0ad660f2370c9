#pragma once
// The audit entry of one operator call: who (the operator's identity), which
// robot ("-" for the gateway's own service), which method and the final
// status code; never messages, headers or tokens. Every operator call logs
// exactly one, when it has ended.
//
// No state; callable from any thread.

#include <string_view>

namespace rpa::gateway {

// Logs "audit: operator=... robot=... method=... code=<CodeName>", each
// field made safe for the log.
void Audit(std::string_view identity, std::string_view robot, std::string_view method, int code);

}  // namespace rpa::gateway
