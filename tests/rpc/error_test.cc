#include "rpc/error.h"

#include <gtest/gtest.h>

#include "rpc/grpc_status.h"

namespace rpa::rpc {
namespace {

TEST(ErrorTest, ConvertsToStatusByKind) {
  struct Case {
    const char* name;
    Error err;
    std::optional<Code> code;
    std::string message;
  };
  const Case cases[] = {
      {"success", Error(), std::nullopt, ""},
      {"plain", Error::Plain("boom"), Code::kUnknown, "boom"},
      {"eof", Error::Eof(), Code::kUnknown, "EOF"},
      {"canceled", Error::Canceled(), Code::kUnknown, "context canceled"},
      {"status", Error::FromStatus(Code::kUnavailable, "server is shutting down"), Code::kUnavailable,
       "server is shutting down"},
      {"wrapped status", Error::Wrap(Error::FromStatus(Code::kNotFound, "gone"), "lookup"), Code::kNotFound,
       "lookup: rpc error: code = NotFound desc = gone"},
      {"wrapped plain", Error::Wrap(Error::Plain("x"), "y"), Code::kUnknown, "y: x"},
      // A number outside the names (as the tunnel's wire may bring) is kept.
      {"unnamed code", Error::FromStatus(Code{99}, "odd"), Code{99}, "odd"},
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

TEST(ErrorTest, CodeNamesAndNumbersOutsideThem) {
  const std::pair<Code, std::string> cases[] = {
      {Code::kOk, "OK"},
      {Code::kInvalidArgument, "InvalidArgument"},
      {Code::kUnauthenticated, "Unauthenticated"},
      {Code{17}, "Code(17)"},
      {Code{-3}, "Code(-3)"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(CodeName(code), name);
  EXPECT_EQ(Error::FromStatus(Code{99}, "odd").Text(), "rpc error: code = Code(99) desc = odd");
  EXPECT_NE(Error::FromStatus(Code{99}, "odd"), Error::FromStatus(Code::kUnknown, "odd"));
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
      {"status OK", ToGrpc(Status{Code::kOk, "dropped", nullptr}), grpc::StatusCode::OK, ""},
      {"status code", ToGrpc(Status{Code::kNotFound, "gone", nullptr}), grpc::StatusCode::NOT_FOUND, "gone"},
      {"status code gRPC does not know", ToGrpc(Status{Code{99}, "odd", nullptr}), grpc::StatusCode::UNKNOWN, "odd"},
      {"status negative code", ToGrpc(Status{Code{-1}, "odd", nullptr}), grpc::StatusCode::UNKNOWN, "odd"},
      {"error with a code gRPC does not know", ToGrpc(Error::FromStatus(Code{17}, "odd")), grpc::StatusCode::UNKNOWN,
       "odd"},
      {"no error", ToGrpc(Error()), grpc::StatusCode::OK, ""},
      {"status error", ToGrpc(Error::FromStatus(Code::kUnavailable, "down")), grpc::StatusCode::UNAVAILABLE, "down"},
      // An error never passes for success.
      {"error with code 0", ToGrpc(Error::FromStatus(Code::kOk, "odd")), grpc::StatusCode::UNKNOWN, "odd"},
      {"plain error", ToGrpc(Error::Plain("boom")), grpc::StatusCode::UNKNOWN, "boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.error_code(), c.code);
    EXPECT_EQ(c.got.error_message(), c.message);
  }
  EXPECT_EQ(ToGrpc(Status{Code::kFailedPrecondition, "m", details}).error_details(), "D");
}

TEST(FromGrpc, StatusesAndErrorsAsGrpcGivesThem) {
  // Every code gRPC has is the one of the same name here, both ways.
  using G = grpc::StatusCode;
  const std::pair<G, Code> codes[] = {
      {G::OK, Code::kOk},
      {G::CANCELLED, Code::kCanceled},
      {G::UNKNOWN, Code::kUnknown},
      {G::INVALID_ARGUMENT, Code::kInvalidArgument},
      {G::DEADLINE_EXCEEDED, Code::kDeadlineExceeded},
      {G::NOT_FOUND, Code::kNotFound},
      {G::ALREADY_EXISTS, Code::kAlreadyExists},
      {G::PERMISSION_DENIED, Code::kPermissionDenied},
      {G::RESOURCE_EXHAUSTED, Code::kResourceExhausted},
      {G::FAILED_PRECONDITION, Code::kFailedPrecondition},
      {G::ABORTED, Code::kAborted},
      {G::OUT_OF_RANGE, Code::kOutOfRange},
      {G::UNIMPLEMENTED, Code::kUnimplemented},
      {G::INTERNAL, Code::kInternal},
      {G::UNAVAILABLE, Code::kUnavailable},
      {G::DATA_LOSS, Code::kDataLoss},
      {G::UNAUTHENTICATED, Code::kUnauthenticated},
  };
  for (const auto& [g, code] : codes) {
    SCOPED_TRACE(CodeName(code));
    EXPECT_EQ(FromGrpc(g), code);
    const Error err = ErrorFromGrpc(grpc::Status(g, "m"));
    EXPECT_EQ(err.ok(), code == Code::kOk);
    if (code != Code::kOk) {
      EXPECT_EQ(err.status()->code, code);
      EXPECT_EQ(ToGrpc(err).error_code(), g);
    }
  }
  const Status st = StatusFromGrpc(grpc::Status(grpc::StatusCode::ABORTED, "m", "D"));
  EXPECT_EQ(st.code, Code::kAborted);
  EXPECT_EQ(st.message, "m");
  ASSERT_NE(st.details, nullptr);
  EXPECT_EQ(*st.details, "D");
  EXPECT_EQ(StatusFromGrpc(grpc::Status(grpc::StatusCode::ABORTED, "m")).details, nullptr);
  // Details stay behind in an error (it has no place for them).
  EXPECT_EQ(ToGrpc(ErrorFromGrpc(grpc::Status(grpc::StatusCode::ABORTED, "m", "D"))).error_details(), "");
}

}  // namespace
}  // namespace rpa::rpc
