// Who may call: operators' token files and how strong their tokens are,
// the operator check, and the robots' allow-list.

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "gateway/access.h"

namespace rpa::gateway {
namespace {

// Tokens long enough to pass the entropy check (22 base64 characters).
constexpr const char* kSecretA = "s3cret-a-0123456789abcdef";
constexpr const char* kSecretB = "s3cret-b-0123456789abcdef";
constexpr const char* kLone = "lone-token-0123456789abcdef";

TEST(GatewayAccess, TokenFiles) {
  TokenSet set;
  ASSERT_TRUE(
      TokenSet::Parse(
          std::string("# who may call\nalice ") + kSecretA + "\n\n  " + kLone + "  \r\nbob\t" + kSecretB + "\n", &set)
          .ok());
  EXPECT_EQ(set.size(), 3u);
  struct Case {
    std::string token;
    std::optional<std::string> name;
  };
  const std::string a = kSecretA;
  for (const auto& c : std::vector<Case>{{kSecretA, "alice"},
                                         {kSecretB, "bob"},
                                         {kLone, "token-4"},
                                         {a.substr(0, a.size() - 1), std::nullopt},
                                         {a + "a", std::nullopt},
                                         {"alice", std::nullopt},
                                         {"", std::nullopt}}) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(set.Match(c.token), c.name);
  }

  struct Bad {
    std::string text, error;
  };
  for (const auto& b : std::vector<Bad>{{"", "no tokens"},
                                        {"# nothing\n\n", "no tokens"},
                                        {"a b c-secret\n", "line 1"},
                                        {std::string("ok ") + kSecretA + "\nname t\x01ok-secret\n", "line 2"},
                                        {"alice short-secret\n", "line 1: the token is too short"}}) {
    SCOPED_TRACE(b.text);
    rpc::Error err = TokenSet::Parse(b.text, &set);
    EXPECT_NE(err.Text().find(b.error), std::string::npos) << err.Text();
    // An error never repeats what the line held.
    EXPECT_EQ(err.Text().find("secret"), std::string::npos) << err.Text();
  }
}

// A token can hold at most its length times log2 of its alphabet; less
// than 128 bits refuses the token file.
TEST(GatewayAccess, TokensTooEasyToGuessAreRefused) {
  struct Case {
    std::string token;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {std::string(32, '7'), false},               // 32 digits: 106 bits
      {std::string(39, '7'), true},                // 39 digits: 129.6 bits
      {"0123456789abcdef0123456789abcdef", true},  // 32 hex digits: 128 bits
      {"0123456789abcdef0123456789abcde", false},  // 31: 124 bits
      {"abcdefghijklmnopqrstuvwxy", true},         // 25 of a-z0-9: 129 bits
      {"AbCdEfGhIjKlMnOpQrStUv", true},            // 22 of a-zA-Z0-9: 131 bits
      {"AbCdEfGhIjKlMnOpQrStU", false},            // 21: 125 bits
      {"tok-3f9a1c27e4b5d6a8", false},             // 20 base64: 120 bits
      {"tok-3f9a1c27e4b5d6a8aa", true},            // 22 base64: 132 bits
      {"k#9$Lq!2@xZ7&pW4*mR0", true},              // 20 of any visible: 131 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    TokenSet set;
    rpc::Error err = TokenSet::Parse("op " + c.token + "\n", &set);
    EXPECT_EQ(err.ok(), c.accepted) << err.Text() << " (" << TokenSet::EntropyBits(c.token) << " bits)";
    if (!err.ok()) {
      EXPECT_NE(err.Text().find("line 1: the token is too short"), std::string::npos) << err.Text();
      EXPECT_EQ(err.Text().find(c.token), std::string::npos) << "the token is never repeated";
    }
  }
}

TEST(GatewayAccess, OperatorCheck) {
  TokenSet tokens;
  ASSERT_TRUE(TokenSet::Parse("alice a-token-0123456789abcdef\n", &tokens).ok());
  const OperatorAuth open;
  const OperatorAuth by_token(false, tokens);
  const OperatorAuth by_cert(true, std::nullopt);
  const OperatorAuth either(true, tokens);
  struct Case {
    const char* name;
    const OperatorAuth* auth;
    std::string subject;
    std::vector<std::string> authorization;
    std::string identity;  // "" when refused
  };
  const std::vector<Case> cases = {
      {"open loopback", &open, "", {}, "local"},
      {"token", &by_token, "", {"Bearer a-token-0123456789abcdef"}, "token:alice"},
      {"scheme in any case", &by_token, "", {"BEARER  a-token-0123456789abcdef"}, "token:alice"},
      {"no header", &by_token, "", {}, ""},
      {"wrong token", &by_token, "", {"Bearer b-token-0123456789abcdef"}, ""},
      {"no scheme", &by_token, "", {"a-token-0123456789abcdef"}, ""},
      {"two headers", &by_token, "", {"Bearer a-token-0123456789abcdef", "Bearer a-token-0123456789abcdef"}, ""},
      {"certificate ignored without a CA", &by_token, "CN=x", {}, ""},
      {"certificate", &by_cert, "CN=op", {}, "CN=op"},
      {"no certificate", &by_cert, "", {"Bearer a-token-0123456789abcdef"}, ""},
      {"either: certificate", &either, "CN=op", {}, "CN=op"},
      {"either: token", &either, "", {"Bearer a-token-0123456789abcdef"}, "token:alice"},
      {"either: nothing", &either, "", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string identity;
    rpc::Error err = c.auth->Decide(c.subject, c.authorization, &identity);
    if (c.identity.empty()) {
      ASSERT_NE(err.status(), nullptr);
      EXPECT_EQ(err.status()->code, rpc::Code::kUnauthenticated);
      EXPECT_EQ(err.Text().find("a-token"), std::string::npos);
    } else {
      EXPECT_TRUE(err.ok()) << err.Text();
      EXPECT_EQ(identity, c.identity);
    }
  }
}

TEST(GatewayAccess, AllowLists) {
  std::set<std::string> ids;
  ASSERT_TRUE(ParseAllowList("# hall A\nid-1\n  id-2  # spare\n\nid-1\n#id-3\n", &ids).ok());
  EXPECT_EQ(ids, (std::set<std::string>{"id-1", "id-2"}));
  rpc::Error err = ParseAllowList("id-1\nid 2\n", &ids);
  EXPECT_NE(err.Text().find("line 2"), std::string::npos) << err.Text();
  EXPECT_FALSE(ParseAllowList("id-\x7f\n", &ids).ok());
}

}  // namespace
}  // namespace rpa::gateway
