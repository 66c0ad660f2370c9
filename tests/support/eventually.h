#pragma once
// Waiting in tests without counting on timing, and assertions on Error
// values that say what went wrong.
//
//   ASSERT_TRUE(rpa::testing::Eventually([&] { return LogHas("Canceled"); }));
//   EXPECT_OK(call->Send(msg));   // on failure prints the error's text
//
// A test that waits for something to arrive polls for it with a deadline:
// a busy machine may take seconds where an idle one takes microseconds, and
// a count taken at one instant is a race.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "rpc/error.h"

namespace rpa::testing {

// Calls `pred` until it returns true or `timeout` has passed (then one last
// time); its last answer. Sleeps `interval` between calls: for conditions
// that have no notification of their own.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                       std::chrono::milliseconds interval = std::chrono::milliseconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(interval);
  }
  return pred();
}

// Success for an empty Error; otherwise a failure that carries its text.
inline ::testing::AssertionResult IsOk(const rpc::Error& err) {
  if (err.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "error: " << err.Text();
}

}  // namespace rpa::testing

#define EXPECT_OK(expr) EXPECT_TRUE(::rpa::testing::IsOk(expr))
#define ASSERT_OK(expr) ASSERT_TRUE(::rpa::testing::IsOk(expr))
