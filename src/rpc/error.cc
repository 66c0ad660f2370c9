#include "rpc/error.h"

#include <cstring>
#include <iterator>

namespace rpa::rpc {
namespace {
const std::string& EmptyText() {
  static const std::string empty;
  return empty;
}
}  // namespace

std::string CodeName(Code code) {
  static const char* const kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  const int n = static_cast<int>(code);
  if (n >= 0 && n < static_cast<int>(std::size(kNames))) return kNames[n];
  return "Code(" + std::to_string(n) + ")";
}

Error Error::Plain(std::string text) {
  Error e;
  e.kind_ = Kind::kPlain;
  e.text_ = std::make_shared<const std::string>(std::move(text));
  return e;
}

Error Error::FromStatus(Code code, std::string message) {
  return FromStatus(Status{code, std::move(message), nullptr});
}

Error Error::FromStatus(Status status) {
  Error e;
  e.kind_ = Kind::kStatus;
  e.text_ =
      std::make_shared<const std::string>("rpc error: code = " + CodeName(status.code) + " desc = " + status.message);
  e.status_ = std::make_shared<const Status>(std::move(status));
  return e;
}

Error Error::Wrap(const Error& inner, std::string_view prefix) {
  Error e;
  e.kind_ = inner.status_ ? Kind::kWrapped : Kind::kPlain;
  e.text_ = std::make_shared<const std::string>(std::string(prefix) + ": " + inner.Text());
  e.status_ = inner.status_;
  return e;
}

Error Error::Eof() {
  static const auto text = std::make_shared<const std::string>("EOF");
  Error e;
  e.kind_ = Kind::kEof;
  e.text_ = text;
  return e;
}

Error Error::Canceled() {
  static const auto text = std::make_shared<const std::string>("context canceled");
  Error e;
  e.kind_ = Kind::kCanceled;
  e.text_ = text;
  return e;
}

Error Error::Errno(std::string_view op, int errnum) {
  char buf[256];
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return Plain(std::string(op) + ": " + msg);
}

const std::string& Error::Text() const { return text_ ? *text_ : EmptyText(); }

bool operator==(const Error& a, const Error& b) {
  if (a.kind_ != b.kind_) return false;
  if (a.Text() != b.Text()) return false;
  if (!a.status_ || !b.status_) return a.status_ == b.status_;
  return a.status_->code == b.status_->code && a.status_->message == b.status_->message;
}

std::optional<Status> ToStatus(const Error& err) {
  switch (err.kind()) {
    case Error::Kind::kNone:
      return std::nullopt;
    case Error::Kind::kStatus:
      return *err.status();
    case Error::Kind::kWrapped: {
      Status s = *err.status();
      s.message = err.Text();
      return s;
    }
    default:
      return Status{Code::kUnknown, err.Text(), nullptr};
  }
}

}  // namespace rpa::rpc
