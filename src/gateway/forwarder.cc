#include "gateway/forwarder.h"

#include <grpcpp/grpcpp.h>

#include <optional>

#include "gateway/headers.h"
#include "gateway/peer.h"
#include "rpc/grpc_status.h"
#include "rpc/reactor_lifetime.h"
#include "log/log.h"
#include "sync/sync.h"
#include "tunnelclient/tunnel.h"

namespace rpa::gateway {
namespace {

using rpc::Code;
using rpc::Error;

using rpc::ToGrpc;

// One relayed call. Lifetime (rpc::ReactorLifetime): it keeps itself until
// OnDone; pool jobs and the tunnelled call's event hook hold it or a weak
// reference, and check that it is not finishing before touching gRPC.
class Relay final : public grpc::ServerGenericBidiReactor, public std::enable_shared_from_this<Relay> {
  using FinalStatus = std::pair<grpc::Status, HeaderList>;  // status and trailers

 public:
  Relay(grpc::GenericCallbackServerContext* ctx, Registry& registry, WorkerPool& pool, Hubs* hubs)
      : ctx_(ctx), registry_(registry), pool_(pool), method_(ctx->method()),
        hubs_(method_ == kCloseSessionMethod ? hubs : nullptr) {}

  static Relay* Create(grpc::GenericCallbackServerContext* ctx, Registry& registry, WorkerPool& pool,
                       const OperatorAuth& auth, Hubs* hubs) {
    auto r = std::make_shared<Relay>(ctx, registry, pool, hubs);
    {
      sync::MutexLock lock(r->mu_);
      r->life_.Keep(r);
    }
    r->Begin(auth);
    return r.get();
  }

  void OnReadDone(bool ok) override {
    std::shared_ptr<tunnelclient::Call> call;
    {
      sync::MutexLock lock(mu_);
      call = call_;
    }
    if (!ok) {  // the operator sends no more (or the call is over)
      pool_.Post([call] { (void)call->CloseSend(); });
      return;
    }
    auto bytes = std::make_shared<std::string>();
    std::vector<grpc::Slice> slices;
    if (in_.Dump(&slices).ok()) {
      for (const auto& s : slices) bytes->append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    in_.Clear();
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
    pool_.Post([self = shared_from_this(), call, bytes] {
      // An ended call (Eof) or a lost tunnel shows in the robot's side of
      // the relay, which ends the operator's call with its status.
      if (call->Send(*bytes)) return;
      self->Enter([&] { self->StartRead(&self->in_); });
    });
  }

  void OnSendInitialMetadataDone(bool ok) override { WriteDone(ok); }
  void OnWriteDone(bool ok) override { WriteDone(ok); }

  void OnCancel() override {
    std::shared_ptr<tunnelclient::Call> call;
    {
      sync::MutexLock lock(mu_);
      cancelled_ = true;
      call = call_;
    }
    // Cancelling sends a frame into the tunnel: not on gRPC's thread.
    if (call) pool_.Post([call] { call->Cancel(); });
  }

  void OnDone() override {
    std::shared_ptr<Relay> self;
    {
      sync::MutexLock lock(mu_);
      Audit(identity_, robot_, method_, final_code_);
      self = life_.Release();
    }
  }

 private:
  void Begin(const OperatorAuth& auth) {
    if (Error err = auth.Authenticate(*ctx_, &identity_)) {
      identity_ = "unauthenticated";
      return End(ToGrpc(err), {});
    }
    NameRelayedOperator(*ctx_, &identity_);  // fleet (peer.h)
    std::vector<std::string> robots;
    HeaderList headers;
    for (const auto& [k, v] : ctx_->client_metadata()) {
      std::string key(k.data(), k.size()), value(v.data(), v.size());
      if (IsFleetKey(key)) continue;  // the gateways' own (peer.h)
      if (key == kRobotKey) robots.push_back(value);
      headers.emplace_back(std::move(key), std::move(value));
    }
    if (robots.size() != 1) {
      return End(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                              robots.empty() ? "no robot named: set the metadata \"robot\" to the machine id or name "
                                               "of the robot to call (ListRobots lists them)"
                                             : "more than one \"robot\" metadata value: name one robot"),
                 {});
    }
    {
      sync::MutexLock lock(mu_);
      robot_ = LogSafe(robots.front(), 128);
    }
    pool_.Post([self = shared_from_this(), selector = robots.front(), headers = std::move(headers)] {
      self->Open(selector, headers);
    });
  }

  // On the pool: find the robot and open the call in its tunnel.
  void Open(const std::string& selector, const HeaderList& headers) {
    bool cancelled;
    {
      sync::MutexLock lock(mu_);
      cancelled = cancelled_;
    }
    // Gone before its turn came: nothing to open.
    if (cancelled) return End(grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled by the operator"), {});
    std::shared_ptr<tunnelclient::AcceptedTunnel> tunnel;
    RobotInfo info;
    if (Error err = registry_.Resolve(selector, &tunnel, &info)) return End(ToGrpc(err), {});
    {
      sync::MutexLock lock(mu_);
      robot_ = info.machine_id;
    }
    rpc::Metadata md;
    if (Error err = RequestHeadersForRobot(headers, &md)) return End(ToGrpc(err), {});
    std::shared_ptr<tunnelclient::Call> call;
    if (Error err = tunnel->tunnel().NewCall(method_, md, &call)) return End(ToGrpc(err), {});
    tunnel.reset();
    {
      sync::MutexLock lock(mu_);
      call_ = call;
      cancelled = cancelled_;
    }
    if (cancelled) call->Cancel();
    // Runs once at once, then on every change on the robot's side.
    call->SetOnEvent([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Pump();
    });
    Enter([&] { StartRead(&in_); });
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
    if (call) pool_.Post([call] { call->Cancel(); });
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
      err = Error::FromStatus(Code::kCanceled, "call cancelled by the operator");
    } else if (!headers_sent_) {
      rpc::Metadata md;
      const tunnelclient::Polled got = call_->TryHeader(&md, &err);
      if (got == tunnelclient::Polled::kEmpty) return {};
      // A call that succeeded without headers still gets (empty) ones.
      if (got == tunnelclient::Polled::kReady || !err) {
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
    {
      sync::MutexLock lock(mu_);
      const grpc::StatusCode code = status.error_code();
      if (!life_.End({std::move(status), std::move(trailers)}, &now)) return;
      final_code_ = code;
    }
    if (now) DoFinish(std::move(*now));
  }

  void DoFinish(FinalStatus fin) {
    for (const auto& [k, v] : fin.second) ctx_->AddTrailingMetadata(k, v);
    Finish(std::move(fin.first));
  }

  grpc::GenericCallbackServerContext* const ctx_;  // valid until OnDone
  Registry& registry_;
  WorkerPool& pool_;
  const std::string method_;
  Hubs* const hubs_;      // set for CloseSession only
  std::string identity_;  // set before any other thread sees this relay

  grpc::ByteBuffer in_;   // between StartRead and OnReadDone: gRPC's
  grpc::ByteBuffer out_;  // between StartWrite and OnWriteDone: gRPC's

  sync::Mutex mu_;
  std::string robot_ RPA_GUARDED_BY(mu_) = "-";  // for the audit entry
  std::shared_ptr<tunnelclient::Call> call_ RPA_GUARDED_BY(mu_);
  bool cancelled_ RPA_GUARDED_BY(mu_) = false;     // the operator's call was cancelled
  bool broken_ RPA_GUARDED_BY(mu_) = false;        // a write to the operator failed
  bool headers_sent_ RPA_GUARDED_BY(mu_) = false;  // the robot's headers have been passed on
  bool writing_ RPA_GUARDED_BY(mu_) = false;       // a write to the operator is outstanding
  int final_code_ RPA_GUARDED_BY(mu_) = static_cast<int>(Code::kUnknown);
  std::string close_request_ RPA_GUARDED_BY(mu_);  // CloseSession's request, for the hubs
  // Under mu_ (Enter takes it itself).
  rpc::ReactorLifetime<Relay, FinalStatus> life_{mu_};
};

}  // namespace

grpc::ServerGenericBidiReactor* Forwarder::CreateReactor(grpc::GenericCallbackServerContext* ctx) {
  if (router_) {  // fleet: a robot another gateway holds
    if (auto* relay = router_->MaybeRelay(ctx, auth_)) return relay;
  }
  if (hubs_ != nullptr && ctx->method() == kAttachSessionMethod) return hubs_->CreateReactor(ctx);
  return Relay::Create(ctx, registry_, pool_, auth_, hubs_);
}

}  // namespace rpa::gateway
