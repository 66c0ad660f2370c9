// Checks before the client talks to the gateway: loopback targets, the
// default port and when TLS is on, metadata values and the token file.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/gateway_client.h"
#include "cli/options.h"

namespace rpa::cli {
namespace {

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
