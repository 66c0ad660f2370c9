#include "gateway/small_file.h"

#include "sys/file.h"

namespace rpa::gateway {

namespace {
constexpr size_t kMaxFile = 1u << 20;
}  // namespace

rpc::Error ReadSmallFile(const std::string& path, std::string* out) {
  if (sys::ReadFailure f = sys::ReadFile(path, out, {.max_size = kMaxFile})) {
    if (f.too_large) return rpc::Error::Plain(path + ": larger than " + std::to_string(kMaxFile) + " bytes");
    return rpc::Error::Errno(std::string(f.op) + " " + path, f.errnum);
  }
  return {};
}

}  // namespace rpa::gateway
