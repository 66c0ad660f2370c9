#pragma once
// The count of open calls per operator, shared by the relay and the session
// hubs, so that --max-calls-per-operator holds for relayed calls and shared
// attaches together; and per operator and robot, so that one operator holds
// at most its share of a robot's calls (--max-calls-per-operator-robot).
//
// Thread-safe: one internal mutex, nothing called out under it.

#include <grpcpp/support/status.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "gateway/registry.h"
#include "sync/sync.h"

namespace rpa::gateway {

class OperatorCalls {
 public:
  // What an operator's calls are counted under: its name, or for an
  // unauthenticated caller (an open loopback listener) its connection.
  static std::string Key(const std::string& identity, const std::string& peer) {
    return identity == "local" ? "local " + peer : identity;
  }
  // The refusal's text when an operator has `limit` calls open.
  static std::string LimitText(size_t limit) {
    return "limit --max-calls-per-operator (" + std::to_string(limit) +
           ") reached: end some of this operator's calls first";
  }

  // How an operator's call that gRPC cancelled ended, for its audit line:
  // its deadline passed, or the operator cancelled it. A client ends its
  // call at its own deadline and this side learns of it as a cancel before
  // its copy of the deadline (later by the call's transit) has passed, so a
  // cancel within a second of the deadline counts as the deadline's.
  static grpc::Status Cancelled(std::chrono::system_clock::time_point deadline) {
    constexpr std::chrono::seconds kTransitSlack{1};
    if (deadline != std::chrono::system_clock::time_point::max() &&
        std::chrono::system_clock::now() + kTransitSlack >= deadline) {
      return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "the call's deadline passed");
    }
    return grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled by the operator");
  }

  // False (nothing counted) when `key` has `limit` calls open already.
  bool Acquire(const std::string& key, size_t limit) RPA_EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    auto it = open_.find(key);
    const size_t n = it == open_.end() ? 0 : it->second;
    if (n >= limit) return false;
    if (it == open_.end()) {
      open_.emplace(key, 1);
    } else {
      ++it->second;
    }
    return true;
  }
  void Release(const std::string& key) RPA_EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    auto it = open_.find(key);
    if (it != open_.end() && --it->second == 0) open_.erase(it);
  }

  // The same for `key`'s calls to robot `machine_id`.
  bool AcquireShare(const std::string& key, const std::string& machine_id, size_t limit) RPA_EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    size_t& n = shares_[{key, machine_id}];
    if (n >= limit) {
      if (n == 0) shares_.erase({key, machine_id});
      return false;
    }
    ++n;
    return true;
  }
  void ReleaseShare(const std::string& key, const std::string& machine_id) RPA_EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    auto it = shares_.find({key, machine_id});
    if (it != shares_.end() && --it->second == 0) shares_.erase(it);
  }
  static std::string ShareText(size_t limit, const std::string& machine_id) {
    return "limit --max-calls-per-operator-robot (" + std::to_string(limit) + ") reached for robot " + machine_id +
           ": end some of this operator's calls to it first";
  }

 private:
  sync::Mutex mu_;
  std::map<std::string, size_t> open_ RPA_GUARDED_BY(mu_);
  std::map<std::pair<std::string, std::string>, size_t> shares_ RPA_GUARDED_BY(mu_);
};

// One call's places in its operator's count and in its robot's. Its owner
// guards it with its own lock; Take hands what is held over, once, so that
// it is given back (Release) outside that lock.
class CallPlaces {
 public:
  void HoldOperator(std::shared_ptr<OperatorCalls> calls, std::string key) {
    calls_ = std::move(calls);
    key_ = std::move(key);
  }
  void HoldRobot(std::shared_ptr<RobotActivity> robot) { robot_ = std::move(robot); }
  // The operator's share of robot `machine_id` (HoldOperator first).
  void HoldShare(std::string machine_id) { share_ = std::move(machine_id); }
  CallPlaces Take() { return std::exchange(*this, CallPlaces()); }
  void Release() {
    if (robot_) robot_->EndCall();
    if (calls_ && share_) calls_->ReleaseShare(key_, *share_);
    if (calls_) calls_->Release(key_);
    *this = CallPlaces();
  }

 private:
  std::shared_ptr<OperatorCalls> calls_;  // set: the operator's place is held
  std::string key_;
  std::shared_ptr<RobotActivity> robot_;  // set: the robot's place is held
  std::optional<std::string> share_;      // set: the operator's share of this robot is held
};

}  // namespace rpa::gateway
