#include "gateway/registry.h"

#include "gateway/directory.h"
#include "gateway/headers.h"
#include "log/log.h"
#include "sys/metadata.h"

namespace rpa::gateway {
namespace {

using rpc::Code;

constexpr size_t kMaxIdentity = 256;
constexpr size_t kMaxServices = 64 * 1024;

rpc::Status MakeStatus(Code code, std::string message) {
  return rpc::Status{static_cast<int>(code), std::move(message), nullptr};
}

// Printable ASCII; a machine id holds no blank either.
bool Plain(std::string_view s, bool blanks) {
  return sys::IsPrintableAscii(s) && (blanks || s.find(' ') == std::string_view::npos);
}

// Why the identity a robot presented cannot be registered; "" when it can.
std::string CheckIdentity(const tunnelclient::AcceptedTunnel& t) {
  const std::string id = t.Hostname();
  if (id.empty()) return "no hostname metadata (the machine id)";
  if (id.size() > kMaxIdentity || !Plain(id, false)) return "the hostname metadata is not a plain machine id";
  const std::string name = t.Robotname();
  if (name.size() > kMaxIdentity || !Plain(name, true)) return "the robotname metadata is not a plain host name";
  const std::string services = t.Services();
  if (services.size() > kMaxServices || !IsUtf8(services)) return "the services metadata is too long or not UTF-8";
  return "";
}

std::string Describe(const RobotInfo& r) { return LogSafe(r.machine_id) + " (" + LogSafe(r.name) + ")"; }

}  // namespace

Registry::Registry(std::optional<std::set<std::string>> allow) : allow_(std::move(allow)) {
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
  }
  // The tunnels' destructors run here, outside the lock.
}

void Registry::Admit(const std::shared_ptr<tunnelclient::AcceptedTunnel>& tunnel) {
  const std::string peer = tunnel->Peer();
  if (std::string why = CheckIdentity(*tunnel); !why.empty()) {
    log::Printf("refused a robot from %s: %s", LogSafe(peer), why);
    tunnel->End(MakeStatus(Code::kInvalidArgument, "refused: " + why), "refused: " + why);
    return;
  }
  RobotInfo info{tunnel->Hostname(), tunnel->Robotname(), peer, tunnel->Services(), std::chrono::system_clock::now()};
  if (allow_ && !allow_->contains(info.machine_id)) {
    log::Printf("refused robot %s from %s: not in the allow-list", Describe(info), LogSafe(peer));
    tunnel->End(MakeStatus(Code::kPermissionDenied, "robot " + info.machine_id + " is not allowed on this gateway"),
                "not in the allow-list");
    return;
  }

  const uint64_t seq = tunnel->Seq();
  std::optional<Entry> old;
  std::vector<std::shared_ptr<RobotWatcher>> to_flush;
  {
    sync::MutexLock lock(mu_);
    const SystemTime now = std::chrono::system_clock::now();
    if (auto it = robots_.find(info.machine_id); it != robots_.end()) {
      old = it->second;
      robots_.erase(it);
      to_flush = BroadcastLocked(RobotEvent{RobotEvent::Kind::kDisconnected, old->info, now});
    }
    robots_.emplace(info.machine_id, Entry{seq, info, tunnel});
    to_flush = BroadcastLocked(RobotEvent{RobotEvent::Kind::kConnected, info, now});
    if (fleet_) fleet_->Publish(info);  // fleet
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
    sync::MutexLock lock(ended_->mu);
    ended_->items.emplace_back("", 0);
    ended_->cv.NotifyAll();
  }
}

std::vector<std::shared_ptr<RobotWatcher>> Registry::BroadcastLocked(const RobotEvent& event) {
  for (const auto& w : watchers_) w->Enqueue(event);
  return watchers_;
}

void Registry::Reap() {
  for (;;) {
    std::pair<std::string, uint64_t> item;
    {
      sync::MutexLock lock(ended_->mu);
      ended_->cv.Wait(lock, [&]() RPA_REQUIRES(ended_->mu) { return ended_->stop || !ended_->items.empty(); });
      if (ended_->items.empty()) return;  // stop, and nothing left to tell
      item = std::move(ended_->items.front());
      ended_->items.pop_front();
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
        to_flush = BroadcastLocked(
            RobotEvent{RobotEvent::Kind::kDisconnected, gone->info, std::chrono::system_clock::now()});
        if (fleet_) fleet_->Unpublish(gone->info);  // fleet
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

std::vector<RobotInfo> Registry::List() const {
  sync::MutexLock lock(mu_);
  std::vector<RobotInfo> out;
  out.reserve(robots_.size());
  for (const auto& [id, e] : robots_) out.push_back(e.info);
  if (fleet_) return MergeFleet(std::move(out), fleet_->Remote());  // fleet
  return out;
}

std::vector<RobotInfo> Registry::Page(std::string_view prefix, std::string_view after, size_t limit,
                                      size_t* total, bool* more) const {
  auto matches = [&](const RobotInfo& r) { return r.machine_id.starts_with(prefix) || r.name.starts_with(prefix); };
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
    for (const auto& [id, e] : robots_) local.push_back(e.info);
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
      out.push_back(it->second.info);
    }
    return out;
  }
  for (const auto& [id, e] : robots_) take(e.info);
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
  for (const auto& [id, e] : robots_) {
    if (e.info.name == selector) named.push_back(&e);
  }
  if (named.size() == 1) {
    *tunnel = named.front()->tunnel;
    *info = named.front()->info;
    return {};
  }
  const std::string shown = LogSafe(selector, 128);
  if (named.empty()) {
    return rpc::Error::FromStatus(Code::kNotFound, "no connected robot has the machine id or name \"" + shown + "\"");
  }
  std::string ids;
  for (const Entry* e : named) ids += (ids.empty() ? "" : ", ") + e->info.machine_id;
  return rpc::Error::FromStatus(Code::kFailedPrecondition, "robot name \"" + shown + "\" is ambiguous: " +
                                                               std::to_string(named.size()) +
                                                               " robots have it (machine ids " + ids +
                                                               "); name one by its machine id");
}

void Registry::Subscribe(const std::shared_ptr<RobotWatcher>& watcher) {
  {
    sync::MutexLock lock(mu_);
    for (const auto& [id, e] : robots_) {
      watcher->Enqueue(RobotEvent{RobotEvent::Kind::kConnected, e.info, e.info.connected_at});
    }
    if (fleet_) {  // fleet: the robots other gateways hold
      for (const auto& r : fleet_->Remote()) {
        if (!robots_.contains(r.robot.machine_id)) {
          watcher->Enqueue(RobotEvent{RobotEvent::Kind::kConnected, r.robot, r.robot.connected_at});
        }
      }
    }
    watcher->Enqueue(RobotEvent{RobotEvent::Kind::kSnapshotDone, {}, std::chrono::system_clock::now()});
    watchers_.push_back(watcher);
  }
  watcher->Flush();
}

void Registry::Unsubscribe(const RobotWatcher* watcher) {
  std::shared_ptr<RobotWatcher> keep;  // released after the lock
  sync::MutexLock lock(mu_);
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
    for (const auto& [id, e] : robots_) all.push_back(e.tunnel);
  }
  for (const auto& t : all) t->End(status, status.message);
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
      for (const auto& [id, e] : robots_) fleet_->Publish(e.info);
    }
  }
}

bool Registry::FleetPartial(std::string* why) const {
  sync::MutexLock lock(mu_);
  return fleet_ != nullptr && fleet_->Partial(why);
}

}  // namespace rpa::gateway
