// The pure parts of exec, cp and profiles: the marker scanner over any
// split of the terminal's output, quoting checked by a real bash, copy
// endpoints, prefixed lines, robot patterns, and the profile file.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "cli/copy.h"
#include "cli/exec.h"
#include "cli/profile.h"
#include "cli/remote_shell.h"
#include "cli/terminal.h"
#include "support/eventually.h"
#include "support/no_getrandom.h"
#include "support/process.h"

namespace rpa::cli {
namespace {

using Piece = MarkerScanner::Piece;

// Output pieces merged, each end as "<END n>", ready as "<READY>".
std::string render(const std::vector<Piece>& ps) {
  std::string s;
  for (const auto& p : ps) {
    if (p.kind == Piece::Kind::kReady) s += "<READY>";
    if (p.kind == Piece::Kind::kOutput) s += p.bytes;
    if (p.kind == Piece::Kind::kError) s += "<ERR " + p.bytes + ">";
    if (p.kind == Piece::Kind::kEnd) s += "<END " + std::to_string(p.status) + ">";
  }
  return s;
}

TEST(MarkerScanner, SameResultWhereverTheOutputIsSplit) {
  const std::string tok = "0123456789abcdef0123456789abcdef";
  // What a terminal shows: login noise, the echo of the bootstrap line (the
  // marker's words apart), then the runner's output.
  const std::string stream = "Last login: ...\r\n$ printf '%s-%s\\n' RPTY-READY " + tok + "; ...\r\nRPTY-READY-" + tok +
                             "\n" + "line\nRPTY-END no token\n\nno newline" + "\nRPTY-END-" + tok + " 7\n" +
                             "\n\nRPTY-END-" + tok + " 0\n" + "\nRPTY-END-" + tok + " 130\n";
  const std::string want = "<READY>line\nRPTY-END no token\n\nno newline<END 7>\n<END 0><END 130>";
  for (size_t cut1 = 0; cut1 <= stream.size(); ++cut1) {
    for (size_t cut2 : {cut1, cut1 + 1, cut1 + 17}) {
      if (cut2 > stream.size()) continue;
      MarkerScanner sc(tok, false);
      std::vector<Piece> out;
      sc.Feed(stream.substr(0, cut1), &out);
      sc.Feed(stream.substr(cut1, cut2 - cut1), &out);
      sc.Feed(stream.substr(cut2), &out);
      ASSERT_EQ(render(out), want) << "cut at " << cut1 << ", " << cut2;
    }
  }
  // Byte by byte, and on a terminal (no newline of ours before the marker).
  MarkerScanner tty(tok, true);
  std::vector<Piece> out;
  for (char c : "RPTY-READY-" + tok + "\r\nhello\r\nRPTY-END-" + tok + " 3\r\n") tty.Feed(std::string(1, c), &out);
  EXPECT_EQ(render(out), "<READY>hello\r\n<END 3>");
}

// exec's framing: standard error lines anywhere in the output, the end
// marker right after it; a line's newline is never held back.
TEST(MarkerScanner, ExecStderrLinesAndBareEndWhereverSplit) {
  const std::string tok = "0123456789abcdef0123456789abcdef";
  const std::string stream = "RPTY-READY-" + tok + "\n" + "out1\npartRPTY-ERR-" + tok + " err one\n" +
                             "ial\nRPTY-ERR-" + tok + " \n" + "RPTY-ERR no token\nlastRPTY-END-" + tok + " 4\n";
  const std::string want = "<READY>out1\npart<ERR err one\n>ial\n<ERR \n>RPTY-ERR no token\nlast<END 4>";
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    MarkerScanner sc(tok, true);
    std::vector<Piece> out;
    sc.Feed(stream.substr(0, cut), &out);
    sc.Feed(stream.substr(cut), &out);
    ASSERT_EQ(render(out), want) << "cut at " << cut;
  }
  MarkerScanner sc(tok, true);
  std::vector<Piece> out;
  sc.Feed("RPTY-READY-" + tok + "\na\n", &out);
  EXPECT_EQ(render(out), "<READY>a\n") << "a whole line goes out at once";
}

TEST(RandomToken, FreshEachTimeAndAnErrorWithoutRandomBytes) {
  std::string a, b;
  ASSERT_OK(RandomToken(&a));
  ASSERT_OK(RandomToken(&b));
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  // Without random bytes there is no token (markers that repeat would let
  // a script's output end it early), never one made of zero bytes.
  EXPECT_TRUE(rpa::testing::WithoutGetrandom([] {
    std::string t;
    rpc::Error err = RandomToken(&t);
    return !err.ok() && err.Text().find("random") != std::string::npos;
  }));
}

TEST(ExecCommandLine, JoinedForTheShellOrExact) {
  EXPECT_EQ(ExecCommandLine({"ls", "-d /tmp", "$HOME"}, false), "ls -d /tmp $HOME");
  EXPECT_EQ(ExecCommandLine({"ls", "-d /tmp", "$HOME"}, true), "'ls' '-d /tmp' '$HOME'");
}

TEST(ShellQuote, BashReadsBackEveryArgumentExactly) {
  const std::vector<std::string> nasty = {"plain", "two words", "it's",         "'",   "''", "\"", "$(id)",
                                          "`id`",  "a\nb",      "\xff\xfe\x80", "-n",  "*",  "~",  "$HOME",
                                          "\\",    "",          "!!",           "\t\r"};
  auto r = testing::RunProcess({"/bin/bash", "-c", "printf '[%s]' " + ShellCommand(nasty)});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string want;
  for (const auto& a : nasty) want += "[" + a + "]";
  EXPECT_EQ(r.out, want);
}

TEST(Copy, EndpointsAndNames) {
  struct Case {
    std::string arg, robot, path;
  };
  for (const auto& c : std::vector<Case>{{"r1:/etc/hosts", "r1", "/etc/hosts"},
                                         {"r1:", "r1", ""},
                                         {"./a:b", "", "./a:b"},
                                         {"/tmp/x:y", "", "/tmp/x:y"},
                                         {":x", "", ":x"},
                                         {"file", "", "file"}}) {
    SCOPED_TRACE(c.arg);
    auto e = ParseCopyEndpoint(c.arg);
    EXPECT_EQ(e.robot, c.robot);
    EXPECT_EQ(e.path, c.path);
  }
  EXPECT_EQ(BaseName("/a/b/"), "b");
  EXPECT_EQ(BaseName("b"), "b");
  EXPECT_EQ(RemotePathWord("~/x y"), "\"$HOME\"/'x y'");
  EXPECT_EQ(RemotePathWord("a'b"), "'a'\\''b'");
  // A robot's listing never writes outside the destination of cp -r.
  for (const char* ok : {"a", "a/b c", "a/.hidden", "..x", "x..", "a\nb/c"}) EXPECT_TRUE(SafeListedName(ok)) << ok;
  for (const char* bad : {"", "/etc/passwd", "..", "../x", "a/../../x", "a/..", ".", "./a", "a//b", "a/"})
    EXPECT_FALSE(SafeListedName(bad)) << bad;
}

TEST(FleetExec, PrefixedLinesAndPatterns) {
  std::string got;
  LinePrefixer p("r1", [&](std::string_view s) {
    got += s;
    return true;
  });
  p.Feed("a\nb");
  p.Feed("c\n\nd");
  p.Flush();
  EXPECT_EQ(got, "r1: a\nr1: bc\nr1: \nr1: d\n");
  EXPECT_TRUE(RobotPatternMatches("lab-*", "lab-3"));
  EXPECT_TRUE(RobotPatternMatches("x,lab-?", "lab-3"));
  EXPECT_FALSE(RobotPatternMatches("lab-?", "lab-33"));
  EXPECT_FALSE(RobotPatternMatches("", "x"));
}

TEST(TerminalModes, ResetsWhatWasSwitchedOnAndNothingElse) {
  struct Case {
    std::string name;
    std::vector<std::string> writes;  // as they arrive, split anywhere
    std::string reset;
  };
  const std::vector<Case> cases = {
      {"plain prompt", {"$ ls\r\nfile\r\n"}, ""},
      {"prompt without newline", {"\033[01;32mroot\033[00m$ "}, "\r\n"},
      {"colour left on", {"\033[31mred"}, "\033[0m\r\n"},
      {"vim",
       {"\033[?1049h\033[?1h\033=\033[?2004h\033[?1000;1006h\033[?2", "5l text"},
       "\033[?1049l\033[?1l\033[?2004l\033[?1000l\033[?1006l\033[?25h\033>\r\n"},
      {"vim that left cleanly", {"\033[?1049h\033[?1h\033=", "\033[?1l\033>\033[?1049l$ ", "\n"}, ""},
      {"split escape", {"\033", "[", "?", "2004", "h", "\n"}, "\033[?2004l\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalModes m;
    for (const auto& w : c.writes) m.Feed(w);
    EXPECT_EQ(m.Reset(), c.reset);
  }
}

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/rpa-profile-XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
    path_ = dir_ + "/config";
  }
  void TearDown() override { testing::RunProcess({"/bin/rm", "-rf", dir_}); }
  void Write(const std::string& text) { std::ofstream(path_) << text; }
  std::string dir_, path_;
};

TEST_F(ProfileTest, DefaultNamedAndFlagsOverride) {
  Write(
      "default = lab\n[lab]\ngateway = lab:9443\nca = ca.pem\ncert = ~/me.pem\nkey = /k/me.key\ntoken-file = t\n"
      "[field]\ngateway = field:1\n");
  Options o;
  ASSERT_FALSE(ApplyProfile(path_, nullptr, "/home/op", &o));
  EXPECT_EQ(o.gateway, "lab:9443");
  EXPECT_EQ(o.caFile, dir_ + "/ca.pem");
  EXPECT_EQ(o.certFile, "/home/op/me.pem");
  EXPECT_EQ(o.keyFile, "/k/me.key");
  EXPECT_EQ(o.tokenFile, dir_ + "/t");

  Options env;  // ROBOT_PTY_PROFILE picks another
  ASSERT_FALSE(ApplyProfile(path_, "field", "/home/op", &env));
  EXPECT_EQ(env.gateway, "field:1");
  EXPECT_EQ(env.caFile, "");

  Options flags;  // --gateway and --ca win; --profile wins over the environment
  flags.gateway = "mine:1";
  flags.gatewaySet = true;
  flags.caFile = "my-ca.pem";
  flags.profile = "lab";
  ASSERT_FALSE(ApplyProfile(path_, "field", "/home/op", &flags));
  EXPECT_EQ(flags.gateway, "mine:1");
  EXPECT_EQ(flags.caFile, "my-ca.pem");
  EXPECT_EQ(flags.certFile, "");  // credentials come as a set
}

TEST_F(ProfileTest, ErrorsNameTheCause) {
  Options o;
  EXPECT_FALSE(ApplyProfile(path_, nullptr, "/h", &o)) << "no file, no profile asked for: no error";
  o.profile = "lab";
  EXPECT_NE(ApplyProfile(path_, nullptr, "/h", &o).Text().find("No such file"), std::string::npos);
  Write("[lab]\ngateway = x:1\n");
  Options other;
  other.profile = "field";
  EXPECT_NE(ApplyProfile(path_, nullptr, "/h", &other).Text().find("no profile \"field\" (it has: lab)"),
            std::string::npos);
  Write("[lab]\ngatway = x:1\n");
  Options typo;
  EXPECT_NE(ApplyProfile(path_, "lab", "/h", &typo).Text().find("line 2: unknown key \"gatway\""), std::string::npos);
}

}  // namespace
}  // namespace rpa::cli
