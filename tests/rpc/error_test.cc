#include "rpc/error.h"

#include <gtest/gtest.h>

#include "rpc/grpc_status.h"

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

TEST(ToGrpc, StatusesAndErrorsAsGrpcTakesThem) {
  struct Case {
    std::string name;
    grpc::Status got;
    grpc::StatusCode code;
    std::string message;
  };
  const auto details = std::make_shared<const std::string>("D");
  const std::vector<Case> cases = {
      {"status OK", ToGrpc(Status{0, "dropped", nullptr}), grpc::StatusCode::OK, ""},
      {"status code", ToGrpc(Status{5, "gone", nullptr}), grpc::StatusCode::NOT_FOUND, "gone"},
      {"status code gRPC does not know", ToGrpc(Status{99, "odd", nullptr}), grpc::StatusCode::UNKNOWN, "odd"},
      {"status negative code", ToGrpc(Status{-1, "odd", nullptr}), grpc::StatusCode::UNKNOWN, "odd"},
      {"no error", ToGrpc(Error()), grpc::StatusCode::OK, ""},
      {"status error", ToGrpc(Error::FromStatus(Code::kUnavailable, "down")), grpc::StatusCode::UNAVAILABLE, "down"},
      // An error never passes for success.
      {"error with code 0", ToGrpc(Error::FromStatus(0, "odd")), grpc::StatusCode::UNKNOWN, "odd"},
      {"plain error", ToGrpc(Error::Plain("boom")), grpc::StatusCode::UNKNOWN, "boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.error_code(), c.code);
    EXPECT_EQ(c.got.error_message(), c.message);
  }
  EXPECT_EQ(ToGrpc(Status{9, "m", details}).error_details(), "D");
}

}  // namespace
}  // namespace rpa::rpc
