// The pure parts of the remote command runner: the marker scanner over any
// split of the terminal's output, the random token, and quoting checked by
// a real bash.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/remote_shell.h"
#include "support/eventually.h"
#include "support/no_getrandom.h"
#include "support/process.h"

namespace rpa::cli {
namespace {

using Piece = MarkerScanner::Piece;

// Output pieces merged, each end as "<END n>", ready as "<READY>".
std::string Render(const std::vector<Piece>& ps) {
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
      ASSERT_EQ(Render(out), want) << "cut at " << cut1 << ", " << cut2;
    }
  }
  // Byte by byte, and on a terminal (no newline of ours before the marker).
  MarkerScanner tty(tok, true);
  std::vector<Piece> out;
  for (char c : "RPTY-READY-" + tok + "\r\nhello\r\nRPTY-END-" + tok + " 3\r\n") tty.Feed(std::string(1, c), &out);
  EXPECT_EQ(Render(out), "<READY>hello\r\n<END 3>");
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
    ASSERT_EQ(Render(out), want) << "cut at " << cut;
  }
  MarkerScanner sc(tok, true);
  std::vector<Piece> out;
  sc.Feed("RPTY-READY-" + tok + "\na\n", &out);
  EXPECT_EQ(Render(out), "<READY>a\n") << "a whole line goes out at once";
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

}  // namespace
}  // namespace rpa::cli
