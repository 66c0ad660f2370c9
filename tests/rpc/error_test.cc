#include "rpc/error.h"

#include <gtest/gtest.h>

namespace rpa::rpc {
namespace {

TEST(ErrorTest, ConvertsToStatusByKind) {
  struct Case {
    const char* name;
    Error err;
    std::optional<int> code;
    std::string message;
  };
  const Case cases[] = {
      {"success", Error(), std::nullopt, ""},
      {"plain", Error::Plain("boom"), 2, "boom"},
      {"eof", Error::Eof(), 2, "EOF"},
      {"canceled", Error::Canceled(), 2, "context canceled"},
      {"status", Error::FromStatus(Code::kUnavailable, "server is shutting down"), 14, "server is shutting down"},
      {"wrapped status", Error::Wrap(Error::FromStatus(Code::kNotFound, "gone"), "lookup"), 5,
       "lookup: rpc error: code = NotFound desc = gone"},
      {"wrapped plain", Error::Wrap(Error::Plain("x"), "y"), 2, "y: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = ToStatus(c.err);
    ASSERT_EQ(st.has_value(), c.code.has_value());
    if (st) {
      EXPECT_EQ(st->code, *c.code);
      EXPECT_EQ(st->message, c.message);
    }
  }
}

TEST(ErrorTest, DistinguishedErrorsCompareEqual) {
  EXPECT_EQ(Error::Eof(), Error::Eof());
  EXPECT_TRUE(Error::Eof().IsEof());
  EXPECT_FALSE(Error::Plain("EOF").IsEof());
  EXPECT_NE(Error::Plain("EOF"), Error::Eof());
  EXPECT_TRUE(Error::Canceled().IsCanceled());
  EXPECT_TRUE(Error().ok());
  EXPECT_FALSE(static_cast<bool>(Error()));
}

}  // namespace
}  // namespace rpa::rpc
