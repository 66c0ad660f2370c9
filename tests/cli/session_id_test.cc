// Session ids as the operator sees and types them: the text form, the short
// form, and the prefixes that pick one session.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/raw_id.h"
#include "cli/session_id.h"

namespace rpa::cli {
namespace {

using rpa::cli::testing::RawId;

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

}  // namespace
}  // namespace rpa::cli
