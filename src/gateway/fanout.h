#pragma once
// The rules of one shared session's output, as plain logic: who is seated,
// what each viewer still has to be written, when a write starts, the window
// size the session gets, when a viewer that does not read is dropped, the
// scroll-back of a session nobody watches, and how everyone's call ends.
// It does no I/O, reads no clock and starts no thread: events come in as
// calls (an output block from the robot, a viewer seated, a viewer's window
// size, a write completed, a viewer gone, a close, the upstream's end, time
// passing), and what must be done comes back as Actions for the caller to
// carry out (write these bytes to viewer X, resize the session, drop viewer
// Y with a status, half-close the upstream, call back within kHoldAtMost).
//
// Rules:
// - Each output block goes to every seated viewer, in order. What is queued
//   for one viewer leaves as one message of up to kMaxWrite bytes; one write
//   per viewer is outstanding at a time (WriteDone starts the next).
// - Bulk output (a block of kFullBlock bytes or more: the robot read as much
//   as it reads at once, so more is probably coming) is held back until
//   kFlushAt bytes have gathered for the viewer, a shorter block comes, or
//   the caller's FlushHeld (Actions::hold asks for one within kHoldAtMost).
//   A shorter block that comes while output is held waits for that
//   FlushHeld too (under a flood the robot's reads often catch the terminal
//   part-filled; the flush gathers them into a few large writes), so no
//   byte waits longer than kHoldAtMost after the first that was held.
// - Window size: the smallest rows and the smallest columns among the seated
//   viewers that sent one; a change (a new size, one leaving) is an
//   Actions::resize.
// - A viewer's live output waiting (scroll-back queued for it does not
//   count): from `max_buffered` on, the stall clock runs; emptied to half of
//   it, the clock stops. Tick drops a viewer whose clock has run for
//   `stall_timeout`; an output block that would take one past `max_pending`
//   (or that the shared budget refuses once it holds more than
//   tunnelclient::kBudgetSlack) drops it at once. Either way the drop is
//   RESOURCE_EXHAUSTED and marked stalled(); nobody else waits for it.
// - Scroll-back (`scrollback` above 0): the last `scrollback` bytes of
//   output are kept (all sessions' together at most `scrollback_total`, in
//   the counter `scrollback_used`; a session that finds the total over drops
//   its own oldest). A viewer seated with `wants_history` gets them first,
//   led by a line saying how many older bytes were dropped. When the last
//   viewer leaves, Actions::detached: the caller goes on reading output in.
//   Without scroll-back, the last leaving is Actions::half_close and the
//   session takes no one any more (kLeaving; output is ignored).
// - Close (by a viewer or by a CloseSession): kClosing, no one is seated any
//   more. UpstreamEnded gives every viewer its final status (the closer the
//   robot's, the others ABORTED naming who closed it), written after the
//   output queued before it; each seat goes once its output is written.
//
// It owns the seats (each viewer's output not yet written, its size, its
// stall clock, its share of the budget) and the session's scroll-back; the
// viewers themselves are only ids to it.
//
// Threads: none of its own. Not thread-safe: the hub drives it under the
// hub's lock, from whichever thread brings the event. No locks inside; the
// budget and the scroll-back counter are shared between sessions and
// thread-safe on their own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "rpc/error.h"

namespace rpa::tunnelclient {
class QueueBudget;  // tunnelclient/tunnel.h
}  // namespace rpa::tunnelclient

namespace rpa::gateway {

using SteadyTime = std::chrono::steady_clock::time_point;

struct FanoutLimits {
  size_t max_buffered = size_t{1} << 20;
  size_t max_pending = size_t{4} << 20;
  std::chrono::milliseconds stall_timeout = std::chrono::seconds(10);
  // All sessions' waiting output together (null: no bound but max_pending).
  std::shared_ptr<tunnelclient::QueueBudget> budget;
  size_t scrollback = 0;        // 0: none
  size_t scrollback_total = 0;  // 0: `scrollback` alone bounds it
  // All sessions' scroll-back bytes; null: this session counts alone.
  std::atomic<size_t>* scrollback_used = nullptr;
};

class SessionFanout {
 public:
  // The largest message written to a viewer.
  static constexpr size_t kMaxWrite = 64 * 1024;
  // Bulk output is written in messages of at least this much...
  static constexpr size_t kFlushAt = 16 * 1024;
  // ... when a block of this size or more says more is coming ...
  static constexpr size_t kFullBlock = 1024;
  // ... and held back at most this long (by the caller's FlushHeld).
  static constexpr std::chrono::microseconds kHoldAtMost{1000};

  // Chosen by the caller; unique among the seats at any time.
  using ViewerId = uintptr_t;

  enum class Phase {
    kOpen,     // takes viewers
    kLeaving,  // the last viewer left without scroll-back: upstream half-closed
    kClosing,  // closed: waiting for the upstream's end
    kEnded,    // the upstream has ended
  };

  struct Write {
    ViewerId viewer;
    std::string data;  // 1 to kMaxWrite bytes
  };
  // A seat given up; a call to end when `status` is set.
  enum class Why {
    kLeft,      // on its own (no status) or ended by the caller (Remove)
    kFinal,     // its output is written after the upstream's end
    kGone,      // a write could not be delivered
    kOverflow,  // dropped for not reading: past max_pending or the budget
    kStalled,   // dropped for not reading: the stall clock ran out
  };
  struct Removed {
    ViewerId viewer;
    std::optional<rpc::Status> status;  // none: it left on its own
    Why why = Why::kLeft;
    bool stalled() const { return why == Why::kOverflow || why == Why::kStalled; }
  };
  struct Actions {
    std::vector<Write> writes;
    std::vector<Removed> removed;                         // in the order decided; no write follows one
    std::optional<std::pair<uint32_t, uint32_t>> resize;  // rows, cols to apply now
    bool half_close = false;                              // nobody left, nothing kept: end the upstream's sending side
    bool detached = false;                                // nobody left, scroll-back kept: keep reading the upstream
    bool hold = false;                                    // output held back: call FlushHeld within kHoldAtMost
  };

  explicit SessionFanout(FanoutLimits limits);
  ~SessionFanout();  // gives back the scroll-back and budget it holds
  SessionFanout(const SessionFanout&) = delete;
  SessionFanout& operator=(const SessionFanout&) = delete;

  // Seats `viewer` (its scroll-back queued first when it asks for it);
  // false when the session takes no one any more. Serve starts its writes.
  bool Seat(ViewerId viewer, bool wants_history);
  // Writes what is queued for `viewer` now, holding nothing back.
  void Serve(ViewerId viewer, Actions& a);
  // One output block from the robot (ignored empty, or once nobody may be
  // seated). Nothing is written before Deliver: blocks that come together
  // leave together.
  void Output(std::string_view block, SteadyTime now, Actions& a);
  // Starts the writes the output since the last call allows.
  void Deliver(Actions& a);
  // The viewer's window size (as the robot reads it).
  void Size(ViewerId viewer, uint32_t rows, uint32_t cols, Actions& a);
  // The viewer's write has completed (`ok`: delivered; otherwise it is
  // dropped as gone).
  void WriteDone(ViewerId viewer, bool ok, Actions& a);
  // The viewer goes: on its own (no status) or ended with `status`.
  void Remove(ViewerId viewer, std::optional<rpc::Status> status, Actions& a);
  // Every seat goes, its call ended with `status`.
  void RemoveAll(const rpc::Status& status, Actions& a);
  // Closes the session (by the seated `closer`, or 0 for a CloseSession
  // relayed through the gateway; `by` names who, as the others' status
  // shows it: text fit for a log); false unless open.
  bool Close(ViewerId closer, std::string by, bool by_call);
  // The upstream has ended with `robot` (its status; kOk: success).
  void UpstreamEnded(const rpc::Status& robot, Actions& a);
  // Time has passed: drops the viewers whose stall clock has run out.
  void Tick(SteadyTime now, Actions& a);
  // Writes out what is held back.
  void FlushHeld(Actions& a);

  Phase phase() const { return phase_; }
  size_t seated() const { return seats_.size(); }
  bool IsSeated(ViewerId viewer) const;
  // The size applied; 0 x 0 before any.
  uint32_t rows() const { return rows_; }
  uint32_t cols() const { return cols_; }
  size_t scrollback_bytes() const { return scroll_bytes_; }
  // Who closed the session (Close), and whether with a CloseSession.
  const std::string& closed_by() const { return closed_by_; }
  bool closed_by_call() const { return closed_by_call_; }
  struct SeatView {
    ViewerId viewer;
    uint32_t rows = 0, cols = 0;  // the size it asked for; 0: none
  };
  // The seats still live (not just finishing their output), in seating order.
  std::vector<SeatView> Seats() const;

 private:
  // A seat's live output taken from the shared budget; given back as it is
  // written, and all at once when the seat goes.
  class Charge {
   public:
    Charge() = default;
    explicit Charge(std::shared_ptr<tunnelclient::QueueBudget> budget);
    Charge(Charge&& o) noexcept : budget_(std::move(o.budget_)), bytes_(std::exchange(o.bytes_, 0)) {}
    Charge& operator=(Charge&& o) noexcept;
    ~Charge();
    bool Take(size_t n, bool force);
    void Give(size_t n);

   private:
    std::shared_ptr<tunnelclient::QueueBudget> budget_;
    size_t bytes_ = 0;
  };

  struct SeatState {
    ViewerId viewer = 0;
    Charge charge;
    bool sized = false;
    uint32_t rows = 0, cols = 0;
    std::deque<std::string> out;  // not yet written to this viewer
    size_t out_bytes = 0;
    size_t history_left = 0;  // scroll-back at the front of `out`: holds no one up
    size_t live_bytes() const { return out_bytes - history_left; }
    bool writing = false;
    std::optional<SteadyTime> full_since;  // the stall clock
    std::optional<rpc::Status> final;      // ends the call once `out` is written
  };

  SeatState* Find(ViewerId viewer);
  void ServeSeat(SeatState& seat, Actions& a, bool now);
  void ServeAll(Actions& a, bool now);
  // Takes the seat out (false: there is none); AfterDrops then applies
  // what the seats that went change: the size, the last one's leaving.
  bool Drop(ViewerId viewer, std::optional<rpc::Status> status, Why why, Actions& a);
  void AfterDrops(Actions& a);
  void ApplySize(Actions& a);
  void Keep(std::string_view block);
  void DropScrollback();

  const FanoutLimits limits_;
  std::atomic<size_t> own_scrollback_used_{0};  // when the limits name no shared counter
  std::atomic<size_t>& scrollback_used_;
  Phase phase_ = Phase::kOpen;
  std::vector<SeatState> seats_;  // in seating order
  bool bulk_ = false;             // what is queued may be held back (the rules above)
  bool last_full_ = false;        // the last block was a full one
  bool holding_ = false;          // a FlushHeld is asked for
  bool delivered_ = true;         // no output since the last Deliver
  uint32_t rows_ = 0, cols_ = 0;
  ViewerId closer_ = 0;
  bool closed_ = false;
  bool closed_by_call_ = false;
  std::string closed_by_;
  // The scroll-back in chunks of up to kScrollChunk bytes, oldest first;
  // the first scroll_front_ bytes of the first chunk are dropped already.
  static constexpr size_t kScrollChunk = 16 * 1024;
  std::deque<std::string> scroll_;
  size_t scroll_front_ = 0;
  size_t scroll_bytes_ = 0;
  uint64_t scroll_dropped_ = 0;
};

// The pause before an operator dropped from a session for not reading may
// join it again: 1 s, doubling with each drop up to kMax; a quiet kMax
// after the pause forgets it. Keyed by (operator key, robot, session).
// Reads no clock; not thread-safe (the hubs hold it under a lock of its own).
class RejoinPauses {
 public:
  static constexpr std::chrono::seconds kMax{300};
  void Dropped(const std::string& key, const std::string& machine_id, const std::string& session, SteadyTime now);
  // How long `key` must still wait; zero: it may join.
  std::chrono::milliseconds Pause(const std::string& key, const std::string& machine_id, const std::string& session,
                                  SteadyTime now) const;
  size_t size() const { return table_.size(); }

 private:
  struct Entry {
    int drops = 0;
    SteadyTime until;
  };
  std::map<std::tuple<std::string, std::string, std::string>, Entry> table_;
};

}  // namespace rpa::gateway
