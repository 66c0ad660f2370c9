#pragma once
// What a call's final status means to the operator: whether an attach ended
// because its shell did (or its session was closed), whether the link to the
// robot was lost (the one rule of attach, exec, cp and the reconnect), and
// the line printed for an error. Pure functions.

#include <string>
#include <string_view>

#include "rpc/error.h"

namespace rpa::cli {

// True when the final status of an attach says that the session is over:
// OK, or the robot's plain errors for a shell that exited (a failed read or
// write of the terminal, "... /dev/ptmx: ...") or for a CLOSE ("EOF"). Those
// reach us as code 2 (UNKNOWN) with the robot's text.
bool SessionEndedStatus(rpc::Code code, std::string_view message);

// True when the gateway ended an attach because another operator closed the
// session (ABORTED "session closed by another operator (NAME...)"): the
// session is over, as it would be after this operator's own close.
bool SessionClosedByOther(rpc::Code code, std::string_view message);

// True when a call's status says that the gateway or the robot's tunnel went
// away, not that the call or its session failed: the session may live on,
// and the same call may work once the link is back.
//   UNAVAILABLE        no gateway, a lost connection, a gateway shutting down,
//                      or the robot's tunnel ended
//   CANCELLED          not by this client (which cancels only on its way out):
//                      a gateway shutting down cancels the calls it still has
//   NOT_FOUND          the robot is not connected to the gateway (yet)
//   DEADLINE_EXCEEDED  no answer in time from the gateway or the robot
bool LinkLost(rpc::Code code);
// The same for an error; false for an error without a status (the robot's
// plain refusals).
bool LinkLost(const rpc::Error& err);

// The error line (without "robot-pty: " and without newline) for a call that
// failed with `code` and `message`. `attached` tells that the call was an
// attach that had been running, where UNAVAILABLE means the link was lost.
std::string DescribeStatus(rpc::Code code, std::string_view message, std::string_view gateway, bool attached);

}  // namespace rpa::cli
