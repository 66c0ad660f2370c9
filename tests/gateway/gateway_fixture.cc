#include "gateway/gateway_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace rpa::gateway::testing {
GatewayProcess::GatewayProcess(const rpa::testing::TestTls& tls, const rpa::testing::TempDir& dir,
                               const std::vector<std::string>& args) {
  std::vector<std::string> argv = {std::string(RPA_BUILD_DIR) + "/src/gateway/robot-pty-gateway",
                                   "--cert",
                                   dir.Write("gateway.pem", tls.CertPem()),
                                   "--key",
                                   dir.Write("gateway.key", tls.KeyPem()),
                                   "--robot-listen",
                                   "127.0.0.1:0",
                                   "--operator-listen",
                                   "127.0.0.1:0"};
  argv.insert(argv.end(), args.begin(), args.end());
  proc_ = rpa::testing::StartWithPrivateJournal({}, argv);
  static const std::regex kLines(R"(robot listener on (127\.0\.0\.1:(\d+))\noperator listener on (127\.0\.0\.1:\d+)\n)");
  std::smatch m;
  std::string out;
  proc_->proc().WaitForOutput(
      [&](const std::string& o, const std::string&) {
        out = o;
        return std::regex_search(out, m, kLines);
      },
      30s);
  if (std::regex_search(out, m, kLines)) {
    robot_address_ = m[1];
    robot_port_ = std::stoi(m[2]);
    operator_address_ = m[3];
  }
}

GatewayProcess::~GatewayProcess() {
  if (proc_) proc_->Finish();
}

std::string GatewayProcess::Output() const { return proc_->proc().Out() + proc_->proc().Err(); }

rpa::testing::PrivateJournalRun GatewayProcess::Stop() {
  auto run = proc_->Finish();
  proc_.reset();
  return run;
}

AgentProcess::AgentProcess(const rpa::testing::TestTls& tls, const std::string& machine_id,
                           const std::string& hostname, int gateway_port) {
  const std::string conf = dir_.Write("conf", "[tunnel]\nHost = localhost:" + std::to_string(gateway_port) + "\n");
  rpa::testing::PrivateJournalOptions opts;
  opts.binds = {{dir_.Write("ca.pem", tls.CaPem()), "/etc/ssl/certs/ca-certificates.crt"},
                {dir_.Write("machine-id", machine_id + "\n"), "/etc/machine-id"}};
  opts.hostname = hostname;
  proc_ = rpa::testing::StartWithPrivateJournal(opts,
                                                {std::string(RPA_BUILD_DIR) + "/src/agent/robot-pty-agent", "-c", conf});
}

AgentProcess::~AgentProcess() {
  if (proc_) proc_->Finish();
}

rpa::testing::PrivateJournalRun AgentProcess::Stop() {
  auto run = proc_->Finish();
  proc_.reset();
  return run;
}

BareRobot::BareRobot(const rpa::testing::TestTls& tls, int gateway_port, const std::string& machine_id,
                     const std::string& name) {
  grpc::SslCredentialsOptions o;
  o.pem_root_certs = tls.CaPem();
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(gateway_port), grpc::SslCredentials(o));
  stub_ = grpctunnel::v1::TunnelService::NewStub(channel);
  ctx_.AddMetadata("hostname", machine_id);
  ctx_.AddMetadata("robotname", name);
  ctx_.AddMetadata("services", R"({"robot_pty.PtyService":"test"})");
  ctx_.set_deadline(std::chrono::system_clock::now() + 60s);
  stream_ = stub_->OpenReverseTunnel(&ctx_);
  stream_->WaitForInitialMetadata();
}

BareRobot::~BareRobot() {
  if (!finished_) {
    ctx_.TryCancel();
    (void)Wait();
  }
}

grpc::Status BareRobot::Wait() {
  grpctunnel::v1::ClientToServer frame;
  while (stream_->Read(&frame)) {
  }
  finished_ = true;
  grpc::Status st = stream_->Finish();
  stream_.reset();  // as a robot does: its side of the call goes too
  return st;
}

std::vector<std::string> Messages(const rpa::testing::PrivateJournalRun& run) {
  std::vector<std::string> out;
  for (const auto& e : run.Native()) {
    auto it = e.find("MESSAGE");
    if (it != e.end()) out.push_back(it->second);
  }
  return out;
}

std::shared_ptr<grpc::Channel> InsecureOperatorChannel(const std::string& address) {
  return grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
}

std::unique_ptr<grpc::ClientContext> RobotContext(const std::string& robot, std::chrono::milliseconds timeout) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  if (!robot.empty()) ctx->AddMetadata("robot", robot);
  ctx->set_deadline(std::chrono::system_clock::now() + timeout);
  return ctx;
}

bool WaitForRobots(pb::Gateway::Stub& stub, const std::function<bool(const pb::ListRobotsResponse&)>& pred,
                   pb::ListRobotsResponse* last) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  pb::ListRobotsResponse resp;
  while (std::chrono::steady_clock::now() < deadline) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    resp.Clear();
    if (stub.ListRobots(&ctx, pb::ListRobotsRequest(), &resp).ok() && pred(resp)) {
      if (last) *last = resp;
      return true;
    }
    // Polling interval of a condition wait bounded by the deadline above.
    std::this_thread::sleep_for(20ms);
  }
  if (last) *last = resp;
  return false;
}

std::function<bool(const pb::ListRobotsResponse&)> RobotsAre(std::vector<std::string> ids) {
  return [ids = std::move(ids)](const pb::ListRobotsResponse& r) {
    std::vector<std::string> got;
    for (const auto& robot : r.robots()) got.push_back(robot.machine_id());
    return got == ids;
  };
}

}  // namespace rpa::gateway::testing
