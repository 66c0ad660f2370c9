// Two gateways sharing one registry in a real redis-server, one real agent
// on gateway B: the time from a keystroke to its echo, typed through B
// (direct) and through A (relayed to B over the peer link). Then a fleet of
// ROBOTS records published by a stand-in for further gateways (a directory
// of its own, as a gateway has): how long until A lists them all, and how
// long A takes to list them (every page). Prints
//   bench NAME ours=VALUE unit=UNIT
// lines like scripts/bench. Run as root (the agent and the gateways run in
// private namespaces with journals of their own):
//   build/debug/bench/multi_gateway_bench [KEYS [ROBOTS]]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "cloud/robot_pty.grpc.pb.h"
#include "gateway/directory.h"
#include "gateway/gateway_fixture.h"
#include "gateway/multi_support.h"

namespace t = rpa::gateway::testing;
using namespace std::chrono_literals;
using robot_pty::PtyMsg;

namespace {

constexpr const char* kRobot = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// Median keystroke-to-echo time in microseconds; -1 on failure.
double EchoP50(robot_pty::PtyService::Stub& pty, const std::string& session, int keys) {
  auto ctx = t::RobotContext(kRobot, 300s);
  auto stream = pty.AttachSession(ctx.get());
  PtyMsg m;
  m.set_type(PtyMsg::ATTACH);
  m.set_sessionid(session);
  if (!stream->Write(m)) return -1;
  std::vector<double> us;
  for (int i = 0; i < keys; ++i) {
    const char key = static_cast<char>('a' + i % 26);
    PtyMsg k;
    k.set_type(PtyMsg::DATA);
    // Every 64 keys the line is cleared (Ctrl-U) first: its echo is read
    // before the timed key goes out.
    if (i % 64 == 0) {
      k.set_data("\x15");
      stream->Write(k);
      stream->Read(&m);
    }
    k.set_data(std::string(1, key));
    const auto start = std::chrono::steady_clock::now();
    if (!stream->Write(k)) return -1;
    for (;;) {
      if (!stream->Read(&m)) return -1;
      if (m.data().find(key) != std::string::npos) break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  ctx->TryCancel();
  while (stream->Read(&m)) {
  }
  (void)stream->Finish();
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

// Every robot A lists, page by page; -1 on failure.
int ListAll(t::pb::Gateway::Stub& gw) {
  int n = 0;
  std::string token;
  do {
    t::pb::ListRobotsRequest req;
    req.set_page_token(token);
    t::pb::ListRobotsResponse resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    if (!gw.ListRobots(&ctx, req, &resp).ok()) return -1;
    n += resp.robots_size();
    token = resp.next_page_token();
  } while (!token.empty());
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int keys = argc > 1 ? std::max(10, std::atoi(argv[1])) : 500;
  const int robots = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10000;
  rpa::testing::TestTls tls;
  if (!tls.Error().empty()) return std::fprintf(stderr, "tls: %s\n", tls.Error().c_str()), 1;
  t::RedisServer redis;
  if (!redis.ok()) return std::fprintf(stderr, "redis-server did not start\n"), 1;
  rpa::testing::TempDir dir_a, dir_b, dir_ca;
  const std::string ca = dir_ca.Write("ca.pem", tls.CaPem());
  const std::vector<std::string> args = {"--registry", redis.Url(), "--peer-listen", "127.0.0.1:0", "--peer-ca", ca};
  t::GatewayProcess a(tls, dir_a, args), b(tls, dir_b, args);
  if (!a.ok() || !b.ok())
    return std::fprintf(stderr, "gateways did not start\n%s%s", a.Output().c_str(), b.Output().c_str()), 1;
  t::AgentProcess agent(tls, kRobot, "bench-robot", b.RobotPort());

  auto ch_a = t::InsecureOperatorChannel(a.OperatorAddress());
  auto ch_b = t::InsecureOperatorChannel(b.OperatorAddress());
  auto gw_a = t::pb::Gateway::NewStub(ch_a);
  if (!t::WaitForRobots(*gw_a, t::RobotsAre({kRobot}))) return std::fprintf(stderr, "robot not listed on A\n"), 1;
  auto pty_a = robot_pty::PtyService::NewStub(ch_a);
  auto pty_b = robot_pty::PtyService::NewStub(ch_b);

  robot_pty::CreateSessionsRequest req;
  (*req.mutable_envs())["TERM"] = "dumb";
  req.mutable_win()->set_rows(24);
  req.mutable_win()->set_cols(80);
  robot_pty::CreateSessionsResponse resp;
  auto ctx = t::RobotContext(kRobot);
  if (!pty_b->CreateSession(ctx.get(), req, &resp).ok()) return std::fprintf(stderr, "no session\n"), 1;

  // Warm both paths (connections, the peer channel), then measure.
  EchoP50(*pty_b, resp.sessionid(), 20);
  EchoP50(*pty_a, resp.sessionid(), 20);
  const double direct = EchoP50(*pty_b, resp.sessionid(), keys);
  const double relayed = EchoP50(*pty_a, resp.sessionid(), keys);
  std::printf("bench fleet_echo_p50_direct ours=%.0f unit=us\n", direct);
  std::printf("bench fleet_echo_p50_peer_relay ours=%.0f unit=us\n", relayed);
  std::printf("bench fleet_echo_p50_relay_cost ours=%.0f unit=us\n", relayed - direct);
  if (direct < 0 || relayed < 0) return 1;

  // The fleet: `robots` more robots published under another owner.
  rpa::gateway::RedisDirectoryOptions o;
  o.url = redis.Url();
  o.owner = "127.0.0.1:1";  // nobody listens there; only listing is measured
  {
    // Signed with the gateways' own key: entries the gateways believe.
    std::unique_ptr<rpa::gateway::EntrySigner> signer;
    std::unique_ptr<rpa::gateway::EntryVerifier> verifier;
    if (rpa::gateway::EntrySigner::Create(tls.CertPem(), tls.KeyPem(), &signer) ||
        rpa::gateway::EntryVerifier::Create(tls.CaPem(), {}, &verifier)) {
      return std::fprintf(stderr, "cannot sign entries\n"), 1;
    }
    o.signer = std::move(signer);
    o.verifier = std::move(verifier);
  }
  std::unique_ptr<rpa::gateway::FleetDirectory> others;
  if (rpa::gateway::StartRedisDirectory(o, &others)) return 1;
  const auto now = std::chrono::system_clock::now();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < robots; ++i) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", i + 1);
    others->Publish({id, "robot-" + std::to_string(i), "ipv4:10.0.0.1:1", "{}", now, {}, nullptr});
  }
  int listed = 0;
  const auto deadline = start + 120s;
  while ((listed = ListAll(*gw_a)) < robots + 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  const double seen_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (listed < robots + 1) return std::fprintf(stderr, "A lists %d of %d robots\n", listed, robots + 1), 1;
  std::vector<double> ms;
  for (int i = 0; i < 20; ++i) {
    const auto s = std::chrono::steady_clock::now();
    if (ListAll(*gw_a) != robots + 1) return 1;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("bench fleet_publish_until_listed_%d ours=%.0f unit=ms\n", robots, seen_ms);
  std::printf("bench fleet_list_all_%d_p50 ours=%.1f unit=ms\n", robots + 1, ms[ms.size() / 2]);
  return 0;
}
