#pragma once
// The fleet directory: where gateways that share one fleet say which robots
// they hold, so that any of them can list every robot and knows which
// gateway to pass a call to. The local Registry (registry.h) keeps the
// tunnels this gateway holds; the directory keeps records only: machine id,
// name, peer, services, connected since, and the owner (the peer address of
// the gateway holding the tunnel).
//
// Two implementations:
//  - MemoryDirectory: one gateway alone; mirrors what the registry
//    publishes and knows of no other gateway. No dependency.
//  - RedisDirectory: records in Redis as hashes `rpa:robot:<machine id>`
//    with a lease (PEXPIRE) that the owning gateway renews every
//    lease/3; a gateway that dies loses its robots when their leases run
//    out. Changes are announced on the channel `rpa:fleet` and expiries
//    come as keyspace notifications, so every gateway keeps a mirror of the
//    whole fleet without reading each robot again. Writes are
//    compare-and-set scripts: the newer connection of a robot wins, and a
//    gateway renews or removes only its own record of the connection it
//    holds, so an old lease never overwrites the entry of a robot that
//    moved.
//    Redis down: the gateway keeps serving its own robots, lists only those
//    and says so (Partial), logs it, and re-publishes them when Redis is
//    back.
//
// Threads: Publish/Unpublish are called from the registry (gRPC's threads,
// its reaper) and never block; the Redis directory writes on a thread of its
// own and reads the fleet on another. The event listener is called on that
// reading thread, with no lock of the directory held.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/registry.h"
#include "rpc/error.h"

namespace rpa::gateway {

struct FleetRecord {
  RobotInfo robot;
  std::string owner;  // peer address of the gateway that holds the tunnel
};

class FleetDirectory {
 public:
  virtual ~FleetDirectory() = default;

  // This gateway holds (or no longer holds) the robot's tunnel of
  // `info.connected_at`. Never blocks.
  virtual void Publish(const RobotInfo& info) = 0;
  virtual void Unpublish(const RobotInfo& info) = 0;

  // Robots other gateways hold, by machine id (never one of ours). With
  // `changes`, also the count of changes the list includes: the listener
  // is told of each change after the list has it, so a change whose
  // RobotEvent::fleet_change is at most that count is in the list already.
  virtual std::vector<FleetRecord> Remote(uint64_t* changes = nullptr) const = 0;

  // True (with the reason) when the fleet cannot be seen whole just now:
  // only this gateway's robots are known.
  virtual bool Partial(std::string* why) const = 0;

  // Told of changes among the robots other gateways hold (set once, before
  // the directory starts reading).
  virtual void SetListener(std::function<void(const RobotEvent&)> listener) = 0;
};

class MemoryDirectory final : public FleetDirectory {
 public:
  void Publish(const RobotInfo& info) override;
  void Unpublish(const RobotInfo& info) override;
  std::vector<FleetRecord> Remote(uint64_t* changes = nullptr) const override {
    if (changes) *changes = 0;
    return {};
  }
  bool Partial(std::string*) const override { return false; }
  void SetListener(std::function<void(const RobotEvent&)>) override {}
  size_t size() const;

 private:
  mutable sync::Mutex mu_;
  std::map<std::string, RobotInfo> robots_ RPA_GUARDED_BY(mu_);
};

struct RedisDirectoryOptions {
  std::string url;    // redis://HOST:PORT[/DB]
  std::string owner;  // this gateway's peer address, as other gateways dial it
  std::chrono::milliseconds lease = std::chrono::seconds(6);
  std::chrono::milliseconds retry = std::chrono::milliseconds(500);
};

// Connects in the background: Start returns at once (Redis may be down when
// the gateway starts); only a malformed URL is an error.
rpc::Error StartRedisDirectory(const RedisDirectoryOptions& options, std::unique_ptr<FleetDirectory>* out);

// The robots of the whole fleet as ListRobots shows them: ours and the
// others', ordered by machine id; where both know a machine id (a robot
// that just moved), ours.
std::vector<RobotInfo> MergeFleet(std::vector<RobotInfo> local, const std::vector<FleetRecord>& remote);

}  // namespace rpa::gateway
