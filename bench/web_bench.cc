// The browser path against the CLI's on one gateway and one real agent:
// the time from a keystroke to its echo through a gRPC AttachSession (the
// CLI's path) and through the page (headless Chromium, xterm.js, the
// WebSocket; bench/web_bench.cjs), then the time the page takes to render
// BYTES of output, with the gateway's resident memory sampled meanwhile.
// Prints
//   bench NAME ours=VALUE unit=UNIT
// lines like scripts/bench. Run as root after scripts/setup:
//   build/release/bench/web_bench [KEYS [MEGABYTES]]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "cloud/robot_pty.grpc.pb.h"
#include "gateway/gateway_fixture.h"
#include "support/process.h"

namespace t = rpa::gateway::testing;
using namespace std::chrono_literals;
using robot_pty::PtyMsg;

namespace {

constexpr const char* kRobot = "cafe00000000000000000000000be4c1";

std::vector<double> CliEcho(robot_pty::PtyService::Stub& pty, const std::string& session, int keys) {
  auto ctx = t::RobotContext(kRobot, 300s);
  auto stream = pty.AttachSession(ctx.get());
  PtyMsg m;
  m.set_type(PtyMsg::ATTACH);
  m.set_sessionid(session);
  std::vector<double> us;
  if (!stream->Write(m)) return us;
  for (int i = 0; i < keys; ++i) {
    const char key = static_cast<char>('a' + i % 26);
    PtyMsg k;
    k.set_type(PtyMsg::DATA);
    if (i % 64 == 0) {
      k.set_data("\x15");
      stream->Write(k);
      stream->Read(&m);
    }
    k.set_data(std::string(1, key));
    const auto start = std::chrono::steady_clock::now();
    if (!stream->Write(k)) return us;
    for (;;) {
      if (!stream->Read(&m)) return us;
      if (m.data().find(key) != std::string::npos) break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  ctx->TryCancel();
  while (stream->Read(&m)) {
  }
  stream->Finish();
  return us;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  const int keys = argc > 1 ? atoi(argv[1]) : 500;
  const int megabytes = argc > 2 ? atoi(argv[2]) : 50;
  rpa::testing::TestTls tls;
  rpa::testing::TempDir dir;
  t::GatewayProcess gateway(tls, dir, {"--web-listen", "127.0.0.1:0"});
  if (!gateway.ok()) {
    fprintf(stderr, "gateway did not start: %s\n", gateway.Output().c_str());
    return 1;
  }
  std::string web;
  for (const auto& m : t::Messages(gateway.Current())) {
    const size_t at = m.find("browser pages on https://");
    if (at != std::string::npos) web = m.substr(at + 17, m.find(' ', at + 25) - at - 17);
  }
  t::AgentProcess agent(tls, kRobot, "bench-web", gateway.RobotPort());
  auto pty = robot_pty::PtyService::NewStub(t::InsecureOperatorChannel(gateway.OperatorAddress()));
  std::string session;
  for (auto deadline = std::chrono::steady_clock::now() + 60s; session.empty();) {
    if (std::chrono::steady_clock::now() > deadline) return 1;
    robot_pty::CreateSessionsRequest req;
    (*req.mutable_envs())["TERM"] = "xterm-256color";
    robot_pty::CreateSessionsResponse resp;
    auto ctx = t::RobotContext(kRobot, 5s);
    if (pty->CreateSession(ctx.get(), req, &resp).ok())
      session = resp.sessionid();
    else
      std::this_thread::sleep_for(100ms);
  }
  std::string hex;
  for (unsigned char c : session) {
    static const char* kHex = "0123456789abcdef";
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  std::this_thread::sleep_for(1s);  // the login scripts
  const auto cli = CliEcho(*pty, session, keys);
  printf("bench web_cli_echo_p50 ours=%.0f unit=us\nbench web_cli_echo_p99 ours=%.0f unit=us\n", Percentile(cli, 0.5),
         Percentile(cli, 0.99));
  fflush(stdout);

  std::atomic<bool> done{false};
  long max_rss = 0;
  std::thread sampler([&] {
    while (!done) {
      int threads = 0;
      long rss = 0;
      if (gateway.Usage(&threads, &rss)) max_rss = std::max(max_rss, rss);
      std::this_thread::sleep_for(50ms);
    }
  });
  int threads0 = 0;
  long rss0 = 0;
  gateway.Usage(&threads0, &rss0);
  auto node =
      rpa::testing::Process::Start({"/usr/bin/node", std::string(RPA_SOURCE_DIR) + "/bench/web_bench.cjs"},
                                   {.env = {"WEB_URL=" + web, "ROBOT=" + std::string(kRobot), "SESSION=" + hex,
                                            "KEYS=" + std::to_string(keys), "MEGABYTES=" + std::to_string(megabytes),
                                            "NODE_PATH=" + std::string(RPA_SOURCE_DIR) + "/web/node_modules"}});
  const auto r = node->Wait(600s);
  done = true;
  sampler.join();
  printf("%s", r.out.c_str());
  printf("bench web_gateway_rss_before ours=%ld unit=KiB\nbench web_gateway_rss_max ours=%ld unit=KiB\n", rss0,
         max_rss);
  if (!r.exited || r.exitCode != 0) {
    fprintf(stderr, "%s", r.err.c_str());
    return 1;
  }
  return 0;
}
