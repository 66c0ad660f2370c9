// The browser pages in a real headless Chromium (driven by puppeteer-core,
// tests/web/browser_test.cjs) against the real gateway with --web-listen
// and a real agent, with a gRPC operator attached to the same session as
// the page: sign-in (a wrong token refused), the robot list, a terminal
// (typing, reading the buffer, window sizes), the shared screen with the
// gRPC operator, a gateway restart the page reconnects through, refused
// cross-origin requests and WebSockets, and a recording played.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "gateway_fixture.h"
#include "support/process.h"

namespace rpa::gateway::testing {
namespace {

using robot_pty::PtyService;

const std::string kRobot = "cafe0000000000000000000000000035";
const std::string kToken = "0123456789abcdef0123456789abcdef01234567";

// A port the kernel picked and let go: the restarted gateway listens on
// the same ones, where the agent and the page find it again.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

TEST(WebBrowserTest, PagesTerminalsSharingReconnectAndRecordings) {
  std::string why;
  if (!rpa::testing::PrivateJournalUsable(&why)) GTEST_SKIP() << why;
  const std::string web_dir = std::string(RPA_SOURCE_DIR) + "/web";
  if (!std::filesystem::exists("/usr/bin/chromium") ||
      !std::filesystem::exists(web_dir + "/node_modules/puppeteer-core")) {
    GTEST_SKIP() << "chromium or the pages' npm packages are missing (scripts/setup installs them)";
  }
  rpa::testing::TestTls tls;
  ASSERT_EQ(tls.Error(), "");
  rpa::testing::TempDir dir;
  const std::string records = dir.path() + "/records";
  const std::string work = dir.path() + "/browser";
  std::filesystem::create_directories(work);
  const int robot_port = FreePort(), operator_port = FreePort(), web_port = FreePort();
  ASSERT_TRUE(robot_port && operator_port && web_port);
  const std::vector<std::string> args = {"--robot-listen",    "127.0.0.1:" + std::to_string(robot_port),
                                         "--operator-listen", "127.0.0.1:" + std::to_string(operator_port),
                                         "--web-listen",      "127.0.0.1:" + std::to_string(web_port),
                                         "--operator-tokens", dir.Write("tokens", "alice " + kToken + "\n"),
                                         "--record-dir",      records,
                                         "--operator-stall",  "2s"};
  auto gateway = std::make_unique<GatewayProcess>(tls, dir, args);
  ASSERT_TRUE(gateway->ok()) << gateway->Output();
  AgentProcess agent(tls, kRobot, "robot-web", robot_port);

  grpc::SslCredentialsOptions o;
  o.pem_root_certs = tls.CertPem();
  auto channel = grpc::CreateChannel(gateway->OperatorAddress(), grpc::SslCredentials(o));
  auto pty = PtyService::NewStub(channel);
  const std::vector<std::pair<std::string, std::string>> bearer = {{"authorization", "Bearer " + kToken}};
  // The session, made as the CLI makes one; the robot has to have dialled in.
  std::string session;
  for (auto deadline = std::chrono::steady_clock::now() + 60s; session.empty();) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the robot did not register";
    robot_pty::CreateSessionsRequest req;
    (*req.mutable_envs())["TERM"] = "xterm-256color";
    robot_pty::CreateSessionsResponse resp;
    auto ctx = RobotContext(kRobot, 5s);
    ctx->AddMetadata("authorization", "Bearer " + kToken);
    if (pty->CreateSession(ctx.get(), req, &resp).ok()) {
      session = resp.sessionid();
    } else {
      std::this_thread::sleep_for(100ms);
    }
  }
  std::string session_hex;
  for (unsigned char c : session) {
    static const char* kHex = "0123456789abcdef";
    session_hex += kHex[c >> 4];
    session_hex += kHex[c & 15];
  }

  // The gRPC operator on the same session: once the page's command has
  // shown, it types one of its own, which the page must see.
  OperatorAttach cli(*pty, kRobot, session, bearer);
  std::atomic<bool> cli_saw{false};
  std::thread cli_thread([&] {
    if (cli.WaitFor("[^0-9]42\r\n")) {
      cli_saw = true;
      cli.Type("echo cli-$((3*5))\n");
    }
  });

  std::vector<std::string> env = {"WEB_URL=https://127.0.0.1:" + std::to_string(web_port),
                                  "TOKEN=" + kToken,
                                  "ROBOT=" + kRobot,
                                  "SESSION=" + session_hex,
                                  "WORK=" + work,
                                  "NODE_PATH=" + web_dir + "/node_modules"};
  if (const char* shot = getenv("RPA_WEB_SCREENSHOT")) env.push_back(std::string("SCREENSHOT=") + shot);
  auto node = rpa::testing::Process::Start(
      {"/usr/bin/node", std::string(RPA_SOURCE_DIR) + "/tests/web/browser_test.cjs"}, {.env = env});
  ASSERT_TRUE(node->started());
  // The script asks for the gateway's restart through a file, and is told
  // of it through another.
  bool restarted = false;
  const auto deadline = std::chrono::steady_clock::now() + 240s;
  while (node->Running() && std::chrono::steady_clock::now() < deadline) {
    if (!restarted && std::filesystem::exists(work + "/restart-request")) {
      restarted = true;
      const auto first = gateway->Stop();
      EXPECT_EQ(first.result.exitCode, 0) << first.result.out << first.result.err;  // sanitizers' reports
      gateway = std::make_unique<GatewayProcess>(tls, dir, args);
      ASSERT_TRUE(gateway->ok()) << gateway->Output();
      std::ofstream(work + "/restart-done") << "1";
      if (getenv("VERBOSE")) {
        std::cerr << "restarted:\n";
        (void)system(("ss -ltnp | grep :" + std::to_string(web_port) +
                      " >&2; curl -sk -o /dev/null -w \"curl %{http_code}\\\\n\" https://127.0.0.1:" +
                      std::to_string(web_port) + "/signin >&2")
                         .c_str());
        for (const auto& m : Messages(gateway->Current())) std::cerr << m << "\n";
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  const auto result = node->Wait(10s);
  cli_thread.join();
  EXPECT_TRUE(cli_saw) << cli.output;
  EXPECT_TRUE(restarted);
  EXPECT_TRUE(result.exited && result.exitCode == 0) << "browser test:\n" << result.out << result.err;
  // Nothing of the terminal's content in the gateway's log.
  const auto run = gateway->Stop();
  if (getenv("VERBOSE")) {
    for (const auto& m : Messages(run)) std::cerr << "gateway: " << m << "\n";
    std::cerr << "gateway exit: " << run.result.exitCode << " " << run.result.out << run.result.err << "\n";
  }
  for (const auto& m : Messages(run)) EXPECT_EQ(m.find("after-"), std::string::npos) << m;
  EXPECT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
}

}  // namespace
}  // namespace rpa::gateway::testing
