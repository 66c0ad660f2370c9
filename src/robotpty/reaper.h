#pragma once
// Collects the exit status of the shells that the terminal service starts,
// so that ended shells never linger as zombies. The service itself keeps no
// handle on a shell and never looks at its status; the reaper only frees the
// kernel's record of it, so no call of the service behaves differently.
//
// One reaper thread, started at the first Watch(), sleeps in epoll_wait on
// one pidfd per live shell plus an eventfd for stopping: no timers, no CPU
// while idle. Watch() may be called from any thread. A pid whose pidfd cannot
// be opened (descriptor limit) is kept in a list and reaped without blocking
// whenever the thread or Watch() next runs. `mu_` guards the two lists.

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "sync/sync.h"
#include "sys/fd.h"

namespace rpa::robotpty {

class Reaper {
 public:
  Reaper() = default;
  // Stops the thread. Shells still running are waited for a short while
  // (their terminals are normally hung up just before), then left.
  ~Reaper();
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  // Reaps `pid`, a child of this process, once it has exited.
  void Watch(pid_t pid) RPA_EXCLUDES(mu_);

 private:
  void start();
  void run() RPA_EXCLUDES(mu_);
  void reapFallback() RPA_EXCLUDES(mu_);

  std::once_flag once_;
  bool started_ = false;  // written once inside once_
  sys::UniqueFd epoll_;
  sys::UniqueFd wake_;  // eventfd: written by the destructor
  std::thread thread_;
  std::atomic<bool> stop_{false};

  sync::Mutex mu_;
  std::unordered_map<int, pid_t> live_ RPA_GUARDED_BY(mu_);  // pidfd -> pid
  std::vector<pid_t> fallback_ RPA_GUARDED_BY(mu_);
};

}  // namespace rpa::robotpty
