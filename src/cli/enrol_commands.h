#pragma once
// The operator's enrolment commands of robot-pty, on the gateway's
// EnrolmentAdmin service:
//
//   robot-pty [OPTIONS] tokens create [--ttl 1h] [--uses N] [--name-pattern GLOB]
//   robot-pty [OPTIONS] tokens list [--json]
//   robot-pty [OPTIONS] tokens revoke ID
//   robot-pty [OPTIONS] robots revoke ROBOT
//
// OPTIONS are robot-pty's connection options (--gateway, --profile, --ca,
// --cert, --key, --token-file), read as for every command. Main thread only.

#include <string>
#include <vector>

#include "rpc/error.h"

namespace rpa::cli {

// What an enrolment command line asks for.
struct EnrolCommand {
  enum class Kind { kNone, kCreate, kList, kRevokeToken, kRevokeRobot };
  Kind kind = Kind::kNone;
  bool help = false;
  std::string ttl = "1h";
  std::string uses = "1";
  std::string name_pattern;
  bool json = false;
  std::string target;  // token id or robot
  // The connection options, to be read by ParseArgs (with "robots").
  std::vector<std::string> rest;
};

// Kind kNone when `args` is not one of these commands (robot-pty's own
// parser takes it); else the command, or an error for a bad one.
rpc::Error ParseEnrolCommand(const std::vector<std::string>& args, EnrolCommand* out);

// "1h", "30m", "2d", "90s" (no unit: seconds) -> seconds; false when not one.
bool ParseTtl(const std::string& text, long long* seconds);

std::string EnrolCommandHelp(bool robots_revoke);

// Runs the command against the gateway; the exit status.
int RunEnrolCommand(const EnrolCommand& command, const char* gatewayEnv);

}  // namespace rpa::cli
