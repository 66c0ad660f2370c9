// The pace of failed operator authentications per address, on a clock the
// test moves by hand.

#include "gateway/auth_failures.h"

#include <gtest/gtest.h>

namespace rpa::gateway {
namespace {

using namespace std::chrono_literals;
using Clock = AuthFailures::Clock;

class AuthFailuresTest : public ::testing::Test {
 protected:
  AuthFailures failures_{AuthFailures::Pace{100ms, 800ms}, [this] { return now_; }};
  Clock::time_point now_ = Clock::time_point() + 1h;
};

TEST_F(AuthFailuresTest, EachWrongCredentialDoublesTheWaitUpToItsCap) {
  const std::string a = "ipv4:10.0.0.1";
  EXPECT_EQ(failures_.Wait(a), 0ms);
  // Guess, then the wait it earns; each guess comes as soon as it may.
  for (auto expected : {100ms, 200ms, 400ms, 800ms, 800ms}) {
    failures_.Failed(a, "unknown bearer token", true);
    EXPECT_EQ(failures_.Wait(a), expected);
    now_ += expected - 1ms;
    EXPECT_EQ(failures_.Wait(a), 1ms) << "not a moment early";
    now_ += 1ms;
    EXPECT_EQ(failures_.Wait(a), 0ms);
  }
  // Another address is not held up by this one.
  failures_.Failed(a, "unknown bearer token", true);
  EXPECT_EQ(failures_.Wait("ipv4:10.0.0.2"), 0ms);
}

TEST_F(AuthFailuresTest, CallsRefusedByThePaceOrWithoutACredentialDoNotLengthenIt) {
  const std::string a = "ipv4:10.0.0.1";
  failures_.Failed(a, "unknown bearer token", true);
  for (int i = 0; i < 50; ++i) {
    // A burst of calls while it waits: each is refused unread.
    ASSERT_GT(failures_.Wait(a).count(), 0);
    failures_.Failed(a, "too many failed authentications", false);
    now_ += 1ms;
  }
  now_ += 50ms;
  EXPECT_EQ(failures_.Wait(a), 0ms);
  // A call with no credential at all is not a guess.
  failures_.Failed(a, "'authorization: Bearer <token>' is required", false);
  EXPECT_EQ(failures_.Wait(a), 0ms);
}

TEST_F(AuthFailuresTest, ASuccessStartsThePaceAfresh) {
  const std::string a = "ipv4:10.0.0.1";
  for (int i = 0; i < 4; ++i) {
    failures_.Failed(a, "unknown bearer token", true);
    now_ += failures_.Wait(a);
  }
  failures_.Succeeded(a);
  EXPECT_EQ(failures_.size(), 0u);
  failures_.Failed(a, "unknown bearer token", true);
  EXPECT_EQ(failures_.Wait(a), 100ms);
}

TEST_F(AuthFailuresTest, QuietAddressesAreForgottenAndTheTableIsBounded) {
  failures_.Failed("ipv4:10.0.0.1", "unknown bearer token", true);
  now_ += 2min;
  failures_.Wait("ipv4:10.0.0.9");  // a sweep after the minute
  now_ += 2min;
  failures_.Wait("ipv4:10.0.0.9");
  EXPECT_EQ(failures_.size(), 0u);

  for (size_t i = 0; i < AuthFailures::kMaxAddresses + 100; ++i) {
    failures_.Failed("ipv6:[fd00::" + std::to_string(i) + "]", "unknown bearer token", true);
  }
  EXPECT_LE(failures_.size(), AuthFailures::kMaxAddresses);
  // The newest address is kept and paced.
  EXPECT_GT(failures_.Wait("ipv6:[fd00::" + std::to_string(AuthFailures::kMaxAddresses + 99) + "]").count(), 0);
}

}  // namespace
}  // namespace rpa::gateway
