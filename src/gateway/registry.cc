#include "gateway/registry.h"

#include "gateway/directory.h"
#include "gateway/headers.h"
#include "gateway/robot_admission.h"
#include "grpc/reflection/v1/reflection.pb.h"
#include "log/log.h"
#include "sys/metadata.h"
#include "tunnelclient/tunnel.h"

namespace rpa::gateway {
namespace {

using rpc::Code;

// Refused tunnels held at once (each costs a gRPC call); past that a
// refusal is sent at once.
constexpr size_t kMaxHeld = 2000;
constexpr std::string_view kProbeMethod = "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo";

rpc::Status MakeStatus(Code code, std::string message) { return rpc::Status{code, std::move(message), nullptr}; }

// A round trip through the tunnel: any answer from the robot, even an
// error status of its own, shows that it is there.
bool Answers(tunnelclient::Tunnel& tunnel, tunnelclient::Deadline deadline) {
  grpc::reflection::v1::ServerReflectionRequest req;
  req.set_list_services("");
  grpc::reflection::v1::ServerReflectionResponse resp;
  rpc::Error err = tunnelclient::Invoke(tunnel, kProbeMethod, req, &resp, {}, deadline);
  if (!err) return true;
  const rpc::Status* st = err.status();
  if (st == nullptr) return false;
  return st->code != Code::kUnavailable && st->code != Code::kDeadlineExceeded && st->code != Code::kCanceled;
}

}  // namespace

Registry::Registry(Config config) : config_(std::move(config)), pacer_(config_.settings.refusal_hold, kMaxHeld) {
  reaper_ = std::thread([this] { Reap(); });
}

Registry::~Registry() {
  EndAll(MakeStatus(Code::kUnavailable, "gateway shutting down"));
  {
    sync::MutexLock lock(ended_->mu);
    ended_->stop = true;
    ended_->cv.NotifyAll();
  }
  reaper_.join();
  std::map<std::string, Entry> robots;
  std::vector<Entry> replaced;
  std::vector<std::shared_ptr<RobotWatcher>> watchers;
  {
    sync::MutexLock lock(mu_);
    robots.swap(robots_);
    replaced.swap(replaced_);
    watchers.swap(watchers_);
    fleet_seen_.clear();
  }
  // The tunnels' destructors run here, outside the lock.
}

RobotInfo Registry::ForFleet(const RobotInfo& info) const {
  if (!config_.robot_ca || info.name_proven) return info;
  // The other gateways choose robots by the names they list: a name this
  // robot's certificate does not prove is not theirs to choose it by.
  RobotInfo r = info;
  r.name.clear();
  return r;
}

void Registry::Refuse(const std::shared_ptr<tunnelclient::AcceptedTunnel>& tunnel, Code code, const std::string& why,
                      const std::string& party, const std::string& line) {
  pacer_.Refuse(tunnel, MakeStatus(code, why), party, line);
}

std::string Registry::OverLimitLocked(const RobotInfo& info) const {
  const auto& s = config_.settings;
  // A robot that comes back takes its own place.
  if (!robots_.contains(info.machine_id) && robots_.size() >= s.max_robots) {
    return "limit --max-robots (" + std::to_string(s.max_robots) + ") reached";
  }
  const std::string host = PeerHost(info.peer);
  size_t same = 0;
  for (const auto& [id, e] : robots_) {
    if (id != info.machine_id && PeerHost(e.info.peer) == host) ++same;
  }
  if (same >= s.max_robots_per_peer) {
    return "limit --max-robots-per-peer (" + std::to_string(s.max_robots_per_peer) + ") reached for " + host;
  }
  return "";
}

void Registry::Admit(const std::shared_ptr<tunnelclient::AcceptedTunnel>& tunnel) {
  RobotInfo info;
  bool certified = false;
  if (auto refusal = admission_.Check(*tunnel, &info, &certified)) {
    return Refuse(tunnel, refusal->code, refusal->why, refusal->party, refusal->line);
  }
  const std::string& peer = info.peer;

  std::string refusal, line;
  Code refusal_code = Code::kResourceExhausted;
  {
    sync::MutexLock lock(mu_);
    auto it = robots_.find(info.machine_id);
    if (stopping_) {
      refusal_code = Code::kUnavailable;
      refusal = "gateway shutting down";
    } else if (std::string over = OverLimitLocked(info); !over.empty()) {
      refusal = over;
    } else if (it != robots_.end() && !certified && !it->second.tunnel->Done()) {
      // An unproven claim never displaces an open tunnel. Whether that
      // tunnel still has a robot behind it is its connection's HTTP/2
      // keep-alive to decide (a ping that no stream's backlog can hold up,
      // which gRPC answers below every call): a connection that stops
      // answering is closed, its tunnel ends and the entry is free. A round
      // trip through the tunnel could not decide it: one call's backlog
      // holds up the answer of a robot that is there.
      refusal_code = Code::kAlreadyExists;
      refusal = "robot " + info.machine_id + " is connected; its tunnel stays while its connection answers keep-alive";
      line = "refused a second tunnel for robot " + Describe(info) + " from " + LogSafe(peer) + ": its tunnel from " +
             LogSafe(it->second.info.peer) +
             " is open and its connection answers HTTP/2 keep-alive (one that does not is closed after "
             "--keepalive-time + --keepalive-timeout)";
    }
  }
  if (!refusal.empty()) {
    if (line.empty()) line = "refused robot " + Describe(info) + " from " + LogSafe(peer) + ": " + LogSafe(refusal);
    return Refuse(tunnel, refusal_code, refusal, info.machine_id, line);
  }
  Install(tunnel, std::move(info));
}

void Registry::Install(const std::shared_ptr<tunnelclient::AcceptedTunnel>& tunnel, RobotInfo info) {
  const std::string peer = info.peer;
  const uint64_t seq = tunnel->Seq();
  std::optional<Entry> old;
  std::vector<std::shared_ptr<RobotWatcher>> to_flush;
  bool stopping;
  {
    sync::MutexLock lock(mu_);
    stopping = stopping_;
    if (!stopping) {
      const SystemTime now = std::chrono::system_clock::now();
      if (auto it = robots_.find(info.machine_id); it != robots_.end()) {
        old = it->second;
        robots_.erase(it);
        to_flush = BroadcastLocked(RobotEvent{RobotEvent::Kind::kDisconnected, old->info, now});
      }
      robots_.emplace(info.machine_id, Entry{seq, info, tunnel});
      to_flush = BroadcastLocked(RobotEvent{RobotEvent::Kind::kConnected, info, now});
      if (fleet_) fleet_->Publish(ForFleet(info));  // fleet
    }
  }
  if (stopping) {
    tunnel->End(MakeStatus(Code::kUnavailable, "gateway shutting down"), "gateway shutting down");
    return;
  }
  if (old) {
    log::Printf("robot %s reconnected from %s; replacing its tunnel from %s", Describe(info), LogSafe(peer),
                LogSafe(old->info.peer));
    const std::string why = "replaced by a newer tunnel of the same robot";
    old->tunnel->End(MakeStatus(Code::kUnavailable, why), why);
  } else {
    log::Printf("robot %s connected from %s", Describe(info), LogSafe(peer));
  }
  for (const auto& w : to_flush) w->Flush();

  // The end of the tunnel reaches the reaper through `ended_` only: this
  // runs on the thread that saw the tunnel end, which must not drop it.
  tunnel->tunnel().SetOnDone([ended = ended_, id = info.machine_id, seq] {
    sync::MutexLock lock(ended->mu);
    ended->items.emplace_back(id, seq);
    ended->cv.NotifyAll();
  });
  if (old) {
    {
      sync::MutexLock lock(mu_);
      replaced_.push_back(std::move(*old));
    }
    // Wake the reaper so that it drops the old entry soon.
    Wake("", 0);
  }
}

void Registry::Wake(std::string id, uint64_t seq) {
  sync::MutexLock lock(ended_->mu);
  ended_->items.emplace_back(std::move(id), seq);
  ended_->cv.NotifyAll();
}

std::vector<std::shared_ptr<RobotWatcher>> Registry::BroadcastLocked(const RobotEvent& event) {
  if (event.fleet_change == 0) {
    for (const auto& w : watchers_) w->Enqueue(event);
    return watchers_;
  }
  // A change among other gateways' robots reaches a watcher unless the
  // snapshot it was given already showed it.
  std::vector<std::shared_ptr<RobotWatcher>> told;
  for (const auto& w : watchers_) {
    if (auto it = fleet_seen_.find(w.get()); it != fleet_seen_.end() && it->second >= event.fleet_change) continue;
    w->Enqueue(event);
    told.push_back(w);
  }
  return told;
}

void Registry::SweepIdle() {
  const auto idle = config_.settings.keepalive_time;
  const SystemTime now = std::chrono::system_clock::now();
  std::vector<std::pair<std::string, std::shared_ptr<tunnelclient::AcceptedTunnel>>> due;
  {
    sync::MutexLock lock(mu_);
    for (const auto& [id, e] : robots_) {
      if (!e.info.activity || now - e.info.activity->LastHeard() < idle || e.tunnel->Done()) continue;
      if (!idle_checking_.insert(id).second) continue;  // its last check has not come back
      due.emplace_back(id, e.tunnel);
    }
  }
  for (auto& [id, tunnel] : due) {
    std::shared_ptr<RobotActivity> activity;
    {
      sync::MutexLock lock(mu_);
      if (auto it = robots_.find(id); it != robots_.end()) activity = it->second.info.activity;
    }
    const auto deadline = std::chrono::steady_clock::now() + config_.settings.liveness_check;
    idle_checks_.Post([this, id = id, tunnel = std::move(tunnel), activity, deadline] {
      if (activity && Answers(tunnel->tunnel(), deadline)) activity->Heard();
      sync::MutexLock lock(mu_);
      idle_checking_.erase(id);
    });
  }
}

void Registry::Reap() {
  auto next_sweep = std::chrono::steady_clock::now() + config_.settings.keepalive_time;
  for (;;) {
    std::pair<std::string, uint64_t> item;
    {
      sync::MutexLock lock(ended_->mu);
      for (;;) {
        if (!ended_->items.empty()) break;
        if (ended_->stop) return;  // and nothing left to tell
        if (std::chrono::steady_clock::now() >= next_sweep) break;
        ended_->cv.WaitUntil(lock, next_sweep,
                             [&]() RPA_REQUIRES(ended_->mu) { return ended_->stop || !ended_->items.empty(); });
      }
      if (!ended_->items.empty()) {
        item = std::move(ended_->items.front());
        ended_->items.pop_front();
      }
    }
    if (std::chrono::steady_clock::now() >= next_sweep) {
      SweepIdle();
      next_sweep = std::chrono::steady_clock::now() + config_.settings.keepalive_time;
    }

    std::optional<Entry> gone;
    std::vector<Entry> replaced;
    std::vector<std::shared_ptr<RobotWatcher>> to_flush;
    {
      sync::MutexLock lock(mu_);
      replaced.swap(replaced_);
      auto it = robots_.find(item.first);
      // A replaced tunnel's end finds its successor here: nothing to do.
      if (it != robots_.end() && it->second.seq == item.second) {
        gone = std::move(it->second);
        robots_.erase(it);
        to_flush =
            BroadcastLocked(RobotEvent{RobotEvent::Kind::kDisconnected, gone->info, std::chrono::system_clock::now()});
        if (fleet_) fleet_->Unpublish(ForFleet(gone->info));  // fleet
      }
    }
    if (gone) {
      log::Printf("robot %s from %s disconnected: %s", Describe(gone->info), LogSafe(gone->info.peer),
                  LogSafe(gone->tunnel->tunnel().Err().Text()));
    }
    for (const auto& w : to_flush) w->Flush();
    // `gone` and `replaced` are dropped here, on this thread.
  }
}

namespace {

// A robot's record with when it was last heard from filled in.
RobotInfo WithLastHeard(const RobotInfo& info) {
  RobotInfo r = info;
  r.last_heard_at = info.activity ? info.activity->LastHeard() : info.connected_at;
  return r;
}

}  // namespace

std::vector<RobotInfo> Registry::List() const {
  sync::MutexLock lock(mu_);
  std::vector<RobotInfo> out;
  out.reserve(robots_.size());
  for (const auto& [id, e] : robots_) out.push_back(WithLastHeard(e.info));
  if (fleet_) return MergeFleet(std::move(out), fleet_->Remote());  // fleet
  return out;
}

std::vector<RobotInfo> Registry::Page(std::string_view prefix, std::string_view after, size_t limit, size_t* total,
                                      bool* more, const std::function<bool(const RobotInfo&)>& visible) const {
  auto matches = [&](const RobotInfo& r) {
    return (r.machine_id.starts_with(prefix) || r.name.starts_with(prefix)) && (!visible || visible(r));
  };
  // One pass over robots ordered by machine id: count the matches, keep
  // `limit` of those after `after`, and note whether any follow.
  std::vector<RobotInfo> out;
  *more = false;
  *total = 0;
  auto take = [&](const RobotInfo& r) {
    if (!matches(r)) return;
    ++*total;
    if (!after.empty() && r.machine_id <= after) return;
    if (out.size() < limit) {
      out.push_back(r);
    } else {
      *more = true;
    }
  };
  sync::MutexLock lock(mu_);
  if (fleet_) {  // fleet: every gateway's robots, merged
    std::vector<RobotInfo> local;
    local.reserve(robots_.size());
    for (const auto& [id, e] : robots_) local.push_back(WithLastHeard(e.info));
    for (const auto& r : MergeFleet(std::move(local), fleet_->Remote())) take(r);
    return out;
  }
  if (prefix.empty()) {
    // The common case without a scan: the count is the size, the page
    // starts where the token points.
    *total = robots_.size();
    auto it = after.empty() ? robots_.begin() : robots_.upper_bound(std::string(after));
    for (; it != robots_.end(); ++it) {
      if (out.size() == limit) {
        *more = true;
        break;
      }
      out.push_back(WithLastHeard(it->second.info));
    }
    return out;
  }
  for (const auto& [id, e] : robots_) take(WithLastHeard(e.info));
  return out;
}

rpc::Error Registry::Resolve(std::string_view selector, std::shared_ptr<tunnelclient::AcceptedTunnel>* tunnel,
                             RobotInfo* info) const {
  sync::MutexLock lock(mu_);
  if (auto it = robots_.find(std::string(selector)); it != robots_.end()) {
    *tunnel = it->second.tunnel;
    *info = it->second.info;
    return {};
  }
  std::vector<const Entry*> named;
  bool claimed = false;  // by a robot whose certificate does not prove it
  for (const auto& [id, e] : robots_) {
    if (e.info.name != selector) continue;
    if (config_.robot_ca && !e.info.name_proven) {
      claimed = true;
    } else {
      named.push_back(&e);
    }
  }
  if (named.size() == 1) {
    *tunnel = named.front()->tunnel;
    *info = named.front()->info;
    return {};
  }
  const std::string shown = LogSafe(selector, 128);
  if (named.empty() && claimed) {
    return rpc::Error::FromStatus(Code::kNotFound, "no connected robot's certificate proves the name \"" + shown +
                                                       "\" (robots are authenticated here: name the robot by its "
                                                       "machine id, or give it a certificate that names it)");
  }
  if (named.empty()) {
    return rpc::Error::FromStatus(Code::kNotFound, "no connected robot has the machine id or name \"" + shown + "\"");
  }
  std::string ids;
  for (const Entry* e : named) ids += (ids.empty() ? "" : ", ") + e->info.machine_id;
  return rpc::Error::FromStatus(Code::kFailedPrecondition,
                                "robot name \"" + shown + "\" is ambiguous: " + std::to_string(named.size()) +
                                    " robots have it (machine ids " + ids + "); name one by its machine id");
}

void Registry::Subscribe(const std::shared_ptr<RobotWatcher>& watcher) {
  {
    sync::MutexLock lock(mu_);
    for (const auto& [id, e] : robots_) {
      watcher->Enqueue(RobotEvent{RobotEvent::Kind::kConnected, e.info, e.info.connected_at});
    }
    if (fleet_) {  // fleet: the robots other gateways hold
      uint64_t seen = 0;
      for (const auto& r : fleet_->Remote(&seen)) {
        if (!robots_.contains(r.robot.machine_id)) {
          watcher->Enqueue(RobotEvent{RobotEvent::Kind::kConnected, r.robot, r.robot.connected_at});
        }
      }
      fleet_seen_[watcher.get()] = seen;
    }
    watcher->Enqueue(RobotEvent{RobotEvent::Kind::kSnapshotDone, {}, std::chrono::system_clock::now()});
    watchers_.push_back(watcher);
  }
  watcher->Flush();
}

void Registry::Unsubscribe(const RobotWatcher* watcher) {
  std::shared_ptr<RobotWatcher> keep;  // released after the lock
  sync::MutexLock lock(mu_);
  fleet_seen_.erase(watcher);
  std::erase_if(watchers_, [&](const std::shared_ptr<RobotWatcher>& w) {
    if (w.get() != watcher) return false;
    keep = w;
    return true;
  });
}

void Registry::EndAll(const rpc::Status& status) {
  std::vector<std::shared_ptr<tunnelclient::AcceptedTunnel>> all;
  {
    sync::MutexLock lock(mu_);
    stopping_ = true;
    for (const auto& [id, e] : robots_) all.push_back(e.tunnel);
  }
  for (const auto& t : all) t->End(status, status.message);
  pacer_.EndAll();
}

}  // namespace rpa::gateway

namespace rpa::gateway {

void Registry::CloseWatchers() {
  std::vector<std::shared_ptr<RobotWatcher>> all;
  {
    sync::MutexLock lock(mu_);
    all = watchers_;
  }
  for (const auto& w : all) w->Close();
}

}  // namespace rpa::gateway

namespace rpa::gateway {

// Fleet hooks (directory.h).
void Registry::SetFleet(FleetDirectory* fleet) {
  if (fleet) {
    // Called on the directory's reading thread, without its lock.
    fleet->SetListener([this](const RobotEvent& event) {
      std::vector<std::shared_ptr<RobotWatcher>> to_flush;
      {
        sync::MutexLock lock(mu_);
        if (fleet_ == nullptr || robots_.contains(event.robot.machine_id)) return;
        to_flush = BroadcastLocked(event);
      }
      for (const auto& w : to_flush) w->Flush();
    });
  }
  {
    sync::MutexLock lock(mu_);
    fleet_ = fleet;
    if (fleet_) {
      for (const auto& [id, e] : robots_) fleet_->Publish(ForFleet(e.info));
    }
  }
}

bool Registry::FleetPartial(std::string* why) const {
  sync::MutexLock lock(mu_);
  return fleet_ != nullptr && fleet_->Partial(why);
}

}  // namespace rpa::gateway
