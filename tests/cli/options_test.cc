// robot-pty's command line: commands, their arguments and options, the
// errors that say what is wrong, help and version; the shell's environment.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cli/options.h"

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

}  // namespace
}  // namespace rpa::cli
