// The whole chain as an operator uses it: the real gateway, the real agent in
// its own namespaces, and the real `robot-pty` driven in tmux, typing keys
// and reading the screen.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "gateway/gateway_fixture.h"
#include "support/eventually.h"
#include "support/private_journal.h"
#include "support/process.h"
#include "support/test_tls.h"

namespace rpa {
namespace {

using namespace std::chrono_literals;
using gateway::testing::AgentProcess;
using gateway::testing::BareRobot;
using gateway::testing::GatewayProcess;

const std::string kCli = RPA_BUILD_DIR "/src/cli/robot-pty";
constexpr const char* kMachineID = "5c0ffee5c0ffee5c0ffee5c0ffee5c0f";

// Each look runs a process (the client or tmux): one every 50 ms is enough.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 20s) {
  return testing::Eventually(cond, timeout, 50ms);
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

  testing::ProcessResult Cli(std::vector<std::string> args, testing::ProcessOptions opts = {},
                             std::chrono::milliseconds timeout = 60s) {
    std::vector<std::string> argv = {kCli, "--gateway", gateway_->OperatorAddress()};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!args.empty() && (args[0] == "exec" || args[0] == "cp")) {
      // A login shell under the sanitizers on a busy machine may take long
      // to start; the default wait is for robots, not for CI.
      argv.insert(argv.begin() + 4, {"--connect-timeout", "120"});
      timeout = std::max<std::chrono::milliseconds>(timeout, 150s);
    }
    return testing::RunProcess(argv, opts, timeout);
  }
  // The session ids the robot lists (its SESSION column).
  std::vector<std::string> Sessions(const std::string& robot = "tmux-robot") {
    auto r = Cli({"sessions", robot});
    std::vector<std::string> ids;
    std::istringstream lines(r.out);
    std::string line;
    std::getline(lines, line);  // header
    while (std::getline(lines, line))
      if (!line.empty()) ids.push_back(line.substr(0, line.find(' ')));
    return ids;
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
  // Waits for the robot's shell prompt as the window's last line. A line
  // typed into a brand-new shell before its prompt may be lost (the login
  // scripts run first), so a test types only once the prompt is there.
  bool Prompt() {
    static const std::regex prompt(R"(@tmux-robot:[^\n]*[#$] *$)");
    return Eventually([&] {
      std::string s = Screen();
      s.erase(s.find_last_not_of(" \n") + 1);
      return std::regex_search(s, prompt);
    });
  }
  // Starts a new shell on the robot and waits for its prompt.
  bool StartShell() {
    Start("shell tmux-robot");
    return Prompt();
  }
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
  ASSERT_TRUE(StartShell()) << Screen();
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

// A program that switches the alternate screen, keypad, cursor keys, mouse
// and bracketed paste on and hides the cursor, then the operator detaches
// (and, second round, the session ends under it): the pane is back as it was.
TEST_F(OperatorE2ETest, TerminalLeftAsFoundOnDetachAndEnd) {
  const std::string flags = "#{alternate_on} #{cursor_flag} #{keypad_flag} #{keypad_cursor_flag} #{mouse_any_flag}";
  auto paneFlags = [&] {
    auto out = Tmux({"display-message", "-p", "-t", "op", flags}).out;
    return out.substr(0, out.find('\n'));
  };
  for (const std::string way : {"detach", "exit"}) {
    SCOPED_TRACE(way);
    ASSERT_TRUE(StartShell()) << Screen();
    Line("printf '\\033[?1049h\\033[?1h\\033=\\033[?1003h\\033[?25l\\033[31mfull-''screen'");
    ASSERT_TRUE(Shows("full-screen")) << Screen();
    ASSERT_TRUE(Eventually([&] { return paneFlags() == "1 0 1 1 1"; })) << paneFlags();
    if (way == "detach") {
      Keys({"Enter"});
      Keys({"-l", "~."});
      EXPECT_EQ(ExitStatus(), 3);
    } else {
      Line("exit");
      EXPECT_EQ(ExitStatus(), 0);
    }
    EXPECT_TRUE(Eventually([&] { return paneFlags() == "0 1 0 0 0"; })) << paneFlags();
    // The closing line stands at the start of its own line.
    EXPECT_TRUE(Shows(way == "detach" ? "\n[detached" : "\n[session ended]")) << Screen();
  }
  for (const auto& id : Sessions()) Cli({"close", "tmux-robot", id});
}

// The robot keeps no screen: a reattach makes top draw itself again without
// a key pressed.
TEST_F(OperatorE2ETest, ReattachRepaintsAFullScreenProgram) {
  ASSERT_TRUE(StartShell()) << Screen();
  Line("top -d 300");
  ASSERT_TRUE(Shows("load average")) << Screen();
  Keys({"Enter"});  // top ignores it; the escape needs a fresh line
  Keys({"-l", "~."});
  ASSERT_EQ(ExitStatus(), 3);
  // Leaving took the pane out of top's alternate screen.
  ASSERT_TRUE(Eventually([&] {
    return Tmux({"display-message", "-p", "-t", "op", "#{alternate_on}"}).out == "0\n";
  })) << Screen();
  // Nothing of top is left to be taken for a repaint: the pane (now running
  // the script's sleep) starts from a clean screen.
  Keys({"-R"});
  Tmux({"clear-history", "-t", "op"});
  ASSERT_TRUE(Eventually([&] { return Screen().find("load average") == std::string::npos; })) << Screen();
  const auto ids = Sessions();
  ASSERT_EQ(ids.size(), 1u);
  Start("attach tmux-robot " + ids[0]);
  EXPECT_TRUE(Shows("load average")) << Screen();
  Keys({"Enter"});
  Keys({"-l", "~."});
  EXPECT_EQ(ExitStatus(), 3) << Screen();
  EXPECT_EQ(Cli({"close", "tmux-robot", ids[0]}).exitCode, 0);
}

// The gateway goes away during an attach and comes back on its ports: the
// client says so, retries, and is back in the same shell with what it
// wrote meanwhile.
TEST_F(OperatorE2ETest, AttachReconnectsWhenTheGatewayComesBack) {
  ASSERT_TRUE(StartShell()) << Screen();
  Line("echo pid-$$");
  std::smatch m;
  std::string screen;
  ASSERT_TRUE(Eventually([&] {
    screen = Screen();
    return std::regex_search(screen, m, std::regex(R"(\npid-([0-9]+))"));
  })) << screen;
  const std::string pid = m[1];
  Line("(sleep 3; echo written-while-''away) &");
  ASSERT_TRUE(Shows("written-while-''away) &")) << Screen();  // the robot has the line

  const int robotPort = gateway_->RobotPort();
  const std::string op = gateway_->OperatorAddress();
  (void)gateway_->Stop();
  gateway_.reset();
  ASSERT_TRUE(Shows("reconnecting to tmux-robot")) << Screen();
  // Typed while away: dropped (and said so), never replayed into the shell.
  Line("echo typed-''away");
  ASSERT_TRUE(Shows("[typed while away: dropped, not sent")) << Screen();
  gateway_ = std::make_unique<GatewayProcess>(
      tls_, dir_,
      std::vector<std::string>{"--robot-listen", "127.0.0.1:" + std::to_string(robotPort), "--operator-listen", op});
  ASSERT_TRUE(gateway_->ok()) << gateway_->Output();

  EXPECT_TRUE(Shows("[the gateway at " + op + " is shutting down]")) << Screen();
  EXPECT_TRUE(Shows("[reconnected to tmux-robot]")) << Screen();
  EXPECT_TRUE(Shows("written-while-away")) << Screen();
  Line("echo again-$$");
  EXPECT_TRUE(Shows("again-" + pid)) << Screen();
  EXPECT_EQ(Screen().find("typed-away"), std::string::npos) << Screen();

  // Enter ~ . while away detaches at once.
  (void)gateway_->Stop();
  gateway_.reset();
  ASSERT_TRUE(Shows("reconnecting to tmux-robot")) << Screen();
  Keys({"Enter"});
  Keys({"-l", "~."});
  EXPECT_EQ(ExitStatus(), 3) << Screen();
  EXPECT_TRUE(Shows("[detached from session")) << Screen();
  gateway_ = std::make_unique<GatewayProcess>(
      tls_, dir_,
      std::vector<std::string>{"--robot-listen", "127.0.0.1:" + std::to_string(robotPort), "--operator-listen", op});
  ASSERT_TRUE(gateway_->ok()) << gateway_->Output();
}

// A job left running detached runs to its end (the gateway reads the
// session meanwhile); attach --history shows what it wrote.
TEST_F(OperatorE2ETest, DetachedJobRunsOnAndAttachHistoryShowsIt) {
  ASSERT_TRUE(StartShell()) << Screen();
  const std::string go = dir_.path() + "/go", done = dir_.path() + "/done";
  Line("until [ -e " + go + " ]; do sleep 0.05; done; seq 1 100000 | cat; echo job-$((40+2)); touch " + done);
  Keys({"Enter"});
  Keys({"-l", "~."});
  ASSERT_EQ(ExitStatus(), 3) << Screen();
  std::ofstream(go) << "";
  // Far more than the terminal and the tunnel hold: only a session that is
  // read gets here.
  EXPECT_TRUE(Eventually([&] { return ::access(done.c_str(), F_OK) == 0; }, 60s)) << "the detached job was held up";
  const auto ids = Sessions();
  ASSERT_EQ(ids.size(), 1u);
  auto h = testing::Process::Start(
      {kCli, "--gateway", gateway_->OperatorAddress(), "attach", "--history", "tmux-robot", ids[0].substr(0, 8)});
  EXPECT_TRUE(h->WaitForOutput(
      [](const std::string& out, const std::string&) { return out.find("job-42") != std::string::npos; }, 60s))
      << h->Out().substr(0, 300);
  EXPECT_NE(h->Out().find("\r\n99999\r\n100000\r\n"), std::string::npos);
  h->Signal(SIGTERM);
  h->Wait(30s);
}

// Closing a session ends every attach to it as its end, exit status 0, and
// says who closed it.
TEST_F(OperatorE2ETest, CloseEndsEveryAttachWithStatusZero) {
  ASSERT_TRUE(StartShell()) << Screen();
  const auto ids = Sessions();
  ASSERT_EQ(ids.size(), 1u);
  auto other = testing::Process::Start(
      {kCli, "--gateway", gateway_->OperatorAddress(), "attach", "tmux-robot", ids[0].substr(0, 8)});
  // Typed until the second one, once it has joined, sees it.
  ASSERT_TRUE(Eventually(
      [&] {
        Line("echo both-$((2+2))");
        return other->WaitForOutput(
            [](const std::string& out, const std::string&) { return out.find("both-4") != std::string::npos; }, 1s);
      },
      60s))
      << other->Err();
  auto c = Cli({"close", "tmux-robot", ids[0].substr(0, 8)});
  EXPECT_EQ(c.exitCode, 0) << c.err;
  EXPECT_EQ(ExitStatus(), 0) << Screen();
  auto r = other->Wait(30s);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("[session closed by another operator ("), std::string::npos) << r.err;
  EXPECT_TRUE(Shows("[session closed by another operator (")) << Screen();
}

// Lists for people and scripts, and the completion script that reads them.
TEST_F(OperatorE2ETest, RobotListsJsonWatchAndCompletion) {
  auto json = Cli({"robots", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  auto j = nlohmann::json::parse(json.out.substr(0, json.out.find('\n')));
  EXPECT_EQ(j["machine_id"], kMachineID);
  EXPECT_EQ(j["name"], "tmux-robot");
  EXPECT_TRUE(j["connected_at"].is_string());
  // The robot's services as JSON, not a string holding JSON.
  EXPECT_TRUE(j["services"].is_object()) << j["services"];
  EXPECT_EQ(json.err, "1 robot\n");
  auto none = Cli({"robots", "other-*"});
  EXPECT_EQ(none.out.find("tmux-robot"), std::string::npos);
  EXPECT_EQ(none.err, "0 robots matching \"other-*\"\n");
  EXPECT_NE(Cli({"robots", "tmux-*"}).out.find("tmux-robot"), std::string::npos);
  // The start of a machine id names its robot, as a session id prefix does.
  auto byPrefix = Cli({"exec", "5c0ffee5c0", "hostname"});
  EXPECT_EQ(byPrefix.exitCode, 0) << byPrefix.err;
  EXPECT_EQ(byPrefix.out, "tmux-robot\n");
  EXPECT_EQ(Cli({"sessions", "5c0ffeef"}).exitCode, 1) << "no robot's id starts so";

  auto watch = testing::Process::Start({kCli, "--gateway", gateway_->OperatorAddress(), "robots", "--watch", "--json"});
  EXPECT_TRUE(watch->WaitForOutput(
      [](const std::string& out, const std::string&) {
        return out.find("{\"event\":\"connected\",\"machine_id\":\"" + std::string(kMachineID)) != std::string::npos;
      },
      20s))
      << watch->Out() << watch->Err();
  watch->Signal(SIGTERM);
  (void)watch->Wait(10s);

  // bash completion: robots from the gateway, given the --gateway typed.
  const std::string script = std::string(RPA_SOURCE_DIR) + "/doc/completion/robot-pty.bash";
  const std::string bin = std::string(RPA_BUILD_DIR) + "/src/cli";
  // As bash calls it: the line, the cursor, and the words split at colons
  // too ("127.0.0.1", ":", "PORT"); what it prints replaces bash's word.
  auto complete = [&](const std::string& line) {
    return testing::RunProcess({"/bin/bash", "-c",
                                "PATH=" + bin + ":$PATH; source " + script + "; COMP_LINE='" + line +
                                    "'; COMP_POINT=${#COMP_LINE}; read -ra COMP_WORDS <<<\"${COMP_LINE//:/ : }\"; "
                                    "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _robot_pty; printf '%s\\n' "
                                    "\"${COMPREPLY[@]}\""},
                               {}, 150s);
  };
  const std::string gw = "robot-pty --gateway " + gateway_->OperatorAddress();
  auto comp = complete(gw + " shell tmux");
  EXPECT_EQ(comp.out, "tmux-robot\n") << comp.err;
  // cp: the robot's side, from the robot, directories with a slash.
  std::filesystem::create_directories(dir_.path() + "/remote/sub dir");
  std::ofstream(dir_.path() + "/remote/file.txt") << "x";
  comp = complete(gw + " cp tmux-robot:" + dir_.path() + "/remote/");
  EXPECT_EQ(comp.out, dir_.path() + "/remote/file.txt\n" + dir_.path() + "/remote/sub dir/\n") << comp.err;
  comp = complete(gw + " attach --h");
  EXPECT_EQ(comp.out, "--history\n") << comp.err;
}

// zsh completion as bash's: robots and sessions from the gateway named by
// --gateway HOST:PORT (either form), remote paths of cp from the robot, the
// newer options. Driven through zsh's own completion (support/zsh-complete.zsh).
TEST_F(OperatorE2ETest, ZshCompletionReadsTheGatewayAndTheRobot) {
  if (::access("/usr/bin/zsh", X_OK) != 0) GTEST_SKIP() << "no zsh (scripts/setup installs it)";
  const std::string bin = std::string(RPA_BUILD_DIR) + "/src/cli";
  // A session to complete: a shell, detached.
  ASSERT_TRUE(StartShell()) << Screen();
  Keys({"-l", "~."});
  ASSERT_EQ(ExitStatus(), 3) << Screen();
  const auto ids = Sessions();
  ASSERT_EQ(ids.size(), 1u);
  const std::string session = ids[0];
  std::filesystem::create_directories(dir_.path() + "/remote/sub dir");
  std::ofstream(dir_.path() + "/remote/file.txt") << "x";
  const std::string gw = gateway_->OperatorAddress();
  struct Case {
    std::string line;
    std::string want;  // the matches, one per line
  };
  const std::vector<Case> cases = {
      {"robot-pty --gateway " + gw + " shell tmux", "tmux-robot\n"},
      {"robot-pty --gateway=" + gw + " attach tmux-robot " + session.substr(0, 4), session + "\n"},
      {"robot-pty --gateway " + gw + " cp tmux-robot:" + dir_.path() + "/remote/",
       dir_.path() + "/remote/sub dir/\n" + dir_.path() + "/remote/file.txt\n"},
      {"robot-pty --gateway " + gw + " cp tmux-r", "tmux-robot:\n"},
      {"robot-pty attach --h", "--history\n"},
      {"robot-pty attach --rec", "--reconnect-limit\n"},
      {"robot-pty exec --conn", "--connect-timeout\n"},
      {"robot-pty tok", "tokens\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    testing::ProcessOptions env;
    env.env = {"PATH=" + bin + ":/usr/bin:/bin"};
    auto r = testing::RunProcess({std::string(RPA_SOURCE_DIR) + "/tests/support/zsh-complete.zsh",
                                  std::string(RPA_SOURCE_DIR) + "/doc/completion", c.line},
                                 env, 60s);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.want) << r.err;
  }
  EXPECT_EQ(Cli({"close", "tmux-robot", session}).exitCode, 0);
}

// A profile in the operator's config file picks the gateway; a flag wins.
TEST_F(OperatorE2ETest, ProfileSelectsTheGateway) {
  const std::string home = dir_.path() + "/home";
  std::filesystem::create_directories(home + "/.config/robot-pty");
  std::ofstream(home + "/.config/robot-pty/config")
      << "default = nowhere\n[nowhere]\ngateway = 127.0.0.1:1\n[lab]\ngateway = " << gateway_->OperatorAddress()
      << "\n";
  testing::ProcessOptions env;
  env.env = {"HOME=" + home, "ROBOT_PTY_GATEWAY="};
  auto byName = testing::RunProcess({kCli, "--profile", "lab", "robots"}, env, 30s);
  EXPECT_NE(byName.out.find("tmux-robot"), std::string::npos) << byName.err;
  env.env.push_back("ROBOT_PTY_PROFILE=lab");
  EXPECT_NE(testing::RunProcess({kCli, "robots"}, env, 30s).out.find("tmux-robot"), std::string::npos);
  auto byDefault = testing::RunProcess({kCli, "--profile", "nowhere", "robots"}, env, 30s);
  EXPECT_NE(byDefault.err.find("cannot reach gateway at 127.0.0.1:1"), std::string::npos) << byDefault.err;
  auto flag =
      testing::RunProcess({kCli, "--profile", "nowhere", "--gateway", gateway_->OperatorAddress(), "robots"}, env, 30s);
  EXPECT_NE(flag.out.find("tmux-robot"), std::string::npos) << flag.err;
  auto missing = testing::RunProcess({kCli, "--profile", "field", "robots"}, env, 30s);
  EXPECT_NE(missing.err.find("no profile \"field\""), std::string::npos) << missing.err;
}

// exec -t: the keyboard reaches the command on a terminal; its status comes back.
TEST_F(OperatorE2ETest, ExecWithTerminalIsInteractive) {
  Start("exec -t tmux-robot 'stty size; read x; echo got-$x; exit 5'");
  ASSERT_TRUE(Shows("40 120")) << Screen();
  Line("hello");
  EXPECT_TRUE(Shows("got-hello")) << Screen();
  EXPECT_EQ(ExitStatus(), 5) << Screen();
  EXPECT_TRUE(Eventually([&] { return Sessions().empty(); }));
}

// ---- exec: one command, as ssh ROBOT COMMAND

std::string allBytes() {
  std::string b;
  for (int i = 0; i < 256; ++i) b += static_cast<char>(i);
  return b;
}

TEST_F(OperatorE2ETest, ExecOutputStatusAndInputExactly) {
  std::string printfAll;  // a printf format writing every byte value
  for (int i = 0; i < 256; ++i) {
    char b[8];
    std::snprintf(b, sizeof b, "\\%03o", i);
    printfAll += b;
  }
  const std::string big = "head -c 5000000 /dev/zero | tr '\\0' x";
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::string input;
    bool withInput;
    std::string out;
    int status;
  };
  const std::vector<Case> cases = {
      {"true", {"true"}, "", false, "", 0},
      {"exit 7", {"sh", "-c", "exit 7"}, "", false, "", 7},
      {"killed by SIGTERM", {"sh", "-c", "kill -TERM $$"}, "", false, "", 128 + SIGTERM},
      {"no final newline", {"printf", "no-newline"}, "", false, "no-newline", 0},
      {"CR and LF kept", {"printf", "a\\rb\\r\\nc\\n"}, "", false, "a\rb\r\nc\n", 0},
      {"every byte out", {"printf", printfAll}, "", false, allBytes(), 0},
      {"every byte through stdin", {"cat"}, allBytes() + allBytes(), true, allBytes() + allBytes(), 0},
      {"end of stdin", {"wc", "-c"}, "abc", true, "3\n", 0},
      {"5 MB", {"sh", "-c", big}, "", false, std::string(5000000, 'x'), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"exec", "--argv", "tmux-robot", "--"};
    args.insert(args.end(), c.argv.begin(), c.argv.end());
    testing::ProcessOptions opts;
    opts.input = c.input;  // empty: standard input at its end at once
    auto r = Cli(args, opts);
    EXPECT_EQ(r.exitCode, c.status) << r.err;
    EXPECT_EQ(r.out.size(), c.out.size());
    EXPECT_TRUE(r.out == c.out) << r.out.substr(0, 200);
  }
  EXPECT_TRUE(Eventually([&] { return Sessions().empty(); })) << "sessions left behind";
}

TEST_F(OperatorE2ETest, ExecPassesNastyArgumentsUnchanged) {
  const std::vector<std::string> nasty = {
      "two words",
      "it's",
      "\"double\"",
      "$(touch /tmp/rpa-pwned)",
      "`id`",
      "a\nb",
      "\xff\xfe not utf-8",
      "-n",
      "--",
      "*",
      "$HOME",
      "back\\slash",
      "",
      "; exit 3",
      "'",
      "!!",
      "~",
  };
  std::vector<std::string> args = {"exec", "--argv", "tmux-robot", "printf", "[%s]\\n"};
  args.insert(args.end(), nasty.begin(), nasty.end());
  auto r = Cli(args);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string want;
  for (const auto& a : nasty) want += "[" + a + "]\n";
  EXPECT_EQ(r.out, want);
  EXPECT_NE(::access("/tmp/rpa-pwned", F_OK), 0);
  // A leading dash as the command itself is a command name, not an option of ours.
  auto dash = Cli({"exec", "tmux-robot", "--", "-no-such-program"});
  EXPECT_EQ(dash.exitCode, 127) << dash.out << dash.err;
}

// As ssh: the words are joined for the robot's shell (--argv keeps them
// apart), the command runs in the login directory with the login's name in
// its environment, and its standard error arrives apart.
TEST_F(OperatorE2ETest, ExecRunsLikeSsh) {
  struct Case {
    std::string name;
    std::vector<std::string> args;  // after "exec"
    std::string out, err;
    int status;
  };
  const std::vector<Case> cases = {
      {"one word with blanks", {"tmux-robot", "ls -d /tmp"}, "/tmp\n", "", 0},
      {"words joined", {"tmux-robot", "echo", "a", "|", "tr", "a", "b"}, "b\n", "", 0},
      {"stderr apart",
       {"tmux-robot", "echo out; echo err >&2; printf 'no-newline' >&2"},
       "out\n",
       "err\nno-newline\n",
       0},
      {"stderr of a failing command", {"tmux-robot", "ls /no-such-dir"}, "", "", 2},
      {"in the login directory", {"tmux-robot", "[ \"$PWD\" = \"$HOME\" ] && echo home"}, "home\n", "", 0},
      {"login names",
       {"tmux-robot",
        "[ \"$USER\" = \"$(id -un)\" ] && [ \"$LOGNAME\" = \"$USER\" ] && [ -n \"$SHELL\" ] && echo named"},
       "named\n",
       "",
       0},
      {"exact arguments", {"--argv", "tmux-robot", "echo", "a  b", "$HOME"}, "a  b $HOME\n", "", 0},
      {"exact: one word is one program name", {"--argv", "tmux-robot", "ls -d /tmp"}, "", "", 127},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"exec"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Cli(args);
    EXPECT_EQ(r.exitCode, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    if (c.status == 0) EXPECT_EQ(r.err, c.err);
    if (c.status == 2) EXPECT_NE(r.err.find("/no-such-dir"), std::string::npos) << r.err;
    if (c.status == 127) EXPECT_NE(r.err.find("ls -d /tmp"), std::string::npos) << r.err;
  }

  // Each line as soon as the robot prints it: "a" and its newline arrive
  // while the command still waits for the file.
  const std::string go = dir_.path() + "/go";
  auto p = testing::Process::Start({kCli, "--gateway", gateway_->OperatorAddress(), "exec", "tmux-robot",
                                    "echo a; until [ -e " + go + " ]; do sleep 0.05; done; echo b"});
  EXPECT_TRUE(p->WaitForOutput([](const std::string& out, const std::string&) { return out == "a\n"; }, 120s))
      << p->Out() << p->Err();
  std::ofstream(go) << "";
  auto r = p->Wait(60s);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "a\nb\n");

  // A reader that goes away ends exec quietly, as any program of a pipeline.
  auto head = testing::RunProcess({"/bin/bash", "-c",
                                   kCli + " --gateway " + gateway_->OperatorAddress() +
                                       " exec tmux-robot 'seq 1 1000000' | head -n 2; echo \"rc=${PIPESTATUS[0]}\""},
                                  {}, 150s);
  EXPECT_EQ(head.out, "1\n2\nrc=141\n") << head.err;
  EXPECT_EQ(head.err, "");
  EXPECT_TRUE(Eventually([&] { return Sessions().empty(); })) << "sessions left behind";
}

// The gateway goes away under a running command: exec says so on a line of
// its own and closes the command's session once the gateway is back.
TEST_F(OperatorE2ETest, ExecClosesItsSessionOnceTheGatewayIsBack) {
  auto p = testing::Process::Start({kCli, "--gateway", gateway_->OperatorAddress(), "exec", "--connect-timeout", "120",
                                    "tmux-robot", "printf started; sleep 300"});
  ASSERT_TRUE(p->WaitForOutput(
      [](const std::string& out, const std::string&) { return out.find("started") != std::string::npos; }, 60s))
      << p->Err();
  const int robotPort = gateway_->RobotPort();
  const std::string op = gateway_->OperatorAddress();
  (void)gateway_->Stop();
  gateway_.reset();
  ASSERT_TRUE(p->WaitForOutput(
      [](const std::string&, const std::string& err) {
        return err.find("once the gateway answers again") != std::string::npos;
      },
      60s))
      << p->Err();
  gateway_ = std::make_unique<GatewayProcess>(
      tls_, dir_,
      std::vector<std::string>{"--robot-listen", "127.0.0.1:" + std::to_string(robotPort), "--operator-listen", op});
  ASSERT_TRUE(gateway_->ok()) << gateway_->Output();
  auto r = p->Wait(150s);
  EXPECT_EQ(r.exitCode, 255) << r.err;
  EXPECT_EQ(r.out, "started");
  EXPECT_EQ(r.err.find("may still be running"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.rfind("[robot-pty: link lost", 0), 0u) << r.err;
  EXPECT_TRUE(Eventually([&] { return Sessions().empty(); })) << "the command's session is left";
}

TEST_F(OperatorE2ETest, ExecInterruptedClosesItsSession) {
  auto p = testing::Process::Start(
      {kCli, "--gateway", gateway_->OperatorAddress(), "exec", "tmux-robot", "echo started; sleep 300"});
  ASSERT_TRUE(p->WaitForOutput(
      [](const std::string& out, const std::string&) { return out.find("started") != std::string::npos; }, 30s))
      << p->Err();
  EXPECT_EQ(Sessions().size(), 1u);
  p->Signal(SIGINT);
  auto r = p->Wait(30s);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitCode, 128 + SIGINT) << r.err;
  EXPECT_TRUE(Eventually([&] { return Sessions().empty(); })) << "the interrupted command's session is left";
}

TEST_F(OperatorE2ETest, FleetExecPrefixesLinesAndReportsTheUnreachable) {
  AgentProcess second(tls_, "5c0ffee5c0ffee5c0ffee5c0ffee5c02", "robot-b", gateway_->RobotPort());
  BareRobot dead(tls_, gateway_->RobotPort(), "5c0ffee5c0ffee5c0ffee5c0ffee5c03", "robot-dead");
  ASSERT_TRUE(Eventually([&] {
    auto out = Cli({"robots"}).out;
    return out.find("robot-b") != std::string::npos && out.find("robot-dead") != std::string::npos;
  }));
  auto r = Cli({"exec", "--robots", "tmux-robot,robot-*,absent-robot", "--connect-timeout", "30", "--", "sh", "-c",
                "hostname; printf 'two\\nthree'"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  for (const char* line : {"tmux-robot: tmux-robot\n", "tmux-robot: two\n", "tmux-robot: three\n", "robot-b: robot-b\n",
                           "robot-b: three\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  // The summary: every robot with its status; the unreachable ones said so.
  std::smatch m;
  EXPECT_TRUE(std::regex_search(r.err, m, std::regex(R"(tmux-robot +0 +[0-9.]+ s)"))) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, m, std::regex(R"(robot-b +0 )"))) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, m, std::regex(R"(robot-dead +unreachable)"))) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, m, std::regex(R"(absent-robot +unreachable: not connected)"))) << r.err;

  // One file per robot instead, and all well: exit status 0.
  const std::string out = dir_.path() + "/fleet";
  auto f = Cli({"exec", "--robots", "tmux-robot,robot-b", "--output-dir", out, "--", "hostname"});
  EXPECT_EQ(f.exitCode, 0) << f.err;
  EXPECT_EQ(testing::ReadFile(out + "/tmux-robot.out"), "tmux-robot\n");
  EXPECT_EQ(testing::ReadFile(out + "/robot-b.out"), "robot-b\n");
  EXPECT_TRUE(Eventually([&] { return Sessions().empty() && Sessions("robot-b").empty(); }));
}

// Standard input reaches every robot whole (as parallel ssh tools send it);
// robots that share a name are told apart by machine id, in the lines, the
// table and the output files; standard error stays apart.
TEST_F(OperatorE2ETest, FleetExecSendsInputToEveryRobotAndTellsTwinsApart) {
  const std::string twinA = "5c0ffee5c0ffee5c0ffee5c0ffee5ca1", twinB = "5c0ffee5c0ffee5c0ffee5c0ffee5cb2";
  AgentProcess a(tls_, twinA, "twin", gateway_->RobotPort());
  AgentProcess b(tls_, twinB, "twin", gateway_->RobotPort());
  ASSERT_TRUE(Eventually([&] {
    auto out = Cli({"robots", "twin"}).out;
    return out.find(twinA) != std::string::npos && out.find(twinB) != std::string::npos;
  }));
  testing::ProcessOptions opts;
  opts.input = "one\ntwo\n";
  auto r = Cli({"exec", "--robots", "twin,tmux-robot", "--", "wc -l; echo oops >&2"}, opts);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  for (const std::string& who : {twinA, twinB, std::string("tmux-robot")}) {
    EXPECT_NE(r.out.find(who + ": 2\n"), std::string::npos) << who << "\n" << r.out;
    EXPECT_NE(r.err.find(who + ": oops\n"), std::string::npos) << who << "\n" << r.err;
    std::smatch m;
    EXPECT_TRUE(std::regex_search(r.err, m, std::regex("\n" + who + " +0 "))) << r.err;
  }
  EXPECT_EQ(r.out.find("twin: "), std::string::npos) << r.out;

  const std::string out = dir_.path() + "/twins";
  opts.input = "x\n";
  auto f = Cli({"exec", "--robots", "twin", "--output-dir", out, "--", "cat; echo err >&2"}, opts);
  EXPECT_EQ(f.exitCode, 0) << f.err;
  for (const std::string& who : {twinA, twinB}) {
    EXPECT_EQ(testing::ReadFile(out + "/" + who + ".out"), "x\n");
    EXPECT_EQ(testing::ReadFile(out + "/" + who + ".err"), "err\n");
  }
  // -n: nothing is read, the command sees the end at once.
  opts.input = "never read\n";
  auto n = Cli({"exec", "-n", "--robots", "tmux-robot", "--", "wc -c"}, opts);
  EXPECT_EQ(n.out, "tmux-robot: 0\n") << n.err;
}

// ---- cp: files both ways, as scp

std::string randomBytes(size_t n) {
  std::string s(n, '\0');
  std::ifstream("/dev/urandom", std::ios::binary).read(s.data(), static_cast<std::streamsize>(n));
  return s;
}

void writeFile(const std::string& path, const std::string& data, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  ::chmod(path.c_str(), mode);
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// A file that grows while it is copied (a busy log) is copied as it was
// read, checked end to end, as scp and rsync copy one; both ways.
TEST_F(OperatorE2ETest, CopyOfAGrowingFileIsWhatWasRead) {
  for (const bool down : {true, false}) {
    SCOPED_TRACE(down ? "from the robot" : "to the robot");
    const std::string log = dir_.path() + "/busy.log", copy = dir_.path() + "/copy.log";
    ::unlink(copy.c_str());
    {
      std::ofstream f(log, std::ios::trunc);
      for (int i = 0; i < 200000; ++i) f << "line " << i << " of a busy log\n";
    }
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      std::ofstream f(log, std::ios::app);
      for (int i = 0; !stop; ++i) {
        f << "appended " << i << "\n" << std::flush;
        std::this_thread::sleep_for(1ms);
      }
    });
    // The agent shares this file system: the robot's side is a path here.
    auto r = down ? Cli({"cp", "tmux-robot:" + log, copy}) : Cli({"cp", log, "tmux-robot:" + copy});
    stop = true;
    writer.join();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string got = testing::ReadFile(copy), now = testing::ReadFile(log);
    EXPECT_GE(got.size(), 200000u * 20);
    EXPECT_TRUE(now.compare(0, got.size(), got) == 0) << "not a prefix of the file";
  }
}

TEST_F(OperatorE2ETest, CopyBothWaysKeepsBytesAndMode) {
  // The agent shares this file system: the robot's side is a directory here.
  const std::string local = dir_.path() + "/local", remote = dir_.path() + "/remote";
  std::filesystem::create_directories(local);
  std::filesystem::create_directories(remote);
  struct Case {
    std::string name;
    std::string data;
    mode_t mode;
  };
  const std::vector<Case> cases = {
      {"empty", "", 0644},
      {"one-byte", "\n", 0600},
      {"random-10MB", randomBytes(10 * 1000 * 1000), 0755},
      {"name with spaces", "x y z", 0640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(local + "/" + c.name, c.data, c.mode);
    auto up = Cli({"cp", local + "/" + c.name, "tmux-robot:" + remote + "/"});
    ASSERT_EQ(up.exitCode, 0) << up.err;
    EXPECT_TRUE(testing::ReadFile(remote + "/" + c.name) == c.data);
    EXPECT_EQ(modeOf(remote + "/" + c.name), c.mode);

    const std::string back = local + "/" + c.name + ".back";
    auto down = Cli({"cp", "tmux-robot:" + remote + "/" + c.name, back});
    ASSERT_EQ(down.exitCode, 0) << down.err;
    EXPECT_TRUE(testing::ReadFile(back) == c.data);
    EXPECT_EQ(modeOf(back), c.mode);
  }
  // Errors name their cause and write nothing.
  auto missing = Cli({"cp", "tmux-robot:" + remote + "/absent", local + "/absent"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find("No such file"), std::string::npos) << missing.err;
  EXPECT_FALSE(std::filesystem::exists(local + "/absent"));
  auto dir = Cli({"cp", "tmux-robot:" + remote, local + "/d"});
  EXPECT_NE(dir.err.find("is a directory"), std::string::npos) << dir.err;
  EXPECT_TRUE(Eventually([&] { return Sessions().empty(); }));
}

TEST_F(OperatorE2ETest, InterruptedCopyLeavesNothingUnderTheDestinationName) {
  const std::string src = dir_.path() + "/big", remote = dir_.path() + "/remote";
  std::filesystem::create_directories(remote);
  writeFile(src, std::string(100 * 1000 * 1000, 'z'), 0644);
  auto tempThere = [&] {
    for (const auto& e : std::filesystem::directory_iterator(remote))
      if (e.path().filename().string().rfind(".big.rpty-", 0) == 0) return true;
    return false;
  };
  auto p = testing::Process::Start({kCli, "--gateway", gateway_->OperatorAddress(), "cp", src, "tmux-robot:" + remote});
  ASSERT_TRUE(Eventually(tempThere, 60s)) << p->Err();
  p->Signal(SIGINT);
  auto r = p->Wait(30s);
  EXPECT_EQ(r.exitCode, 128 + SIGINT) << r.err;
  EXPECT_FALSE(std::filesystem::exists(remote + "/big"));
  EXPECT_TRUE(Eventually([&] { return !tempThere(); })) << "the temporary file stays";
  EXPECT_TRUE(Eventually([&] { return Sessions().empty(); }));
}

}  // namespace
}  // namespace rpa
