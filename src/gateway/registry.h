#pragma once
// The registry of connected robots: one entry per machine id (the `hostname`
// metadata of its tunnel) with the robot's name, services, peer address,
// connection time and tunnel; and the watchers told of every change.
//
// Admission runs on gRPC's callback threads (the tunnel acceptor's
// on-tunnel callback); lookups on any thread. A newer tunnel of a machine id
// replaces the older entry, whose tunnel is ended. An entry leaves when its
// tunnel ends: the thread that saw the end (gRPC's, or a tunnel's reader
// thread) queues it, and the registry's own reaper thread removes the entry
// and tells the watchers. Entries are dropped only on the reaper thread or in
// the destructor, never on the thread that delivers a tunnel's frames
// (dropping the last reference to a tunnel may join that thread) and never
// under the lock.
//
// Locks: `mu_` guards the entries and the watcher list. Watchers' Enqueue
// runs under it (so every watcher sees events in one order) and must only
// queue; their Flush runs after it is released. Nothing else is called with
// `mu_` held.
//
// Nothing is kept on disk: the registry lives in memory only.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rpc/error.h"
#include "sync/sync.h"
#include "tunnelclient/acceptor.h"

namespace rpa::gateway {

class FleetDirectory;

using SystemTime = std::chrono::system_clock::time_point;

struct RobotInfo {
  std::string machine_id;
  std::string name;
  std::string peer;
  std::string services;
  SystemTime connected_at;
};

struct RobotEvent {
  // kSnapshotDone follows the CONNECTED events that Subscribe queues for the
  // robots connected at that moment; it carries no robot.
  enum class Kind { kConnected, kDisconnected, kSnapshotDone };
  Kind kind;
  RobotInfo robot;
  SystemTime time;
};

// Someone told of the registry's changes.
class RobotWatcher {
 public:
  virtual ~RobotWatcher() = default;
  // Called with the registry's lock held: queue the event, nothing more.
  virtual void Enqueue(const RobotEvent& event) = 0;
  // Called after the lock is released, once per batch of Enqueue calls.
  virtual void Flush() = 0;
  // The gateway is stopping: end the watch. Called without the lock.
  virtual void Close() = 0;
};

class Registry {
 public:
  // `allow`: the machine ids that may register; nullopt: any robot.
  explicit Registry(std::optional<std::set<std::string>> allow);
  // Ends every tunnel (UNAVAILABLE) and stops the reaper.
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Admits or refuses a freshly accepted tunnel (ending it with a status
  // when refused); logs what happened. Does not block.
  void Admit(const std::shared_ptr<tunnelclient::AcceptedTunnel>& tunnel);

  // Connected robots, ordered by machine id.
  std::vector<RobotInfo> List() const;

  // At most `limit` robots whose machine id or name starts with `prefix`,
  // ordered by machine id, from the first machine id after `after` ("": from
  // the start). `total` gets how many match in all, `more` whether any
  // match after the last one returned.
  std::vector<RobotInfo> Page(std::string_view prefix, std::string_view after, size_t limit, size_t* total,
                              bool* more) const;

  // The tunnel of the robot that `selector` names: a machine id, or else a
  // robot name that exactly one connected robot has. NOT_FOUND when none,
  // FAILED_PRECONDITION naming the candidates when several.
  rpc::Error Resolve(std::string_view selector, std::shared_ptr<tunnelclient::AcceptedTunnel>* tunnel,
                     RobotInfo* info) const;

  // Adds a watcher and queues one CONNECTED event per robot connected now,
  // then one kSnapshotDone, in the same step, so that no change falls
  // between the two.
  void Subscribe(const std::shared_ptr<RobotWatcher>& watcher);
  void Unsubscribe(const RobotWatcher* watcher);

  // Ends every robot's tunnel with `status`.
  void EndAll(const rpc::Status& status);
  // Closes every watcher (at shutdown).
  void CloseWatchers();

  // Fleet (directory.h): robots admitted and gone are published to
  // `fleet`; List and Subscribe include the robots other gateways hold, and
  // watchers hear of their changes. nullptr detaches it. Set before serving.
  void SetFleet(FleetDirectory* fleet) RPA_EXCLUDES(mu_);
  // True (with the reason) when List shows only this gateway's robots
  // because the shared registry cannot be reached.
  bool FleetPartial(std::string* why) const RPA_EXCLUDES(mu_);

 private:
  struct Entry {
    uint64_t seq;
    RobotInfo info;
    std::shared_ptr<tunnelclient::AcceptedTunnel> tunnel;
  };
  // Where the ends of tunnels are left word of. Holds no tunnel,
  // so that it may be freed on any thread.
  struct Ended {
    sync::Mutex mu;
    sync::CondVar cv;
    std::deque<std::pair<std::string, uint64_t>> items RPA_GUARDED_BY(mu);  // machine id, seq
    bool stop RPA_GUARDED_BY(mu) = false;
  };

  void Reap() RPA_EXCLUDES(mu_);
  // Queues `event` to every watcher; returns them for the Flush after the lock.
  std::vector<std::shared_ptr<RobotWatcher>> BroadcastLocked(const RobotEvent& event) RPA_REQUIRES(mu_);

  const std::optional<std::set<std::string>> allow_;
  const std::shared_ptr<Ended> ended_ = std::make_shared<Ended>();

  mutable sync::Mutex mu_;
  std::map<std::string, Entry> robots_ RPA_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<RobotWatcher>> watchers_ RPA_GUARDED_BY(mu_);
  std::vector<Entry> replaced_ RPA_GUARDED_BY(mu_);  // ended, waiting for the reaper to drop them
  FleetDirectory* fleet_ RPA_GUARDED_BY(mu_) = nullptr;  // fleet: called under mu_, only to queue or read

  std::thread reaper_;
};

}  // namespace rpa::gateway
