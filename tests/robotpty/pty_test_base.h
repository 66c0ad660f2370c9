#pragma once
// A fresh PtySession per test with its log lines tapped.

#include <gtest/gtest.h>

#include "robotpty/pty_fixture.h"
#include "support/eventually.h"

namespace rpa::robotpty::testing {

class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override { pty_.SetLogTap(log_.Tap()); }

  PtyServiceServer* server() { return &pty_; }

  // Creates a session through the service description; returns its 16 bytes.
  std::string Create(const robot_pty::CreateSessionsRequest& req = {}) {
    auto [resp, err] = CallUnary<robot_pty::CreateSessionsResponse>(server(), "CreateSession", req.SerializeAsString());
    EXPECT_FALSE(err) << err.Text();
    if (!resp) return "";
    EXPECT_EQ(resp->result(), robot_pty::SUCCESS);
    EXPECT_EQ(resp->sessionid().size(), 16u);
    return resp->sessionid();
  }
  robot_pty::CreateSessionsRequest WithWin(uint32_t rows, uint32_t cols) {
    robot_pty::CreateSessionsRequest req;
    req.mutable_win()->set_rows(rows);
    req.mutable_win()->set_cols(cols);
    return req;
  }
  std::vector<std::string> ListedIDs() {
    auto [resp, err] = CallUnary<robot_pty::ListSessionsResponse>(server(), "ListSessions", "");
    EXPECT_FALSE(err);
    std::vector<std::string> ids;
    if (resp)
      for (const auto& s : resp->activesessions()) ids.push_back(s.sessionid());
    return ids;
  }
  rpc::Error Close(const std::string& id) {
    robot_pty::CloseSessionRequest req;
    req.set_sessionid(id);
    return CallUnary<robot_pty::CloseSessionResponse>(server(), "CloseSession", req.SerializeAsString()).second;
  }
  // Attaches once to learn the pid of the session's shell, then detaches
  // (half-close), leaving the session in the table.
  int ShellPidOf(const std::string& id) {
    AttachCall call(pty_);
    call.Send(Attach(id));
    int pid = call.ShellPid();
    call.stream().ClientHalfClose();
    EXPECT_TRUE(call.Result().IsEof());  // the half close ends the attach
    return pid;
  }
  static std::string Text(const std::string& id_bytes) {
    SessionID id;
    EXPECT_FALSE(SessionIDFromBytes(id_bytes, &id));
    return SessionIDText(id);
  }

  LogLines log_;
  PtySession pty_;  // after log_: destroyed first
};

}  // namespace rpa::robotpty::testing
