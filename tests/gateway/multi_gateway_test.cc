// Several real gateways sharing one robot registry in a real redis-server,
// with real agents: listing from any gateway, a shell on a robot held by
// another gateway, a gateway that dies, and Redis going away and coming back.

#include <dirent.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "cloud/robot_pty.grpc.pb.h"
#include "gateway/gateway_fixture.h"
#include "gateway/multi_support.h"
#include "google/protobuf/empty.pb.h"

namespace rpa::gateway::testing {
namespace {

using robot_pty::PtyMsg;
using robot_pty::PtyService;

constexpr const char* kR1 = "11111111111111111111111111111111";
constexpr const char* kR2 = "22222222222222222222222222222222";
constexpr const char* kR3 = "33333333333333333333333333333333";

// The pid of the gateway binary whose command line names `dir` (its
// certificate lives there): the gateway this test started.
pid_t GatewayPid(const std::string& dir) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return -1;
  pid_t found = -1;
  while (dirent* e = ::readdir(proc)) {
    const std::string name = e->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Through the stream, which turns a failed read into a failed stream:
    // any process may end while it is read (ESRCH).
    std::ifstream f("/proc/" + name + "/cmdline");
    std::ostringstream read;
    read << f.rdbuf();
    const std::string cmd = read.str();
    if (cmd.find("/robot-pty-gateway") != std::string::npos && cmd.find(dir + "/gateway.pem") != std::string::npos &&
        cmd.find("private-journal") == std::string::npos) {
      found = std::stoi(name);
    }
  }
  ::closedir(proc);
  return found;
}

// One gateway of the fleet and an operator's stubs for it.
struct Member {
  rpa::testing::TempDir dir;
  std::unique_ptr<GatewayProcess> proc;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pb::Gateway::Stub> gw;
  std::unique_ptr<PtyService::Stub> pty;
};

class MultiGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!rpa::testing::PrivateJournalUsable(&why)) GTEST_SKIP() << why;
    ASSERT_EQ(tls_.Error(), "");
    ASSERT_TRUE(redis_.ok());
    ca_ = ca_dir_.Write("peer-ca.pem", tls_.CaPem());
  }

  std::unique_ptr<Member> StartGateway() {
    auto m = std::make_unique<Member>();
    m->proc = std::make_unique<GatewayProcess>(
        tls_, m->dir,
        std::vector<std::string>{"--registry", redis_.Url(), "--peer-listen", "127.0.0.1:0", "--peer-ca", ca_});
    EXPECT_TRUE(m->proc->ok()) << m->proc->Output();
    m->channel = InsecureOperatorChannel(m->proc->OperatorAddress());
    m->gw = pb::Gateway::NewStub(m->channel);
    m->pty = PtyService::NewStub(m->channel);
    return m;
  }

  std::unique_ptr<AgentProcess> StartAgent(const std::string& id, const std::string& name, int port) {
    return std::make_unique<AgentProcess>(tls_, id, name, port);
  }

  std::string CreateSession(PtyService::Stub& pty, const std::string& robot, grpc::Status* status = nullptr) {
    robot_pty::CreateSessionsRequest req;
    (*req.mutable_envs())["TERM"] = "dumb";
    req.mutable_win()->set_rows(24);
    req.mutable_win()->set_cols(80);
    robot_pty::CreateSessionsResponse resp;
    auto ctx = RobotContext(robot);
    grpc::Status st = pty.CreateSession(ctx.get(), req, &resp);
    if (status) *status = st;
    return resp.sessionid();
  }

  rpa::testing::TestTls tls_;
  RedisServer redis_;
  rpa::testing::TempDir ca_dir_;
  std::string ca_;
};

// An attach that collects the terminal's output.
class Attach {
 public:
  Attach(PtyService::Stub& stub, const std::string& robot, const std::string& id) : ctx_(RobotContext(robot, 60s)) {
    stream_ = stub.AttachSession(ctx_.get());
    PtyMsg m;
    m.set_type(PtyMsg::ATTACH);
    m.set_sessionid(id);
    EXPECT_TRUE(stream_->Write(m));
  }
  void Type(const std::string& text) {
    PtyMsg m;
    m.set_type(PtyMsg::DATA);
    m.set_data(text);
    EXPECT_TRUE(stream_->Write(m));
  }
  void Resize(int rows, int cols) {
    PtyMsg m;
    m.set_type(PtyMsg::WINCH);
    m.mutable_win()->set_rows(rows);
    m.mutable_win()->set_cols(cols);
    EXPECT_TRUE(stream_->Write(m));
  }
  // False when the call ended first (Why says how).
  bool WaitFor(const std::string& re) {
    const std::regex pattern(re);
    while (!std::regex_search(output, pattern)) {
      PtyMsg m;
      if (!stream_->Read(&m)) {
        Finish();
        return false;
      }
      output += m.data();
    }
    return true;
  }
  // Leaves the session running: the operator's call just ends.
  grpc::Status Detach() {
    ctx_->TryCancel();
    PtyMsg m;
    while (!finished_ && stream_->Read(&m)) {
    }
    Finish();
    return status_;
  }
  // The output so far and, once the call has ended, its status.
  std::string Why() const {
    return "output: \"" + output + "\"" +
           (finished_ ? "; call ended " + std::to_string(status_.error_code()) + " " + status_.error_message() : "");
  }
  std::string output;

 private:
  void Finish() {
    if (finished_) return;
    status_ = stream_->Finish();
    finished_ = true;
  }
  bool finished_ = false;
  grpc::Status status_;
  std::unique_ptr<grpc::ClientContext> ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<PtyMsg, PtyMsg>> stream_;
};

// Reads a watch until `kind` of robot `id` comes; false when the watch ends.
bool WaitForEvent(grpc::ClientReader<pb::RobotEvent>& watch, pb::RobotEvent::Kind kind, const std::string& id) {
  pb::RobotEvent ev;
  while (watch.Read(&ev)) {
    if (ev.kind() == kind && ev.robot().machine_id() == id) return true;
  }
  return false;
}

std::vector<std::string> Ids(const pb::ListRobotsResponse& r) {
  std::vector<std::string> out;
  for (const auto& robot : r.robots()) out.push_back(robot.machine_id());
  return out;
}

std::function<bool(const pb::ListRobotsResponse&)> WholeFleetIs(std::vector<std::string> ids) {
  return [ids = std::move(ids)](const pb::ListRobotsResponse& r) { return !r.fleet_partial() && Ids(r) == ids; };
}

TEST_F(MultiGatewayTest, EveryGatewayListsTheWholeFleetAndReachesRobotsHeldByAnother) {
  auto a = StartGateway();
  auto b = StartGateway();
  auto r1 = StartAgent(kR1, "arm", a->proc->RobotPort());
  auto r2 = StartAgent(kR2, "base", b->proc->RobotPort());
  BareRobot r3(tls_, b->proc->RobotPort(), kR3, "arm");  // same name as r1, on the other gateway
  pb::ListRobotsResponse got;
  for (auto* m : {a.get(), b.get()}) {
    ASSERT_TRUE(WaitForRobots(*m->gw, WholeFleetIs({kR1, kR2, kR3}), &got)) << got.DebugString();
  }
  EXPECT_EQ(got.robots(1).name(), "base");
  EXPECT_GT(got.robots(1).connected_at().seconds(), 0);
  // A watch on A begins with the robots B holds too.
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    auto watch = a->gw->WatchRobots(&ctx, pb::WatchRobotsRequest());
    EXPECT_TRUE(WaitForEvent(*watch, pb::RobotEvent::CONNECTED, kR2));
    ctx.TryCancel();
    (void)watch->Finish();
  }

  // A shell on the robot B holds, from A: echo, resize, detach, reattach.
  grpc::Status st;
  const std::string id = CreateSession(*a->pty, "base", &st);
  ASSERT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
  {
    Attach at(*a->pty, kR2, id);
    at.Type("echo via-$((40+2))\n");
    ASSERT_TRUE(at.WaitFor("via-42")) << at.Why();
    at.Resize(33, 111);
    at.Type("stty size\n");
    ASSERT_TRUE(at.WaitFor("33 111")) << at.Why();
    // Seen to have run before detaching: a detach cancels the call, and a
    // cancel may overtake a message still on its way.
    at.Type("export MARK=kept-$((2*5)); echo set-$((1+1))\n");
    ASSERT_TRUE(at.WaitFor("set-2")) << at.Why();
    EXPECT_EQ(at.Detach().error_code(), grpc::StatusCode::CANCELLED);
  }
  {
    Attach at(*a->pty, "base", id);
    at.Type("echo $MARK\n");
    EXPECT_TRUE(at.WaitFor("kept-10")) << at.Why();
    at.Detach();
  }
  // The session lives on the robot: B lists it too.
  {
    robot_pty::ListSessionsResponse resp;
    auto ctx = RobotContext(kR2);
    ASSERT_TRUE(b->pty->ListSessions(ctx.get(), google::protobuf::Empty(), &resp).ok());
    ASSERT_EQ(resp.activesessions_size(), 1);
    EXPECT_EQ(resp.activesessions(0).sessionid(), id);
  }

  // The statuses of one gateway: unknown robot, a name two robots of the
  // fleet have, a robot's own error passed back unchanged.
  struct Case {
    std::string robot;
    grpc::StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"nobody", grpc::StatusCode::NOT_FOUND, "no connected robot"},
      {"arm", grpc::StatusCode::FAILED_PRECONDITION, "ambiguous"},
  };
  for (auto* m : {a.get(), b.get()}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.robot);
      CreateSession(*m->pty, c.robot, &st);
      EXPECT_EQ(st.error_code(), c.code) << st.error_message();
      EXPECT_NE(st.error_message().find(c.message), std::string::npos) << st.error_message();
    }
  }
  {
    robot_pty::CloseSessionRequest req;
    req.set_sessionid(std::string(16, 'x'));
    robot_pty::CloseSessionResponse resp;
    auto ctx = RobotContext(kR2);
    st = a->pty->CloseSession(ctx.get(), req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN) << st.error_message();
  }

  auto log_a = Messages(a->proc->Stop());
  auto log_b = Messages(b->proc->Stop());
  auto count = [](const std::vector<std::string>& log, const std::string& re) {
    const std::regex pattern(re);
    return std::count_if(log.begin(), log.end(), [&](const std::string& l) { return std::regex_search(l, pattern); });
  };
  // Each gateway audits what it did: A the operator's call, B the relayed one.
  EXPECT_EQ(count(log_a, "audit: operator=local robot=" + std::string(kR2) +
                             " method=/robot_pty.PtyService/AttachSession code=Canceled"),
            2);
  EXPECT_GE(count(log_b, "audit: operator=local via localhost robot=" + std::string(kR2) +
                             " method=/robot_pty.PtyService/AttachSession "),
            2);
  EXPECT_EQ(count(log_a, "via-42|kept-10|MARK"), 0);
}

TEST_F(MultiGatewayTest, RobotsOfAGatewayThatDiesMoveToAnotherAndItsStaleEntriesExpire) {
  auto a = StartGateway();
  auto b = StartGateway();
  TcpRelay balancer(b->proc->RobotPort());
  auto r1 = StartAgent(kR1, "one", a->proc->RobotPort());
  auto r2 = StartAgent(kR2, "two", balancer.port());
  auto r3 = std::make_unique<BareRobot>(tls_, b->proc->RobotPort(), kR3, "three");  // never redials
  pb::ListRobotsResponse got;
  ASSERT_TRUE(WaitForRobots(*a->gw, WholeFleetIs({kR1, kR2, kR3}), &got)) << got.DebugString();

  grpc::ClientContext watch_ctx;
  watch_ctx.set_deadline(std::chrono::system_clock::now() + 60s);
  auto watch = a->gw->WatchRobots(&watch_ctx, pb::WatchRobotsRequest());
  ASSERT_TRUE(WaitForEvent(*watch, pb::RobotEvent::CONNECTED, kR3));

  const pid_t pid = GatewayPid(b->dir.path());
  ASSERT_GT(pid, 0);
  balancer.SetBackend(a->proc->RobotPort());
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // r2 redials through the balancer and lands on A; r3's entry stays until
  // B's lease runs out, and a call for it meanwhile is UNAVAILABLE.
  grpc::Status st;
  CreateSession(*a->pty, kR3, &st);
  EXPECT_TRUE(st.error_code() == grpc::StatusCode::UNAVAILABLE || st.error_code() == grpc::StatusCode::NOT_FOUND)
      << st.error_code() << " " << st.error_message();
  ASSERT_TRUE(WaitForRobots(*a->gw, WholeFleetIs({kR1, kR2}), &got)) << got.DebugString();
  CreateSession(*a->pty, kR2, &st);
  EXPECT_TRUE(st.ok()) << st.error_message();
  // Watchers on A hear of B's robot whose lease ran out.
  EXPECT_TRUE(WaitForEvent(*watch, pb::RobotEvent::DISCONNECTED, kR3));
  watch_ctx.TryCancel();
  (void)watch->Finish();
  r3.reset();
  (void)b->proc->Stop();
}

TEST_F(MultiGatewayTest, WithRedisDownEachGatewayServesItsOwnRobotsAndPublishesThemAgainWhenItIsBack) {
  auto a = StartGateway();
  auto b = StartGateway();
  auto r1 = StartAgent(kR1, "one", a->proc->RobotPort());
  auto r2 = StartAgent(kR2, "two", b->proc->RobotPort());
  pb::ListRobotsResponse got;
  ASSERT_TRUE(WaitForRobots(*a->gw, WholeFleetIs({kR1, kR2}), &got)) << got.DebugString();

  redis_.Kill();
  for (auto [m, own] : {std::pair{a.get(), kR1}, std::pair{b.get(), kR2}}) {
    ASSERT_TRUE(WaitForRobots(
        *m->gw,
        [own = std::string(own)](const pb::ListRobotsResponse& r) {
          return r.fleet_partial() && Ids(r) == std::vector<std::string>{own};
        },
        &got))
        << got.DebugString();
    EXPECT_NE(got.fleet_partial_reason().find("cannot be reached"), std::string::npos) << got.fleet_partial_reason();
    grpc::Status st;
    CreateSession(*m->pty, own, &st);
    EXPECT_TRUE(st.ok()) << st.error_message();
  }

  ASSERT_TRUE(redis_.Start());
  for (auto* m : {a.get(), b.get()}) {
    ASSERT_TRUE(WaitForRobots(*m->gw, WholeFleetIs({kR1, kR2}), &got)) << got.DebugString();
  }
  grpc::Status st;
  CreateSession(*a->pty, kR2, &st);
  EXPECT_TRUE(st.ok()) << st.error_message();

  auto log = Messages(a->proc->Stop());
  auto has = [&](const std::string& text) {
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has("unavailable")) << "no log line says Redis went away";
  EXPECT_TRUE(has("published this gateway's 1 robots"));
  (void)b->proc->Stop();
}

}  // namespace
}  // namespace rpa::gateway::testing
