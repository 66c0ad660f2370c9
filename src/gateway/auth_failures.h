#pragma once
// Failed operator authentications, kept per client address: the pace at
// which one address may try again, and their audit lines.
//
// Pace: after an address has presented a wrong credential k times in a row,
// it may present one again only once min(first * 2^(k-1), max) has passed
// since the last failure; a call that comes earlier is refused without its
// credential being looked at, so guesses from one address are paced however
// many calls it opens at once. A success resets the count. A call that
// presents no credential at all is refused but is not a guess and does not
// slow its address down.
//
// Audit: the first failure of an address is logged at once (with the
// address and the reason, never the credential); later ones are counted and
// logged as one line per address per minute with their count.
//
// Bounds: at most kMaxAddresses addresses are kept; past that, those whose
// pace has run out are forgotten first, then the longest quiet.
//
// Thread-safe: `mu_` guards the table; log lines are written after it is
// released. The clock is injectable for tests.

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sync/sync.h"

namespace rpa::gateway {

class AuthFailures {
 public:
  using Clock = std::chrono::steady_clock;
  struct Pace {
    std::chrono::milliseconds first{100};
    std::chrono::milliseconds max{10000};
  };
  static constexpr size_t kMaxAddresses = 65536;

  explicit AuthFailures(Pace pace, std::function<Clock::time_point()> now = Clock::now);
  // Logs the counts not logged yet.
  ~AuthFailures();
  AuthFailures(const AuthFailures&) = delete;
  AuthFailures& operator=(const AuthFailures&) = delete;

  // How long `address` must still wait before its credential is looked at;
  // zero when it may try now. A positive answer counts as a refused call.
  std::chrono::milliseconds Wait(const std::string& address) RPA_EXCLUDES(mu_);
  // A call from `address` was refused for `why`; `guess`: it presented a
  // credential that was wrong.
  void Failed(const std::string& address, std::string_view why, bool guess) RPA_EXCLUDES(mu_);
  void Succeeded(const std::string& address) RPA_EXCLUDES(mu_);

  // Addresses kept (for tests).
  size_t size() const RPA_EXCLUDES(mu_);

 private:
  struct Entry {
    unsigned guesses = 0;              // wrong credentials in a row
    Clock::time_point next_try{};      // before this, no credential is looked at
    Clock::time_point window_start{};  // of the minute whose failures are counted
    size_t unlogged = 0;               // failures of that minute not logged yet
    std::string last_why;
    Clock::time_point last_seen{};
  };
  // A line for the failures of `e` not logged yet, and resets its count.
  static std::string Summary(const std::string& address, Entry& e);
  // Makes room for one more address; lines to log go to `lines`.
  void PruneLocked(Clock::time_point now, std::vector<std::string>* lines) RPA_REQUIRES(mu_);
  // Lines for every minute that has ended; forgets addresses with nothing
  // left to pace or log.
  void SweepLocked(Clock::time_point now, std::vector<std::string>* lines) RPA_REQUIRES(mu_);

  const Pace pace_;
  const std::function<Clock::time_point()> now_;
  mutable sync::Mutex mu_;
  std::map<std::string, Entry> entries_ RPA_GUARDED_BY(mu_);
  Clock::time_point next_sweep_ RPA_GUARDED_BY(mu_){};
};

}  // namespace rpa::gateway
