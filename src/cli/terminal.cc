#include "cli/terminal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>

namespace rpa::cli {
namespace {

std::atomic<int> gSignalWriteFd{-1};

void onSignal(int sig) {
  int saved = errno;
  int fd = gSignalWriteFd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

rpc::Error RawMode::Enter(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return rpc::Error::Errno("tcgetattr", errno);
  saved_ = t;
  ::cfmakeraw(&t);
  if (::tcsetattr(fd, TCSADRAIN, &t) != 0) return rpc::Error::Errno("tcsetattr", errno);
  fd_ = fd;
  return {};
}

void RawMode::Restore() {
  if (fd_ < 0) return;
  // Retry on EINTR: a signal may well arrive exactly while we leave.
  while (::tcsetattr(fd_, TCSADRAIN, &saved_) != 0 && errno == EINTR) {
  }
  fd_ = -1;
}

std::optional<WindowSize> TerminalSize(const std::vector<int>& fds) {
  for (int fd : fds) {
    winsize ws{};
    if (::isatty(fd) && ::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0)
      return WindowSize{ws.ws_row, ws.ws_col};
  }
  return std::nullopt;
}

rpc::Error SignalPipe::Install(const std::vector<int>& signals) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return rpc::Error::Errno("pipe", errno);
  readFd_.Reset(p[0]);
  writeFd_.Reset(p[1]);
  gSignalWriteFd.store(writeFd_.get());
  for (int sig : signals) {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    struct sigaction old {};
    if (::sigaction(sig, &sa, &old) != 0) return rpc::Error::Errno("sigaction", errno);
    saved_.emplace_back(sig, old);
  }
  return {};
}

SignalPipe::~SignalPipe() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) ::sigaction(it->first, &it->second, nullptr);
  gSignalWriteFd.store(-1);
}

}  // namespace rpa::cli
