// Operators' rights over a real gateway and two real robots with
// different labels: what each operator may list, open, watch and close, a
// viewer beside a shell operator in one session, a policy re-read on
// SIGHUP, and the audit file.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "cloud/robot_pty.grpc.pb.h"
#include "gateway/gateway_fixture.h"
#include "google/protobuf/empty.pb.h"
#include "support/eventually.h"
#include "support/process.h"

namespace rpa::gateway::testing {
namespace {

constexpr const char* kLab = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa1";
constexpr const char* kArm = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb2";

// Tokens of 26 base64 characters (156 bits).
constexpr const char* kAlice = "alice-0123456789abcdefghij";
constexpr const char* kBob = "bob-0123456789abcdefghijkl";
constexpr const char* kCarol = "carol-0123456789abcdefghij";

constexpr const char* kPolicy = R"(roles:
  developer:
    rights: [shell, exec, copy, close]
    robots: ["lab-*"]
  support:
    rights: [view]
    robots: ["*"]
operators:
  "token:alice": [developer]
  "token:bob": [support]
)";

using robot_pty::PtyService;

std::vector<nlohmann::json> JsonLines(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line, nullptr, false));
  return out;
}

class PolicyE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!rpa::testing::PrivateJournalUsable(&why)) GTEST_SKIP() << why;
    ASSERT_EQ(tls_.Error(), "");
    policy_ = dir_.Write("policy.yaml", kPolicy);
    audit_ = dir_.path() + "/audit.jsonl";
    const std::string tokens =
        dir_.Write("tokens", std::string("alice ") + kAlice + "\nbob " + kBob + "\ncarol " + kCarol + "\n");
    const std::string labels = dir_.Write("labels", std::string("lab-* site=berlin\n") + kArm + " site=paris\n");
    gateway_ = std::make_unique<GatewayProcess>(
        tls_, dir_,
        std::vector<std::string>{"--operator-tokens", tokens, "--operator-policy", policy_, "--robot-labels", labels,
                                 "--audit-log", audit_});
    ASSERT_TRUE(gateway_->ok()) << gateway_->Output();
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = tls_.CaPem();
    channel_ = grpc::CreateChannel(gateway_->OperatorAddress(), grpc::SslCredentials(o));
    gw_ = pb::Gateway::NewStub(channel_);
    pty_ = PtyService::NewStub(channel_);
    lab_ = std::make_unique<AgentProcess>(tls_, kLab, "lab-1", gateway_->RobotPort());
    arm_ = std::make_unique<AgentProcess>(tls_, kArm, "arm-2", gateway_->RobotPort());
    ASSERT_TRUE(rpa::testing::Eventually([&] { return Robots(kBob).size() == 2; }));
  }

  std::unique_ptr<grpc::ClientContext> As(const std::string& token, const std::string& robot) {
    auto ctx = RobotContext(robot, 20s);
    ctx->AddMetadata("authorization", "Bearer " + token);
    return ctx;
  }

  std::vector<std::string> Robots(const std::string& token, const std::map<std::string, std::string>& labels = {}) {
    pb::ListRobotsRequest req;
    for (const auto& [k, v] : labels) (*req.mutable_labels())[k] = v;
    pb::ListRobotsResponse resp;
    auto ctx = As(token, "");
    EXPECT_TRUE(gw_->ListRobots(ctx.get(), req, &resp).ok());
    std::vector<std::string> ids;
    for (const auto& r : resp.robots())
      ids.push_back(r.name() + (r.labels().contains("site") ? "@" + r.labels().at("site") : ""));
    return ids;
  }

  grpc::Status Create(const std::string& token, const std::string& robot, std::string* id = nullptr) {
    robot_pty::CreateSessionsRequest req;
    (*req.mutable_envs())["TERM"] = "dumb";
    robot_pty::CreateSessionsResponse resp;
    auto ctx = As(token, robot);
    grpc::Status st = pty_->CreateSession(ctx.get(), req, &resp);
    if (id) *id = resp.sessionid();
    return st;
  }

  grpc::Status ListSessions(const std::string& token, const std::string& robot) {
    robot_pty::ListSessionsResponse resp;
    auto ctx = As(token, robot);
    return pty_->ListSessions(ctx.get(), google::protobuf::Empty(), &resp);
  }

  grpc::Status CloseSession(const std::string& token, const std::string& robot, const std::string& id) {
    robot_pty::CloseSessionRequest req;
    req.set_sessionid(id);
    robot_pty::CloseSessionResponse resp;
    auto ctx = As(token, robot);
    return pty_->CloseSession(ctx.get(), req, &resp);
  }

  rpa::testing::TestTls tls_;
  rpa::testing::TempDir dir_;
  std::string policy_, audit_;
  // Waits until `n` operators are seated in the robot's one session.
  bool Seated(const std::string& robot, int n) {
    return rpa::testing::Eventually([&] {
      pb::ListAttachmentsRequest req;
      req.set_robot(robot);
      pb::ListAttachmentsResponse resp;
      auto ctx = As(kAlice, "");
      return gw_->ListAttachments(ctx.get(), req, &resp).ok() && resp.sessions_size() == 1 &&
             resp.sessions(0).attachments_size() == n;
    });
  }

  std::unique_ptr<GatewayProcess> gateway_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pb::Gateway::Stub> gw_;
  std::unique_ptr<PtyService::Stub> pty_;
  std::unique_ptr<AgentProcess> lab_, arm_;
};

TEST_F(PolicyE2ETest, EachCallNeedsTheRightOfItsMethod) {
  EXPECT_EQ(Robots(kAlice), std::vector<std::string>{"lab-1@berlin"});
  EXPECT_EQ(Robots(kBob), (std::vector<std::string>{"lab-1@berlin", "arm-2@paris"}));
  EXPECT_EQ(Robots(kBob, {{"site", "paris"}}), std::vector<std::string>{"arm-2@paris"});
  EXPECT_TRUE(Robots(kCarol).empty());

  std::string session;
  ASSERT_TRUE(Create(kAlice, "lab-1", &session).ok());
  struct Case {
    const char* name;
    std::function<grpc::Status()> call;
    std::string denied;  // the right named, "" when allowed
  };
  const std::vector<Case> cases = {
      {"alice lists lab-1's sessions", [&] { return ListSessions(kAlice, "lab-1"); }, ""},
      {"alice opens a shell on arm-2", [&] { return Create(kAlice, "arm-2"); }, "shell"},
      {"bob lists lab-1's sessions", [&] { return ListSessions(kBob, "lab-1"); }, ""},
      {"bob opens a shell on lab-1", [&] { return Create(kBob, "lab-1"); }, "shell"},
      {"bob closes alice's session", [&] { return CloseSession(kBob, "lab-1", session); }, "close"},
      {"carol lists lab-1's sessions", [&] { return ListSessions(kCarol, "lab-1"); }, "list"},
      {"alice closes her session", [&] { return CloseSession(kAlice, "lab-1", session); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::Status st = c.call();
    if (c.denied.empty()) {
      EXPECT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
    } else {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED) << st.error_message();
      EXPECT_NE(st.error_message().find("lacks the right \"" + c.denied + "\""), std::string::npos)
          << st.error_message();
    }
  }
  // A watch shows what a list shows.
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", std::string("Bearer ") + kAlice);
  ctx.set_deadline(std::chrono::system_clock::now() + 20s);
  auto watch = gw_->WatchRobots(&ctx, pb::WatchRobotsRequest());
  std::vector<std::string> seen;
  pb::RobotEvent ev;
  while (watch->Read(&ev) && ev.kind() != pb::RobotEvent::SNAPSHOT_DONE) seen.push_back(ev.robot().name());
  EXPECT_EQ(seen, std::vector<std::string>{"lab-1"});
  ctx.TryCancel();

  auto run = gateway_->Stop();
  std::vector<std::string> denied;
  for (const auto& m : Messages(run)) {
    if (m.find("audit: ") != std::string::npos && m.find(" denied=") != std::string::npos) denied.push_back(m);
  }
  EXPECT_EQ(denied.size(), 4u);
  // The journal entries carry the fields themselves.
  bool fields = false;
  for (const auto& e : run.Native()) {
    auto op = e.find("OPERATOR");
    auto right = e.find("RIGHT");
    if (op != e.end() && op->second == "token:carol" && right != e.end() && right->second == "list" &&
        e.at("DECISION") == "denied" && e.at("ROBOT_ID") == kLab) {
      fields = true;
    }
  }
  EXPECT_TRUE(fields);
}

// The client lists what the gateway lets it see, filtered by label, with
// the labels shown.
TEST_F(PolicyE2ETest, TheClientListsRobotsByLabel) {
  const std::string token_file = dir_.Write("bob-token", std::string(kBob) + "\n");
  const std::string ca = dir_.Write("ca.pem", tls_.CaPem());
  auto run = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {std::string(RPA_BUILD_DIR) + "/src/cli/robot-pty",
                                     "--gateway",
                                     gateway_->OperatorAddress(),
                                     "--ca",
                                     ca,
                                     "--token-file",
                                     token_file,
                                     "robots"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return rpa::testing::RunProcess(argv, {.env = {"HOME=" + dir_.path()}});
  };
  auto json = run({"-l", "site=paris", "--json"});
  ASSERT_TRUE(json.exited && json.exitCode == 0) << json.err;
  EXPECT_NE(json.out.find("\"name\":\"arm-2\""), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"labels\":{\"site\":\"paris\"}"), std::string::npos) << json.out;
  EXPECT_EQ(json.out.find("lab-1"), std::string::npos) << json.out;
  auto table = run({});
  ASSERT_TRUE(table.exited && table.exitCode == 0) << table.err;
  EXPECT_NE(table.out.find("LABELS"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("site=berlin"), std::string::npos) << table.out;
  auto bad = run({"-l", "site"});
  EXPECT_EQ(bad.exitCode, 2) << bad.err;
  EXPECT_NE(bad.err.find("wants KEY=VALUE"), std::string::npos) << bad.err;
}

// A view-only operator beside a shell operator sees all the output, and
// nothing it types reaches the shell.
TEST_F(PolicyE2ETest, AViewerWatchesAndItsKeysGoNowhere) {
  std::string session;
  ASSERT_TRUE(Create(kAlice, "lab-1", &session).ok());
  OperatorAttach alice(*pty_, "lab-1", session, {{"authorization", std::string("Bearer ") + kAlice}});
  OperatorAttach bob(*pty_, "lab-1", session, {{"authorization", std::string("Bearer ") + kBob}});
  ASSERT_TRUE(Seated("lab-1", 2));
  alice.Type("echo first-$((1+1))\r");
  ASSERT_TRUE(alice.WaitFor("first-2"));
  ASSERT_TRUE(bob.WaitFor("first-2"));  // seated, and seeing
  bob.Type("echo viewer-typed\r");
  bob.Resize(5, 20);
  alice.Type("stty size; echo after-$((2+2))\r");
  ASSERT_TRUE(alice.WaitFor("after-4"));
  ASSERT_TRUE(bob.WaitFor("after-4"));
  EXPECT_EQ(alice.output.find("viewer-typed"), std::string::npos) << alice.output;
  EXPECT_EQ(alice.output.find("5 20"), std::string::npos) << "a viewer's size is not the session's";

  // Alice may ask to watch only, too.
  OperatorAttach watching(*pty_, "lab-1", session,
                          {{"authorization", std::string("Bearer ") + kAlice}, {"view-only", "true"}});
  ASSERT_TRUE(Seated("lab-1", 3));
  alice.Type("echo third\r");
  ASSERT_TRUE(watching.WaitFor("third"));
  watching.Type("echo from-watching\r");
  alice.Type("echo fourth\r");
  ASSERT_TRUE(alice.WaitFor("fourth"));
  EXPECT_EQ(alice.output.find("from-watching"), std::string::npos);
  watching.Finish();
  bob.Finish();
  alice.Finish();
  gateway_->Stop();
  // The audit file: one well-formed line per call, with its fields.
  bool viewer = false;
  for (const auto& j : JsonLines(audit_)) {
    ASSERT_TRUE(j.is_object());
    for (const char* f : {"time", "gateway", "operator", "source", "robot_id", "robot_name", "method", "session",
                          "decision", "right", "status", "bytes_in", "bytes_out", "duration_ms"}) {
      EXPECT_TRUE(j.contains(f)) << f << " in " << j.dump();
    }
    if (j["operator"] == "token:bob" && j["method"] == "/robot_pty.PtyService/AttachSession") {
      viewer = true;
      EXPECT_EQ(j["right"], "view");
      EXPECT_EQ(j["robot_id"], kLab);
      EXPECT_EQ(j["robot_name"], "lab-1");
      EXPECT_GT(j["bytes_out"].get<int>(), 0);
      EXPECT_EQ(j["session"].get<std::string>().size(), 36u);  // as a UUID
    }
  }
  EXPECT_TRUE(viewer);
}

// SIGHUP: a policy that does not parse is logged and the one in force
// stays; a good one takes over; the audit file is reopened by its name.
TEST_F(PolicyE2ETest, SighupRereadsThePolicyAndReopensTheAuditLog) {
  ASSERT_TRUE(Create(kAlice, "lab-1").ok());
  dir_.Write("policy.yaml", "roles:\n  broken: [\n");
  std::filesystem::rename(audit_, audit_ + ".1");
  ASSERT_TRUE(gateway_->Signal(SIGHUP));
  ASSERT_TRUE(rpa::testing::Eventually([&] {
    for (const auto& m : Messages(gateway_->Current())) {
      if (m.find("reload: the rules in force stay") != std::string::npos) return true;
    }
    return false;
  }));
  EXPECT_TRUE(Create(kAlice, "lab-1").ok()) << "the old policy holds";
  EXPECT_TRUE(std::filesystem::exists(audit_)) << "reopened under its name";

  dir_.Write("policy.yaml", "roles:\n  v:\n    rights: [view]\n    robots: ['*']\noperators:\n  'token:alice': [v]\n");
  ASSERT_TRUE(gateway_->Signal(SIGHUP));
  ASSERT_TRUE(rpa::testing::Eventually(
      [&] { return Create(kAlice, "lab-1").error_code() == grpc::StatusCode::PERMISSION_DENIED; }));
  gateway_->Stop();
  const auto before = JsonLines(audit_ + ".1");
  const auto after = JsonLines(audit_);
  EXPECT_GE(before.size(), 1u);
  EXPECT_GE(after.size(), 2u);
  for (const auto& j : after) EXPECT_TRUE(j.is_object());
}

}  // namespace
}  // namespace rpa::gateway::testing
