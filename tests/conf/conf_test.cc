#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "conf/conf.h"
#include "support/private_journal.h"

namespace rpa::conf {
namespace {

using namespace std::chrono_literals;
using rpa::testing::PrivateJournalOptions;
using rpa::testing::TempDir;

const std::string kUsage = Usage(AGENT);

TEST(CommandLine, GoFlagRules) {
  struct Case {
    std::vector<std::string> args;
    bool exit;
    int status;
    std::string path;
    std::string err;
  } cases[] = {
      {{}, false, 0, "./conf/conf", ""},
      {{"-c", "a"}, false, 0, "a", ""},
      {{"--c", "a"}, false, 0, "a", ""},
      {{"-c=a"}, false, 0, "a", ""},
      {{"--c=a=b"}, false, 0, "a=b", ""},
      {{"-c="}, false, 0, "", ""},
      {{"-c", "-x"}, false, 0, "-x", ""},  // the next argument is the value, dash or not
      {{"-c", "a", "-c", "b"}, false, 0, "b", ""},
      {{"run", "-c", "a"}, false, 0, "./conf/conf", ""},  // parsing stops at the first non-option
      {{"-", "-c", "a"}, false, 0, "./conf/conf", ""},
      {{"--", "-c", "a"}, false, 0, "./conf/conf", ""},
      {{"-c", "a", "--", "-x"}, false, 0, "a", ""},
      {{"-h"}, true, 0, "", "USAGE"},
      {{"-help"}, true, 0, "", "USAGE"},
      {{"--help"}, true, 0, "", "USAGE"},
      {{"-h=1"}, true, 0, "", "USAGE"},
      {{"-c", "a", "-h"}, true, 0, "", "USAGE"},
      {{"-x"}, true, 2, "", "flag provided but not defined: -x\n"},
      {{"--config=a"}, true, 2, "", "flag provided but not defined: -config\n"},
      {{"-C", "a"}, true, 2, "", "flag provided but not defined: -C\n"},
      {{"-c"}, true, 2, "", "flag needs an argument: -c\n"},
      {{"---c"}, true, 2, "", "bad flag syntax: ---c\n"},
      {{"-=c"}, true, 2, "", "bad flag syntax: -=c\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    CommandLine cl = ParseCommandLine(AGENT, c.args);
    EXPECT_EQ(cl.exit, c.exit);
    if (c.exit) {
      EXPECT_EQ(cl.status, c.status);
      EXPECT_EQ(cl.err, c.err == "USAGE" ? kUsage : c.err + kUsage);
    } else {
      EXPECT_EQ(cl.configPath, c.path);
    }
  }
}

TEST(CommandLine, UsageText) {
  EXPECT_EQ(Usage("prog"), "Usage of prog:\n  -c file\n    \tset configuration file (default \"./conf/conf\")\n");
}

TEST(IniFile, Dialect) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: no Host key in [tunnel]
  } cases[] = {
      {"[tunnel]\nHost = localhost:8443\n", "localhost:8443"},
      {"[tunnel]\nHost=  10.0.0.1:1  \n", "10.0.0.1:1"},
      {"[tunnel]\nHost: a:1\n", "a:1"},
      {"[tunnel]\r\nHost = a:1\r\n", "a:1"},
      {"\xef\xbb\xbf[tunnel]\nHost = a:1", "a:1"},
      {"[ tunnel ]\n  Host = a:1\n", "a:1"},
      {"[tunnel]\nHost = a:1 # the server\n", "a:1"},
      {"[tunnel]\nHost = a:1;x\n", "a:1"},
      {"[tunnel]\nHost = \"a:1\"\n", "a:1"},
      {"[tunnel]\nHost = 'a #1'\n", "a #1"},
      {"[tunnel]\nHost = \"a:1\" # quoted, then a comment\n", "a:1"},
      {"[tunnel]\nHost = \"a:1'\n", "\"a:1'"},
      {"[tunnel]\nHost =\n", ""},
      {"[tunnel]\nHost = a=b:1\n", "a=b:1"},
      {"[tunnel]\nHost = a\n[tunnel]\nHost = b\n", "b"},
      {"# comment\n; comment\n[other]\nHost = x\n[tunnel]\nPort = 1\nHost = a\n[more]\nk = v\n", "a"},
      {"[tunnel]\nhost = a\nHOST = b\n", nullptr},
      {"[Tunnel]\nHost = a\n", nullptr},
      {"Host = a\n", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    IniFile file;
    ASSERT_FALSE(ParseIni(c.text, &file));
    const IniSection* s = file.Find("tunnel");
    auto it = s ? s->find("Host") : IniSection::const_iterator();
    if (c.host == nullptr) {
      EXPECT_TRUE(s == nullptr || it == s->end());
    } else {
      ASSERT_TRUE(s != nullptr && it != s->end());
      EXPECT_EQ(it->second, c.host);
    }
  }
}

TEST(IniFile, MalformedLinesNameTheLine) {
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {"[tunnel]\nHost localhost\n", "line 2: key-value delimiter not found: \"Host localhost\""},
      {"[tunnel\n", "line 1: unclosed section: \"[tunnel\""},
      {"[]\n", "line 1: empty section name"},
      {"[t]\n = v\n", "line 2: empty key name: \"= v\""},
      {std::string("\x7f"
                   "ELF\x02\x01\x01\x00",
                   8),
       "line 1: key-value delimiter not found: \"\\x7fELF\\x02\\x01\\x01\\x00\""},
      {std::string(1 << 20, 'a'), "line 1: key-value delimiter not found: \"" + std::string(64, 'a') + "\"..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    IniFile file;
    EXPECT_EQ(ParseIni(c.text, &file).Text(), c.err);
  }
}

TEST(Dump, QuotesLikeGo) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"localhost:8443", "\"localhost:8443\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"h\xc3\xa9", "\"h\xc3\xa9\""},           // printable UTF-8 stays
      {"\xff\xfe", "\"\\xff\\xfe\""},           // not UTF-8: byte by byte
      {"\xc0\xaf", "\"\\xc0\\xaf\""},           // overlong
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // surrogate
      {"\xc2\x85", "\"\\u0085\""},              // C1 control
      {"\xe2\x80\x8b", "\"\\u200b\""},          // zero-width space
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},  // private use
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(Quote(c.in), c.out);
  }
}

TEST(Dump, Layout) {
  Config c;
  std::string d = Dump(c);
  std::regex want(
      "\\(\\*conf\\.Config\\)\\(0x[0-9a-f]+\\)\\(\\{\n"
      " filePath: \\(string\\) \"\",\n"
      " Tunnel: \\(\\*conf\\.TunnelConf\\)\\(0x[0-9a-f]+\\)\\(\\{\n"
      "  Host: \\(string\\) \"\"\n"
      " \\}\\)\n"
      "\\}\\)\n");
  EXPECT_TRUE(std::regex_match(d, want)) << d;
  c.Tunnel->Host = "localhost:8443";
  EXPECT_THAT(Dump(c), ::testing::HasSubstr("\n  Host: (string) (len=14) \"localhost:8443\"\n"));
}

// ---- the real binary ----

// The dump with the addresses taken out.
std::string dumpShape(const std::string& path, const std::string& host) {
  auto text = [](const std::string& s) {
    return s.empty() ? std::string("(string) \"\"") : "(string) (len=" + std::to_string(s.size()) + ") " + Quote(s);
  };
  return "(*conf.Config)(ADDR)({\n filePath: " + text(path) +
         ",\n Tunnel: (*conf.TunnelConf)(ADDR)({\n  Host: " + text(host) + "\n })\n})\n";
}

std::string withoutAddresses(const std::string& out) {
  return std::regex_replace(out, std::regex("\\(0x[0-9a-f]+\\)"), "(ADDR)");
}

// "N [LEVEL] text <conf.cc>:<line>\n" as a regular expression.
std::string logLine(int n, const std::string& level, const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::to_string(n) + " \\[" + level + "\\] " + std::regex_replace(text, special, "\\$&") + " " +
         std::regex_replace(std::string(CONF_SOURCE), special, "\\$&") + ":[0-9]+\n";
}

const std::string kNoJournal = "Journal not available but user requests we log to it\\. Ignoring\n";

class Agent : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!rpa::testing::PrivateJournalUsable(&why)) GTEST_SKIP() << why;
    ::mkdir((dir_.path() + "/conf").c_str(), 0755);
  }

  // Runs the agent without a journal (stderr then holds the log lines).
  // Start-up that succeeds leaves the agent blocked: it is stopped once the
  // dump is complete.
  rpa::testing::ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), AGENT);
    PrivateJournalOptions noJournal;
    noJournal.journald = false;
    rpa::testing::ProcessOptions po;
    po.cwd = dir_.path();
    auto p = rpa::testing::StartWithPrivateJournal(noJournal, args, po);
    p->proc().WaitForOutput([](const std::string& out, const std::string&) { return out.ends_with("})\n"); }, 30s);
    return p->Finish().result;
  }

  TempDir dir_;
};

TEST_F(Agent, StartsWithTheConfiguredHost) {
  std::string spaced = dir_.Write("spaced", "[tunnel]\nHost =   robots.example.com:443   \n");
  dir_.Write("conf/conf", "[tunnel]\nHost = localhost:8443\n");
  std::string other = dir_.Write("other", "[tunnel]\nhost = lower\n[server]\nHost = elsewhere:1\n");
  std::string utf = dir_.Write("utf", "[tunnel]\nHost = caf\xc3\xa9\xff:1\n");
  std::string huge = dir_.Write("huge", "[tunnel]\nHost = " + std::string(1 << 20, 'h') + "\n");
  ::mkfifo((dir_.path() + "/fifo").c_str(), 0600);  // no writer: reads as empty, must not hang

  struct Case {
    std::vector<std::string> args;
    std::string path, host;
  } cases[] = {
      {{}, "./conf/conf", "localhost:8443"},
      {{"-c", spaced}, spaced, "robots.example.com:443"},
      {{"--c=" + spaced}, spaced, "robots.example.com:443"},
      {{"-c", other}, other, ""},
      {{"-c", utf}, utf, "caf\xc3\xa9\xff:1"},
      {{"-c", huge}, huge, std::string(1 << 20, 'h')},
      {{"-c", dir_.path() + "/fifo"}, dir_.path() + "/fifo", ""},
      {{"run", "-c", spaced}, "./conf/conf", "localhost:8443"},
      {{"--", "-c", spaced}, "./conf/conf", "localhost:8443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args).substr(0, 200));
    auto r = run(c.args);
    EXPECT_EQ(withoutAddresses(r.out), dumpShape(c.path, c.host));
    EXPECT_TRUE(std::regex_match(r.err, std::regex(kNoJournal + logLine(1, "INFO", "Use config file " + c.path) +
                                                   "2 \\[INFO\\] Setup journal \\.\\. OK\n")))
        << r.err.substr(0, 500);
    EXPECT_EQ(r.exitCode, 128 + SIGTERM);  // still running when stopped
  }
}

TEST_F(Agent, BadConfigurationIsOneFatalLine) {
  std::string dir = dir_.path() + "/conf";
  std::string missing = dir_.path() + "/missing";
  std::string garbage = dir_.Write("garbage", std::string("\x7f"
                                                          "ELF\x02\x01\x01\x00\xff\xfe",
                                                          10));
  std::string big = dir_.Write("big", "");
  ::truncate(big.c_str(), 100 << 20);

  struct Case {
    std::vector<std::string> args;
    std::string path, err;
  } cases[] = {
      {{"-c", missing}, missing, "open " + missing + ": no such file or directory"},
      {{}, "./conf/conf", "open ./conf/conf: no such file or directory"},
      {{"-c="}, "", "open : no such file or directory"},
      {{"-c", dir}, dir, "read " + dir + ": is a directory"},
      {{"-c", garbage}, garbage, "line 1: key-value delimiter not found: \"\\x7fELF\\x02\\x01\\x01\\x00\\xff\\xfe\""},
      {{"-c", big}, big, "read " + big + ": file too large (more than 4194304 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto r = run(c.args);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    std::string fatal = "ErrorCode: 101300007, config Setup, fail to parse '" + c.path + "': " + c.err;
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex(kNoJournal + logLine(1, "INFO", "Use config file " + c.path) + logLine(2, "FATAL", fatal))))
        << r.err;
  }
}

TEST_F(Agent, CommandLineErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"-h"}, 0, kUsage},
      {{"-help"}, 0, kUsage},
      {{"--help"}, 0, kUsage},
      {{"-x"}, 2, "flag provided but not defined: -x\n" + kUsage},
      {{"-c"}, 2, "flag needs an argument: -c\n" + kUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = run(c.args);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);  // nothing logged: parsing comes before the logger
  }
}

TEST_F(Agent, FatalLineReachesTheJournal) {
  std::string missing = dir_.path() + "/missing";
  auto run = rpa::testing::RunWithPrivateJournal({}, {AGENT, "-c", missing});
  EXPECT_TRUE(run.result.exited);
  EXPECT_EQ(run.result.exitCode, 1);
  EXPECT_EQ(run.result.out, "");
  EXPECT_EQ(run.result.err, "");
  auto native = run.Native();
  ASSERT_EQ(native.size(), 2u);
  EXPECT_TRUE(std::regex_match(native[1]["MESSAGE"],
                               std::regex(logLine(2, "FATAL",
                                                  "ErrorCode: 101300007, config Setup, fail to parse '" + missing +
                                                      "': open " + missing + ": no such file or directory"))));
  EXPECT_EQ(native[1]["PRIORITY"], "2");
  EXPECT_EQ(native[1]["CODE_FILE"], CONF_SOURCE);
  EXPECT_EQ(native[0]["PRIORITY"], "6");
}

}  // namespace
}  // namespace rpa::conf
