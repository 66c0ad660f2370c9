// The pure parts of nc and forward: targets and forward rules as typed, the
// scanner's pass-through after a link's connect, the reasons told for a
// failed connect, and the relay script's quoting checked by a real bash.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/forward.h"
#include "cli/link.h"
#include "cli/remote_shell.h"
#include "support/process.h"

namespace rpa::cli {
namespace {

using Piece = MarkerScanner::Piece;

TEST(LinkTarget, HostsAndPortsAsTyped) {
  struct Case {
    std::string host, port;
    std::string want_host, want_port;  // empty want_host: an error
    std::string text;
  };
  const std::vector<Case> cases = {
      {"localhost", "22", "localhost", "22", "localhost:22"},
      {"10.0.0.7", "8080", "10.0.0.7", "8080", "10.0.0.7:8080"},
      {"::1", "80", "::1", "80", "[::1]:80"},
      {"[fe80::1%eth0]", "80", "fe80::1%eth0", "80", "[fe80::1%eth0]:80"},
      {"cam_1.lab-3", "00554", "cam_1.lab-3", "554", "cam_1.lab-3:554"},
      {"", "22", "", "", ""},
      {"a/b", "22", "", "", ""},           // would change the /dev/tcp path
      {"x'y", "22", "", "", ""},           // quotes
      {"$(reboot)", "22", "", "", ""},     // shell syntax
      {"host name", "22", "", "", ""},     // blanks
      {"-oProxy", "22", "", "", ""},       // a leading dash
      {"localhost", "0", "", "", ""},      // no port 0 on the robot's side
      {"localhost", "65536", "", "", ""},  // out of range
      {"localhost", "ssh", "", "", ""},    // numbers only
      {"localhost", "", "", "", ""},       // empty
      {"localhost", "99999999999", "", "", ""},
  };
  for (const auto& c : cases) {
    LinkTarget t;
    rpc::Error err = ParseTarget(c.host, c.port, &t);
    if (c.want_host.empty()) {
      EXPECT_TRUE(err) << c.host << " " << c.port;
      continue;
    }
    ASSERT_FALSE(err) << c.host << " " << c.port << ": " << err.Text();
    EXPECT_EQ(t.host, c.want_host);
    EXPECT_EQ(t.port, c.want_port);
    EXPECT_EQ(t.Text(), c.text);
  }
}

TEST(ForwardRule, ParsesWithAndWithoutBindAddress) {
  struct Case {
    std::string rule;
    bool ok;
    std::string bind, local_port, host, port;
  };
  const std::vector<Case> cases = {
      {"8080:localhost:80", true, "", "8080", "localhost", "80"},
      {"0:localhost:80", true, "", "0", "localhost", "80"},
      {"127.0.0.2:2222:localhost:22", true, "127.0.0.2", "2222", "localhost", "22"},
      {"*:8080:10.0.0.5:80", true, "*", "8080", "10.0.0.5", "80"},
      {":8080:localhost:80", true, "*", "8080", "localhost", "80"},
      {"[::1]:8080:[::1]:80", true, "::1", "8080", "::1", "80"},
      {"8080:[fe80::2%eth0]:22", true, "", "8080", "fe80::2%eth0", "22"},
      {"8080:localhost", false, "", "", "", ""},
      {"8080", false, "", "", "", ""},
      {"a:b:c:d:e", false, "", "", "", ""},
      {"x:localhost:80", false, "", "", "", ""},
      {"70000:localhost:80", false, "", "", "", ""},
      {"8080:localhost:0", false, "", "", "", ""},
      {"8080:bad host:80", false, "", "", "", ""},
      {"8080::80", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    ForwardRule f;
    rpc::Error err = ParseForwardRule(c.rule, &f);
    EXPECT_EQ(!err, c.ok) << c.rule << ": " << err.Text();
    if (!c.ok || err) continue;
    EXPECT_EQ(f.bind, c.bind) << c.rule;
    EXPECT_EQ(f.local_port, c.local_port) << c.rule;
    EXPECT_EQ(f.target.host, c.host) << c.rule;
    EXPECT_EQ(f.target.port, c.port) << c.rule;
  }
}

// After the connect's end marker every byte is the connection's, at once:
// a byte run that looks like the start of a marker (an SSH banner ends in
// "\n") must not be held back waiting for more, nor a whole marker taken.
TEST(MarkerScanner, PassesEverythingThroughAfterTheConnectMarker) {
  const std::string tok = "0123456789abcdef0123456789abcdef";
  MarkerScanner sc(tok, false);
  sc.PassThroughAfterNextEnd();
  std::vector<Piece> ps;
  sc.Feed("RPTY-READY-" + tok + "\n", &ps);
  sc.Feed("\nRPTY-END-" + tok + " 0\nSSH-2.0-OpenSSH_9.2\r\n", &ps);
  ASSERT_EQ(ps.size(), 3u);
  EXPECT_EQ(ps[0].kind, Piece::Kind::kReady);
  EXPECT_EQ(ps[1].kind, Piece::Kind::kEnd);
  EXPECT_EQ(ps[1].status, 0);
  EXPECT_EQ(ps[2].bytes, "SSH-2.0-OpenSSH_9.2\r\n");
  ps.clear();
  const std::string later = "\nRPTY-END-" + tok + " 3\n\nRPTY-E";
  sc.Feed(later, &ps);
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0].kind, Piece::Kind::kOutput);
  EXPECT_EQ(ps[0].bytes, later);
}

TEST(MarkerScanner, AFailedConnectGivesItsTextAndStatus) {
  const std::string tok = "0123456789abcdef0123456789abcdef";
  MarkerScanner sc(tok, false);
  sc.PassThroughAfterNextEnd();
  std::vector<Piece> ps;
  sc.Feed("RPTY-READY-" + tok + "\nbash: connect: Connection refused\n", &ps);
  sc.Feed("bash: /dev/tcp/localhost/1: Connection refused\n\nRPTY-END-" + tok + " 1\n", &ps);
  std::string text;
  int status = -1;
  for (const auto& p : ps) {
    if (p.kind == Piece::Kind::kOutput) text += p.bytes;
    if (p.kind == Piece::Kind::kEnd) status = p.status;
  }
  EXPECT_EQ(status, 1);
  EXPECT_EQ(text, "bash: connect: Connection refused\nbash: /dev/tcp/localhost/1: Connection refused\n");
}

TEST(ConnectFailureText, NamesTheReason) {
  struct Case {
    std::string said, want;
  };
  const std::vector<Case> cases = {
      {"bash: connect: Connection refused\nbash: /dev/tcp/localhost/1: Connection refused\n", "connection refused"},
      {"bash: connect: No route to host\nbash: /dev/tcp/10.9.9.9/22: No route to host\n", "no route to host"},
      {"bash: connect: Network is unreachable\n", "network unreachable"},
      {"bash: nope.invalid: Name or service not known\nbash: /dev/tcp/nope.invalid/80: Invalid argument\n",
       "unknown host"},
      {"bash: nope: Temporary failure in name resolution\n", "unknown host (the robot's name resolution failed)"},
      {"bash: /dev/tcp/localhost/22: No such file or directory\n",
       "the robot's bash cannot open TCP connections (it was built without /dev/tcp support)"},
      {"bash: something new\x1b[31m happened\n", "something new?[31m happened"},
      {"", "the robot's shell could not connect"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConnectFailureText(c.said), c.want) << c.said;
}

// The script is valid bash, and the host and port reach the redirection as
// values, whatever they hold.
TEST(RelayScript, IsValidBashWithQuotedValues) {
  LinkTarget t{"host'$(x)", "22"};
  const std::string script = RelayScript("0123456789abcdef0123456789abcdef", t);
  auto r = rpa::testing::RunProcess({"/bin/bash", "-n", "-c", script});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The values as the script sets them, without running the connect.
  const std::string head = script.substr(0, script.find('\n'));
  auto v = rpa::testing::RunProcess({"/bin/bash", "-c", head + "; printf '%s|%s' \"$rpty_h\" \"$rpty_p\""});
  EXPECT_EQ(v.out, "host'$(x)|22");
}

}  // namespace
}  // namespace rpa::cli
