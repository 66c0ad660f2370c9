#pragma once
// Locks that clang's thread-safety analysis can check (-Wthread-safety).
//
// Mutex and SharedMutex are std::mutex and std::shared_mutex carrying the
// capability attributes; MutexLock, ReaderLock and WriterLock are their scoped
// holders; CondVar (std::condition_variable) and CondVarAny
// (std::condition_variable_any, for waits that also end on a std::stop_token)
// wait with a MutexLock. Fields name their lock with RPA_GUARDED_BY(mu_),
// helpers that expect it held say RPA_REQUIRES(mu_), so a clang build reports
// every access the lock does not cover. Under gcc the macros are empty; the
// types are plain inline wrappers, no larger and no slower than the std ones.
//
// A predicate handed to a wait runs with the lock held; to let the analysis
// see that, write it as `[&]() RPA_REQUIRES(mu_) { ... }`.
//
// Thread-safety: the same as the std types these wrap.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <utility>

#if defined(__clang__)
#define RPA_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define RPA_THREAD_ANNOTATION_(x)
#endif

#define RPA_CAPABILITY(x) RPA_THREAD_ANNOTATION_(capability(x))
#define RPA_SCOPED_CAPABILITY RPA_THREAD_ANNOTATION_(scoped_lockable)
#define RPA_GUARDED_BY(x) RPA_THREAD_ANNOTATION_(guarded_by(x))
#define RPA_PT_GUARDED_BY(x) RPA_THREAD_ANNOTATION_(pt_guarded_by(x))
#define RPA_REQUIRES(...) RPA_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define RPA_REQUIRES_SHARED(...) RPA_THREAD_ANNOTATION_(requires_shared_capability(__VA_ARGS__))
#define RPA_EXCLUDES(...) RPA_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
#define RPA_ACQUIRE(...) RPA_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define RPA_RELEASE(...) RPA_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define RPA_ACQUIRE_SHARED(...) RPA_THREAD_ANNOTATION_(acquire_shared_capability(__VA_ARGS__))
#define RPA_RELEASE_SHARED(...) RPA_THREAD_ANNOTATION_(release_shared_capability(__VA_ARGS__))
#define RPA_NO_THREAD_SAFETY_ANALYSIS RPA_THREAD_ANNOTATION_(no_thread_safety_analysis)

namespace rpa::sync {

class CondVar;
class CondVarAny;

class RPA_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() RPA_ACQUIRE() { mu_.lock(); }
  void Unlock() RPA_RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  friend class CondVarAny;
  std::mutex mu_;
};

class RPA_CAPABILITY("shared_mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() RPA_ACQUIRE() { mu_.lock(); }
  void Unlock() RPA_RELEASE() { mu_.unlock(); }
  void LockShared() RPA_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() RPA_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex for its scope.
class RPA_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) RPA_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RPA_RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  friend class CondVar;
  friend class CondVarAny;
  Mutex& mu_;
};

// Holds a SharedMutex in shared mode for its scope.
class RPA_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) RPA_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() RPA_RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex exclusively for its scope.
class RPA_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) RPA_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() RPA_RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

namespace detail {
// Lends the mutex held by a MutexLock to a std wait as a unique_lock, and
// takes it back without unlocking: the MutexLock still owns it afterwards,
// also when a predicate throws.
class Lent {
 public:
  explicit Lent(std::mutex& mu) : lock_(mu, std::adopt_lock) {}
  ~Lent() { (void)lock_.release(); }
  Lent(const Lent&) = delete;
  Lent& operator=(const Lent&) = delete;
  std::unique_lock<std::mutex>& get() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};
}  // namespace detail

// std::condition_variable waited on with a MutexLock. The waits return with
// the lock held, as the std ones do; the predicates run with it held.
class CondVar {
 public:
  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

  void Wait(MutexLock& lock) {
    detail::Lent l(lock.mu_.mu_);
    cv_.wait(l.get());
  }
  template <typename Pred>
  void Wait(MutexLock& lock, Pred pred) RPA_NO_THREAD_SAFETY_ANALYSIS {
    detail::Lent l(lock.mu_.mu_);
    cv_.wait(l.get(), std::move(pred));
  }
  // False when the deadline passed with the predicate still false.
  template <typename Clock, typename Duration, typename Pred>
  bool WaitUntil(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline,
                 Pred pred) RPA_NO_THREAD_SAFETY_ANALYSIS {
    detail::Lent l(lock.mu_.mu_);
    return cv_.wait_until(l.get(), deadline, std::move(pred));
  }
  template <typename Rep, typename Period, typename Pred>
  bool WaitFor(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout,
               Pred pred) RPA_NO_THREAD_SAFETY_ANALYSIS {
    detail::Lent l(lock.mu_.mu_);
    return cv_.wait_for(l.get(), timeout, std::move(pred));
  }

 private:
  std::condition_variable cv_;
};

// std::condition_variable_any waited on with a MutexLock, for the waits that
// must also end when a std::stop_token fires.
class CondVarAny {
 public:
  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

  // Returns pred(): false when `stop` ended the wait first.
  template <typename Pred>
  bool Wait(MutexLock& lock, std::stop_token stop, Pred pred) RPA_NO_THREAD_SAFETY_ANALYSIS {
    detail::Lent l(lock.mu_.mu_);
    return cv_.wait(l.get(), std::move(stop), std::move(pred));
  }

 private:
  std::condition_variable_any cv_;
};

}  // namespace rpa::sync
