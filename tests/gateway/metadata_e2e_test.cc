// One call's oversized metadata ends that call only: the real gateway
// binary, real agents, and a bare HTTP/2 client (support/h2_client.h) that
// sends the headers it is told, with live calls beside the oversized one on
// the same connection, on the operator, peer and robot listeners. And the
// audit codes of calls that were cancelled or ran out of time.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "cloud/robot_pty.grpc.pb.h"
#include "gateway/gateway_fixture.h"
#include "gateway/multi_support.h"
#include "grpc/reflection/v1/reflection.pb.h"
#include "grpctunnel/v1/tunnel.pb.h"
#include "support/eventually.h"
#include "support/h2_client.h"

namespace rpa::gateway::testing {
namespace {

using robot_pty::PtyMsg;
using robot_pty::PtyService;
using rpa::testing::H2Client;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kRobotA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa1";
constexpr const char* kRobotB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb2";
constexpr const char* kAttach = "/robot_pty.PtyService/AttachSession";
constexpr const char* kWatch = "/robot_pty.gateway.v1.Gateway/WatchRobots";
constexpr int kResourceExhausted = 8;

// Metadata of about `bytes` bytes in one value (with `robot` when given).
Headers Big(size_t bytes, const std::string& robot = "") {
  Headers h;
  if (!robot.empty()) h.emplace_back("robot", robot);
  h.emplace_back("x-padding", std::string(bytes, 'p'));
  return h;
}

H2Client::Options Plain(int port) {
  H2Client::Options o;
  o.port = port;
  return o;
}

H2Client::Options Tls(int port, const rpa::testing::TestTls& tls, bool client_certificate) {
  H2Client::Options o;
  o.port = port;
  o.tls = true;
  o.ca_pem = tls.CaPem();
  if (client_certificate) {
    o.cert_pem = tls.CertPem();
    o.key_pem = tls.KeyPem();
  }
  return o;
}

std::unique_ptr<H2Client> Dial(const H2Client::Options& o) {
  std::string error;
  auto c = H2Client::Connect(o, &error);
  EXPECT_NE(c, nullptr) << error;
  return c;
}

// A terminal attach as raw HTTP/2 stream: output is collected as it comes.
class RawAttach {
 public:
  RawAttach(H2Client& c, const Headers& headers, const std::string& session) : c_(c) {
    id_ = c.Open(kAttach, headers);
    PtyMsg m;
    m.set_type(PtyMsg::ATTACH);
    m.set_sessionid(session);
    c.Send(id_, m.SerializeAsString());
  }
  void Type(const std::string& text) {
    PtyMsg m;
    m.set_type(PtyMsg::DATA);
    m.set_data(text);
    c_.Send(id_, m.SerializeAsString());
  }
  // Reads until the output matches; false when the stream ends first or 30 s pass.
  bool WaitFor(const std::string& re) {
    const std::regex pattern(re);
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!std::regex_search(output, pattern)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto bytes = c_.Next(id_, left);
      if (!bytes) return false;
      PtyMsg m;
      if (m.ParseFromString(*bytes) && m.type() == PtyMsg::DATA) output += m.data();
    }
    return true;
  }
  int32_t id() const { return id_; }
  std::string output;

 private:
  H2Client& c_;
  int32_t id_ = 0;
};

// A WatchRobots stream: true once `kind` of robot `id` has come.
bool WatchSees(H2Client& c, int32_t watch, pb::RobotEvent::Kind kind, const std::string& id) {
  for (;;) {
    auto bytes = c.Next(watch, 30s);
    if (!bytes) return false;
    pb::RobotEvent ev;
    if (ev.ParseFromString(*bytes) && ev.kind() == kind && (id.empty() || ev.robot().machine_id() == id)) return true;
  }
}

// The end of a call that should have been refused on its own.
void ExpectRefusedForSize(H2Client& c, int32_t id, const std::string& what,
                          const std::string& limit = "limit of 8192 bytes") {
  auto end = c.WaitEnd(id, 30s);
  ASSERT_TRUE(end) << what << ": no end; connection: " << c.Closed();
  EXPECT_EQ(end->grpc_status, kResourceExhausted) << what << ": " << end->grpc_message;
  EXPECT_NE(end->grpc_message.find(limit), std::string::npos) << what << ": " << end->grpc_message;
  EXPECT_TRUE(c.Alive()) << what << ": " << c.Closed();
}

int CountLines(const std::vector<std::string>& lines, const std::string& re) {
  const std::regex pattern(re);
  int n = 0;
  for (const auto& l : lines) n += std::regex_search(l, pattern) ? 1 : 0;
  return n;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::string CreateSession(PtyService::Stub& pty, const std::string& robot) {
  robot_pty::CreateSessionsRequest req;
  (*req.mutable_envs())["TERM"] = "dumb";
  req.mutable_win()->set_rows(24);
  req.mutable_win()->set_cols(80);
  robot_pty::CreateSessionsResponse resp;
  auto ctx = RobotContext(robot);
  grpc::Status st = pty.CreateSession(ctx.get(), req, &resp);
  EXPECT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
  return resp.sessionid();
}

int PortIn(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

class OversizedMetadataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!rpa::testing::PrivateJournalUsable(&why)) GTEST_SKIP() << why;
    ASSERT_EQ(tls_.Error(), "");
  }
  rpa::testing::TestTls tls_;
};

// On one operator connection: a live attach and a watch; then calls of every
// kind with oversized metadata beside them. Each of those alone fails
// (RESOURCE_EXHAUSTED naming the limit), the attach and the watch go on,
// and the next call on the connection is served.
TEST_F(OversizedMetadataTest, AnOversizedCallEndsAloneOnTheOperatorConnection) {
  rpa::testing::TempDir dir;
  GatewayProcess gw(tls_, dir, {});
  ASSERT_TRUE(gw.ok()) << gw.Output();
  auto channel = InsecureOperatorChannel(gw.OperatorAddress());
  auto stub = pb::Gateway::NewStub(channel);
  auto pty = PtyService::NewStub(channel);
  AgentProcess agent(tls_, kRobotA, "arm", gw.RobotPort());
  ASSERT_TRUE(WaitForRobots(*stub, RobotsAre({kRobotA})));
  const std::string session = CreateSession(*pty, kRobotA);

  auto c = Dial(Plain(PortIn(gw.OperatorAddress())));
  ASSERT_NE(c, nullptr);
  RawAttach attach(*c, {{"robot", kRobotA}}, session);
  attach.Type("echo one-$((40+2))\n");
  ASSERT_TRUE(attach.WaitFor("one-42")) << attach.output << " " << c->Closed();
  const int32_t watch = c->Open(kWatch, {});
  c->Send(watch, pb::WatchRobotsRequest().SerializeAsString(), true);
  ASSERT_TRUE(WatchSees(*c, watch, pb::RobotEvent::SNAPSHOT_DONE, ""));

  struct Case {
    const char* what;
    const char* path;
    Headers headers;
    std::string request;
  };
  robot_pty::CreateSessionsRequest create;
  const std::vector<Case> cases = {
      {"9 KB (the case reported)", "/robot_pty.PtyService/CreateSession", Big(9000, kRobotA),
       create.SerializeAsString()},
      {"just over the limit", "/robot_pty.PtyService/CreateSession", Big(8192 - 69 - 41 + 1, kRobotA),
       create.SerializeAsString()},
      {"an attach", kAttach, Big(9000, kRobotA), ""},
      {"ListRobots", "/robot_pty.gateway.v1.Gateway/ListRobots", Big(9000),
       pb::ListRobotsRequest().SerializeAsString()},
      {"WatchRobots", kWatch, Big(9000), pb::WatchRobotsRequest().SerializeAsString()},
      {"ListAttachments", "/robot_pty.gateway.v1.Gateway/ListAttachments", Big(9000), ""},
      {"reflection", "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo", Big(9000), ""},
      {"many keys", "/robot_pty.PtyService/ListSessions",
       [] {
         Headers h{{"robot", kRobotA}};
         for (int i = 0; i < 300; ++i) h.emplace_back("x-k" + std::to_string(i), "v");
         return h;
       }(),
       ""},
      {"1 MiB", "/robot_pty.PtyService/ListSessions", Big(1 << 20, kRobotA), ""},
  };
  for (const auto& tc : cases) {
    const int32_t id = c->Open(tc.path, tc.headers);
    ASSERT_NE(id, 0) << tc.what;
    c->Send(id, tc.request, true);
    ExpectRefusedForSize(*c, id, tc.what);
  }
  // Just at the limit: served.
  {
    const int32_t id = c->Open("/robot_pty.PtyService/ListSessions", Big(8192 - 69 - 41, kRobotA));
    c->Send(id, "", true);
    auto end = c->WaitEnd(id, 30s);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->grpc_status, 0) << end->grpc_message;
  }

  // The attach and the watch beside them go on.
  attach.Type("echo two-$((40+3))\n");
  EXPECT_TRUE(attach.WaitFor("two-43")) << attach.output << " " << c->Closed();
  BareRobot other(tls_, gw.RobotPort(), kRobotB, "base");
  EXPECT_TRUE(WatchSees(*c, watch, pb::RobotEvent::CONNECTED, kRobotB)) << c->Closed();
  // And a new call on the same connection is served.
  const int32_t list = c->Open("/robot_pty.gateway.v1.Gateway/ListRobots", {});
  c->Send(list, pb::ListRobotsRequest().SerializeAsString(), true);
  auto reply = c->Next(list, 30s);
  ASSERT_TRUE(reply) << c->Closed();
  pb::ListRobotsResponse robots;
  ASSERT_TRUE(robots.ParseFromString(*reply));
  EXPECT_EQ(robots.robots_size(), 2);
  EXPECT_TRUE(c->Alive()) << c->Closed();

  c->Cancel(attach.id());
  c->Cancel(watch);
  auto lines = Messages(gw.Stop());
  EXPECT_EQ(CountLines(lines, "audit: .* code=ResourceExhausted"), static_cast<int>(cases.size())) << Joined(lines);
}

// A robot's tunnel call over --max-identity-bytes (whose default is above
// what gRPC's transport took before) is refused on its own: the tunnel open
// beside it on the same connection stays registered.
TEST_F(OversizedMetadataTest, AnOversizedTunnelCallEndsAloneOnTheRobotConnection) {
  rpa::testing::TempDir dir;
  GatewayProcess gw(tls_, dir, {"--refusal-hold", "100ms"});
  ASSERT_TRUE(gw.ok()) << gw.Output();
  auto stub = pb::Gateway::NewStub(InsecureOperatorChannel(gw.OperatorAddress()));
  auto c = Dial(Tls(gw.RobotPort(), tls_, false));
  ASSERT_NE(c, nullptr);
  const char* kOpen = "/grpctunnel.v1.TunnelService/OpenReverseTunnel";
  const Headers identity = {
      {"hostname", kRobotA}, {"robotname", "arm"}, {"services", R"({"robot_pty.PtyService":"test"})"}};
  const int32_t tunnel = c->Open(kOpen, identity);
  ASSERT_TRUE(WaitForRobots(*stub, RobotsAre({kRobotA})));

  Headers big = {{"hostname", kRobotB}, {"robotname", "base"}, {"services", std::string(20000, 's')}};
  const int32_t oversized = c->Open(kOpen, big);
  ExpectRefusedForSize(*c, oversized, "a tunnel call", "--max-identity-bytes (16384)");
  EXPECT_FALSE(c->WaitEnd(tunnel, 100ms)) << "the tunnel beside it ended";
  EXPECT_TRUE(WaitForRobots(*stub, RobotsAre({kRobotA})));
  EXPECT_TRUE(c->Alive()) << c->Closed();
}

// The audit names how a call ended: an attach its operator cancelled
// (Canceled), a watch that reached its deadline (DeadlineExceeded). And the
// gateway's own reflection, asked in v1alpha, names v1alpha's service.
TEST_F(OversizedMetadataTest, AuditCodesAndReflectionVersions) {
  rpa::testing::TempDir dir;
  GatewayProcess gw(tls_, dir, {});
  ASSERT_TRUE(gw.ok()) << gw.Output();
  auto channel = InsecureOperatorChannel(gw.OperatorAddress());
  auto stub = pb::Gateway::NewStub(channel);
  auto pty = PtyService::NewStub(channel);
  AgentProcess agent(tls_, kRobotA, "arm", gw.RobotPort());
  ASSERT_TRUE(WaitForRobots(*stub, RobotsAre({kRobotA})));
  const std::string session = CreateSession(*pty, kRobotA);

  auto c = Dial(Plain(PortIn(gw.OperatorAddress())));
  ASSERT_NE(c, nullptr);
  // Cancels of live attaches the way some clients cancel (gRPC's for
  // Node): a half-close, then the reset. The gateway sees the operator's
  // input end and decides the call's end ("EOF") before it learns of the
  // cancel; that end never reaches the operator, whose connection takes no
  // more output here, so the cancel is what the audit must name.
  constexpr int kCancels = 3;
  for (int i = 0; i < kCancels; ++i) {
    H2Client::Options stalled = Plain(PortIn(gw.OperatorAddress()));
    stalled.stop_reading_at_64k = true;
    auto s = Dial(stalled);
    ASSERT_NE(s, nullptr);
    RawAttach attach(*s, {{"robot", kRobotA}}, CreateSession(*pty, kRobotA));  // a session of its own
    attach.Type("seq 1 30000\n");
    ASSERT_TRUE(attach.WaitFor("\\n2000\\r?\\n")) << attach.output;
    // The gateway has filled the connection's window: its write waits.
    ASSERT_TRUE(rpa::testing::Eventually([&] { return s->ReceiveWindowLeft() == 0; }))
        << s->ReceiveWindowLeft() << " bytes of window left";
    s->CloseSend(attach.id());
    s->Cancel(attach.id());
    ASSERT_TRUE(s->WaitEnd(attach.id(), 30s));
  }
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 2s);
    auto watch = stub->WatchRobots(&ctx, pb::WatchRobotsRequest());
    pb::RobotEvent ev;
    while (watch->Read(&ev)) {
    }
    EXPECT_EQ(watch->Finish().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  }
  for (const std::string version : {"v1", "v1alpha"}) {
    const int32_t id = c->Open("/grpc.reflection." + version + ".ServerReflection/ServerReflectionInfo", {});
    grpc::reflection::v1::ServerReflectionRequest req;
    req.set_list_services("");
    c->Send(id, req.SerializeAsString(), true);
    auto bytes = c->Next(id, 30s);
    ASSERT_TRUE(bytes) << version;
    grpc::reflection::v1::ServerReflectionResponse resp;
    ASSERT_TRUE(resp.ParseFromString(*bytes));
    std::set<std::string> names;
    for (const auto& s : resp.list_services_response().service()) names.insert(s.name());
    EXPECT_EQ(names, (std::set<std::string>{"grpc.reflection." + version + ".ServerReflection",
                                            "robot_pty.gateway.v1.Gateway"}))
        << version;
  }

  // Each audit line is written as its call is done.
  ASSERT_TRUE(rpa::testing::Eventually([&] {
    return CountLines(Messages(gw.Current()), "method=/robot_pty.gateway.v1.Gateway/WatchRobots code=") >= 1 &&
           CountLines(Messages(gw.Current()), "method=/robot_pty.PtyService/AttachSession code=") >= kCancels;
  }));
  auto lines = Messages(gw.Stop());
  EXPECT_EQ(CountLines(lines, "method=/robot_pty.PtyService/AttachSession code=Canceled"), kCancels) << Joined(lines);
  EXPECT_EQ(CountLines(lines, "method=/robot_pty.gateway.v1.Gateway/WatchRobots code=DeadlineExceeded"), 1)
      << Joined(lines);
}

// Two gateways sharing a registry: the operator's attach to a robot of the
// other gateway is relayed over the connection between them. An oversized
// call beside it is refused by the first gateway (so is one that only the
// relay's own keys would take over the limit); on the peer listener, an
// oversized relayed call ends alone too.
TEST_F(OversizedMetadataTest, AnOversizedCallEndsAloneThroughThePeerRelay) {
  RedisServer redis;
  ASSERT_TRUE(redis.ok());
  rpa::testing::TempDir ca_dir;
  const std::string ca = ca_dir.Write("peer-ca.pem", tls_.CaPem());
  const std::vector<std::string> fleet = {"--registry", redis.Url(), "--peer-listen", "127.0.0.1:0", "--peer-ca", ca};
  rpa::testing::TempDir dir_a, dir_b;
  GatewayProcess a(tls_, dir_a, fleet);
  ASSERT_TRUE(a.ok()) << a.Output();
  GatewayProcess b(tls_, dir_b, fleet);
  ASSERT_TRUE(b.ok()) << b.Output();
  std::smatch m;
  const std::string b_out = Joined(Messages(b.Current()));
  ASSERT_TRUE(std::regex_search(b_out, m, std::regex(R"(peers call this gateway on 127\.0\.0\.1:(\d+))"))) << b_out;
  const int b_peer_port = std::stoi(m[1]);

  auto channel = InsecureOperatorChannel(a.OperatorAddress());
  auto stub = pb::Gateway::NewStub(channel);
  auto pty = PtyService::NewStub(channel);
  AgentProcess agent(tls_, kRobotB, "base", b.RobotPort());
  ASSERT_TRUE(WaitForRobots(*stub, [](const pb::ListRobotsResponse& r) {
    return r.robots_size() == 1 && r.robots(0).machine_id() == kRobotB;
  }));
  const std::string session = CreateSession(*pty, kRobotB);

  {  // The operator's connection to the first gateway.
    auto c = Dial(Plain(PortIn(a.OperatorAddress())));
    ASSERT_NE(c, nullptr);
    RawAttach attach(*c, {{"robot", kRobotB}}, session);
    attach.Type("echo relayed-$((40+2))\n");
    ASSERT_TRUE(attach.WaitFor("relayed-42")) << attach.output << " " << c->Closed();
    const int32_t watch = c->Open(kWatch, {});
    c->Send(watch, pb::WatchRobotsRequest().SerializeAsString(), true);
    ASSERT_TRUE(WatchSees(*c, watch, pb::RobotEvent::SNAPSHOT_DONE, ""));

    const int32_t big = c->Open("/robot_pty.PtyService/ListSessions", Big(9000, kRobotB));
    c->Send(big, "", true);
    ExpectRefusedForSize(*c, big, "9 KB for a robot of the other gateway");
    // Within the limit as sent, over it with the relay's keys (the relaying
    // gateway's address and the operator's name, about 110 bytes).
    const int32_t near = c->Open("/robot_pty.PtyService/ListSessions", Big(8192 - 69 - 41 - 20, kRobotB));
    c->Send(near, "", true);
    ExpectRefusedForSize(*c, near, "within the limit until relayed");
    if (auto end = c->WaitEnd(near, 1s)) {
      EXPECT_NE(end->grpc_message.find("keys that relay it"), std::string::npos) << end->grpc_message;
    }

    attach.Type("echo relayed-$((40+3))\n");
    EXPECT_TRUE(attach.WaitFor("relayed-43")) << attach.output << " " << c->Closed();
    BareRobot other(tls_, a.RobotPort(), kRobotA, "arm");
    EXPECT_TRUE(WatchSees(*c, watch, pb::RobotEvent::CONNECTED, kRobotA)) << c->Closed();
    EXPECT_TRUE(c->Alive()) << c->Closed();
    c->Cancel(attach.id());
    c->Cancel(watch);
  }
  {  // A peer's connection to the second gateway's peer listener (mutual TLS).
    auto c = Dial(Tls(b_peer_port, tls_, true));
    ASSERT_NE(c, nullptr);
    const Headers relayed = {{"robot", kRobotB}, {"rpa-relayed-by", "127.0.0.1:1"}, {"rpa-relayed-for", "alice"}};
    RawAttach attach(*c, relayed, session);
    attach.Type("echo peer-$((40+2))\n");
    ASSERT_TRUE(attach.WaitFor("peer-42")) << attach.output << " " << c->Closed();
    Headers big = relayed;
    big.emplace_back("x-padding", std::string(9000, 'p'));
    const int32_t id = c->Open("/robot_pty.PtyService/ListSessions", big);
    c->Send(id, "", true);
    ExpectRefusedForSize(*c, id, "a relayed call over the limit");
    attach.Type("echo peer-$((40+3))\n");
    EXPECT_TRUE(attach.WaitFor("peer-43")) << attach.output << " " << c->Closed();
    EXPECT_TRUE(c->Alive()) << c->Closed();
    c->Cancel(attach.id());
  }
  auto lines_b = Messages(b.Stop());
  // What the first gateway refused never reached the second.
  EXPECT_EQ(CountLines(lines_b, "method=/robot_pty.PtyService/ListSessions code=ResourceExhausted"), 1)
      << Joined(lines_b);
}

}  // namespace
}  // namespace rpa::gateway::testing
