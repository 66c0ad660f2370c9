#pragma once
// Whole-file reads and complete writes over raw descriptors.
//
// No state, no locks; usable from any thread.

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace rpa::sys {

struct ReadFileOptions {
  // A larger file (or a device that never ends) fails with too_large.
  size_t max_size = std::numeric_limits<size_t>::max();
  // Open without blocking (a FIFO without a writer must not hang the
  // caller), then read blocking.
  bool nonblocking_open = false;
};

// Why a whole-file read failed. Callers word the error themselves; every
// failed open or read(2) is reported, so a directory (EISDIR) or a failing
// disk (EIO) is never mistaken for an empty file.
struct ReadFailure {
  const char* op = nullptr;  // "open" or "read"; null when the read succeeded
  int errnum = 0;            // errno of the failed call; 0 when too_large
  bool too_large = false;

  explicit operator bool() const { return op != nullptr; }
};

// Reads the whole of `path` into `*out` (left empty on failure).
ReadFailure ReadFile(const std::string& path, std::string* out, const ReadFileOptions& opts = {});

// Writes all of `data`, retrying after EINTR. After EAGAIN (a non-blocking
// descriptor that is full) it waits for room, or with `wait_for_room` false
// fails with EAGAIN, for writers that must never block (a logger's
// fallback). Returns 0, or the errno of the write that failed.
int WriteAll(int fd, std::string_view data, bool wait_for_room = true);

}  // namespace rpa::sys
