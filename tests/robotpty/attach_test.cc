// The attach pump against real bash in real pseudo-terminals, through the
// service description's stream handler and an in-memory server stream.
#include <algorithm>
#include <regex>

#include "robotpty/pty_test_base.h"

namespace rpa::robotpty::testing {
namespace {

std::string P(const std::string& id_text, const std::string& rest) { return "PTY(" + id_text + ") " + rest; }

TEST_F(PtyTest, OpeningRefusals) {
  std::string id = Create();
  std::string unknown(16, '\x01');
  robot_pty::PtyMsg no_id = OfType(robot_pty::PtyMsg::ATTACH);
  robot_pty::PtyMsg win_not_id = OfType(robot_pty::PtyMsg::ATTACH);
  win_not_id.mutable_win()->set_rows(1);
  struct Case {
    const char* name;
    std::optional<robot_pty::PtyMsg> first;  // none: the caller half-closes at once
    std::string want;
  } cases[] = {
      {"DATA first", Data("ls\n"), "Not ATTACH TYPE"},
      {"CLOSE first", OfType(robot_pty::PtyMsg::CLOSE), "Not ATTACH TYPE"},
      {"ATTACH without sessionid", no_id, "No Sessionid"},
      {"ATTACH holding win instead", win_not_id, "No Sessionid"},
      {"empty sessionid", Attach(""), "invalid UUID (got 0 bytes)"},
      {"15-byte sessionid", Attach(std::string(15, 'a')), "invalid UUID (got 15 bytes)"},
      {"unknown session", Attach(unknown), "Session 01010101-0101-0101-0101-010101010101 Not Found"},
      {"caller ends before the first message", std::nullopt, "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttachCall call(pty_);
    if (c.first)
      call.Send(*c.first);
    else
      call.stream().ClientHalfClose();
    EXPECT_EQ(call.Result().Text(), c.want);
    EXPECT_FALSE(call.stream().ClientRecv(0ms)) << "nothing is sent";
  }
  EXPECT_TRUE(log_.Snapshot().empty()) << "opening refusals log nothing";
  EXPECT_EQ(ListedIDs(), std::vector<std::string>{id});
}

TEST_F(PtyTest, EchoRoundTripAndOutputInBlocks) {
  std::string id = Create(WithWin(24, 80));
  AttachCall call(pty_);
  call.Send(Attach(id));
  EXPECT_EQ(call.Run("echo hello"), "hello\r\n");
  // About 3900 bytes of output: several messages of at most 1024 bytes
  // (checked as they arrive), all bytes in order.
  int before = call.Messages();
  std::string out = call.Run("seq 1 1000");
  std::string want;
  for (int i = 1; i <= 1000; ++i) want += std::to_string(i) + "\r\n";
  EXPECT_EQ(out, want);
  EXPECT_GE(call.Messages() - before, 4);
  // Input split over several DATA messages reaches the shell in order.
  call.Type("echo sp");
  call.Type("lit$((6*7))");
  call.Type("\n");
  call.ReadUntil(std::regex("split42\r\n"));
  call.stream().ClientHalfClose();
  EXPECT_TRUE(call.Result().IsEof());
}

TEST_F(PtyTest, WindowChangesAndIgnoredMembers) {
  std::string id = Create(WithWin(24, 80));
  AttachCall call(pty_);
  call.Send(Attach(id));
  robot_pty::PtyMsg winch = OfType(robot_pty::PtyMsg::WINCH);
  winch.mutable_win()->set_rows(40);
  winch.mutable_win()->set_cols(120);
  call.Send(winch);
  EXPECT_EQ(call.Run("stty size"), "40 120\r\n");
  winch.mutable_win()->set_rows(65536 + 30);
  winch.mutable_win()->set_cols(100);
  call.Send(winch);
  EXPECT_EQ(call.Run("stty size"), "30 100\r\n");
  call.Send(OfType(robot_pty::PtyMsg::WINCH));  // no win: 0 by 0, the attach goes on
  EXPECT_EQ(call.Run("stty size"), "0 0\r\n");
  robot_pty::PtyMsg data_with_win = OfType(robot_pty::PtyMsg::DATA);
  data_with_win.mutable_win()->set_rows(5);
  call.Send(data_with_win);                    // DATA without data: nothing written
  call.Send(OfType(robot_pty::PtyMsg::DATA));  // nor here
  EXPECT_EQ(call.Run("echo still"), "still\r\n");
  EXPECT_FALSE(call.Done());
  call.stream().ClientHalfClose();
  EXPECT_TRUE(call.Result().IsEof());  // the half close ends the attach
}

TEST_F(PtyTest, CloseEndsAttachClosesSessionAndHangsUp) {
  std::string id = Create();
  std::string t = Text(id);
  AttachCall call(pty_);
  call.Send(Attach(id));
  int pid = call.ShellPid();
  call.Send(OfType(robot_pty::PtyMsg::CLOSE));
  EXPECT_EQ(call.Result().Text(), "EOF");
  EXPECT_TRUE(ListedIDs().empty());
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pid); })) << "idle shell not hung up";
  // The output task stops once the call has stopped waiting; its line may
  // come anywhere after that.
  ASSERT_TRUE(log_.WaitFor(P(t, "Output exit")));
  auto lines = log_.For(t);
  lines.erase(std::remove(lines.begin(), lines.end(), P(t, "Output exit")), lines.end());
  EXPECT_EQ(lines,
            (std::vector<std::string>{P(t, "Input read end"), P(t, "Input or Output exit: EOF"), P(t, "Closed")}));
}

// Ends caused by the caller side that leave the session in the table, where
// a later attach finds it.
TEST_F(PtyTest, EndsThatKeepTheSession) {
  std::string id = Create();
  std::string t = Text(id);
  struct Case {
    const char* name;
    std::function<void(AttachCall&)> end;
    std::string want_err;
    std::vector<std::string> want_log;  // the first lines of the attach, in order
    std::string either_task = "";       // the output task's line, when it meets the end too
  } cases[] = {
      {"caller half-closes",
       [](AttachCall& c) { c.stream().ClientHalfClose(); },
       "EOF",
       {P(t, "Input read fail: EOF"), P(t, "Input or Output exit: EOF")}},
      {"call cancelled",
       [](AttachCall& c) { c.stream().Cancel(); },
       "context canceled",
       {P(t, "Input read fail: context canceled"), P(t, "Input or Output exit: context canceled")},
       P(t, "Output write fail: context canceled")},
      {"second ATTACH",
       [&](AttachCall& c) { c.Send(Attach(id)); },
       "Input Not Support Type",
       {P(t, "Input Not Support Type"), P(t, "Input or Output exit: Input Not Support Type")}},
      {"ERROR type",
       [](AttachCall& c) { c.Send(OfType(robot_pty::PtyMsg::ERROR)); },
       "Input Not Support Type",
       {P(t, "Input Not Support Type"), P(t, "Input or Output exit: Input Not Support Type")}},
      {"ATTACH_RESPONSE",
       [](AttachCall& c) { c.Send(OfType(robot_pty::PtyMsg::ATTACH_RESPONSE)); },
       "Input Not Support Type",
       {P(t, "Input Not Support Type"), P(t, "Input or Output exit: Input Not Support Type")}},
      {"CLOSE_RESPONSE",
       [](AttachCall& c) { c.Send(OfType(robot_pty::PtyMsg::CLOSE_RESPONSE)); },
       "Input Not Support Type",
       {P(t, "Input Not Support Type"), P(t, "Input or Output exit: Input Not Support Type")}},
      {"type outside the enum",
       [](AttachCall& c) { c.Send(OfType(42)); },
       "Input Not Support Type",
       {P(t, "Input Not Support Type"), P(t, "Input or Output exit: Input Not Support Type")}},
      {"sending to the caller fails",
       [](AttachCall& c) {
         c.stream().FailSends(rpc::Error::Plain("tunnel gone"));
         c.Type("echo x\n");
       },
       "tunnel gone",
       {P(t, "Output write fail: tunnel gone"), P(t, "Input or Output exit: tunnel gone")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t seen = log_.For(t).size();
    {
      AttachCall call(pty_);
      call.Send(Attach(id));
      EXPECT_EQ(call.Run("echo alive"), "alive\r\n");
      c.end(call);
      EXPECT_EQ(call.Result().Text(), c.want_err);
    }
    auto lines = log_.For(t);
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(seen));
    // The output task's own exit line may come anywhere once the call stops waiting.
    lines.erase(std::remove(lines.begin(), lines.end(), P(t, "Output exit")), lines.end());
    ASSERT_GE(lines.size(), c.want_log.size());
    if (!c.either_task.empty()) {
      // Both tasks meet this end: the output task's line may come anywhere,
      // and either task's result may be the one that ends the attach.
      lines.erase(std::remove(lines.begin(), lines.end(), c.either_task), lines.end());
      ASSERT_GE(lines.size(), 2u);
      std::vector<std::string> first(lines.begin(), lines.begin() + 2), want = c.want_log;
      std::sort(first.begin(), first.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(first, want);
    } else {
      EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 2), c.want_log);
    }
    for (const auto& l : lines) EXPECT_NE(l, P(t, "Closed"));
    EXPECT_EQ(ListedIDs(), std::vector<std::string>{id});
  }
}

TEST_F(PtyTest, OutputAfterHalfCloseGoesToTheNextAttach) {
  std::string id = Create();
  {
    AttachCall first(pty_);
    first.Send(Attach(id));
    first.Run("true");
    first.Type("sleep 0.3; echo LATE$((2*21))\n");  // printed after this attach has ended
    first.stream().ClientHalfClose();
    EXPECT_TRUE(first.Result().IsEof());
  }
  AttachCall second(pty_);
  second.Send(Attach(id));
  second.ReadUntil(std::regex("LATE42"));
  second.stream().ClientHalfClose();
  EXPECT_TRUE(second.Result().IsEof());  // the half close ends the attach
}

TEST_F(PtyTest, AttachToExitedShellClosesTheSession) {
  std::string id = Create();
  std::string t = Text(id);
  const int pid = ShellPidOf(id);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return ProcessGone(pid); }));
  EXPECT_EQ(ListedIDs(), std::vector<std::string>{id}) << "an exited shell stays listed until attached or closed";
  AttachCall call(pty_);
  call.Send(Attach(id));
  EXPECT_EQ(call.Result().Text(), "read /dev/ptmx: input/output error");
  EXPECT_TRUE(ListedIDs().empty());
  EXPECT_TRUE(log_.WaitFor(P(t, "Output read fail: read /dev/ptmx: input/output error")));
  EXPECT_TRUE(log_.WaitFor(P(t, "Input or Output exit: read /dev/ptmx: input/output error")));
  EXPECT_TRUE(log_.WaitFor(P(t, "Closed")));
}

TEST_F(PtyTest, ShellExitingDuringAttach) {
  std::string id = Create();
  AttachCall call(pty_);
  call.Send(Attach(id));
  call.Run("true");
  call.Type("exit\n");
  EXPECT_EQ(call.Result().Text(), "read /dev/ptmx: input/output error");
  EXPECT_TRUE(ListedIDs().empty());
}

TEST_F(PtyTest, CloseSessionWhileAttached) {
  std::string id = Create();
  std::string t = Text(id);
  AttachCall call(pty_);
  call.Send(Attach(id));
  int pid = call.ShellPid();
  ASSERT_FALSE(Close(id));
  EXPECT_TRUE(ListedIDs().empty());
  // The attach goes on through its own duplicate.
  EXPECT_EQ(call.Run("echo on"), "on\r\n");
  EXPECT_FALSE(ProcessGone(pid));
  call.Send(OfType(robot_pty::PtyMsg::CLOSE));
  EXPECT_EQ(call.Result().Text(), "EOF");
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pid); })) << "terminal not hung up when the duplicate closed";
  auto lines = log_.For(t);
  lines.erase(std::remove(lines.begin(), lines.end(), P(t, "Output exit")), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{P(t, "Closed"), P(t, "Input read end"), P(t, "Input or Output exit: EOF"),
                                             P(t, "CloseSession fail: Session " + t + " Not Found")}));
}

TEST_F(PtyTest, TwoAttachesShareOneTerminal) {
  std::string id = Create();
  AttachCall a(pty_), b(pty_);
  a.Send(Attach(id));
  a.Run("true");  // the shell is ready before output can go either way
  b.Send(Attach(id));
  // Each block of output goes to whichever attach reads it; input from both
  // reaches the shell.
  a.Type("echo A$((40+2))\n");
  b.Type("echo B$((40+2))\n");
  EXPECT_TRUE(WaitUntil([&] {
    std::string both = a.Poll() + b.Poll();
    return both.find("A42") != std::string::npos && both.find("B42") != std::string::npos;
  }));
  a.stream().ClientHalfClose();
  EXPECT_TRUE(a.Result().IsEof());
  b.ClearOutput();
  EXPECT_EQ(b.Run("echo b"), "b\r\n");
  b.Send(OfType(robot_pty::PtyMsg::CLOSE));
  EXPECT_EQ(b.Result().Text(), "EOF");
  EXPECT_TRUE(ListedIDs().empty());
}

}  // namespace
}  // namespace rpa::robotpty::testing
