#pragma once
// The lifetime of a gRPC callback reactor that keeps itself alive: it holds
// a reference to itself until OnDone (gRPC's last word), and once Finish has
// been asked for no Start* call may follow. gRPC may run reactions inline
// inside StartRead/StartWrite/Finish, so those run without the owner's lock;
// Enter counts the threads inside one, and a Finish asked for meanwhile
// waits until the last of them has come out.
//
//   rpc::ReactorLifetime<Relay, grpc::Status> life_{mu_};
//   life_.Enter([&] { StartRead(&in_); }, [&](grpc::Status st) { Finish(st); });
//   { MutexLock lock(mu_); if (life_.End(st, &now, &keep)) ... }   // then run `now` if set
//   OnDone: { MutexLock lock(mu_); self = life_.Release(); }
//
// A finish can also wait for something that is not a thread inside a call:
// Hold (with the mutex held) and Unhold count it like a thread inside Enter,
// e.g. an outstanding write whose buffer must stay the owner's until its
// completion:
//
//   { MutexLock lock(mu_); if (life_.finishing()) return; writing_ = true; life_.Hold(); }
//   ...  OnWriteDone: life_.Unhold(finish);
//
// Whoever runs the finish holds a reference to the reactor meanwhile (End
// hands one out with `now`, Unhold keeps one itself): gRPC may run OnDone,
// which drops the reactor's own reference, on another thread before Finish
// has returned. Dropping that reference after Finish also orders the
// finishing thread's last touch of the reactor before its destruction in a
// way ThreadSanitizer sees (gRPC's own ordering is in uninstrumented code).
//
// Locks: the lifetime has no lock of its own; it lives under the owner's
// mutex, given at construction. Enter and Unhold take that mutex
// themselves; every other member is called with it held.

#include <memory>
#include <optional>
#include <utility>

#include "sync/sync.h"

namespace rpa::rpc {

template <class Owner, class Final>
class ReactorLifetime {
 public:
  explicit ReactorLifetime(sync::Mutex& mu) : mu_(mu) {}
  ReactorLifetime(const ReactorLifetime&) = delete;
  ReactorLifetime& operator=(const ReactorLifetime&) = delete;

  // ---- with the owner's mutex held

  // The reference that keeps the reactor alive until Release.
  void Keep(std::shared_ptr<Owner> self) { self_ = std::move(self); }
  const std::shared_ptr<Owner>& self() const { return self_; }
  // In OnDone: the last reference, dropped by the caller once it has let go
  // of the mutex.
  std::shared_ptr<Owner> Release() { return std::move(self_); }

  // Finish has been asked for: no Start* any more.
  bool finishing() const { return finishing_; }

  // Asks for the finish with `final`. False when it was asked for before
  // (nothing changes). Otherwise the caller runs `*now` (once it has let go
  // of the mutex) when it is set, holding `*keep` until it has; when a
  // thread is inside Enter, `final` waits and that thread runs it.
  bool End(Final final, std::optional<Final>* now, std::shared_ptr<Owner>* keep) {
    if (finishing_) return false;
    finishing_ = true;
    if (in_flight_ > 0) {
      pending_ = std::move(final);
    } else {
      *now = std::move(final);
      *keep = self_;
    }
    return true;
  }

  // Holds the finish back until the matching Unhold; false (nothing held)
  // once the finish has been asked for.
  bool Hold() {
    if (finishing_) return false;
    ++in_flight_;
    return true;
  }

  // ---- without it

  // Ends a Hold; when it was the last one and a finish waits, runs `finish`
  // with it.
  template <class Finish>
  void Unhold(Finish finish) RPA_EXCLUDES(mu_) {
    std::optional<Final> fin;
    std::shared_ptr<Owner> keep;
    {
      sync::MutexLock lock(mu_);
      if (--in_flight_ == 0 && pending_) {
        fin.swap(pending_);
        keep = self_;
      }
    }
    if (fin) finish(std::move(*fin));
  }

  // Runs `op` (a Start* call) unless the finish has been asked for (false
  // then); afterwards runs `finish` with a final that waited for `op`.
  template <class Op, class Finish>
  bool Enter(Op op, Finish finish) RPA_EXCLUDES(mu_) {
    {
      sync::MutexLock lock(mu_);
      if (!Hold()) return false;
    }
    op();
    Unhold(finish);
    return true;
  }

 private:
  sync::Mutex& mu_;
  std::shared_ptr<Owner> self_;
  bool finishing_ = false;
  int in_flight_ = 0;             // threads inside an Enter's op, and Holds
  std::optional<Final> pending_;  // a finish waiting for them
};

}  // namespace rpa::rpc
