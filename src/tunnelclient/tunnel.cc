#include "tunnelclient/tunnel.h"

#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "sync/sync.h"

namespace rpa::tunnelclient {

using grpctunnel::v1::ClientToServer;
using grpctunnel::v1::ServerToClient;
using rpc::Code;
using rpc::Error;

namespace {

// A robot that breaks the protocol of a call: INTERNAL, as a gRPC client
// reports a response it cannot read. (The serving side answers a peer that
// garbles a request with INVALID_ARGUMENT instead.)
Error ProtocolFault(std::string what) { return Error::FromStatus(Code::kInternal, std::move(what)); }

// The frame that opens a request message: its whole size and the first
// chunk of its data. The size fits: longer messages are refused before.
ClientToServer FirstRequestFrame(int64_t id, std::string_view message) {
  return tunnelwire::RequestEnvelopeFrame(id, static_cast<int32_t>(message.size()), tunnelwire::Chunk(message, 0));
}

Error TimedOut() { return Error::FromStatus(Code::kDeadlineExceeded, "deadline exceeded while waiting on the call"); }

template <class Pred>
bool WaitUntil(sync::MutexLock& lock, sync::CondVar& cv, Deadline deadline, Pred pred) {
  if (deadline == kNoDeadline) {
    cv.Wait(lock, std::move(pred));
    return true;
  }
  return cv.WaitUntil(lock, deadline, std::move(pred));
}

}  // namespace

namespace detail {

struct CallState {
  CallState(int64_t id, std::string method, std::size_t max_message_size, std::shared_ptr<QueueBudget> budget)
      : id(id),
        method(std::move(method)),
        budget(std::move(budget)),
        assembler({.noun = "response", .max_size = max_message_size, .negative_size_fault = true}) {}
  // What is still queued goes back to the budget.
  ~CallState() {
    if (budget) budget->Give(queued_bytes);
  }

  const int64_t id;
  const std::string method;
  // Every queued byte is taken from it (null: none).
  const std::shared_ptr<QueueBudget> budget;

  // Held for all frames of one request message, and for half_close, so that
  // nothing of this call comes between the chunks of a message.
  sync::Mutex send_mu;

  mutable sync::Mutex mu;
  sync::CondVar cv;  // any change below; waited on by the call's readers
  bool half_closed RPA_GUARDED_BY(mu) = false;
  bool headers_received RPA_GUARDED_BY(mu) = false;
  bool got_message RPA_GUARDED_BY(mu) = false;
  rpc::Metadata headers RPA_GUARDED_BY(mu);
  std::deque<std::string> messages RPA_GUARDED_BY(mu);
  std::size_t queued_bytes RPA_GUARDED_BY(mu) = 0;
  // A whole message that found the queue full. While it is here the tunnel
  // reads nothing more; it moves into the queue once there is room again.
  std::optional<std::string> parked RPA_GUARDED_BY(mu);
  // The response message being reassembled from the frames; dropped by
  // whoever ends the call.
  tunnelwire::Assembler assembler RPA_GUARDED_BY(mu);
  bool ended RPA_GUARDED_BY(mu) = false;
  Error final_err RPA_GUARDED_BY(mu);  // success, or why the call failed
  rpc::Metadata trailers RPA_GUARDED_BY(mu);
  std::function<void()> on_event RPA_GUARDED_BY(mu);

  // Takes the first queued message.
  void PopLocked(std::string* out) RPA_REQUIRES(mu) {
    *out = std::move(messages.front());
    messages.pop_front();
    queued_bytes -= out->size();
    if (budget) budget->Give(out->size());
  }
  // Drops every queued message.
  void ClearLocked() RPA_REQUIRES(mu) {
    messages.clear();
    if (budget) budget->Give(queued_bytes);
    queued_bytes = 0;
  }

  // Runs on_event; the caller holds none of the call's locks.
  void Notify() RPA_EXCLUDES(mu) {
    std::function<void()> fn;
    {
      sync::MutexLock lock(mu);
      fn = on_event;
    }
    if (fn) fn();
  }
};

class TunnelCore final : public FrameReceiver, public std::enable_shared_from_this<TunnelCore> {
 public:
  TunnelCore(std::shared_ptr<FrameTransport> transport, TunnelOptions options)
      : transport_(std::move(transport)), options_(options) {}

  // Starts receiving: the transport delivers to this core from now on.
  void StartReceiving() { transport_->Start(weak_from_this()); }
  bool OnFrame(ServerToClient& frame) override RPA_EXCLUDES(mu_);
  void OnEnd(const Error& err) override RPA_EXCLUDES(mu_);

  // Moves the call's parked message into its queue if there is room, with
  // slack (at most half the bounds in use), so that a reader draining a
  // full queue does not resume the tunnel for every message it takes. True
  // when it moved: the caller then calls ResumeReading with no lock held
  // that a delivery could need.
  bool UnparkLocked(CallState& cs) RPA_REQUIRES(cs.mu) {
    if (!cs.parked) return false;
    const bool room = cs.messages.empty() || (cs.messages.size() <= options_.max_queued_messages / 2 &&
                                              cs.queued_bytes <= options_.max_queued_bytes / 2 &&
                                              cs.queued_bytes + cs.parked->size() <= options_.max_queued_bytes);
    if (!room) return false;
    cs.queued_bytes += cs.parked->size();
    if (cs.budget) cs.budget->Take(cs.parked->size(), /*force=*/true);
    cs.messages.push_back(std::move(*cs.parked));
    cs.parked.reset();
    cs.cv.NotifyAll();
    return true;
  }
  // Drops the call's parked message; true when there was one (resume then).
  static bool DropParkedLocked(CallState& cs) RPA_REQUIRES(cs.mu) {
    if (!cs.parked) return false;
    cs.parked.reset();
    return true;
  }
  // Lets the transport read again after a parked message has left.
  void ResumeReading() { transport_->Resume(); }
  Error Open(std::string_view method, const rpc::Metadata& headers, std::shared_ptr<CallState>* out) RPA_EXCLUDES(mu_);
  Error SendFrame(const ClientToServer& frame) RPA_EXCLUDES(send_mu_, mu_);
  Error SendMessage(CallState& cs, std::string_view message) RPA_EXCLUDES(cs.send_mu, cs.mu);
  Error CloseSend(CallState& cs) RPA_EXCLUDES(cs.send_mu, cs.mu);
  bool SendMessageAsync(CallState& cs, std::string_view message, std::function<void(Error)> done)
      RPA_EXCLUDES(cs.mu, mu_);
  // Ends the call here with `why` (dropping its queue when `drop_queue`),
  // forgets it and tells the robot to cancel it. `receiving`: called while
  // a frame is delivered, where the cancel must not wait on the transport.
  void Abandon(const std::shared_ptr<CallState>& cs, const Error& why, bool drop_queue, bool receiving = false)
      RPA_EXCLUDES(cs->mu, mu_);
  void End(const rpc::Status& status, std::string_view why) RPA_EXCLUDES(mu_);

  bool Done() const {
    sync::MutexLock lock(mu_);
    return ended_;
  }
  Error Err() const {
    sync::MutexLock lock(mu_);
    return end_reason_;
  }
  bool Wait(Deadline deadline) {
    sync::MutexLock lock(mu_);
    return WaitUntil(lock, done_cv_, deadline, [&]() RPA_REQUIRES(mu_) { return frames_done_; });
  }
  std::size_t OpenCalls() const {
    sync::MutexLock lock(mu_);
    return calls_.size();
  }
  void SetOnDone(std::function<void()> fn) {
    {
      sync::MutexLock lock(mu_);
      if (!frames_done_) {
        on_done_ = std::move(fn);
        return;
      }
    }
    fn();
  }

 private:
  // True when the frame completed a message that had to be parked.
  bool Deliver(const std::shared_ptr<CallState>& cs, ServerToClient& frame) RPA_EXCLUDES(cs->mu, mu_);
  // Marks the tunnel ended (the first reason wins) and fails every open call.
  void Shutdown(const Error& reason) RPA_EXCLUDES(mu_);
  void Forget(int64_t id) RPA_EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    calls_.erase(id);
  }
  Error EndedError() const RPA_REQUIRES(mu_) {
    return Error::FromStatus(Code::kUnavailable, "tunnel ended: " + end_reason_.Text());
  }

  const std::shared_ptr<FrameTransport> transport_;
  const TunnelOptions options_;

  sync::Mutex send_mu_;  // one frame at a time into the transport

  mutable sync::Mutex mu_;
  sync::CondVar done_cv_;  // frames_done_ was set
  std::map<int64_t, std::shared_ptr<CallState>> calls_ RPA_GUARDED_BY(mu_);
  int64_t next_id_ RPA_GUARDED_BY(mu_) = 1;  // IDs only grow, so an ID is never used twice
  bool ended_ RPA_GUARDED_BY(mu_) = false;
  Error end_reason_ RPA_GUARDED_BY(mu_);
  bool frames_done_ RPA_GUARDED_BY(mu_) = false;  // the transport told of its end
  std::function<void()> on_done_ RPA_GUARDED_BY(mu_);
};

Error TunnelCore::Open(std::string_view method, const rpc::Metadata& headers, std::shared_ptr<CallState>* out) {
  std::shared_ptr<CallState> cs;
  {
    sync::MutexLock lock(mu_);
    if (ended_) return EndedError();
    cs =
        std::make_shared<CallState>(next_id_++, std::string(method), options_.max_message_size,
                                    options_.overflow == TunnelOptions::Overflow::kEndCall ? options_.budget : nullptr);
    // In the table before new_stream leaves, so that a quick answer finds it.
    calls_.emplace(cs->id, cs);
  }
  if (Error err = SendFrame(tunnelwire::NewStreamFrame(cs->id, cs->method, headers.empty() ? nullptr : &headers))) {
    Forget(cs->id);
    return err;
  }
  *out = std::move(cs);
  return {};
}

Error TunnelCore::SendFrame(const ClientToServer& frame) {
  sync::MutexLock send_lock(send_mu_);
  {
    sync::MutexLock lock(mu_);
    if (ended_) return EndedError();
  }
  if (Error err = transport_->Send(frame)) {
    return Error::FromStatus(Code::kUnavailable, "tunnel send failed: " + err.Text());
  }
  return {};
}

Error TunnelCore::SendMessage(CallState& cs, std::string_view message) {
  if (message.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    return Error::FromStatus(Code::kResourceExhausted, "request message of " + std::to_string(message.size()) +
                                                           " bytes is too large for the tunnel");
  }
  sync::MutexLock send_lock(cs.send_mu);
  {
    sync::MutexLock lock(cs.mu);
    if (cs.ended) return Error::Eof();
    if (cs.half_closed) return Error::Plain("send after CloseSend");
  }
  ClientToServer frame = FirstRequestFrame(cs.id, message);
  if (Error err = SendFrame(frame)) return err;
  for (std::size_t i = 1, n = tunnelwire::ChunkCount(message.size()); i < n; ++i) {
    {
      // The robot forgets a finished stream; the rest would only be dropped.
      sync::MutexLock lock(cs.mu);
      if (cs.ended) return Error::Eof();
    }
    const std::string_view chunk = tunnelwire::Chunk(message, i);
    frame.set_more_request_data(chunk.data(), chunk.size());
    if (Error err = SendFrame(frame)) return err;
  }
  return {};
}

bool TunnelCore::SendMessageAsync(CallState& cs, std::string_view message, std::function<void(Error)> done) {
  if (message.size() > kChunkSize) return false;
  Error early;
  {
    sync::MutexLock lock(cs.mu);
    if (cs.ended) {
      early = Error::Eof();
    } else if (cs.half_closed) {
      early = Error::Plain("send after CloseSend");
    }
  }
  if (!early) {
    sync::MutexLock lock(mu_);
    if (ended_) early = EndedError();
  }
  if (early) {
    done(early);
    return true;
  }
  transport_->Post(FirstRequestFrame(cs.id, message), [done = std::move(done)](bool ok) {
    done(ok ? Error() : Error::FromStatus(Code::kUnavailable, "tunnel send failed"));
  });
  return true;
}

Error TunnelCore::CloseSend(CallState& cs) {
  sync::MutexLock send_lock(cs.send_mu);
  {
    sync::MutexLock lock(cs.mu);
    if (cs.ended) return Error::Eof();
    if (cs.half_closed) return {};
    cs.half_closed = true;
  }
  return SendFrame(tunnelwire::HalfCloseFrame(cs.id));
}

void TunnelCore::Abandon(const std::shared_ptr<CallState>& cs, const Error& why, bool drop_queue, bool receiving) {
  // Forgotten before it is seen to end: whatever the robot still sends for
  // this ID is dropped, and an ended call is never in the table.
  Forget(cs->id);
  bool resume;
  {
    sync::MutexLock lock(cs->mu);
    if (cs->ended) return;
    cs->ended = true;
    cs->final_err = why;
    if (drop_queue) cs->ClearLocked();
    resume = DropParkedLocked(*cs);
    cs->assembler.Reset();
    cs->cv.NotifyAll();
  }
  if (resume) ResumeReading();
  cs->Notify();
  const ClientToServer frame = tunnelwire::CancelFrame(cs->id);
  // If the tunnel is gone, so is the robot's stream.
  if (receiving) {
    {
      sync::MutexLock lock(mu_);
      if (ended_) return;
    }
    transport_->Post(frame);
  } else {
    (void)SendFrame(frame);
  }
}

void TunnelCore::End(const rpc::Status& status, std::string_view why) {
  Shutdown(Error::Plain(std::string(why)));
  transport_->Close(status);
}

void TunnelCore::Shutdown(const Error& reason) {
  std::map<int64_t, std::shared_ptr<CallState>> calls;
  Error failed;
  {
    sync::MutexLock lock(mu_);
    if (!ended_) {
      ended_ = true;
      end_reason_ = reason;
    }
    calls.swap(calls_);
    failed = EndedError();
  }
  for (auto& [id, cs] : calls) {
    {
      sync::MutexLock lock(cs->mu);
      if (cs->ended) continue;
      cs->ended = true;
      cs->final_err = failed;
      DropParkedLocked(*cs);  // the transport has ended: nothing to resume
      cs->cv.NotifyAll();
    }
    cs->Notify();
  }
}

bool TunnelCore::OnFrame(ServerToClient& frame) {
  std::shared_ptr<CallState> cs;
  {
    sync::MutexLock lock(mu_);
    auto it = calls_.find(frame.stream_id());
    if (it != calls_.end()) cs = it->second;
  }
  // Frames for IDs not in the table belong to calls that already ended
  // here (cancelled, failed); the robot may still be finishing them.
  return !cs || !Deliver(cs, frame);
}

void TunnelCore::OnEnd(const Error& err) {
  const bool eof = err.IsEof();
  Shutdown(eof ? Error::Plain("closed by the robot") : err);
  // The robot stopped sending: finish our end too (a no-op after End).
  transport_->Close(eof ? rpc::Status{} : rpc::Status{Code::kUnavailable, "tunnel ended: " + Err().Text(), nullptr});
  std::function<void()> on_done;
  {
    sync::MutexLock lock(mu_);
    frames_done_ = true;
    done_cv_.NotifyAll();
    on_done = std::move(on_done_);
  }
  if (on_done) on_done();
}

bool TunnelCore::Deliver(const std::shared_ptr<CallState>& cs, ServerToClient& frame) {
  // The last frame of the call: out of the table before it is seen to end.
  if (frame.frame_case() == ServerToClient::kCloseStream) Forget(cs->id);
  Error fault;
  Error overflow;  // this call alone ends; its queue goes
  bool changed = false;
  bool held = false;
  {
    sync::MutexLock lock(cs->mu);
    if (cs->ended) return false;

    // Queues the reassembled message; a full queue parks it and holds the
    // tunnel back until the call's reader makes room or the call ends, or
    // ends this call alone (see the header on flow control).
    auto complete = [&]() RPA_REQUIRES(cs->mu) {
      std::string msg = cs->assembler.Take();
      cs->got_message = true;
      if (!cs->messages.empty() && (cs->messages.size() >= options_.max_queued_messages ||
                                    cs->queued_bytes + msg.size() > options_.max_queued_bytes)) {
        if (options_.overflow == TunnelOptions::Overflow::kEndCall) {
          overflow = Error::FromStatus(Code::kResourceExhausted, "the reader fell behind: more than " +
                                                                     std::to_string(options_.max_queued_bytes) +
                                                                     " bytes of answers waiting");
          return;
        }
        cs->parked = std::move(msg);
        held = true;
        return;
      }
      if (cs->budget && !cs->budget->Take(msg.size(), /*force=*/cs->queued_bytes <= options_.budget_slack)) {
        overflow = Error::FromStatus(Code::kResourceExhausted,
                                     "the reader fell behind while the gateway's buffers are full (" +
                                         std::to_string(cs->queued_bytes) + " bytes of answers waiting)");
        return;
      }
      cs->queued_bytes += msg.size();
      cs->messages.push_back(std::move(msg));
      cs->cv.NotifyAll();
      changed = true;
    };
    auto step = [&](tunnelwire::Assembler::Step st) RPA_REQUIRES(cs->mu) {
      if (st == tunnelwire::Assembler::Step::kMessage) {
        complete();
      } else if (st == tunnelwire::Assembler::Step::kFault) {
        fault = cs->assembler.fault() == tunnelwire::Assembler::Fault::kTooLarge
                    ? Error::FromStatus(Code::kResourceExhausted, cs->assembler.FaultText())
                    : ProtocolFault(cs->assembler.FaultText());
      }
    };

    switch (frame.frame_case()) {
      case ServerToClient::kResponseHeaders:
        if (cs->headers_received) {
          fault = ProtocolFault("received response headers twice");
        } else if (cs->got_message || cs->assembler.assembling()) {
          fault = ProtocolFault("received response headers after a response message");
        } else {
          cs->headers = tunnelwire::MetadataFromWire(frame.response_headers());
          cs->headers_received = true;
          cs->cv.NotifyAll();
          changed = true;
        }
        break;
      case ServerToClient::kResponseMessage:
        // Memory follows what arrives: nothing is reserved for the size.
        step(cs->assembler.Envelope(frame.response_message().size(), frame.mutable_response_message()->mutable_data()));
        break;
      case ServerToClient::kMoreResponseData:
        step(cs->assembler.More(frame.more_response_data()));
        break;
      case ServerToClient::kCloseStream: {
        const auto& close = frame.close_stream();
        cs->trailers = tunnelwire::MetadataFromWire(close.response_trailers());
        if (close.has_status() && close.status().code() != 0) {
          cs->final_err = Error::FromStatus(tunnelwire::StatusFromWire(close.status()));
        } else if (cs->assembler.Close() == tunnelwire::Assembler::Step::kFault) {
          // A truncated message must not pass for a complete call.
          cs->final_err = ProtocolFault(cs->assembler.FaultText());
        }
        cs->assembler.Reset();
        cs->ended = true;
        cs->cv.NotifyAll();
        changed = true;
        break;
      }
      default:
        fault = ProtocolFault("unrecognized frame type");
        break;
    }
  }
  if (overflow) {
    Abandon(cs, overflow, /*drop_queue=*/true, /*receiving=*/true);  // notifies
  } else if (fault) {
    Abandon(cs, fault, /*drop_queue=*/false, /*receiving=*/true);  // notifies
  } else if (changed) {
    cs->Notify();
  }
  return held;
}

}  // namespace detail

// ---- Call ----

Call::Call(std::shared_ptr<detail::TunnelCore> core, std::shared_ptr<detail::CallState> state)
    : core_(std::move(core)), state_(std::move(state)) {}

Call::~Call() { Cancel(); }

int64_t Call::StreamId() const { return state_->id; }
const std::string& Call::Method() const { return state_->method; }

Error Call::Send(std::string_view message) { return core_->SendMessage(*state_, message); }

Error Call::SendMsg(const google::protobuf::MessageLite& msg) {
  std::string bytes;
  if (!msg.SerializeToString(&bytes)) {
    return Error::FromStatus(Code::kInternal, "failed to encode request message for " + state_->method);
  }
  return Send(bytes);
}

bool Call::SendAsync(std::string_view message, std::function<void(rpc::Error)> done) {
  return core_->SendMessageAsync(*state_, message, std::move(done));
}

Error Call::CloseSend() { return core_->CloseSend(*state_); }

void Call::Cancel() {
  core_->Abandon(state_, Error::FromStatus(Code::kCanceled, "call canceled"), /*drop_queue=*/true);
}

Error Call::Header(rpc::Metadata* md, Deadline deadline) {
  auto& cs = *state_;
  sync::MutexLock lock(cs.mu);
  if (!WaitUntil(lock, cs.cv, deadline, [&]() RPA_REQUIRES(cs.mu) { return cs.headers_received || cs.ended; })) {
    return TimedOut();
  }
  if (cs.headers_received) {
    *md = cs.headers;
    return {};
  }
  md->clear();
  return cs.final_err;
}

Error Call::Recv(std::string* message, Deadline deadline) {
  auto& cs = *state_;
  bool resume;
  {
    sync::MutexLock lock(cs.mu);
    if (!WaitUntil(lock, cs.cv, deadline, [&]() RPA_REQUIRES(cs.mu) { return !cs.messages.empty() || cs.ended; })) {
      return TimedOut();
    }
    if (cs.messages.empty()) return cs.final_err ? cs.final_err : Error::Eof();
    cs.PopLocked(message);
    resume = core_->UnparkLocked(cs);
  }
  if (resume) core_->ResumeReading();
  return {};
}

Polled Call::TryHeader(rpc::Metadata* md, rpc::Error* end) {
  auto& cs = *state_;
  sync::MutexLock lock(cs.mu);
  if (cs.headers_received) {
    *md = cs.headers;
    return Polled::kReady;
  }
  if (!cs.ended) return Polled::kEmpty;
  md->clear();
  *end = cs.final_err;
  return Polled::kEnded;
}

Polled Call::TryRecv(std::string* message, rpc::Error* end) {
  auto& cs = *state_;
  bool resume;
  {
    sync::MutexLock lock(cs.mu);
    if (cs.messages.empty()) {
      if (!cs.ended) return Polled::kEmpty;
      *end = cs.final_err ? cs.final_err : Error::Eof();
      return Polled::kEnded;
    }
    cs.PopLocked(message);
    resume = core_->UnparkLocked(cs);
  }
  if (resume) core_->ResumeReading();
  return Polled::kReady;
}

Error Call::RecvMsg(google::protobuf::MessageLite* msg, Deadline deadline) {
  std::string bytes;
  if (Error err = Recv(&bytes, deadline)) return err;
  if (!msg->ParseFromString(bytes)) {
    return Error::FromStatus(Code::kInternal, "failed to decode response message of " + state_->method);
  }
  return {};
}

Error Call::Finish(Deadline deadline) {
  auto& cs = *state_;
  for (;;) {
    {
      sync::MutexLock lock(cs.mu);
      cs.ClearLocked();
      if (!detail::TunnelCore::DropParkedLocked(cs)) {
        if (cs.ended) return cs.final_err;
        if (!WaitUntil(lock, cs.cv, deadline,
                       [&]() RPA_REQUIRES(cs.mu) { return !cs.messages.empty() || cs.parked || cs.ended; })) {
          return TimedOut();
        }
        continue;
      }
    }
    core_->ResumeReading();
  }
}

rpc::Metadata Call::Trailer() const {
  sync::MutexLock lock(state_->mu);
  return state_->trailers;
}

bool Call::Done() const {
  sync::MutexLock lock(state_->mu);
  return state_->ended;
}

std::size_t Call::Queued() const {
  sync::MutexLock lock(state_->mu);
  return state_->messages.size();
}

void Call::SetOnEvent(std::function<void()> fn) {
  {
    sync::MutexLock lock(state_->mu);
    state_->on_event = std::move(fn);
  }
  state_->Notify();
}

// ---- Tunnel ----

Tunnel::Tunnel(std::shared_ptr<detail::TunnelCore> core) : core_(std::move(core)) {}

std::shared_ptr<Tunnel> Tunnel::Start(std::shared_ptr<FrameTransport> transport, TunnelOptions options) {
  auto core = std::make_shared<detail::TunnelCore>(std::move(transport), options);
  std::shared_ptr<Tunnel> tunnel(new Tunnel(core));
  // The transport holds the core only weakly, never the Tunnel.
  core->StartReceiving();
  return tunnel;
}

Tunnel::~Tunnel() { core_->End(rpc::Status{Code::kUnavailable, "tunnel closed", nullptr}, "tunnel closed"); }

Error Tunnel::NewCall(std::string_view method, const rpc::Metadata& headers, std::shared_ptr<Call>* call) {
  std::shared_ptr<detail::CallState> state;
  if (Error err = core_->Open(method, headers, &state)) return err;
  call->reset(new Call(core_, std::move(state)));
  return {};
}

void Tunnel::End(const rpc::Status& status, std::string_view why) { core_->End(status, why); }
bool Tunnel::Done() const { return core_->Done(); }
Error Tunnel::Err() const { return core_->Err(); }
bool Tunnel::Wait(Deadline deadline) const { return core_->Wait(deadline); }
std::size_t Tunnel::OpenCalls() const { return core_->OpenCalls(); }
void Tunnel::SetOnDone(std::function<void()> fn) { core_->SetOnDone(std::move(fn)); }

Error Invoke(Tunnel& tunnel, std::string_view method, const google::protobuf::MessageLite& request,
             google::protobuf::MessageLite* response, const rpc::Metadata& headers, Deadline deadline) {
  std::shared_ptr<Call> call;
  if (Error err = tunnel.NewCall(method, headers, &call)) return err;
  auto timed_out = [](const Error& e) { return e.status() && e.status()->code == Code::kDeadlineExceeded; };
  // A send that meets the call's end (Eof) leaves the reason to Finish.
  if (Error err = call->SendMsg(request); err && !err.IsEof()) return err;
  if (Error err = call->CloseSend(); err && !err.IsEof()) return err;
  Error got = call->RecvMsg(response, deadline);
  if (timed_out(got)) {
    call->Cancel();
    return got;
  }
  Error fin = call->Finish(deadline);
  if (timed_out(fin)) call->Cancel();
  if (fin) return fin;
  if (got.IsEof()) return Error::FromStatus(Code::kInternal, "no response message for unary call " + call->Method());
  return got;
}

}  // namespace rpa::tunnelclient
