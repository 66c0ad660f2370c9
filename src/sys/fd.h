#pragma once
// Descriptors and the error texts of failed system calls.
//
// No state, no locks; usable from any thread.

#include <string>
#include <string_view>
#include <utility>

#include "rpc/error.h"

namespace rpa::sys {

// Owns one descriptor and closes it once. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The text of an errno value as operators know it from the field: the C
// library's message with a lower-case first letter ("input/output error").
std::string ErrnoText(int errnum);

// "<op> <path>: <errno text>", e.g. "read /dev/ptmx: input/output error".
rpc::Error PathError(std::string_view op, std::string_view path, int errnum);

}  // namespace rpa::sys
