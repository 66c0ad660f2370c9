#pragma once
// The tunnels a TunnelAcceptor handed over, kept for a test the way the
// gateway's registry keeps them for the gateway: live tunnels in the order of
// acceptance, a newer tunnel of a robot (same non-empty `hostname`) ending
// the older one, ended tunnels dropped. Tests wait here for a robot's tunnel.
//
//   AcceptedTunnels tunnels;
//   TunnelAcceptor acceptor({}, tunnels.Taker());
//   auto t = tunnels.WaitForTunnel(acceptor.Accepted() + 1, deadline);
//
// Threads: every operation may be called from any thread; the taker runs on
// gRPC's threads. One lock guards the list; it is never held while a tunnel
// is ended.
//
// Lifetime: it must outlive the acceptor's server (the taker points here).
// Its end ends every tunnel still in it with UNAVAILABLE.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/error.h"
#include "sync/sync.h"
#include "tunnelclient/acceptor.h"
#include "tunnelclient/tunnel.h"

namespace rpa::testing {

class AcceptedTunnels {
 public:
  using Accepted = std::shared_ptr<tunnelclient::AcceptedTunnel>;

  explicit AcceptedTunnels(bool replace_same_hostname = true) : replace_same_hostname_(replace_same_hostname) {}
  ~AcceptedTunnels() { EndAll(rpc::Status{rpc::Code::kUnavailable, "tunnel acceptor stopped", nullptr}); }
  AcceptedTunnels(const AcceptedTunnels&) = delete;
  AcceptedTunnels& operator=(const AcceptedTunnels&) = delete;

  // The acceptor's hand-over callback.
  tunnelclient::TunnelAcceptor::OnTunnel Taker() {
    return [this](const Accepted& t) { Take(t); };
  }

  void Take(const Accepted& accepted) {
    std::vector<Accepted> replaced;
    {
      sync::MutexLock lock(mu_);
      PruneLocked();
      const std::string host = accepted->Hostname();
      const bool replace = replace_same_hostname_ && !host.empty();
      auto same_robot = [&](const Accepted& t) { return replace && t->Hostname() == host; };
      // Hand-overs may come out of order: a newer tunnel already here wins.
      if (std::any_of(live_.begin(), live_.end(),
                      [&](const Accepted& t) { return same_robot(t) && t->Seq() > accepted->Seq(); })) {
        replaced.push_back(accepted);
      } else {
        std::erase_if(live_, [&](const Accepted& t) {
          if (!same_robot(t)) return false;
          replaced.push_back(t);
          return true;
        });
        // In the order of acceptance.
        auto at = live_.end();
        while (at != live_.begin() && (*(at - 1))->Seq() > accepted->Seq()) --at;
        live_.insert(at, accepted);
        cv_.NotifyAll();
      }
    }
    for (const auto& old : replaced) {
      const std::string why = "replaced by a newer tunnel from the same robot";
      old->End(rpc::Status{rpc::Code::kUnavailable, why, nullptr}, why);
    }
  }

  // Live tunnels, oldest first.
  std::vector<Accepted> Tunnels() {
    sync::MutexLock lock(mu_);
    PruneLocked();
    return live_;
  }

  // The live tunnel of the robot with this `hostname`, or null; the newest
  // one when replacement is off.
  Accepted Find(std::string_view hostname) {
    sync::MutexLock lock(mu_);
    PruneLocked();
    for (auto it = live_.rbegin(); it != live_.rend(); ++it) {
      if ((*it)->Hostname() == hostname) return *it;
    }
    return nullptr;
  }

  // Waits for a live tunnel whose Seq() is at least `min_seq` and returns
  // the oldest such; null at the deadline.
  Accepted WaitForTunnel(uint64_t min_seq, tunnelclient::Deadline deadline) {
    sync::MutexLock lock(mu_);
    Accepted found;
    auto pred = [&]() RPA_REQUIRES(mu_) {
      PruneLocked();
      for (const auto& t : live_) {
        if (t->Seq() >= min_seq) {
          found = t;
          return true;
        }
      }
      return false;
    };
    if (deadline == tunnelclient::kNoDeadline) {
      cv_.Wait(lock, pred);
    } else {
      cv_.WaitUntil(lock, deadline, pred);
    }
    return found;
  }

  // Ends every live tunnel with `status`.
  void EndAll(const rpc::Status& status) {
    std::vector<Accepted> all;
    {
      sync::MutexLock lock(mu_);
      all.swap(live_);
    }
    for (const auto& t : all) t->End(status, "the acceptor ended every tunnel");
  }

 private:
  void PruneLocked() RPA_REQUIRES(mu_) {
    std::erase_if(live_, [](const Accepted& t) { return t->Done(); });
  }

  const bool replace_same_hostname_;
  sync::Mutex mu_;
  sync::CondVar cv_;  // a tunnel was taken
  std::vector<Accepted> live_ RPA_GUARDED_BY(mu_);
};

}  // namespace rpa::testing
