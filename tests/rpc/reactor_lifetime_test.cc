#include "rpc/reactor_lifetime.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rpa::rpc {
namespace {

// A reactor's lifetime with a recorded Finish. gRPC may run a reaction (and
// so an end) inline inside a Start* call: the ops below end the call from
// inside Enter, as such a reaction does.
struct Owner {
  sync::Mutex mu;
  ReactorLifetime<Owner, std::string> life{mu};
  std::vector<std::string> finished;

  void Finish(std::string final) { finished.push_back(std::move(final)); }
  bool Enter(std::function<void()> op) {
    return life.Enter(op, [this](std::string final) { Finish(std::move(final)); });
  }
  // True when End took `final`; finishes at once when nothing holds it back.
  bool End(std::string final) {
    std::optional<std::string> now;
    std::shared_ptr<Owner> keep;
    bool taken;
    {
      sync::MutexLock lock(mu);
      taken = life.End(std::move(final), &now, &keep);
    }
    if (now) Finish(std::move(*now));
    return taken;
  }
  void Unhold() {
    life.Unhold([this](std::string final) { Finish(std::move(final)); });
  }
};

TEST(ReactorLifetime, AFinishWaitsForEveryThreadInsideAndHoldAndComesOnce) {
  {
    Owner o;
    EXPECT_TRUE(o.End("first"));
    EXPECT_FALSE(o.End("second"));  // the first end counts
    EXPECT_EQ(o.finished, std::vector<std::string>{"first"});
    bool ran = false;
    EXPECT_FALSE(o.Enter([&] { ran = true; }));  // no Start* after the end
    EXPECT_FALSE(ran);
  }
  {
    // Ended from inside a Start* call (nested twice): the finish comes when
    // the outer one has returned.
    Owner o;
    EXPECT_TRUE(o.Enter([&] {
      EXPECT_TRUE(o.Enter([&] { EXPECT_TRUE(o.End("inline")); }));
      EXPECT_TRUE(o.finished.empty());
    }));
    EXPECT_EQ(o.finished, std::vector<std::string>{"inline"});
  }
  {
    // An outstanding write holds the finish until its completion, after the
    // thread that started it has left.
    Owner o;
    {
      sync::MutexLock lock(o.mu);
      EXPECT_TRUE(o.life.Hold());
    }
    EXPECT_TRUE(o.Enter([&] { EXPECT_TRUE(o.End("after the write")); }));
    EXPECT_TRUE(o.finished.empty());
    o.Unhold();
    EXPECT_EQ(o.finished, std::vector<std::string>{"after the write"});
    sync::MutexLock lock(o.mu);
    EXPECT_FALSE(o.life.Hold());  // nothing more to hold for
  }
}

// gRPC may run OnDone, which drops the reactor's own reference, on another
// thread before Finish has returned: whoever runs the finish holds a
// reference of its own until then, whether it asked for the end or was the
// last thread inside a Start* call. (Under ASan a missing one shows as a
// use after free in Finish.)
TEST(ReactorLifetime, TheFinishingThreadKeepsTheReactorUntilFinishReturns) {
  struct Self {
    sync::Mutex mu;
    ReactorLifetime<Self, int> life{mu};
    int finished = 0;
    void Finish(int final) {
      std::shared_ptr<Self> own;
      {
        sync::MutexLock lock(mu);
        own = life.Release();
      }
      own.reset();       // OnDone, elsewhere: the reactor's own reference goes
      finished = final;  // while Finish still runs here
    }
  };
  for (const bool fromInside : {false, true}) {
    SCOPED_TRACE(fromInside ? "the last thread inside a Start* call finishes" : "the caller of End finishes");
    auto s = std::make_shared<Self>();
    {
      sync::MutexLock lock(s->mu);
      s->life.Keep(s);
    }
    const std::weak_ptr<Self> weak = s;
    Self* raw = s.get();
    s.reset();
    auto end = [raw] {
      std::optional<int> now;
      std::shared_ptr<Self> keep;
      {
        sync::MutexLock lock(raw->mu);
        EXPECT_TRUE(raw->life.End(7, &now, &keep));
      }
      if (now) {
        raw->Finish(*now);
        EXPECT_EQ(raw->finished, 7);
      }
    };
    if (fromInside) {
      EXPECT_TRUE(raw->life.Enter(end, [raw](int final) {
        raw->Finish(final);
        EXPECT_EQ(raw->finished, 7);
      }));
    } else {
      end();
    }
    EXPECT_TRUE(weak.expired());
  }
}

}  // namespace
}  // namespace rpa::rpc
