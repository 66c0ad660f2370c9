#include "gateway/relay.h"

#include <grpcpp/grpcpp.h>

#include <optional>
#include <utility>

#include "gateway/audit.h"
#include "gateway/call_counts.h"
#include "gateway/headers.h"
#include "log/log.h"
#include "rpc/byte_buffer.h"
#include "rpc/grpc_status.h"
#include "rpc/reactor_lifetime.h"
#include "sync/sync.h"
#include "tunnelclient/tunnel.h"

namespace rpa::gateway {
namespace detail {

// The open calls, for the watchdog.
class Calls {
 public:
  void Add(std::weak_ptr<Relay> relay) RPA_EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    open_.emplace(++next_, std::move(relay));
  }
  std::vector<std::shared_ptr<Relay>> Open() RPA_EXCLUDES(mu_) {
    std::vector<std::shared_ptr<Relay>> out;
    sync::MutexLock lock(mu_);
    out.reserve(open_.size());
    // A call stays listed until it is gone, also after its end while a
    // step of it is still stuck in the robot's tunnel.
    for (auto it = open_.begin(); it != open_.end();) {
      if (auto r = it->second.lock()) {
        out.push_back(std::move(r));
        ++it;
      } else {
        it = open_.erase(it);
      }
    }
    return out;
  }
  // Waits `d`; false once stopped.
  bool Sleep(std::chrono::milliseconds d) RPA_EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    cv_.WaitUntil(lock, std::chrono::steady_clock::now() + d, [&]() RPA_REQUIRES(mu_) { return stop_; });
    return !stop_;
  }
  void Stop() RPA_EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    stop_ = true;
    cv_.NotifyAll();
  }

 private:
  sync::Mutex mu_;
  sync::CondVar cv_;
  std::map<uint64_t, std::weak_ptr<Relay>> open_ RPA_GUARDED_BY(mu_);
  uint64_t next_ RPA_GUARDED_BY(mu_) = 0;
  bool stop_ RPA_GUARDED_BY(mu_) = false;
};

}  // namespace detail

namespace {

using rpc::Code;
using rpc::Error;
using rpc::ToGrpc;

}  // namespace

namespace detail {

// One relayed call. Lifetime (rpc::ReactorLifetime): it keeps itself until
// OnDone; pool jobs and the tunnelled call's event hook hold it or a weak
// reference, and check that it is not finishing before touching gRPC.
class Relay final : public grpc::ServerGenericBidiReactor, public std::enable_shared_from_this<Relay> {
  using FinalStatus = std::pair<grpc::Status, HeaderList>;  // status and trailers

 public:
  Relay(grpc::GenericCallbackServerContext* ctx, WorkerPool& pool, const Settings& settings,
        std::shared_ptr<Calls> calls, Hubs* hubs)
      : ctx_(ctx),
        pool_(pool),
        settings_(settings),
        calls_(std::move(calls)),
        method_(ctx->method()),
        peer_(ctx->peer()),
        deadline_(ctx->deadline()),
        hubs_(method_ == kCloseSessionMethod ? hubs : nullptr) {}

  static Relay* Create(grpc::GenericCallbackServerContext* ctx, WorkerPool& pool, const CallAdmission& admission,
                       const OperatorAuth& auth, const Settings& settings, const std::shared_ptr<Calls>& calls,
                       Hubs* hubs) {
    auto r = std::make_shared<Relay>(ctx, pool, settings, calls, hubs);
    {
      sync::MutexLock lock(r->mu_);
      r->life_.Keep(r);
    }
    r->Begin(admission, auth);
    return r.get();
  }

  void OnReadDone(bool ok) override {
    std::shared_ptr<tunnelclient::Call> call;
    {
      sync::MutexLock lock(mu_);
      call = call_;
    }
    if (!ok) {  // the operator sends no more (or the call is over)
      if (call) PostForRobot([call] { (void)call->CloseSend(); });
      return;
    }
    auto bytes = std::make_shared<std::string>(rpc::TakeBytes(&in_));
    bytes_in_.fetch_add(bytes->size(), std::memory_order_relaxed);
    if (hubs_ != nullptr) {
      sync::MutexLock lock(mu_);
      close_request_ = *bytes;  // for the session hubs, once the robot has said yes
    }
    // Straight into the tunnel where it can go without waiting (the usual
    // case: a keystroke, a window change); the next read starts once it has.
    if (call->SendAsync(*bytes, [self = shared_from_this()](const Error& err) {
          if (!err) self->Enter([&] { self->StartRead(&self->in_); });
        })) {
      return;
    }
    PostForRobot([self = shared_from_this(), call, bytes] {
      // An ended call (Eof) or a lost tunnel shows in the robot's side of
      // the relay, which ends the operator's call with its status.
      self->Blocking(true, bytes->size());
      const bool failed = static_cast<bool>(call->Send(*bytes));
      self->Blocking(false, 0);
      if (failed) return;
      self->Enter([&] { self->StartRead(&self->in_); });
    });
  }

  void OnSendInitialMetadataDone(bool ok) override { WriteDone(ok); }
  void OnWriteDone(bool ok) override { WriteDone(ok); }

  // Around a step that may block in the robot's tunnel, sending `bytes`.
  // It may take the robot stall time, and a second more for every frame.
  void Blocking(bool on, size_t bytes) RPA_EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    blocked_until_ = on ? std::chrono::steady_clock::now() + settings_.robot_stall +
                              std::chrono::seconds(bytes / tunnelclient::kChunkSize)
                        : std::chrono::steady_clock::time_point();
  }

  // Called by the watchdog: ends the robot's tunnel if it has taken nothing
  // of this call for the robot stall time (a robot that does not read its
  // tunnel holds threads of the pool, and nothing of its will move again);
  // ends the call if its operator has not taken a message for the operator
  // stall time while more wait in the tunnel.
  void CheckStall(std::chrono::steady_clock::time_point now) RPA_EXCLUDES(mu_) {
    std::shared_ptr<tunnelclient::AcceptedTunnel> deaf;
    {
      sync::MutexLock lock(mu_);
      if (blocked_until_ != std::chrono::steady_clock::time_point() && now >= blocked_until_) {
        deaf = tunnel_.lock();
        blocked_until_ = {};
      }
    }
    if (deaf) {
      log::Printf(
          "robot %s: a send into its tunnel did not complete within %dms (and a second per frame); "
          "ending its tunnel",
          robot_for_log(), static_cast<int>(settings_.robot_stall.count()));
      const std::string why = "the robot did not take what was sent into its tunnel (--robot-stall " +
                              std::to_string(settings_.robot_stall.count()) + "ms)";
      deaf->End(rpc::Status{Code::kUnavailable, why, nullptr}, why);
      return;
    }
    std::shared_ptr<tunnelclient::Call> call;
    {
      sync::MutexLock lock(mu_);
      if (life_.finishing() || !writing_ || !call_ || now - write_since_ < settings_.operator_stall) return;
      if (call_->Queued() == 0) return;
      call = call_;
      broken_ = true;
    }
    log::Printf("robot %s: operator %s stopped reading %s for %dms; call ended", robot_for_log(), LogSafe(identity_),
                LogSafe(method_, 128), static_cast<int>(settings_.operator_stall.count()));
    End(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                     "operator stopped reading: the robot's answers waited " +
                         std::to_string(settings_.operator_stall.count()) +
                         "ms (--operator-stall); the call was ended so the robot's other calls go on"),
        {});
    // Its queued answers go, and the tunnel reads on.
    PostForRobot([call] { call->Cancel(); });
  }

  void OnCancel() override {
    std::shared_ptr<tunnelclient::Call> call;
    {
      sync::MutexLock lock(mu_);
      cancelled_ = true;
      call = call_;
    }
    // Cancelling sends a frame into the tunnel: not on gRPC's thread.
    if (call) PostForRobot([call] { call->Cancel(); });
    // The operator's side ends now, whatever the robot's side waits on.
    End(OperatorCalls::Cancelled(deadline_), {});
  }

  void OnDone() override {
    std::shared_ptr<Relay> self;
    {
      sync::MutexLock lock(mu_);
      AuditRecord r;
      r.identity = identity_;
      r.robot = robot_;
      r.robot_name = robot_name_;
      r.method = method_;
      r.code = final_code_;
      r.source = peer_;
      if (needs_right_) r.right = RightName(right_);
      r.denied = denied_;
      r.bytes_in = bytes_in_.load(std::memory_order_relaxed);
      r.bytes_out = bytes_out_.load(std::memory_order_relaxed);
      r.started = started_;
      Audit(r);
      self = life_.Release();
    }
    ReleaseCounts();  // those counted after the end was decided
  }

 private:
  // Admission (admission.h), then the call is opened in the robot's tunnel
  // on the pool.
  void Begin(const CallAdmission& admission, const OperatorAuth& auth) {
    CallRequest request{method_, peer_, ClientMetadata(*ctx_), ctx_, {}, {}};
    Admission a = admission.Admit(request, auth, Reach::kRobot);
    identity_ = a.facts.identity;
    policy_name_ = a.call.policy_name;
    {
      sync::MutexLock lock(mu_);
      robot_ = a.facts.robot;
      robot_name_ = a.facts.robot_name;
      if (a.facts.right) right_ = *a.facts.right;
      needs_right_ = a.facts.right.has_value();
      denied_ = a.facts.denied;
    }
    if (!a.ok()) return End(std::move(a.status), {});
    std::shared_ptr<tunnelclient::AcceptedTunnel> tunnel = std::move(a.call.tunnel);
    RobotInfo info = a.call.robot;
    lane_ = info.machine_id;
    calls_->Add(weak_from_this());
    {
      sync::MutexLock lock(mu_);
      places_ = std::move(a.call.places);
      tunnel_ = tunnel;
    }
    PostForRobot([self = shared_from_this(), tunnel, info, headers = std::move(a.call.headers)] {
      self->Open(tunnel, info, headers);
    });
  }

  // Runs `job` on the pool within the robot's share of it. A robot whose
  // share has a long queue already takes nothing: the call ends.
  template <class Job>
  void PostForRobot(Job job) {
    if (pool_.Post(lane_, std::move(job))) return;
    End(grpc::Status(grpc::StatusCode::UNAVAILABLE,
                     "robot " + lane_ + " is not taking the messages sent into its tunnel; try again later"),
        {});
  }

  // On the pool: open the call in the robot's tunnel.
  void Open(const std::shared_ptr<tunnelclient::AcceptedTunnel>& tunnel_in, RobotInfo info, const HeaderList& headers) {
    bool cancelled;
    {
      sync::MutexLock lock(mu_);
      cancelled = cancelled_ || life_.finishing();
    }
    // Gone before its turn came: nothing to open.
    if (cancelled) return End(OperatorCalls::Cancelled(deadline_), {});
    std::shared_ptr<tunnelclient::AcceptedTunnel> tunnel = tunnel_in;
    rpc::Metadata md;
    if (Error err = RequestHeadersForRobot(headers, &md)) return End(ToGrpc(err), {});
    std::shared_ptr<tunnelclient::Call> call;
    Blocking(true, 0);
    Error opened = tunnel->tunnel().NewCall(method_, md, &call);
    Blocking(false, 0);
    if (opened) return End(ToGrpc(opened), {});
    tunnel.reset();
    {
      sync::MutexLock lock(mu_);
      call_ = call;
      cancelled = cancelled_;
    }
    if (cancelled) call->Cancel();
    // Runs once at once, then on every change on the robot's side.
    call->SetOnEvent([weak = weak_from_this(), activity = info.activity] {
      if (activity) activity->Heard();
      if (auto self = weak.lock()) self->Pump();
    });
    Enter([&] { StartRead(&in_); });
  }

  std::string robot_for_log() RPA_EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    return robot_;
  }

  void WriteDone(bool ok) {
    std::shared_ptr<tunnelclient::Call> call;
    {
      sync::MutexLock lock(mu_);
      writing_ = false;
      if (!ok && !broken_) {
        broken_ = true;
        call = call_;
      }
    }
    // The operator is gone: stop the robot's side; its end finishes the call.
    if (call) PostForRobot([call] { call->Cancel(); });
    Pump();
  }

  // Moves what the robot has sent on to the operator: headers first, then
  // one message at a time, then trailers and status. Runs from the call's
  // event hook and after each write; `mu_` makes one poll at a time, so no
  // event is lost (a change after a poll notifies again).
  void Pump() RPA_EXCLUDES(mu_) {
    PumpStep step;
    {
      sync::MutexLock lock(mu_);
      step = PollLocked();
    }
    switch (step.kind) {
      case PumpStep::kNone:
        return;
      case PumpStep::kSendHeaders:
        if (!Enter([&] { StartSendInitialMetadata(); })) WriteDone(false);
        return;
      case PumpStep::kWrite: {
        // While the robot's side has more ready, gRPC may hold this message
        // back to send it together with the next ones (one system call for
        // many small terminal messages); the last one ready goes out at once.
        grpc::WriteOptions options;
        if (step.more) options.set_buffer_hint();
        bytes_out_.fetch_add(out_.Length(), std::memory_order_relaxed);
        if (!Enter([&] { StartWrite(&out_, options); })) WriteDone(false);
        return;
      }
      case PumpStep::kEnd:
        End(std::move(step.status), std::move(step.trailers));
        return;
    }
  }

  // What Pump does once `mu_` is released.
  struct PumpStep {
    enum Kind { kNone, kSendHeaders, kWrite, kEnd } kind = kNone;
    bool more = false;    // for kWrite: another message is ready behind it
    grpc::Status status;  // for kEnd
    HeaderList trailers;  // for kEnd
  };

  // Takes what the robot's side has ready, if the operator's side can take it.
  PumpStep PollLocked() RPA_REQUIRES(mu_) {
    if (life_.finishing() || writing_ || !call_) return {};
    Error err;
    if (broken_ || cancelled_) {
      if (!call_->Done()) return {};
      err = rpc::ErrorFromGrpc(OperatorCalls::Cancelled(deadline_));
    } else if (!headers_sent_) {
      rpc::Metadata md;
      const tunnelclient::Polled got = call_->TryHeader(&md, &err);
      if (got == tunnelclient::Polled::kEmpty) return {};
      if (got == tunnelclient::Polled::kReady) {
        headers_sent_ = true;
        writing_ = true;
        AddMetadata(md, [&](const std::string& k, const std::string& v) { ctx_->AddInitialMetadata(k, v); });
        return {PumpStep::kSendHeaders, false, {}, {}};
      }
    } else {
      std::string msg;
      const tunnelclient::Polled got = call_->TryRecv(&msg, &err);
      if (got == tunnelclient::Polled::kEmpty) return {};
      if (got == tunnelclient::Polled::kReady) {
        grpc::Slice slice(msg);
        out_ = grpc::ByteBuffer(&slice, 1);
        writing_ = true;
        write_since_ = std::chrono::steady_clock::now();
        return {PumpStep::kWrite, call_->Queued() > 0, {}, {}};
      }
    }
    // The robot's call has ended: its trailers and status, as they came.
    return {PumpStep::kEnd, false, err.IsEof() ? grpc::Status::OK : ToGrpc(err), Filtered(call_->Trailer())};
  }

  template <class Add>
  void AddMetadata(const rpc::Metadata& md, Add add) RPA_REQUIRES(mu_) {
    for (const auto& [k, v] : Filtered(md)) add(k, v);
  }

  HeaderList Filtered(const rpc::Metadata& md) RPA_REQUIRES(mu_) {
    std::vector<std::string> dropped;
    HeaderList out = ResponseMetadataForOperator(md, &dropped);
    for (const auto& key : dropped) {
      log::Printf("robot %s: metadata \"%s\" of %s left out: gRPC cannot carry it", robot_, LogSafe(key, 64),
                  LogSafe(method_, 128));
    }
    return out;
  }

  // Runs `op` (a Start* call) unless the call is finishing; a Finish asked
  // for meanwhile waits until `op` has returned.
  template <class Op>
  bool Enter(Op op) RPA_EXCLUDES(mu_) {
    return life_.Enter(op, [this](FinalStatus fin) { DoFinish(std::move(fin)); });
  }

  void End(grpc::Status status, HeaderList trailers) RPA_EXCLUDES(mu_) {
    if (hubs_ != nullptr && status.ok()) {
      std::string robot, request;
      {
        sync::MutexLock lock(mu_);
        robot = robot_;
        request = close_request_;
      }
      hubs_->SessionClosed(robot, request, identity_);
    }
    std::optional<FinalStatus> now;
    std::shared_ptr<Relay> keep;  // until the finish has returned
    {
      sync::MutexLock lock(mu_);
      const grpc::StatusCode code = status.error_code();
      if (!life_.End({std::move(status), std::move(trailers)}, &now, &keep)) return;
      final_code_ = code;
    }
    // The call no longer counts toward the limits from here, before its
    // operator can see it end: an operator whose calls follow one another
    // is never refused for a call it has seen end.
    ReleaseCounts();
    if (now) DoFinish(std::move(*now));
  }

  // Gives back this call's places in its operator's and its robot's counts
  // (once; a place taken after the end was decided goes at OnDone).
  void ReleaseCounts() RPA_EXCLUDES(mu_) {
    CallPlaces held;
    {
      sync::MutexLock lock(mu_);
      held = places_.Take();
    }
    held.Release();
  }

  void DoFinish(FinalStatus fin) {
    for (const auto& [k, v] : fin.second) ctx_->AddTrailingMetadata(k, v);
    Finish(std::move(fin.first));
  }

  grpc::GenericCallbackServerContext* const ctx_;  // valid until OnDone
  WorkerPool& pool_;
  const Settings& settings_;
  const std::shared_ptr<Calls> calls_;
  const std::string method_;
  const std::string peer_;  // the operator's address
  const std::chrono::system_clock::time_point started_ = std::chrono::system_clock::now();
  std::atomic<uint64_t> bytes_in_{0}, bytes_out_{0};  // message bytes from and to the operator
  // The operator's deadline, kept: ctx_ is gone once the call is done, and
  // the pool may still look at it then.
  const std::chrono::system_clock::time_point deadline_;
  // Set in Begin, before any other thread sees this relay.
  Hubs* const hubs_;  // set for CloseSession only
  std::string identity_;
  std::string policy_name_;  // whose rights the call has (access.h)
  std::string lane_;         // the robot's machine id: its share of the pool

  grpc::ByteBuffer in_;   // between StartRead and OnReadDone: gRPC's
  grpc::ByteBuffer out_;  // between StartWrite and OnWriteDone: gRPC's

  sync::Mutex mu_;
  std::string robot_ RPA_GUARDED_BY(mu_) = "-";  // for the audit entry
  std::string robot_name_ RPA_GUARDED_BY(mu_);
  Right right_ RPA_GUARDED_BY(mu_) = Right::kList;
  bool needs_right_ RPA_GUARDED_BY(mu_) = false;  // a robot's: the policy was asked
  bool denied_ RPA_GUARDED_BY(mu_) = false;
  std::shared_ptr<tunnelclient::Call> call_ RPA_GUARDED_BY(mu_);
  bool cancelled_ RPA_GUARDED_BY(mu_) = false;     // the operator's call was cancelled
  bool broken_ RPA_GUARDED_BY(mu_) = false;        // a write to the operator failed
  bool headers_sent_ RPA_GUARDED_BY(mu_) = false;  // the robot's headers have been passed on
  bool writing_ RPA_GUARDED_BY(mu_) = false;       // a write to the operator is outstanding
  grpc::StatusCode final_code_ RPA_GUARDED_BY(mu_) = grpc::StatusCode::UNKNOWN;
  std::string close_request_ RPA_GUARDED_BY(mu_);  // CloseSession's request, for the hubs
  CallPlaces places_ RPA_GUARDED_BY(mu_);          // in its operator's and its robot's counts
  std::chrono::steady_clock::time_point write_since_ RPA_GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point blocked_until_ RPA_GUARDED_BY(mu_);  // a step that may block ends by then
  std::weak_ptr<tunnelclient::AcceptedTunnel> tunnel_ RPA_GUARDED_BY(mu_);
  // Under mu_ (Enter takes it itself).
  rpc::ReactorLifetime<Relay, FinalStatus> life_{mu_};
};

}  // namespace detail

RobotRelay::RobotRelay(WorkerPool& pool, Settings settings, Hubs* hubs)
    : pool_(pool), hubs_(hubs), settings_(settings), calls_(std::make_shared<detail::Calls>()) {
  const auto tick =
      std::min({std::chrono::milliseconds(1000), settings_.operator_stall / 4 + std::chrono::milliseconds(1),
                settings_.robot_stall / 4 + std::chrono::milliseconds(1)});
  watchdog_ = std::thread([calls = calls_, tick] {
    while (calls->Sleep(tick)) {
      const auto now = std::chrono::steady_clock::now();
      for (const auto& relay : calls->Open()) relay->CheckStall(now);
    }
  });
}

RobotRelay::~RobotRelay() {
  calls_->Stop();
  watchdog_.join();
}

grpc::ServerGenericBidiReactor* RobotRelay::Open(grpc::GenericCallbackServerContext* ctx,
                                                 const CallAdmission& admission, const OperatorAuth& auth) {
  return detail::Relay::Create(ctx, pool_, admission, auth, settings_, calls_, hubs_);
}

}  // namespace rpa::gateway
