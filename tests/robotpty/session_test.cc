// Session table and unary calls, with real bash in real pseudo-terminals.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "robotpty/pty_test_base.h"

namespace rpa::robotpty::testing {
namespace {

// Sets or unsets one variable of this process for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(PtyTest, CreateListCloseTwoSessions) {
  EXPECT_TRUE(ListedIDs().empty());
  {
    auto [resp, err] = CallUnary<robot_pty::ListSessionsResponse>(server(), "ListSessions", "");
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->SerializeAsString(), "") << "an empty table lists as zero bytes";
  }
  timespec before;
  ::clock_gettime(CLOCK_REALTIME, &before);
  std::string a = Create(), b = Create();
  timespec after;
  ::clock_gettime(CLOCK_REALTIME, &after);
  ASSERT_EQ(a.size(), 16u);
  ASSERT_EQ(b.size(), 16u);
  EXPECT_NE(a, b);
  for (const auto& id : {a, b}) {
    SCOPED_TRACE(Text(id));
    EXPECT_EQ(static_cast<uint8_t>(id[6]) >> 4, 4) << "version 4";
    EXPECT_EQ(static_cast<uint8_t>(id[8]) >> 6, 2) << "variant 10";
  }

  auto [list, err] = CallUnary<robot_pty::ListSessionsResponse>(server(), "ListSessions", "");
  ASSERT_FALSE(err);
  ASSERT_EQ(list->activesessions_size(), 2);
  std::vector<std::string> ids;
  for (const auto& s : list->activesessions()) {
    ids.push_back(s.sessionid());
    ASSERT_TRUE(s.has_create_time());
    int64_t ns = s.create_time().seconds() * 1000000000LL + s.create_time().nanos();
    EXPECT_GE(ns, before.tv_sec * 1000000000LL + before.tv_nsec);
    EXPECT_LE(ns, after.tv_sec * 1000000000LL + after.tv_nsec);
    EXPECT_GE(s.create_time().nanos(), 0);
    EXPECT_LT(s.create_time().nanos(), 1000000000);
  }
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> want{a, b};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);

  EXPECT_FALSE(Close(a));
  EXPECT_TRUE(log_.WaitFor("PTY(" + Text(a) + ") Closed", 0ms)) << "logged before the call returns";
  EXPECT_EQ(ListedIDs(), std::vector<std::string>{b});
}

TEST_F(PtyTest, CloseSessionFailures) {
  std::string id = Create();
  ASSERT_FALSE(Close(id));
  std::string unknown(16, '\x42');
  struct Case {
    const char* name;
    std::string id;
    std::string want;
  } cases[] = {
      {"15 bytes", std::string(15, 'x'), "invalid UUID (got 15 bytes)"},
      {"17 bytes", std::string(17, 'x'), "invalid UUID (got 17 bytes)"},
      {"empty", "", "invalid UUID (got 0 bytes)"},
      {"closed already", id, "Session " + Text(id) + " Not Found"},
      {"never existed", unknown, "Session 42424242-4242-4242-4242-424242424242 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    robot_pty::CloseSessionRequest req;
    req.set_sessionid(c.id);
    auto lines = log_.Snapshot().size();
    auto [resp, err] = CallUnary<robot_pty::CloseSessionResponse>(server(), "CloseSession", req.SerializeAsString());
    EXPECT_EQ(err.Text(), c.want);
    // A failed call reaches the caller as status Unknown with the text; the
    // FAIL response is never sent.
    auto st = rpc::ToStatus(err);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, rpc::Code::kUnknown);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->result(), robot_pty::FAIL);
    EXPECT_EQ(log_.Snapshot().size(), lines) << "failures are not logged";
  }
  EXPECT_EQ(log_.For(Text(id)), std::vector<std::string>{"PTY(" + Text(id) + ") Closed"});
}

TEST_F(PtyTest, ShellEnvironmentIsExactlyHomeThenEnvs) {
  ScopedEnv home("HOME", "/agent-home");
  ScopedEnv marker("AGENT_ONLY_VARIABLE", "must-not-leak");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> envs;
    std::vector<std::string> want;  // sorted
  } cases[] = {
      {"no envs", {}, {"HOME=/agent-home"}},
      {"envs added, no PATH inherited",
       {{"TERM", "xterm"}, {"LANG", "C.UTF-8"}},
       {"HOME=/agent-home", "LANG=C.UTF-8", "TERM=xterm"}},
      {"HOME from envs wins", {{"HOME", "/tmp"}, {"A", "b=c"}}, {"A=b=c", "HOME=/tmp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    robot_pty::CreateSessionsRequest req;
    for (const auto& [k, v] : c.envs) (*req.mutable_envs())[k] = v;
    std::string id = Create(req);
    AttachCall call(pty_);
    call.Send(Attach(id));
    auto env = StartEnv(call.ShellPid());
    std::sort(env.begin(), env.end());
    EXPECT_EQ(env, c.want);
    call.stream().ClientHalfClose();
    EXPECT_TRUE(call.Result().IsEof());  // the half close ends the attach
  }
}

TEST_F(PtyTest, AgentWithoutHomeGivesEmptyHome) {
  ScopedEnv home("HOME", std::nullopt);
  std::string id = Create();
  AttachCall call(pty_);
  call.Send(Attach(id));
  EXPECT_EQ(StartEnv(call.ShellPid()), std::vector<std::string>{"HOME="});
  call.stream().ClientHalfClose();
  EXPECT_TRUE(call.Result().IsEof());  // the half close ends the attach
}

TEST_F(PtyTest, CreateFailuresLeaveNothing) {
  std::string nul("a\0b", 3);
  struct Case {
    const char* name;
    std::optional<std::string> path;
    std::pair<std::string, std::string> env;
    std::string want_substr;
  } cases[] = {
      {"bash not in PATH", "/nonexistent", {"A", "b"}, "executable file not found in $PATH"},
      {"no PATH at all", std::nullopt, {"A", "b"}, "executable file not found in $PATH"},
      {"NUL in a value", std::getenv("PATH"), {"A", nul}, "NUL"},
      {"NUL in a key", std::getenv("PATH"), {nul, "b"}, "NUL"},
  };
  int fds = OpenFds();
  int children = ChildrenOfThisProcess().all;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv path("PATH", c.path);
    robot_pty::CreateSessionsRequest req;
    (*req.mutable_envs())[c.env.first] = c.env.second;
    auto [resp, err] = CallUnary<robot_pty::CreateSessionsResponse>(server(), "CreateSession", req.SerializeAsString());
    EXPECT_FALSE(resp);
    EXPECT_NE(err.Text().find(c.want_substr), std::string::npos) << err.Text();
    EXPECT_TRUE(ListedIDs().empty());
    EXPECT_EQ(OpenFds(), fds);
    EXPECT_EQ(ChildrenOfThisProcess().all, children);
  }
  EXPECT_TRUE(log_.Snapshot().empty());
}

TEST_F(PtyTest, WindowSizeAtStartUsesLow16Bits) {
  struct Case {
    const char* name;
    std::optional<std::pair<uint32_t, uint32_t>> win;
    std::string want;
  } cases[] = {
      {"rows cut to 16 bits", std::make_pair(65560u, 80u), "24 80"},
      {"plain", std::make_pair(40u, 120u), "40 120"},
      {"no win", std::nullopt, "0 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = Create(c.win ? WithWin(c.win->first, c.win->second) : robot_pty::CreateSessionsRequest{});
    AttachCall call(pty_);
    call.Send(Attach(id));
    EXPECT_EQ(call.Run("stty size"), c.want + "\r\n");
    call.stream().ClientHalfClose();
    EXPECT_TRUE(call.Result().IsEof());  // the half close ends the attach
  }
}

TEST_F(PtyTest, ShellInheritsOnlyItsOwnTerminal) {
  // Another session's master, and a socket some library opened without
  // close-on-exec: neither may reach the new shell.
  std::string other = Create();
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::string id = Create();
  AttachCall call(pty_);
  call.Send(Attach(id));
  int pid = call.ShellPid();
  std::string tty = call.Run("tty");
  tty = tty.substr(0, tty.find('\r'));
  ASSERT_EQ(tty.rfind("/dev/pts/", 0), 0u) << tty;
  namespace fs = std::filesystem;
  int on_tty = 0;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    std::string target = fs::read_symlink(e.path(), ec).string();
    if (ec) continue;
    // bash makes a pipe of its own at start; anything else must be its tty.
    if (target.rfind("pipe:", 0) == 0) continue;
    EXPECT_EQ(target, tty) << e.path();
    ++on_tty;
  }
  EXPECT_GE(on_tty, 3);
  ::close(sv[0]);
  ::close(sv[1]);
  call.stream().ClientHalfClose();
  EXPECT_TRUE(call.Result().IsEof());  // the half close ends the attach
}

TEST_F(PtyTest, ClosingAnIdleSessionHangsUpItsShell) {
  std::string id = Create();
  const int pid = ShellPidOf(id);
  ASSERT_FALSE(ProcessGone(pid));
  ASSERT_FALSE(Close(id));
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(pid); })) << "shell not hung up, or not reaped";
  EXPECT_EQ(ChildrenOfThisProcess().zombies, 0);
}

TEST_F(PtyTest, ManyCyclesReturnDescriptorsAndChildren) {
  int children = ChildrenOfThisProcess().all;
  EXPECT_OK(Close(Create()));  // the reaper's own descriptors are made once, at the first shell
  ASSERT_TRUE(WaitUntil([&] { return ChildrenOfThisProcess().all == children; }));
  int fds = OpenFds();
  for (int i = 0; i < 500; ++i) {
    std::string id = Create();
    ASSERT_EQ(id.size(), 16u);
    ASSERT_FALSE(Close(id));
  }
  EXPECT_TRUE(WaitUntil([&] { return ChildrenOfThisProcess().all == children; }))
      << ChildrenOfThisProcess().all << " children left, " << ChildrenOfThisProcess().zombies << " zombies";
  EXPECT_TRUE(WaitUntil([&] { return OpenFds() == fds; })) << OpenFds() << " descriptors, started with " << fds;
  EXPECT_TRUE(ListedIDs().empty());
}

}  // namespace
}  // namespace rpa::robotpty::testing
