#pragma once
// A pool of worker threads for the steps of a relayed call that may block:
// opening a call in a robot's tunnel and sending into it (the tunnel's send
// waits for HTTP/2 flow control), which must not run on gRPC's callback
// threads. A call posts at most one such step at a time, so an idle call
// holds no thread.
//
// Threads are started when every worker is busy (up to `max_threads`; past
// that, jobs wait in order) and end after `idle` without work. Post may be
// called from any thread; one lock guards the queue and the worker list.
// The destructor runs the jobs still queued, then joins every worker.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <thread>

#include "sync/sync.h"

namespace rpa::gateway {

class WorkerPool {
 public:
  explicit WorkerPool(size_t max_threads = 256, std::chrono::milliseconds idle = std::chrono::seconds(10));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::function<void()> job) RPA_EXCLUDES(mu_);

  // Live worker threads (for tests).
  size_t Threads() const;

 private:
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  void Run(std::list<Worker>::iterator self) RPA_EXCLUDES(mu_);
  // Takes the threads of workers that have ended, to be joined unlocked.
  std::list<Worker> TakeDoneLocked() RPA_REQUIRES(mu_);

  const size_t max_threads_;
  const std::chrono::milliseconds idle_;

  mutable sync::Mutex mu_;
  sync::CondVar cv_;
  std::deque<std::function<void()>> jobs_ RPA_GUARDED_BY(mu_);
  std::list<Worker> workers_ RPA_GUARDED_BY(mu_);
  size_t live_ RPA_GUARDED_BY(mu_) = 0;  // workers not yet done
  size_t idle_workers_ RPA_GUARDED_BY(mu_) = 0;
  bool stopping_ RPA_GUARDED_BY(mu_) = false;
};

}  // namespace rpa::gateway
