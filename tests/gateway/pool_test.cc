// The worker pool: its bound, idle threads leaving, and starting again.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "gateway/pool.h"
#include "support/eventually.h"

namespace rpa::gateway {
namespace {

using namespace std::chrono_literals;

TEST(GatewayPool, RunsJobsConcurrentlyWithinItsBoundAndLetsIdleThreadsGo) {
  WorkerPool pool(2, 50ms);
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, max_running = 0, done = 0;
  bool release = false;
  for (int i = 0; i < 5; ++i) {
    pool.Post([&] {
      std::unique_lock lock(mu);
      ++running;
      max_running = std::max(max_running, running);
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      --running;
      ++done;
      cv.notify_all();
    });
  }
  {
    std::unique_lock lock(mu);
    // Two blocked jobs hold both threads; the other three wait their turn.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return running == 2; }));
    EXPECT_EQ(pool.Threads(), 2u);
    release = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return done == 5; }));
  }
  EXPECT_EQ(max_running, 2);
  EXPECT_TRUE(rpa::testing::Eventually([&] { return pool.Threads() == 0; }, 10s)) << pool.Threads();
  // And it starts again on demand.
  std::atomic<bool> ran{false};
  pool.Post([&] { ran = true; });
  EXPECT_TRUE(rpa::testing::Eventually([&] { return ran.load(); }, 10s));
}

}  // namespace
}  // namespace rpa::gateway
