// The operators' calls joined to shared sessions: the gRPC AttachSession
// reactor (Member) and the client of another transport (ClientMember),
// each admitted, seated in its session's hub (hub_session.h) and audited.

#include "gateway/hub.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <deque>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

#include "cloud/robot_pty.pb.h"
#include "gateway/admission.h"
#include "gateway/audit.h"
#include "gateway/headers.h"
#include "gateway/hub_recording.h"
#include "gateway/hub_session.h"
#include "log/log.h"
#include "rpc/byte_buffer.h"
#include "rpc/grpc_status.h"
#include "rpc/reactor_lifetime.h"
#include "sync/sync.h"
#include "sys/hex.h"
#include "tunnelclient/tunnel.h"

namespace rpa::gateway {
namespace hub {

using robot_pty::PtyMsg;
using rpc::Code;
using rpc::Error;

// One operator's AttachSession call. It keeps itself until OnDone
// (rpc::ReactorLifetime); the hub holds it while it is joined.
class Member final : public grpc::ServerGenericBidiReactor, public Viewer, public std::enable_shared_from_this<Member> {
 public:
  // `auth`: the check of the listener the call came in on.
  Member(grpc::GenericCallbackServerContext* ctx, std::shared_ptr<Shared> shared, const OperatorAuth& auth)
      : ctx_(ctx),
        shared_(std::move(shared)),
        auth_(auth),
        peer_(ctx->peer()),
        since_(std::chrono::system_clock::now()),
        deadline_(ctx->deadline()) {}

  static Member* Create(grpc::GenericCallbackServerContext* ctx, std::shared_ptr<Shared> shared,
                        const OperatorAuth& auth) {
    auto m = std::make_shared<Member>(ctx, std::move(shared), auth);
    {
      sync::MutexLock lock(m->mu_);
      m->life_.Keep(m);
    }
    m->Begin();
    return m.get();
  }

  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnCancel() override;
  void OnDone() override;

  // From the hub: one DATA message to the operator.
  void Write(std::string data) override;
  // From the hub: the previous input has been taken; read the next.
  void ReadNext() override {
    Enter([&] { StartRead(&in_); });
  }
  // Ends the call (the first end counts).
  void End(grpc::Status status) override RPA_EXCLUDES(mu_);
  // Gives back its places in its operator's and its robot's counts (once).
  void ReleaseCounts() RPA_EXCLUDES(mu_);
  // From the hub, as it seats this call (under the hub's lock): from here
  // on the hub may write to it, and the completions find their way back.
  void SetHub(std::shared_ptr<Hub> hub) override RPA_EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    hub_ = std::move(hub);
  }

  const std::string& identity() const override { return identity_; }
  const std::string& policy_name() const override { return policy_name_; }
  const std::string& peer() const override { return peer_; }
  // What its calls are counted under (OperatorCalls::Key).
  const std::string& operator_key() const override { return operator_key_; }
  // Decided before the hub seats the call.
  bool read_only() const override { return read_only_.load(std::memory_order_acquire); }
  bool may_close() const override { return may_close_.load(std::memory_order_acquire); }
  SystemTime since() const override { return since_; }
  std::weak_ptr<Viewer> WeakViewer() override { return weak_from_this(); }
  bool wants_history() const override { return history_; }
  const std::string& transfer() const override { return transfer_; }

 private:
  void Begin();
  void First(const std::string& bytes);
  void JoinHub(const HeaderList& headers, const std::string& session);
  std::shared_ptr<Hub> hub() RPA_EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    return hub_;
  }

  // Runs `op` (a Start* call) unless the call is finishing; a Finish asked
  // for meanwhile waits until `op` has returned.
  template <class Op>
  bool Enter(Op op) RPA_EXCLUDES(mu_) {
    return life_.Enter(op, [this](grpc::Status st) { Finish(std::move(st)); });
  }

  grpc::GenericCallbackServerContext* const ctx_;  // valid until OnDone
  const std::shared_ptr<Shared> shared_;
  const OperatorAuth& auth_;
  const std::string peer_;
  const SystemTime since_;
  const SystemTime deadline_;  // the operator's, kept (ctx_ goes at OnDone)
  std::string identity_;       // set before any other thread sees this call
  std::string policy_name_;    // likewise: whose rights it has (access.h)
  std::string operator_key_;   // likewise: what its calls are counted under
  HeaderList headers_;         // likewise
  AdmittedCall admitted_;      // likewise: admitted so far (its places are places_)
  bool history_ = false;       // likewise: the scroll-back is asked for
  std::string transfer_;       // likewise: what its client says it transfers

  std::atomic<bool> read_only_{false};
  std::atomic<bool> may_close_{true};

  grpc::ByteBuffer in_;   // gRPC's between StartRead and OnReadDone
  grpc::ByteBuffer out_;  // gRPC's between StartWrite and OnWriteDone

  sync::Mutex mu_;
  std::shared_ptr<Hub> hub_ RPA_GUARDED_BY(mu_);
  bool first_ RPA_GUARDED_BY(mu_) = true;  // the ATTACH message is still to come
  bool cancelled_ RPA_GUARDED_BY(mu_) = false;
  bool read_eof_ RPA_GUARDED_BY(mu_) = false;  // the operator's reads ended without a cancel seen
  std::string robot_ RPA_GUARDED_BY(mu_) = "-";
  std::string robot_name_ RPA_GUARDED_BY(mu_);
  std::string session_hex_ RPA_GUARDED_BY(mu_);
  std::string right_ RPA_GUARDED_BY(mu_);  // "shell", or "view" for a viewer
  bool denied_ RPA_GUARDED_BY(mu_) = false;
  std::atomic<uint64_t> bytes_in_{0}, bytes_out_{0};  // message bytes from and to the operator
  CallPlaces places_ RPA_GUARDED_BY(mu_);             // in its operator's and its robot's counts
  grpc::StatusCode final_code_ RPA_GUARDED_BY(mu_) = grpc::StatusCode::UNKNOWN;
  // Under mu_ (Enter takes it itself).
  rpc::ReactorLifetime<Member, grpc::Status> life_{mu_};
};

// ---------------------------------------------------------------- Member

void Member::Begin() {
  // Admitted as any operator call is; the robot is looked up and the right
  // checked once the ATTACH has come (JoinHub).
  CallRequest request{std::string(kAttachSessionMethod), peer_, ClientMetadata(*ctx_), ctx_, {}, {}};
  Admission a = shared_->admission.Admit(request, auth_, Reach::kRobotLater);
  identity_ = a.facts.identity;
  {
    sync::MutexLock lock(mu_);
    robot_ = a.facts.robot;
  }
  if (!a.ok()) return End(std::move(a.status));
  policy_name_ = a.call.policy_name;
  operator_key_ = a.call.operator_key;
  for (const auto& [key, value] : a.call.headers) {
    if (key == kHistoryKey) {  // the hub's, never for the robot
      history_ = history_ || value == "1";
      continue;
    }
    if (key == kTransferKey) {  // likewise
      transfer_ = LogSafe(value, 512);
      continue;
    }
    headers_.emplace_back(key, value);
  }
  {
    sync::MutexLock lock(mu_);
    places_ = std::move(a.call.places);
  }
  admitted_ = std::move(a.call);
  Enter([&] { StartRead(&in_); });  // the ATTACH message
}

void Member::OnReadDone(bool ok) {
  bool first;
  {
    sync::MutexLock lock(mu_);
    first = first_;
    first_ = false;
  }
  if (!ok) {
    // The operator sends no more: it leaves, as the robot's attach would
    // end on a half-close; a cancel shows in OnCancel too.
    if (auto h = hub()) h->Leave(this);
    if (ctx_->IsCancelled()) return End(OperatorCalls::Cancelled(deadline_));
    {
      sync::MutexLock lock(mu_);
      read_eof_ = true;
    }
    return End(grpc::Status(grpc::StatusCode::UNKNOWN, "EOF"));
  }
  const std::string bytes = rpc::TakeBytes(&in_);
  bytes_in_.fetch_add(bytes.size(), std::memory_order_relaxed);
  if (first) return First(bytes);
  if (auto h = hub()) h->Input(this, bytes);
}

void Member::First(const std::string& bytes) {
  // Refused as the robot refuses them, before any hub is involved.
  PtyMsg m;
  auto refuse = [&](std::string text) { End(grpc::Status(grpc::StatusCode::UNKNOWN, std::move(text))); };
  if (!m.ParseFromString(bytes)) {
    return End(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "not a robot_pty.PtyMsg"));
  }
  if (m.type() != PtyMsg::ATTACH) return refuse("Not ATTACH TYPE");
  if (!m.has_sessionid()) return refuse("No Sessionid");
  if (m.sessionid().size() != 16) {
    return refuse("invalid UUID (got " + std::to_string(m.sessionid().size()) + " bytes)");
  }
  shared_->pool.Post([self = shared_from_this(), session = m.sessionid()] { self->JoinHub(self->headers_, session); });
}

// On the pool: the rest of the admission (the robot, the right, its
// counts), then join the session's hub or open one.
void Member::JoinHub(const HeaderList& headers, const std::string& session) {
  {
    sync::MutexLock lock(mu_);
    if (cancelled_ || life_.finishing()) return;
  }
  Admission a = shared_->admission.AdmitRobot(admitted_, auth_);
  {
    sync::MutexLock lock(mu_);
    robot_ = a.facts.robot;
    robot_name_ = a.facts.robot_name;
    session_hex_ = SessionText(session);
    if (a.facts.right) right_ = RightName(*a.facts.right);
    denied_ = a.facts.denied;
    // Given back with the others (also when the end came meanwhile: then
    // at OnDone).
    places_.Add(std::move(a.call.places));
  }
  if (!a.ok()) return End(std::move(a.status));
  const RobotInfo& info = a.call.robot;
  std::shared_ptr<tunnelclient::AcceptedTunnel> tunnel = std::move(a.call.tunnel);
  auto fail = [&](const Error& err) { End(rpc::ToGrpc(err)); };
  read_only_.store(a.call.read_only, std::memory_order_release);
  may_close_.store(a.call.may_close, std::memory_order_release);
  if (const auto pause = shared_->RejoinPause(operator_key_, info.machine_id, session); pause.count() > 0) {
    return End(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                            "operator stopped reading: dropped from this session, may join it again in " +
                                std::to_string((pause.count() + 999) / 1000) + "s"));
  }
  rpc::Metadata md;
  if (Error err = RequestHeadersForRobot(headers, &md)) return fail(err);
  bool created = false;
  auto h = shared_->Join(info.machine_id, tunnel->Seq(), session, shared_from_this(), &created);
  if (created) h->Open(tunnel, md);
  tunnel.reset();
  bool cancelled;  // the hub has seated this call (SetHub)
  {
    sync::MutexLock lock(mu_);
    cancelled = cancelled_ || life_.finishing();
  }
  if (cancelled) return h->Leave(this);
  h->Serve(this);  // the scroll-back, when it asked for it
  ReadNext();
}

void Member::Write(std::string data) {
  bytes_out_.fetch_add(data.size(), std::memory_order_relaxed);
  PtyMsg m;
  m.set_type(PtyMsg::DATA);
  m.set_data(std::move(data));
  grpc::Slice slice(Encode(m));
  if (!Enter([&] {
        out_ = grpc::ByteBuffer(&slice, 1);
        StartWrite(&out_);
      })) {
    if (auto h = hub()) h->WriteDone(this, false);
  }
}

void Member::OnWriteDone(bool ok) {
  if (auto h = hub()) h->WriteDone(this, ok);
}

void Member::OnCancel() {
  std::shared_ptr<Hub> h;
  {
    sync::MutexLock lock(mu_);
    cancelled_ = true;
    h = hub_;
  }
  if (h) h->Leave(this);
  const grpc::Status cancelled = OperatorCalls::Cancelled(deadline_);
  End(cancelled);
  // The operator's input may have ended first (some clients half-close just
  // before they reset the call, and a cancel may fail the outstanding read
  // before it shows here): the end that read decided ("EOF") never reached
  // the operator, so the audit names the cancel.
  sync::MutexLock lock(mu_);
  if (read_eof_ && final_code_ == grpc::StatusCode::UNKNOWN) final_code_ = cancelled.error_code();
}

void Member::End(grpc::Status status) {
  std::optional<grpc::Status> now;
  std::shared_ptr<Member> keep;  // until Finish has returned
  {
    sync::MutexLock lock(mu_);
    const grpc::StatusCode code = status.error_code();
    if (!life_.End(std::move(status), &now, &keep)) return;
    final_code_ = code;
  }
  // Not counted from here, before its operator can see it end (as a
  // relayed call).
  ReleaseCounts();
  if (now) Finish(std::move(*now));
}

void Member::ReleaseCounts() {
  CallPlaces held;
  {
    sync::MutexLock lock(mu_);
    held = places_.Take();
  }
  held.Release();
}

void Member::OnDone() {
  std::shared_ptr<Member> self;
  std::shared_ptr<Hub> h = hub();
  const std::string recording = h ? h->RecordingPath() : std::string();
  {
    sync::MutexLock lock(mu_);
    AuditRecord r;
    r.identity = identity_;
    r.robot = robot_;
    r.robot_name = robot_name_;
    r.method = kAttachSessionMethod;
    r.code = final_code_;
    r.source = peer_;
    r.session = session_hex_;
    if (!right_.empty()) r.right = right_;
    r.denied = denied_;
    r.recording = recording;
    r.bytes_in = bytes_in_.load(std::memory_order_relaxed);
    r.bytes_out = bytes_out_.load(std::memory_order_relaxed);
    r.started = since_;
    Audit(r);
    self = life_.Release();
    h = std::move(hub_);
  }
  ReleaseCounts();  // those counted after the end was decided
  // Gone for good (a cancel the hub has not heard of yet).
  if (h) h->Leave(this);
}

// ---------------------------------------------------------------- ClientMember

// An operator of another transport (HubClient). It is admitted as Member
// is (JoinHub) and audited as one attach when it ends.
class ClientMember final : public Viewer, public HubAttachment, public std::enable_shared_from_this<ClientMember> {
 public:
  ClientMember(std::shared_ptr<Shared> shared, HubJoin join, std::weak_ptr<HubClient> client)
      : shared_(std::move(shared)),
        join_(std::move(join)),
        client_(std::move(client)),
        since_(std::chrono::system_clock::now()),
        operator_key_(OperatorCalls::Key(join_.identity, join_.peer)) {}

  // On the pool: the admission, then the hub.
  void Begin();

  void Write(std::string data) override {
    bytes_out_.fetch_add(data.size(), std::memory_order_relaxed);
    if (auto c = client_.lock()) return c->Output(std::move(data));
    if (auto h = hub()) h->WriteDone(this, false);
  }
  void ReadNext() override {
    if (auto c = client_.lock()) c->InputTaken();
  }
  void End(grpc::Status status) override RPA_EXCLUDES(mu_);
  void SetHub(std::shared_ptr<Hub> hub) override RPA_EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    hub_ = std::move(hub);
  }
  const std::string& identity() const override { return join_.identity; }
  const std::string& operator_key() const override { return operator_key_; }
  const std::string& policy_name() const override { return join_.policy_name; }
  const std::string& peer() const override { return join_.peer; }
  bool read_only() const override { return read_only_.load(std::memory_order_acquire); }
  bool may_close() const override { return may_close_.load(std::memory_order_acquire); }
  SystemTime since() const override { return since_; }
  std::weak_ptr<Viewer> WeakViewer() override { return weak_from_this(); }

  void Input(std::string message) override {
    bytes_in_.fetch_add(message.size(), std::memory_order_relaxed);
    if (auto h = hub()) h->Input(this, message);
  }
  void Written(bool ok) override {
    if (auto h = hub()) h->WriteDone(this, ok);
  }
  void Leave() override {
    if (auto h = hub()) h->Leave(this);
    End(grpc::Status(grpc::StatusCode::CANCELLED, "operator went away"));
  }

 private:
  std::shared_ptr<Hub> hub() RPA_EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    return hub_;
  }

  const std::shared_ptr<Shared> shared_;
  const HubJoin join_;
  const std::weak_ptr<HubClient> client_;
  const SystemTime since_;
  const std::string operator_key_;  // what its calls are counted under
  std::atomic<bool> read_only_{false};
  std::atomic<bool> may_close_{true};
  std::atomic<uint64_t> bytes_in_{0}, bytes_out_{0};

  sync::Mutex mu_;
  std::shared_ptr<Hub> hub_ RPA_GUARDED_BY(mu_);
  bool ended_ RPA_GUARDED_BY(mu_) = false;
  std::string robot_ RPA_GUARDED_BY(mu_);
  std::string robot_name_ RPA_GUARDED_BY(mu_);
  std::string right_ RPA_GUARDED_BY(mu_);
  bool denied_ RPA_GUARDED_BY(mu_) = false;
  CallPlaces places_ RPA_GUARDED_BY(mu_);
};

void ClientMember::Begin() {
  {
    sync::MutexLock lock(mu_);
    robot_ = LogSafe(join_.robot, 128);
  }
  if (join_.session.size() != 16) {
    return End(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "a session id is 16 bytes"));
  }
  // Admitted as any operator call is, as the operator the browser's
  // sign-in named.
  CallRequest request{std::string(kAttachSessionMethod),
                      join_.peer,
                      {{std::string(kRobotKey), join_.robot}},
                      nullptr,
                      join_.identity,
                      join_.policy_name};
  if (join_.view_only) request.metadata.emplace_back(kViewOnlyKey, "true");
  Admission a = shared_->admission.Admit(request, shared_->auth, Reach::kRobot);
  {
    sync::MutexLock lock(mu_);
    robot_ = a.facts.robot;
    robot_name_ = a.facts.robot_name;
    if (a.facts.right) right_ = RightName(*a.facts.right);
    denied_ = a.facts.denied;
    places_ = std::move(a.call.places);
  }
  if (!a.ok()) return End(std::move(a.status));
  const RobotInfo& info = a.call.robot;
  std::shared_ptr<tunnelclient::AcceptedTunnel> tunnel = std::move(a.call.tunnel);
  const bool shell = !a.call.read_only;
  read_only_.store(a.call.read_only, std::memory_order_release);
  may_close_.store(a.call.may_close, std::memory_order_release);
  // The pause of one that was dropped from the session for not reading, as
  // for a gRPC attach.
  if (const auto pause = shared_->RejoinPause(operator_key_, info.machine_id, join_.session); pause.count() > 0) {
    return End(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                            "operator stopped reading: dropped from this session, may join it again in " +
                                std::to_string((pause.count() + 999) / 1000) + "s"));
  }
  bool gone;
  {
    sync::MutexLock lock(mu_);
    gone = ended_;
  }
  // The client left while it was being admitted: the places go back.
  if (gone) return End(grpc::Status(grpc::StatusCode::CANCELLED, "operator went away"));
  bool created = false;
  auto h = shared_->Join(info.machine_id, tunnel->Seq(), join_.session, shared_from_this(), &created);
  if (created) h->Open(tunnel, rpc::Metadata{});
  tunnel.reset();
  bool ended;
  {
    sync::MutexLock lock(mu_);
    ended = ended_;
  }
  if (ended) return End(grpc::Status(grpc::StatusCode::CANCELLED, "operator went away"));  // leaves the seat
  if (auto c = client_.lock()) {
    c->Joined(!shell);
    c->InputTaken();
  } else {
    Leave();
  }
}

void ClientMember::End(grpc::Status status) {
  std::shared_ptr<Hub> h;
  CallPlaces held;
  bool first;
  {
    sync::MutexLock lock(mu_);
    first = !ended_;
    ended_ = true;
    // Also on a later call: places taken by an admission that was still
    // running when the client went away.
    held = places_.Take();
    h = std::move(hub_);
  }
  held.Release();
  if (h) h->Leave(this);
  if (!first) return;
  const std::string recording = h ? h->RecordingPath() : std::string();
  const std::string session = SessionText(join_.session);
  {
    sync::MutexLock lock(mu_);
    AuditRecord r;
    r.identity = join_.identity;
    r.robot = robot_;
    r.robot_name = robot_name_;
    r.method = kAttachSessionMethod;
    r.code = status.error_code();
    r.source = join_.peer;
    r.session = session;
    if (!right_.empty()) r.right = right_;
    r.denied = denied_;
    r.recording = recording;
    r.bytes_in = bytes_in_.load(std::memory_order_relaxed);
    r.bytes_out = bytes_out_.load(std::memory_order_relaxed);
    r.started = since_;
    Audit(r);
  }
  if (auto c = client_.lock()) c->Ended(status);
}

}  // namespace hub

// ---------------------------------------------------------------- Hubs

grpc::ServerGenericBidiReactor* Hubs::CreateReactor(grpc::GenericCallbackServerContext* ctx, const OperatorAuth* auth) {
  return hub::Member::Create(ctx, shared_, auth != nullptr ? *auth : shared_->auth);
}

std::shared_ptr<HubAttachment> Hubs::Attach(HubJoin join, std::weak_ptr<HubClient> client) {
  auto m = std::make_shared<hub::ClientMember>(shared_, std::move(join), std::move(client));
  shared_->pool.Post([m] { m->Begin(); });
  return m;
}

}  // namespace rpa::gateway
