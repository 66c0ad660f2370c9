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
// mutex guards the slot and the flags. No operation calls out while holding it.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace rpa::grpctunnel {

template <typename T>
class Channel {
 public:
  enum class RecvResult { kValue, kClosed, kCanceled };

  // Puts `item` into the slot, waiting for room. Returns false when the item
  // was dropped: the channel is closed or abandoned, or `stop` fired first.
  bool Send(T item, const std::stop_token& stop) {
    {
      std::unique_lock lock(mu_);
      if (!room_.wait(lock, stop, [this] { return !slot_ || closed_ || abandoned_; })) return false;
      if (closed_ || abandoned_) return false;
      slot_.emplace(std::move(item));
    }
    items_.notify_one();
    return true;
  }

  // Takes the queued item. An item that is queued wins over a close; a stop
  // ends the wait only while the slot is empty.
  RecvResult Receive(T* out, const std::stop_token& stop) {
    {
      std::unique_lock lock(mu_);
      if (!items_.wait(lock, stop, [this] { return slot_ || closed_; })) return RecvResult::kCanceled;
      if (!slot_) return RecvResult::kClosed;
      *out = std::move(*slot_);
      slot_.reset();
    }
    room_.notify_one();
    return RecvResult::kValue;
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    items_.notify_all();
    room_.notify_all();
  }

  void Abandon() {
    {
      std::lock_guard lock(mu_);
      abandoned_ = true;
    }
    room_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any room_;   // a sender waits here for the slot to empty
  std::condition_variable_any items_;  // a receiver waits here for an item
  std::optional<T> slot_;
  bool closed_ = false;
  bool abandoned_ = false;
};

}  // namespace rpa::grpctunnel
