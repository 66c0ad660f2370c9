#pragma once
// The limits on operators' calls and the counts they are checked against:
// calls open at once per operator (--max-calls-per-operator), per robot
// (--max-calls-per-robot) and per operator on one robot
// (--max-calls-per-operator-robot). One OperatorCalls is shared by every
// way in (the operator listener, the peer listener, the browser's
// terminals), so each limit holds for all of them together; each robot's
// count lives in its RobotActivity, shared by its registry entry and its
// calls. A call holds its places as a CallPlaces, which gives them back
// when it goes.
//
// Thread-safe: OperatorCalls has one internal mutex, nothing called out
// under it; RobotActivity is lock-free; a CallPlaces is its owner's, under
// its owner's lock.

#include <grpcpp/support/status.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "gateway/robot_info.h"
#include "sync/sync.h"

namespace rpa::gateway {

// The three limits.
struct CallLimits {
  size_t per_operator = 256;
  size_t per_robot = 128;
  size_t per_operator_robot = 32;  // one operator's share of a robot's calls
};

// What is counted and noted per registered robot while it is in use; shared
// by the registry entry and the calls relayed to the robot. Lock-free.
struct RobotActivity {
  std::atomic<int64_t> last_heard_ms{0};  // system clock, since the epoch
  std::atomic<size_t> calls{0};           // operator calls open to the robot
  void Heard() {
    last_heard_ms.store(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count(),
        std::memory_order_relaxed);
  }
  SystemTime LastHeard() const {
    return SystemTime(std::chrono::milliseconds(last_heard_ms.load(std::memory_order_relaxed)));
  }
  // Counts one more open call, relayed or attached; false (nothing counted)
  // when `limit` are open already. EndCall gives it back.
  bool StartCall(size_t limit) {
    if (calls.fetch_add(1, std::memory_order_relaxed) < limit) return true;
    calls.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  void EndCall() { calls.fetch_sub(1, std::memory_order_relaxed); }
  // The refusal's text when robot `machine_id` has `limit` calls open.
  static std::string LimitText(size_t limit, const std::string& machine_id) {
    return "limit --max-calls-per-robot (" + std::to_string(limit) + ") reached for robot " + machine_id;
  }
};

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

// One call's places in its operator's count, its share of a robot and the
// robot's count. It gives them back when it is destroyed or reset (once);
// moving it hands them over. Its owner guards it with its own lock; Take
// hands what is held over, so that it is given back outside that lock.
class CallPlaces {
 public:
  CallPlaces() = default;
  CallPlaces(CallPlaces&& other) noexcept { *this = std::move(other); }
  CallPlaces& operator=(CallPlaces&& other) noexcept {
    if (this != &other) {
      Release();
      calls_ = std::move(other.calls_);
      key_ = std::move(other.key_);
      operator_ = std::exchange(other.operator_, false);
      robot_ = std::move(other.robot_);
      share_ = std::move(other.share_);
      other.calls_.reset();
      other.robot_.reset();
      other.share_.reset();
    }
    return *this;
  }
  CallPlaces(const CallPlaces&) = delete;
  CallPlaces& operator=(const CallPlaces&) = delete;
  ~CallPlaces() { Release(); }

  // A place in `key`'s count of `calls`.
  void HoldOperator(std::shared_ptr<OperatorCalls> calls, std::string key) {
    calls_ = std::move(calls);
    key_ = std::move(key);
    operator_ = true;
  }
  // A place in `key`'s share of robot `machine_id`.
  void HoldShare(std::shared_ptr<OperatorCalls> calls, std::string key, std::string machine_id) {
    calls_ = std::move(calls);
    key_ = std::move(key);
    share_ = std::move(machine_id);
  }
  void HoldRobot(std::shared_ptr<RobotActivity> robot) { robot_ = std::move(robot); }
  // Takes over what `other` holds besides (the places of one call, in the
  // same counts), which then holds nothing.
  void Add(CallPlaces other) {
    if (other.calls_) {
      calls_ = std::move(other.calls_);
      key_ = std::move(other.key_);
    }
    operator_ = operator_ || std::exchange(other.operator_, false);
    if (other.robot_) robot_ = std::move(other.robot_);
    if (other.share_) share_ = std::move(other.share_);
    other.calls_.reset();
    other.robot_.reset();
    other.share_.reset();
  }
  CallPlaces Take() { return std::move(*this); }
  // Gives back what is held, now.
  void Release() {
    if (robot_) robot_->EndCall();
    if (calls_ && share_) calls_->ReleaseShare(key_, *share_);
    if (calls_ && operator_) calls_->Release(key_);
    calls_.reset();
    operator_ = false;
    robot_.reset();
    share_.reset();
  }

 private:
  std::shared_ptr<OperatorCalls> calls_;  // the counts of the places held
  std::string key_;
  bool operator_ = false;                 // the operator's place is held
  std::shared_ptr<RobotActivity> robot_;  // set: the robot's place is held
  std::optional<std::string> share_;      // set: the operator's share of this robot is held
};

}  // namespace rpa::gateway
