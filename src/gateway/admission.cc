#include "gateway/admission.h"

#include <grpcpp/grpcpp.h>

#include <utility>
#include <vector>

#include "rpc/grpc_status.h"

namespace rpa::gateway {

HeaderList ClientMetadata(const grpc::ServerContextBase& ctx) {
  HeaderList out;
  for (const auto& [k, v] : ctx.client_metadata())
    out.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  return out;
}

Admission CallAdmission::Admit(const CallRequest& request, const OperatorAuth& auth, Reach reach) const {
  Admission a;
  AdmittedCall& call = a.call;
  call.method = request.method;
  auto refuse = [&](grpc::Status status) {
    a.status = std::move(status);
    // A refused call holds no place: its operator may see it end at once.
    call.places.Release();
    return std::move(a);
  };

  // 1. Who.
  if (request.context != nullptr) {
    if (rpc::Error err = auth.Authenticate(*request.context, &call.identity, &call.policy_name)) {
      return refuse(AuthRefusal(err));
    }
  } else {
    call.identity = request.identity;
    call.policy_name = request.policy_name;
  }
  a.facts.identity = call.identity;

  // 2. One of its operator's open calls. Unauthenticated callers (an open
  // loopback listener) are told apart by their connection.
  call.operator_key = OperatorCalls::Key(call.identity, request.peer);
  if (!calls_->Acquire(call.operator_key, limits_.per_operator)) {
    return refuse(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, OperatorCalls::LimitText(limits_.per_operator)));
  }
  call.places.HoldOperator(calls_, call.operator_key);

  // 3. The robot it names.
  std::vector<std::string> robots;
  bool& view_asked = call.view_asked;
  for (const auto& [key, value] : request.metadata) {
    if (IsFleetKey(key)) continue;  // the gateways' own, never for the robot
    if (key == kRobotKey) robots.push_back(value);
    if (key == kViewOnlyKey && value == "true") view_asked = true;
    call.headers.emplace_back(key, value);
  }
  if (reach == Reach::kGateway) return a;
  if (robots.size() != 1) {
    return refuse(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                               robots.empty() ? "no robot named: set the metadata \"robot\" to the machine id or name "
                                                "of the robot to call (ListRobots lists them)"
                                              : "more than one \"robot\" metadata value: name one robot"));
  }
  call.selector = robots.front();
  a.facts.robot = LogSafe(call.selector, 128);
  // The gateway that holds the robot admits the call there, with its own
  // counts and the rights on its robot.
  if (reach == Reach::kElsewhere) return a;

  if (reach == Reach::kRobotLater) return a;
  ToRobot(a, auth);
  return a;
}

Admission CallAdmission::AdmitRobot(const AdmittedCall& call, const OperatorAuth& auth) const {
  Admission a;
  a.call.method = call.method;
  a.call.view_asked = call.view_asked;
  a.call.identity = call.identity;
  a.call.policy_name = call.policy_name;
  a.call.operator_key = call.operator_key;
  a.call.selector = call.selector;
  a.call.headers = call.headers;
  a.facts.identity = call.identity;
  a.facts.robot = LogSafe(call.selector, 128);
  ToRobot(a, auth);
  return a;
}

// 4. The robot, the right, its counts.
void CallAdmission::ToRobot(Admission& a, const OperatorAuth& auth) const {
  AdmittedCall& call = a.call;
  auto refuse = [&](grpc::Status status) {
    a.status = std::move(status);
    // A refused call holds no place: its operator may see it end at once.
    call.places.Release();
  };
  const bool view_asked = call.view_asked;
  if (rpc::Error err = registry_.Resolve(call.selector, &call.tunnel, &call.robot)) return refuse(rpc::ToGrpc(err));
  const RobotInfo& info = call.robot;
  a.facts.robot = info.machine_id;
  a.facts.robot_name = info.name;
  if (call.method == kAttachSessionMethod) {
    // With shell the operator types and sizes the terminal; with view alone
    // (or when it asked to) it only watches.
    const bool may_type = auth.Holds(call.policy_name, info.machine_id, info.name, Right::kShell);
    const bool shell = may_type && !view_asked;
    const bool view = may_type || auth.Holds(call.policy_name, info.machine_id, info.name, Right::kView);
    a.facts.right = shell ? Right::kShell : (view || view_asked) ? Right::kView : Right::kShell;
    a.facts.denied = !view;
    if (!view) {
      return refuse(rpc::ToGrpc(
          auth.Authorize(call.policy_name, info.machine_id, info.name, view_asked ? Right::kView : Right::kShell)));
    }
    call.read_only = !shell;
    call.may_close = auth.Holds(call.policy_name, info.machine_id, info.name, Right::kClose);
  } else {
    // What the call needs follows from its method (policy.h).
    const Right right = RightForMethod(call.method);
    a.facts.right = right;
    if (rpc::Error denied = auth.Authorize(call.policy_name, info.machine_id, info.name, right)) {
      a.facts.denied = true;
      return refuse(rpc::ToGrpc(denied));
    }
  }
  // The operator's share of the robot's calls first: one operator alone
  // never takes all of them.
  if (!calls_->AcquireShare(call.operator_key, info.machine_id, limits_.per_operator_robot)) {
    return refuse(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                               OperatorCalls::ShareText(limits_.per_operator_robot, info.machine_id)));
  }
  call.places.HoldShare(calls_, call.operator_key, info.machine_id);
  if (info.activity) {
    if (!info.activity->StartCall(limits_.per_robot)) {
      return refuse(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                 RobotActivity::LimitText(limits_.per_robot, info.machine_id)));
    }
    call.places.HoldRobot(info.activity);
  }
}

}  // namespace rpa::gateway
