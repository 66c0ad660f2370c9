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
//
// Fair share: jobs posted under a key (the robot they are for) take at most
// `max_per_key` threads at once; the key's further jobs wait in their own
// queue, in order. So one robot whose tunnel takes nothing (every send into
// it blocks) holds a bounded part of the pool and everyone else goes on.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <thread>

#include "sync/sync.h"

namespace rpa::gateway {

class WorkerPool {
 public:
  explicit WorkerPool(size_t max_threads = 256, std::chrono::milliseconds idle = std::chrono::seconds(10),
                      size_t max_per_key = 16);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::function<void()> job) RPA_EXCLUDES(mu_);
  // A job of `key`'s share. False (the job dropped) when `key` has
  // kMaxWaiting jobs waiting already: its jobs do not finish.
  bool Post(const std::string& key, std::function<void()> job) RPA_EXCLUDES(mu_);
  static constexpr size_t kMaxWaiting = 1024;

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

  struct Share {
    size_t running = 0;  // jobs of the key queued or running in the pool
    std::deque<std::function<void()>> waiting;
  };
  // `job`, then the next waiting job of `key` (or the key's slot freed).
  std::function<void()> Keyed(std::string key, std::function<void()> job);

  const size_t max_threads_;
  const std::chrono::milliseconds idle_;
  const size_t max_per_key_;

  mutable sync::Mutex mu_;
  sync::CondVar cv_;
  std::deque<std::function<void()>> jobs_ RPA_GUARDED_BY(mu_);
  std::list<Worker> workers_ RPA_GUARDED_BY(mu_);
  size_t live_ RPA_GUARDED_BY(mu_) = 0;  // workers not yet done
  size_t idle_workers_ RPA_GUARDED_BY(mu_) = 0;
  bool stopping_ RPA_GUARDED_BY(mu_) = false;
  std::map<std::string, Share> shares_ RPA_GUARDED_BY(mu_);
};

}  // namespace rpa::gateway
