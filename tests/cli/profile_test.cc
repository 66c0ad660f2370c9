// Profiles of the client's configuration file: the default, one named, and
// the command line over both; errors that name their cause.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "cli/options.h"
#include "cli/profile.h"
#include "support/process.h"

namespace rpa::cli {
namespace {

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/rpa-profile-XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
    path_ = dir_ + "/config";
  }
  void TearDown() override { testing::RunProcess({"/bin/rm", "-rf", dir_}); }
  void Write(const std::string& text) { std::ofstream(path_) << text; }
  std::string dir_, path_;
};

TEST_F(ProfileTest, DefaultNamedAndFlagsOverride) {
  Write(
      "default = lab\n[lab]\ngateway = lab:9443\nca = ca.pem\ncert = ~/me.pem\nkey = /k/me.key\ntoken-file = t\n"
      "[field]\ngateway = field:1\n");
  Options o;
  ASSERT_FALSE(ApplyProfile(path_, nullptr, "/home/op", &o));
  EXPECT_EQ(o.gateway, "lab:9443");
  EXPECT_EQ(o.ca_file, dir_ + "/ca.pem");
  EXPECT_EQ(o.cert_file, "/home/op/me.pem");
  EXPECT_EQ(o.key_file, "/k/me.key");
  EXPECT_EQ(o.token_file, dir_ + "/t");

  Options env;  // ROBOT_PTY_PROFILE picks another
  ASSERT_FALSE(ApplyProfile(path_, "field", "/home/op", &env));
  EXPECT_EQ(env.gateway, "field:1");
  EXPECT_EQ(env.ca_file, "");

  Options flags;  // --gateway and --ca win; --profile wins over the environment
  flags.gateway = "mine:1";
  flags.gateway_set = true;
  flags.ca_file = "my-ca.pem";
  flags.profile = "lab";
  ASSERT_FALSE(ApplyProfile(path_, "field", "/home/op", &flags));
  EXPECT_EQ(flags.gateway, "mine:1");
  EXPECT_EQ(flags.ca_file, "my-ca.pem");
  EXPECT_EQ(flags.cert_file, "");  // credentials come as a set
}

TEST_F(ProfileTest, ErrorsNameTheCause) {
  Options o;
  EXPECT_FALSE(ApplyProfile(path_, nullptr, "/h", &o)) << "no file, no profile asked for: no error";
  o.profile = "lab";
  EXPECT_NE(ApplyProfile(path_, nullptr, "/h", &o).Text().find("No such file"), std::string::npos);
  Write("[lab]\ngateway = x:1\n");
  Options other;
  other.profile = "field";
  EXPECT_NE(ApplyProfile(path_, nullptr, "/h", &other).Text().find("no profile \"field\" (it has: lab)"),
            std::string::npos);
  Write("[lab]\ngatway = x:1\n");
  Options typo;
  EXPECT_NE(ApplyProfile(path_, "lab", "/h", &typo).Text().find("line 2: unknown key \"gatway\""), std::string::npos);
}

}  // namespace
}  // namespace rpa::cli
