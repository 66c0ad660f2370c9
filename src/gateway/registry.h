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
// Admission: a tunnel is refused (through the RefusalPacer: held, then
// ended with the reason) when its identity is malformed or too large, its
// machine id is not allowed, its certificate does not prove the id (with a
// robots' CA: these checks are robot_admission.h), or a limit is reached. A tunnel that claims the machine id of
// a registered robot replaces it at once when its certificate proves the
// id; otherwise it is refused (ALREADY_EXISTS) for as long as the
// registered tunnel is open. Whether a robot is still behind an open tunnel
// is decided by its connection's HTTP/2 keep-alive pings
// (--keepalive-time, --keepalive-timeout), which gRPC answers beneath every
// call, so that no call's backlog and no slow answer can make a live robot
// look dead: a connection that stops answering is closed, and its tunnel's
// end frees the entry for the robot's next dial.
//
// Last heard: what comes from a robot in relayed calls and the answers to
// idle checks mark it heard; a robot idle for the keep-alive time is checked
// with a round trip through its tunnel (one check per robot at a time),
// which only keeps its last-heard time true.
//
// Nothing is kept on disk: the registry lives in memory only.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gateway/call_counts.h"
#include "gateway/options.h"
#include "gateway/pacer.h"
#include "gateway/pool.h"
#include "gateway/robot_admission.h"
#include "gateway/robot_identity.h"
#include "gateway/robot_info.h"
#include "rpc/error.h"
#include "sync/sync.h"
#include "tunnelclient/acceptor.h"

namespace rpa::gateway {

class FleetDirectory;

class Registry {
 public:
  struct Config {
    // The machine ids that may register; nullopt: any robot.
    std::optional<std::set<std::string>> allow;
    // The robots' CA; null: robots are not authenticated.
    std::shared_ptr<const RobotCa> robot_ca;
    Settings settings;
  };
  explicit Registry(Config config);
  // Any robot, default limits.
  explicit Registry(std::optional<std::set<std::string>> allow) : Registry(Config{std::move(allow), nullptr, {}}) {}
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
  // With `visible`, only robots it accepts count (it is called with the
  // registry's lock held, and must take no lock but its own).
  std::vector<RobotInfo> Page(std::string_view prefix, std::string_view after, size_t limit, size_t* total, bool* more,
                              const std::function<bool(const RobotInfo&)>& visible = nullptr) const;

  // The tunnel of the robot that `selector` names: a machine id, or else a
  // robot name that exactly one connected robot has (with a robots' CA:
  // has and its certificate proves; a name a robot merely claims is never
  // taken from the robot it belongs to, online or not). NOT_FOUND when
  // none, FAILED_PRECONDITION naming the candidates when several.
  rpc::Error Resolve(std::string_view selector, std::shared_ptr<tunnelclient::AcceptedTunnel>* tunnel,
                     RobotInfo* info) const;

  // Adds a watcher and queues one CONNECTED event per robot connected now,
  // then one kSnapshotDone, in the same step, so that no change falls
  // between the two.
  void Subscribe(const std::shared_ptr<RobotWatcher>& watcher);
  void Unsubscribe(const RobotWatcher* watcher);

  // Ends every robot's tunnel with `status`, and every tunnel held
  // refused or waiting for admission.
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
  // Where the ends of tunnels are left word of. Holds no tunnel, so that
  // it may be freed on any thread.
  struct Ended {
    sync::Mutex mu;
    sync::CondVar cv;
    std::deque<std::pair<std::string, uint64_t>> items RPA_GUARDED_BY(mu);  // machine id, seq
    bool stop RPA_GUARDED_BY(mu) = false;
  };

  void Reap() RPA_EXCLUDES(mu_);
  // Refuses through the pacer; `party` keys the log's pace.
  void Refuse(const std::shared_ptr<tunnelclient::AcceptedTunnel>& tunnel, rpc::Code code, const std::string& why,
              const std::string& party, const std::string& line);
  // The robot as the fleet directory is told of it (with a robots' CA, a
  // name its certificate does not prove is left out).
  RobotInfo ForFleet(const RobotInfo& info) const;
  // Why a new tunnel may not be added now under the robot limits; "" when it may.
  std::string OverLimitLocked(const RobotInfo& info) const RPA_REQUIRES(mu_);
  // Registers the tunnel, replacing (and ending) the entry of the same id.
  void Install(const std::shared_ptr<tunnelclient::AcceptedTunnel>& tunnel, RobotInfo info) RPA_EXCLUDES(mu_);
  void Wake(std::string id, uint64_t seq);
  // Checks, with a round trip, every robot not heard from for the
  // keep-alive time, so that its last-heard time stays true while it is idle.
  void SweepIdle() RPA_EXCLUDES(mu_);
  // Queues `event` to every watcher; returns them for the Flush after the lock.
  std::vector<std::shared_ptr<RobotWatcher>> BroadcastLocked(const RobotEvent& event) RPA_REQUIRES(mu_);

  const Config config_;
  const RobotAdmission admission_{config_.allow, config_.robot_ca, config_.settings.max_identity_bytes};
  const std::shared_ptr<Ended> ended_ = std::make_shared<Ended>();
  RefusalPacer pacer_;

  mutable sync::Mutex mu_;
  std::map<std::string, Entry> robots_ RPA_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<RobotWatcher>> watchers_ RPA_GUARDED_BY(mu_);
  // Fleet: the count of the directory's changes each watcher's snapshot
  // included; a change it included is not queued to it again.
  std::map<const RobotWatcher*, uint64_t> fleet_seen_ RPA_GUARDED_BY(mu_);
  std::vector<Entry> replaced_ RPA_GUARDED_BY(mu_);  // ended, waiting for the reaper to drop them
  bool stopping_ RPA_GUARDED_BY(mu_) = false;
  std::set<std::string> idle_checking_ RPA_GUARDED_BY(mu_);  // robots whose idle check runs
  FleetDirectory* fleet_ RPA_GUARDED_BY(mu_) = nullptr;      // fleet: called under mu_, only to queue or read

  std::thread reaper_;
  // Runs idle robots' round trips; declared last, so that it is gone (its
  // jobs done) before anything they use. A robot whose tunnel takes nothing
  // holds one of these threads until its connection goes.
  WorkerPool idle_checks_{16};
};

}  // namespace rpa::gateway
