#include "cli/terminal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace rpa::cli {
namespace {

std::atomic<int> gSignalWriteFd{-1};

void OnSignal(int sig) {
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
  read_fd_.Reset(p[0]);
  write_fd_.Reset(p[1]);
  gSignalWriteFd.store(write_fd_.get());
  for (int sig : signals) {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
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

SignalWatch::SignalWatch(const SignalPipe& sigs, std::function<void(int)> OnSignal)
    : thread_([this, fd = sigs.fd(), OnSignal = std::move(OnSignal)] {
        for (;;) {
          pollfd p[2] = {{fd, POLLIN, 0}, {done_.fd(), POLLIN, 0}};
          if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
          }
          if (p[1].revents != 0) return;
          unsigned char buf[64];
          const ssize_t n = ::read(fd, buf, sizeof buf);
          for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] != SIGWINCH) {
              int expected = 0;
              signal_.compare_exchange_strong(expected, buf[i]);
            }
            OnSignal(buf[i]);
          }
        }
      }) {}

void SignalWatch::Stop() {
  if (!thread_.joinable()) return;
  done_.Signal();
  thread_.join();
}

void TerminalModes::Feed(std::string_view bytes) {
  for (char c : bytes) {
    if (!esc_.empty()) {
      esc_ += c;
      // ESC x (two bytes, x not '['), or CSI ... final byte (0x40-0x7e).
      bool csi = esc_.size() >= 2 && esc_[1] == '[';
      if ((!csi && esc_.size() == 2) || (csi && esc_.size() > 2 && c >= 0x40 && c <= 0x7e) || esc_.size() > 64) {
        Sequence(esc_);
        esc_.clear();
      }
      continue;
    }
    if (c == '\033') {
      esc_ = c;
      continue;
    }
    // A carriage return alone leaves text on the line that a message would
    // overwrite: only a line feed starts a fresh line.
    at_line_start_ = c == '\n';
  }
}

void TerminalModes::Sequence(std::string_view seq) {
  if (seq == "\033=") keypad_ = true;
  if (seq == "\033>") keypad_ = false;
  if (seq.size() < 3 || seq[1] != '[') return;
  char final = seq.back();
  std::string_view params = seq.substr(2, seq.size() - 3);
  if (final == 'm') {
    attrs_ = params.find_first_not_of("0;") != std::string_view::npos;
    return;
  }
  if ((final != 'h' && final != 'l') || params.empty() || params[0] != '?') return;
  params.remove_prefix(1);
  int n = -1;
  auto flush = [&] {
    if (n < 0) return;
    bool on = final == 'h';
    auto it = std::find_if(modes_.begin(), modes_.end(), [&](const auto& m) { return m.first == n; });
    if (it == modes_.end())
      modes_.emplace_back(n, on);
    else
      it->second = on;
    n = -1;
  };
  for (char c : params) {
    if (c >= '0' && c <= '9')
      n = (n < 0 ? 0 : n) * 10 + (c - '0');
    else if (c == ';')
      flush();
    else
      return;
    if (n > 100000) return;
  }
  flush();
}

std::string TerminalModes::Reset() const {
  std::string r;
  // Modes that are on by default (autowrap, a visible cursor) go back on;
  // every other mode switched on goes off. The alternate screen first, so
  // the rest lands on the normal one.
  auto defaultOn = [](int m) { return m == 7 || m == 25; };
  for (int alt : {1049, 1047, 47})
    for (const auto& [m, on] : modes_)
      if (m == alt && on) r += "\033[?" + std::to_string(m) + "l";
  for (const auto& [m, on] : modes_) {
    if (m == 1049 || m == 1047 || m == 47 || on == defaultOn(m)) continue;
    r += "\033[?" + std::to_string(m) + (defaultOn(m) ? "h" : "l");
  }
  if (keypad_) r += "\033>";
  if (attrs_) r += "\033[0m";
  if (!at_line_start_ || !r.empty()) r += "\r\n";
  return r;
}

}  // namespace rpa::cli
