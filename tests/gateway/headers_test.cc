// What metadata crosses the gateway each way, its size limit, and the
// text the gateway logs of what callers send.

#include <gtest/gtest.h>

#include <algorithm>

#include "gateway/headers.h"

namespace rpa::gateway {
namespace {

TEST(GatewayHeaders, WhatTheRobotSeesOfAnOperatorsCall) {
  const HeaderList in = {{"robot", "r1"},
                         {"authorization", "Bearer secret"},
                         {":authority", "gw"},
                         {"grpc-timeout", "5S"},
                         {"grpc-accept-encoding", "gzip"},
                         {"user-agent", "grpc-c++"},
                         {"content-type", "application/grpc"},
                         {"te", "trailers"},
                         {"x-trace", "abc"},
                         {"x-trace", "def"},
                         {"x-blob-bin", "\xce\xbb"}};
  rpc::Metadata md;
  ASSERT_TRUE(RequestHeadersForRobot(in, &md).ok());
  EXPECT_EQ(md, (rpc::Metadata{{"x-trace", {"abc", "def"}}, {"x-blob-bin", {"\xce\xbb"}}}));

  // A value that a tunnel frame cannot hold refuses the call, naming the key.
  rpc::Error err = RequestHeadersForRobot({{"x-raw-bin", std::string("\xff\x00", 2)}}, &md);
  ASSERT_NE(err.status(), nullptr);
  EXPECT_EQ(err.status()->code, rpc::Code::kInvalidArgument);
  EXPECT_NE(err.Text().find("x-raw-bin"), std::string::npos);
}

TEST(GatewayHeaders, WhatTheOperatorSeesOfARobotsAnswer) {
  const rpc::Metadata robot = {
      {"x-ok", {"fine", "also fine"}},
      {"x-crlf", {"evil\r\nx-injected: 1", "good"}},
      {"x-nul", {std::string("a\0b", 3)}},
      {"x-bin", {"\r\n\x01"}},
      {"X-Upper", {"v"}},
      {"bad key", {"v"}},
      {"", {"v"}},
      {"grpc-status", {"0"}},
      {":status", {"200"}},
      {"content-type", {"text/html"}},
  };
  std::vector<std::string> dropped;
  const HeaderList out = ResponseMetadataForOperator(robot, &dropped);
  EXPECT_EQ(out, (HeaderList{{"x-bin", "\r\n\x01"}, {"x-crlf", "good"}, {"x-ok", "fine"}, {"x-ok", "also fine"}}));
  std::sort(dropped.begin(), dropped.end());
  EXPECT_EQ(dropped, (std::vector<std::string>{"", ":status", "X-Upper", "bad key", "content-type", "grpc-status",
                                               "x-crlf", "x-nul"}));
}

TEST(GatewayHeaders, LogSafeText) {
  EXPECT_EQ(LogSafe("robot-1"), "robot-1");
  EXPECT_EQ(LogSafe("a\nb\\c\x7f"), "a\\x0ab\\x5cc\\x7f");
  EXPECT_EQ(LogSafe("abcdef", 3), "abc...");
  EXPECT_TRUE(IsUtf8("\xce\xbb \xe2\x82\xac \xf0\x9f\x98\x80"));
  for (const char* bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"}) {
    EXPECT_FALSE(IsUtf8(bad)) << LogSafe(bad);
  }
}

// The size of a call's metadata as HTTP/2 counts a header list, and the
// gateway's limit on it: at the limit a call is served, one byte over it is
// refused with RESOURCE_EXHAUSTED naming the limit.
TEST(GatewayHeaders, MetadataSizeAndItsLimit) {
  EXPECT_EQ(MetadataSize(HeaderList{}), 0u);
  EXPECT_EQ(MetadataSize(HeaderList{{"robot", "r1"}, {"x-a", ""}}), (5 + 2 + 32) + (3 + 0 + 32u));
  EXPECT_EQ(MetadataSize(rpc::Metadata{{"k", {"v1", "v22"}}}), (1 + 2 + 32) + (1 + 3 + 32u));
  struct Case {
    size_t size;
    bool refused;
  };
  for (const Case& c : {Case{0, false}, Case{kMaxCallMetadata, false}, Case{kMaxCallMetadata + 1, true},
                        Case{size_t{16} << 20, true}}) {
    rpc::Error err = CheckMetadataSize(c.size, c.refused ? "the relayed call's metadata" : "");
    ASSERT_EQ(static_cast<bool>(err), c.refused) << c.size;
    if (!c.refused) continue;
    ASSERT_NE(err.status(), nullptr);
    EXPECT_EQ(err.status()->code, rpc::Code::kResourceExhausted);
    EXPECT_NE(err.Text().find("the relayed call's metadata is " + std::to_string(c.size) + " bytes"), std::string::npos)
        << err.Text();
    EXPECT_NE(err.Text().find("limit of 8192 bytes"), std::string::npos) << err.Text();
  }
  EXPECT_GT(static_cast<size_t>(kTransportMetadataLimit), 64 * kMaxCallMetadata);
}

}  // namespace
}  // namespace rpa::gateway
