#include "sys/file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sys/fd.h"

namespace rpa::sys {

ReadFailure ReadFile(const std::string& path, std::string* out, const ReadFileOptions& opts) {
  out->clear();
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
  if (opts.nonblocking_open) flags |= O_NONBLOCK;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd.valid()) return {"open", errno, false};
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > opts.max_size) {
    return {"read", 0, true};
  }
  if (opts.nonblocking_open) ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);

  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {"read", errno, false};
    if (n == 0) break;
    // Devices such as /dev/zero never end: stop at the limit.
    if (static_cast<size_t>(n) > opts.max_size - text.size()) return {"read", 0, true};
    text.append(buf, static_cast<size_t>(n));
  }
  *out = std::move(text);
  return {};
}

int WriteAll(int fd, std::string_view data, bool wait_for_room) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && wait_for_room) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return errno;
    }
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace rpa::sys
