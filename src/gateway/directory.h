#pragma once
// The fleet directory: where gateways that share one fleet say which robots
// they hold, so that any of them can list every robot and knows which
// gateway to pass a call to. The local Registry (registry.h) keeps the
// tunnels this gateway holds; the directory keeps records only: machine id,
// name, peer, services, connected since, and the owner (the peer address of
// the gateway holding the tunnel).
//
// Two implementations:
//  - LoneDirectory: one gateway alone; publishes nowhere and knows of no
//    other gateway (a null object: the registry needs no special case).
//  - RedisDirectory: records in Redis as hashes `rpa:robot:<machine id>`
//    with a lease (PEXPIRE) that the owning gateway renews every
//    lease/3; a gateway that dies loses its robots when their leases run
//    out. Each entry is signed by its owner (fleet_entry.h) and carries a
//    signed end of validity, so an entry that nobody renews ends even when
//    its key was made to last. Writes are compare-and-set scripts: the
//    newer connection of a robot wins, and a gateway renews or removes
//    only the entry it signed, so an old lease never overwrites the entry
//    of a robot that moved. An entry in the way that is not validly signed
//    is overwritten; one that is, and names a newer connection, leaves
//    ours "superseded", which is checked again at every renewal and
//    published again once that entry has gone.
//    Changes are announced on the channel `rpa:fleet:<db>` (the machine id
//    only) and expiries come as keyspace notifications; neither is believed
//    as such: the stored entry is read and verified, and only then does the
//    mirror of the whole fleet change. An entry that fails verification
//    changes nothing.
//    Bounds: one reply's size, one entry's size, the mirror's robots and
//    bytes, the rounds of one scan, and a subscriber that must answer a
//    ping; going over one marks the fleet partial (logged once) until a
//    later full read fits.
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

#include "gateway/fleet_entry.h"
#include "gateway/redis.h"
#include "gateway/robot_info.h"
#include "rpc/error.h"

namespace rpa::gateway {

struct FleetRecord {
  RobotInfo robot;
  std::string owner;       // peer address of the gateway that holds the tunnel
  std::string owner_name;  // the identity its peer certificate must show
  SystemTime until;        // believed until then (zero: no end)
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

// One gateway alone: publishes nowhere and knows of no other gateway.
class LoneDirectory final : public FleetDirectory {
 public:
  void Publish(const RobotInfo&) override {}
  void Unpublish(const RobotInfo&) override {}
  std::vector<FleetRecord> Remote(uint64_t* changes = nullptr) const override {
    if (changes) *changes = 0;
    return {};
  }
  bool Partial(std::string*) const override { return false; }
  void SetListener(std::function<void(const RobotEvent&)>) override {}
};

struct RedisDirectoryOptions {
  std::string url;    // redis[s]://HOST:PORT[/DB]
  std::string owner;  // this gateway's peer address, as other gateways dial it
  // Signs our entries with this gateway's peer key; checks the others'
  // against --peer-ca. Both required.
  std::shared_ptr<const EntrySigner> signer;
  std::shared_ptr<const EntryVerifier> verifier;
  // AUTH, and for rediss:// the CA of Redis's certificate (empty: the
  // system's).
  redis::Credentials credentials;
  std::string ca_pem;
  std::chrono::milliseconds lease = std::chrono::seconds(6);
  std::chrono::milliseconds retry = std::chrono::milliseconds(500);
  // Bounds (see above).
  size_t max_reply_bytes = 4 << 20;
  size_t max_entry_bytes = 64 << 10;
  size_t max_remote = 100000;
  size_t max_mirror_bytes = 256 << 20;
  size_t max_scan_rounds = 10000;
  // The subscriber is pinged after this long without a message and must
  // answer within as long again.
  std::chrono::milliseconds ping_every = std::chrono::seconds(2);
  // While over a bound, the whole fleet is read again this often.
  std::chrono::milliseconds reread_capped = std::chrono::seconds(30);
};

// Connects in the background: Start returns at once (Redis may be down when
// the gateway starts); only a malformed URL or missing keys are errors.
rpc::Error StartRedisDirectory(const RedisDirectoryOptions& options, std::unique_ptr<FleetDirectory>* out);

// The robots of the whole fleet as ListRobots shows them: ours and the
// others', ordered by machine id; where both know a machine id (a robot
// that just moved), ours.
std::vector<RobotInfo> MergeFleet(std::vector<RobotInfo> local, const std::vector<FleetRecord>& remote);

}  // namespace rpa::gateway
