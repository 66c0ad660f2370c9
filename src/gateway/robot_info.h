#pragma once
// What several parts of the gateway say about robots: a robot as it is
// listed (RobotInfo), a change among them (RobotEvent), and who is told of
// changes (RobotWatcher). The registry, the fleet directory, the operator
// services, the session hubs and the browser pages all speak these; this
// header depends on nothing of the gateway, so any of them may include it.
//
// Plain values and one interface: no lock, any thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace rpa::gateway {

using SystemTime = std::chrono::system_clock::time_point;

struct RobotActivity;  // call_counts.h

struct RobotInfo {
  std::string machine_id;
  std::string name;
  std::string peer;
  std::string services;
  SystemTime connected_at;
  // When something last came from the robot: a message or the end of a
  // relayed call, or the answer to a liveness check (List fills it in).
  SystemTime last_heard_at;
  // Set for a robot this gateway holds: its calls are counted there.
  std::shared_ptr<RobotActivity> activity;
  // The robot's certificate proves `name` (with a robots' CA): only such a
  // name chooses the robot when robots are authenticated.
  bool name_proven = false;
};

struct RobotEvent {
  // kSnapshotDone follows the CONNECTED events that Subscribe queues for the
  // robots connected at that moment; it carries no robot.
  enum class Kind { kConnected, kDisconnected, kSnapshotDone };
  Kind kind;
  RobotInfo robot;
  SystemTime time;
  // For a change among other gateways' robots: the fleet directory's count
  // of changes with this one (see FleetDirectory::Remote); 0 otherwise.
  uint64_t fleet_change = 0;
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

}  // namespace rpa::gateway
