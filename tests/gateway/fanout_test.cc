// The shared session's fan-out rules, driven by sequences of events: what
// each viewer is written and when, the session's window size, the drops of
// viewers that stop reading, the scroll-back, and how everyone's call ends.

#include "gateway/fanout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tunnelclient/tunnel.h"

namespace rpa::gateway {
namespace {

using Id = SessionFanout::ViewerId;
using std::chrono::milliseconds;
const SteadyTime kT0 = SteadyTime() + std::chrono::hours(1);

// One event into the fan-out; gives what went wrong, or "".
using Ev = std::function<std::string(SessionFanout&, SessionFanout::Actions&)>;

Ev Seat(Id v, bool history = false) {
  return [=](SessionFanout& f, SessionFanout::Actions&) { return f.Seat(v, history) ? "" : "seat refused"; };
}
// A seat the fan-out must refuse.
Ev SeatRefused(Id v) {
  return [=](SessionFanout& f, SessionFanout::Actions&) { return f.Seat(v, false) ? "seated" : ""; };
}
Ev Serve(Id v) {
  return [=](SessionFanout& f, SessionFanout::Actions& a) {
    f.Serve(v, a);
    return "";
  };
}
// Output blocks that arrive together, then the delivery.
Ev Out(std::vector<std::string> blocks, milliseconds at = milliseconds(0)) {
  return [=](SessionFanout& f, SessionFanout::Actions& a) {
    for (const auto& b : blocks) f.Output(b, kT0 + at, a);
    f.Deliver(a);
    return "";
  };
}
Ev Size(Id v, uint32_t rows, uint32_t cols) {
  return [=](SessionFanout& f, SessionFanout::Actions& a) {
    f.Size(v, rows, cols, a);
    return "";
  };
}
Ev Done(Id v, bool ok = true) {
  return [=](SessionFanout& f, SessionFanout::Actions& a) {
    f.WriteDone(v, ok, a);
    return "";
  };
}
Ev Leave(Id v) {
  return [=](SessionFanout& f, SessionFanout::Actions& a) {
    f.Remove(v, std::nullopt, a);
    return "";
  };
}
Ev Close(Id v, std::string by) {
  return [=](SessionFanout& f, SessionFanout::Actions&) { return f.Close(v, by, v == 0) ? "" : "close refused"; };
}
Ev Ended(rpc::Code code, std::string text = "") {
  return [=](SessionFanout& f, SessionFanout::Actions& a) {
    f.UpstreamEnded(rpc::Status{code, text, nullptr}, a);
    return "";
  };
}
Ev Tick(milliseconds at) {
  return [=](SessionFanout& f, SessionFanout::Actions& a) {
    f.Tick(kT0 + at, a);
    return "";
  };
}
Ev Flush() {
  return [=](SessionFanout& f, SessionFanout::Actions& a) {
    f.FlushHeld(a);
    return "";
  };
}

std::string Show(const std::string& data) {
  if (data.size() <= 80) return data;
  return std::to_string(data.size()) + "B";
}

// The actions of one event, one line each.
std::vector<std::string> Lines(const SessionFanout::Actions& a) {
  std::vector<std::string> out;
  for (const auto& w : a.writes) out.push_back("write " + std::to_string(w.viewer) + " " + Show(w.data));
  for (const auto& r : a.removed) {
    std::string line = (r.stalled() ? "stalled " : "gone ") + std::to_string(r.viewer);
    if (r.status)
      line += " " + rpc::CodeName(r.status->code) + (r.status->message.empty() ? "" : ": ") + r.status->message;
    out.push_back(line);
  }
  if (a.resize) out.push_back("size " + std::to_string(a.resize->first) + "x" + std::to_string(a.resize->second));
  if (a.half_close) out.push_back("half-close");
  if (a.detached) out.push_back("detached");
  if (a.hold) out.push_back("hold");
  return out;
}

// Each step: an event and the actions it must give, in that order.
struct Step {
  Ev ev;
  std::vector<std::string> want;
};
struct Case {
  const char* name;
  FanoutLimits limits;
  std::vector<Step> steps;
};

FanoutLimits Limits(size_t max_buffered, size_t max_pending, size_t scrollback = 0) {
  FanoutLimits l;
  l.max_buffered = max_buffered;
  l.max_pending = max_pending;
  l.stall_timeout = milliseconds(100);
  l.scrollback = scrollback;
  return l;
}

const std::string kBulk(SessionFanout::kFullBlock, 'b');
const std::string k40k(40000, 'x');

void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionFanout f(c.limits);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      SessionFanout::Actions a;
      const std::string wrong = c.steps[i].ev(f, a);
      if (!wrong.empty()) {
        ADD_FAILURE() << wrong;
        break;
      }
      EXPECT_EQ(Lines(a), c.steps[i].want);
    }
  }
}

TEST(SessionFanout, OutputReachesEveryViewerInOrderMerged) {
  RunCases({
      {"each block to each seated viewer; blocks queued meanwhile leave as one message",
       Limits(1 << 20, 4 << 20),
       {{Seat(1), {}},
        {Seat(2), {}},
        {Out({"a"}), {"write 2 a", "write 1 a"}},
        {Out({"b"}), {}},
        {Out({"c"}), {}},
        {Done(1), {"write 1 bc"}},
        {Done(2), {"write 2 bc"}},
        {Done(2), {}}}},
      {"a later viewer gets output from its seat on only",
       Limits(1 << 20, 4 << 20),
       {{Seat(1), {}},
        {Out({"early"}), {"write 1 early"}},
        {Seat(2), {}},
        {Serve(2), {}},
        {Out({"late"}), {"write 2 late"}},
        {Done(1), {"write 1 late"}}}},
      {"no message above the merge limit",
       Limits(1 << 20, 4 << 20),
       {{Seat(1), {}},
        {Out({"x"}), {"write 1 x"}},
        {Out({k40k, k40k}), {}},
        {Done(1), {"write 1 65536B"}},
        // 14464 bytes of bulk left: held back to gather more.
        {Done(1), {"hold"}},
        {Flush(), {"write 1 14464B"}}}},
      {"bulk output is held back until enough has gathered, a short block comes with nothing held, or the flusher",
       Limits(1 << 20, 4 << 20),
       {{Seat(1), {}},
        {Out({kBulk}), {"hold"}},
        {Out({kBulk}), {}},  // asked for once
        {Flush(), {"write 1 2048B"}},
        {Done(1), {}},
        {Out({"$ "}), {"write 1 $ "}},
        {Done(1), {}},
        {Out(std::vector<std::string>(16, kBulk)), {"write 1 16384B"}}}},
      {"a short block behind held bulk waits for the flush asked for, and no longer",
       Limits(1 << 20, 4 << 20),
       {{Seat(1), {}},
        {Seat(2), {}},
        {Out({"a"}), {"write 2 a", "write 1 a"}},
        {Done(1), {}},
        {Out({kBulk}), {"hold"}},  // 2 is still writing
        {Out({"$ "}), {}},
        {Flush(), {"write 1 1026B"}},
        // The flush has come: a short last block is not held again.
        {Done(2), {"write 2 1026B"}}}},
      {"a viewer that fails a write is dropped; the last one leaving half-closes",
       Limits(1 << 20, 4 << 20),
       {{Seat(1), {}},
        {Seat(2), {}},
        {Out({"a"}), {"write 2 a", "write 1 a"}},
        {Done(1, false), {"gone 1 Canceled: operator went away"}},
        {Out({"b"}), {}},
        {Done(2), {"write 2 b"}},
        {Leave(2), {"gone 2", "half-close"}},
        {Out({"ignored"}), {}},
        {SeatRefused(3), {}}}},
  });
}

TEST(SessionFanout, WindowIsTheSmallestOfTheViewers) {
  RunCases({
      {"rows and columns each the smallest; recomputed as viewers come, go and resize",
       Limits(1 << 20, 4 << 20),
       {{Seat(1), {}},
        {Seat(2), {}},
        {Seat(3), {}},  // never sends a size: does not count
        {Size(1, 24, 100), {"size 24x100"}},
        {Size(2, 40, 80), {"size 24x80"}},
        {Size(2, 40, 80), {}},
        {Size(1, 50, 120), {"size 40x80"}},
        {Leave(2), {"gone 2", "size 50x120"}},
        {Leave(3), {"gone 3"}},
        {Size(9, 1, 1), {}}}},  // not seated
      {"after a close the size is left as it is",
       Limits(1 << 20, 4 << 20),
       {{Seat(1), {}},
        {Seat(2), {}},
        {Size(1, 24, 80), {"size 24x80"}},
        {Close(2, "bob"), {}},
        {Size(1, 10, 10), {}},
        {Leave(1), {"gone 1"}}}},
  });
}

TEST(SessionFanout, ViewerThatStopsReadingIsDroppedAndNobodyWaits) {
  RunCases({
      {"the stall clock runs from max_buffered and drops after stall_timeout",
       Limits(8, 1 << 20),
       {{Seat(1), {}},
        {Seat(2), {}},
        {Out({"aaaa"}), {"write 2 aaaa", "write 1 aaaa"}},
        {Done(2), {}},
        {Out({"bbbbbbbb"}, milliseconds(10)), {"write 2 bbbbbbbb"}},  // 1 now holds 8: its clock runs
        {Done(2), {}},
        {Out({"c"}, milliseconds(50)), {"write 2 c"}},
        {Tick(milliseconds(109)), {}},
        {Tick(milliseconds(110)), {"stalled 1 ResourceExhausted: operator stopped reading"}},
        {Done(2), {}},
        {Out({"d"}), {"write 2 d"}}}},
      {"emptied to half, the clock stops",
       Limits(8, 1 << 20),
       {{Seat(1), {}},
        {Out({"aaaa"}), {"write 1 aaaa"}},
        {Out({"bbbbbbbb"}), {}},
        {Done(1), {"write 1 bbbbbbbb"}},
        {Tick(milliseconds(500)), {}}}},
      {"past max_pending at once, whatever the clock",
       Limits(8, 32),
       {{Seat(1), {}},
        {Seat(2), {}},
        {Out({"a"}), {"write 2 a", "write 1 a"}},
        {Done(2), {}},
        {Out({std::string(20, 'p')}), {"write 2 " + std::string(20, 'p')}},
        {Done(2), {}},
        {Out({std::string(20, 'q')}),
         {"write 2 " + std::string(20, 'q'),
          "stalled 1 ResourceExhausted: operator stopped reading: more than 32 bytes of output waiting"}},
        {Leave(2), {"gone 2", "half-close"}}}},
      {"several dropped by one block: one size for those left",
       Limits(8, 32),
       {{Seat(1), {}},
        {Seat(2), {}},
        {Seat(3), {}},
        {Size(1, 24, 80), {"size 24x80"}},
        {Size(2, 40, 100), {}},
        {Size(3, 50, 120), {}},
        {Out({"a"}), {"write 3 a", "write 2 a", "write 1 a"}},
        {Done(3), {}},
        {Out({std::string(20, 'p')}), {"write 3 " + std::string(20, 'p')}},
        {Done(3), {}},
        {Out({std::string(20, 'q')}),
         {"write 3 " + std::string(20, 'q'),
          "stalled 1 ResourceExhausted: operator stopped reading: more than 32 bytes of output waiting",
          "stalled 2 ResourceExhausted: operator stopped reading: more than 32 bytes of output waiting",
          "size 50x120"}}}},
      {"all dropped by one block: no size for a session nobody is in, the upstream half-closed",
       Limits(8, 32),
       {{Seat(1), {}},
        {Seat(2), {}},
        {Size(1, 24, 80), {"size 24x80"}},
        {Size(2, 40, 100), {}},
        {Out({"a"}), {"write 2 a", "write 1 a"}},
        {Out({std::string(40, 'r')}),
         {"stalled 1 ResourceExhausted: operator stopped reading: more than 32 bytes of output waiting",
          "stalled 2 ResourceExhausted: operator stopped reading: more than 32 bytes of output waiting",
          "half-close"}}}},
      {"scroll-back queued for a viewer holds no one up",
       Limits(8, 16, 64),
       {{Seat(1), {}},
        {Leave(1), {"gone 1", "detached"}},
        {Out({std::string(20, 'h')}), {}},
        {Seat(2, true), {}},
        {Out({"live"}), {"write 2 hhhhhhhhhhhhhhhhhhhhlive"}}}},
  });
}

TEST(SessionFanout, ScrollbackAndDetachedSessions) {
  RunCases({
      {"the last viewer leaving keeps the session read; a viewer asking for history gets the kept output",
       Limits(1 << 20, 4 << 20, 6),
       {{Seat(1), {}},
        {Out({"abc"}), {"write 1 abc"}},
        {Leave(1), {"gone 1", "detached"}},
        {Out({"defgh"}), {}},
        {Seat(2, true), {}},
        {Serve(2), {"write 2 [robot-pty: 2 bytes of older output were dropped]\r\ncdefgh"}},
        {Seat(3), {}},
        {Serve(3), {}},
        {Out({"i"}), {"write 3 i"}},
        {Done(2), {"write 2 i"}}}},
      {"nothing kept yet: no history line",
       Limits(1 << 20, 4 << 20, 6),
       {{Seat(1, true), {}}, {Serve(1), {}}, {Out({"x"}), {"write 1 x"}}}},
  });
}

TEST(SessionFanout, HowCallsEnd) {
  RunCases({
      {"a viewer's close: it gets the robot's status, the others ABORTED naming it, each after its output",
       Limits(1 << 20, 4 << 20),
       {{Seat(1), {}},
        {Seat(2), {}},
        {Out({"a"}), {"write 2 a", "write 1 a"}},
        {Done(1), {}},
        {Close(1, "ann"), {}},
        {SeatRefused(3), {}},
        {Out({"bye"}), {"write 1 bye"}},  // output before the end still comes
        {Ended(rpc::Code::kOk), {}},
        {Done(2), {"write 2 bye"}},
        {Done(1), {"gone 1 OK"}},
        {Done(2), {"gone 2 Aborted: session closed by another operator (ann)"}}}},
      {"a CloseSession: everyone ABORTED",
       Limits(1 << 20, 4 << 20),
       {{Seat(1), {}},
        {Close(0, "bob"), {}},
        {Ended(rpc::Code::kOk), {"gone 1 Aborted: session closed by another operator (bob, with CloseSession)"}}}},
      {"the upstream's own end: everyone gets its status",
       Limits(1 << 20, 4 << 20, 16),
       {{Seat(1), {}},
        {Seat(2), {}},
        {Out({"x"}), {"write 2 x", "write 1 x"}},
        {Done(2), {}},
        {Ended(rpc::Code::kNotFound, "no session"), {"gone 2 NotFound: no session"}},
        {Out({"late"}), {}},
        {Done(1), {"gone 1 NotFound: no session"}},
        {SeatRefused(3), {}}}},
  });
}

TEST(SessionFanout, BudgetAndScrollbackCountersAreGivenBack) {
  auto budget = std::make_shared<tunnelclient::QueueBudget>(100 * 1024);
  std::atomic<size_t> used{0};
  FanoutLimits l = Limits(size_t{1} << 20, size_t{4} << 20, 1000);
  l.budget = budget;
  l.scrollback_total = 1500;
  l.scrollback_used = &used;
  {
    SessionFanout a(l), b(l);
    SessionFanout::Actions act;
    ASSERT_TRUE(a.Seat(1, false));
    ASSERT_TRUE(a.Seat(2, false));
    const std::string block(60 * 1024, 'z');
    // 1 takes its writes; 2 never completes one. The fourth block finds 2
    // over the slack and the budget spent: 2 goes, 1 stays.
    for (int i = 0; i < 4; ++i) {
      a.Output(block, kT0, act);
      a.Deliver(act);
      a.WriteDone(1, true, act);
    }
    ASSERT_EQ(act.removed.size(), 1u);
    EXPECT_EQ(act.removed[0].viewer, 2u);
    EXPECT_EQ(act.removed[0].why, SessionFanout::Why::kOverflow);
    EXPECT_TRUE(a.IsSeated(1));
    EXPECT_EQ(budget->Used(), 0u);  // 2's charge went with it; 1's is written
    // The sessions' scroll-back together stays under the total: the one
    // that finds it over drops its own oldest.
    EXPECT_EQ(a.scrollback_bytes(), 1000u);
    b.Output(std::string(800, 'y'), kT0, act);
    EXPECT_EQ(b.scrollback_bytes(), 500u);
    EXPECT_EQ(used.load(), 1500u);
    a.Output(std::string(10, 'w'), kT0, act);
    EXPECT_EQ(used.load(), 1500u);
    a.Output(std::string(2000, 'v'), kT0, act);  // 1 is still writing: queued
    EXPECT_GT(budget->Used(), 0u);
  }
  EXPECT_EQ(budget->Used(), 0u);
  EXPECT_EQ(used.load(), 0u);
}

TEST(RejoinPauses, DoublesUpToTheBoundAndForgets) {
  RejoinPauses p;
  struct Case {
    int drops;
    milliseconds pause;
  };
  const Case cases[] = {{1, std::chrono::seconds(1)},    {2, std::chrono::seconds(2)},
                        {3, std::chrono::seconds(4)},    {9, std::chrono::seconds(256)},
                        {10, std::chrono::seconds(300)}, {20, std::chrono::seconds(300)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drops);
    RejoinPauses q;
    for (int i = 0; i < c.drops; ++i) q.Dropped("op", "m", "s", kT0);
    EXPECT_EQ(q.Pause("op", "m", "s", kT0), c.pause);
    EXPECT_EQ(q.Pause("op", "m", "s", kT0 + c.pause), milliseconds(0));
    EXPECT_EQ(q.Pause("op", "m", "other", kT0), milliseconds(0));
    EXPECT_EQ(q.Pause("other", "m", "s", kT0), milliseconds(0));
  }
  p.Dropped("op", "m", "s", kT0);
  EXPECT_EQ(p.Pause("op", "m", "s", kT0 + milliseconds(400)), milliseconds(600));
  // A quiet kMax after the pause forgets the drops: the next pause is 1 s.
  p.Dropped("op", "m", "s", kT0 + std::chrono::seconds(1));
  const SteadyTime later = kT0 + std::chrono::seconds(3) + RejoinPauses::kMax + milliseconds(1);
  p.Dropped("x", "m", "s", later);  // any drop sweeps the table
  EXPECT_EQ(p.size(), 1u);
  p.Dropped("op", "m", "s", later);
  EXPECT_EQ(p.Pause("op", "m", "s", later), std::chrono::seconds(1));
}

}  // namespace
}  // namespace rpa::gateway
