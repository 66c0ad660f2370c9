#pragma once
// The error value used across module boundaries. Nothing throws across a
// module boundary: operations return an Error, empty for success.
//
// Kinds:
//   plain      a text ("already sent headers")
//   status     a gRPC status: code and message
//   wrapped    an error text that wraps a status: converts to the status's
//              code with the whole text as message
//   eof        the end of a stream, text "EOF"
//   canceled   the error of a cancelled context, text "context canceled"
//
// Error values are immutable and cheap to copy.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace rpa::rpc {

// A gRPC status code. The names are the codes gRPC knows; a code from outside
// (the tunnel's wire) may be any other number, and is carried as it came.
enum class Code : int {
  kOk = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// A final status as it travels: code, message and the serialized details
// (each a serialized google.protobuf.Any).
struct Status {
  Code code = Code::kOk;
  std::string message;
  std::shared_ptr<const std::string> details;  // serialized google.rpc.Status details, may be null
};

// "Unknown", "InvalidArgument", ...; "Code(N)" for a number outside the table.
std::string CodeName(Code code);

// A status error's text reads "rpc error: code = <CodeName> desc = <message>".
class [[nodiscard]] Error {
 public:
  enum class Kind { kNone, kPlain, kStatus, kWrapped, kEof, kCanceled };

  Error() = default;  // success

  static Error Plain(std::string text);
  static Error FromStatus(Code code, std::string message);
  static Error FromStatus(Status status);
  // "prefix: <inner text>"; keeps inner's status (if any) for conversion.
  static Error Wrap(const Error& inner, std::string_view prefix);
  static Error Eof();
  static Error Canceled();
  // An error from errno: "<op>: <strerror(errnum)>".
  static Error Errno(std::string_view op, int errnum);

  bool ok() const { return kind_ == Kind::kNone; }
  explicit operator bool() const { return kind_ != Kind::kNone; }  // true when an error
  Kind kind() const { return kind_; }
  bool IsEof() const { return kind_ == Kind::kEof; }
  bool IsCanceled() const { return kind_ == Kind::kCanceled; }
  // The error's text ("" for success).
  const std::string& Text() const;
  // The status carried or wrapped, if any.
  const Status* status() const { return status_.get(); }

  friend bool operator==(const Error& a, const Error& b);

 private:
  Kind kind_ = Kind::kNone;
  std::shared_ptr<const std::string> text_;
  std::shared_ptr<const Status> status_;
};

// Converts an error to the final status of a call:
//   no error             -> nullopt (success)
//   carries a status     -> that status
//   wraps a status       -> its code and details, the whole error's text as message
//   anything else        -> code 2 (UNKNOWN) with the error's text
std::optional<Status> ToStatus(const Error& err);

}  // namespace rpa::rpc
