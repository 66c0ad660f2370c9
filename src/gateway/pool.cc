#include "gateway/pool.h"

namespace rpa::gateway {

WorkerPool::WorkerPool(size_t max_threads, std::chrono::milliseconds idle, size_t max_per_key)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_(idle), max_per_key_(max_per_key == 0 ? 1 : max_per_key) {}

bool WorkerPool::Post(const std::string& key, std::function<void()> job) {
  {
    sync::MutexLock lock(mu_);
    Share& share = shares_[key];
    if (share.running >= max_per_key_) {
      if (share.waiting.size() >= kMaxWaiting) return false;
      share.waiting.push_back(std::move(job));
      return true;
    }
    ++share.running;
  }
  Post(Keyed(key, std::move(job)));
  return true;
}

std::function<void()> WorkerPool::Keyed(std::string key, std::function<void()> job) {
  return [this, key = std::move(key), job = std::move(job)]() mutable {
    job();
    job = nullptr;  // what it held goes before the next one runs
    std::function<void()> next;
    {
      sync::MutexLock lock(mu_);
      auto it = shares_.find(key);
      if (it != shares_.end()) {
        if (!it->second.waiting.empty()) {
          next = std::move(it->second.waiting.front());
          it->second.waiting.pop_front();
        } else if (--it->second.running == 0) {
          shares_.erase(it);
        }
      }
    }
    if (next) Post(Keyed(std::move(key), std::move(next)));
  };
}

WorkerPool::~WorkerPool() {
  std::list<Worker> all;
  {
    sync::MutexLock lock(mu_);
    stopping_ = true;
    cv_.NotifyAll();
  }
  // Workers drain the queue before they end; join them all.
  for (;;) {
    std::list<Worker> batch;
    {
      sync::MutexLock lock(mu_);
      if (workers_.empty()) break;
      batch.splice(batch.end(), workers_);
    }
    for (auto& w : batch) w.thread.join();
  }
}

std::list<WorkerPool::Worker> WorkerPool::TakeDoneLocked() {
  std::list<Worker> done;
  for (auto it = workers_.begin(); it != workers_.end();) {
    auto next = std::next(it);
    if (it->done) done.splice(done.end(), workers_, it);
    it = next;
  }
  return done;
}

void WorkerPool::Post(std::function<void()> job) {
  std::list<Worker> done;
  {
    sync::MutexLock lock(mu_);
    done = TakeDoneLocked();
    jobs_.push_back(std::move(job));
    if (idle_workers_ < jobs_.size() && live_ < max_threads_) {
      workers_.emplace_back();
      auto it = std::prev(workers_.end());
      ++live_;
      it->thread = std::thread([this, it] { Run(it); });
    } else {
      cv_.NotifyOne();
    }
  }
  for (auto& w : done) w.thread.join();
}

size_t WorkerPool::Threads() const {
  sync::MutexLock lock(mu_);
  return live_;
}

void WorkerPool::Run(std::list<Worker>::iterator self) {
  for (;;) {
    // Declared outside the lock's scope: whatever the job held goes before
    // the lock is taken again.
    std::function<void()> job;
    {
      sync::MutexLock lock(mu_);
      bool woke = true;
      while (jobs_.empty() && !stopping_ && woke) {
        ++idle_workers_;
        woke = cv_.WaitFor(lock, idle_, [&]() RPA_REQUIRES(mu_) { return !jobs_.empty() || stopping_; });
        --idle_workers_;
      }
      if (jobs_.empty()) {
        // Stopping, or idle too long. The list node stays until someone
        // joins this thread (Post or the destructor); `done` tells them the
        // thread is on its way out.
        self->done = true;
        --live_;
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace rpa::gateway
