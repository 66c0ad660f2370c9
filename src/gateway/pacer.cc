#include "gateway/pacer.h"

#include "log/log.h"

namespace rpa::gateway {
namespace {

constexpr auto kLogEvery = std::chrono::minutes(1);
// Parties remembered for the log's pace; past that, the oldest are
// forgotten first (their next refusal is logged again).
constexpr size_t kMaxLogged = 4096;

}  // namespace

RefusalPacer::RefusalPacer(std::chrono::milliseconds hold, size_t max_held) : hold_(hold), max_held_(max_held) {
  thread_ = std::thread([this] { Run(); });
}

RefusalPacer::~RefusalPacer() {
  {
    sync::MutexLock lock(mu_);
    stop_ = true;
    cv_.NotifyAll();
  }
  thread_.join();
  EndAll();
}

void RefusalPacer::Send(const Hold& h) { h.tunnel->End(h.status, "refused: " + h.status.message); }

void RefusalPacer::Refuse(const std::shared_ptr<tunnelclient::AcceptedTunnel>& tunnel, rpc::Status status,
                          const std::string& party, const std::string& text) {
  const auto now = Clock::now();
  bool now_send = false;
  std::string line;
  {
    sync::MutexLock lock(mu_);
    auto it = logged_.find(party);
    if (it == logged_.end()) {
      if (logged_.size() >= kMaxLogged) {
        // Forget those last logged longest ago (one pass, no order kept).
        std::erase_if(logged_, [&](const auto& kv) { return now - kv.second.at >= kLogEvery; });
        if (logged_.size() >= kMaxLogged) logged_.erase(logged_.begin());
      }
      logged_.emplace(party, Logged{now, 0});
      line = text;
    } else if (now - it->second.at >= kLogEvery) {
      line = text;
      if (it->second.unlogged > 0) {
        line += " (" + std::to_string(it->second.unlogged) + " more refusals since the last line)";
      }
      it->second = Logged{now, 0};
    } else {
      ++it->second.unlogged;
    }
    if (stop_ || held_.size() >= max_held_) {
      now_send = true;
    } else {
      held_.push_back(Hold{now + hold_, tunnel, std::move(status)});
      if (held_.size() == 1) cv_.NotifyAll();
    }
  }
  if (!line.empty()) log::Printf("%s", line);
  if (now_send) Send(Hold{now, tunnel, std::move(status)});
}

void RefusalPacer::Run() {
  for (;;) {
    std::deque<Hold> due;
    {
      sync::MutexLock lock(mu_);
      for (;;) {
        if (stop_) return;
        if (held_.empty()) {
          cv_.Wait(lock, [&]() RPA_REQUIRES(mu_) { return stop_ || !held_.empty(); });
          continue;
        }
        const auto until = held_.front().until;
        if (Clock::now() >= until) break;
        cv_.WaitUntil(lock, until, [&]() RPA_REQUIRES(mu_) { return stop_; });
      }
      const auto now = Clock::now();
      while (!held_.empty() && held_.front().until <= now) {
        due.push_back(std::move(held_.front()));
        held_.pop_front();
      }
    }
    for (const auto& h : due) Send(h);
    // The tunnels are dropped here, on this thread.
  }
}

void RefusalPacer::EndAll() {
  std::deque<Hold> all;
  {
    sync::MutexLock lock(mu_);
    all.swap(held_);
  }
  for (const auto& h : all) Send(h);
}

size_t RefusalPacer::Held() const {
  sync::MutexLock lock(mu_);
  return held_.size();
}

}  // namespace rpa::gateway
