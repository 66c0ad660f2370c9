#include "gateway/timestamp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace rpa::gateway {
namespace {

using namespace std::chrono_literals;

// Every time the gateway answers with, before the epoch too: the
// nanoseconds are never negative (a Timestamp with negative nanoseconds is
// not valid, and clients refuse or misread it).
TEST(GatewayTimestamp, TimesAroundTheEpoch) {
  struct Case {
    std::chrono::nanoseconds since_epoch;
    int64_t seconds;
    int32_t nanos;
  };
  const std::vector<Case> cases = {
      {0ns, 0, 0},           {1500ms, 1, 500000000},
      {-1ns, -1, 999999999}, {-1500ms, -2, 500000000},
      {-2s, -2, 0},          {std::chrono::seconds(1767225600) + 1ns, 1767225600, 1},
  };
  for (const auto& c : cases) {
    google::protobuf::Timestamp ts;
    ToTimestamp(SystemTime(std::chrono::duration_cast<SystemTime::duration>(c.since_epoch)), &ts);
    EXPECT_EQ(ts.seconds(), c.seconds) << c.since_epoch.count();
    EXPECT_EQ(ts.nanos(), c.nanos) << c.since_epoch.count();
  }
}

}  // namespace
}  // namespace rpa::gateway
