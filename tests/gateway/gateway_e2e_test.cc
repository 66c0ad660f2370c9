// The real gateway binary with real agents: operators call the terminal
// service and reflection of robots through the operator listener with
// generated stubs, exactly as any gRPC client would.

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <regex>
#include <thread>

#include "cloud/robot_pty.grpc.pb.h"
#include "gateway/gateway_fixture.h"
#include "google/protobuf/descriptor.pb.h"
#include "google/protobuf/empty.pb.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "support/eventually.h"

namespace rpa::gateway::testing {
namespace {

constexpr const char* kRobotA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa1";
constexpr const char* kRobotB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb2";

using robot_pty::PtyMsg;
using robot_pty::PtyService;
using Attach = OperatorAttach;

class GatewayE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!rpa::testing::PrivateJournalUsable(&why)) GTEST_SKIP() << why;
    ASSERT_EQ(tls_.Error(), "");
  }

  void StartGateway(const std::vector<std::string>& args = {}) {
    gateway_ = std::make_unique<GatewayProcess>(tls_, dir_, args);
    ASSERT_TRUE(gateway_->ok()) << gateway_->Output();
    channel_ = InsecureOperatorChannel(gateway_->OperatorAddress());
    gw_ = pb::Gateway::NewStub(channel_);
    pty_ = PtyService::NewStub(channel_);
  }

  std::unique_ptr<AgentProcess> StartAgent(const std::string& machine_id, const std::string& hostname) {
    return std::make_unique<AgentProcess>(tls_, machine_id, hostname, gateway_->RobotPort());
  }

  std::vector<std::string> StopGateway() {
    auto run = gateway_->Stop();
    EXPECT_TRUE(run.result.exited && run.result.exitCode == 0) << run.result.err;
    return Messages(run);
  }

  std::string CreateSession(const std::string& robot) {
    robot_pty::CreateSessionsRequest req;
    (*req.mutable_envs())["TERM"] = "dumb";
    req.mutable_win()->set_rows(24);
    req.mutable_win()->set_cols(80);
    robot_pty::CreateSessionsResponse resp;
    auto ctx = RobotContext(robot);
    grpc::Status st = pty_->CreateSession(ctx.get(), req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
    EXPECT_EQ(resp.sessionid().size(), 16u);
    return resp.sessionid();
  }

  std::vector<std::string> ListSessions(const std::string& robot) {
    robot_pty::ListSessionsResponse resp;
    auto ctx = RobotContext(robot);
    grpc::Status st = pty_->ListSessions(ctx.get(), google::protobuf::Empty(), &resp);
    EXPECT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
    std::vector<std::string> ids;
    for (const auto& s : resp.activesessions()) ids.push_back(s.sessionid());
    return ids;
  }

  // Every impostor's tunnel was refused ALREADY_EXISTS and robot A is
  // still the one from `real_peer` (`after`: the listing that shows it).
  bool ImpostorsRefused(const std::vector<grpc::Status>& impostor, const std::string& real_peer,
                        pb::ListRobotsResponse* after) {
    EXPECT_FALSE(impostor.empty());
    for (const auto& st : impostor) {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::ALREADY_EXISTS) << st.error_message();
    }
    if (impostor.empty() || !WaitForRobots(*gw_, RobotsAre({kRobotA}), after)) return false;
    EXPECT_EQ(after->robots(0).peer(), real_peer);
    return true;
  }

  rpa::testing::TestTls tls_;
  rpa::testing::TempDir dir_;
  std::unique_ptr<GatewayProcess> gateway_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pb::Gateway::Stub> gw_;
  std::unique_ptr<PtyService::Stub> pty_;
};

std::vector<std::string> Grep(const std::vector<std::string>& lines, const std::string& re) {
  std::vector<std::string> out;
  const std::regex pattern(re);
  for (const auto& l : lines) {
    if (std::regex_search(l, pattern)) out.push_back(l);
  }
  return out;
}

TEST_F(GatewayE2ETest, OperatorsReachTheTerminalAndReflectionOfARobot) {
  StartGateway();
  auto agent = StartAgent(kRobotA, "robot-a");
  pb::ListRobotsResponse robots;
  ASSERT_TRUE(WaitForRobots(*gw_, RobotsAre({kRobotA}), &robots)) << robots.DebugString();
  const auto& r = robots.robots(0);
  EXPECT_EQ(r.name(), "robot-a");
  EXPECT_EQ(r.services(), R"({"robot_pty.PtyService":"20240116140232"})");
  EXPECT_TRUE(r.peer().starts_with("ipv4:127.0.0.1:")) << r.peer();
  EXPECT_GT(r.connected_at().seconds(), 0);

  // The four terminal calls, by machine id and by name.
  const std::string id = CreateSession(kRobotA);
  EXPECT_EQ(ListSessions("robot-a"), std::vector<std::string>{id});
  {
    Attach a(*pty_, kRobotA, id);
    a.Type("echo hel''lo-$((6*7))\n");
    EXPECT_TRUE(a.WaitFor("hello-42")) << a.output;
    a.Close();
    grpc::Status st = a.Finish();
    // The robot's own status comes back unchanged.
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), "EOF");
  }
  EXPECT_TRUE(ListSessions(kRobotA).empty());
  {
    const std::string second = CreateSession("robot-a");
    robot_pty::CloseSessionRequest req;
    req.set_sessionid(second);
    robot_pty::CloseSessionResponse resp;
    auto ctx = RobotContext(kRobotA);
    EXPECT_TRUE(pty_->CloseSession(ctx.get(), req, &resp).ok());
    EXPECT_TRUE(ListSessions(kRobotA).empty());
    // Closing it again: the robot's error, as the robot said it.
    auto again = RobotContext(kRobotA);
    grpc::Status st = pty_->CloseSession(again.get(), req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_TRUE(std::regex_match(st.error_message(), std::regex("Session [0-9a-f-]{36} Not Found")))
        << st.error_message();
  }

  // Reflection v1 on the robot, through a generated stub.
  {
    auto refl = grpc::reflection::v1::ServerReflection::NewStub(channel_);
    auto ctx = RobotContext(kRobotA);
    auto stream = refl->ServerReflectionInfo(ctx.get());
    grpc::reflection::v1::ServerReflectionRequest req;
    req.set_list_services("");
    ASSERT_TRUE(stream->Write(req));
    stream->WritesDone();
    grpc::reflection::v1::ServerReflectionResponse resp;
    ASSERT_TRUE(stream->Read(&resp));
    std::vector<std::string> names;
    for (const auto& s : resp.list_services_response().service()) names.push_back(s.name());
    EXPECT_EQ(names, (std::vector<std::string>{"grpc.reflection.v1.ServerReflection", "robot_pty.PtyService"}));
    EXPECT_FALSE(stream->Read(&resp));
    EXPECT_TRUE(stream->Finish().ok());
  }

  // A method the robot does not serve: the robot's refusal, unchanged.
  {
    grpc::GenericStub generic(channel_);
    auto ctx = RobotContext(kRobotA);
    grpc::Slice empty("");
    grpc::ByteBuffer req(&empty, 1), resp;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    grpc::Status st;
    generic.UnaryCall(ctx.get(), "/robot_pty.PtyService/Nope", grpc::StubOptions(), &req, &resp, [&](grpc::Status s) {
      std::lock_guard lock(mu);
      st = s;
      done = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return done; }));
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(st.error_message(), "robot_pty.PtyService/Nope not implemented");
  }

  agent->Stop();
  ASSERT_TRUE(WaitForRobots(*gw_, RobotsAre({})));
  const auto log = StopGateway();
  // One audit entry per operator call: who, which robot, which method, how
  // it ended; never what was typed or shown.
  const std::string local = "audit: operator=local robot=" + std::string(kRobotA);
  EXPECT_EQ(Grep(log, local + " method=/robot_pty.PtyService/CreateSession code=OK ").size(), 2u);
  EXPECT_EQ(Grep(log, local + " method=/robot_pty.PtyService/AttachSession code=Unknown ").size(), 1u);
  EXPECT_EQ(Grep(log, local + " method=/robot_pty.PtyService/CloseSession code=Unknown ").size(), 1u);
  EXPECT_EQ(Grep(log, local + " method=/grpc.reflection.v1.ServerReflection/ServerReflectionInfo code=OK ").size(), 1u);
  EXPECT_EQ(Grep(log, "hel''lo|hello-42").size(), 0u);
  EXPECT_EQ(Grep(log, "robot " + std::string(kRobotA) + R"( \(robot-a\) connected from ipv4:127\.0\.0\.1:\d+)").size(),
            1u);
  EXPECT_EQ(Grep(log, "robot " + std::string(kRobotA) + R"( \(robot-a\) from \S+ disconnected)").size(), 1u);
  EXPECT_EQ(Grep(log, "accepting any robot").size(), 1u);
}

TEST_F(GatewayE2ETest, CallsThatCannotReachARobotAreRefusedClearly) {
  StartGateway();
  auto a = StartAgent(kRobotA, "twin");
  auto b = StartAgent(kRobotB, "twin");
  ASSERT_TRUE(WaitForRobots(*gw_, RobotsAre({kRobotA, kRobotB})));

  struct Case {
    const char* robot;
    grpc::StatusCode code;
    std::string message_re;
  };
  const std::vector<Case> cases = {
      {"", grpc::StatusCode::INVALID_ARGUMENT, R"(set the metadata "robot")"},
      {"nobody", grpc::StatusCode::NOT_FOUND, R"(no connected robot .*"nobody")"},
      {"twin", grpc::StatusCode::FAILED_PRECONDITION, std::string("ambiguous.*") + kRobotA + ", " + kRobotB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.robot);
    auto ctx = RobotContext(c.robot);
    robot_pty::ListSessionsResponse resp;
    grpc::Status st = pty_->ListSessions(ctx.get(), google::protobuf::Empty(), &resp);
    EXPECT_EQ(st.error_code(), c.code) << st.error_message();
    EXPECT_TRUE(std::regex_search(st.error_message(), std::regex(c.message_re))) << st.error_message();
  }

  // Both robots at once, each with its own sessions.
  const std::string on_a = CreateSession(kRobotA);
  const std::string on_b = CreateSession(kRobotB);
  EXPECT_EQ(ListSessions(kRobotA), std::vector<std::string>{on_a});
  EXPECT_EQ(ListSessions(kRobotB), std::vector<std::string>{on_b});
  Attach at_a(*pty_, kRobotA, on_a);
  Attach at_b(*pty_, kRobotB, on_b);
  at_a.Type("echo a-$((1+1))\n");
  at_b.Type("echo b-$((2+2))\n");
  EXPECT_TRUE(at_a.WaitFor("a-2")) << at_a.output;
  EXPECT_TRUE(at_b.WaitFor("b-4")) << at_b.output;
  EXPECT_EQ(at_a.output.find("b-4"), std::string::npos);
}

TEST_F(GatewayE2ETest, ALostRobotEndsItsCallsWithUnavailableAndWatchersSeeItComeAndGo) {
  StartGateway();
  grpc::ClientContext watch_ctx;
  watch_ctx.set_deadline(std::chrono::system_clock::now() + 120s);
  auto watch = gw_->WatchRobots(&watch_ctx, pb::WatchRobotsRequest());

  auto agent = StartAgent(kRobotA, "robot-a");
  pb::RobotEvent ev;
  // No robot was there when the watch began: its snapshot is empty.
  ASSERT_TRUE(watch->Read(&ev));
  EXPECT_EQ(ev.kind(), pb::RobotEvent::SNAPSHOT_DONE);
  ASSERT_TRUE(watch->Read(&ev));
  EXPECT_EQ(ev.kind(), pb::RobotEvent::CONNECTED);
  EXPECT_EQ(ev.robot().machine_id(), kRobotA);
  EXPECT_EQ(ev.robot().name(), "robot-a");
  EXPECT_GT(ev.time().seconds(), 0);

  // A watch begun now first hears of the robot already there.
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    auto late = gw_->WatchRobots(&ctx, pb::WatchRobotsRequest());
    pb::RobotEvent first;
    ASSERT_TRUE(late->Read(&first));
    EXPECT_EQ(first.kind(), pb::RobotEvent::CONNECTED);
    EXPECT_EQ(first.robot().machine_id(), kRobotA);
    ASSERT_TRUE(late->Read(&first));
    EXPECT_EQ(first.kind(), pb::RobotEvent::SNAPSHOT_DONE);
    ctx.TryCancel();
    EXPECT_EQ(late->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }

  const std::string id = CreateSession(kRobotA);
  Attach attach(*pty_, kRobotA, id);
  ASSERT_TRUE(attach.WaitFor("[#$] ")) << attach.output;  // typed at the prompt, not into the login scripts
  attach.Type("echo up-$((3*3))\n");
  ASSERT_TRUE(attach.WaitFor("up-9")) << attach.output;

  agent->Stop();  // the agent dies with the attach open
  EXPECT_FALSE(attach.WaitFor("never printed"));
  grpc::Status st = attach.Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();
  EXPECT_NE(st.error_message().find("tunnel ended"), std::string::npos) << st.error_message();

  ASSERT_TRUE(watch->Read(&ev));
  EXPECT_EQ(ev.kind(), pb::RobotEvent::DISCONNECTED);
  EXPECT_EQ(ev.robot().machine_id(), kRobotA);

  // Gone means NOT_FOUND, not a hang.
  auto ctx = RobotContext(kRobotA);
  robot_pty::ListSessionsResponse resp;
  EXPECT_EQ(pty_->ListSessions(ctx.get(), google::protobuf::Empty(), &resp).error_code(), grpc::StatusCode::NOT_FOUND);

  // Stopping the gateway ends the watch.
  const auto log = StopGateway();
  EXPECT_FALSE(watch->Read(&ev));
  EXPECT_EQ(watch->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(Grep(log, "audit: operator=local robot=" + std::string(kRobotA) +
                          " method=/robot_pty.PtyService/AttachSession code=Unavailable ")
                .size(),
            1u);
}

TEST_F(GatewayE2ETest, AReconnectingRobotReplacesItsEntryAndTheLogNamesBothPeers) {
  ASSERT_TRUE(MakeRobotCa(dir_, "robots-ca"));
  const auto cert = IssueRobotCert(dir_, "robots-ca", kRobotA, "a");
  ASSERT_FALSE(cert.first.empty());
  StartGateway({"--robot-ca", dir_.path() + "/robots-ca.pem"});
  // The robot's first connection: a bare tunnel that the real agent with
  // the same machine id, proven by the same certificate, then replaces.
  BareRobot first(tls_, gateway_->RobotPort(), kRobotA, "robot-a", cert.first, cert.second);
  pb::ListRobotsResponse before;
  ASSERT_TRUE(WaitForRobots(*gw_, RobotsAre({kRobotA}), &before));
  const std::string old_peer = before.robots(0).peer();

  grpc::ClientContext watch_ctx;
  watch_ctx.set_deadline(std::chrono::system_clock::now() + 60s);
  auto watch = gw_->WatchRobots(&watch_ctx, pb::WatchRobotsRequest());
  pb::RobotEvent ev;
  ASSERT_TRUE(watch->Read(&ev));
  EXPECT_EQ(ev.robot().peer(), old_peer);
  ASSERT_TRUE(watch->Read(&ev));
  EXPECT_EQ(ev.kind(), pb::RobotEvent::SNAPSHOT_DONE);

  AgentProcess agent(tls_, kRobotA, "robot-a", gateway_->RobotPort(), cert.first, cert.second);
  grpc::Status ended = first.Wait();
  EXPECT_EQ(ended.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_NE(ended.error_message().find("replaced"), std::string::npos) << ended.error_message();

  pb::ListRobotsResponse after;
  ASSERT_TRUE(WaitForRobots(
      *gw_, [&](const pb::ListRobotsResponse& r) { return r.robots_size() == 1 && r.robots(0).peer() != old_peer; },
      &after));
  const std::string new_peer = after.robots(0).peer();
  ASSERT_TRUE(watch->Read(&ev));
  EXPECT_EQ(ev.kind(), pb::RobotEvent::DISCONNECTED);
  EXPECT_EQ(ev.robot().peer(), old_peer);
  ASSERT_TRUE(watch->Read(&ev));
  EXPECT_EQ(ev.kind(), pb::RobotEvent::CONNECTED);
  EXPECT_EQ(ev.robot().peer(), new_peer);
  EXPECT_TRUE(ListSessions(kRobotA).empty());  // the entry reaches the real agent

  watch_ctx.TryCancel();
  const auto log = StopGateway();
  const auto lines = Grep(log, "robot " + std::string(kRobotA) + " \\(robot-a\\) reconnected from " + new_peer +
                                   "; replacing its tunnel from " + old_peer);
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(GatewayE2ETest, AnAllowListAdmitsOnlyItsRobots) {
  const std::string allow = dir_.Write("allow", "# robots of the east hall\n" + std::string(kRobotA) + "  # one\n\n");
  StartGateway({"--robot-allow", allow, "--refusal-hold", "200ms"});
  BareRobot stranger(tls_, gateway_->RobotPort(), kRobotB, "stranger");
  grpc::Status st = stranger.Wait();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED) << st.error_message();

  BareRobot member(tls_, gateway_->RobotPort(), kRobotA, "member");
  ASSERT_TRUE(WaitForRobots(*gw_, RobotsAre({kRobotA})));

  const auto log = StopGateway();
  EXPECT_EQ(Grep(log, "refused robot " + std::string(kRobotB) +
                          R"( \(stranger\) from ipv4:127\.0\.0\.1:\d+: not in the allow-list)")
                .size(),
            1u);
  EXPECT_EQ(Grep(log, "accepting any robot").size(), 0u);
  EXPECT_EQ(Grep(log, "only the 1 machine ids").size(), 1u);
}

}  // namespace
}  // namespace rpa::gateway::testing

namespace rpa::gateway::testing {
namespace {

// Operators authenticate on the operator listener (forced on here, as it is
// on any address other than loopback): by a client certificate from the
// operators' CA or by a bearer token; tokens never reach the journal.
TEST_F(GatewayE2ETest, OperatorsAuthenticateByClientCertificateOrBearerToken) {
  OperatorPki pki("alice-operator");
  ASSERT_EQ(pki.Error(), "");
  OperatorPki stranger_pki("mallory");
  ASSERT_EQ(stranger_pki.Error(), "");
  const std::string kAliceToken = "tok-3f9a1c27e4b5d6a8c0ffee";
  const std::string kBareToken = "tok-77e0c2b91d4a5f36deadbe";
  const std::string tokens = dir_.Write("tokens", "# operators\nalice " + kAliceToken + "\n\n" + kBareToken + "\n");
  const std::string ca = dir_.Write("operator-ca.pem", pki.CaPem());
  // Failed guesses are paced (see TokenGuessingIsPacedPerAddress); here
  // each case may follow a refusal at once.
  StartGateway({"--operator-auth", "--operator-tokens", tokens, "--operator-ca", ca, "--auth-pace", "0ms"});

  struct Case {
    std::string name;
    bool tls;
    const OperatorPki* client;  // client certificate, or none
    std::string authorization;  // header value, or none
    grpc::StatusCode code;      // of ListRobots
  };
  const std::vector<Case> cases = {
      {"plaintext", false, nullptr, "Bearer " + kAliceToken, grpc::StatusCode::UNAVAILABLE},
      {"no credentials", true, nullptr, "", grpc::StatusCode::UNAUTHENTICATED},
      {"unknown token", true, nullptr, "Bearer " + kAliceToken + "x", grpc::StatusCode::UNAUTHENTICATED},
      {"not a bearer", true, nullptr, "Basic " + kAliceToken, grpc::StatusCode::UNAUTHENTICATED},
      {"named token", true, nullptr, "Bearer " + kAliceToken, grpc::StatusCode::OK},
      {"bare token", true, nullptr, "bearer " + kBareToken, grpc::StatusCode::OK},
      {"client certificate", true, &pki, "", grpc::StatusCode::OK},
      {"certificate of another CA", true, &stranger_pki, "", grpc::StatusCode::UNAVAILABLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<grpc::Channel> channel;
    if (c.tls) {
      grpc::SslCredentialsOptions o;
      o.pem_root_certs = tls_.CaPem();
      if (c.client) {
        o.pem_cert_chain = c.client->CertPem();
        o.pem_private_key = c.client->KeyPem();
      }
      channel = grpc::CreateChannel(gateway_->OperatorAddress(), grpc::SslCredentials(o));
    } else {
      channel = InsecureOperatorChannel(gateway_->OperatorAddress());
    }
    auto gw = pb::Gateway::NewStub(channel);
    auto pty = PtyService::NewStub(channel);
    auto with_auth = [&](const std::string& robot) {
      auto ctx = RobotContext(robot, 10s);
      if (!c.authorization.empty()) ctx->AddMetadata("authorization", c.authorization);
      return ctx;
    };
    auto ctx = with_auth("");
    pb::ListRobotsResponse robots;
    grpc::Status st = gw->ListRobots(ctx.get(), pb::ListRobotsRequest(), &robots);
    EXPECT_EQ(st.error_code(), c.code) << st.error_message();

    // The relay checks the operator before anything else: refused callers
    // learn nothing about robots; admitted ones get the robot lookup.
    auto relayed = with_auth("nobody");
    robot_pty::ListSessionsResponse sessions;
    st = pty->ListSessions(relayed.get(), google::protobuf::Empty(), &sessions);
    EXPECT_EQ(st.error_code(), c.code == grpc::StatusCode::OK ? grpc::StatusCode::NOT_FOUND : c.code)
        << st.error_message();
  }

  auto run = gateway_->Stop();
  EXPECT_TRUE(run.result.exited && run.result.exitCode == 0) << run.result.err;
  const auto log = Messages(run);
  EXPECT_EQ(
      Grep(log, "audit: operator=token:alice robot=- method=/robot_pty.gateway.v1.Gateway/ListRobots code=OK ").size(),
      1u);
  EXPECT_EQ(Grep(log,
                 "audit: operator=token:alice robot=nobody method=/robot_pty.PtyService/ListSessions "
                 "code=NotFound ")
                .size(),
            1u);
  EXPECT_EQ(Grep(log, "audit: operator=token:token-4 robot=- method=/robot_pty.gateway.v1.Gateway/ListRobots").size(),
            1u);
  EXPECT_EQ(
      Grep(log,
           "audit: operator=CN=alice-operator,O=robot ops robot=- method=/robot_pty.gateway.v1.Gateway/ListRobots "
           "code=OK ")
          .size(),
      1u);
  // Refused calls are audited by their address, not one line each.
  EXPECT_EQ(Grep(log, "audit: operator=unauthenticated").size(), 0u);
  EXPECT_EQ(Grep(log, "audit: failed operator authentication from ipv4:127\\.0\\.0\\.1: ").size(), 1u);
  EXPECT_EQ(Grep(log,
                 "operators: TLS on 127.0.0.1:\\d+; authenticated by client certificates from \\S+ or bearer "
                 "tokens from \\S+")
                .size(),
            1u);
  // No field of any entry holds a token.
  for (const auto& e : run.entries) {
    for (const auto& [field, value] : e) {
      EXPECT_EQ(value.find("tok-"), std::string::npos) << field << "=" << value;
    }
  }
}

}  // namespace
}  // namespace rpa::gateway::testing

namespace rpa::gateway::testing {
namespace {

// Long streams and large messages cross the relay whole and in order; a
// call the operator cancels lets go of the robot's call but not of the
// session; stopping the gateway ends open calls with UNAVAILABLE.
TEST_F(GatewayE2ETest, TheRelayKeepsEveryByteAndLetsGoOfCancelledCalls) {
  StartGateway();
  auto agent = StartAgent(kRobotA, "robot-a");
  ASSERT_TRUE(WaitForRobots(*gw_, RobotsAre({kRobotA})));

  // A request message several tunnel chunks long.
  robot_pty::CreateSessionsRequest req;
  (*req.mutable_envs())["TERM"] = "dumb";
  (*req.mutable_envs())["BIG"] = std::string(100000, 'x');
  req.mutable_win()->set_rows(24);
  req.mutable_win()->set_cols(80);
  robot_pty::CreateSessionsResponse created;
  auto ctx = RobotContext(kRobotA);
  ASSERT_TRUE(pty_->CreateSession(ctx.get(), req, &created).ok());
  const std::string id = created.sessionid();

  {
    Attach a(*pty_, kRobotA, id);
    a.Type("echo big-${#BIG}; seq 1 60000; echo END-$((40+2))\n");
    ASSERT_TRUE(a.WaitFor("END-42")) << a.output.substr(0, 500);
    EXPECT_NE(a.output.find("big-100000"), std::string::npos);
    // Hundreds of output messages: every number once, in order.
    std::vector<int> numbers;
    std::regex line(R"((^|\n)(\d+)\r)");
    for (auto it = std::sregex_iterator(a.output.begin(), a.output.end(), line); it != std::sregex_iterator(); ++it) {
      numbers.push_back(std::stoi((*it)[2]));
    }
    ASSERT_EQ(numbers.size(), 60000u);
    for (int i = 0; i < 60000; ++i) ASSERT_EQ(numbers[i], i + 1);
  }

  // The operator cancels an attach: the robot's call ends, the session stays.
  {
    Attach cancelled(*pty_, kRobotA, id);
    ASSERT_TRUE(cancelled.Type("echo before-cancel-$((5*5))\n"));
    (void)cancelled.WaitForText("before-cancel-25");  // the status below tells
    EXPECT_EQ(cancelled.Detach().error_code(), grpc::StatusCode::CANCELLED);
  }
  EXPECT_EQ(ListSessions(kRobotA), std::vector<std::string>{id});

  Attach open(*pty_, kRobotA, id);
  open.Type("echo still-here-$((6*6))\n");
  ASSERT_TRUE(open.WaitFor("still-here-36")) << open.output;

  const std::string audit =
      "audit: operator=local robot=" + std::string(kRobotA) + " method=/robot_pty.PtyService/AttachSession code=";
  // The first attach was dropped (its context cancels it), the second
  // cancelled outright. The gateway audits each once its relay has ended,
  // which on a busy machine may be well after the operator saw the end.
  std::vector<std::string> audited;
  EXPECT_TRUE(rpa::testing::Eventually(
      [&] {
        audited = Grep(Messages(gateway_->Current()), audit);
        return Grep(audited, audit + "Canceled ").size() >= 2;
      },
      30s, 50ms))
      << ::testing::PrintToString(audited);

  const auto log = StopGateway();
  EXPECT_FALSE(open.WaitFor("never printed"));
  grpc::Status st = open.Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();
  EXPECT_EQ(Grep(log, audit + "Canceled ").size(), 2u);
  EXPECT_EQ(Grep(log, audit + "Unavailable ").size(), 1u);
  EXPECT_EQ(Grep(log, "xxxxxxxx|before-cancel|still-here").size(), 0u);
}

}  // namespace
}  // namespace rpa::gateway::testing

namespace rpa::gateway::testing {
namespace {

// Repeats `fn` until it returns true or `bound` passes; whether it did.
bool Within(std::chrono::milliseconds bound, const std::function<bool()>& fn) {
  return rpa::testing::Eventually(fn, bound, 20ms);
}

// A well-behaved operator of a well-behaved robot: its ListSessions answer
// and the echo of its attach arrive within a generous bound.
class Bystander {
 public:
  Bystander(PtyService::Stub& stub, const std::string& robot, const std::string& session)
      : stub_(stub), robot_(robot), attach_(stub, robot, session) {}
  // One round: ListSessions and an echo, each within `bound`.
  void Check(std::chrono::milliseconds bound = 5s) {
    const auto start = std::chrono::steady_clock::now();
    robot_pty::ListSessionsResponse resp;
    auto ctx = RobotContext(robot_, bound);
    grpc::Status st = stub_.ListSessions(ctx.get(), google::protobuf::Empty(), &resp);
    EXPECT_TRUE(st.ok()) << robot_ << ": ListSessions " << st.error_code() << " " << st.error_message();
    const std::string token = "bystander-" + std::to_string(++round_);
    attach_.Type("echo " + token.substr(0, 4) + "''" + token.substr(4) + "\n");
    EXPECT_TRUE(attach_.WaitFor(token)) << attach_.output;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * bound) << robot_ << " answered late";
  }

 private:
  PtyService::Stub& stub_;
  std::string robot_;
  Attach attach_;
  int round_ = 0;
};

// Start-up refusals of the binary: what it says and its exit status. None
// of these gets as far as listening.
TEST_F(GatewayE2ETest, StartUpChecks) {
  const std::string gw = std::string(RPA_BUILD_DIR) + "/src/gateway/robot-pty-gateway";
  const std::string cert = dir_.Write("c.pem", tls_.CertPem());
  const std::string key = dir_.Write("k.pem", tls_.KeyPem());
  const std::string empty_allow = dir_.Write("allow-none", "# nobody yet\n");
  const std::string empty_tokens = dir_.Write("tokens", "# nobody yet\n");
  const std::string not_a_ca = dir_.Write("not-a-ca.pem", "hello\n");
  // A certificate, its key and a loopback operator listener, then `more`.
  auto based = [&](std::vector<std::string> more) {
    std::vector<std::string> args = {"--cert", cert, "--key", key, "--operator-listen", "127.0.0.1:0"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"operators on every address, unauthenticated",
       {"--cert", cert, "--key", key, "--operator-listen", "0.0.0.0:0", "--robot-listen", "127.0.0.1:0"},
       2,
       "operator listener 0.0.0.0:0 is not a loopback address: operators must authenticate there"},
      {"no certificate", {"--robot-listen", "127.0.0.1:0"}, 2, "--cert and --key are required"},
      {"unknown option", {"--cert", cert, "--frobnicate"}, 2, "unknown option '--frobnicate'"},
      {"a token file without tokens",
       {"--cert", cert, "--key", key, "--operator-listen", "127.0.0.1:0", "--robot-listen", "127.0.0.1:0",
        "--operator-tokens", empty_tokens},
       1,
       "no tokens in the file"},
      {"a certificate that is not one",
       {"--cert", key, "--key", key, "--operator-listen", "127.0.0.1:0", "--robot-listen", "127.0.0.1:0"},
       1,
       "cannot listen for robots"},
      {"port above 65535", based({"--robot-listen", "127.0.0.1:99999"}), 2,
       "the port must be a number from 0 to 65535"},
      {"negative port", based({"--robot-listen", "127.0.0.1:-1"}), 2, "the port must be a number"},
      {"no port", based({"--robot-listen", "127.0.0.1"}), 2, "want HOST:PORT"},
      {"operator port not a number", based({"--robot-listen", "127.0.0.1:0", "--operator-listen", "127.0.0.1:http"}), 2,
       "the port must be a number"},
      {"bad v6", based({"--robot-listen", "[::g]:80"}), 2, "is not an IPv6 address"},
      {"host with blanks", based({"--robot-listen", "a b:80"}), 2, "is not a host name"},
      {"zero hold", based({"--robot-listen", "127.0.0.1:0", "--refusal-hold", "0s"}), 2, "--refusal-hold '0s'"},
      {"duration without unit", based({"--robot-listen", "127.0.0.1:0", "--keepalive-time", "30"}), 2,
       "--keepalive-time"},
      {"zero limit", based({"--robot-listen", "127.0.0.1:0", "--max-calls-per-robot", "0"}), 2,
       "--max-calls-per-robot"},
      {"scroll-back with a unit", based({"--robot-listen", "127.0.0.1:0", "--scrollback", "1MiB"}), 2,
       "--scrollback '1MiB'"},
      {"record age without a unit", based({"--robot-listen", "127.0.0.1:0", "--record-max-age", "30"}), 2,
       "--record-max-age '30' is not an age"},
      {"empty allow-list", based({"--robot-listen", "127.0.0.1:0", "--robot-allow", empty_allow}), 1,
       "no machine ids in the file"},
      {"robot CA that is none", based({"--robot-listen", "127.0.0.1:0", "--robot-ca", not_a_ca}), 1,
       "--robot-ca " + not_a_ca + ": no PEM certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {gw};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto run = rpa::testing::RunWithPrivateJournal({}, argv, {}, 60s);
    EXPECT_TRUE(run.result.exited);
    EXPECT_EQ(run.result.exitCode, c.status) << run.result.err;
    EXPECT_NE(run.result.err.find(c.says), std::string::npos) << run.result.err;
    EXPECT_EQ(run.result.out.find("listener on"), std::string::npos) << run.result.out;
  }

  // A second gateway on a port in use fails; it does not share the port.
  StartGateway();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--robot-listen", "127.0.0.1:" + std::to_string(gateway_->RobotPort()),
                                 "--operator-listen", "127.0.0.1:0"},
        std::vector<std::string>{"--robot-listen", "127.0.0.1:0", "--operator-listen", gateway_->OperatorAddress()}}) {
    std::vector<std::string> argv = {gw, "--cert", cert, "--key", key};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = rpa::testing::RunWithPrivateJournal({}, argv, {}, 60s);
    EXPECT_TRUE(run.result.exited);
    EXPECT_EQ(run.result.exitCode, 1) << run.result.err;
    EXPECT_NE(run.result.err.find("address in use"), std::string::npos) << run.result.err;
  }
  const auto log = StopGateway();
  EXPECT_EQ(Grep(log, "warning: robots are not authenticated").size(), 1u);
}

TEST_F(GatewayE2ETest, RobotCertificatesProveTheMachineId) {
  ASSERT_TRUE(MakeRobotCa(dir_, "robots-ca"));
  ASSERT_TRUE(MakeRobotCa(dir_, "other-ca"));
  const auto valid_a = IssueRobotCert(dir_, "robots-ca", kRobotA, "a");
  const auto valid_b = IssueRobotCert(dir_, "robots-ca", kRobotB, "b");
  const auto foreign_a = IssueRobotCert(dir_, "other-ca", kRobotA, "foreign-a");
  ASSERT_FALSE(valid_a.first.empty());
  ASSERT_FALSE(valid_b.first.empty());
  ASSERT_FALSE(foreign_a.first.empty());
  StartGateway({"--robot-ca", dir_.path() + "/robots-ca.pem", "--refusal-hold", "200ms"});

  struct Case {
    const char* name;
    std::pair<std::string, std::string> cert;
    std::string says;
  };
  const std::vector<Case> refused = {
      {"no certificate", {}, "no client certificate"},
      {"certificate from another CA", foreign_a, "not valid for robots here: unable to get local issuer certificate"},
      {"certificate for another machine id", valid_b, "is for machine id " + std::string(kRobotB) + ", not this one"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    BareRobot robot(tls_, gateway_->RobotPort(), kRobotA, "robot-a", c.cert.first, c.cert.second);
    grpc::Status st = robot.Wait();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED) << st.error_message();
    EXPECT_NE(st.error_message().find(c.says), std::string::npos) << st.error_message();
  }
  pb::ListRobotsResponse none;
  ASSERT_TRUE(WaitForRobots(*gw_, RobotsAre({}), &none));

  BareRobot first(tls_, gateway_->RobotPort(), kRobotA, "robot-a", valid_a.first, valid_a.second);
  pb::ListRobotsResponse before;
  ASSERT_TRUE(WaitForRobots(*gw_, RobotsAre({kRobotA}), &before));
  // The same robot with its certificate again (it restarted): replaced at
  // once, without waiting for the old tunnel to fail a check.
  const auto start = std::chrono::steady_clock::now();
  BareRobot second(tls_, gateway_->RobotPort(), kRobotA, "robot-a", valid_a.first, valid_a.second);
  grpc::Status ended = first.Wait();
  EXPECT_EQ(ended.error_code(), grpc::StatusCode::UNAVAILABLE) << ended.error_message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_TRUE(WaitForRobots(*gw_, [&](const pb::ListRobotsResponse& r) {
    return r.robots_size() == 1 && r.robots(0).peer() != before.robots(0).peer();
  }));

  // The real agent with its certificate in /etc/robot-pty: it presents it,
  // and as the same robot restarting, takes the entry at once.
  {
    AgentProcess agent(tls_, kRobotA, "robot-a", gateway_->RobotPort(), valid_a.first, valid_a.second);
    grpc::Status replaced = second.Wait();
    EXPECT_EQ(replaced.error_code(), grpc::StatusCode::UNAVAILABLE) << replaced.error_message();
    ASSERT_TRUE(WaitForRobots(*gw_, [&](const pb::ListRobotsResponse& r) {
      return r.robots_size() == 1 && r.robots(0).name() == "robot-a" &&
             r.robots(0).services().find("PtyService") != std::string::npos &&
             r.robots(0).services().find("test") == std::string::npos;
    }));
    EXPECT_TRUE(ListSessions(kRobotA).empty());
  }

  const auto log = StopGateway();
  EXPECT_EQ(Grep(log, "warning: robots are not authenticated").size(), 0u);
  EXPECT_EQ(Grep(log, "robots: authenticated by client certificates").size(), 1u);
  EXPECT_EQ(Grep(log, "refused robot " + std::string(kRobotA) + R"( \(robot-a\) from ipv4:127\.0\.0\.1:\d+: )").size(),
            1u)
      << "one line a minute per robot";
}

// With robots authenticated, a name chooses a robot only when the robot's
// certificate proves it: a robot that merely claims another's name neither
// makes that robot unreachable by name nor receives calls made by it, be
// the owner online or not; and a robot that presents another name than its
// certificate's is let in by its machine id, its name proving nothing.
TEST_F(GatewayE2ETest, WithRobotCertificatesOnlyAProvenNameChoosesARobot) {
  constexpr const char* kRobotC = "ccccccccccccccccccccccccccccccc3";
  constexpr const char* kRobotD = "ddddddddddddddddddddddddddddddd4";
  ASSERT_TRUE(MakeRobotCa(dir_, "robots-ca"));
  const auto a = IssueRobotCert(dir_, "robots-ca", kRobotA, "a", "robot-a");
  const auto b = IssueRobotCert(dir_, "robots-ca", kRobotB, "b");  // names no robot name
  const auto c = IssueRobotCert(dir_, "robots-ca", kRobotC, "c", "robot-c");
  const auto d = IssueRobotCert(dir_, "robots-ca", kRobotD, "d");
  for (const auto* cert : {&a, &b, &c, &d}) ASSERT_FALSE(cert->first.empty());
  StartGateway({"--robot-ca", dir_.path() + "/robots-ca.pem", "--refusal-hold", "200ms"});

  AgentProcess agent(tls_, kRobotA, "robot-a", gateway_->RobotPort(), a.first, a.second);
  ASSERT_TRUE(WaitForRobots(*gw_, RobotsAre({kRobotA})));
  // B's certificate is valid for B; the name it presents is A's.
  BareRobot squatter(tls_, gateway_->RobotPort(), kRobotB, "robot-a", b.first, b.second);
  // D claims the name of C, which is offline.
  BareRobot claimant(tls_, gateway_->RobotPort(), kRobotD, "robot-c", d.first, d.second);
  ASSERT_TRUE(WaitForRobots(*gw_, RobotsAre({kRobotA, kRobotB, kRobotD})));

  {
    robot_pty::ListSessionsResponse resp;
    auto ctx = RobotContext("robot-a", 10s);
    grpc::Status st = pty_->ListSessions(ctx.get(), google::protobuf::Empty(), &resp);
    EXPECT_TRUE(st.ok()) << "the name reaches the robot it belongs to: " << st.error_code() << " "
                         << st.error_message();
  }
  {
    robot_pty::ListSessionsResponse resp;
    auto ctx = RobotContext("robot-c", 10s);
    grpc::Status st = pty_->ListSessions(ctx.get(), google::protobuf::Empty(), &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND) << st.error_message();
    EXPECT_NE(st.error_message().find("proves the name"), std::string::npos) << st.error_message();
  }
  // A certificate that names the robot proves that name only.
  BareRobot renamed(tls_, gateway_->RobotPort(), kRobotC, "robot-x", c.first, c.second);
  ASSERT_TRUE(WaitForRobots(*gw_, RobotsAre({kRobotA, kRobotB, kRobotC, kRobotD})));
  for (const char* name : {"robot-x", "robot-c"}) {
    robot_pty::ListSessionsResponse resp;
    auto ctx = RobotContext(name, 10s);
    grpc::Status st = pty_->ListSessions(ctx.get(), google::protobuf::Empty(), &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND) << name << ": " << st.error_message();
  }
  const auto log = StopGateway();
  EXPECT_EQ(Grep(log, "its certificate names it robot-c; the name it presents proves nothing").size(), 1u);
}

TEST_F(GatewayE2ETest, AnImpostorCannotDisplaceALiveRobot) {
  StartGateway({"--refusal-hold", "300ms", "--liveness-check", "2s"});
  auto agent = StartAgent(kRobotA, "robot-a");
  pb::ListRobotsResponse before;
  ASSERT_TRUE(WaitForRobots(*gw_, RobotsAre({kRobotA}), &before));
  const std::string real_peer = before.robots(0).peer();
  const std::string id = CreateSession(kRobotA);

  // The impostor claims the id again and again while operators call.
  std::atomic<bool> stop{false};
  std::vector<grpc::Status> impostor;
  std::thread t([&] {
    while (!stop) {
      BareRobot fake(tls_, gateway_->RobotPort(), kRobotA, "robot-a");
      impostor.push_back(fake.Wait());
    }
  });
  const auto until = std::chrono::steady_clock::now() + 4s;
  int calls = 0;
  while (std::chrono::steady_clock::now() < until) {
    EXPECT_EQ(ListSessions(kRobotA), std::vector<std::string>{id}) << "call " << calls;
    ++calls;
  }
  stop = true;
  t.join();
  EXPECT_GT(calls, 10);
  pb::ListRobotsResponse after;
  ASSERT_TRUE(ImpostorsRefused(impostor, real_peer, &after));
  // Answering the check counts as being heard from.
  EXPECT_GE(after.robots(0).last_heard_at().seconds(), before.robots(0).connected_at().seconds());

  const auto log = StopGateway();
  EXPECT_EQ(Grep(log, "refused a second tunnel for robot " + std::string(kRobotA) +
                          R"( \(robot-a\) from ipv4:127\.0\.0\.1:\d+: its tunnel from )" + real_peer +
                          " is open and its connection answers HTTP/2 keep-alive")
                .size(),
            1u);
}

// An operator floods a session and stops reading, which holds up what the
// robot sends through its tunnel; meanwhile an impostor claims the robot's
// machine id. A held-up tunnel is not a dead one: the robot keeps its
// entry, and its calls go on once the stalled call has been dropped.
TEST_F(GatewayE2ETest, AHeldUpTunnelIsNotTakenForADeadOne) {
  StartGateway({"--refusal-hold", "300ms", "--liveness-check", "500ms", "--operator-stall", "3s"});
  auto agent = StartAgent(kRobotA, "robot-a");
  pb::ListRobotsResponse before;
  ASSERT_TRUE(WaitForRobots(*gw_, RobotsAre({kRobotA}), &before));
  const std::string real_peer = before.robots(0).peer();
  const std::string flood = CreateSession(kRobotA);
  const std::string quiet = CreateSession(kRobotA);

  // Attached, the flood started, and never read.
  Attach stalled(*pty_, kRobotA, flood);
  stalled.Type("yes flood-line-of-some-length\r");

  std::vector<grpc::Status> impostor;
  const auto until = std::chrono::steady_clock::now() + 5s;  // beyond the operator stall
  while (std::chrono::steady_clock::now() < until) {
    BareRobot fake(tls_, gateway_->RobotPort(), kRobotA, "robot-a");
    impostor.push_back(fake.Wait());
  }
  pb::ListRobotsResponse after;
  ASSERT_TRUE(ImpostorsRefused(impostor, real_peer, &after));
  // The real robot answers: its sessions, both of them.
  EXPECT_TRUE(rpa::testing::Eventually([&] { return ListSessions(kRobotA).size() == 2; }));
  Attach calm(*pty_, kRobotA, quiet);
  calm.Type("echo calm-$((40+2))\r");
  EXPECT_TRUE(calm.WaitFor("calm-42"));
  calm.Close();
  calm.Finish();
  stalled.Finish();
  const auto log = StopGateway();
  EXPECT_EQ(Grep(log, "did not answer|replacing its tunnel").size(), 0u);
}

// The keys gateways of a fleet add to the calls they relay to each other
// mean nothing on the operator listener: an operator that sends them is
// refused, and is never counted or audited as the operator they name.
TEST_F(GatewayE2ETest, RelayMetadataFromAnOperatorIsRefused) {
  OperatorPki pki("mallory");
  ASSERT_EQ(pki.Error(), "");
  const std::string ca = dir_.Write("operator-ca.pem", pki.CaPem());
  StartGateway({"--operator-ca", ca});
  auto agent = StartAgent(kRobotA, "robot-a");
  grpc::SslCredentialsOptions o;
  o.pem_root_certs = tls_.CaPem();
  o.pem_cert_chain = pki.CertPem();
  o.pem_private_key = pki.KeyPem();
  auto channel = grpc::CreateChannel(gateway_->OperatorAddress(), grpc::SslCredentials(o));
  auto gw = pb::Gateway::NewStub(channel);
  auto pty = PtyService::NewStub(channel);
  ASSERT_TRUE(WaitForRobots(*gw, RobotsAre({kRobotA})));
  const std::string id = [&] {
    robot_pty::CreateSessionsRequest req;
    robot_pty::CreateSessionsResponse resp;
    auto ctx = RobotContext(kRobotA);
    EXPECT_TRUE(pty->CreateSession(ctx.get(), req, &resp).ok());
    return resp.sessionid();
  }();

  struct Case {
    std::string name, key, robot;
    std::function<grpc::Status(grpc::ClientContext*)> call;
  };
  auto list_robots = [&](grpc::ClientContext* ctx) {
    pb::ListRobotsResponse r;
    return gw->ListRobots(ctx, pb::ListRobotsRequest(), &r);
  };
  auto list_sessions = [&](grpc::ClientContext* ctx) {
    robot_pty::ListSessionsResponse r;
    return pty->ListSessions(ctx, google::protobuf::Empty(), &r);
  };
  // A bare call on the table's context rather than an OperatorAttach: the
  // gateway may refuse it before ATTACH is even written, and the helper
  // counts a write that does not get through as a failure.
  auto attach = [&](grpc::ClientContext* ctx) {
    auto stream = pty->AttachSession(ctx);
    PtyMsg m;
    m.set_type(PtyMsg::ATTACH);
    m.set_sessionid(id);
    stream->Write(m);
    stream->WritesDone();
    while (stream->Read(&m)) {
    }
    return stream->Finish();
  };
  const std::vector<Case> cases = {
      {"gateway service", "rpa-relayed-for", "", list_robots},
      {"relayed call", "rpa-relayed-for", kRobotA, list_sessions},
      {"hop marker on a relayed call", "rpa-relayed-by", kRobotA, list_sessions},
      {"shared-session attach", "rpa-relayed-for", kRobotA, attach},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = RobotContext(c.robot, 10s);
    ctx->AddMetadata(c.key, "alice");
    grpc::Status st = c.call(ctx.get());
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << st.error_message();
    EXPECT_NE(st.error_message().find(c.key), std::string::npos) << st.error_message();
  }
  // Without them, the same operator is itself.
  auto ctx = RobotContext(kRobotA);
  EXPECT_TRUE(list_sessions(ctx.get()).ok());

  const auto log = StopGateway();
  EXPECT_EQ(Grep(log, "alice").size(), 0u);
  EXPECT_EQ(Grep(log, "audit: operator=CN=mallory,O=robot ops robot=" + std::string(kRobotA) +
                          " method=/robot_pty.PtyService/ListSessions code=OK")
                .size(),
            1u);
}

// Wrong tokens from one address are looked at no faster than the pace
// allows, however fast they come; the right token waits its turn too, and
// its success starts the pace afresh.
TEST_F(GatewayE2ETest, TokenGuessingIsPacedPerAddress) {
  const std::string kToken = "tok-5b1e9d2c7a3f8e6d4c2b1a";
  const std::string tokens = dir_.Write("tokens", "alice " + kToken + "\n");
  StartGateway({"--operator-auth", "--operator-tokens", tokens, "--auth-pace", "200ms", "--auth-pace-max", "2s"});
  grpc::SslCredentialsOptions o;
  o.pem_root_certs = tls_.CaPem();
  auto channel = grpc::CreateChannel(gateway_->OperatorAddress(), grpc::SslCredentials(o));
  auto gw = pb::Gateway::NewStub(channel);
  auto call = [&](const std::string& token) {
    auto ctx = RobotContext("", 10s);
    ctx->AddMetadata("authorization", "Bearer " + token);
    pb::ListRobotsResponse r;
    return gw->ListRobots(ctx.get(), pb::ListRobotsRequest(), &r);
  };
  auto looked_at = [](const grpc::Status& st) {
    return st.error_message().find("unknown bearer token") != std::string::npos;
  };

  // Guesses as fast as they go for 3 s: looked at after 0, 0.2, 0.6, 1.4
  // and 3.0 s at the earliest.
  int guesses = 0, read = 0;
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    grpc::Status st = call("tok-wrong-guess-" + std::to_string(guesses++) + "-0123456789");
    ASSERT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED) << st.error_message();
    if (looked_at(st)) ++read;
  }
  EXPECT_GT(guesses, 20);
  EXPECT_GE(read, 3);
  EXPECT_LE(read, 6);

  // One more guess once it may, then the right token at once: refused unread.
  ASSERT_TRUE(rpa::testing::Eventually([&] { return looked_at(call("tok-one-more-guess-0123456789")); }));
  grpc::Status st = call(kToken);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_NE(st.error_message().find("too many failed authentications from this address"), std::string::npos)
      << st.error_message();
  // Once its turn comes it is let in, and that ends the pace.
  ASSERT_TRUE(rpa::testing::Eventually([&] { return call(kToken).ok(); }));
  EXPECT_TRUE(looked_at(call("tok-after-success-0123456789")));

  const auto log = StopGateway();
  EXPECT_EQ(Grep(log, R"(audit: failed operator authentication from ipv4:127\.0\.0\.1: unknown bearer token)").size(),
            2u)
      << "the first failure, and the first after the success";
  EXPECT_EQ(
      Grep(log, R"(audit: \d+ more failed operator authentications from ipv4:127\.0\.0\.1 in the last minute)").size(),
      1u);
}

// A robot whose network path dies without a word: a keep-alive ping that
// goes unanswered drops it; and when it dials again meanwhile, it is
// refused while its silent old connection is open, and takes the entry as
// soon as the keep-alive has closed that one.
TEST_F(GatewayE2ETest, SilentlyLostRobotsAreNoticed) {
  {
    StartGateway({"--keepalive-time", "500ms", "--keepalive-timeout", "500ms"});
    SilentProxy proxy(gateway_->RobotPort());
    ASSERT_NE(proxy.Port(), 0);
    auto agent = std::make_unique<AgentProcess>(tls_, kRobotA, "robot-a", proxy.Port());
    ASSERT_TRUE(WaitForRobots(*gw_, RobotsAre({kRobotA})));
    // Idle, it is still checked now and then: its last-heard time moves on.
    auto ms = [](const google::protobuf::Timestamp& t) { return t.seconds() * 1000 + t.nanos() / 1000000; };
    EXPECT_TRUE(WaitForRobots(*gw_, [&](const pb::ListRobotsResponse& r) {
      return r.robots_size() == 1 && ms(r.robots(0).last_heard_at()) > ms(r.robots(0).connected_at()) + 1000;
    }));
    proxy.Silence();
    EXPECT_TRUE(WaitForRobots(*gw_, RobotsAre({})));
    agent.reset();
    const auto log = StopGateway();
    EXPECT_EQ(
        Grep(log, "robot " + std::string(kRobotA) + R"( \(robot-a\) from ipv4:127\.0\.0\.1:\d+ disconnected)").size(),
        1u);
    // Said as it was: not as if the robot had closed its tunnel.
    EXPECT_EQ(Grep(log, "disconnected: .*no answer to keep-alive").size(), 1u);
    EXPECT_EQ(Grep(log, "closed by the robot").size(), 0u);
  }
  {
    StartGateway({"--keepalive-time", "1s", "--keepalive-timeout", "1s", "--refusal-hold", "200ms"});
    SilentProxy proxy(gateway_->RobotPort());
    auto lost = std::make_unique<AgentProcess>(tls_, kRobotA, "robot-a", proxy.Port());
    pb::ListRobotsResponse before;
    ASSERT_TRUE(WaitForRobots(*gw_, RobotsAre({kRobotA}), &before));
    proxy.Silence();
    auto back = StartAgent(kRobotA, "robot-a");
    ASSERT_TRUE(WaitForRobots(*gw_, [&](const pb::ListRobotsResponse& r) {
      return r.robots_size() == 1 && r.robots(0).peer() != before.robots(0).peer();
    }));
    EXPECT_TRUE(ListSessions(kRobotA).empty());
    lost.reset();
    const auto log = StopGateway();
    EXPECT_EQ(
        Grep(log, "robot " + std::string(kRobotA) + R"( \(robot-a\) from )" + before.robots(0).peer() + " disconnected")
            .size(),
        1u);
    EXPECT_EQ(Grep(log, "replacing its tunnel").size(), 0u);
  }
}

// A call to a robot that never answers ends from the operator's side; its
// audit entry says how: its deadline passed, or the operator cancelled it.
TEST_F(GatewayE2ETest, AnOperatorsCallIsAuditedAsItEnded) {
  StartGateway();
  const std::string mute = "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeee6";
  BareRobot robot(tls_, gateway_->RobotPort(), mute, "mute");
  ASSERT_TRUE(WaitForRobots(*gw_, RobotsAre({mute})));
  google::protobuf::Empty req;
  robot_pty::ListSessionsResponse resp;
  {
    auto ctx = RobotContext(mute, 500ms);
    EXPECT_EQ(pty_->ListSessions(ctx.get(), req, &resp).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  }
  {
    auto ctx = RobotContext(mute, 60s);
    std::thread cancel([&] {
      // The cancel comes once the call has reached the robot.
      EXPECT_TRUE(robot.WaitForCall("/robot_pty.PtyService/CreateSession"));
      ctx->TryCancel();
    });
    robot_pty::CreateSessionsResponse created;
    EXPECT_EQ(pty_->CreateSession(ctx.get(), robot_pty::CreateSessionsRequest(), &created).error_code(),
              grpc::StatusCode::CANCELLED);
    cancel.join();
  }
  const std::string audit = "audit: operator=local robot=" + mute + " method=/robot_pty.PtyService/";
  std::vector<std::string> audited;
  EXPECT_TRUE(rpa::testing::Eventually([&] {
    audited = Grep(Messages(gateway_->Current()), audit);
    return audited.size() >= 2;
  })) << ::testing::PrintToString(audited);
  const auto log = StopGateway();
  EXPECT_EQ(Grep(log, audit + "ListSessions code=DeadlineExceeded ").size(), 1u) << ::testing::PrintToString(audited);
  EXPECT_EQ(Grep(log, audit + "CreateSession code=Canceled ").size(), 1u) << ::testing::PrintToString(audited);
}

TEST_F(GatewayE2ETest, ARefusedRobotRedialsAtTheGatewaysPace) {
  const std::string allow = dir_.Write("allow", std::string(kRobotA) + "\n");
  StartGateway({"--robot-allow", allow, "--refusal-hold", "1s"});
  const auto start = std::chrono::steady_clock::now();
  auto refused = StartAgent(kRobotB, "robot-b");
  // The first refusal, however long a busy machine takes to get there.
  ASSERT_TRUE(rpa::testing::Eventually(
      [&] { return !Grep(Messages(gateway_->Current()), "refused robot " + std::string(kRobotB)).empty(); }, 60s));
  // Then a span of 4 s: each attempt is held for a second, so about one a
  // second since the agent started; without the hold an agent makes
  // hundreds.
  std::this_thread::sleep_for(4s);  // the span whose attempts are counted, not a wait for an event
  const auto agent_log = Messages(refused->Stop());
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  const auto attempts = Grep(agent_log, "Connected").size();
  EXPECT_GE(attempts, 1u);
  EXPECT_LE(attempts, static_cast<size_t>(elapsed.count()) + 2) << "in " << elapsed.count() << " s";
  const auto log = StopGateway();
  EXPECT_EQ(Grep(log, "refused robot " + std::string(kRobotB)).size(), 1u) << "one line a minute per robot";
}

TEST_F(GatewayE2ETest, LimitsAreEnforcedAndNamed) {
  StartGateway({"--refusal-hold", "100ms", "--max-robots-per-peer", "2", "--max-identity-bytes", "400",
                "--max-calls-per-robot", "2", "--max-calls-per-operator", "3"});
  BareRobot a(tls_, gateway_->RobotPort(), kRobotA, "robot-a");
  BareRobot b(tls_, gateway_->RobotPort(), kRobotB, "robot-b");
  ASSERT_TRUE(WaitForRobots(*gw_, RobotsAre({kRobotA, kRobotB})));
  {
    BareRobot third(tls_, gateway_->RobotPort(), "ccccccccccccccccccccccccccccccc3", "robot-c");
    grpc::Status st = third.Wait();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_NE(st.error_message().find("limit --max-robots-per-peer (2) reached"), std::string::npos)
        << st.error_message();
  }
  {
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = tls_.CaPem();
    auto stub = grpctunnel::v1::TunnelService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(gateway_->RobotPort()), grpc::SslCredentials(o)));
    grpc::ClientContext ctx;
    ctx.AddMetadata("hostname", "dddddddddddddddddddddddddddddd4");
    ctx.AddMetadata("services", std::string(500, 'x'));
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    auto stream = stub->OpenReverseTunnel(&ctx);
    grpctunnel::v1::ClientToServer frame;
    while (stream->Read(&frame)) {
    }
    grpc::Status st = stream->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_NE(st.error_message().find("limit --max-identity-bytes (400) exceeded"), std::string::npos)
        << st.error_message();
  }
  // Calls: the bare robots answer nothing, so calls to them stay open.
  // (Relayed calls: an attach goes to the session hub instead.) Each is a
  // slot: a call refused because a probe got in first is opened again.
  grpc::CompletionQueue cq;
  struct Slot {
    std::string robot;
    std::unique_ptr<grpc::ClientContext> ctx;
    std::unique_ptr<grpc::ClientAsyncResponseReader<robot_pty::ListSessionsResponse>> reader;
    robot_pty::ListSessionsResponse answer;
    grpc::Status status;
  };
  std::deque<Slot> slots;  // stable addresses for the completion queue
  int pending = 0;
  auto open_call = [&](Slot& slot) {
    slot.ctx = RobotContext(slot.robot, 120s);  // open for the whole test, however slow the machine
    slot.reader = pty_->AsyncListSessions(slot.ctx.get(), google::protobuf::Empty(), &cq);
    slot.reader->Finish(&slot.answer, &slot.status, &slot);
    ++pending;
  };
  auto reopen_refused = [&] {
    void* tag = nullptr;
    bool ok = false;
    while (cq.AsyncNext(&tag, &ok, std::chrono::system_clock::now()) == grpc::CompletionQueue::GOT_EVENT) {
      --pending;
      open_call(*static_cast<Slot*>(tag));
    }
  };
  slots.push_back(Slot{kRobotA, {}, {}, {}, {}});
  slots.push_back(Slot{kRobotA, {}, {}, {}, {}});
  for (auto& slot : slots) open_call(slot);
  // The third to the same robot: over the robot's limit. (A probe that
  // gets in before the gateway has counted the two holds its slot until its
  // own deadline: the wait leaves room for a few such rounds.)
  robot_pty::ListSessionsResponse resp;
  bool seen = Within(30s, [&] {
    reopen_refused();
    auto c = RobotContext(kRobotA, 5s);
    grpc::Status st = pty_->ListSessions(c.get(), google::protobuf::Empty(), &resp);
    return st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED &&
           st.error_message().find("limit --max-calls-per-robot (2) reached for robot " + std::string(kRobotA)) !=
               std::string::npos;
  });
  EXPECT_TRUE(seen);
  // A third open call on this connection (to robot B), then a fourth: over
  // the operator's limit. The probe goes to robot A, which is at its own limit: until the gateway
  // counts c3, the probe is refused for robot A at once and never holds a
  // slot that would push c3 over the operator's limit. The last probe of
  // the round before may still hold its slot for a moment after its
  // answer: c3 is opened again when it was refused.
  slots.push_back(Slot{kRobotB, {}, {}, {}, {}});
  open_call(slots.back());
  seen = Within(30s, [&] {
    reopen_refused();
    auto c = RobotContext(kRobotA, 5s);
    grpc::Status st = pty_->ListSessions(c.get(), google::protobuf::Empty(), &resp);
    return st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED &&
           st.error_message().find("limit --max-calls-per-operator (3) reached") != std::string::npos;
  });
  EXPECT_TRUE(seen);
  for (auto& slot : slots) slot.ctx->TryCancel();
  void* tag = nullptr;
  bool ok = false;
  for (; pending > 0; --pending) ASSERT_TRUE(cq.Next(&tag, &ok));
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
}

TEST_F(GatewayE2ETest, ReflectionWithoutARobotDescribesTheGateway) {
  StartGateway();
  auto refl = grpc::reflection::v1::ServerReflection::NewStub(channel_);
  auto ctx = RobotContext("");
  auto stream = refl->ServerReflectionInfo(ctx.get());
  grpc::reflection::v1::ServerReflectionRequest req;
  req.set_list_services("");
  ASSERT_TRUE(stream->Write(req));
  grpc::reflection::v1::ServerReflectionResponse resp;
  ASSERT_TRUE(stream->Read(&resp));
  std::vector<std::string> names;
  for (const auto& s : resp.list_services_response().service()) names.push_back(s.name());
  EXPECT_EQ(names, (std::vector<std::string>{"grpc.reflection.v1.ServerReflection", "robot_pty.gateway.v1.Gateway"}));
  req.set_file_containing_symbol("robot_pty.gateway.v1.Gateway");
  ASSERT_TRUE(stream->Write(req));
  ASSERT_TRUE(stream->Read(&resp));
  ASSERT_GT(resp.file_descriptor_response().file_descriptor_proto_size(), 0) << resp.DebugString();
  google::protobuf::FileDescriptorProto file;
  ASSERT_TRUE(file.ParseFromString(resp.file_descriptor_response().file_descriptor_proto(0)));
  EXPECT_EQ(file.name(), "gateway/v1/gateway.proto");
  stream->WritesDone();
  EXPECT_FALSE(stream->Read(&resp));
  EXPECT_TRUE(stream->Finish().ok());
}

// What an operator types the moment its attach starts, while the new
// session's shell is still starting, reaches the shell: nothing on the way
// (the gateway's shared-session hub, the agent's input path) drops input
// that comes before the robot's side of the attach is set up.
TEST_F(GatewayE2ETest, InputTypedIntoABrandNewSessionReachesItsShell) {
  StartGateway();
  auto agent = StartAgent(kRobotA, "robot-a");
  ASSERT_TRUE(WaitForRobots(*gw_, RobotsAre({kRobotA})));
  for (int round = 0; round < 5 && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Attach a(*pty_, kRobotA, CreateSession(kRobotA));
    a.Type("echo typed-''ahead-$((" + std::to_string(round) + "+100))\n");
    EXPECT_TRUE(a.WaitFor("typed-ahead-" + std::to_string(round + 100))) << a.output;
    a.Close();
    (void)a.Finish();
  }
}

// An attach (through the session hub) is one of its operator's and its
// robot's open calls, as a relayed call is: the same limits hold across both.
TEST_F(GatewayE2ETest, AttachesCountAsCallsOfTheirOperatorAndRobot) {
  StartGateway({"--max-calls-per-operator", "2", "--max-calls-per-robot", "3"});
  auto agent = StartAgent(kRobotA, "robot-a");
  ASSERT_TRUE(WaitForRobots(*gw_, RobotsAre({kRobotA})));
  // Each operator on a connection of its own (unauthenticated callers are
  // told apart by their connection).
  auto operatorStub = [&] {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return PtyService::NewStub(
        grpc::CreateCustomChannel(gateway_->OperatorAddress(), grpc::InsecureChannelCredentials(), args));
  };
  auto first = operatorStub(), second = operatorStub(), third = operatorStub();
  std::vector<std::string> sessions;
  for (int i = 0; i < 4; ++i) sessions.push_back(CreateSession(kRobotA));
  auto refusal = [&](PtyService::Stub& stub, const std::string& session) {
    Attach a(stub, kRobotA, session);
    const grpc::Status st = a.Finish();
    return std::to_string(st.error_code()) + " " + st.error_message();
  };
  auto listSessions = [&](PtyService::Stub& stub) {
    robot_pty::ListSessionsResponse resp;
    auto ctx = RobotContext(kRobotA, 20s);
    const grpc::Status st = stub.ListSessions(ctx.get(), google::protobuf::Empty(), &resp);
    return std::to_string(st.error_code()) + " " + st.error_message();
  };
  const std::string operatorLimit = "8 limit --max-calls-per-operator (2) reached";
  {
    Attach a1(*first, kRobotA, sessions[0]);
    Attach a2(*first, kRobotA, sessions[1]);
    ASSERT_TRUE(a1.WaitFor("[#$] ")) << a1.output;
    ASSERT_TRUE(a2.WaitFor("[#$] ")) << a2.output;
    // The operator's third call, attached or relayed, is one too many.
    EXPECT_TRUE(refusal(*first, sessions[2]).starts_with(operatorLimit)) << refusal(*first, sessions[2]);
    EXPECT_TRUE(listSessions(*first).starts_with(operatorLimit)) << listSessions(*first);
    // Another operator's attaches fill the robot's three.
    Attach b1(*second, kRobotA, sessions[2]);
    ASSERT_TRUE(b1.WaitFor("[#$] ")) << b1.output;
    const std::string robotLimit = "8 limit --max-calls-per-robot (3) reached for robot " + std::string(kRobotA);
    EXPECT_TRUE(refusal(*third, sessions[3]).starts_with(robotLimit)) << refusal(*third, sessions[3]);
    EXPECT_TRUE(listSessions(*third).starts_with(robotLimit)) << listSessions(*third);
    for (Attach* a : {&a1, &a2, &b1}) (void)a->Finish();
  }
  // Ended attaches give their slots back (once the gateway has seen them end).
  EXPECT_TRUE(rpa::testing::Eventually([&] { return listSessions(*first) == "0 "; })) << listSessions(*first);
  Attach again(*third, kRobotA, sessions[3]);
  again.Type("echo back-''again\n");
  EXPECT_TRUE(again.WaitFor("back-again")) << again.output;
  (void)again.Finish();
}

// A call no longer counts toward the limits once its operator can see it
// end: an operator whose calls follow one another, each after the last has
// ended, is never refused, however soon the next comes.
TEST_F(GatewayE2ETest, CallsThatFollowOneAnotherAreNeverRefused) {
  StartGateway({"--max-calls-per-operator", "1", "--max-calls-per-robot", "1"});
  auto agent = StartAgent(kRobotA, "robot-a");
  ASSERT_TRUE(WaitForRobots(*gw_, RobotsAre({kRobotA})));
  const std::string session = CreateSession(kRobotA);
  for (int i = 0; i < 100 && !HasFailure(); ++i) {
    SCOPED_TRACE(i);
    robot_pty::ListSessionsResponse resp;
    auto ctx = RobotContext(kRobotA, 20s);
    const grpc::Status st = pty_->ListSessions(ctx.get(), google::protobuf::Empty(), &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    if (i % 10 == 0) {  // an attach too, through the session hub
      Attach a(*pty_, kRobotA, session);
      a.Type("echo round-''" + std::to_string(i) + "\n");
      EXPECT_TRUE(a.WaitFor("round-" + std::to_string(i))) << a.output;
      (void)a.Finish();
    }
  }
}

// Hostile parties, each beside a well-behaved robot and operator that must
// keep working meanwhile.
TEST_F(GatewayE2ETest, NoPartyHoldsUpTheOthers) {
  StartGateway({"--operator-stall", "2s", "--robot-stall", "2s"});
  auto good = StartAgent(kRobotB, "robot-b");
  auto victim = StartAgent(kRobotA, "robot-a");
  ASSERT_TRUE(WaitForRobots(*gw_, RobotsAre({kRobotA, kRobotB})));
  Bystander bystander(*pty_, kRobotB, CreateSession(kRobotB));
  bystander.Check();

  {
    SCOPED_TRACE("a robot that never reads its tunnel, and 300 calls to it");
    BareRobot deaf(tls_, gateway_->RobotPort(), "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeee5", "deaf");
    ASSERT_TRUE(WaitForRobots(*gw_, RobotsAre({kRobotA, kRobotB, "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeee5"})));
    std::vector<std::thread> callers;
    std::atomic<int> late{0};
    for (int t = 0; t < 20; ++t) {
      callers.emplace_back([&] {
        auto stub = PtyService::NewStub(InsecureOperatorChannel(gateway_->OperatorAddress()));
        for (int i = 0; i < 15; ++i) {
          robot_pty::CreateSessionsRequest req;
          (*req.mutable_envs())["PAD"] = std::string(60000, 'x');  // more than one tunnel frame
          robot_pty::CreateSessionsResponse resp;
          auto ctx = RobotContext("eeeeeeeeeeeeeeeeeeeeeeeeeeeeeee5", 500ms);
          const auto start = std::chrono::steady_clock::now();
          (void)stub->CreateSession(ctx.get(), req, &resp);
          // The deadline releases the call at once, whatever it waits on.
          if (std::chrono::steady_clock::now() - start > 5s) ++late;
        }
      });
    }
    for (int i = 0; i < 3; ++i) bystander.Check();
    for (auto& c : callers) c.join();
    EXPECT_EQ(late, 0);
    bystander.Check();
    // One robot's share of the relay's pool is 16 threads; gRPC's own and
    // the gateway's fixed threads come on top (gRPC adds some under load:
    // up to about 180 were seen under the thread sanitizer on two busy
    // cores). Held sends filling the whole pool would make it 256 and more.
    int threads = 0;
    long rss = 0;
    ASSERT_TRUE(gateway_->Usage(&threads, &rss));
    EXPECT_LT(threads, 230);
#if defined(__SANITIZE_THREAD__)
    EXPECT_LT(rss, 450 * 1024);  // the thread sanitizer's shadow memory on top
#else
    EXPECT_LT(rss, 300 * 1024);
#endif
    // Its tunnel took nothing for the robot stall time (and a second a
    // frame): the gateway ended it, which let go of whatever it held.
    grpc::Status st = deaf.Wait();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();
    EXPECT_NE(st.error_message().find("did not take what was sent into its tunnel"), std::string::npos)
        << st.error_message();
  }
  {
    SCOPED_TRACE("an operator that floods its terminal and never reads");
    const std::string session = CreateSession(kRobotA);
    Attach flood(*pty_, kRobotA, session);
    // The flood starts once the shell is ready for it.
    (void)flood.WaitFor(R"([#$] $)");  // a call that ended fails the next write
    ASSERT_TRUE(flood.Type("yes flood-flood-flood\n"));
    // The hostile span: the flood fills every buffer on its way to the
    // operator until the gateway drops it (its buffer overflows, or 2 s
    // without a read); the others go on meanwhile.
    auto dropped = [&] {
      for (const auto& l : Messages(gateway_->Current())) {
        if (l.find("dropped: stopped reading") != std::string::npos) return true;
      }
      return false;
    };
    const auto span_end = std::chrono::steady_clock::now() + 60s;
    while (!dropped() && std::chrono::steady_clock::now() < span_end && !HasFailure()) bystander.Check();
    bystander.Check();
    // The robot's other callers get through again.
    Bystander second(*pty_, kRobotA, CreateSession(kRobotA));
    second.Check();
    // What was sent before the end arrives, then the status.
    grpc::Status st = flood.End();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
    EXPECT_NE(st.error_message().find("operator stopped reading"), std::string::npos) << st.error_message();
    // Only the attach ended: the session is still there.
    const auto sessions = ListSessions(kRobotA);
    EXPECT_NE(std::find(sessions.begin(), sessions.end(), session), sessions.end());
  }
  const auto log = StopGateway();
  EXPECT_GE(Grep(log, "stopped reading").size(), 1u);
}

// Echo round trips of a well-behaved operator, measured on a thread of its
// own while something else goes on.
class EchoProbe {
 public:
  EchoProbe(PtyService::Stub& stub, const std::string& robot, const std::string& session)
      : attach_(stub, robot, session), thread_([this] { Run(); }) {}
  ~EchoProbe() { Stop(); }
  // Stops probing; the round trips, sorted.
  std::vector<std::chrono::milliseconds> Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::sort(times_.begin(), times_.end());
    return times_;
  }
  bool failed() const { return failed_; }

 private:
  void Run() {
    for (int round = 0; !stop_; ++round) {
      const std::string token = "probe-" + std::to_string(round);
      const auto start = std::chrono::steady_clock::now();
      attach_.Type("echo " + token.substr(0, 3) + "''" + token.substr(3) + "\n");
      if (!attach_.WaitFor(token + "\r")) {
        failed_ = true;
        return;
      }
      times_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
      attach_.output.clear();
    }
  }

  Attach attach_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::vector<std::chrono::milliseconds> times_;  // the thread's until joined
  std::thread thread_;
};

// One operator never freezes the others: each row's hostile operator (on a
// connection of its own, so a caller of its own) does its worst to robot A,
// while another operator's echo on another session of the same robot goes
// on answering. The figures are printed; the bound is generous for busy
// machines (the benchmark section of the README has the quiet figures).
TEST_F(GatewayE2ETest, OneOperatorNeverFreezesTheOthers) {
  StartGateway({"--operator-stall", "2s", "--call-buffer", "1048576", "--max-calls-per-robot", "16",
                "--max-calls-per-operator-robot", "4", "--max-calls-per-operator", "12"});
  auto agent = StartAgent(kRobotA, "robot-a");
  ASSERT_TRUE(WaitForRobots(*gw_, RobotsAre({kRobotA})));
  const std::string probed = CreateSession(kRobotA);
  // A connection of its own (channels to one address share one otherwise):
  // on an open loopback listener, the connection is the operator.
  grpc::ChannelArguments own;
  own.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto hostile_channel =
      grpc::CreateCustomChannel(gateway_->OperatorAddress(), grpc::InsecureChannelCredentials(), own);
  auto hostile = PtyService::NewStub(hostile_channel);
  auto hostile_gw = pb::Gateway::NewStub(hostile_channel);

  std::string flooded;  // the session the flood ran in
  struct Row {
    const char* name;
    std::function<void()> run;  // checks what must happen
  };
  const std::vector<Row> rows = {
      {"1: an operator floods its terminal and reads nothing: its call alone ends",
       [&] {
         flooded = CreateSession(kRobotA);
         Attach flood(*hostile, kRobotA, flooded);
         (void)flood.WaitFor(R"([#$] $)");  // a call that ended fails the next write
         ASSERT_TRUE(flood.Type("yes flood-flood-flood\n"));
         // Nothing read: the gateway's buffer for it overflows and ends it.
         // Reading now only fetches what was on the way, then the status.
         ASSERT_TRUE(rpa::testing::Eventually(
             [&] {
               for (const auto& l : Messages(gateway_->Current())) {
                 if (l.find("dropped: stopped reading") != std::string::npos) return true;
               }
               return false;
             },
             30s));
         grpc::Status st = flood.End();
         EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
         EXPECT_NE(st.error_message().find("operator stopped reading"), std::string::npos) << st.error_message();
       }},
      {"2: the dropped operator re-joins at once: refused for a pause, the others read on",
       [&] {
         Attach again(*hostile, kRobotA, flooded);
         grpc::Status st = again.Finish();
         EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
         EXPECT_NE(st.error_message().find("may join it again in"), std::string::npos) << st.error_message();
         // Another operator joins the flooded session and reads it.
         Attach other(*pty_, kRobotA, flooded);
         EXPECT_TRUE(other.WaitFor("flood-flood"));
         // The flood stops for good.
         robot_pty::CloseSessionRequest req;
         req.set_sessionid(flooded);
         robot_pty::CloseSessionResponse resp;
         auto ctx = RobotContext(kRobotA);
         EXPECT_TRUE(pty_->CloseSession(ctx.get(), req, &resp).ok());
       }},
      {"3: an operator holds idle attaches: at most its share of the robot, others get in",
       [&] {
         const std::string idle = CreateSession(kRobotA);
         std::vector<std::unique_ptr<Attach>> held;
         for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<Attach>(*hostile, kRobotA, idle));
         ASSERT_TRUE(rpa::testing::Eventually([&] {
           pb::ListAttachmentsRequest req;
           req.set_robot(kRobotA);
           pb::ListAttachmentsResponse resp;
           auto ctx = RobotContext("");
           if (!gw_->ListAttachments(ctx.get(), req, &resp).ok()) return false;
           int n = 0;
           for (const auto& s : resp.sessions()) n += s.attachments_size();
           return n >= 5;  // the probe's and the four
         }));
         robot_pty::ListSessionsResponse resp;
         auto ctx = RobotContext(kRobotA);
         grpc::Status st = hostile->ListSessions(ctx.get(), google::protobuf::Empty(), &resp);
         EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
         EXPECT_NE(st.error_message().find("--max-calls-per-operator-robot (4)"), std::string::npos)
             << st.error_message();
         // Everyone else still gets in: listing and a new session.
         EXPECT_EQ(ListSessions(kRobotA).size(), 2u);  // the probed one and the idle one
         EXPECT_EQ(CreateSession(kRobotA).size(), 16u);
       }},
      {"4: watches count like calls",
       [&] {
         std::vector<std::unique_ptr<grpc::ClientContext>> ctxs;
         std::vector<std::unique_ptr<grpc::ClientReader<pb::RobotEvent>>> watches;
         for (int i = 0; i < 12; ++i) {
           ctxs.push_back(RobotContext("", 60s));
           watches.push_back(hostile_gw->WatchRobots(ctxs.back().get(), pb::WatchRobotsRequest()));
           pb::RobotEvent ev;
           ASSERT_TRUE(watches.back()->Read(&ev)) << "watch " << i;
         }
         auto ctx = RobotContext("", 5s);
         auto late = hostile_gw->WatchRobots(ctx.get(), pb::WatchRobotsRequest());
         pb::RobotEvent ev;
         EXPECT_FALSE(late->Read(&ev));
         grpc::Status st = late->Finish();
         EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
         EXPECT_NE(st.error_message().find("--max-calls-per-operator (12)"), std::string::npos) << st.error_message();
         // Another operator lists the robot's sessions as ever.
         EXPECT_GE(ListSessions(kRobotA).size(), 1u);
         for (auto& c : ctxs) c->TryCancel();
         for (auto& w : watches) (void)w->Finish();
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EchoProbe probe(*pty_, kRobotA, probed);
    row.run();
    const auto times = probe.Stop();
    EXPECT_FALSE(probe.failed());
    ASSERT_FALSE(times.empty());
    const auto p50 = times[times.size() / 2];
    const auto p99 = times[std::min(times.size() - 1, times.size() * 99 / 100)];
    std::printf("%s: %zu echoes, p50 %lldms, p99 %lldms, max %lldms\n", row.name, times.size(),
                static_cast<long long>(p50.count()), static_cast<long long>(p99.count()),
                static_cast<long long>(times.back().count()));
    EXPECT_LT(p99, 2000ms) << "the other operator's echo was held up";
  }
  // Memory stays within the budget set by the buffers.
  int threads = 0;
  long rss = 0;
  ASSERT_TRUE(gateway_->Usage(&threads, &rss));
  EXPECT_LT(rss, 400 * 1024);
}

}  // namespace
}  // namespace rpa::gateway::testing
