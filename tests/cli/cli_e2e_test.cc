// The real robot-pty binary against a stand-in gateway (FakeGateway: the real
// terminal service with real bash in real pseudo-terminals), driven as a
// person would: in tmux, typing keys and reading the screen. Commands
// without a terminal run as plain processes.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "cli/fake_gateway.h"
#include "cli/session_id.h"
#include "cli/table_columns.h"
#include "support/eventually.h"
#include "support/process.h"

namespace rpa::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using rpa::testing::Eventually;
using rpa::testing::ProcessOptions;
using rpa::testing::RunProcess;
using testing::FakeGateway;
using testing::Winch;

const std::string kBinary = RPA_BUILD_DIR "/src/cli/robot-pty";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The program's path in $PATH (the process helper does not search it).
std::string InPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  std::string d;
  while (std::getline(dirs, d, ':')) {
    if (!d.empty() && ::access((d + "/" + name).c_str(), X_OK) == 0) return d + "/" + name;
  }
  return name;
}

using rpa::cli::testing::Columns;

class CliE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/robot-pty-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    socket_ = "rpa-cli-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++);
    std::ofstream(dir_ / "tmux.conf") << "set -g status off\nset -g history-limit 1000\n";
    gw_ = std::make_unique<FakeGateway>();
  }

  void TearDown() override {
    if (tmux_started_) Tmux({"kill-server"});  // our private server only
    gw_->Stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  rpa::testing::ProcessResult Tmux(std::vector<std::string> args) {
    std::vector<std::string> argv = {InPath("tmux"), "-L", socket_, "-f", (dir_ / "tmux.conf").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, {}, 10s);
  }

  // Runs `cliArgs` in a tmux window of 120x40 through a wrapper that records
  // the terminal settings before and after, and the exit status. `tag`
  // names the files.
  void StartInTmux(const std::string& tag, const std::string& cliArgs, const std::string& extraEnv = "") {
    fs::path d = dir_;
    std::string inner = "stty -g > " + (d / (tag + ".before")).string() + "; " + "sh -c 'echo $$ > " +
                        (d / (tag + ".pid")).string() + "; exec env TERM=xterm-256color " + extraEnv + " " + kBinary +
                        " --gateway " + gw_->Address() + " " + cliArgs + "'; " + "echo rc=$? > " +
                        (d / (tag + ".rc.tmp")).string() + "; " + "stty -g > " + (d / (tag + ".after")).string() +
                        "; " + "mv " + (d / (tag + ".rc.tmp")).string() + " " + (d / (tag + ".rc")).string() + "; " +
                        "exec sleep 600";
    rpa::testing::ProcessResult r;
    if (!tmux_started_) {
      r = Tmux({"new-session", "-d", "-x", "120", "-y", "40", "-n", tag, inner});
      tmux_started_ = r.exited && r.exitCode == 0;
    } else {
      r = Tmux({"new-window", "-n", tag, inner});
    }
    ASSERT_TRUE(r.exited && r.exitCode == 0) << r.err;
  }

  std::string Screen(const std::string& tag) { return Tmux({"capture-pane", "-p", "-J", "-t", tag}).out; }

  bool ScreenShows(const std::string& tag, const std::string& text, std::chrono::milliseconds t = 15s) {
    // Each look at the screen runs tmux: a calmer pace than the default.
    return Eventually([&] { return Screen(tag).find(text) != std::string::npos; }, t, 20ms);
  }

  void Keys(const std::string& tag, std::vector<std::string> ks) {
    std::vector<std::string> args = {"send-keys", "-t", tag};
    args.insert(args.end(), ks.begin(), ks.end());
    auto r = Tmux(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  // Literal text, no key names.
  void Type(const std::string& tag, const std::string& text) { Keys(tag, {"-l", text}); }

  // Waits for the wrapper to finish; returns the exit status of robot-pty.
  int ExitStatus(const std::string& tag) {
    fs::path rc = dir_ / (tag + ".rc");
    if (!Eventually([&] { return fs::exists(rc); })) return -1;
    std::string s = ReadFile(rc);
    return std::stoi(s.substr(s.find('=') + 1));
  }

  void ExpectTerminalRestored(const std::string& tag) {
    std::string before = ReadFile(dir_ / (tag + ".before"));
    std::string after = ReadFile(dir_ / (tag + ".after"));
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(before, after) << "the terminal settings were not restored";
  }

  std::string OnlySessionId() {
    auto s = gw_->Sessions();
    return s.size() == 1 ? s[0].sessionid() : "";
  }

  rpa::testing::ProcessResult Cli(std::vector<std::string> args, ProcessOptions opts = {}) {
    std::vector<std::string> argv = {kBinary, "--gateway", gw_->Address()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, opts, 30s);
  }

  static inline int counter_ = 0;
  fs::path dir_;
  std::string socket_;
  bool tmux_started_ = false;
  std::unique_ptr<FakeGateway> gw_;
};

// The whole life of a session as an operator lives it: start a shell, type,
// resize, detach with ~., reattach by prefix, exit the shell.
TEST_F(CliE2E, ShellTypeResizeDetachReattachExit) {
  StartInTmux("one", "shell robot-1 -e FOO=bar -e TERM=xterm", "LANG=C.UTF-8");
  ASSERT_TRUE(Eventually([&] { return gw_->Sessions().size() == 1; })) << Screen("one");
  const std::string id = OnlySessionId();

  // What the new shell was given: TERM (overridden by -e), LANG, FOO; the size of the window.
  EXPECT_EQ(gw_->LastEnv(),
            (std::map<std::string, std::string>{{"FOO", "bar"}, {"LANG", "C.UTF-8"}, {"TERM", "xterm"}}));
  ASSERT_TRUE(Eventually([&] { return gw_->Winches().size() >= 2; }));
  EXPECT_EQ(gw_->Winches()[0], (Winch{40, 120}));  // CreateSession
  EXPECT_EQ(gw_->Winches()[1], (Winch{40, 120}));  // right after attaching

  Type("one", "echo hel''lo $FOO $TERM");
  Keys("one", {"Enter"});
  ASSERT_TRUE(ScreenShows("one", "hello bar xterm")) << Screen("one");

  // Every call carried the robot's name for the gateway.
  for (const auto& md : gw_->CallMetadata()) {
    auto it = md.find("robot");
    ASSERT_NE(it, md.end());
    EXPECT_EQ(it->second, "robot-1");
    EXPECT_EQ(md.count("authorization"), 0u);
  }

  // Resizing the window reaches the robot as WINCH, and the shell sees it.
  ASSERT_EQ(Tmux({"resize-window", "-t", "one", "-x", "100", "-y", "30"}).exitCode, 0);
  ASSERT_TRUE(Eventually([&] {
    return !gw_->Winches().empty() && gw_->Winches().back() == Winch{30, 100};
  })) << gw_->Winches().size();
  Type("one", "stty size");
  Keys("one", {"Enter"});
  ASSERT_TRUE(ScreenShows("one", "30 100")) << Screen("one");

  // A "~" in the middle of a line is typed as it is; "~~" at a line start sends one.
  Type("one", "echo a~.b");
  Keys("one", {"Enter"});
  ASSERT_TRUE(ScreenShows("one", "\na~.b")) << Screen("one");
  Type("one", "~~x");
  Keys("one", {"Enter"});
  ASSERT_TRUE(ScreenShows("one", "~x: command not found")) << Screen("one");

  // Enter ~ ? lists the escapes; the line start holds, so ~. still works after it.
  Keys("one", {"Enter"});
  Type("one", "~?");
  ASSERT_TRUE(ScreenShows("one", "~.  detach; the session keeps running")) << Screen("one");

  // Enter ~ . detaches: status 3, terminal restored, the session goes on.
  Type("one", "~.");
  EXPECT_EQ(ExitStatus("one"), 3) << Screen("one");
  ExpectTerminalRestored("one");
  const std::string shortId = ShortSessionId(id);
  EXPECT_TRUE(ScreenShows("one", "[detached from session " + SessionIdText(id) +
                                     "; reattach with: robot-pty attach robot-1 " + shortId + "]"))
      << Screen("one");
  EXPECT_EQ(gw_->Sessions().size(), 1u);

  // Reattach by a prefix; the shell is the same one (its variable is still set).
  StartInTmux("two", "attach robot-1 " + shortId.substr(0, 5));
  ASSERT_TRUE(Eventually([&] { return gw_->Winches().size() >= 4; })) << Screen("two");
  Type("two", "echo again-$FOO");
  Keys("two", {"Enter"});
  ASSERT_TRUE(ScreenShows("two", "again-bar")) << Screen("two");

  // The shell exits: the session is over, status 0 and a clear line.
  Type("two", "exit");
  Keys("two", {"Enter"});
  EXPECT_EQ(ExitStatus("two"), 0) << Screen("two");
  ExpectTerminalRestored("two");
  EXPECT_TRUE(ScreenShows("two", "[session ended]")) << Screen("two");
  EXPECT_TRUE(Eventually([&] { return gw_->Sessions().empty(); }));
}

// SIGTERM, SIGHUP and SIGINT sent to the client while attached: the terminal
// comes back, the status tells the signal, and the session stays.
TEST_F(CliE2E, SignalsRestoreTheTerminalAndLeaveTheSession) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    const std::string tag = "sig" + std::to_string(sig);
    if (gw_->Sessions().empty()) {
      StartInTmux(tag, "shell robot-1");
    } else {
      StartInTmux(tag, "attach robot-1 " + ShortSessionId(OnlySessionId()));
    }
    ASSERT_TRUE(Eventually([&] { return gw_->Sessions().size() == 1; }));
    Type(tag, "echo ready-$((6*7))");
    Keys(tag, {"Enter"});
    ASSERT_TRUE(ScreenShows(tag, "ready-42")) << Screen(tag);
    // Ctrl-C typed on the keyboard is a byte for the remote shell, not a signal for us.
    if (sig == SIGINT) {
      Type(tag, "sleep 100");
      Keys(tag, {"Enter", "C-c"});
      Type(tag, "echo still-$((1+1))");
      Keys(tag, {"Enter"});
      ASSERT_TRUE(ScreenShows(tag, "still-2")) << Screen(tag);
    }
    pid_t pid = std::stoi(ReadFile(dir_ / (tag + ".pid")));
    ASSERT_EQ(::kill(pid, sig), 0);
    EXPECT_EQ(ExitStatus(tag), 128 + sig) << Screen(tag);
    ExpectTerminalRestored(tag);
    EXPECT_TRUE(ScreenShows(tag, "left running; reattach with: robot-pty attach robot-1")) << Screen(tag);
    EXPECT_EQ(gw_->Sessions().size(), 1u);
  }
}

TEST_F(CliE2E, ListingsPrintTables) {
  auto r = Cli({"robots"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::istringstream robots(r.out);
  std::string header, first, second;
  std::getline(robots, header);
  std::getline(robots, first);
  std::getline(robots, second);
  EXPECT_EQ(Columns(header), (std::vector<std::string>{"MACHINE ID", "NAME", "PEER", "CONNECTED SINCE"})) << r.out;
  auto cols = Columns(first);
  ASSERT_EQ(cols.size(), 4u) << r.out;
  EXPECT_EQ(cols[0], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(cols[1], "robot-1");
  EXPECT_EQ(cols[2], "ipv4:127.0.0.1:40000");
  EXPECT_EQ(cols[3].size(), 25u) << cols[3];  // 2024-01-01T00:00:00+00:00 in the local zone
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "a robot's name reached the terminal raw";
  EXPECT_EQ(Columns(second), (std::vector<std::string>{"fedcba9876543210fedcba9876543210", "bad?[2Jname", "-", "-"}));
  // ListRobots is the gateway's own call: no robot named.
  EXPECT_EQ(gw_->CallMetadata().back().count("robot"), 0u);

  r = Cli({"sessions", "robot-1"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "SESSION  CREATED\n");

  robot_pty::CreateSessionsRequest req;
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) ids.push_back(gw_->Pty().CreateSession(rpc::Context::Background(), req).msg->sessionid());
  r = Cli({"sessions", "robot-1"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (const auto& id : ids) {
    // "<uuid>  <local time>" on a line of its own.
    std::string text = SessionIdText(id);
    size_t at = r.out.find("\n" + text + "  ");
    ASSERT_NE(at, std::string::npos) << r.out;
    std::string line = r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1);
    EXPECT_EQ(line.size(), 36 + 2 + 25u) << line;  // 2024-01-01T01:00:00+01:00
    EXPECT_EQ(line[36 + 2 + 10], 'T') << line;
  }

  // close by prefix; an unknown prefix is refused with a clear message.
  char unused = '0';
  for (char c : std::string("0123456789abcdef")) {
    if (SessionIdText(ids[0])[0] != c && SessionIdText(ids[1])[0] != c) {
      unused = c;
      break;
    }
  }
  r = Cli({"close", "robot-1", std::string(1, unused)});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("no session starts with \"" + std::string(1, unused) + "\" on robot robot-1"), std::string::npos)
      << r.err;
  r = Cli({"close", "robot-1", SessionIdText(ids[0]).substr(0, 13)});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(gw_->Sessions().size(), 1u);
  EXPECT_EQ(gw_->Sessions()[0].sessionid(), ids[1]);
}

// Without a terminal the attach is a plain pipe: bytes in, bytes out.
TEST_F(CliE2E, PipeWithoutTerminal) {
  ProcessOptions opts;
  opts.input = "echo piped-$((2+3))\nexit\n";
  auto r = Cli({"shell", "robot-1"}, opts);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("piped-5"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("[session ended]"), std::string::npos) << r.err;
  // No terminal, no size known: none sent.
  EXPECT_TRUE(gw_->Winches().empty());
}

TEST_F(CliE2E, ErrorsAreClear) {
  struct Case {
    std::vector<std::string> args;
    std::string err_part;
  };
  const std::vector<Case> cases = {
      {{"sessions", "robot-2"}, "robot-pty: robot not found (no robot by that name)"},
      {{"shell", "robot-2"}, "robot-pty: robot not found"},
      {{"attach", "robot-1", "0123"}, "no session starts with \"0123\" on robot robot-1"},
      {{"sessions", "robot\x01"}, "is not a robot name"},
      {{"--token-file", "/nonexistent/token", "robots"}, "token file /nonexistent/token: No such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err_part);
    auto r = Cli(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
  }

  // A gateway that is not there.
  auto r = RunProcess({kBinary, "--gateway", "127.0.0.1:1", "robots"}, {}, 30s);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("cannot reach gateway at 127.0.0.1:1"), std::string::npos) << r.err;
  r = RunProcess({kBinary, "robots"}, {.env = {"ROBOT_PTY_GATEWAY=127.0.0.1:1"}}, 30s);
  EXPECT_NE(r.err.find("cannot reach gateway at 127.0.0.1:1"), std::string::npos) << r.err;

  // Usage errors: status 2, one line, and where the help is.
  r = Cli({"frobnicate"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "robot-pty: unknown command \"frobnicate\" (see: robot-pty -h)\n");
  r = Cli({"attach", "r1"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "robot-pty: attach takes ROBOT SESSION (see: robot-pty attach -h)\n");
  r = Cli({"help", "nope"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "robot-pty: no help for \"nope\": not a command (see: robot-pty -h)\n");

  // Credentials that cannot work are named before any connection.
  std::ofstream(dir_ / "junk.pem") << std::string(3 * 1024 * 1024, 'j');
  r = Cli({"--ca", (dir_ / "junk.pem").string(), "robots"});
  EXPECT_NE(r.err.find("holds no PEM certificate"), std::string::npos) << r.err;
  r = Cli({"--ca", (dir_ / "absent.pem").string(), "robots"});
  EXPECT_NE(r.err.find("No such file"), std::string::npos) << r.err;
}

TEST_F(CliE2E, HelpForEachCommandAndVersion) {
  for (const char* cmd : {"robots", "sessions", "shell", "attach", "close", "exec", "cp"}) {
    auto r = RunProcess({kBinary, cmd, "-h"}, {}, 10s);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.rfind(std::string("usage: robot-pty ") + cmd, 0), 0u) << r.out;
  }
  auto v = RunProcess({kBinary, "--version"}, {}, 10s);
  EXPECT_EQ(v.exitCode, 0);
  EXPECT_NE(v.out.find("(git "), std::string::npos) << v.out;
}

TEST_F(CliE2E, BearerTokenIsSentAndNeverPrinted) {
  const std::string token = "t0k-" + std::to_string(::getpid());
  std::ofstream(dir_ / "token") << token << "\n";
  auto r = Cli({"--token-file", (dir_ / "token").string(), "sessions", "robot-2"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out.find(token) + r.err.find(token), 2 * std::string::npos);
  auto md = gw_->CallMetadata();
  ASSERT_FALSE(md.empty());
  auto it = md.back().find("authorization");
  ASSERT_NE(it, md.back().end());
  EXPECT_EQ(it->second, "Bearer " + token);

  // To anything but this machine the client speaks TLS only (GatewayTls,
  // in the unit tests), so a token never travels in clear text.
}

}  // namespace
}  // namespace rpa::cli

namespace rpa::cli {
namespace {

// The gateway goes away under an attach: an error, not a clean end, and the
// terminal is restored.
// Every entry under `root`: its relative name, mode, type and (for a file) bytes.
std::map<std::string, std::string> TreeOf(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string v = std::to_string(st.st_mode & 0777);
    if (S_ISDIR(st.st_mode))
      v += " dir";
    else if (S_ISREG(st.st_mode))
      v += " file " + ReadFile(e.path());
    else
      v += " other";
    out[fs::relative(e.path(), root).string()] = v;
  }
  return out;
}

// cp -r up and back down through the real terminal service (the robot's side
// is a directory of this machine): names, bytes and modes come back as they
// were; symbolic links and special files are skipped with a warning.
TEST_F(CliE2E, CopyDirectoriesBothWays) {
  const fs::path src = dir_ / "tree", remote = dir_ / "remote", back = dir_ / "back";
  fs::create_directories(remote);
  fs::create_directories(back);
  struct Entry {
    std::string name;
    const char* data;  // nullptr: a directory
    mode_t mode;
  };
  const std::vector<Entry> entries = {
      {"", nullptr, 0750},
      {"a", nullptr, 0755},
      {"a/b", nullptr, 0700},
      {"a/b/deep.txt", "deep\n", 0644},
      {"empty dir", nullptr, 0755},
      {"a/name with space", "spaced", 0640},
      {"a/new\nline", "nl", 0600},
      {"empty", "", 0644},
      {"run.sh", "#!/bin/sh\necho hi\n", 0755},
      {"readonly", nullptr, 0555},
      {"readonly/inside", "x", 0444},
  };
  for (const auto& e : entries)
    if (e.data == nullptr) fs::create_directories(src / e.name);
  for (const auto& e : entries) {
    if (e.data == nullptr) continue;
    std::ofstream(src / e.name, std::ios::binary) << e.data;
    ::chmod((src / e.name).c_str(), e.mode);
  }
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    if (it->data == nullptr) ::chmod((src / it->name).c_str(), it->mode);
  fs::create_symlink("a/b/deep.txt", src / "link");
  ASSERT_EQ(::mkfifo((src / "fifo").c_str(), 0644), 0);
  auto want = TreeOf(src);
  want.erase("link");
  want.erase("fifo");

  // Up into an existing directory (it lands as remote/tree), then down again.
  auto up = Cli({"cp", "-r", src.string(), "robot-1:" + remote.string()});
  ASSERT_EQ(up.exitCode, 0) << up.err;
  EXPECT_NE(up.err.find("skipping " + (src / "link").string() + ": a symbolic link"), std::string::npos) << up.err;
  EXPECT_NE(up.err.find("skipping " + (src / "fifo").string() + ": not a regular file"), std::string::npos) << up.err;
  EXPECT_EQ(TreeOf(remote / "tree"), want);

  fs::create_symlink("run.sh", remote / "tree" / "rlink");
  auto down = Cli({"cp", "-r", "robot-1:" + (remote / "tree").string(), (back / "copy").string()});
  ASSERT_EQ(down.exitCode, 0) << down.err;
  EXPECT_NE(down.err.find("/tree/rlink: a symbolic link"), std::string::npos) << down.err;
  EXPECT_EQ(TreeOf(back / "copy"), want);

  // Errors: a clear message, a non-zero status, nothing written.
  auto missing = Cli({"cp", "-r", "robot-1:" + (remote / "absent").string(), (back / "x").string()});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find("No such file"), std::string::npos) << missing.err;
  EXPECT_FALSE(fs::exists(back / "x"));
  auto notDir = Cli({"cp", "-r", (src / "a").string(), "robot-1:" + (remote / "tree" / "run.sh").string() + "/x"});
  EXPECT_EQ(notDir.exitCode, 1);
  EXPECT_NE(notDir.err.find("robot-1: "), std::string::npos) << notDir.err;

  // Leave the trees removable.
  for (const fs::path& r : {src, remote / "tree", back / "copy"})
    for (const auto& e : fs::recursive_directory_iterator(r))
      if (e.is_directory() && !e.is_symlink()) ::chmod(e.path().c_str(), 0755);
  EXPECT_TRUE(Eventually([&] { return gw_->Sessions().empty(); }));
}

TEST_F(CliE2E, GatewayLostDuringAttach) {
  StartInTmux("lost", "shell --reconnect-limit 2 robot-1");
  ASSERT_TRUE(Eventually([&] { return gw_->Sessions().size() == 1; }));
  Type("lost", "echo up-$((3*3))");
  Keys("lost", {"Enter"});
  ASSERT_TRUE(ScreenShows("lost", "up-9")) << Screen("lost");
  gw_->Stop();
  EXPECT_EQ(ExitStatus("lost"), 1) << Screen("lost");
  ExpectTerminalRestored("lost");
  // It says what was lost, tries again, and gives up with the way back.
  EXPECT_TRUE(ScreenShows("lost", "[connection to gateway at ")) << Screen("lost");
  EXPECT_TRUE(ScreenShows("lost", "gave up reconnecting after 2 s")) << Screen("lost");
  EXPECT_TRUE(ScreenShows("lost", "robot-pty attach robot-1 ")) << Screen("lost");
}

}  // namespace
}  // namespace rpa::cli
