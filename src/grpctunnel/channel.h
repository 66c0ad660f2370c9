#pragma once
// Channel: a queue with room for exactly one item, between one producer (the
// dispatcher's frame loop) and the readers of one tunnelled stream.
//
// Send waits for room; Receive waits for an item. Both waits also end when the
// caller's stop token fires (the call's context ended), so nobody waits on a
// call that is gone. Close ends the producing side: readers still get what is
// queued, then "closed". Abandon ends any wait for room and makes later sends
// drop their item; it exists so that a stream that has finished never holds up
// the dispatcher while the producer is parked with the stream's ingest lock.
//
// Thread-safety: every operation may be called from any thread; one internal
// mutex guards the slot and the flags. No operation calls out while holding it,
// except IfReceiverIdle, which runs its caller's function under it.

#include <optional>
#include <stop_token>
#include <utility>

#include "sync/sync.h"

namespace rpa::grpctunnel {

template <typename T>
class Channel {
 public:
  enum class RecvResult { kValue, kClosed, kCanceled };

  // Puts `item` into the slot, waiting for room. Returns false when the item
  // was dropped: the channel is closed or abandoned, or `stop` fired first.
  bool Send(T item, const std::stop_token& stop) {
    {
      sync::MutexLock lock(mu_);
      auto room = [this]() RPA_REQUIRES(mu_) { return !slot_ || closed_ || abandoned_; };
      if (!room_.Wait(lock, stop, room)) return false;
      if (closed_ || abandoned_) return false;
      slot_.emplace(std::move(item));
    }
    items_.NotifyOne();
    return true;
  }

  // Takes the queued item. An item that is queued wins over a close; a stop
  // ends the wait only while the slot is empty.
  RecvResult Receive(T* out, const std::stop_token& stop) {
    {
      sync::MutexLock lock(mu_);
      auto ready = [this]() RPA_REQUIRES(mu_) { return slot_ || closed_; };
      ++waiting_;
      const bool got = items_.Wait(lock, stop, ready);
      --waiting_;
      if (!got) return RecvResult::kCanceled;
      if (!slot_) return RecvResult::kClosed;
      *out = std::move(*slot_);
      slot_.reset();
    }
    room_.NotifyOne();
    return RecvResult::kValue;
  }

  // For the producer: runs `fn` when a receiver is waiting on the empty slot
  // (it has finished with every earlier item) and returns its result; false
  // without running it otherwise. The receiver cannot take an item while
  // `fn` runs, so what `fn` does with an item is ordered exactly as if the
  // item had gone through the slot. `fn` must not block or call back into
  // the channel.
  template <typename Fn>
  bool IfReceiverIdle(Fn&& fn) {
    sync::MutexLock lock(mu_);
    if (slot_ || closed_ || abandoned_ || waiting_ == 0) return false;
    return fn();
  }

  void Close() {
    {
      sync::MutexLock lock(mu_);
      closed_ = true;
    }
    items_.NotifyAll();
    room_.NotifyAll();
  }

  void Abandon() {
    {
      sync::MutexLock lock(mu_);
      abandoned_ = true;
    }
    room_.NotifyAll();
  }

 private:
  sync::Mutex mu_;
  sync::CondVarAny room_;   // a sender waits here for the slot to empty
  sync::CondVarAny items_;  // a receiver waits here for an item
  std::optional<T> slot_ RPA_GUARDED_BY(mu_);
  bool closed_ RPA_GUARDED_BY(mu_) = false;
  bool abandoned_ RPA_GUARDED_BY(mu_) = false;
  int waiting_ RPA_GUARDED_BY(mu_) = 0;  // receivers in Receive's wait
};

}  // namespace rpa::grpctunnel
