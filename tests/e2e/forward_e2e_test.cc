// A robot's local services reached through the whole chain: the real
// gateway, the real agent in a network namespace of the test's own (its
// loopback is the robot's "localhost"), a real sshd and a Python HTTP
// server listening only there, and the real `robot-pty nc` / `forward`
// used by the real ssh, scp, rsync and curl on the test's side.
//
// The agent reaches the gateway through a relay of the test: a listener
// made inside the namespace (by a thread that entered it) whose
// connections the test carries to the gateway's port on its own loopback.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/gateway_fixture.h"
#include "support/eventually.h"
#include "support/private_journal.h"
#include "support/process.h"
#include "support/test_tls.h"

namespace rpa {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gateway::testing::GatewayProcess;
using rpa::testing::Eventually;
using rpa::testing::Process;
using rpa::testing::ProcessResult;
using rpa::testing::RunProcess;

const std::string kCli = RPA_BUILD_DIR "/src/cli/robot-pty";
const std::string kAgent = RPA_BUILD_DIR "/src/agent/robot-pty-agent";
constexpr const char* kMachineID = "f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0";
constexpr const char* kRobot = "fwd-robot";

std::string randomBytes(size_t n) {
  std::string s(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(s.data() + got, n - got, 0);
    if (r > 0) got += static_cast<size_t>(r);
  }
  return s;
}

void writeFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// Carries connections made to a listener inside a network namespace to a
// port on the test's loopback. Threads: one accepting, two per connection.
class NetnsRelay {
 public:
  NetnsRelay(const std::string& netns, int targetPort) : target_(targetPort) {
    // Only this short-lived thread enters the namespace; the socket it
    // makes stays in it.
    std::thread([&] {
      int ns = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return;
      ::close(ns);
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 16) == 0 &&
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        listen_ = fd;
        port_ = ntohs(a.sin_port);
      } else {
        ::close(fd);
      }
    }).join();
    if (listen_ >= 0) accepter_ = std::thread([this] { run(); });
  }
  ~NetnsRelay() {
    stop_ = true;
    if (accepter_.joinable()) accepter_.join();
    {
      std::lock_guard lk(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : pumps_) t.join();
    for (int fd : fds_) ::close(fd);
    if (listen_ >= 0) ::close(listen_);
  }
  int port() const { return port_; }  // inside the namespace, on 127.0.0.1

 private:
  void run() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int in = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) continue;
      int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(target_));
      if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(in);
        ::close(out);
        continue;
      }
      std::lock_guard lk(mu_);
      fds_.push_back(in);
      fds_.push_back(out);
      pumps_.emplace_back([in, out] { pump(in, out); });
      pumps_.emplace_back([in, out] { pump(out, in); });
    }
  }
  static void pump(int from, int to) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(from, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        off += w;
      }
    }
    ::shutdown(to, SHUT_WR);
  }

  int target_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  std::mutex mu_;
  std::vector<int> fds_;            // guarded by mu_
  std::vector<std::thread> pumps_;  // guarded by mu_ (joined after the accepter)
};

class ForwardE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!rpa::testing::PrivateJournalUsable(&why)) GTEST_SKIP() << why;
    for (const char* tool :
         {"/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/scp", "/usr/bin/ssh-keygen", "/usr/bin/rsync", "/usr/bin/curl",
          "/usr/bin/python3", "/usr/bin/nsenter", "/usr/bin/unshare", "/usr/sbin/ip"})
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
    ASSERT_EQ(tls_.Error(), "");
    d_ = dir_.path();

    // The robot's network: a namespace of our own with its loopback up.
    netns_ = d_ + "/netns";
    writeFile(netns_, "");
    ASSERT_EQ(run({"/usr/bin/unshare", "--net=" + netns_, "/bin/true"}).exitCode, 0);
    netnsMounted_ = true;
    ASSERT_EQ(inNetns({"/usr/sbin/ip", "link", "set", "lo", "up"}).exitCode, 0);

    gateway_ = std::make_unique<GatewayProcess>(tls_, dir_, std::vector<std::string>{});
    ASSERT_TRUE(gateway_->ok()) << gateway_->Output();
    relay_ = std::make_unique<NetnsRelay>(netns_, gateway_->RobotPort());
    ASSERT_NE(relay_->port(), 0);
    StartAgent();

    // sshd on the robot's loopback only (port 22 of our own namespace).
    ASSERT_EQ(run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d_ + "/host_key"}).exitCode, 0);
    ASSERT_EQ(run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d_ + "/id"}).exitCode, 0);
    fs::copy_file(d_ + "/id.pub", d_ + "/authorized_keys");
    fs::create_directories("/run/sshd");  // sshd's privilege separation directory
    writeFile(d_ + "/sshd_config", "Port 22\nListenAddress 127.0.0.1\nHostKey " + d_ +
                                       "/host_key\nAuthorizedKeysFile " + d_ +
                                       "/authorized_keys\nPidFile none\nUsePAM no\nStrictModes no\n"
                                       "PermitRootLogin yes\nPasswordAuthentication no\n"
                                       "KbdInteractiveAuthentication no\nSubsystem sftp "
                                       "/usr/lib/openssh/sftp-server\nLogLevel ERROR\n");
    sshd_ = Process::Start(
        {"/usr/bin/nsenter", "--net=" + netns_, "/usr/sbin/sshd", "-D", "-e", "-f", d_ + "/sshd_config"});
    fs::create_directories(d_ + "/www");
    web_ = Process::Start({"/usr/bin/nsenter", "--net=" + netns_, "/usr/bin/python3", "-m", "http.server", "8000",
                           "--bind", "127.0.0.1", "--directory", d_ + "/www"});
    for (int port : {22, 8000})
      ASSERT_TRUE(Eventually(
          [&] {
            return inNetns({"/bin/bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port)}).exitCode == 0;
          },
          30s, 50ms))
          << "nothing listens on the robot's port " << port << ": " << sshd_->Err() << web_->Err();
  }

  void TearDown() override {
    if (agent_) agent_->Finish();
    sshd_.reset();
    web_.reset();
    relay_.reset();
    gateway_.reset();
    if (netnsMounted_) ::umount2(netns_.c_str(), MNT_DETACH);
  }

  void StartAgent() {
    const std::string conf =
        dir_.Write("agent.conf", "[tunnel]\nHost = localhost:" + std::to_string(relay_->port()) + "\n");
    rpa::testing::PrivateJournalOptions opts;
    opts.binds = {{dir_.Write("ca.pem", tls_.CaPem()), "/etc/ssl/certs/ca-certificates.crt"},
                  {dir_.Write("machine-id", std::string(kMachineID) + "\n"), "/etc/machine-id"}};
    opts.hostname = kRobot;
    agent_ = rpa::testing::StartWithPrivateJournal(opts, {"/usr/bin/nsenter", "--net=" + netns_, kAgent, "-c", conf});
    ASSERT_TRUE(Eventually([&] { return Cli({"robots"}).out.find(kRobot) != std::string::npos; }, 60s, 100ms))
        << "the agent did not connect";
  }

  ProcessResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 60s) {
    return RunProcess(argv, {}, timeout);
  }
  ProcessResult inNetns(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/usr/bin/nsenter", "--net=" + netns_});
    return run(argv);
  }
  std::string cliWords() { return kCli + " --gateway " + gateway_->OperatorAddress() + " --connect-timeout 120"; }
  ProcessResult Cli(std::vector<std::string> args, std::chrono::milliseconds timeout = 60s) {
    std::vector<std::string> argv = {kCli, "--gateway", gateway_->OperatorAddress()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, {}, timeout);
  }
  // The session ids the robot lists.
  size_t SessionCount() {
    auto r = Cli({"sessions", kRobot});
    size_t lines = 0;
    for (char c : r.out) lines += c == '\n';
    return lines > 0 ? lines - 1 : 0;  // less the header
  }
  // ssh's options for the robot: our key, our known hosts, robot-pty nc.
  std::vector<std::string> sshOptions() {
    return {"-F", "/dev/null",
            "-i", d_ + "/id",
            "-o", "UserKnownHostsFile=" + d_ + "/known_hosts",
            "-o", "StrictHostKeyChecking=accept-new",
            "-o", "BatchMode=yes",
            "-o", "LogLevel=ERROR",
            "-o", "ProxyCommand=" + cliWords() + " nc %h localhost 22"};
  }
  std::string sshCommandLine() {
    std::string s = "/usr/bin/ssh";
    for (const auto& o : sshOptions()) s += " '" + o + "'";
    return s;
  }

  rpa::testing::TestTls tls_;
  rpa::testing::TempDir dir_;
  std::string d_, netns_;
  bool netnsMounted_ = false;
  std::unique_ptr<GatewayProcess> gateway_;
  std::unique_ptr<NetnsRelay> relay_;
  std::unique_ptr<rpa::testing::PrivateJournalProcess> agent_;
  std::unique_ptr<Process> sshd_, web_;
};

// ssh, scp (20 MB each way, byte-exact) and rsync, all through
// ProxyCommand='robot-pty nc %h localhost 22'. Each ssh is one link and one
// session, closed when it ends.
TEST_F(ForwardE2E, SshScpAndRsyncThroughNc) {
  std::vector<std::string> ssh = {"/usr/bin/ssh"};
  for (const auto& o : sshOptions()) ssh.push_back(o);
  ssh.insert(ssh.end(), {std::string("root@") + kRobot, "uname -a"});
  auto u = run(ssh, 180s);
  ASSERT_EQ(u.exitCode, 0) << u.err;
  EXPECT_NE(u.out.find("Linux"), std::string::npos) << u.out;

  const std::string up = randomBytes(20 << 20), down = randomBytes(20 << 20);
  writeFile(d_ + "/up.bin", up);
  writeFile(d_ + "/robot-down.bin", down);
  std::vector<std::string> scp = {"/usr/bin/scp", "-q"};
  for (const auto& o : sshOptions()) scp.push_back(o);
  auto upload = scp, download = scp;
  upload.insert(upload.end(), {d_ + "/up.bin", std::string("root@") + kRobot + ":" + d_ + "/robot-up.bin"});
  download.insert(download.end(), {std::string("root@") + kRobot + ":" + d_ + "/robot-down.bin", d_ + "/down.bin"});
  const auto t0 = std::chrono::steady_clock::now();
  auto ru = run(upload, 240s);
  const auto t1 = std::chrono::steady_clock::now();
  auto rd = run(download, 240s);
  const auto t2 = std::chrono::steady_clock::now();
  ASSERT_EQ(ru.exitCode, 0) << ru.err;
  ASSERT_EQ(rd.exitCode, 0) << rd.err;
  EXPECT_TRUE(rpa::testing::ReadFile(d_ + "/robot-up.bin") == up) << "the upload differs";
  EXPECT_TRUE(rpa::testing::ReadFile(d_ + "/down.bin") == down) << "the download differs";
  std::cerr << "scp of 20 MB: up " << std::chrono::duration<double>(t1 - t0).count() << " s, down "
            << std::chrono::duration<double>(t2 - t1).count() << " s\n";

  // rsync of a small tree (names with blanks, a nested directory, modes).
  fs::create_directories(d_ + "/tree/sub dir/deeper");
  writeFile(d_ + "/tree/a.txt", "alpha\n");
  writeFile(d_ + "/tree/sub dir/b.bin", randomBytes(100000));
  writeFile(d_ + "/tree/sub dir/deeper/c", "");
  fs::permissions(d_ + "/tree/a.txt", fs::perms::owner_read | fs::perms::owner_exec);
  auto rs = run({"/usr/bin/rsync", "-a", "-e", sshCommandLine(), d_ + "/tree/",
                 std::string("root@") + kRobot + ":" + d_ + "/robot-tree/"},
                180s);
  ASSERT_EQ(rs.exitCode, 0) << rs.err;
  auto diff = run({"/usr/bin/diff", "-r", d_ + "/tree", d_ + "/robot-tree"});
  EXPECT_EQ(diff.exitCode, 0) << diff.out;
  EXPECT_EQ(fs::status(d_ + "/robot-tree/a.txt").permissions(), fs::status(d_ + "/tree/a.txt").permissions());

  EXPECT_TRUE(Eventually([&] { return SessionCount() == 0; }, 30s, 100ms)) << Cli({"sessions", kRobot}).out;
}

// forward to the robot's HTTP server: ten curls in parallel through the
// forwarded port, each byte-exact; a line per connection; Ctrl-C ends it.
TEST_F(ForwardE2E, ForwardServesHttpToParallelClients) {
  const std::string page = randomBytes(2 << 20);
  writeFile(d_ + "/www/page.bin", page);
  auto fwd = Process::Start({kCli, "--gateway", gateway_->OperatorAddress(), "--connect-timeout", "120", "forward",
                             kRobot, "0:localhost:8000"});
  static const std::regex kListen(R"(forward: 127\.0\.0\.1:(\d+) -> fwd-robot localhost:8000\n)");
  int port = 0;
  ASSERT_TRUE(fwd->WaitForOutput(
      [&](const std::string&, const std::string& e) {
        std::smatch m;
        if (!std::regex_search(e, m, kListen)) return false;
        port = std::stoi(m[1]);
        return true;
      },
      60s))
      << fwd->Err();

  constexpr int kClients = 10;
  std::vector<std::unique_ptr<Process>> curls;
  for (int i = 0; i < kClients; ++i)
    curls.push_back(
        Process::Start({"/usr/bin/curl", "-sS", "--max-time", "240", "-o", d_ + "/got" + std::to_string(i) + ".bin",
                        "http://127.0.0.1:" + std::to_string(port) + "/page.bin"}));
  for (int i = 0; i < kClients; ++i) {
    auto r = curls[i]->Wait(250s);
    EXPECT_EQ(r.exitCode, 0) << "curl " << i << ": " << r.err;
    EXPECT_TRUE(rpa::testing::ReadFile(d_ + "/got" + std::to_string(i) + ".bin") == page) << "curl " << i;
  }
  ASSERT_TRUE(fwd->WaitForOutput(
      [&](const std::string&, const std::string& e) {
        size_t n = 0;
        for (size_t at = 0; (at = e.find("] closed: ", at)) != std::string::npos; ++at) ++n;
        return n == kClients;
      },
      60s))
      << fwd->Err();
  EXPECT_TRUE(Eventually([&] { return SessionCount() == 0; }, 30s, 100ms));
  fwd->Signal(SIGINT);
  auto r = fwd->Wait(60s);
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

// What the robot cannot reach ends nc with the reason, status 1 and no
// session left; so does the robot leaving while a link is open.
TEST_F(ForwardE2E, FailuresEndWithAMessageAndLeaveNoSession) {
  struct Case {
    std::string host, port, want;
  };
  const std::vector<Case> cases = {
      {"localhost", "1", "cannot connect to localhost:1: connection refused"},
      {"no-such-host.invalid", "22", "cannot connect to no-such-host.invalid:22: unknown host"},
  };
  for (const auto& c : cases) {
    auto r = Cli({"--connect-timeout", "120", "nc", kRobot, c.host, c.port}, 150s);
    EXPECT_EQ(r.exitCode, 1) << c.host;
    EXPECT_NE(r.err.find(std::string("robot-pty: nc: ") + kRobot + ": " + c.want), std::string::npos) << r.err;
    EXPECT_EQ(SessionCount(), 0u) << c.host;
  }

  // The robot leaves mid-link: its agent stops while sshd's banner is in.
  auto nc = Process::Start(
      {kCli, "--gateway", gateway_->OperatorAddress(), "--connect-timeout", "120", "nc", kRobot, "localhost", "22"});
  ASSERT_TRUE(
      nc->WaitForOutput([](const std::string& o, const std::string&) { return o.rfind("SSH-2.0-", 0) == 0; }, 150s))
      << nc->Err();
  ASSERT_EQ(SessionCount(), 1u);
  agent_->Finish();
  agent_.reset();
  auto r = nc->Wait(60s);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find(std::string("robot-pty: nc: ") + kRobot + ": the link to localhost:22 was lost: "),
            std::string::npos)
      << r.err;
  // Back again, the robot has no session of that link.
  StartAgent();
  EXPECT_EQ(SessionCount(), 0u) << Cli({"sessions", kRobot}).out;
}

}  // namespace
}  // namespace rpa
