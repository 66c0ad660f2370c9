#include "gateway/auth_failures.h"

#include "gateway/headers.h"
#include "log/log.h"

namespace rpa::gateway {
namespace {

constexpr auto kWindow = std::chrono::minutes(1);

std::chrono::milliseconds Delay(const AuthFailures::Pace& pace, unsigned guesses) {
  if (guesses == 0) return std::chrono::milliseconds(0);
  auto d = pace.first;
  for (unsigned i = 1; i < guesses && d < pace.max; ++i) d *= 2;
  return std::min(d, pace.max);
}

void LogAll(const std::vector<std::string>& lines) {
  for (const auto& l : lines) log::Printf("%s", l);
}

}  // namespace

AuthFailures::AuthFailures(Pace pace, std::function<Clock::time_point()> now) : pace_(pace), now_(std::move(now)) {}

AuthFailures::~AuthFailures() {
  std::vector<std::string> lines;
  {
    sync::MutexLock lock(mu_);
    for (auto& [address, e] : entries_) {
      if (e.unlogged > 0) lines.push_back(Summary(address, e));
    }
  }
  LogAll(lines);
}

std::string AuthFailures::Summary(const std::string& address, Entry& e) {
  std::string line = "audit: " + std::to_string(e.unlogged) + " more failed operator authentication" +
                     (e.unlogged == 1 ? "" : "s") + " from " + LogSafe(address, 128) +
                     " in the last minute (last: " + e.last_why + ")";
  e.unlogged = 0;
  return line;
}

std::chrono::milliseconds AuthFailures::Wait(const std::string& address) {
  const auto now = now_();
  std::vector<std::string> lines;
  std::chrono::milliseconds wait{0};
  {
    sync::MutexLock lock(mu_);
    SweepLocked(now, &lines);
    auto it = entries_.find(address);
    if (it != entries_.end() && now < it->second.next_try) {
      wait = std::chrono::ceil<std::chrono::milliseconds>(it->second.next_try - now);
    }
  }
  LogAll(lines);
  return wait;
}

void AuthFailures::Failed(const std::string& address, std::string_view why, bool guess) {
  const auto now = now_();
  std::vector<std::string> lines;
  {
    sync::MutexLock lock(mu_);
    SweepLocked(now, &lines);
    auto it = entries_.find(address);
    if (it == entries_.end()) {
      PruneLocked(now, &lines);
      it = entries_.emplace(address, Entry{}).first;
      it->second.window_start = now;
      lines.push_back("audit: failed operator authentication from " + LogSafe(address, 128) + ": " + LogSafe(why, 256));
    } else {
      Entry& e = it->second;
      if (now - e.window_start >= kWindow) {
        if (e.unlogged > 0) lines.push_back(Summary(address, e));
        e.window_start = now;
        lines.push_back("audit: failed operator authentication from " + LogSafe(address, 128) + ": " +
                        LogSafe(why, 256));
      } else {
        ++e.unlogged;
      }
    }
    Entry& e = it->second;
    e.last_why = LogSafe(why, 256);
    e.last_seen = now;
    // A call refused by the pace (no credential looked at) does not
    // lengthen it: only a wrong credential does.
    if (guess && now >= e.next_try) {
      ++e.guesses;
      e.next_try = now + Delay(pace_, e.guesses);
    }
  }
  LogAll(lines);
}

void AuthFailures::Succeeded(const std::string& address) {
  std::vector<std::string> lines;
  {
    sync::MutexLock lock(mu_);
    auto it = entries_.find(address);
    if (it == entries_.end()) return;
    if (it->second.unlogged > 0) lines.push_back(Summary(address, it->second));
    entries_.erase(it);
  }
  LogAll(lines);
}

size_t AuthFailures::size() const {
  sync::MutexLock lock(mu_);
  return entries_.size();
}

void AuthFailures::SweepLocked(Clock::time_point now, std::vector<std::string>* lines) {
  if (now < next_sweep_) return;
  next_sweep_ = now + std::chrono::seconds(10);
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& e = it->second;
    if (now - e.window_start >= kWindow && e.unlogged > 0) {
      lines->push_back(Summary(it->first, e));
      e.window_start = now;
    }
    // Nothing to pace and nothing to log: forgotten. Its count of guesses
    // in a row goes with it only once the longest pace has passed quietly.
    if (e.unlogged == 0 && now >= e.next_try && now - e.last_seen >= std::max<Clock::duration>(pace_.max, kWindow)) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void AuthFailures::PruneLocked(Clock::time_point now, std::vector<std::string>* lines) {
  if (entries_.size() < kMaxAddresses) return;
  for (auto it = entries_.begin(); it != entries_.end() && entries_.size() >= kMaxAddresses;) {
    if (now >= it->second.next_try) {
      if (it->second.unlogged > 0) lines->push_back(Summary(it->first, it->second));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  if (entries_.size() < kMaxAddresses) return;
  auto quietest = entries_.begin();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.last_seen < quietest->second.last_seen) quietest = it;
  }
  if (quietest->second.unlogged > 0) lines->push_back(Summary(quietest->first, quietest->second));
  entries_.erase(quietest);
}

}  // namespace rpa::gateway
