#include "cli/status_text.h"

#include "rpc/error.h"

namespace rpa::cli {
namespace {

using rpc::Code;

std::string WithDetail(std::string head, std::string_view message) {
  if (message.empty()) return head;
  return head + " (" + std::string(message) + ")";
}

}  // namespace

bool SessionEndedStatus(Code code, std::string_view message) {
  if (code == Code::kOk) return true;
  if (code != Code::kUnknown) return false;
  return message == "EOF" || message.find("/dev/ptmx") != std::string_view::npos;
}

bool SessionClosedByOther(Code code, std::string_view message) {
  return code == Code::kAborted && message.rfind("session closed by another operator", 0) == 0;
}

bool LinkLost(Code code) {
  return code == Code::kUnavailable || code == Code::kCanceled || code == Code::kNotFound ||
         code == Code::kDeadlineExceeded;
}

bool LinkLost(const rpc::Error& err) {
  const auto* st = err.status();
  return st != nullptr && LinkLost(st->code);
}

std::string DescribeStatus(Code code, std::string_view message, std::string_view gateway, bool attached) {
  switch (code) {
    case Code::kUnavailable:
      // The gateway's own words come first: a robot's tunnel that ended is
      // not the gateway's connection.
      if (message.find("gateway shutting down") != std::string_view::npos)
        return "the gateway at " + std::string(gateway) + " is shutting down";
      // The gateway sees the same end when the robot closed its connection
      // and when a keep-alive ping went unanswered (a stopped agent, a dead
      // network path): both are said.
      // A connection whose keep-alive went unanswered, or a robot that took
      // nothing sent into its tunnel: the robot is there no more or hangs.
      if (message.find("no answer to keep-alive") != std::string_view::npos ||
          message.find("--robot-stall") != std::string_view::npos)
        return WithDetail(
            "the robot stopped answering: its tunnel to the gateway was ended (its agent stopped or hung, or "
            "its network went away)",
            message);
      if (message.find("closed by the robot") != std::string_view::npos)
        return WithDetail(
            "the robot's tunnel to the gateway ended: the robot closed it or stopped answering (its agent "
            "stopped, restarted or hung, or its network went away)",
            message);
      if (message.rfind("tunnel ended", 0) == 0) return WithDetail("the robot's tunnel to the gateway ended", message);
      if (message.rfind("robot ", 0) == 0) return std::string(message);  // e.g. held by another gateway
      if (attached) return WithDetail("connection to gateway at " + std::string(gateway) + " lost", message);
      return WithDetail("cannot reach gateway at " + std::string(gateway), message);
    case Code::kNotFound:
      return WithDetail("robot not found", message);
    case Code::kUnauthenticated:
      return WithDetail("gateway refused the credentials", message);
    case Code::kPermissionDenied:
      return WithDetail("permission denied", message);
    case Code::kDeadlineExceeded:
      return WithDetail("no answer in time from the gateway at " + std::string(gateway) + " or the robot behind it",
                        message);
    case Code::kFailedPrecondition:
    case Code::kInvalidArgument:
      return std::string(message.empty() ? rpc::CodeName(code) : message);
    case Code::kUnimplemented:
      return WithDetail("not served by " + std::string(gateway) + " or the robot", message);
    case Code::kCanceled:
      return WithDetail("call cancelled", message);
    case Code::kResourceExhausted:
      // The gateway's drop of a call that did not read what was sent to it:
      // the session hub's (output held up, or more waiting than its bound)
      // and the relay's; the gateway's own words follow.
      if (message == "operator stopped reading")
        return "the gateway dropped this attach: it did not read the session's output in time (a stopped or "
               "too slow terminal held the session up)";
      if (message.rfind("operator stopped reading: ", 0) == 0)
        return "the gateway dropped this call because it did not read what was sent to it (a stopped or too "
               "slow terminal): " +
               std::string(message.substr(26));
      return WithDetail(rpc::CodeName(code) + " error", message);
    case Code::kUnknown:
      if (message.find("Not Found") != std::string_view::npos && message.rfind("Session ", 0) == 0)
        return WithDetail("session not found", message);
      [[fallthrough]];
    default:
      return WithDetail(rpc::CodeName(code) + " error", message);
  }
}

}  // namespace rpa::cli
