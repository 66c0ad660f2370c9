#pragma once
// Refusals at the gateway's pace. A robot's agent dials again as soon as its
// tunnel ends, so a refusal sent at once would be answered by a new attempt
// at once, over and over. The pacer holds a refused tunnel open (idle) for a
// fixed time and only then ends it with the refusal's status, so a refused
// robot makes a few attempts a minute and costs next to nothing meanwhile.
// It also keeps the log to one line per refused party per minute, saying
// how many attempts were not logged since.
//
// Bounds: at most `max_held` tunnels are held; past that a refusal is sent
// at once. The log-rate table keeps at most a fixed number of parties.
//
// Threads: Refuse may be called from any thread and does not block; one
// thread of the pacer's own ends tunnels when their time comes (and drops
// them there, never on the thread that delivered their frames). `mu_`
// guards the queue and the log table; no tunnel is ended under it.

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "rpc/error.h"
#include "sync/sync.h"
#include "tunnelclient/acceptor.h"

namespace rpa::gateway {

class RefusalPacer {
 public:
  RefusalPacer(std::chrono::milliseconds hold, size_t max_held);
  // Ends every held tunnel with its refusal at once.
  ~RefusalPacer();
  RefusalPacer(const RefusalPacer&) = delete;
  RefusalPacer& operator=(const RefusalPacer&) = delete;

  // Logs `text` unless a line for `party` was logged in the last minute;
  // ends `tunnel` with `status` once the hold time has passed.
  void Refuse(const std::shared_ptr<tunnelclient::AcceptedTunnel>& tunnel, rpc::Status status, const std::string& party,
              const std::string& text) RPA_EXCLUDES(mu_);

  // Ends every held tunnel now (at shutdown).
  void EndAll() RPA_EXCLUDES(mu_);

  // Tunnels held right now (for tests).
  size_t Held() const RPA_EXCLUDES(mu_);

 private:
  using Clock = std::chrono::steady_clock;
  struct Hold {
    Clock::time_point until;
    std::shared_ptr<tunnelclient::AcceptedTunnel> tunnel;
    rpc::Status status;
  };
  struct Logged {
    Clock::time_point at;
    size_t unlogged = 0;
  };

  void Run() RPA_EXCLUDES(mu_);
  static void Send(const Hold& h);

  const std::chrono::milliseconds hold_;
  const size_t max_held_;

  mutable sync::Mutex mu_;
  sync::CondVar cv_;
  std::deque<Hold> held_ RPA_GUARDED_BY(mu_);  // in order of `until` (one hold time for all)
  std::map<std::string, Logged> logged_ RPA_GUARDED_BY(mu_);
  bool stop_ RPA_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace rpa::gateway
