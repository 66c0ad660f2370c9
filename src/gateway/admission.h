#pragma once
// Admission: the one step every operator call passes before it goes
// anywhere, whichever way it came in (the operator listener, the peer
// listener for a call another gateway of the fleet relayed, the browser's
// terminal). In order:
//   1. authenticate (the listener's OperatorAuth, or an operator the
//      browser's sign-in has named already) and name the operator: for a
//      relayed call, the operator the relaying gateway names;
//   2. count the call against its operator's limit;
//   3. the `robot` metadata: exactly one, for a call to a robot;
//   4. for a robot this gateway holds: look it up, check the right the
//      call needs (for an attach: view, or shell to type; close is noted),
//      then count it against its operator's share of the robot and the
//      robot's own limit. An attach takes this step once its first message
//      (ATTACH) has come, as the robot would refuse it (AdmitRobot).
// The result is an admitted call (its identity, robot, the headers to
// forward and its places in the counts, given back when it goes) or the
// status it is refused with. Either way it carries what the call's audit
// entry needs of it, as far as admission got.
//
// Threads: any; Admit does not block (the registry's lookup and the counts
// lock only briefly) and calls out to nothing but the registry and the
// counts.

#include <grpcpp/support/status.h>

#include <memory>
#include <optional>
#include <string>

#include "gateway/access.h"
#include "gateway/call_counts.h"
#include "gateway/headers.h"
#include "gateway/policy.h"
#include "gateway/registry.h"
#include "gateway/robot_info.h"

namespace grpc {
class ServerContextBase;
}

namespace rpa::gateway {

// How far a call goes, which decides what admission checks of it.
enum class Reach {
  kGateway,    // the gateway's own services: no robot
  kElsewhere,  // a robot another gateway holds: that gateway admits it there
  kRobot,      // a robot this gateway holds
  // A robot this gateway holds, looked up (AdmitRobot) once the call's
  // first message has come: an attach names its session there, and is
  // refused for its robot only after it has sent it, as the robot would.
  kRobotLater,
};

// The call as admission sees it.
struct CallRequest {
  std::string method;   // "/package.Service/Method"
  std::string peer;     // where it comes from
  HeaderList metadata;  // the caller's, as it came
  // The caller's gRPC context, authenticated by `auth`; null for an
  // operator named already (`identity`, `policy_name`).
  const grpc::ServerContextBase* context = nullptr;
  std::string identity, policy_name;
};

// What is known of a call for its audit entry.
struct CallFacts {
  std::string identity = "unauthenticated";
  std::string robot = "-";  // the machine id once found; before, what the caller named
  std::string robot_name;
  std::optional<Right> right;  // the right asked for
  bool denied = false;         // refused by the policy
};

struct AdmittedCall {
  std::string method;
  bool view_asked = false;  // an attach that asked to join read-only
  std::string identity;
  std::string policy_name;   // whose rights it has
  std::string operator_key;  // what its calls are counted under (OperatorCalls::Key)
  std::string selector;      // the `robot` metadata; empty for the gateway's own
  // The caller's metadata less the fleet's own keys, for the robot.
  HeaderList headers;
  // kRobot: the robot and its tunnel.
  RobotInfo robot;
  std::shared_ptr<tunnelclient::AcceptedTunnel> tunnel;
  // An attach: the operator only watches (no shell right, or it asked to),
  // and whether it may close the session.
  bool read_only = false;
  bool may_close = false;
  CallPlaces places;
};

struct Admission {
  grpc::Status status;  // OK: admitted
  CallFacts facts;
  AdmittedCall call;  // as far as it got; the places go back with it
  bool ok() const { return status.ok(); }
};

class CallAdmission {
 public:
  CallAdmission(Registry& registry, CallLimits limits, std::shared_ptr<OperatorCalls> calls)
      : registry_(registry), limits_(limits), calls_(calls ? std::move(calls) : std::make_shared<OperatorCalls>()) {}

  Admission Admit(const CallRequest& request, const OperatorAuth& auth, Reach reach) const;
  // The rest of the admission of `call`, admitted with Reach::kRobotLater:
  // the robot, the right, its counts. The result's places are those it
  // takes (the operator's share of the robot, the robot's place): its
  // caller adds them to the call's (CallPlaces::Add).
  Admission AdmitRobot(const AdmittedCall& call, const OperatorAuth& auth) const;

  const CallLimits& limits() const { return limits_; }
  const std::shared_ptr<OperatorCalls>& calls() const { return calls_; }

 private:
  // Step 4 for `a`, whose call names its robot.
  void ToRobot(Admission& a, const OperatorAuth& auth) const;

  Registry& registry_;
  const CallLimits limits_;
  const std::shared_ptr<OperatorCalls> calls_;
};

// The caller's metadata of a gRPC call, as pairs.
HeaderList ClientMetadata(const grpc::ServerContextBase& ctx);

}  // namespace rpa::gateway
