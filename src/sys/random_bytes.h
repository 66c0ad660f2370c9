#pragma once
// Random bytes from the kernel's random source (getrandom(2)).
//
// No state; usable from any thread.

#include <cstddef>
#include <string>

#include "rpc/error.h"

namespace rpa::sys {

// Fills `n` bytes at `out`, retrying after EINTR and short reads. Fails with
// the errno of getrandom(2) when the kernel gives none (ENOSYS under an old
// seccomp filter, for one); `out` must then not be used: a caller never goes
// on with bytes that were not drawn.
rpc::Error RandomBytes(void* out, size_t n);

// `n` random bytes as lower-case hex (2n characters) in `*out`.
rpc::Error RandomHex(size_t n, std::string* out);

}  // namespace rpa::sys
