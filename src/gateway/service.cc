#include "gateway/service.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <climits>
#include <deque>
#include <optional>

#include "gateway/audit.h"
#include "gateway/call_counts.h"
#include "gateway/headers.h"
#include "rpc/byte_buffer.h"
#include "rpc/grpc_status.h"
#include "rpc/reactor_lifetime.h"
#include "sync/sync.h"
#include "sys/hex.h"

namespace rpa::gateway {
namespace {

namespace pb = robot_pty::gateway::v1;

constexpr const char* kListMethod = "/robot_pty.gateway.v1.Gateway/ListRobots";
constexpr const char* kWatchMethod = "/robot_pty.gateway.v1.Gateway/WatchRobots";

pb::RobotEvent::Kind ToProtoKind(RobotEvent::Kind k) {
  switch (k) {
    case RobotEvent::Kind::kConnected:
      return pb::RobotEvent::CONNECTED;
    case RobotEvent::Kind::kDisconnected:
      return pb::RobotEvent::DISCONNECTED;
    case RobotEvent::Kind::kSnapshotDone:
      return pb::RobotEvent::SNAPSHOT_DONE;
  }
  return pb::RobotEvent::KIND_UNSPECIFIED;
}

// A page token: kTokenTag and the hex digits of the machine id the page
// ended with.
constexpr std::string_view kTokenTag = "p1.";

std::string EncodePageToken(const std::string& machine_id) { return std::string(kTokenTag) + sys::Hex(machine_id); }

// Empty is the first page. False: not a token this gateway gave out.
bool DecodePageToken(std::string_view token, std::string* after) {
  after->clear();
  if (token.empty()) return true;
  if (token.size() > kTokenTag.size() + 2 * kMaxPageToken || !token.starts_with(kTokenTag)) return false;
  token.remove_prefix(kTokenTag.size());
  if (!sys::FromHex(token, after)) return false;
  return !after->empty() && IsUtf8(*after);
}

bool Matches(const RobotInfo& r, const std::string& prefix) {
  return r.machine_id.starts_with(prefix) || r.name.starts_with(prefix);
}

// One WatchRobots call. The registry holds it (as a RobotWatcher) from
// Subscribe until it ends; it keeps itself until OnDone
// (rpc::ReactorLifetime). Its finish waits for the outstanding write (out_
// stays the watch's until gRPC is done with it) and for any thread inside
// StartWrite: both are holds on the lifetime.
//
// What Subscribe queues before kSnapshotDone is the snapshot: every robot
// connected then, however many, kept as the registry's own records and
// turned into messages one write at a time. Only the changes after it are
// bounded (kMaxQueuedEvents): a watcher that does not keep up with them is
// ended rather than buffered without bound.
class Watch final : public grpc::ServerWriteReactor<pb::RobotEvent>,
                    public RobotWatcher,
                    public std::enable_shared_from_this<Watch> {
 public:
  // `visible`: whether the operator may see a robot (called with the
  // registry's lock held); `labels`: a robot's labels.
  Watch(Registry& registry, std::string identity, std::string prefix, std::chrono::system_clock::time_point deadline,
        std::function<bool(const RobotInfo&)> visible, std::function<Labels(const RobotInfo&)> labels)
      : registry_(registry),
        identity_(std::move(identity)),
        prefix_(std::move(prefix)),
        visible_(std::move(visible)),
        labels_(std::move(labels)),
        deadline_(deadline) {}

  void Begin() {
    // Subscribe gets a reference of its own: once the registry holds this
    // watch, OnDone may drop the lifetime's on another thread.
    auto self = shared_from_this();
    {
      sync::MutexLock lock(mu_);
      life_.Keep(self);
    }
    registry_.Subscribe(self);
  }

  void Enqueue(const RobotEvent& event) override {
    sync::MutexLock lock(mu_);
    if (life_.finishing() || overflow_) return;
    if (event.kind != RobotEvent::Kind::kSnapshotDone && (!Matches(event.robot, prefix_) || !visible_(event.robot))) {
      return;
    }
    if (!snapshot_done_) {
      snapshot_done_ = event.kind == RobotEvent::Kind::kSnapshotDone;
      queue_.push_back(event);
      ++snapshot_left_;
      return;
    }
    if (queue_.size() - snapshot_left_ >= kMaxQueuedEvents) {
      overflow_ = true;
      queue_.clear();
      snapshot_left_ = 0;
      return;
    }
    queue_.push_back(event);
  }

  void Flush() override { Pump(); }

  void Close() override { End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gateway shutting down")); }

  void OnWriteDone(bool ok) override {
    {
      sync::MutexLock lock(mu_);
      writing_ = false;
    }
    if (!ok) End(OperatorCalls::Cancelled(deadline_));  // the watcher went away, or its deadline passed
    Unhold();                                           // the write's
    Pump();
  }

  // A watch that reached its deadline is audited as that, not as a cancel.
  void OnCancel() override { End(OperatorCalls::Cancelled(deadline_)); }

  // The watch is one of its operator's open calls while it runs.
  void HoldPlace(CallPlaces place) RPA_EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    places_ = std::move(place);
  }

  void OnDone() override {
    registry_.Unsubscribe(this);
    std::shared_ptr<Watch> self;
    CallPlaces held;
    {
      sync::MutexLock lock(mu_);
      Audit(identity_, "-", kWatchMethod, final_code_);
      held = places_.Take();
      self = life_.Release();
    }
    held.Release();
  }

 private:
  void Pump() RPA_EXCLUDES(mu_) {
    bool overflow;
    {
      sync::MutexLock lock(mu_);
      if (life_.finishing() || writing_) return;
      overflow = overflow_;
      if (!overflow) {
        if (queue_.empty()) return;
        const RobotEvent& event = queue_.front();
        out_.Clear();
        out_.set_kind(ToProtoKind(event.kind));
        if (event.kind != RobotEvent::Kind::kSnapshotDone) {
          ToProto(event.robot, out_.mutable_robot());
          for (auto& [k, v] : labels_(event.robot)) (*out_.mutable_robot()->mutable_labels())[k] = v;
        }
        ToTimestamp(event.time, out_.mutable_time());
        if (snapshot_left_ > 0) --snapshot_left_;
        queue_.pop_front();
        writing_ = true;
        life_.Hold();  // the write, until OnWriteDone
        life_.Hold();  // this thread, inside StartWrite
      }
    }
    if (overflow) {
      return End(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                              "watcher fell more than " + std::to_string(kMaxQueuedEvents) +
                                  " events behind; call ListRobots and watch again"));
    }
    StartWrite(&out_);
    Unhold();  // this thread's
  }

  void Unhold() RPA_EXCLUDES(mu_) {
    life_.Unhold([this](grpc::Status st) { DoFinish(std::move(st)); });
  }

  void DoFinish(grpc::Status status) {
    registry_.Unsubscribe(this);
    Finish(std::move(status));
  }

  void End(grpc::Status status) RPA_EXCLUDES(mu_) {
    std::optional<grpc::Status> now;
    std::shared_ptr<Watch> keep;  // until the finish has returned
    {
      sync::MutexLock lock(mu_);
      const grpc::StatusCode code = status.error_code();
      if (!life_.End(std::move(status), &now, &keep)) return;
      final_code_ = code;
      queue_.clear();
      snapshot_left_ = 0;
    }
    if (now) DoFinish(std::move(*now));
  }

  Registry& registry_;
  const std::string identity_;
  const std::string prefix_;
  const std::function<bool(const RobotInfo&)> visible_;
  const std::function<Labels(const RobotInfo&)> labels_;
  const std::chrono::system_clock::time_point deadline_;
  pb::RobotEvent out_;  // gRPC's between StartWrite and OnWriteDone

  sync::Mutex mu_;
  // The snapshot (up to and with its kSnapshotDone), then the changes.
  std::deque<RobotEvent> queue_ RPA_GUARDED_BY(mu_);
  bool snapshot_done_ RPA_GUARDED_BY(mu_) = false;  // kSnapshotDone has been queued
  size_t snapshot_left_ RPA_GUARDED_BY(mu_) = 0;    // snapshot events still at the head of queue_
  bool overflow_ RPA_GUARDED_BY(mu_) = false;
  bool writing_ RPA_GUARDED_BY(mu_) = false;  // a write is outstanding (and held on life_)
  grpc::StatusCode final_code_ RPA_GUARDED_BY(mu_) = grpc::StatusCode::UNKNOWN;
  CallPlaces places_ RPA_GUARDED_BY(mu_);
  // Under mu_ (Unhold takes it itself).
  rpc::ReactorLifetime<Watch, grpc::Status> life_{mu_};
};

}  // namespace

void ToProto(const RobotInfo& info, pb::Robot* out) {
  out->set_machine_id(info.machine_id);
  out->set_name(info.name);
  out->set_peer(info.peer);
  out->set_services(info.services);
  ToTimestamp(info.connected_at, out->mutable_connected_at());
  if (info.last_heard_at != SystemTime{}) ToTimestamp(info.last_heard_at, out->mutable_last_heard_at());
}

grpc::ServerUnaryReactor* GatewayService::ListRobots(grpc::CallbackServerContext* ctx, const grpc::ByteBuffer* raw,
                                                     grpc::ByteBuffer* raw_response) {
  auto* reactor = ctx->DefaultReactor();
  std::string identity, policy_name;
  if (rpc::Error err = auth_.Authenticate(*ctx, &identity, &policy_name)) {
    Audit("unauthenticated", "-", kListMethod, AuthRefusal(err).error_code());
    reactor->Finish(AuthRefusal(err));
    return reactor;
  }
  if (rpc::Error err = CheckCallMetadata(*ctx)) {
    Audit(identity, "-", kListMethod, grpc::StatusCode::RESOURCE_EXHAUSTED);
    reactor->Finish(rpc::ToGrpc(err));
    return reactor;
  }
  pb::ListRobotsRequest request;
  pb::ListRobotsResponse response;
  grpc::Status status;
  {
    if (!request.ParseFromString(rpc::BufferBytes(*raw))) {
      status = grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "the request is not a ListRobotsRequest");
    }
  }
  if (status.ok()) status = ListPage(request, policy_name, &response);
  if (std::string why; status.ok() && registry_.FleetPartial(&why)) {  // fleet: the shared registry is out of reach
    response.set_fleet_partial(true);
    response.set_fleet_partial_reason(why);
  }
  if (status.ok()) {
    bool own = false;
    status = grpc::SerializationTraits<pb::ListRobotsResponse>::Serialize(response, raw_response, &own);
  }
  Audit(identity, "-", kListMethod, status.error_code());
  reactor->Finish(status);
  return reactor;
}

grpc::Status GatewayService::ListPage(const pb::ListRobotsRequest& request, const std::string& policy_name,
                                      pb::ListRobotsResponse* response) const {
  if (request.page_size() < 0) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "page_size must not be negative");
  }
  // The token is the machine id the previous page ended with; robots are
  // ordered by machine id, so a robot that comes or goes between pages
  // neither shifts nor repeats the others.
  std::string after;
  if (!DecodePageToken(request.page_token(), &after)) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "page_token is not one this gateway gave out");
  }
  if (request.prefix().size() > kMaxPageToken || !IsUtf8(request.prefix())) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "prefix is too long or not UTF-8");
  }
  const size_t limit = request.page_size() == 0
                           ? kDefaultPageSize
                           : std::min<size_t>(static_cast<size_t>(request.page_size()), kMaxPageSize);
  size_t total = 0;
  bool more = false;
  const std::map<std::string, std::string> wanted(request.labels().begin(), request.labels().end());
  const auto& access = auth_.access();
  auto labels = [&](const RobotInfo& r) { return access ? access->LabelsFor(r.machine_id, r.name) : Labels{}; };
  auto visible = [&](const RobotInfo& r) {
    if (!wanted.empty()) {
      const Labels have = labels(r);
      for (const auto& [k, v] : wanted) {
        if (auto it = have.find(k); it == have.end() || it->second != v) return false;
      }
    }
    return auth_.Holds(policy_name, r.machine_id, r.name, Right::kList);
  };
  std::vector<RobotInfo> page = registry_.Page(request.prefix(), after, limit, &total, &more, visible);
  response->mutable_robots()->Reserve(static_cast<int>(page.size()));
  // A page also ends before it passes kMaxPageBytes (one robot always
  // goes in: its metadata is bounded far below that).
  size_t bytes = 0;
  for (size_t i = 0; i < page.size(); ++i) {
    pb::Robot one;
    ToProto(page[i], &one);
    for (auto& [k, v] : labels(page[i])) (*one.mutable_labels())[k] = v;
    const size_t size = one.ByteSizeLong() + 8;  // and its field's tag and length
    if (i > 0 && bytes + size > kMaxPageBytes) {
      page.resize(i);
      more = true;
      break;
    }
    bytes += size;
    *response->add_robots() = std::move(one);
  }
  if (more && !page.empty()) response->set_next_page_token(EncodePageToken(page.back().machine_id));
  response->set_total(static_cast<int32_t>(std::min<size_t>(total, INT32_MAX)));
  return grpc::Status::OK;
}

grpc::ServerWriteReactor<pb::RobotEvent>* GatewayService::WatchRobots(grpc::CallbackServerContext* ctx,
                                                                      const pb::WatchRobotsRequest* request) {
  class Refuse final : public grpc::ServerWriteReactor<pb::RobotEvent> {
   public:
    explicit Refuse(grpc::Status s) { Finish(std::move(s)); }
    void OnDone() override { delete this; }
  };
  std::string identity, policy_name;
  if (rpc::Error err = auth_.Authenticate(*ctx, &identity, &policy_name)) {
    Audit("unauthenticated", "-", kWatchMethod, AuthRefusal(err).error_code());
    return new Refuse(AuthRefusal(err));
  }
  if (rpc::Error err = CheckCallMetadata(*ctx)) {
    Audit(identity, "-", kWatchMethod, grpc::StatusCode::RESOURCE_EXHAUSTED);
    return new Refuse(rpc::ToGrpc(err));
  }
  const std::map<std::string, std::string> wanted(request->labels().begin(), request->labels().end());
  const OperatorAuth& auth = auth_;
  std::shared_ptr<Access> access = auth_.access();
  auto labels = [access](const RobotInfo& r) { return access ? access->LabelsFor(r.machine_id, r.name) : Labels{}; };
  auto visible = [&auth, labels, wanted, policy_name](const RobotInfo& r) {
    if (!wanted.empty()) {
      const Labels have = labels(r);
      for (const auto& [k, v] : wanted) {
        if (auto it = have.find(k); it == have.end() || it->second != v) return false;
      }
    }
    return auth.Holds(policy_name, r.machine_id, r.name, Right::kList);
  };
  CallPlaces place;
  if (operator_calls_) {
    const std::string key = OperatorCalls::Key(identity, ctx->peer());
    if (!operator_calls_->Acquire(key, max_calls_per_operator_)) {
      Audit(identity, "-", kWatchMethod, grpc::StatusCode::RESOURCE_EXHAUSTED);
      return new Refuse(
          grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, OperatorCalls::LimitText(max_calls_per_operator_)));
    }
    place.HoldOperator(operator_calls_, key);
  }
  auto watch = std::make_shared<Watch>(registry_, identity, request->prefix(), ctx->deadline(), visible, labels);
  watch->HoldPlace(std::move(place));
  watch->Begin();
  return watch.get();
}

}  // namespace rpa::gateway
