#include "sys/random_bytes.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "sys/hex.h"

namespace rpa::sys {

rpc::Error RandomBytes(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(p + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return rpc::Error::Errno("getrandom", errno);
    }
    got += static_cast<size_t>(r);
  }
  return {};
}

rpc::Error RandomHex(size_t n, std::string* out) {
  std::vector<unsigned char> b(n);
  if (rpc::Error err = RandomBytes(b.data(), n)) return err;
  *out = Hex(b.data(), n);
  return {};
}

}  // namespace rpa::sys
