// The pure parts of robot-pty: command line, escape scanning across reads,
// session-id prefixes, table output, status texts, loopback and metadata checks.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cli/escape.h"
#include "cli/gateway_client.h"
#include "cli/options.h"
#include "cli/session_id.h"
#include "cli/status_text.h"
#include "cli/table.h"
#include "cli/table_columns.h"

namespace rpa::cli {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

TEST(ParseArgs, GoodCommandLines) {
  struct Case {
    std::vector<std::string> args;
    const char* env_gateway;
    Command cmd;
    std::string robot, session, gateway;
    Env env;
    std::string token_file, ca, cert, key;
  };
  const std::vector<Case> cases = {
      {{"robots"}, nullptr, Command::kRobots, "", "", "127.0.0.1:9000", {}, "", "", "", ""},
      {{"robots"}, "gw:1", Command::kRobots, "", "", "gw:1", {}, "", "", "", ""},
      {{"robots"}, "", Command::kRobots, "", "", "127.0.0.1:9000", {}, "", "", "", ""},
      {{"--gateway", "a:2", "robots"}, "gw:1", Command::kRobots, "", "", "a:2", {}, "", "", "", ""},
      {{"robots", "--gateway=b:3"}, nullptr, Command::kRobots, "", "", "b:3", {}, "", "", "", ""},
      {{"sessions", "r1"}, nullptr, Command::kSessions, "r1", "", "127.0.0.1:9000", {}, "", "", "", ""},
      {{"shell", "r1", "-e", "A=1", "-eB=x=y", "--env", "A=2"},
       nullptr,
       Command::kShell,
       "r1",
       "",
       "127.0.0.1:9000",
       {{"A", "1"}, {"B", "x=y"}, {"A", "2"}},
       "",
       "",
       "",
       ""},
      {{"shell", "r1", "-e", "EMPTY="},
       nullptr,
       Command::kShell,
       "r1",
       "",
       "127.0.0.1:9000",
       {{"EMPTY", ""}},
       "",
       "",
       "",
       ""},
      {{"attach", "r1", "0a1b"}, nullptr, Command::kAttach, "r1", "0a1b", "127.0.0.1:9000", {}, "", "", "", ""},
      {{"--token-file", "t", "--ca", "c.pem", "--cert", "x.pem", "--key", "k.pem", "close", "r", "ab"},
       nullptr,
       Command::kClose,
       "r",
       "ab",
       "127.0.0.1:9000",
       {},
       "t",
       "c.pem",
       "x.pem",
       "k.pem"},
      // "--" ends the options: a robot may be named like one.
      {{"sessions", "--", "-odd"}, nullptr, Command::kSessions, "-odd", "", "127.0.0.1:9000", {}, "", "", "", ""},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    ParseResult r = ParseArgs(c.args, c.env_gateway);
    ASSERT_EQ(r.error, "");
    EXPECT_FALSE(r.options.help);
    EXPECT_EQ(r.options.command, c.cmd);
    EXPECT_EQ(r.options.robot, c.robot);
    EXPECT_EQ(r.options.session, c.session);
    EXPECT_EQ(r.options.gateway, c.gateway);
    EXPECT_EQ(r.options.env, c.env);
    EXPECT_EQ(r.options.token_file, c.token_file);
    EXPECT_EQ(r.options.ca_file, c.ca);
    EXPECT_EQ(r.options.cert_file, c.cert);
    EXPECT_EQ(r.options.key_file, c.key);
  }
}

TEST(ParseArgs, BadCommandLinesSayWhy) {
  struct Case {
    std::vector<std::string> args;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {{}, "no command"},
      {{"reboot"}, "unknown command \"reboot\""},
      {{"--verbose", "robots"}, "unknown option --verbose"},
      {{"-x", "robots"}, "unknown option -x"},
      {{"sessions"}, "sessions takes ROBOT"},
      {{"attach", "r"}, "attach takes ROBOT SESSION"},
      {{"close", "r", "a", "b"}, "close takes ROBOT SESSION"},
      {{"shell", "r", "-e"}, "-e needs a value"},
      {{"shell", "r", "-e", "NOEQUALS"}, "NAME=VALUE"},
      {{"shell", "r", "-e", "=v"}, "NAME=VALUE"},
      {{"shell", "r", "-e", "1A=v"}, "NAME=VALUE"},
      {{"attach", "r", "ab", "-e", "A=1"}, "-e is not an option of attach"},
      {{"exec", "r"}, "exec needs a COMMAND"},
      {{"exec"}, "exec takes ROBOT COMMAND"},
      {{"exec", "--all", "--robots", "x", "--", "id"}, "not both"},
      {{"exec", "--all", "-t", "--", "id"}, "-t is for one robot"},
      {{"exec", "--robots", "--", "true"}, "--robots needs a PATTERN, got \"--\""},
      {{"shell", "--history", "r"}, "--history is not an option of shell"},
      {{"exec", "--parallel", "0", "--all", "id"}, "--parallel wants a number"},
      // Digits after anything else once overflowed the count being built.
      {{"exec", "--parallel", "x99999999999", "--all", "id"}, "--parallel wants a number"},
      {{"exec", "--parallel", "1x", "--all", "id"}, "--parallel wants a number"},
      {{"exec", "--parallel", "99999999999", "--all", "id"}, "--parallel wants a number"},
      {{"exec", "--connect-timeout", "-987654322", "r", "id"}, "--connect-timeout wants seconds"},
      {{"attach", "--reconnect-limit", "+5", "r", "ab"}, "--reconnect-limit wants seconds"},
      {{"exec", "--parallel", "2", "r", "id"}, "are for --robots or --all"},
      {{"cp", "a"}, "cp takes SRC DST"},
      {{"robots", "a", "b"}, "at most a PATTERN"},
      {{"sessions", "r", "--watch"}, "--watch is not an option of sessions"},
      {{"help", "reboot"}, "not a command"},
      {{"--gateway"}, "--gateway needs a value"},
      {{"--gateway=", "robots"}, "--gateway needs an address"},
      {{"--cert", "c.pem", "robots"}, "--cert and --key go together"},
      {{"sessions", ""}, "ROBOT must not be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error_part);
    ParseResult r = ParseArgs(c.args, nullptr);
    EXPECT_NE(r.error.find(c.error_part), std::string::npos) << r.error;
  }
}

TEST(ParseArgs, HelpWinsOverEverythingElse) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-h"}, {"--help"}, {"reboot", "--help"}, {"shell", "-h"}}) {
    ParseResult r = ParseArgs(args, nullptr);
    EXPECT_TRUE(r.options.help);
    EXPECT_EQ(r.error, "");
  }
  std::string usage = UsageText();
  for (const char* word :
       {"robots", "sessions ROBOT", "shell ROBOT", "attach ROBOT SESSION", "close ROBOT SESSION", "--gateway",
        "ROBOT_PTY_GATEWAY", "--token-file", "--ca", "--cert", "--key", "~ .", "3 detached"})
    EXPECT_NE(usage.find(word), std::string::npos) << word;
}

TEST(ParseArgs, ExecTakesEverythingAfterTheRobot) {
  struct Case {
    std::vector<std::string> args;
    std::string robot;
    std::vector<std::string> argv;
    bool tty, fleet;
  };
  const std::vector<Case> cases = {
      {{"exec", "r", "uname", "-a"}, "r", {"uname", "-a"}, false, false},
      {{"exec", "r", "--", "ls", "--", "-l"}, "r", {"ls", "--", "-l"}, false, false},
      {{"exec", "-t", "r", "top", "-h"}, "r", {"top", "-h"}, true, false},
      {{"--gateway", "g:1", "exec", "r", "--gateway", "x"}, "r", {"--gateway", "x"}, false, false},
      {{"exec", "--all", "--parallel", "3", "--", "id", "-u"}, "", {"id", "-u"}, false, true},
      {{"exec", "--robots", "a*", "--connect-timeout", "3", "uptime"}, "", {"uptime"}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    ParseResult r = ParseArgs(c.args, nullptr);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.options.command, Command::kExec);
    EXPECT_EQ(r.options.robot, c.robot);
    EXPECT_EQ(r.options.argv, c.argv);
    EXPECT_EQ(r.options.tty, c.tty);
    EXPECT_EQ(r.options.Fleet(), c.fleet);
  }
  EXPECT_EQ(ParseArgs({"exec", "--robots", "a*", "--connect-timeout", "3", "uptime"}, nullptr).options.connect_timeout,
            3);
  EXPECT_EQ(ParseArgs({"exec", "--all", "--parallel", "3", "--", "id"}, nullptr).options.parallel, 3);
}

TEST(ParseArgs, HelpPerCommandAndVersion) {
  for (const char* cmd : {"robots", "sessions", "shell", "attach", "close", "exec", "cp"}) {
    SCOPED_TRACE(cmd);
    for (const auto& args : std::vector<std::vector<std::string>>{{cmd, "-h"}, {"help", cmd}, {cmd, "--help", "x"}}) {
      ParseResult r = ParseArgs(args, nullptr);
      EXPECT_TRUE(r.options.help);
      EXPECT_EQ(r.error, "");
      EXPECT_EQ(CommandHelp(r.options.command).rfind(std::string("usage: robot-pty ") + cmd, 0), 0u);
    }
  }
  EXPECT_TRUE(ParseArgs({"--version"}, nullptr).options.version);
  EXPECT_EQ(CommandHelp(Command::kNone), UsageText());
}

TEST(ShellEnv, TermAndLangByDefaultExtrasOverride) {
  EXPECT_EQ(ShellEnv("xterm", "C.UTF-8", {}),
            (std::map<std::string, std::string>{{"TERM", "xterm"}, {"LANG", "C.UTF-8"}}));
  EXPECT_EQ(ShellEnv(nullptr, nullptr, {}), (std::map<std::string, std::string>{}));
  EXPECT_EQ(ShellEnv("xterm", nullptr, {{"TERM", "vt100"}, {"A", "1"}, {"A", "2"}}),
            (std::map<std::string, std::string>{{"TERM", "vt100"}, {"A", "2"}}));
}

// Feeds the chunks one after the other, as separate reads of the keyboard,
// and collects what would be sent and which actions fired.
struct Scan {
  std::string sent;
  std::string actions;       // 'D' detach, 'H' help
  std::string after_detach;  // input left unread after a detach
};

Scan ScanChunks(const std::vector<std::string>& chunks) {
  EscapeScanner s;
  Scan out;
  for (const auto& chunk : chunks) {
    std::string_view in = chunk;
    while (!in.empty()) {
      auto r = s.Feed(in);
      out.sent += r.send;
      in.remove_prefix(r.consumed);
      if (r.action == EscapeScanner::Action::kHelp) out.actions += 'H';
      if (r.action == EscapeScanner::Action::kDetach) {
        out.actions += 'D';
        out.after_detach = std::string(in);
        return out;
      }
    }
  }
  return out;
}

TEST(EscapeScanner, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string sent, actions, after_detach;
  };
  const std::vector<Case> cases = {
      {"plain text", {"ls -l\r"}, "ls -l\r", "", ""},
      {"detach as the first keys", {"~."}, "", "D", ""},
      {"detach after Enter", {"ls\r~."}, "ls\r", "D", ""},
      {"detach after newline", {"x\n~."}, "x\n", "D", ""},
      {"detach split across reads", {"ls\r", "~", "."}, "ls\r", "D", ""},
      {"tilde held across reads then plain", {"\r~", "x"}, "\r~x", "", ""},
      {"rest after detach stays unread", {"\r~.more"}, "\r", "D", "more"},
      {"tilde mid-line is plain", {"a~.b"}, "a~.b", "", ""},
      {"double tilde sends one", {"~~"}, "~", "", ""},
      {"double tilde then dot is not a detach", {"~~."}, "~.", "", ""},
      {"help keeps the line start", {"~?~."}, "", "HD", ""},
      {"tilde then Enter keeps line start", {"~\r~."}, "~\r", "D", ""},
      {"other byte after tilde", {"~a~."}, "~a~.", "", ""},
      {"control bytes pass", {"\x03\x04"}, "\x03\x04", "", ""},
      {"binary nul passes", {std::string("a\0b", 3)}, std::string("a\0b", 3), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scan s = ScanChunks(c.chunks);
    EXPECT_EQ(s.sent, c.sent);
    EXPECT_EQ(s.actions, c.actions);
    EXPECT_EQ(s.after_detach, c.after_detach);
  }
}

std::string RawId(const std::string& hex32) {
  std::string out;
  for (size_t i = 0; i < hex32.size(); i += 2) out += static_cast<char>(std::stoi(hex32.substr(i, 2), nullptr, 16));
  return out;
}

TEST(SessionId, TextForm) {
  EXPECT_EQ(SessionIdText(RawId("0123456789abcdef0123456789abcdef")), "01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(SessionIdText(RawId("ffffffffffffffffffffffffffffffff")), "ffffffff-ffff-ffff-ffff-ffffffffffff");
  EXPECT_EQ(SessionIdText(std::string("\x01\xab", 2)), "01ab");  // a bad length stays readable
  EXPECT_EQ(ShortSessionId(RawId("0123456789abcdef0123456789abcdef")), "01234567");
}

TEST(SessionId, PrefixMatching) {
  const std::string a = RawId("0a1b2c3d000000000000000000000001");
  const std::string b = RawId("0a1b2c3e000000000000000000000002");
  const std::string c = RawId("ff000000000000000000000000000003");
  const std::vector<std::string> ids = {a, b, c};
  struct Case {
    std::string prefix;
    std::string want;        // raw id expected, or empty
    std::string error_part;  // expected error text part, or empty
  };
  const std::vector<Case> cases = {
      {"f", c, ""},
      {"0a1b2c3d", a, ""},
      {"0A1B2C3E", b, ""},  // case does not matter
      {"0a1b2c3e-0000", b, ""},
      {"0a1b2c3e000000000000000000000002", b, ""},  // dashes optional
      {"0a1b2c3e-0000-0000-0000-000000000002", b, ""},
      {"0a1b", "", "ambiguous"},
      {"1", "", "no session starts with \"1\""},
      {"0a1b2c3e-0000-0000-0000-0000000000021", "", "no session"},
      {"zz", "", "is not a session id"},
      {"--", "", "is not a session id"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.prefix);
    SessionMatch m = MatchSessionPrefix(ids, cs.prefix);
    EXPECT_EQ(m.id, cs.want);
    if (cs.error_part.empty()) {
      EXPECT_EQ(m.error, "");
    } else {
      EXPECT_NE(m.error.find(cs.error_part), std::string::npos) << m.error;
    }
  }
  // An ambiguous prefix names the candidates so the operator can pick one.
  SessionMatch m = MatchSessionPrefix(ids, "0a");
  EXPECT_NE(m.error.find(SessionIdText(a)), std::string::npos);
  EXPECT_NE(m.error.find(SessionIdText(b)), std::string::npos);
  EXPECT_EQ(MatchSessionPrefix({}, "0a").error.find("no session"), 0u);
}

using rpa::cli::testing::Columns;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t nl = text.find('\n', i);
    out.push_back(text.substr(i, nl - i));
    i = nl + 1;
  }
  return out;
}

class TableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    if (old) old_tz_ = old;
    had_tz_ = old != nullptr;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  void TearDown() override {
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::string old_tz_;
  bool had_tz_ = false;
};

TEST_F(TableTest, CellsAreSafeToPrintAndParse) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"robot-1", "robot-1"},
      {"", "-"},
      {"a  b", "a b"},
      {"  padded\t", "padded"},
      {"evil\x1b]0;title\x07", "evil?]0;title?"},
      {"two\nlines", "two?lines"},
  };
  for (const auto& c : cases) EXPECT_EQ(CellText(c.in), c.out) << c.in;
}

TEST_F(TableTest, LocalIsoTime) {
  EXPECT_EQ(LocalIsoTime(1714564989), "2024-05-01T14:03:09+02:00");  // summer time
  EXPECT_EQ(LocalIsoTime(1704067200), "2024-01-01T01:00:00+01:00");
}

TEST_F(TableTest, RobotsTableParsesBack) {
  std::vector<robot_pty::gateway::v1::Robot> robots(2);
  robots[0].set_machine_id("4f1c0ddc0ffee0000000000000000001");
  robots[0].set_name("arm  one");
  robots[0].set_peer("ipv4:10.1.2.3:40000");
  robots[0].mutable_connected_at()->set_seconds(1714564989);
  robots[1].set_machine_id("m2");
  std::string out = FormatRobots(robots);
  auto ls = Lines(out);
  ASSERT_EQ(ls.size(), 3u) << out;
  EXPECT_EQ(Columns(ls[0]), (std::vector<std::string>{"MACHINE ID", "NAME", "PEER", "CONNECTED SINCE"}));
  EXPECT_EQ(Columns(ls[1]), (std::vector<std::string>{"4f1c0ddc0ffee0000000000000000001", "arm one",
                                                      "ipv4:10.1.2.3:40000", "2024-05-01T14:03:09+02:00"}));
  EXPECT_EQ(Columns(ls[2]), (std::vector<std::string>{"m2", "-", "-", "-"}));
  // Aligned: every column starts at the same offset on each line.
  EXPECT_EQ(ls[0].find("NAME"), ls[1].find("arm one"));
  EXPECT_EQ(ls[0].find("CONNECTED"), ls[2].rfind("-"));
}

TEST_F(TableTest, SessionsOldestFirst) {
  std::vector<robot_pty::Session> sessions(3);
  sessions[0].set_sessionid(RawId("22222222222222222222222222222222"));
  sessions[0].mutable_create_time()->set_seconds(1704067300);
  sessions[1].set_sessionid(RawId("11111111111111111111111111111111"));
  sessions[1].mutable_create_time()->set_seconds(1704067200);
  sessions[2].set_sessionid(RawId("33333333333333333333333333333333"));  // no time: sorts first
  auto ls = Lines(FormatSessions(sessions));
  ASSERT_EQ(ls.size(), 4u);
  EXPECT_EQ(Columns(ls[0]), (std::vector<std::string>{"SESSION", "CREATED"}));
  EXPECT_EQ(Columns(ls[1]), (std::vector<std::string>{"33333333-3333-3333-3333-333333333333", "-"}));
  EXPECT_EQ(Columns(ls[2]),
            (std::vector<std::string>{"11111111-1111-1111-1111-111111111111", "2024-01-01T01:00:00+01:00"}));
  EXPECT_EQ(Columns(ls[3]),
            (std::vector<std::string>{"22222222-2222-2222-2222-222222222222", "2024-01-01T01:01:40+01:00"}));
  EXPECT_EQ(Lines(FormatSessions({})), (std::vector<std::string>{"SESSION  CREATED"}));
}

TEST_F(TableTest, SessionsWithTheOperatorsAttachedThroughTheGateway) {
  std::vector<robot_pty::Session> sessions(2);
  sessions[0].set_sessionid(RawId("11111111111111111111111111111111"));
  sessions[0].mutable_create_time()->set_seconds(1704067200);
  sessions[1].set_sessionid(RawId("22222222222222222222222222222222"));
  sessions[1].mutable_create_time()->set_seconds(1704067300);
  robot_pty::gateway::v1::ListAttachmentsResponse attached;
  auto* s = attached.add_sessions();
  s->set_session_id(RawId("11111111111111111111111111111111"));
  for (const char* name : {"alice", "bob  two"}) {
    auto* a = s->add_attachments();
    a->set_operator_name(name);
    a->mutable_attached_at()->set_seconds(1704067260);
  }
  auto ls = Lines(FormatSessions(sessions, &attached));
  ASSERT_EQ(ls.size(), 3u);
  EXPECT_EQ(Columns(ls[0]), (std::vector<std::string>{"SESSION", "CREATED", "ATTACHED"}));
  EXPECT_EQ(Columns(ls[1]),
            (std::vector<std::string>{"11111111-1111-1111-1111-111111111111", "2024-01-01T01:00:00+01:00",
                                      "alice since 2024-01-01T01:01:00+01:00, bob two since "
                                      "2024-01-01T01:01:00+01:00"}));
  EXPECT_EQ(Columns(ls[2]),
            (std::vector<std::string>{"22222222-2222-2222-2222-222222222222", "2024-01-01T01:01:40+01:00", "-"}));
}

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

TEST(GatewayChecks, LoopbackTargets) {
  struct Case {
    std::string target;
    bool loopback;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:9000", true},
      {"127.1.2.3:1", true},
      {"localhost:9000", true},
      {"[::1]:9000", true},
      {"::1", true},
      {"dns:///localhost:9000", true},
      {"ipv4:127.0.0.1:5", true},
      {"unix:/run/gw.sock", true},
      {"10.0.0.1:9000", false},
      {"gateway.example:443", false},
      {"127.example.com:443", false},
      {"[2001:db8::1]:443", false},
      {"dns:///gw.example:443", false},
      {"localhost.evil.example:1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackTarget(c.target), c.loopback) << c.target;
}

// A host without a port gets the default port; a gateway off this machine
// means TLS (with the system's roots unless --ca), as a token must never
// travel in clear text.
TEST(GatewayTarget, DefaultPortAndTlsOffThisMachine) {
  struct Case {
    std::string gateway;
    std::string target;
    bool tls;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1:9000", false},
      {"127.0.0.1:19000", "127.0.0.1:19000", false},
      {"localhost", "localhost:9000", false},
      {"[::1]", "[::1]:9000", false},
      {"unix:/run/gw.sock", "unix:/run/gw.sock", false},
      {"dns:///gw.example:443", "dns:///gw.example:443", true},
      {"gw.example", "gw.example:9000", true},
      {"gw.example:9443", "gw.example:9443", true},
      {"[2001:db8::1]", "[2001:db8::1]:9000", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gateway);
    EXPECT_EQ(WithDefaultPort(c.gateway), c.target);
    Options o;
    o.gateway = c.gateway;
    EXPECT_EQ(GatewayTls(o), c.tls);
    o.ca_file = "ca.pem";
    EXPECT_TRUE(GatewayTls(o));
  }
}

TEST(GatewayChecks, MetadataValuesAndTokens) {
  EXPECT_TRUE(ValidMetadataValue("robot-1"));
  EXPECT_TRUE(ValidMetadataValue("arm one"));
  for (const std::string& bad :
       std::vector<std::string>{"", " lead", "trail ", "a\nb", "a\rb", std::string("a\0b", 3), "caf\xc3\xa9"})
    EXPECT_FALSE(ValidMetadataValue(bad)) << bad;

  EXPECT_EQ(TokenFromFile("s3cret\n"), "s3cret");
  EXPECT_EQ(TokenFromFile("  \t s3cret \r\n\n"), "s3cret");
  EXPECT_EQ(TokenFromFile("\n"), "");
  EXPECT_EQ(TokenFromFile("two words"), "");  // not one token
  EXPECT_EQ(TokenFromFile("line1\nline2"), "");
  EXPECT_EQ(TokenFromFile("tok\x01"), "");
}

}  // namespace
}  // namespace rpa::cli
