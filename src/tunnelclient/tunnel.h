#pragma once
// The calling side of one reverse tunnel: opens tunnelled calls to the robot
// and carries their requests and responses over a FrameTransport.
//
// Owns: the table of open calls (stream ID -> call state) and the stream ID
// counter. Frames arrive on the transport's own threads (the gRPC reactor's:
// no thread hand-off per frame), and each is handed there to the call that
// its stream ID names. The tunnel has no thread of its own.
//
// Threads: every public operation may be called from any thread. A call may
// be sent on by one thread while another receives on it; concurrent senders
// (or receivers) on one call take turns.
//
// Locks: the tunnel's table lock guards the table, the ID counter and the
// ended state; the tunnel's send lock serialises every frame handed to the
// transport; each call has a send lock (the frames of one request message
// leave back to back) and a state lock (headers, queued messages, final
// status). Order: a call's send lock, then the tunnel's send lock, then the
// table lock. A call's state lock is never held while another lock is taken.
//
// Flow control: each call queues whole response messages up to a bound
// (TunnelOptions). What a message that finds its call's queue full does is
// the owner's choice (TunnelOptions::overflow):
//   - kHold: it is parked and the tunnel reads nothing more until the
//     call's owner has received down to half the bound (or the call ends),
//     so a call that is not read holds up every call of the tunnel, and the
//     robot in turn is held back by the transport's own flow control;
//     nothing is dropped and memory stays bounded.
//   - kEndCall: that call alone ends with RESOURCE_EXHAUSTED (its queue
//     dropped, the robot told to cancel it) and the tunnel reads on, so a
//     call that is not read never holds up the others. A QueueBudget shared
//     by tunnels bounds all their calls' queues together: over it, a call
//     with more than budget_slack bytes queued that gets another message is
//     ended the same way (a call read as it comes holds little and goes on).
// Cancel a call that will no longer be read (dropping the last handle does
// that).
// Deadlock to avoid: a thread that blocks in Send on a streaming call while
// nobody receives on it can wait forever, as with any gRPC stream.

#include <google/protobuf/message_lite.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "rpc/error.h"
#include "rpc/metadata.h"
#include "tunnelclient/transport.h"
#include "tunnelwire/wire.h"

namespace rpa::tunnelclient {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// The largest piece of message data in one frame.
using tunnelwire::kChunkSize;

// The bytes that the queues of many calls (of many tunnels) hold together,
// against one bound. Thread-safe (an atomic count, no lock).
class QueueBudget {
 public:
  explicit QueueBudget(std::size_t limit) : limit_(limit) {}
  // Takes `n` bytes if they fit under the bound; `force` takes them anyway.
  bool Take(std::size_t n, bool force = false) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (!force && used + n > limit_) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  void Give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t Used() const { return used_.load(std::memory_order_relaxed); }
  std::size_t Limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// Under a full QueueBudget, a call with at most this much queued still gets
// its next message (see the header on flow control).
inline constexpr std::size_t kBudgetSlack = std::size_t{64} << 10;

struct TunnelOptions {
  enum class Overflow { kHold, kEndCall };
  // Bounds of one call's queue of received, not yet read messages. One
  // message is always accepted into an empty queue, whatever its size.
  std::size_t max_queued_messages = 64;
  std::size_t max_queued_bytes = std::size_t{1} << 20;
  // Larger response messages end their call with RESOURCE_EXHAUSTED (the
  // limit a gRPC client applies by default).
  std::size_t max_message_size = std::size_t{4} << 20;
  // What a message that finds its call's queue full does (see the header).
  Overflow overflow = Overflow::kHold;
  // kEndCall: the bound of all calls' queues together (null: none), and
  // what a call may hold and still get its next message past that bound.
  std::shared_ptr<QueueBudget> budget;
  std::size_t budget_slack = kBudgetSlack;
};

// What a receive that does not wait found.
enum class Polled {
  kReady,  // what was asked for is there
  kEmpty,  // nothing yet; the call goes on
  kEnded,  // the call has ended and nothing of the kind is left
};

namespace detail {
struct CallState;
class TunnelCore;
}  // namespace detail

// One tunnelled call. Errors:
//   - Send/SendMsg/CloseSend return Eof once the call has ended (read the
//     final status with Recv or Finish);
//   - receiving returns Eof after the last message of a call that ended
//     with success, the call's status error otherwise (the robot's status,
//     UNAVAILABLE when the tunnel ended, CANCELLED after Cancel, INTERNAL or
//     RESOURCE_EXHAUSTED when the robot broke the protocol);
//   - waits that pass their deadline return DEADLINE_EXCEEDED and leave the
//     call as it was.
class Call {
 public:
  ~Call();  // cancels the call if it has not ended
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  int64_t StreamId() const;
  const std::string& Method() const;

  // Sends one request message (its encoded bytes), cut into frames of at
  // most kChunkSize bytes.
  rpc::Error Send(std::string_view message);
  rpc::Error SendMsg(const google::protobuf::MessageLite& msg);
  // Sends one request message without waiting, when it fits in one frame.
  // Returns false (nothing sent, `done` dropped) when it does not; use Send
  // then.
  // Otherwise `done` runs once: with success when the message has gone into
  // the transport, or with the error (Eof once the call has ended, as for
  // Send). It runs on the transport's thread or on the caller's before
  // SendAsync returns, and must not block. Do not send otherwise on the
  // call while a message sent so is in flight.
  bool SendAsync(std::string_view message, std::function<void(rpc::Error)> done);
  // No more request messages (half_close). Repeating it does nothing.
  rpc::Error CloseSend();
  // Abandons the call: sends cancel, drops queued responses, and ends the
  // call here at once with CANCELLED. Nothing happens once it has ended.
  void Cancel();

  // Waits for the response headers. When the call ended without any (a
  // refusal), returns its final error (success with `md` empty if it
  // succeeded).
  rpc::Error Header(rpc::Metadata* md, Deadline deadline = kNoDeadline);
  // Receives the next whole response message (its encoded bytes).
  rpc::Error Recv(std::string* message, Deadline deadline = kNoDeadline);
  // Header and Recv without waiting, for owners that are told of changes
  // (SetOnEvent) and must never block. kEnded: `*end` is what the waiting
  // form would return then (for TryRecv: Eof after a successful call, its
  // error otherwise; for TryHeader: the final error, success if the call
  // succeeded without sending headers, `md` cleared).
  Polled TryHeader(rpc::Metadata* md, rpc::Error* end);
  Polled TryRecv(std::string* message, rpc::Error* end);
  // Receives and decodes; a decoding error (INTERNAL) does not end the call.
  rpc::Error RecvMsg(google::protobuf::MessageLite* msg, Deadline deadline = kNoDeadline);
  // Waits for the end of the call, discarding unread responses; success or
  // the call's final error.
  rpc::Error Finish(Deadline deadline = kNoDeadline);
  // The trailers; empty until the call has ended.
  rpc::Metadata Trailer() const;
  bool Done() const;
  // Whole response messages received and not yet read.
  std::size_t Queued() const;

  // For owners that wait on events rather than in Recv (one thread per call
  // would be too many for a relay): `fn` runs after every change a receiver
  // could see (headers arrived, a message was queued, the call ended), and
  // once right away. It runs with none of the tunnel's locks held, on the
  // thread that delivers frames (the transport's) or on the thread that
  // ended the call; it must not block, nor drop the last
  // reference to the Tunnel. Look with TryHeader and TryRecv.
  void SetOnEvent(std::function<void()> fn);

 private:
  friend class Tunnel;
  Call(std::shared_ptr<detail::TunnelCore> core, std::shared_ptr<detail::CallState> state);

  std::shared_ptr<detail::TunnelCore> core_;
  std::shared_ptr<detail::CallState> state_;
};

class Tunnel {
 public:
  // Starts receiving over `transport`.
  static std::shared_ptr<Tunnel> Start(std::shared_ptr<FrameTransport> transport, TunnelOptions options = {});
  // Ends the tunnel (UNAVAILABLE toward the robot).
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Opens a call of `method` ("/pkg.Service/Method") with request headers.
  // The new_stream frame has left when this returns.
  rpc::Error NewCall(std::string_view method, const rpc::Metadata& headers, std::shared_ptr<Call>* call);

  // Ends the tunnel: the transport is closed with `status` (what the robot
  // sees; code 0 for success) and every open call ends with UNAVAILABLE
  // "tunnel ended: <why>". Only the first end counts.
  void End(const rpc::Status& status, std::string_view why = "closed by this side");

  // True once the tunnel has ended (by End, or by the transport).
  bool Done() const;
  // Why it ended: success while it is open.
  rpc::Error Err() const;
  // Waits until frames have stopped arriving; false at the deadline.
  bool Wait(Deadline deadline = kNoDeadline) const;
  // Calls that are open right now.
  std::size_t OpenCalls() const;
  // Runs `fn` once frames have stopped arriving: on the thread that saw the
  // end, with no lock held (or at once on the caller's thread if they have
  // stopped already). It must not block, nor drop the last reference to
  // this Tunnel.
  void SetOnDone(std::function<void()> fn);

 private:
  explicit Tunnel(std::shared_ptr<detail::TunnelCore> core);

  std::shared_ptr<detail::TunnelCore> core_;
};

// One unary call: sends `request`, half-closes, receives one response into
// `response` and the final status. At the deadline the call is cancelled and
// DEADLINE_EXCEEDED returned.
rpc::Error Invoke(Tunnel& tunnel, std::string_view method, const google::protobuf::MessageLite& request,
                  google::protobuf::MessageLite* response, const rpc::Metadata& headers = {},
                  Deadline deadline = kNoDeadline);

}  // namespace rpa::tunnelclient
