// cp's endpoints and names: ROBOT:PATH or a local path, the robot's path as
// a shell word, and the names of a robot's listing that stay inside the
// destination.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/copy.h"

namespace rpa::cli {
namespace {

TEST(Copy, EndpointsAndNames) {
  struct Case {
    std::string arg, robot, path;
  };
  for (const auto& c : std::vector<Case>{{"r1:/etc/hosts", "r1", "/etc/hosts"},
                                         {"r1:", "r1", ""},
                                         {"./a:b", "", "./a:b"},
                                         {"/tmp/x:y", "", "/tmp/x:y"},
                                         {":x", "", ":x"},
                                         {"file", "", "file"}}) {
    SCOPED_TRACE(c.arg);
    auto e = ParseCopyEndpoint(c.arg);
    EXPECT_EQ(e.robot, c.robot);
    EXPECT_EQ(e.path, c.path);
  }
  EXPECT_EQ(BaseName("/a/b/"), "b");
  EXPECT_EQ(BaseName("b"), "b");
  EXPECT_EQ(RemotePathWord("~/x y"), "\"$HOME\"/'x y'");
  EXPECT_EQ(RemotePathWord("a'b"), "'a'\\''b'");
  // A robot's listing never writes outside the destination of cp -r.
  for (const char* ok : {"a", "a/b c", "a/.hidden", "..x", "x..", "a\nb/c"}) EXPECT_TRUE(SafeListedName(ok)) << ok;
  for (const char* bad : {"", "/etc/passwd", "..", "../x", "a/../../x", "a/..", ".", "./a", "a//b", "a/"})
    EXPECT_FALSE(SafeListedName(bad)) << bad;
}

}  // namespace
}  // namespace rpa::cli
