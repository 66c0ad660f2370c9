// The shared-session settings of the gateway's command line and INI file.

#include <gtest/gtest.h>

#include "gateway/options.h"
#include "support/private_journal.h"

namespace rpa::gateway {
namespace {

TEST(HubOptions, StallTimeoutRecordDirAndRecordInput) {
  struct Case {
    std::vector<std::string> args;
    bool valid;
    long stall_ms;
    std::string record_dir;
    bool record_input;
  };
  const std::vector<Case> cases = {
      {{}, true, 10000, "", false},
      {{"--stall-timeout", "2.5", "--record-dir", "/var/rec", "--record-input"}, true, 2500, "/var/rec", true},
      {{"--stall-timeout=0.0001", "--record-input=false"}, true, 1, "", false},
      {{"--stall-timeout", "0"}, false, 0, "", false},
      {{"--stall-timeout", "-1"}, false, 0, "", false},
      {{"--stall-timeout", "10s"}, false, 0, "", false},
      {{"--stall-timeout", ""}, false, 0, "", false},
      {{"--stall-timeout", "1e3"}, false, 0, "", false},
      {{"--stall-timeout", "99999999"}, false, 0, "", false},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    std::vector<std::string> args = {"--cert", "c", "--key", "k"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CommandLine cl = ParseCommandLine("gw", args);
    ASSERT_FALSE(cl.exit) << cl.err;
    rpc::Error err = Validate(cl.options);
    EXPECT_EQ(!err, c.valid) << err.Text();
    if (!c.valid) {
      EXPECT_NE(err.Text().find("--stall-timeout"), std::string::npos) << err.Text();
      continue;
    }
    std::chrono::milliseconds stall;
    ASSERT_TRUE(ParseStallTimeout(cl.options.stall_timeout, &stall));
    EXPECT_EQ(stall.count(), c.stall_ms);
    EXPECT_EQ(cl.options.record_dir, c.record_dir);
    EXPECT_EQ(cl.options.record_input, c.record_input);
  }
  EXPECT_TRUE(ParseCommandLine("gw", {"--record-input=perhaps"}).exit);
  const std::string usage = Usage("gw");
  for (const char* name : {"--stall-timeout SECONDS", "--record-dir DIR", "--record-input"}) {
    EXPECT_NE(usage.find(name), std::string::npos) << name;
  }
}

TEST(HubOptions, TheConfigFileSetsThemToo) {
  rpa::testing::TempDir dir;
  const std::string ini =
      dir.Write("gw.ini", "[gateway]\nstall-timeout = 3\nrecord-dir = /srv/casts\nrecord-input = true\n");
  CommandLine cl = ParseCommandLine("gw", {"--config", ini, "--stall-timeout", "4"});
  ASSERT_FALSE(cl.exit) << cl.err;
  EXPECT_EQ(cl.options.stall_timeout, "4");  // the command line wins
  EXPECT_EQ(cl.options.record_dir, "/srv/casts");
  EXPECT_TRUE(cl.options.record_input);
}

}  // namespace
}  // namespace rpa::gateway
