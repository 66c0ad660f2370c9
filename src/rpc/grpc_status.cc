#include "rpc/grpc_status.h"

namespace rpa::rpc {
namespace {

grpc::Status Make(int code, const Status& s) {
  return grpc::Status(static_cast<grpc::StatusCode>(code), s.message, s.details ? *s.details : std::string());
}

bool Known(int code) { return code >= 0 && code <= static_cast<int>(Code::kUnauthenticated); }

}  // namespace

grpc::Status ToGrpc(const Status& status) {
  const int code = Known(status.code) ? status.code : static_cast<int>(Code::kUnknown);
  if (code == 0) return grpc::Status::OK;
  return Make(code, status);
}

grpc::Status ToGrpc(const Error& err) {
  const std::optional<Status> st = ToStatus(err);
  if (!st) return grpc::Status::OK;
  return Make(Known(st->code) && st->code != 0 ? st->code : static_cast<int>(Code::kUnknown), *st);
}

}  // namespace rpa::rpc
