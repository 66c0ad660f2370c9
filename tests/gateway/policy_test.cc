// The operator policy and robots' labels: what a file grants, and the
// errors of files that do not parse (each naming its line).

#include "gateway/policy.h"

#include <gtest/gtest.h>

#include "support/private_journal.h"

namespace rpa::gateway {
namespace {

constexpr const char* kPolicy = R"(# three typical roles
roles:
  developer:
    rights: [shell, exec, copy, forward, close]
    robots: ["lab-*"]
  field:
    - rights: [shell]
      labels: {site: berlin}
    - rights: [view]
      robots: ["*"]
  support:
    rights: [view]
    labels: {customer: "acme*"}
  admin:
    rights: [admin]
operators:
  "token:alice": [developer]
  "CN=bob,O=robot ops": [field, admin]
  "token:s-*": [support]
)";

TEST(GatewayPolicy, GrantsWhatItNamesAndNothingElse) {
  Policy p;
  ASSERT_TRUE(Policy::Parse(kPolicy, &p).ok());
  const RobotFacts lab{"id-1", "lab-1", {{"site", "berlin"}}};
  const RobotFacts customer{"id-2", "arm-7", {{"site", "paris"}, {"customer", "acme-logistics"}}};
  const RobotFacts bare{"id-3", "spare", {}};
  struct Case {
    std::string op;
    const RobotFacts* robot;
    Right right;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"token:alice", &lab, Right::kShell, true},
      {"token:alice", &lab, Right::kList, true},  // any right includes list
      {"token:alice", &lab, Right::kClose, true},
      {"token:alice", &lab, Right::kAdmin, false},
      {"token:alice", &customer, Right::kList, false},  // not one of her robots
      {"token:alice", &customer, Right::kView, false},
      {"CN=bob,O=robot ops", &lab, Right::kShell, true},  // by label
      {"CN=bob,O=robot ops", &customer, Right::kShell, false},
      {"CN=bob,O=robot ops", &customer, Right::kView, true},
      {"CN=bob,O=robot ops", &bare, Right::kList, true},
      {"CN=bob,O=robot ops", &bare, Right::kExec, false},
      {"token:s-carol", &customer, Right::kView, true},  // operator glob, label glob
      {"token:s-carol", &customer, Right::kShell, false},
      {"token:s-carol", &lab, Right::kList, false},
      {"token:mallory", &lab, Right::kList, false},  // no role at all
      {"token:alice via gw-2", &lab, Right::kList, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.robot->name + " " + std::string(RightName(c.right)));
    EXPECT_EQ(p.Allows(c.op, *c.robot, c.right), c.allowed);
  }
  EXPECT_TRUE(p.AllowsSomewhere("CN=bob,O=robot ops", Right::kAdmin));
  EXPECT_FALSE(p.AllowsSomewhere("token:alice", Right::kAdmin));
  EXPECT_FALSE(p.Allows("CN=bob,O=robot ops", bare, Right::kAdmin)) << "admin is the gateway's, not a robot's";
}

TEST(GatewayPolicy, FilesThatDoNotParseNameTheirLine) {
  struct Case {
    std::string text, error;
  };
  const std::vector<Case> cases = {
      {"roles: [\n", "line 2: "},
      {"roles:\n  r:\n    rights: [shell, fly]\n    robots: ['*']\noperators:\n  x: [r]\n",
       "line 3: unknown right \"fly\""},
      {"roles:\n  r:\n    rights: [view]\n    robots: ['']\noperators:\n  x: [r]\n", "line 4: an empty robots entry"},
      {"roles:\n  r:\n    rights: [view]\noperators:\n  x: [r]\n", "line 3: a grant chooses no robots"},
      {"roles:\n  r:\n    rights: [exec]\n    robots: ['*']\noperators:\n  x: [r]\n",
       "line 3: exec runs in a shell on the robot"},
      {"roles:\n  r:\n    rights: [view]\n    robots: ['*']\noperators:\n  x: [r, q]\n", "line 6: unknown role \"q\""},
      {"roles:\n  r:\n    rights: [view]\n    robot: ['*']\noperators:\n  x: [r]\n", "line 4: unknown key \"robot\""},
      {"roles:\n  r:\n    rights: [view]\n    robots: ['*']\n", "no operators"},
      {"operators:\n  x: [r]\n", "no roles"},
      {"", "the policy is a mapping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Policy p;
    rpc::Error err = Policy::Parse(c.text, &p);
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
  }
}

TEST(GatewayPolicy, RightsFollowTheMethod) {
  EXPECT_EQ(RightForMethod("/robot_pty.PtyService/CreateSession"), Right::kShell);
  EXPECT_EQ(RightForMethod("/robot_pty.PtyService/AttachSession"), Right::kShell);
  EXPECT_EQ(RightForMethod("/robot_pty.PtyService/CloseSession"), Right::kClose);
  EXPECT_EQ(RightForMethod("/robot_pty.PtyService/ListSessions"), Right::kList);
  EXPECT_EQ(RightForMethod("/grpc.reflection.v1.ServerReflection/ServerReflectionInfo"), Right::kList);
  EXPECT_EQ(RightForMethod("/some.Other/Method"), Right::kShell);
}

TEST(GatewayLabels, RulesGiveLabelsByPattern) {
  LabelRules rules;
  ASSERT_TRUE(
      LabelRules::Parse("# sites\nlab-* site=berlin floor=2\n\nlab-9 floor=3  # moved\nid-42 customer=acme\n", &rules)
          .ok());
  EXPECT_EQ(rules.For("id-1", "lab-1"), (Labels{{"site", "berlin"}, {"floor", "2"}}));
  EXPECT_EQ(rules.For("id-9", "lab-9"), (Labels{{"site", "berlin"}, {"floor", "3"}}));
  EXPECT_EQ(rules.For("id-42", "arm"), (Labels{{"customer", "acme"}}));
  EXPECT_TRUE(rules.For("id-7", "arm").empty());
  for (const char* bad : {"lab-*\n", "x site\n", "x =berlin\n", "x site=\n"}) {
    SCOPED_TRACE(bad);
    rpc::Error err = LabelRules::Parse(bad, &rules);
    EXPECT_NE(err.Text().find("line 1"), std::string::npos) << err.Text();
  }
}

// A new policy that does not parse is reported and the one in force stays.
TEST(GatewayPolicy, AReloadThatFailsKeepsThePolicyInForce) {
  rpa::testing::TempDir dir;
  const std::string path = dir.Write("policy.yaml", kPolicy);
  std::shared_ptr<Access> access;
  ASSERT_TRUE(Access::Load(path, "", &access).ok());
  const RobotFacts lab{"id-1", "lab-1", {}};
  EXPECT_TRUE(access->Allows("token:alice", lab, Right::kShell));
  dir.Write("policy.yaml", "roles: {broken\n");
  rpc::Error err = access->Reload();
  EXPECT_NE(err.Text().find("line"), std::string::npos) << err.Text();
  EXPECT_TRUE(access->Allows("token:alice", lab, Right::kShell));
  dir.Write("policy.yaml", "roles:\n  v:\n    rights: [view]\n    robots: ['*']\noperators:\n  'token:alice': [v]\n");
  ASSERT_TRUE(access->Reload().ok());
  EXPECT_FALSE(access->Allows("token:alice", lab, Right::kShell));
  EXPECT_TRUE(access->Allows("token:alice", lab, Right::kView));

  std::shared_ptr<Access> open;
  ASSERT_TRUE(Access::Load("", "", &open).ok());
  EXPECT_TRUE(open->Allows("anyone", lab, Right::kAdmin)) << "no policy: every right";
}

}  // namespace
}  // namespace rpa::gateway
