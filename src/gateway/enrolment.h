#pragma once
// Enrolment: robots get their client certificates from the gateway.
//
//  - Operators (EnrolmentAdmin, on the operator listener) create join
//    tokens, list and revoke them, and revoke robots. A token reads
//    "<id>.<secret>"; only the SHA-256 of the whole token is stored.
//  - A robot (Enrolment, on the robot listener) sends a token, its machine
//    id, its host name and a certificate request; for a token that is
//    known, not expired, has a use left and whose name pattern matches the
//    host name, the gateway signs a certificate for the machine id with the
//    enrolment CA (enrol_ca.h). A robot renews with its current
//    certificate instead of a token.
//  - Revoked robots: machine id -> a time; the robots' certificate check
//    (robot_identity.h) refuses that id's certificates issued until then,
//    and its tunnel here is ended. With Redis every gateway polls the list
//    (once a second) and ends its own tunnels of newly revoked robots.
//
// Attempts from one peer address take turns (EnrolPacer): one at a time,
// and a refused one keeps the turn until `--enrol-pace` after it began, so
// every refusal of a token answers the same, after the same time, and a
// guesser from one address gets one try per pace.
//
// Threads: both services are gRPC synchronous services (their handlers may
// wait for a turn, sleep out a pace and do store I/O on gRPC's sync
// threads). The poller is a thread of its own. `RevocationCache::mu_`
// guards the cached list; `EnrolPacer::mu_` the peers' turns;
// `Enrolment::mu_` the poller's stop flag. No lock is held across store or
// registry calls.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "enrol/v1/enrol.grpc.pb.h"
#include "gateway/access.h"
#include "gateway/enrol_ca.h"
#include "gateway/enrol_store.h"
#include "gateway/options.h"
#include "gateway/robot_identity.h"
#include "rpc/error.h"
#include "sync/sync.h"

namespace rpa::gateway {

class Registry;

// Who may create and revoke tokens and revoke robots: an operator the
// listener authenticated ("local" on an open loopback listener) that holds
// the admin right (policy.h; without a policy, every operator does).
bool MayAdministerEnrolment(const OperatorAuth& auth, const std::string& policy_name);

// The revocation list as this gateway last read it.
class RevocationCache {
 public:
  int64_t RevokedAt(std::string_view machine_id) const RPA_EXCLUDES(mu_);
  // Records `at` for `machine_id` when later than what is known; true when it was.
  bool Raise(const std::string& machine_id, int64_t at) RPA_EXCLUDES(mu_);

 private:
  mutable sync::Mutex mu_;
  std::map<std::string, int64_t, std::less<>> revoked_ RPA_GUARDED_BY(mu_);
};

class EnrolPacer {
 public:
  EnrolPacer(std::chrono::milliseconds pace, size_t max_waiting_per_peer, size_t max_waiting)
      : pace_(pace), max_waiting_per_peer_(max_waiting_per_peer), max_waiting_(max_waiting) {}

  // Runs `attempt` in `peer`'s turn. `attempt` sets `*refused` for an
  // answer that must keep the pace: the turn is then held until `pace`
  // after the attempt began. RESOURCE_EXHAUSTED at once when too many
  // attempts wait; DEADLINE_EXCEEDED when the turn does not come before
  // `deadline`.
  grpc::Status Run(const std::string& peer, std::chrono::system_clock::time_point deadline,
                   const std::function<grpc::Status(bool* refused)>& attempt) RPA_EXCLUDES(mu_);

  // Attempts waiting for their turn now (for tests).
  size_t Waiting() RPA_EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    return waiting_;
  }

 private:
  struct Peer {
    bool busy = false;
    size_t waiting = 0;
  };
  const std::chrono::milliseconds pace_;
  const size_t max_waiting_per_peer_;
  const size_t max_waiting_;
  sync::Mutex mu_;
  sync::CondVar cv_;
  std::map<std::string, Peer> peers_ RPA_GUARDED_BY(mu_);
  size_t waiting_ RPA_GUARDED_BY(mu_) = 0;
};

class Enrolment {
 public:
  // Reads the CA (when --enrol-ca-cert is given) and opens the store (Redis
  // with --registry redis://... or rediss://..., else --state-dir or
  // memory). `auth` must outlive this.
  static rpc::Error Start(const Options& options, const OperatorAuth& auth, std::unique_ptr<Enrolment>* out);
  ~Enrolment();

  // Hooks the revocation list into the robots' certificate check.
  void Attach(RobotCa* robot_ca);
  // The registry whose tunnels revoked robots lose. Set before serving.
  void SetRegistry(Registry* registry) { registry_ = registry; }
  // Whether the robot listener must ask robots for certificates (renewal).
  bool Enabled() const { return ca_ != nullptr; }
  // Null when enrolment is off (no --enrol-ca-cert).
  grpc::Service* RobotService();
  grpc::Service* AdminService();
  // Logs what is enabled and where the state is kept; `robots_checked`:
  // the gateway has a robots' CA.
  void LogSetup(bool robots_checked) const;
  // Stops the poller.
  void Shutdown() RPA_EXCLUDES(mu_);

  class RobotSide;
  class AdminSide;

 private:
  Enrolment() = default;
  void Poll() RPA_EXCLUDES(mu_);
  // Ends this gateway's tunnel of `machine_id` when its certificate was
  // issued at or before `at` (or it has none); true when it did.
  bool EndRevoked(const std::string& machine_id, int64_t at);
  // Reads the store's list into the cache, ending the tunnels of robots
  // revoked since the last read.
  rpc::Error Refresh(uint64_t* version);

  std::unique_ptr<EnrolCa> ca_;
  std::unique_ptr<RobotCa> renew_ca_;  // the enrolment CA as a robots' CA, for renewals
  std::unique_ptr<EnrolStore> store_;
  RevocationCache revoked_;
  std::unique_ptr<EnrolPacer> pacer_;
  std::chrono::seconds lifetime_{0};
  std::chrono::milliseconds pace_{0};
  Registry* registry_ = nullptr;
  std::unique_ptr<RobotSide> robot_side_;
  std::unique_ptr<AdminSide> admin_side_;
  bool shared_ = false;  // the store is Redis: other gateways revoke too

  sync::Mutex mu_;
  sync::CondVar cv_;
  bool stop_ RPA_GUARDED_BY(mu_) = false;
  std::thread poller_;
};

// "30d", "12h", "90m", "45s", "500ms" (no unit: seconds); false when not one.
bool ParseEnrolDuration(std::string_view text, std::chrono::milliseconds* out);

}  // namespace rpa::gateway
