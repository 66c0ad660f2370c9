// Several real gateways sharing one robot registry in a real redis-server,
// with real agents: listing from any gateway, a shell on a robot held by
// another gateway, a gateway that dies, and Redis going away and coming back.

#include <dirent.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>

#include "cloud/robot_pty.grpc.pb.h"
#include "gateway/fleet_entry.h"
#include "gateway/gateway_fixture.h"
#include "gateway/multi_support.h"
#include "gateway/redis.h"
#include "google/protobuf/empty.pb.h"
#include "support/eventually.h"

namespace rpa::gateway::testing {
namespace {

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

  // `extra` options come last; `url` replaces the fixture's Redis.
  std::unique_ptr<Member> StartGateway(const std::vector<std::string>& extra = {}, const std::string& url = "") {
    auto m = std::make_unique<Member>();
    std::vector<std::string> args = {
        "--registry", url.empty() ? redis_.Url() : url, "--peer-listen", "127.0.0.1:0", "--peer-ca", ca_};
    args.insert(args.end(), extra.begin(), extra.end());
    m->proc = std::make_unique<GatewayProcess>(tls_, m->dir, args);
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
  rpa::testing::TempDir a_rec_;  // a gateway's recordings
  rpa::testing::TempDir ca_dir_;
  std::string ca_;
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
    OperatorAttach at(*a->pty, kR2, id);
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
    OperatorAttach at(*a->pty, "base", id);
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
  auto audit_lines = [](const std::vector<std::string>& log) {
    std::string all;
    for (const auto& l : log) {
      if (l.find("audit:") != std::string::npos) all += l + "\n";
    }
    return all;
  };
  // Each gateway audits what it did: A the operator's call, B the relayed one.
  EXPECT_EQ(count(log_a, "audit: operator=local robot=" + std::string(kR2) +
                             " method=/robot_pty.PtyService/AttachSession code=Canceled"),
            2)
      << audit_lines(log_a);
  EXPECT_GE(count(log_b, "audit: operator=local via localhost robot=" + std::string(kR2) +
                             " method=/robot_pty.PtyService/AttachSession "),
            2);
  EXPECT_EQ(count(log_a, "via-42|kept-10|MARK"), 0);
}

// A session with one viewer on the robot's own gateway and one through
// another gateway: both are seated in the same session hub, so both get the
// whole output, byte for byte the same, and the recording holds it once;
// the robot's limit counts calls whichever gateway they came in at, and a
// relayed viewer that stops reading is dropped by the stall rule as a local
// one is, while the other goes on.
TEST_F(MultiGatewayTest, ARelayedAttachJoinsTheSessionHubAndItsRules) {
  auto a = StartGateway({"--record-dir", a_rec_.path(), "--max-calls-per-robot", "3", "--operator-stall", "2s",
                         // room for the local reader on a slow machine: only the
                         // stall rule is to drop the relayed one
                         "--call-buffer", "67108864"});
  auto b = StartGateway();
  auto agent = StartAgent(kR1, "robot-1", a->proc->RobotPort());
  ASSERT_TRUE(WaitForRobots(*b->gw, WholeFleetIs({kR1})));
  const std::string id = CreateSession(*a->pty, kR1);
  ASSERT_EQ(id.size(), 16u);

  // `n` operators seated in the robot's one session, as its gateway says.
  auto seated = [&](int n) {
    return rpa::testing::Eventually([&] {
      pb::ListAttachmentsRequest req;
      req.set_robot(kR1);
      pb::ListAttachmentsResponse resp;
      auto ctx = RobotContext("");
      return a->gw->ListAttachments(ctx.get(), req, &resp).ok() && resp.sessions_size() == 1 &&
             resp.sessions(0).attachments_size() == n;
    });
  };
  // Reads a flood at speed; its call lasts the whole test (a busy
  // machine moves the floods below slowly).
  OperatorAttach local(*a->pty, kR1, id, {}, 300s);
  OperatorAttach relayed(*b->pty, kR1, id, {}, 300s);
  ASSERT_TRUE(seated(2));  // both, before anything is typed
  local.Type("echo start-$((1+1)); seq 1 20000; echo done-$((6*7))\r");
  ASSERT_TRUE(local.WaitFor("done-42\r")) << local.output;
  ASSERT_TRUE(relayed.WaitFor("done-42\r")) << relayed.Why();
  auto from_start = [](const std::string& out) {
    const size_t at = out.find("start-2\r");
    const size_t end = out.find("done-42\r");
    return at == std::string::npos || end == std::string::npos ? std::string() : out.substr(at, end - at);
  };
  const std::string seen = from_start(local.output);
  EXPECT_NE(seen.find("\n19999\r\n20000\r\n"), std::string::npos);
  EXPECT_EQ(from_start(relayed.output), seen) << "the relayed viewer saw other bytes";

  // Two attaches and nothing else on the robot: a third and a fourth call
  // are let in, wherever they arrive, and the limit holds for both ways.
  {
    OperatorAttach third(*b->pty, kR1, id);
    ASSERT_TRUE(seated(3));
    for (auto* m : {a.get(), b.get()}) {
      robot_pty::ListSessionsResponse resp;
      auto ctx = RobotContext(kR1);
      grpc::Status st = m->pty->ListSessions(ctx.get(), google::protobuf::Empty(), &resp);
      EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
      EXPECT_NE(st.error_message().find("--max-calls-per-robot (3)"), std::string::npos) << st.error_message();
    }
    third.Detach();
  }

  // The relayed viewer stops reading while a flood runs: it is dropped,
  // the local one reads on to the end.
  local.output.clear();
  local.Type("head -c 20000000 /dev/zero | tr '\\0' x; echo; echo flood-$((3*3))\r");
  ASSERT_TRUE(local.WaitFor("flood-9\r")) << local.output.size();
  ASSERT_TRUE(rpa::testing::Eventually(
      [&] {
        for (const auto& m : Messages(a->proc->Current())) {
          if (m.find("dropped: stopped reading") != std::string::npos && m.find(" via ") != std::string::npos)
            return true;
        }
        return false;
      },
      60s));
  relayed.Detach();
  local.Finish();

  // The recording: the whole output, once (the terminal's output as the
  // cast's output events hold it, in order).
  std::string played;
  for (const auto& e : std::filesystem::recursive_directory_iterator(a_rec_.path())) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path());
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      auto ev = nlohmann::json::parse(line, nullptr, false);
      if (ev.is_array() && ev.size() == 3 && ev[1] == "o") played += ev[2].get<std::string>();
    }
  }
  size_t copies = 0;
  for (size_t at = played.find("\n19999\r\n"); at != std::string::npos; at = played.find("\n19999\r\n", at + 1)) {
    ++copies;
  }
  EXPECT_EQ(copies, 1u) << played.size() << " bytes of output recorded";
}

// A call relayed from another gateway holds the rights the robot's own
// gateway's policy gives the operator the relaying gateway names.
TEST_F(MultiGatewayTest, ARelayedCallHoldsTheRightsOfItsOperator) {
  const std::string policy = a_rec_.Write("policy.yaml",
                                          "roles:\n  watch:\n    rights: [view]\n    robots: ['*']\n"
                                          "operators:\n  local: [watch]\n");
  auto a = StartGateway({"--operator-policy", policy});
  auto b = StartGateway();
  auto agent = StartAgent(kR1, "robot-1", a->proc->RobotPort());
  ASSERT_TRUE(WaitForRobots(*b->gw, WholeFleetIs({kR1})));
  grpc::Status st;
  CreateSession(*b->pty, kR1, &st);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED) << st.error_message();
  EXPECT_NE(st.error_message().find("lacks the right \"shell\""), std::string::npos) << st.error_message();
  robot_pty::ListSessionsResponse resp;
  auto ctx = RobotContext(kR1);
  EXPECT_TRUE(b->pty->ListSessions(ctx.get(), google::protobuf::Empty(), &resp).ok());
  auto log = a->proc->Stop();
  bool audited = false;
  for (const auto& m : Messages(log)) {
    if (m.find("audit: operator=local via ") != std::string::npos && m.find("denied=shell") != std::string::npos) {
      audited = true;
    }
  }
  EXPECT_TRUE(audited);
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

// --- someone who can write to Redis ---------------------------------------

// What a forged entry points at: a gRPC server with TLS that answers every
// call UNIMPLEMENTED and counts the calls that reached it.
class RogueEndpoint {
 public:
  RogueEndpoint(const std::string& cert, const std::string& key) {
    grpc::SslServerCredentialsOptions tls(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
    tls.pem_key_cert_pairs.push_back({key, cert});
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &port_);
    b.RegisterCallbackGenericService(&service_);
    server_ = b.BuildAndStart();
  }
  ~RogueEndpoint() {
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
  }
  bool ok() const { return server_ && port_ > 0; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int calls() const { return service_.calls; }

 private:
  struct Service : grpc::CallbackGenericService {
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
      ++calls;
      struct Refuse : grpc::ServerGenericBidiReactor {
        Refuse() { Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "rogue")); }
        void OnDone() override { delete this; }
      };
      return new Refuse;
    }
    std::atomic<int> calls{0};
  };
  Service service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

using Fields = std::map<std::string, std::string>;

Fields FieldsOf(const FleetEntry& e) {
  return {{"id", e.id},
          {"name", e.name},
          {"peer", e.peer},
          {"services", e.services},
          {"since", std::to_string(e.since_ms)},
          {"addr", e.addr},
          {"owner", e.owner},
          {"until", std::to_string(e.until_ms)},
          {"cert", e.cert},
          {"sig", e.sig}};
}

// An entry of robot `id` at `addr`, signed by `signer`, connected now.
FleetEntry SignedEntry(const EntrySigner& signer, const std::string& id, const std::string& addr) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  FleetEntry e;
  e.id = id;
  e.name = "n-" + id;
  e.peer = "ipv4:127.0.0.1:1";
  e.services = "{}";
  e.since_ms = now;
  e.addr = addr;
  e.until_ms = now + 600000;
  EXPECT_FALSE(signer.Sign(&e));
  return e;
}

// A connection of the test's own to Redis: what an attacker who can write
// there has.
class RedisWriter {
 public:
  explicit RedisWriter(const std::string& url) {
    redis::ConnectOptions o;
    EXPECT_FALSE(redis::ParseUrl(url, &o.address));
    o.io_timeout = 30s;
    o.max_reply_bytes = 256 << 20;
    rpc::Error err = redis::Connection::Open(o, &c_);
    EXPECT_FALSE(err) << err.Text();
  }
  void Do(const std::vector<std::string>& argv) {
    redis::Reply r;
    rpc::Error err = c_->Command(argv, &r);
    EXPECT_FALSE(err) << argv[0] << ": " << err.Text();
  }
  void Store(const std::string& id, const Fields& f) {
    Do({"DEL", "rpa:robot:" + id});
    std::vector<std::string> argv = {"HSET", "rpa:robot:" + id};
    for (const auto& [k, v] : f) {
      argv.push_back(k);
      argv.push_back(v);
    }
    Do(argv);
    Do({"PUBLISH", "rpa:fleet:0", id});
  }
  Fields Stored(const std::string& id) {
    redis::Reply r;
    Fields out;
    if (c_->Command({"HGETALL", "rpa:robot:" + id}, &r) || r->type != REDIS_REPLY_ARRAY) return out;
    for (size_t i = 0; i + 1 < r->elements; i += 2) out[redis::Str(r->element[i])] = redis::Str(r->element[i + 1]);
    return out;
  }
  // Many commands, pipelined.
  void DoAll(const std::vector<std::vector<std::string>>& all) {
    for (const auto& argv : all) ASSERT_FALSE(c_->Append(argv));
    for (size_t i = 0; i < all.size(); ++i) {
      redis::Reply r;
      ASSERT_FALSE(c_->GetReply(&r));
    }
  }

 private:
  std::unique_ptr<redis::Connection> c_;
};

bool Lists(const pb::ListRobotsResponse& r, const std::string& id) {
  const auto ids = Ids(r);
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Sets an environment variable for the processes a test starts, and puts it
// back after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(MultiGatewayTest, AWriterToRedisGetsNoCallMakesNoRobotUnreachableAndCannotMakeAGatewayGrow) {
  // A gateway's resident memory says what it holds: under AddressSanitizer,
  // memory freed is reused after a small quarantine only.
  const char* asan = ::getenv("ASAN_OPTIONS");
  ScopedEnv small_quarantine("ASAN_OPTIONS",
                             std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "quarantine_size_mb=4");
  // The fleet's gateways are those named localhost (both use the fixture's
  // certificate).
  auto a = StartGateway({"--peer-names", "localhost"});
  auto b = StartGateway({"--peer-names", "localhost"});
  auto r2 = StartAgent(kR2, "base", b->proc->RobotPort());
  pb::ListRobotsResponse got;
  ASSERT_TRUE(WaitForRobots(*a->gw, WholeFleetIs({kR2}), &got)) << got.DebugString();

  // A host with a certificate from the fleet's CA (not one of its gateways),
  // and one with a certificate for localhost from another CA.
  std::string rogue_cert, rogue_key;
  // Its certificate names the address it listens on, as the trial's did.
  ASSERT_TRUE(tls_.Issue("/CN=rogue.example", "DNS:rogue.example,IP:127.0.0.1", &rogue_cert, &rogue_key));
  rpa::testing::TestTls outside;
  ASSERT_EQ(outside.Error(), "");
  RogueEndpoint fleet_rogue(rogue_cert, rogue_key), outside_rogue(outside.CertPem(), outside.KeyPem());
  ASSERT_TRUE(fleet_rogue.ok() && outside_rogue.ok());
  std::unique_ptr<EntrySigner> rogue_signer, outside_signer, fleet_signer;
  ASSERT_FALSE(EntrySigner::Create(rogue_cert, rogue_key, &rogue_signer));
  ASSERT_FALSE(EntrySigner::Create(outside.CertPem(), outside.KeyPem(), &outside_signer));
  ASSERT_FALSE(EntrySigner::Create(tls_.CertPem(), tls_.KeyPem(), &fleet_signer));

  RedisWriter attacker(redis_.Url());
  const Fields real = attacker.Stored(kR2);
  ASSERT_FALSE(real.empty());
  // A valid entry seen by A shows that what was written before it was read.
  int markers = 0;
  auto settle = [&] {
    const std::string id = "marker-" + std::to_string(++markers);
    attacker.Store(id, FieldsOf(SignedEntry(*fleet_signer, id, "127.0.0.1:1")));
    pb::ListRobotsResponse r;
    ASSERT_TRUE(WaitForRobots(
        *a->gw, [&](const pb::ListRobotsResponse& l) { return Lists(l, id); }, &r))
        << r.DebugString();
  };
  auto reachable = [&](const std::string& what) {
    grpc::Status st;
    CreateSession(*a->pty, kR2, &st);
    EXPECT_TRUE(st.ok()) << what << ": " << st.error_code() << " " << st.error_message();
  };
  auto with = [](Fields f, const Fields& changes) {
    for (const auto& [k, v] : changes) f[k] = v;
    return f;
  };
  for (RogueEndpoint* rogue : {&fleet_rogue, &outside_rogue}) {
    const std::string at = rogue->Address();
    Fields claims_owner = FieldsOf(SignedEntry(*rogue_signer, kR2, at));
    claims_owner["owner"] = "localhost";
    const std::vector<std::pair<std::string, Fields>> forgeries = {
        {"unsigned, connected later", with(real, {{"addr", at}, {"since", "4102444800000"}, {"sig", ""}})},
        {"the real entry at another address", with(real, {{"addr", at}})},
        {"signed for localhost by another CA", FieldsOf(SignedEntry(*outside_signer, kR2, at))},
        {"signed by the fleet's CA for a host that is no gateway", FieldsOf(SignedEntry(*rogue_signer, kR2, at))},
        {"signed by that host, naming the real owner", claims_owner},
    };
    for (const auto& [what, fields] : forgeries) {
      attacker.Store(kR2, fields);
      settle();
      reachable(what);
    }
  }
  // A valid entry whose address another host has taken over: the peer
  // there must show a certificate for the entry's owner, and neither does.
  attacker.Store(kR1, FieldsOf(SignedEntry(*fleet_signer, kR1, fleet_rogue.Address())));
  attacker.Store(kR3, FieldsOf(SignedEntry(*fleet_signer, kR3, outside_rogue.Address())));
  ASSERT_TRUE(WaitForRobots(
      *a->gw, [](const pb::ListRobotsResponse& l) { return Lists(l, kR1) && Lists(l, kR3); }, &got))
      << got.DebugString();
  for (const char* id : {kR1, kR3}) {
    grpc::Status st;
    CreateSession(*a->pty, id, &st);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();
  }

  // Announcements of robots nobody stored (as full records), and an entry
  // too large to be one, announced again and again: nothing is listed, the
  // fleet is marked partial once, and the gateway does not grow.
  int threads = 0;
  long before = 0, after = 0;
  ASSERT_TRUE(a->proc->Usage(&threads, &before));
  std::vector<std::vector<std::string>> flood;
  for (int i = 0; i < 20001; ++i) {
    const std::string id = "ghost-" + std::to_string(i);
    flood.push_back({"PUBLISH", "rpa:fleet:0",
                     R"({"op":"up","id":")" + id + R"(","name":"g","peer":"p","services":"{}","since":1,"owner":")" +
                         fleet_rogue.Address() + R"("})"});
  }
  attacker.DoAll(flood);
  attacker.Do({"HSET", "rpa:robot:huge", "id", "huge", "name", std::string(64 << 20, 'x')});
  for (int i = 0; i < 3; ++i) attacker.Do({"PUBLISH", "rpa:fleet:0", "huge"});
  settle();
  ASSERT_TRUE(WaitForRobots(
      *a->gw,
      [](const pb::ListRobotsResponse& r) {
        return r.fleet_partial() && r.fleet_partial_reason().find("an entry larger than") != std::string::npos;
      },
      &got))
      << got.DebugString();
  EXPECT_FALSE(Lists(got, "ghost-0"));
  EXPECT_FALSE(Lists(got, "huge"));
  EXPECT_EQ(got.robots_size(), 3 + markers) << got.DebugString();
  ASSERT_TRUE(a->proc->Usage(&threads, &after));
  // Generous: the huge entry alone, read, would be 64 MiB and more.
  EXPECT_LT(after - before, 48 * 1024) << "resident KiB before " << before << ", after " << after;
  reachable("after the flood");
  attacker.Do({"PUBLISH", "rpa:fleet:0", "huge"});
  settle();

  // Nor may that host call a gateway's peer listener itself.
  std::string peer_b;
  {
    const std::regex on(R"(peers call this gateway on (\S+) )");
    for (const auto& l : Messages(b->proc->Current())) {
      std::smatch m;
      if (std::regex_search(l, m, on)) peer_b = m[1];
    }
  }
  ASSERT_FALSE(peer_b.empty());
  for (const auto& [cert, key, code] : {std::tuple{rogue_cert, rogue_key, grpc::StatusCode::UNAUTHENTICATED},
                                        std::tuple{tls_.CertPem(), tls_.KeyPem(), grpc::StatusCode::OK}}) {
    grpc::SslCredentialsOptions creds;
    creds.pem_root_certs = tls_.CaPem();
    creds.pem_cert_chain = cert;
    creds.pem_private_key = key;
    auto stub = PtyService::NewStub(grpc::CreateChannel(peer_b, grpc::SslCredentials(creds)));
    grpc::Status st;
    CreateSession(*stub, kR2, &st);
    EXPECT_EQ(st.error_code(), code) << st.error_message();
  }

  EXPECT_EQ(fleet_rogue.calls(), 0);
  EXPECT_EQ(outside_rogue.calls(), 0);
  auto log = Messages(a->proc->Stop());
  EXPECT_EQ(
      std::count_if(log.begin(), log.end(),
                    [](const std::string& l) { return l.find("the fleet is listed in part") != std::string::npos; }),
      1);
  (void)b->proc->Stop();
}

TEST_F(MultiGatewayTest, APasswordProtectedTlsRedisCarriesTheFleet) {
  rpa::testing::TestTls redis_tls;  // Redis's own certificate (127.0.0.1) and CA
  ASSERT_EQ(redis_tls.Error(), "");
  const std::string password = "pw-Zq8-fleet-registry";
  RedisServer redis(
      RedisProtection{"", "gateways", password, redis_tls.CertPem(), redis_tls.KeyPem(), redis_tls.CaPem()});
  ASSERT_TRUE(redis.ok());
  const std::vector<std::string> extra = {"--registry-auth",
                                          ca_dir_.Write("redis.auth", "user = gateways\npassword = " + password + "\n"),
                                          "--registry-ca", ca_dir_.Write("redis-ca.pem", redis_tls.CaPem())};
  auto a = StartGateway(extra, redis.Url());
  auto b = StartGateway(extra, redis.Url());
  auto r1 = StartAgent(kR1, "one", a->proc->RobotPort());
  auto r2 = StartAgent(kR2, "two", b->proc->RobotPort());
  pb::ListRobotsResponse got;
  for (auto* m : {a.get(), b.get()}) {
    ASSERT_TRUE(WaitForRobots(*m->gw, WholeFleetIs({kR1, kR2}), &got)) << got.DebugString();
  }
  grpc::Status st;
  CreateSession(*a->pty, kR2, &st);
  EXPECT_TRUE(st.ok()) << st.error_message();
  auto log = Messages(a->proc->Stop());
  EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                          [](const std::string& l) { return l.find("rediss://127.0.0.1") != std::string::npos; }));
  EXPECT_FALSE(
      std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(password) != std::string::npos; }));
  (void)b->proc->Stop();
}

}  // namespace
}  // namespace rpa::gateway::testing
