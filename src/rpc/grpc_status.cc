#include "rpc/grpc_status.h"

namespace rpa::rpc {
namespace {

grpc::Status Make(Code code, const Status& s) {
  return grpc::Status(static_cast<grpc::StatusCode>(code), s.message, s.details ? *s.details : std::string());
}

bool Known(Code code) { return code >= Code::kOk && code <= Code::kUnauthenticated; }

}  // namespace

grpc::Status ToGrpc(const Status& status) {
  const Code code = Known(status.code) ? status.code : Code::kUnknown;
  if (code == Code::kOk) return grpc::Status::OK;
  return Make(code, status);
}

grpc::Status ToGrpc(const Error& err) {
  const std::optional<Status> st = ToStatus(err);
  if (!st) return grpc::Status::OK;
  return Make(Known(st->code) && st->code != Code::kOk ? st->code : Code::kUnknown, *st);
}

Code FromGrpc(grpc::StatusCode code) { return static_cast<Code>(code); }

Error ErrorFromGrpc(const grpc::Status& status) {
  if (status.ok()) return {};
  return Error::FromStatus(FromGrpc(status.error_code()), status.error_message());
}

Status StatusFromGrpc(const grpc::Status& status) {
  Status out{FromGrpc(status.error_code()), status.error_message(), nullptr};
  if (!status.error_details().empty()) out.details = std::make_shared<const std::string>(status.error_details());
  return out;
}

}  // namespace rpa::rpc
