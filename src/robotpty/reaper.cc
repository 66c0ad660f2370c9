#include "robotpty/reaper.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>

namespace rpa::robotpty {
namespace {
constexpr int kWakeTag = -1;

// Called through syscall(): the C library's header lacks C linkage here.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
}  // namespace

Reaper::~Reaper() {
  if (!started_) return;
  stop_.store(true);
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  thread_.join();
  sync::MutexLock lock(mu_);
  for (auto& [fd, pid] : live_) ::close(fd);
  live_.clear();
}

void Reaper::start() {
  sys::UniqueFd ep(::epoll_create1(EPOLL_CLOEXEC));
  sys::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!ep.valid() || !wake.valid()) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = kWakeTag;
  if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, wake.get(), &ev) != 0) return;
  epoll_ = std::move(ep);
  wake_ = std::move(wake);
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    epoll_.Reset();
    wake_.Reset();
    return;
  }
  started_ = true;
}

void Reaper::Watch(pid_t pid) {
  std::call_once(once_, [this] { start(); });
  reapFallback();
  int pidfd = started_ ? pidfdOpen(pid) : -1;  // pidfds are close-on-exec
  sync::MutexLock lock(mu_);
  if (pidfd >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = pidfd;
    // Entered before epoll_ctl so that the thread always finds it.
    live_.emplace(pidfd, pid);
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, pidfd, &ev) == 0) return;
    live_.erase(pidfd);
    ::close(pidfd);
  }
  fallback_.push_back(pid);
}

void Reaper::reapFallback() {
  sync::MutexLock lock(mu_);
  for (size_t i = 0; i < fallback_.size();) {
    if (::waitpid(fallback_[i], nullptr, WNOHANG) == 0) {
      ++i;
      continue;
    }
    fallback_[i] = fallback_.back();  // reaped, or not ours any more
    fallback_.pop_back();
  }
}

void Reaper::run() {
  using Clock = std::chrono::steady_clock;
  // Once stopping, shells whose terminals were just hung up get this long to end.
  constexpr auto kDrain = std::chrono::seconds(2);
  Clock::time_point drain_until{};
  epoll_event events[16];
  for (;;) {
    int timeout = -1;
    if (stop_.load()) {
      if (drain_until == Clock::time_point{}) drain_until = Clock::now() + kDrain;
      {
        sync::MutexLock lock(mu_);
        if (live_.empty()) return;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(drain_until - Clock::now()).count();
      if (left <= 0) return;
      timeout = static_cast<int>(left);
    }
    int n = ::epoll_wait(epoll_.get(), events, 16, timeout);
    if (n < 0 && errno != EINTR) return;
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == kWakeTag) {
        uint64_t v;
        (void)!::read(wake_.get(), &v, sizeof v);
        continue;
      }
      pid_t pid;
      {
        sync::MutexLock lock(mu_);
        auto it = live_.find(fd);
        if (it == live_.end()) continue;
        pid = it->second;
        live_.erase(it);
      }
      // A readable pidfd means the child has exited, so this wait does not
      // block; ECHILD means someone else collected it already.
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
      ::close(fd);
    }
    if (n > 0) reapFallback();
  }
}

}  // namespace rpa::robotpty
