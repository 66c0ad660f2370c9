// exec on many robots: output lines prefixed with the robot's name, and the
// robot patterns.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "cli/exec.h"

namespace rpa::cli {
namespace {

TEST(FleetExec, PrefixedLinesAndPatterns) {
  std::string got;
  LinePrefixer p("r1", [&](std::string_view s) {
    got += s;
    return true;
  });
  p.Feed("a\nb");
  p.Feed("c\n\nd");
  p.Flush();
  EXPECT_EQ(got, "r1: a\nr1: bc\nr1: \nr1: d\n");
  EXPECT_TRUE(RobotPatternMatches("lab-*", "lab-3"));
  EXPECT_TRUE(RobotPatternMatches("x,lab-?", "lab-3"));
  EXPECT_FALSE(RobotPatternMatches("lab-?", "lab-33"));
  EXPECT_FALSE(RobotPatternMatches("", "x"));
}

}  // namespace
}  // namespace rpa::cli
