// scrollback_bench: what a gateway pays for sessions kept while nobody is
// attached (their output read into the scroll-back), with the real gateway
// and a real agent.
//
// N sessions each get a job that waits, then writes BYTES to its terminal;
// every operator detaches before the jobs start. Measured on the gateway:
//   - resident memory per kept session, idle (nothing written yet) and with
//     its scroll-back full (BYTES above --scrollback);
//   - CPU while the kept sessions sit idle (percent of one core);
//   - CPU per MB it reads into scroll-back while nobody is attached, and the
//     time until every job has ended.
// Figures are printed as "figure NAME ours VALUE UNIT"; notes go to
// standard error.
//
//   scrollback_bench [SESSIONS [BYTES]]     (default 50 sessions, 2000000 bytes)

#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cloud/robot_pty.grpc.pb.h"
#include "gateway/gateway_fixture.h"

namespace t = rpa::gateway::testing;
using namespace std::chrono_literals;
using robot_pty::PtyMsg;

namespace {

constexpr const char* kRobot = "cccccccccccccccccccccccccccccc5b";

void Figure(const char* name, double value, const char* unit) {
  std::printf("figure %s ours %.3f %s\n", name, value, unit);
  std::fflush(stdout);
}

long Rss(const t::GatewayProcess& gw) {
  int threads = 0;
  long rss = 0;
  return gw.Usage(&threads, &rss) ? rss : -1;
}

double Cpu(const t::GatewayProcess& gw) {
  double s = 0;
  return gw.CpuSeconds(&s) ? s : -1;
}

// Starts the job in a new session and detaches; false on failure.
bool StartDetachedJob(robot_pty::PtyService::Stub& pty, const std::string& go, const std::string& done, long bytes) {
  robot_pty::CreateSessionsRequest req;
  (*req.mutable_envs())["TERM"] = "dumb";
  req.mutable_win()->set_rows(24);
  req.mutable_win()->set_cols(80);
  robot_pty::CreateSessionsResponse resp;
  auto cctx = t::RobotContext(kRobot, 60s);
  if (!pty.CreateSession(cctx.get(), req, &resp).ok()) return false;
  auto ctx = t::RobotContext(kRobot, 120s);
  auto stream = pty.AttachSession(ctx.get());
  PtyMsg m;
  m.set_type(PtyMsg::ATTACH);
  m.set_sessionid(resp.sessionid());
  if (!stream->Write(m)) return false;
  std::string out;
  while (out.find("$ ") == std::string::npos && out.find("# ") == std::string::npos) {
    if (!stream->Read(&m)) return false;
    out += m.data();
  }
  PtyMsg k;
  k.set_type(PtyMsg::DATA);
  k.set_data("until [ -e " + go + " ]; do sleep 0.2; done; head -c " + std::to_string(bytes) +
             " /dev/zero | tr '\\0' x; touch " + done + "\n");
  if (!stream->Write(k)) return false;
  out.clear();
  while (out.find("touch " + done) == std::string::npos) {  // the echo: the shell has the line
    if (!stream->Read(&m)) return false;
    out += m.data();
  }
  stream->WritesDone();
  while (stream->Read(&m)) {
  }
  (void)stream->Finish();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int sessions = argc > 1 ? std::atoi(argv[1]) : 50;
  const long bytes = argc > 2 ? std::atol(argv[2]) : 2000000;
  std::string why;
  if (!rpa::testing::PrivateJournalUsable(&why)) {
    std::fprintf(stderr, "scrollback_bench: %s\n", why.c_str());
    return 1;
  }
  rpa::testing::TestTls tls;
  rpa::testing::TempDir dir;
  t::GatewayProcess gw(tls, dir, {});
  if (!gw.ok()) {
    std::fprintf(stderr, "gateway did not start: %s\n", gw.Output().c_str());
    return 1;
  }
  t::AgentProcess agent(tls, kRobot, "bench-robot", gw.RobotPort());
  auto channel = t::InsecureOperatorChannel(gw.OperatorAddress());
  auto gws = t::pb::Gateway::NewStub(channel);
  auto pty = robot_pty::PtyService::NewStub(channel);
  if (!t::WaitForRobots(*gws, t::RobotsAre({kRobot}))) {
    std::fprintf(stderr, "the agent did not connect\n");
    return 1;
  }
  std::this_thread::sleep_for(1s);
  const long rss0 = Rss(gw);
  const std::string go = dir.path() + "/go";
  for (int i = 0; i < sessions; ++i) {
    if (!StartDetachedJob(*pty, go, dir.path() + "/done-" + std::to_string(i), bytes)) {
      std::fprintf(stderr, "session %d failed\n", i);
      return 1;
    }
  }
  std::this_thread::sleep_for(2s);
  const long rss1 = Rss(gw);
  const double idle0 = Cpu(gw);
  std::this_thread::sleep_for(10s);
  const double idle1 = Cpu(gw);
  std::fprintf(stderr, "%d sessions kept, idle: RSS %ld -> %ld KiB\n", sessions, rss0, rss1);

  const auto start = std::chrono::steady_clock::now();
  const double busy0 = Cpu(gw);
  (void)!std::fopen(go.c_str(), "w");
  for (int i = 0; i < sessions; ++i) {
    const std::string done = dir.path() + "/done-" + std::to_string(i);
    while (!std::filesystem::exists(done)) std::this_thread::sleep_for(50ms);
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::this_thread::sleep_for(2s);  // the last output reaches the hubs
  const double busy1 = Cpu(gw);
  const long rss2 = Rss(gw);
  std::fprintf(stderr, "jobs done in %.1f s; RSS %ld KiB\n", took, rss2);

  const double mb = static_cast<double>(sessions) * static_cast<double>(bytes) / 1e6;
  Figure("kept_session_rss_idle", static_cast<double>(rss1 - rss0) / sessions, "KiB");
  Figure("kept_session_rss_full", static_cast<double>(rss2 - rss0) / sessions, "KiB");
  Figure("kept_sessions_idle_cpu", 100.0 * (idle1 - idle0) / 10.0, "%");
  Figure("kept_output_cpu_per_mb", 1000.0 * (busy1 - busy0) / mb, "ms/MB");
  Figure("kept_output_rate", mb / took, "MB/s");
  return 0;
}
