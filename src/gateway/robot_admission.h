#pragma once
// What a robot's fresh tunnel must show before the registry looks at its
// table: an identity (the `hostname`, `robotname` and `services` metadata)
// that is well-formed and within --max-identity-bytes, a machine id the
// allow-list names (when there is one), and with a robots' CA a
// certificate that proves that machine id (and perhaps its name). What
// depends on the robots connected now (the robot limits, a second tunnel
// for a connected id) is the registry's own (registry.h).
//
// Immutable once built: any thread, no lock.

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "gateway/robot_identity.h"
#include "gateway/robot_info.h"
#include "rpc/error.h"
#include "tunnelclient/acceptor.h"

namespace rpa::gateway {

// Why a tunnel is refused: the status it ends with (`code`, `why`), whom
// the log's pace is kept for (`party`), and the log line.
struct RobotRefusal {
  rpc::Code code = rpc::Code::kInvalidArgument;
  std::string why;
  std::string party;
  std::string line;
};

class RobotAdmission {
 public:
  // `allow`: the machine ids that may register (nullopt: any); `ca`: the
  // robots' CA (null: robots are not authenticated).
  RobotAdmission(std::optional<std::set<std::string>> allow, std::shared_ptr<const RobotCa> ca,
                 size_t max_identity_bytes)
      : allow_(std::move(allow)), ca_(std::move(ca)), max_identity_bytes_(max_identity_bytes) {}

  // The robot the tunnel says it is (heard now), or the refusal.
  // `certified`: its certificate proved its machine id.
  std::optional<RobotRefusal> Check(const tunnelclient::AcceptedTunnel& tunnel, RobotInfo* info, bool* certified) const;

 private:
  const std::optional<std::set<std::string>> allow_;
  const std::shared_ptr<const RobotCa> ca_;
  const size_t max_identity_bytes_;
};

// A robot as the log names it: "MACHINE-ID (NAME)", made safe.
std::string Describe(const RobotInfo& robot);

}  // namespace rpa::gateway
