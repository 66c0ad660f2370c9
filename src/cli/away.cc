#include "cli/away.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "cli/escape.h"

namespace rpa::cli {

AwayOutcome WaitAway(int inFd, std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  AwayOutcome out;
  const auto until = Clock::now() + wait;
  termios saved{};
  const bool tty = ::isatty(inFd) == 1 && ::tcgetattr(inFd, &saved) == 0;
  if (tty) {
    termios t = saved;
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);  // ISIG stays: Ctrl-C still ends us
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ::tcsetattr(inFd, TCSANOW, &t);
  }
  EscapeScanner escapes;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{inFd, POLLIN, 0};
    const int n = ::poll(&p, tty ? 1 : 0, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) break;
      continue;
    }
    char buf[256];
    const ssize_t got = ::read(inFd, buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      // The end of the input: nothing more to read; wait out the time.
      ::poll(nullptr, 0, static_cast<int>(left.count()));
      break;
    }
    std::string_view in(buf, static_cast<size_t>(got));
    while (!in.empty()) {
      auto r = escapes.Feed(in);
      if (!r.send.empty()) out.dropped = true;
      in.remove_prefix(r.consumed);
      if (r.action == EscapeScanner::Action::kDetach) {
        out.detach = true;
        break;
      }
    }
    if (out.detach) break;
  }
  if (tty) ::tcsetattr(inFd, TCSANOW, &saved);
  return out;
}

}  // namespace rpa::cli
