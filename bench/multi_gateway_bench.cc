// Two gateways sharing one registry in a real redis-server, one real agent
// on gateway B: the time from a keystroke to its echo, typed through B
// (direct) and through A (relayed to B over the peer link). Prints
//   bench NAME ours=VALUE unit=UNIT
// lines like scripts/bench. Run as root (the agent and the gateways run in
// private namespaces with journals of their own):
//   build/debug/bench/multi_gateway_bench [KEYS]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "cloud/robot_pty.grpc.pb.h"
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

}  // namespace

int main(int argc, char** argv) {
  const int keys = argc > 1 ? std::max(10, std::atoi(argv[1])) : 500;
  rpa::testing::TestTls tls;
  if (!tls.Error().empty()) return std::fprintf(stderr, "tls: %s\n", tls.Error().c_str()), 1;
  t::RedisServer redis;
  if (!redis.ok()) return std::fprintf(stderr, "redis-server did not start\n"), 1;
  rpa::testing::TempDir dir_a, dir_b, dir_ca;
  const std::string ca = dir_ca.Write("ca.pem", tls.CaPem());
  const std::vector<std::string> args = {"--registry", redis.Url(), "--peer-listen", "127.0.0.1:0", "--peer-ca", ca};
  t::GatewayProcess a(tls, dir_a, args), b(tls, dir_b, args);
  if (!a.ok() || !b.ok()) return std::fprintf(stderr, "gateways did not start\n%s%s", a.Output().c_str(), b.Output().c_str()), 1;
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
  return direct < 0 || relayed < 0 ? 1 : 0;
}
