// Random sequences of events into one shared session's fan-out
// (gateway/fanout.h), checked against a model of what every viewer is owed:
// - every seated viewer is written every byte of output after its seat (its
//   scroll-back first, when it asked for it), in order, nothing else, and
//   all of it before its call ends with the upstream's status;
// - one write per viewer at a time, none empty or above the merge limit;
// - the session's size is the smallest rows and columns of the sized
//   viewers, and each resize says so;
// - a viewer that stops reading is dropped once its stall clock has run
//   for stall_timeout (never later than the next tick after that, never
//   before), or at once when its live output would pass max_pending; its
//   live output never does;
// - nobody waits for another: after every event, a seated viewer with
//   output owed and no write outstanding is held back only under a pending
//   FlushHeld, and after FlushHeld none is;
// - the statuses calls end with (the closer's, the others', the robot's);
// - the shared budget and the scroll-back counter are all given back.
// The input: a few bytes of limits, then events of an opcode and operands.

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_input.h"
#include "gateway/fanout.h"
#include "tunnelclient/tunnel.h"

namespace {

using rpa::gateway::FanoutLimits;
using rpa::gateway::SessionFanout;
using rpa::gateway::SteadyTime;
using rpa::rpc::Code;
using Id = SessionFanout::ViewerId;
using std::chrono::milliseconds;

constexpr int kSlots = 6;               // viewer ids 1..kSlots
constexpr size_t kMaxOutput = 1 << 20;  // output per run, to keep runs fast

struct Viewer {
  bool seated = false;
  std::string owed;      // everything it must be written since its seat
  std::string received;  // what it was written
  size_t history = 0;    // the scroll-back at the front of `owed`
  bool writing = false;
  bool sized = false;
  uint32_t rows = 0, cols = 0;
  std::optional<SteadyTime> full_since;  // the model's stall clock
  size_t live_owed() const {
    const size_t left = owed.size() - received.size();
    const size_t history_left = history > received.size() ? history - received.size() : 0;
    return left - history_left;
  }
};

class Model {
 public:
  explicit Model(const FanoutLimits& limits) : limits_(limits), fanout_(limits) {}

  void Run(rpa::fuzz::Input& in) {
    while (!in.empty()) Step(in);
    Drain();
  }

 private:
  Id Slot(rpa::fuzz::Input& in) { return in.U8() % kSlots + 1; }
  Viewer& V(Id id) { return viewers_[id]; }

  void Step(rpa::fuzz::Input& in) {
    SessionFanout::Actions a;
    const uint8_t op = in.U8();
    switch (op % 11) {
      case 0: {  // a viewer seated, then served, as the hub does
        const Id id = Slot(in);
        const bool history = in.U8() & 1;
        const bool expect = phase_ == SessionFanout::Phase::kOpen && !V(id).seated;
        const bool got = fanout_.Seat(id, history);
        RPA_FUZZ_CHECK(got == expect, "seat " + std::to_string(id));
        if (!got) return;
        Viewer& v = V(id);
        v = Viewer{};
        v.seated = true;
        if (history && !all_.empty() && limits_.scrollback > 0) {
          const size_t bound = limits_.scrollback_total != 0 ? std::min(limits_.scrollback, limits_.scrollback_total)
                                                             : limits_.scrollback;
          const size_t kept = std::min(all_.size(), bound);
          if (kept < all_.size()) {
            v.owed = "[robot-pty: " + std::to_string(all_.size() - kept) + " bytes of older output were dropped]\r\n";
          }
          v.owed += all_.substr(all_.size() - kept);
          v.history = v.owed.size();
        }
        fanout_.Serve(id, a);
        break;
      }
      case 1:
      case 2: {  // output blocks that come together
        const int blocks = in.U8() % 4 + 1;
        for (int i = 0; i < blocks; ++i) {
          const uint8_t kind = in.U8();
          size_t n = kind % 3 == 0   ? in.U8() % 64 + 1
                     : kind % 3 == 1 ? SessionFanout::kFullBlock + in.U16() % 4096
                                     : in.U16() + in.U8() * 256;
          if (produced_ + n > kMaxOutput) n = 0;
          std::string block;
          for (size_t k = 0; k < n; ++k) block.push_back(static_cast<char>(Byte(produced_ + k)));
          produced_ += n;
          fanout_.Output(block, now_, a);
          Output(block, a);
          a = {};
        }
        fanout_.Deliver(a);
        break;
      }
      case 3: {  // a window size
        const Id id = Slot(in);
        const uint32_t rows = in.U16(), cols = in.U16();
        fanout_.Size(id, rows, cols, a);
        if (V(id).seated && !ended_) {
          V(id).sized = true;
          V(id).rows = rows;
          V(id).cols = cols;
        }
        break;
      }
      case 4:
      case 5: {  // a write completes (mostly delivered)
        const Id id = Slot(in);
        if (!V(id).writing) return;
        V(id).writing = false;
        const bool ok = in.U8() % 16 != 0;
        fanout_.WriteDone(id, ok, a);
        if (!ok) expect_gone_ = id;
        break;
      }
      case 6: {  // a viewer goes on its own or is ended by the hub; or all of them
        const Id id = Slot(in);
        const uint8_t how = in.U8();
        if (how % 8 == 7) {
          fanout_.RemoveAll(rpa::rpc::Status{Code::kUnavailable, "let go", nullptr}, a);
          remove_all_ = true;
          break;
        }
        std::optional<rpa::rpc::Status> status;
        if (how & 1) status = rpa::rpc::Status{Code::kInvalidArgument, "bad input", nullptr};
        fanout_.Remove(id, status, a);
        if (V(id).seated) expect_left_ = id;
        break;
      }
      case 7: {  // a close, by a viewer or a CloseSession
        Id id = Slot(in);
        if (!V(id).seated || (in.U8() & 1)) id = 0;
        const bool expect = phase_ == SessionFanout::Phase::kOpen;
        RPA_FUZZ_CHECK(fanout_.Close(id, "op" + std::to_string(id), id == 0) == expect, "close");
        if (expect) {
          phase_ = SessionFanout::Phase::kClosing;
          closer_ = id;
          closed_ = true;
        }
        break;
      }
      case 8: {                                  // the upstream ends
        if (in.U8() % 4 != 0 || ended_) return;  // the upstream ends once
        robot_ = (in.U8() & 1) ? rpa::rpc::Status{} : rpa::rpc::Status{Code::kNotFound, "gone", nullptr};
        fanout_.UpstreamEnded(robot_, a);
        phase_ = SessionFanout::Phase::kEnded;
        ended_ = true;
        break;
      }
      case 9: {  // time passes; the sweeper's tick
        Advance(milliseconds(in.U8() % 40));
        fanout_.Tick(now_, a);
        ticked_ = true;
        break;
      }
      case 10:  // the flusher's turn
        fanout_.FlushHeld(a);
        holding_ = false;
        break;
    }
    Check(a);
  }

  static uint8_t Byte(size_t i) { return static_cast<uint8_t>(i * 131 + (i >> 8) + (i >> 16)); }

  // Time passes: the flusher comes round within kHoldAtMost of a hold.
  void Advance(milliseconds d) {
    if (holding_ && d >= milliseconds(1)) {
      SessionFanout::Actions a;
      fanout_.FlushHeld(a);
      holding_ = false;
      Check(a);
    }
    now_ += d;
  }

  // The model's side of one block: who is owed it, who overflows.
  void Output(const std::string& block, SessionFanout::Actions& a) {
    if (block.empty() || phase_ == SessionFanout::Phase::kLeaving || ended_) {
      RPA_FUZZ_CHECK(a.removed.empty() && a.writes.empty());
      return;
    }
    all_ += block;
    std::map<Id, bool> dropped;
    for (const auto& r : a.removed) {
      RPA_FUZZ_CHECK(r.why == SessionFanout::Why::kOverflow, "only overflow drops on output");
      Viewer& v = V(r.viewer);
      RPA_FUZZ_CHECK(v.seated, "dropped twice");
      RPA_FUZZ_CHECK(v.live_owed() + block.size() > limits_.max_pending ||
                         (limits_.budget && v.live_owed() > rpa::tunnelclient::kBudgetSlack),
                     "dropped with room left");
      RPA_FUZZ_CHECK(r.status && r.status->code == Code::kResourceExhausted);
      dropped[r.viewer] = true;
    }
    for (auto& [id, v] : viewers_) {
      if (!v.seated || dropped.count(id)) continue;
      RPA_FUZZ_CHECK(v.live_owed() + block.size() <= limits_.max_pending, "not dropped");
      v.owed += block;
      if (v.live_owed() >= limits_.max_buffered && !v.full_since) v.full_since = now_;
    }
    RPA_FUZZ_CHECK(a.writes.empty(), "written before Deliver");
    Check(a, /*settled=*/false);
  }

  void Removed(const SessionFanout::Actions& a) {
    for (const auto& r : a.removed) {
      Viewer& v = V(r.viewer);
      RPA_FUZZ_CHECK(v.seated, "a seat removed twice: " + std::to_string(r.viewer));
      v.seated = false;
      switch (r.why) {
        case SessionFanout::Why::kFinal: {
          RPA_FUZZ_CHECK(ended_ && !v.writing);
          RPA_FUZZ_CHECK(v.received == v.owed, "ended before all its output");
          const bool aborted = closed_ && r.viewer != closer_;
          RPA_FUZZ_CHECK(r.status && r.status->code == (aborted ? Code::kAborted : robot_.code), "final status");
          break;
        }
        case SessionFanout::Why::kStalled:
          RPA_FUZZ_CHECK(v.full_since && now_ - *v.full_since >= limits_.stall_timeout, "dropped before its time");
          break;
        case SessionFanout::Why::kGone:
          RPA_FUZZ_CHECK(expect_gone_ == r.viewer && r.status && r.status->code == Code::kCanceled);
          break;
        case SessionFanout::Why::kLeft:
          RPA_FUZZ_CHECK(expect_left_ == r.viewer || (remove_all_ && r.status), "left unasked");
          break;
        case SessionFanout::Why::kOverflow:
          break;  // checked in Output
      }
    }
  }

  // The actions of one event; `settled`: the event is complete (output is
  // delivered), so nobody may be left waiting.
  void Check(SessionFanout::Actions& a, bool settled = true) {
    for (const auto& w : a.writes) {
      Viewer& v = V(w.viewer);
      RPA_FUZZ_CHECK(v.seated, "written after its seat went");
      RPA_FUZZ_CHECK(!v.writing, "two writes at once");
      RPA_FUZZ_CHECK(!w.data.empty() && w.data.size() <= SessionFanout::kMaxWrite, std::to_string(w.data.size()));
      RPA_FUZZ_CHECK(v.received.size() + w.data.size() <= v.owed.size(), "written more than it is owed");
      RPA_FUZZ_CHECK(v.owed.compare(v.received.size(), w.data.size(), w.data) == 0, "bytes out of order");
      v.received += w.data;
      v.writing = true;
      if (v.live_owed() <= limits_.max_buffered / 2) v.full_since.reset();
    }
    const size_t seated_before = Seated();
    Removed(a);
    if (a.half_close || a.detached) {
      RPA_FUZZ_CHECK(Seated() == 0 && seated_before > 0 && phase_ == SessionFanout::Phase::kOpen);
      RPA_FUZZ_CHECK(a.half_close == (limits_.scrollback == 0));
      if (a.half_close) phase_ = SessionFanout::Phase::kLeaving;
    } else if (seated_before > 0 && Seated() == 0 && phase_ == SessionFanout::Phase::kOpen) {
      RPA_FUZZ_CHECK(false, "the last one left unnoticed");
    }
    if (a.hold) holding_ = true;
    expect_gone_ = expect_left_ = 0;
    remove_all_ = false;
    RPA_FUZZ_CHECK(fanout_.phase() == phase_, "phase");

    // The session's size.
    bool any = false;
    uint32_t rows = 0, cols = 0;
    for (const auto& [id, v] : viewers_) {
      if (!v.seated || !v.sized) continue;
      rows = any ? std::min(rows, v.rows) : v.rows;
      cols = any ? std::min(cols, v.cols) : v.cols;
      any = true;
    }
    if (a.resize) {
      RPA_FUZZ_CHECK(phase_ == SessionFanout::Phase::kOpen && any && a.resize->first == rows &&
                     a.resize->second == cols);
    }
    if (any && phase_ == SessionFanout::Phase::kOpen) {
      RPA_FUZZ_CHECK(fanout_.rows() == rows && fanout_.cols() == cols, "size not the smallest");
    }

    for (const auto& [id, v] : viewers_) {
      if (!v.seated) continue;
      RPA_FUZZ_CHECK(fanout_.IsSeated(id), "seat lost");
      RPA_FUZZ_CHECK(v.live_owed() <= limits_.max_pending, "over max_pending");
      // Nobody waits for anybody: output owed to a viewer with no write
      // outstanding is only ever held back for the flusher.
      if (settled && !v.writing && v.received.size() < v.owed.size()) {
        RPA_FUZZ_CHECK(holding_ && !ended_, "viewer " + std::to_string(id) + " left waiting");
      }
      // Within its bound: a tick finds no viewer past its stall time.
      if (ticked_ && v.full_since) {
        RPA_FUZZ_CHECK(now_ - *v.full_since < limits_.stall_timeout, "stalled viewer kept");
      }
    }
    ticked_ = false;
  }

  size_t Seated() const {
    size_t n = 0;
    for (const auto& [id, v] : viewers_) n += v.seated ? 1 : 0;
    return n;
  }

  // Every write completes; then the upstream ends: everyone is owed nothing
  // and goes with its status.
  void Drain() {
    for (int round = 0; round < 1000; ++round) {
      SessionFanout::Actions a;
      fanout_.FlushHeld(a);
      holding_ = false;
      for (auto& [id, v] : viewers_) {
        if (!v.writing) continue;
        v.writing = false;
        fanout_.WriteDone(id, true, a);
      }
      const bool idle = a.writes.empty() && a.removed.empty() && !a.hold;
      Check(a);
      if (idle) break;
    }
    for (const auto& [id, v] : viewers_) {
      if (v.seated) RPA_FUZZ_CHECK(v.received == v.owed, "viewer " + std::to_string(id) + " owed output");
    }
    if (!ended_) {
      SessionFanout::Actions a;
      robot_ = {};
      fanout_.UpstreamEnded(robot_, a);
      phase_ = SessionFanout::Phase::kEnded;
      ended_ = true;
      Check(a);
      for (int round = 0; round < 1000 && Seated() > 0; ++round) {
        SessionFanout::Actions b;
        for (auto& [id, v] : viewers_) {
          if (!v.writing) continue;
          v.writing = false;
          fanout_.WriteDone(id, true, b);
        }
        Check(b);
      }
    }
    RPA_FUZZ_CHECK(Seated() == 0 && fanout_.seated() == 0, "seats left after the end");
  }

  const FanoutLimits limits_;
  SessionFanout fanout_;
  std::map<Id, Viewer> viewers_;
  SessionFanout::Phase phase_ = SessionFanout::Phase::kOpen;
  SteadyTime now_ = SteadyTime() + std::chrono::hours(1);
  std::string all_;  // all output the session took
  size_t produced_ = 0;
  bool holding_ = false;
  bool ticked_ = false;
  bool ended_ = false;
  bool closed_ = false;
  Id closer_ = 0;
  Id expect_gone_ = 0, expect_left_ = 0;
  bool remove_all_ = false;
  rpa::rpc::Status robot_;
};

std::vector<std::pair<std::string, std::string>> seeds() {
  auto ev = [](std::initializer_list<int> bytes) {
    std::string out;
    for (int b : bytes) out.push_back(static_cast<char>(b));
    return out;
  };
  const std::string limits = ev({8, 2, 20, 0, 0});
  return {
      // Two viewers, one reading, bulk output, sizes, a tick, a close.
      {"two_viewers", limits + ev({0, 0,  0, 0,  1, 1, 1, 2, 0x10, 0x10, 4, 0,  1, 3,  0, 24, 0, 80, 0, 3,
                                   1, 40, 0, 60, 0, 1, 2, 1, 0,    0,    9, 30, 9, 30, 7, 1,  0, 8,  0, 1})},
      // Scroll-back: leave, output while detached, a viewer asking for it.
      {"scrollback", ev({8, 2, 20, 3, 0}) + ev({0, 0, 0, 1, 1, 0, 7, 6, 0, 0, 1, 2, 2, 0, 1, 0, 3, 0, 1, 2})},
      // A stalled viewer next to one that reads, with a budget.
      {"stall", ev({1, 1, 5, 0, 9}) + ev({0, 0, 0, 0, 1, 0, 1, 3, 2, 0, 0x40, 0x40, 4, 1, 1, 9, 39, 9, 39, 4, 1, 1})},
  };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rpa::fuzz::Init(seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rpa::fuzz::Input in(data, size);
  // Limits: small, so that a short input reaches every rule.
  FanoutLimits limits;
  limits.max_buffered = (in.U8() + 1) * size_t{1024};
  limits.max_pending = limits.max_buffered * (in.U8() % 4 + 1) + in.U8();
  limits.stall_timeout = milliseconds(in.U8() % 100 + 1);
  const uint8_t scroll = in.U8();
  limits.scrollback = (scroll % 4) * size_t{3000};
  limits.scrollback_total = (scroll >> 2) % 2 ? limits.scrollback / 2 : 0;
  std::atomic<size_t> scrollback_used{0};
  limits.scrollback_used = &scrollback_used;
  const uint8_t budget = in.U8();
  if (budget % 4 == 1) limits.budget = std::make_shared<rpa::tunnelclient::QueueBudget>(budget * size_t{4096});
  {
    Model model(limits);
    model.Run(in);
  }
  RPA_FUZZ_CHECK(scrollback_used.load() == 0, "scroll-back not given back");
  RPA_FUZZ_CHECK(!limits.budget || limits.budget->Used() == 0, "budget not given back");
  return 0;
}
