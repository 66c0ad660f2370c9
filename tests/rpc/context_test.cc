#include "rpc/context.h"

#include <gtest/gtest.h>

#include "rpc/metadata.h"

namespace rpa::rpc {
namespace {

TEST(ContextTest, CancellationFlowsToChildrenNotParents) {
  auto parent = Context::WithCancel(Context::Background());
  auto valued = parent->WithTunnelMetadata({{"k", {"v"}}});
  auto child = Context::WithCancel(valued);
  EXPECT_FALSE(child->Done());
  child->Cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_FALSE(parent->Done());

  auto child2 = Context::WithCancel(valued);
  parent->Cancel();
  EXPECT_TRUE(valued->Done());
  EXPECT_TRUE(child2->Done());
  EXPECT_TRUE(child2->Err().IsCanceled());
  ASSERT_NE(child2->TunnelMetadata(), nullptr);
  EXPECT_EQ(child2->TunnelMetadata()->at("k").at(0), "v");
}

TEST(ContextTest, BackgroundNeverEnds) {
  auto bg = Context::Background();
  bg->Cancel();
  EXPECT_FALSE(bg->Done());
  EXPECT_TRUE(bg->Err().ok());
}

TEST(MetadataTest, MergeKeepsEarlierValuesFirst) {
  Metadata a{{"x", {"1"}}, {"y", {"a"}}};
  Metadata b{{"x", {"2", "3"}}, {"Z", {"z"}}};
  Metadata m = Merge(a, b);
  EXPECT_EQ(m.at("x"), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(m.at("y"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(m.at("Z"), (std::vector<std::string>{"z"}));
}

}  // namespace
}  // namespace rpa::rpc
