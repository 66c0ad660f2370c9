// The shared-session settings of the gateway's command line and INI file.

#include <gtest/gtest.h>

#include "gateway/options.h"
#include "support/private_journal.h"

namespace rpa::gateway {
namespace {

TEST(HubOptions, RecordDirAndRecordInput) {
  struct Case {
    std::vector<std::string> args;
    std::string record_dir;
    bool record_input;
  };
  const std::vector<Case> cases = {
      {{}, "", false},
      {{"--record-dir", "/var/rec", "--record-input"}, "/var/rec", true},
      {{"--record-input=false"}, "", false},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    std::vector<std::string> args = {"--cert", "c", "--key", "k"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CommandLine cl = ParseCommandLine("gw", args);
    ASSERT_FALSE(cl.exit) << cl.err;
    EXPECT_TRUE(!Validate(cl.options));
    EXPECT_EQ(cl.options.record_dir, c.record_dir);
    EXPECT_EQ(cl.options.record_input, c.record_input);
  }
  EXPECT_TRUE(ParseCommandLine("gw", {"--record-input=perhaps"}).exit);
  const std::string usage = Usage("gw");
  for (const char* name : {"--operator-stall DURATION", "--record-dir DIR", "--record-input"}) {
    EXPECT_NE(usage.find(name), std::string::npos) << name;
  }
  // One rule for operators that stop reading, relayed calls and shared
  // sessions alike: the old name of the shared sessions' own is gone.
  EXPECT_TRUE(ParseCommandLine("gw", {"--stall-timeout", "2"}).exit);
}

TEST(HubOptions, TheConfigFileSetsThemToo) {
  rpa::testing::TempDir dir;
  const std::string ini =
      dir.Write("gw.ini", "[gateway]\noperator-stall = 3s\nrecord-dir = /srv/casts\nrecord-input = true\n");
  CommandLine cl = ParseCommandLine("gw", {"--config", ini, "--operator-stall", "4s"});
  ASSERT_FALSE(cl.exit) << cl.err;
  EXPECT_EQ(cl.options.operator_stall, "4s");  // the command line wins
  EXPECT_EQ(cl.options.record_dir, "/srv/casts");
  EXPECT_TRUE(cl.options.record_input);
}

}  // namespace
}  // namespace rpa::gateway
