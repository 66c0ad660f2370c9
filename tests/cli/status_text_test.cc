// What the client makes of a call's status: the session's end, a lost link,
// and the text the operator reads.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/status_text.h"

namespace rpa::cli {
namespace {

TEST(StatusText, SessionEnded) {
  using rpc::Code;
  struct Case {
    Code code;
    std::string msg;
    bool ended;
  };
  const std::vector<Case> cases = {
      {Code::kOk, "", true},
      {Code::kUnknown, "EOF", true},
      {Code::kUnknown, "read /dev/ptmx: input/output error", true},
      {Code::kUnknown, "write /dev/ptmx: input/output error", true},
      {Code::kUnknown, "Session 0a-.. Not Found", false},
      {Code::kUnknown, "Input Not Support Type", false},
      {Code::kUnavailable, "EOF", false},  // a lost link is not the end of the session
      {Code::kCanceled, "context canceled", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SessionEndedStatus(c.code, c.msg), c.ended) << rpc::CodeName(c.code) << " " << c.msg;
  }
}

// One rule for "the link is lost" (attach, exec's close, cp, the reconnect):
// the gateway or the robot's tunnel went away, never a refusal or the
// robot's own error.
TEST(StatusText, LinkLost) {
  using rpc::Code;
  for (Code c : {Code::kUnavailable, Code::kCanceled, Code::kNotFound, Code::kDeadlineExceeded}) {
    EXPECT_TRUE(LinkLost(c)) << rpc::CodeName(c);
    EXPECT_TRUE(LinkLost(rpc::Error::FromStatus(c, "x"))) << rpc::CodeName(c);
  }
  for (Code c : {Code::kOk, Code::kUnknown, Code::kPermissionDenied, Code::kUnauthenticated, Code::kAborted,
                 Code::kResourceExhausted, Code::kFailedPrecondition, Code::kInvalidArgument, Code::kInternal}) {
    EXPECT_FALSE(LinkLost(c)) << rpc::CodeName(c);
    EXPECT_FALSE(LinkLost(rpc::Error::FromStatus(c, "x"))) << rpc::CodeName(c);
  }
  EXPECT_FALSE(LinkLost(rpc::Error()));
  EXPECT_FALSE(LinkLost(rpc::Error::Plain("the robot could not close the session")));
}

TEST(StatusText, Describe) {
  using rpc::Code;
  struct Case {
    Code code;
    std::string msg;
    bool attached;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Code::kUnavailable, "connection refused", false, "cannot reach gateway at gw:1 (connection refused)"},
      {Code::kUnavailable, "socket closed", true, "connection to gateway at gw:1 lost (socket closed)"},
      {Code::kUnavailable, "tunnel ended: closed by the robot", true,
       "the robot's tunnel to the gateway ended: the robot closed it or stopped answering (its agent stopped, "
       "restarted or hung, or its network went away) (tunnel ended: closed by the robot)"},
      {Code::kUnavailable, "tunnel ended: keepalive timeout", false,
       "the robot's tunnel to the gateway ended (tunnel ended: keepalive timeout)"},
      {Code::kUnavailable, "gateway shutting down", true, "the gateway at gw:1 is shutting down"},
      {Code::kResourceExhausted, "operator stopped reading", true,
       "the gateway dropped this attach: it did not read the session's output in time (a stopped or too slow "
       "terminal held the session up)"},
      {Code::kUnavailable, "tunnel ended: the connection was lost (no answer to keep-alive, or it was cut)", true,
       "the robot stopped answering: its tunnel to the gateway was ended (its agent stopped or hung, or its network "
       "went away) (tunnel ended: the connection was lost (no answer to keep-alive, or it was cut))"},
      {Code::kUnavailable, "tunnel ended: the robot did not take what was sent into its tunnel (--robot-stall 30000ms)",
       true,
       "the robot stopped answering: its tunnel to the gateway was ended (its agent stopped or hung, or its network "
       "went away) (tunnel ended: the robot did not take what was sent into its tunnel (--robot-stall "
       "30000ms))"},
      {Code::kResourceExhausted, "operator stopped reading: more than 4194304 bytes of output waiting", true,
       "the gateway dropped this call because it did not read what was sent to it (a stopped or too slow "
       "terminal): more than 4194304 bytes of output waiting"},
      {Code::kResourceExhausted, "limit reached", false, "ResourceExhausted error (limit reached)"},
      {Code::kDeadlineExceeded, "Deadline Exceeded", false,
       "no answer in time from the gateway at gw:1 or the robot behind it (Deadline Exceeded)"},
      {Code::kNotFound, "no robot \"x\"", false, "robot not found (no robot \"x\")"},
      {Code::kFailedPrecondition, "name \"arm\" matches m1, m2", false, "name \"arm\" matches m1, m2"},
      {Code::kUnauthenticated, "bad token", false, "gateway refused the credentials (bad token)"},
      {Code::kPermissionDenied, "", false, "permission denied"},
      {Code::kUnknown, "Session 01-02 Not Found", true, "session not found (Session 01-02 Not Found)"},
      {Code::kUnknown, "Input Not Support Type", true, "Unknown error (Input Not Support Type)"},
      {Code::kInternal, "boom", false, "Internal error (boom)"},
      {rpc::Code{42}, "odd", false, "Code(42) error (odd)"},  // a code without a name, as it came
  };
  for (const auto& c : cases) EXPECT_EQ(DescribeStatus(c.code, c.msg, "gw:1", c.attached), c.want);
}

}  // namespace
}  // namespace rpa::cli
