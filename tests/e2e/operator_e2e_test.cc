// The whole chain as an operator uses it: the real gateway, the real agent in
// its own namespaces, and the real `robot-pty` driven in tmux, typing keys
// and reading the screen.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "gateway/gateway_fixture.h"
#include "support/private_journal.h"
#include "support/process.h"
#include "support/test_tls.h"

namespace rpa {
namespace {

using namespace std::chrono_literals;
using gateway::testing::AgentProcess;
using gateway::testing::GatewayProcess;

const std::string kCli = RPA_BUILD_DIR "/src/cli/robot-pty";
constexpr const char* kMachineID = "5c0ffee5c0ffee5c0ffee5c0ffee5c0f";

template <typename F>
bool Eventually(F cond, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class OperatorE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!testing::PrivateJournalUsable(&why)) GTEST_SKIP() << why;
    ASSERT_EQ(tls_.Error(), "");
    gateway_ = std::make_unique<GatewayProcess>(tls_, dir_, std::vector<std::string>{});
    ASSERT_TRUE(gateway_->ok()) << gateway_->Output();
    agent_ = std::make_unique<AgentProcess>(tls_, kMachineID, "tmux-robot", gateway_->RobotPort());
    ASSERT_TRUE(Eventually([&] { return Cli({"robots"}).out.find("tmux-robot") != std::string::npos; }));
    socket_ = "rpa-op-" + std::to_string(::getpid());
  }
  void TearDown() override {
    if (tmux_) Tmux({"kill-server"});  // our private tmux server only
  }

  testing::ProcessResult Cli(std::vector<std::string> args) {
    std::vector<std::string> argv = {kCli, "--gateway", gateway_->OperatorAddress()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::RunProcess(argv, {}, 30s);
  }
  testing::ProcessResult Tmux(std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/tmux", "-L", socket_, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::RunProcess(argv, {}, 10s);
  }
  // Runs the client in a 120x40 window; its exit status lands in a file.
  void Start(const std::string& args) {
    rc_ = dir_.path() + "/rc";
    ::unlink(rc_.c_str());
    const std::string cmd = "env TERM=xterm " + kCli + " --gateway " + gateway_->OperatorAddress() + " " + args +
                            "; echo $? > " + rc_ + ".tmp; mv " + rc_ + ".tmp " + rc_ + "; exec sleep 600";
    auto r = tmux_ ? Tmux({"respawn-window", "-k", "-t", "op", cmd})
                   : Tmux({"new-session", "-d", "-x", "120", "-y", "40", "-n", "op", cmd});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    tmux_ = true;
  }
  std::string Screen() { return Tmux({"capture-pane", "-p", "-J", "-t", "op"}).out; }
  bool Shows(const std::string& text) {
    return Eventually([&] { return Screen().find(text) != std::string::npos; });
  }
  void Keys(std::vector<std::string> ks) {
    std::vector<std::string> args = {"send-keys", "-t", "op"};
    args.insert(args.end(), ks.begin(), ks.end());
    ASSERT_EQ(Tmux(args).exitCode, 0);
  }
  void Line(const std::string& text) {
    Keys({"-l", text});
    Keys({"Enter"});
  }
  int ExitStatus() {
    if (!Eventually([&] { return ::access(rc_.c_str(), F_OK) == 0; })) return -1;
    return std::stoi(testing::ReadFile(rc_));
  }

  testing::TestTls tls_;
  testing::TempDir dir_;
  std::unique_ptr<GatewayProcess> gateway_;
  std::unique_ptr<AgentProcess> agent_;
  std::string socket_, rc_;
  bool tmux_ = false;
};

TEST_F(OperatorE2ETest, ShellDetachReattachByPrefixAndExit) {
  Start("shell tmux-robot");
  Line("echo hel''lo-$((40+2))");
  ASSERT_TRUE(Shows("hello-42")) << Screen();

  // The window size follows the operator's terminal.
  Line("stty size");
  ASSERT_TRUE(Shows("40 120")) << Screen();
  ASSERT_EQ(Tmux({"resize-window", "-t", "op", "-x", "100", "-y", "30"}).exitCode, 0);
  Line("clear; stty size");
  ASSERT_TRUE(Shows("30 100")) << Screen();

  // Detach; the shell keeps running and writing.
  Line("(sleep 1; echo written-while-away) &");
  Keys({"Enter"});
  Keys({"-l", "~."});
  EXPECT_EQ(ExitStatus(), 3) << Screen();

  auto sessions = Cli({"sessions", "tmux-robot"});
  ASSERT_EQ(sessions.exitCode, 0) << sessions.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(sessions.out, m, std::regex(R"(\n([0-9a-f]{8})-[0-9a-f-]{27})"))) << sessions.out;
  const std::string prefix = m[1];

  // Back by prefix: what the shell wrote meanwhile is there.
  Start("attach tmux-robot " + prefix);
  Line("");
  ASSERT_TRUE(Shows("written-while-away")) << Screen();

  Line("exit");
  EXPECT_EQ(ExitStatus(), 0) << Screen();
  EXPECT_TRUE(Shows("[session ended]")) << Screen();
  EXPECT_TRUE(Eventually([&] { return Cli({"sessions", "tmux-robot"}).out.find(prefix) == std::string::npos; }));
}

}  // namespace
}  // namespace rpa
