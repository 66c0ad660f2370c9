#include "gateway/fanout.h"

#include <algorithm>

#include "tunnelclient/tunnel.h"

namespace rpa::gateway {

using rpc::Code;

SessionFanout::Charge::Charge(std::shared_ptr<tunnelclient::QueueBudget> budget) : budget_(std::move(budget)) {}

SessionFanout::Charge::~Charge() { Give(bytes_); }

SessionFanout::Charge& SessionFanout::Charge::operator=(Charge&& o) noexcept {
  Give(bytes_);
  budget_ = std::move(o.budget_);
  bytes_ = std::exchange(o.bytes_, 0);
  return *this;
}

bool SessionFanout::Charge::Take(size_t n, bool force) {
  if (!budget_) return true;
  if (!budget_->Take(n, force)) return false;
  bytes_ += n;
  return true;
}

void SessionFanout::Charge::Give(size_t n) {
  n = std::min(n, bytes_);
  if (budget_ && n > 0) budget_->Give(n);
  bytes_ -= n;
}

SessionFanout::SessionFanout(FanoutLimits limits)
    : limits_(std::move(limits)),
      scrollback_used_(limits_.scrollback_used != nullptr ? *limits_.scrollback_used : own_scrollback_used_) {}

SessionFanout::~SessionFanout() { DropScrollback(); }

SessionFanout::SeatState* SessionFanout::Find(ViewerId viewer) {
  for (auto& s : seats_) {
    if (s.viewer == viewer) return &s;
  }
  return nullptr;
}

bool SessionFanout::IsSeated(ViewerId viewer) const {
  return std::any_of(seats_.begin(), seats_.end(), [&](const SeatState& s) { return s.viewer == viewer; });
}

bool SessionFanout::Seat(ViewerId viewer, bool wants_history) {
  if (phase_ != Phase::kOpen || IsSeated(viewer)) return false;
  seats_.emplace_back();
  SeatState& seat = seats_.back();
  seat.viewer = viewer;
  seat.charge = Charge(limits_.budget);
  if (wants_history && (scroll_bytes_ > 0 || scroll_dropped_ > 0)) {
    if (scroll_dropped_ > 0) {
      seat.out.push_back("[robot-pty: " + std::to_string(scroll_dropped_) + " bytes of older output were dropped]\r\n");
      seat.out_bytes += seat.out.back().size();
    }
    for (size_t i = 0; i < scroll_.size(); ++i)
      seat.out.push_back(i == 0 ? scroll_[0].substr(scroll_front_) : scroll_[i]);
    seat.out_bytes += scroll_bytes_;
    seat.history_left = seat.out_bytes;
  }
  return true;
}

void SessionFanout::Serve(ViewerId viewer, Actions& a) {
  if (SeatState* seat = Find(viewer)) ServeSeat(*seat, a, true);
}

void SessionFanout::ServeSeat(SeatState& seat, Actions& a, bool now) {
  if (seat.writing) return;
  if (!now && bulk_ && !seat.final && phase_ == Phase::kOpen && !seat.out.empty() && seat.out_bytes < kFlushAt) {
    if (!holding_) {
      holding_ = true;
      a.hold = true;
    }
    return;
  }
  if (seat.out.empty()) {
    if (seat.final) {
      const ViewerId viewer = seat.viewer;
      a.removed.push_back(Removed{viewer, std::move(seat.final), Why::kFinal});
      seats_.erase(std::find_if(seats_.begin(), seats_.end(), [&](const SeatState& s) { return s.viewer == viewer; }));
    }
    return;
  }
  // Blocks queued meanwhile leave as one message (they were gathered into
  // strings of up to kMaxWrite as they came, so this mostly moves one).
  std::string data;
  if (seat.out.front().size() <= kMaxWrite) {
    data = std::move(seat.out.front());
    seat.out.pop_front();
  }
  while (!seat.out.empty() && data.size() < kMaxWrite) {
    std::string& front = seat.out.front();
    const size_t take = std::min(front.size(), kMaxWrite - data.size());
    if (take == front.size()) {
      data += front;
      seat.out.pop_front();
    } else {
      data.append(front, 0, take);
      front.erase(0, take);
    }
  }
  seat.out_bytes -= data.size();
  const size_t history = std::min(seat.history_left, data.size());
  seat.history_left -= history;
  seat.charge.Give(data.size() - history);
  seat.writing = true;
  if (seat.live_bytes() <= limits_.max_buffered / 2) seat.full_since.reset();
  a.writes.push_back(Write{seat.viewer, std::move(data)});
}

void SessionFanout::ServeAll(Actions& a, bool now) {
  // From the back: serving may remove a seat.
  for (size_t i = seats_.size(); i-- > 0;) ServeSeat(seats_[i], a, now);
}

void SessionFanout::Output(std::string_view block, SteadyTime now, Actions& a) {
  if (block.empty() || phase_ == Phase::kLeaving || phase_ == Phase::kEnded) return;
  Keep(block);
  // A short block right behind held bulk output (under a flood the robot's
  // read often catches the terminal part-filled) waits for the flush already
  // asked for, so bulk output leaves in few large writes; it waits no longer
  // than the bulk before it.
  last_full_ = block.size() >= kFullBlock;
  bulk_ = last_full_ || holding_;
  delivered_ = false;
  // Reading never stops for one viewer: each has its own buffer, and one
  // that lets it overflow is dropped.
  const size_t n = block.size();
  std::vector<ViewerId> overflowed;
  for (auto& s : seats_) {
    if (s.final) continue;
    if (s.live_bytes() + n > limits_.max_pending ||
        !s.charge.Take(n, /*force=*/s.live_bytes() <= tunnelclient::kBudgetSlack)) {
      overflowed.push_back(s.viewer);
      continue;
    }
    s.out_bytes += n;
    if (!s.out.empty() && s.out.back().size() + n <= kMaxWrite) {
      s.out.back().append(block);
    } else {
      s.out.emplace_back(block);
    }
    if (s.live_bytes() >= limits_.max_buffered && !s.full_since) s.full_since = now;
  }
  for (ViewerId v : overflowed) {
    Drop(v,
         rpc::Status{
             Code::kResourceExhausted,
             "operator stopped reading: more than " + std::to_string(limits_.max_pending) + " bytes of output waiting",
             nullptr},
         Why::kOverflow, a);
  }
  if (!overflowed.empty()) AfterDrops(a);
}

void SessionFanout::Deliver(Actions& a) {
  if (delivered_) return;
  delivered_ = true;
  ServeAll(a, false);
}

void SessionFanout::Size(ViewerId viewer, uint32_t rows, uint32_t cols, Actions& a) {
  SeatState* seat = Find(viewer);
  if (seat == nullptr || seat->final) return;
  seat->sized = true;
  seat->rows = rows;
  seat->cols = cols;
  ApplySize(a);
}

void SessionFanout::ApplySize(Actions& a) {
  uint32_t rows = 0, cols = 0;
  bool any = false;
  for (const auto& s : seats_) {
    if (!s.sized || s.final) continue;
    rows = any ? std::min(rows, s.rows) : s.rows;
    cols = any ? std::min(cols, s.cols) : s.cols;
    any = true;
  }
  if (!any || (rows == rows_ && cols == cols_) || phase_ != Phase::kOpen) return;
  rows_ = rows;
  cols_ = cols;
  a.resize = {rows, cols};
}

void SessionFanout::WriteDone(ViewerId viewer, bool ok, Actions& a) {
  SeatState* seat = Find(viewer);
  if (seat == nullptr) return;
  seat->writing = false;
  if (!ok) {
    Drop(viewer, rpc::Status{Code::kCanceled, "operator went away", nullptr}, Why::kGone, a);
    return AfterDrops(a);
  }
  ServeSeat(*seat, a, false);  // may end and remove the seat
}

void SessionFanout::Remove(ViewerId viewer, std::optional<rpc::Status> status, Actions& a) {
  if (Drop(viewer, std::move(status), Why::kLeft, a)) AfterDrops(a);
}

bool SessionFanout::Drop(ViewerId viewer, std::optional<rpc::Status> status, Why why, Actions& a) {
  auto it = std::find_if(seats_.begin(), seats_.end(), [&](const SeatState& s) { return s.viewer == viewer; });
  if (it == seats_.end()) return false;
  a.removed.push_back(Removed{viewer, std::move(status), why});
  seats_.erase(it);
  return true;
}

void SessionFanout::AfterDrops(Actions& a) {
  if (phase_ != Phase::kOpen) return;
  if (!seats_.empty()) return ApplySize(a);
  if (limits_.scrollback > 0) {
    a.detached = true;  // the session goes on being read into the scroll-back
    return;
  }
  phase_ = Phase::kLeaving;
  a.half_close = true;
}

void SessionFanout::RemoveAll(const rpc::Status& status, Actions& a) {
  bool any = false;
  while (!seats_.empty()) any = Drop(seats_.front().viewer, status, Why::kLeft, a) || any;
  if (any) AfterDrops(a);
}

bool SessionFanout::Close(ViewerId closer, std::string by, bool by_call) {
  if (phase_ != Phase::kOpen) return false;
  phase_ = Phase::kClosing;
  closed_ = true;
  closer_ = closer;
  closed_by_ = std::move(by);
  closed_by_call_ = by_call;
  return true;
}

void SessionFanout::UpstreamEnded(const rpc::Status& robot, Actions& a) {
  if (phase_ == Phase::kEnded) return;
  phase_ = Phase::kEnded;
  const rpc::Status by{
      Code::kAborted,
      "session closed by another operator (" + closed_by_ + (closed_by_call_ ? ", with CloseSession" : "") + ")",
      nullptr};
  for (auto& s : seats_) {
    if (s.final) continue;
    s.final = (closed_ && (closed_by_call_ || s.viewer != closer_)) ? by : robot;
  }
  ServeAll(a, false);
  DropScrollback();
}

void SessionFanout::Tick(SteadyTime now, Actions& a) {
  std::vector<ViewerId> stalled;
  for (const auto& s : seats_) {
    if (s.full_since && now - *s.full_since >= limits_.stall_timeout) stalled.push_back(s.viewer);
  }
  for (ViewerId v : stalled) {
    Drop(v, rpc::Status{Code::kResourceExhausted, "operator stopped reading", nullptr}, Why::kStalled, a);
  }
  // Once for all of them: the size and the last one's leaving.
  if (!stalled.empty()) AfterDrops(a);
}

void SessionFanout::FlushHeld(Actions& a) {
  holding_ = false;
  bulk_ = last_full_;  // a short last block is held no more
  ServeAll(a, true);
}

std::vector<SessionFanout::SeatView> SessionFanout::Seats() const {
  std::vector<SeatView> out;
  for (const auto& s : seats_) {
    if (!s.final) out.push_back(SeatView{s.viewer, s.rows, s.cols});
  }
  return out;
}

void SessionFanout::Keep(std::string_view block) {
  const size_t bound = limits_.scrollback;
  if (bound == 0) return;
  // Blocks are gathered into chunks, so a flood costs no allocation per
  // block; the oldest chunk is dropped from its front by an offset.
  const size_t chunk = std::min(kScrollChunk, bound);
  if (!scroll_.empty() && scroll_.back().size() + block.size() <= chunk) {
    scroll_.back().append(block);
  } else {
    scroll_.emplace_back(block);
  }
  scroll_bytes_ += block.size();
  const size_t total = scrollback_used_.fetch_add(block.size()) + block.size();
  size_t over_total = 0;
  if (limits_.scrollback_total != 0 && total > limits_.scrollback_total) {
    over_total = total - limits_.scrollback_total;
  }
  size_t dropped = 0;
  while (!scroll_.empty()) {
    const size_t need =
        std::max(scroll_bytes_ > bound ? scroll_bytes_ - bound : 0, over_total > dropped ? over_total - dropped : 0);
    if (need == 0) break;
    const size_t avail = scroll_.front().size() - scroll_front_;
    const size_t take = std::min(avail, need);
    if (take == avail) {
      scroll_.pop_front();
      scroll_front_ = 0;
    } else {
      scroll_front_ += take;
    }
    scroll_bytes_ -= take;
    dropped += take;
  }
  scroll_dropped_ += dropped;
  scrollback_used_.fetch_sub(dropped);
}

void SessionFanout::DropScrollback() {
  scrollback_used_.fetch_sub(scroll_bytes_);
  scroll_bytes_ = 0;
  scroll_.clear();
  scroll_front_ = 0;
}

void RejoinPauses::Dropped(const std::string& key, const std::string& machine_id, const std::string& session,
                           SteadyTime now) {
  for (auto it = table_.begin(); it != table_.end();) {
    it = now > it->second.until + kMax ? table_.erase(it) : std::next(it);
  }
  Entry& e = table_[{key, machine_id, session}];
  e.drops = std::min(e.drops + 1, 16);
  e.until = now + std::min<std::chrono::milliseconds>(std::chrono::seconds(1) * (1 << (e.drops - 1)), kMax);
}

std::chrono::milliseconds RejoinPauses::Pause(const std::string& key, const std::string& machine_id,
                                              const std::string& session, SteadyTime now) const {
  auto it = table_.find({key, machine_id, session});
  if (it == table_.end() || now >= it->second.until) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(it->second.until - now);
}

}  // namespace rpa::gateway
