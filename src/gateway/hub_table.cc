// The table of shared-session hubs (Hubs, hub.h): its sweeper thread
// (stalled operators, recordings flushed and pruned) and its flusher thread
// (output held back to gather), and the look-ups across all hubs.

#include <algorithm>
#include <cinttypes>
#include <thread>

#include "gateway/hub.h"
#include "gateway/hub_session.h"
#include "log/log.h"

namespace rpa::gateway {

// ---------------------------------------------------------------- Hubs

Hubs::Hubs(Registry& registry, WorkerPool& pool, const OperatorAuth& auth, HubOptions options)
    : shared_(std::make_shared<hub::Shared>(registry, pool, auth, std::move(options))) {
  const auto tick = std::clamp<std::chrono::milliseconds>(
      shared_->options.stall_timeout / 4, std::chrono::milliseconds(20), std::chrono::milliseconds(500));
  sweeper_ = std::thread([shared = shared_, tick] {
    auto next_prune = std::chrono::steady_clock::now();
    for (;;) {
      std::vector<std::shared_ptr<hub::Hub>> hubs;
      {
        sync::MutexLock lock(shared->mu);
        if (shared->cv.WaitFor(lock, tick, [&]() RPA_REQUIRES(shared->mu) { return shared->stop; })) return;
        auto& live = shared->live;
        live.erase(std::remove_if(live.begin(), live.end(), [](const auto& w) { return w.expired(); }), live.end());
        for (const auto& w : live) {
          if (auto h = w.lock()) hubs.push_back(std::move(h));
        }
      }
      const auto now = std::chrono::steady_clock::now();
      for (const auto& h : hubs) h->Sweep(now);
      const auto& o = shared->options;
      if (!o.record_dir.empty() && (o.record_limits.max_bytes > 0 || o.record_limits.max_age.count() > 0) &&
          now >= next_prune) {
        next_prune = now + std::chrono::minutes(1);
        std::vector<std::string> open;
        for (const auto& h : hubs) {
          if (std::string p = h->OpenRecording(); !p.empty()) open.push_back(std::move(p));
        }
        const PruneResult r = PruneRecordDir(o.record_dir, o.record_limits, open);
        if (r.removed > 0) {
          log::Printf("recordings: removed %zu of the oldest (%" PRIu64 " bytes); %" PRIu64 " bytes kept", r.removed,
                      r.removed_bytes, r.kept_bytes);
        }
      }
      // Dropped here, not under the lock: the last reference may go.
      hubs.clear();
    }
  });
  // While hubs hold output it runs every kHoldAtMost; otherwise it sleeps
  // until one does.
  flusher_ = std::thread([shared = shared_] {
    for (;;) {
      std::vector<std::weak_ptr<hub::Hub>> due;
      {
        sync::MutexLock lock(shared->flush_mu);
        shared->flusher_idle = true;
        shared->flush_cv.Wait(
            lock, [&]() RPA_REQUIRES(shared->flush_mu) { return shared->flusher_stop || !shared->holding.empty(); });
        shared->flusher_idle = false;
        if (shared->flusher_stop) return;
        if (shared->flush_cv.WaitFor(lock, SessionFanout::kHoldAtMost,
                                     [&]() RPA_REQUIRES(shared->flush_mu) { return shared->flusher_stop; })) {
          return;
        }
        due.swap(shared->holding);
      }
      for (const auto& w : due) {
        if (auto h = w.lock()) h->FlushHeld();
      }
      // The last reference of a hub may go here, not under the lock.
    }
  });
}

Hubs::~Hubs() {
  {
    sync::MutexLock lock(shared_->mu);
    shared_->stop = true;
    shared_->cv.NotifyAll();
  }
  {
    sync::MutexLock lock(shared_->flush_mu);
    shared_->flusher_stop = true;
    shared_->flush_cv.NotifyAll();
  }
  sweeper_.join();
  flusher_.join();
}

void Hubs::SessionClosed(const std::string& machine_id, std::string_view request, const std::string& by) {
  robot_pty::CloseSessionRequest req;
  if (!req.ParseFromArray(request.data(), static_cast<int>(request.size()))) return;
  std::shared_ptr<hub::Hub> h;
  {
    sync::MutexLock lock(shared_->mu);
    auto it = shared_->hubs.find({machine_id, req.sessionid()});
    if (it == shared_->hubs.end()) return;
    h = it->second;
  }
  h->ClosedBy(by);
}

size_t Hubs::ScrollbackBytes() const { return shared_->scrollback_used.load(); }

size_t Hubs::DetachedHubs() const {
  std::vector<std::shared_ptr<hub::Hub>> hubs;
  {
    sync::MutexLock lock(shared_->mu);
    for (const auto& [key, h] : shared_->hubs) hubs.push_back(h);
  }
  size_t n = 0;
  for (const auto& h : hubs) n += h->Detached() ? 1 : 0;
  return n;
}

std::vector<SessionView> Hubs::List(const std::string& machine_id) const {
  std::vector<std::shared_ptr<hub::Hub>> hubs;
  {
    sync::MutexLock lock(shared_->mu);
    for (auto it = shared_->hubs.lower_bound({machine_id, std::string()});
         it != shared_->hubs.end() && it->first.first == machine_id; ++it) {
      hubs.push_back(it->second);
    }
  }
  std::vector<SessionView> out;
  for (const auto& h : hubs) {
    SessionView v = h->View();
    if (!v.attachments.empty()) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace rpa::gateway
