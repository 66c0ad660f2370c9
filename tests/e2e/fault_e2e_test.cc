// Faults around the real agent, with real processes: the gateway killed and
// restarted, the TCP connection cut mid-frame, a path that silently drops
// everything, a tunnel ended while an attach is stuck writing to a terminal
// that takes no input, journald stopped and started
// again, a shell killed under an attach, thousands of sessions coming and
// going, and a caller that stops reading a flooding terminal. The agent
// survives each (under the sanitizers, a memory fault would end it), dials
// again, keeps its sessions and gives back what it took.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "cloud/robot_pty.grpc.pb.h"
#include "e2e/e2e_fixture.h"
#include "gateway/gateway_fixture.h"
#include "google/protobuf/empty.pb.h"
#include "support/operator_attach.h"

namespace rpa::e2e {
namespace {

namespace gw = rpa::gateway::testing;

// Under AddressSanitizer freed memory is held in a quarantine of up to
// 256 MiB before it is reused, which would read as growth; memory checks run
// the agent with a small quarantine (use-after-free is still caught within
// it).
std::vector<std::string> MemoryCheckEnv() {
#if defined(__SANITIZE_ADDRESS__)
  return {"ASAN_OPTIONS=quarantine_size_mb=4:thread_local_quarantine_size_kb=64"};
#else
  return {};
#endif
}

using FaultE2ETest = AgentTest;

// ---------------------------------------------------------------------------
// The gateway dies (SIGKILL) during an attach and comes back on its port.

// An operator's attach through the gateway, with the generated stub.
using rpa::testing::OperatorAttach;

TEST(GatewayFaultE2ETest, GatewayKilledAndRestartedOnItsPortFindsTheSessionAndItsOutput) {
  std::string why;
  if (!rpa::testing::PrivateJournalUsable(&why)) GTEST_SKIP() << why;
  rpa::testing::TestTls tls;
  ASSERT_EQ(tls.Error(), "");
  rpa::testing::TempDir dir;
  constexpr const char* kRobot = "cccccccccccccccccccccccccccccc03";

  auto gateway = std::make_unique<gw::GatewayProcess>(tls, dir, std::vector<std::string>{});
  ASSERT_TRUE(gateway->ok()) << gateway->Output();
  const int port = gateway->RobotPort();
  gw::AgentProcess agent(tls, kRobot, "robot-c", port);
  auto stubs = [](const std::string& address) {
    auto ch = gw::InsecureOperatorChannel(address);
    return std::make_pair(gw::pb::Gateway::NewStub(ch), robot_pty::PtyService::NewStub(ch));
  };
  auto [gw1, pty1] = stubs(gateway->OperatorAddress());
  ASSERT_TRUE(gw::WaitForRobots(*gw1, gw::RobotsAre({kRobot})));

  robot_pty::CreateSessionsRequest req;
  (*req.mutable_envs())["TERM"] = "dumb";
  // Wide enough that the typed line comes back unbroken.
  req.mutable_win()->set_rows(24);
  req.mutable_win()->set_cols(400);
  robot_pty::CreateSessionsResponse created;
  {
    auto ctx = gw::RobotContext(kRobot);
    ASSERT_TRUE(pty1->CreateSession(ctx.get(), req, &created).ok());
  }
  const std::string id = created.sessionid();
  const std::string written = dir.path() + "/marker-written";

  OperatorAttach before(*pty1, kRobot, id);
  // The marker comes three seconds later, when nobody is attached; the file
  // tells the test that it has been written.
  before.Type("sleep 3; echo marker-$((40+2)); : > " + written + "\n");
  ASSERT_TRUE(before.WaitFor("sleep 3")) << before.output;

  const pid_t gwPid = FindDescendant(::getpid(), "robot-pty-gateway");
  ASSERT_GT(gwPid, 0);
  ASSERT_EQ(::kill(gwPid, SIGKILL), 0);
  EXPECT_FALSE(before.WaitFor("never printed"));
  EXPECT_FALSE(before.Finish().ok());
  EXPECT_EQ(before.output.find("marker-42"), std::string::npos);
  (void)gateway->Stop();
  gateway.reset();

  // Same robot port; the operator port is new.
  gateway = std::make_unique<gw::GatewayProcess>(
      tls, dir, std::vector<std::string>{"--robot-listen", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(gateway->ok()) << gateway->Output();
  ASSERT_EQ(gateway->RobotPort(), port);
  auto [gw2, pty2] = stubs(gateway->OperatorAddress());
  ASSERT_TRUE(gw::WaitForRobots(*gw2, gw::RobotsAre({kRobot})));

  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(written); }, 30s));
  {
    auto ctx = gw::RobotContext(kRobot);
    robot_pty::ListSessionsResponse list;
    ASSERT_TRUE(pty2->ListSessions(ctx.get(), google::protobuf::Empty(), &list).ok());
    ASSERT_EQ(list.activesessions_size(), 1);
    EXPECT_EQ(list.activesessions(0).sessionid(), id);
  }
  OperatorAttach after(*pty2, kRobot, id);
  EXPECT_TRUE(after.WaitFor("marker-42")) << after.output;
  after.Type("echo again-$((5+5))\n");
  EXPECT_TRUE(after.WaitFor("again-10")) << after.output;
  (void)after.Finish();

  auto run = agent.Stop();
  // The agent ran until it was stopped: it neither crashed nor gave up.
  EXPECT_TRUE(run.result.exited && run.result.exitCode == 128 + SIGTERM) << run.result.err.substr(0, 2000);
  int serving = 0;
  for (const auto& m : gw::Messages(run)) serving += m.find(" Serving ") != std::string::npos;
  EXPECT_GE(serving, 2);
}

// ---------------------------------------------------------------------------
// The TCP connection reset while the shell floods the tunnel.

// A TCP proxy on loopback between the agent and the tunnel server. Cut()
// resets every connection it carries (SO_LINGER 0, then close: RST both
// ways); Blackhole() makes every connection it carries a dead path: both
// sockets stay open, but every segment that reaches them is dropped before
// TCP sees it (a socket filter), so nothing is acknowledged or answered and
// nothing more is passed on. New connections are carried as before.
// A dead path sends nothing either way: the proxy first stops passing data
// on and waits until its peers have acknowledged everything it sent them.
// Otherwise its own TCP would go on retransmitting an unacknowledged
// segment for minutes, and every copy that reaches the agent counts there
// as a sign of life that restarts its keep-alive.
class TcpProxy {
 public:
  explicit TcpProxy(int upstreamPort) : upstream_(upstreamPort) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "proxy: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(a.sin_port);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~TcpProxy() {
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    acceptor_.join();
    Cut();
    for (auto& t : pumps_) t.join();
    ::close(listen_);
    ::close(stop_);
  }
  int port() const { return port_; }
  // Resets every live connection; returns how many it reset.
  int Cut() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& c : conns_) {
      if (c->cut.exchange(true)) continue;
      uint64_t one = 1;
      (void)!::write(c->wake, &one, sizeof one);
      ++n;
    }
    return n;
  }
  // Turns every live connection into a dead path; returns how many.
  int Blackhole() {
    // A classic BPF program that keeps 0 bytes of every packet: drop all.
    static sock_filter dropAll[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
    sock_fprog prog{1, dropAll};
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& c : conns_) {
      if (c->cut.load() || c->blackholed.exchange(true)) continue;
      uint64_t one = 1;
      (void)!::write(c->wake, &one, sizeof one);
      auto unacknowledged = [&] {
        int total = 0;
        for (int fd : {c->a, c->b}) {
          int queued = 0;
          if (::ioctl(fd, SIOCOUTQ, &queued) == 0) total += queued;
        }
        return total;
      };
      if (!Eventually([&] { return c->parked.load() && unacknowledged() == 0; }, 10s)) {
        ADD_FAILURE() << "the proxy's peers did not take what it sent: " << unacknowledged() << " bytes";
      }
      for (int fd : {c->a, c->b}) {
        if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0) {
          ADD_FAILURE() << "SO_ATTACH_FILTER: " << std::strerror(errno);
        }
      }
      ++n;
    }
    return n;
  }
  // Bytes carried from the agent to the server so far.
  uint64_t Upstream() const { return up_.load(); }

 private:
  // The wake descriptor lives as long as the Conn, so a Cut racing the
  // connection's own end never writes to a closed (or reused) descriptor.
  struct Conn {
    ~Conn() {
      if (wake >= 0) ::close(wake);
    }
    int a = -1, b = -1, wake = -1;
    std::atomic<bool> cut{false};
    std::atomic<bool> blackholed{false};
    std::atomic<bool> parked{false};  // the pump passes nothing on any more
  };

  void acceptLoop() {
    for (;;) {
      pollfd p[2] = {{listen_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      int a = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (a < 0) continue;
      int b = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in u{};
      u.sin_family = AF_INET;
      u.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      u.sin_port = htons(static_cast<uint16_t>(upstream_));
      if (::connect(b, reinterpret_cast<sockaddr*>(&u), sizeof u) != 0) {
        ::close(a);
        ::close(b);
        continue;
      }
      auto c = std::make_shared<Conn>();
      c->a = a;
      c->b = b;
      c->wake = ::eventfd(0, EFD_CLOEXEC);
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      pumps_.emplace_back([this, c] { pump(*c); });
    }
  }

  // Copies both ways until either side ends or the connection is cut; then
  // resets both sides. A blackholed connection is only held open until cut.
  void pump(Conn& c) {
    char buf[65536];
    for (;;) {
      if (c.blackholed.load()) {
        c.parked = true;
        pollfd w = {c.wake, POLLIN, 0};
        while (!c.cut.load()) {
          (void)::poll(&w, 1, -1);
          uint64_t v;
          (void)!::read(c.wake, &v, sizeof v);
        }
        break;
      }
      pollfd p[3] = {{c.a, POLLIN, 0}, {c.b, POLLIN, 0}, {c.wake, POLLIN, 0}};
      if (::poll(p, 3, -1) < 0) continue;
      if (c.cut.load()) break;
      if (p[2].revents) continue;  // blackholed
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!p[i].revents) continue;
        const int from = i == 0 ? c.a : c.b, to = i == 0 ? c.b : c.a;
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n <= 0) {
          done = true;
          break;
        }
        if (i == 0) up_ += static_cast<uint64_t>(n);
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
          if (w <= 0) {
            done = true;
            break;
          }
          off += w;
        }
      }
      if (done) break;
    }
    linger reset{1, 0};
    ::setsockopt(c.a, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::setsockopt(c.b, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(c.a);
    ::close(c.b);
    c.cut = true;
  }

  const int upstream_;
  int listen_ = -1, stop_ = -1, port_ = 0;
  std::thread acceptor_;
  std::atomic<uint64_t> up_{0};
  std::mutex mu_;
  std::vector<std::shared_ptr<Conn>> conns_;  // guarded by mu_
  std::vector<std::thread> pumps_;            // guarded by mu_
};

TEST_F(FaultE2ETest, ConnectionResetMidFrameUnderLoadLeavesTheAgentAndItsSessions) {
  TcpProxy proxy(server_->port());
  ASSERT_GT(proxy.port(), 0);
  AgentOptions o;
  o.port = proxy.port();
  StartAgent(o);
  const pid_t pid = AgentPid();
  ASSERT_GT(pid, 0);

  auto first = WaitTunnel();
  ASSERT_NE(first, nullptr) << agent_->proc().Err();
  const std::string quiet = CreateSession(first->tunnel());
  const std::string flooding = CreateSession(first->tunnel());
  {
    Attach a(first->tunnel(), flooding);
    a.Type("yes flood-line-of-some-length\n");
    ASSERT_TRUE(a.Drain(4 << 20, 60s));
    // Mid-stream: the tunnel is busy with the flood when both sides are reset.
    // Reading on keeps the flood flowing (an unread attach would stop the
    // tunnel once the windows on the way are full).
    const uint64_t before = proxy.Upstream();
    ASSERT_TRUE(Eventually(
        [&] {
          if (!a.Drain(64 << 10)) return false;
          return proxy.Upstream() > before + (256 << 10);
        },
        60s));
    EXPECT_EQ(proxy.Cut(), 1);
    EXPECT_NE(a.Finish().status(), nullptr);
  }

  auto second = WaitTunnel(first->Seq() + 1);
  ASSERT_NE(second, nullptr) << "the agent did not dial again";
  EXPECT_EQ(AgentPid(), pid);
  auto ids = ListSessions(second->tunnel());
  std::sort(ids.begin(), ids.end());
  auto want = std::vector<std::string>{quiet, flooding};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
  {
    // The flood is still running into the terminal; stop it and talk.
    Attach a(second->tunnel(), flooding);
    a.Type("\x03");
    a.Type("echo calm-$((2*21))\n");
    EXPECT_TRUE(a.WaitFor("calm-42", 60s)) << a.output.substr(a.output.size() > 2000 ? a.output.size() - 2000 : 0);
  }
  {
    Attach a(second->tunnel(), quiet);
    a.Type("echo quiet-$((1+2))\n");
    EXPECT_TRUE(a.WaitFor("quiet-3")) << a.output;
  }
  auto run = FinishAgent();
  EXPECT_TRUE(run.result.exited && run.result.exitCode == 128 + SIGTERM) << run.result.err.substr(0, 3000);
}

// ---------------------------------------------------------------------------
// A path that silently drops everything (a NAT entry gone, a cable pulled).

TEST_F(FaultE2ETest, APathThatAnswersNothingEndsThePassAndTheAgentDialsAgain) {
  TcpProxy proxy(server_->port());
  ASSERT_GT(proxy.port(), 0);
  AgentOptions o;
  o.port = proxy.port();
  StartAgent(o);
  auto first = WaitTunnel();
  ASSERT_NE(first, nullptr) << agent_->proc().Err();
  const std::string id = CreateSession(first->tunnel());

  // The tunnel is idle when the path dies: only the agent's keep-alive can
  // notice (it would otherwise wait forever). It gives up about a minute
  // after the proxy last answered, and dials a new connection, which the
  // proxy carries again. The wait leaves room for a busy machine.
  const auto dropped = Clock::now();
  ASSERT_EQ(proxy.Blackhole(), 1);
  auto second = server_->tunnels().WaitForTunnel(first->Seq() + 1, dropped + 120s);
  if (second == nullptr) {
    // The agent's sockets with their timers, and where its threads wait.
    const std::string pid = std::to_string(AgentPid());
    std::cout
        << testing::RunProcess({"/usr/bin/ss", "-tnoie", "dport", "=", ":" + std::to_string(proxy.port())}, {}, 10s).out
        << testing::RunProcess({"/usr/bin/gdb", "-p", pid, "-batch", "-ex", "thread apply all bt 12"}, {}, 60s).out;
    // What the agent did meanwhile, with the journal's times.
    std::string lines;
    for (const auto& e : FinishAgent().Native()) {
      auto t = e.find("__REALTIME_TIMESTAMP");
      lines += (t != e.end() ? t->second : "?") + " " + e.at("MESSAGE");
    }
    FAIL() << "no new tunnel within 120 s of the drop; the agent's journal:\n" << lines;
  }
  std::cout << "[ dead path] new tunnel "
            << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - dropped).count()
            << " s after the drop\n";
  EXPECT_EQ(ListSessions(second->tunnel()), std::vector<std::string>{id});

  auto run = FinishAgent();
  std::vector<std::string> errors;
  for (const auto& e : run.Native()) {
    if (e.at("MESSAGE").find("[ERROR]") != std::string::npos) errors.push_back(e.at("MESSAGE"));
  }
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
  EXPECT_TRUE(
      std::regex_search(errors[0], std::regex(R"(^\d+ \[ERROR\] TunnelServer error:  rpc error: code = Unavailable )")))
      << errors[0];
}

// ---------------------------------------------------------------------------
// A pass ends while an attach's input is stuck in a write to a terminal that
// takes no input: the pass's connection closes all the same.

// Whether a TCP connection from local port `local` to port `remote` on
// loopback is ESTABLISHED, as the kernel's socket tables show it.
bool Established(int local, int remote) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, from, to, state;
      fields >> slot >> from >> to >> state;
      auto port = [](const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1), nullptr, 16); };
      if (port(from) == local && port(to) == remote && state == "01") return true;
    }
  }
  return false;
}

TEST_F(FaultE2ETest, APassClosesItsConnectionWhileAnAttachIsStuckWritingToItsTerminal) {
  StartAgent(tls_.CaPem());
  auto first = WaitTunnel();
  ASSERT_NE(first, nullptr) << agent_->proc().Err();
  // The agent's end of the connection, from the peer address the server saw.
  const std::string peer = first->Peer();
  const int agentPort = std::stoi(peer.substr(peer.rfind(':') + 1));
  ASSERT_TRUE(Established(agentPort, server_->port())) << peer;

  const std::string id = CreateSession(first->tunnel());
  Attach a(first->tunnel(), id);
  // The shell hands its terminal to a program that never reads it.
  a.Type("stty raw -echo; echo TTY=$(tty)=; exec sleep 100000\n");
  ASSERT_TRUE(a.WaitFor("TTY=/dev/pts/[0-9]+=")) << a.output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(a.output, m, std::regex("TTY=(/dev/pts/[0-9]+)=")));
  const int slave = ::open(m[1].str().c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0) << m[1] << ": " << std::strerror(errno);

  // A 100 KB paste: more than the terminal's input buffer and the pending
  // input the kernel holds for it, so the agent's write blocks. Shown by a
  // full input buffer.
  a.Type(std::string(100 * 1024, 'p'));
  EXPECT_TRUE(Eventually([&] {
    int queued = 0;
    return ::ioctl(slave, FIONREAD, &queued) == 0 && queued >= 4000;
  }));
  ::close(slave);

  first->End({rpc::Code::kUnavailable, "tunnel cut by the test", {}});
  EXPECT_TRUE(Eventually([&] { return !Established(agentPort, server_->port()); }, 1s))
      << "the ended pass's connection (local port " << agentPort << ") is still open";

  // The agent goes on: a new pass, the session still there.
  auto second = WaitTunnel(first->Seq() + 1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(ListSessions(second->tunnel()), std::vector<std::string>{id});
}

// ---------------------------------------------------------------------------
// journald goes away and comes back while the agent runs.

TEST_F(FaultE2ETest, AJournalRestartedWhileTheAgentRunsGetsItsLaterLines) {
  StartAgent(tls_.CaPem());
  auto first = WaitTunnel();
  ASSERT_NE(first, nullptr);
  const std::string ctl = "/bin/bash " + rpa::testing::PrivateJournalScript();

  ASSERT_EQ(InAgentNamespace(ctl + " --journald-stop"), 0);
  first->End({rpc::Code::kInternal, "reset while the journal is away", {}});
  auto second = WaitTunnel(first->Seq() + 1);
  ASSERT_NE(second, nullptr);
  ListSessions(second->tunnel());

  ASSERT_EQ(InAgentNamespace(ctl + " --journald-start"), 0);
  second->End({rpc::Code::kInternal, "reset once the journal is back", {}});
  auto third = WaitTunnel(second->Seq() + 1);
  ASSERT_NE(third, nullptr);
  const std::string id = CreateSession(third->tunnel());
  ASSERT_TRUE(CloseSession(third->tunnel(), id).ok());

  auto run = FinishAgent();
  std::vector<std::string> msgs;
  for (const auto& e : run.Native()) msgs.push_back(e.at("MESSAGE"));
  auto count = [&](const std::string& re) {
    return std::count_if(msgs.begin(), msgs.end(),
                         [&](const std::string& m) { return std::regex_search(m, std::regex(re)); });
  };
  // Pass 1 and pass 3 reached the journal; pass 2 was logged while it was away.
  EXPECT_EQ(count(R"(\[INFO\] Serving )"), 2);
  EXPECT_EQ(count(R"(\[INFO\] localhost:\d+ Connected )"), 2);
  EXPECT_EQ(count("reset while the journal is away"), 0);
  EXPECT_EQ(count(R"(\[ERROR\] TunnelServer error:  .*reset once the journal is back)"), 1);
  EXPECT_EQ(count(R"(\[INFO\] PTY\([0-9a-f-]{36}\) Closed )"), 1);
  // The lines that found no journal were reported, not written elsewhere.
  EXPECT_NE(run.result.err.find("Failed to fire hook"), std::string::npos) << run.result.err;
  EXPECT_EQ(run.result.err.find("Serving"), std::string::npos) << run.result.err;
}

// ---------------------------------------------------------------------------
// A shell killed under an attach.

TEST_F(FaultE2ETest, AShellKilledUnderAnAttachEndsTheAttachAndTheSession) {
  StartAgent(tls_.CaPem());
  auto tunnel = WaitTunnel();
  ASSERT_NE(tunnel, nullptr);
  auto& t = tunnel->tunnel();
  const pid_t pid = AgentPid();
  ASSERT_GT(pid, 0);
  const std::string id = CreateSession(t);
  const std::string other = CreateSession(t);
  Attach a(t, id);
  a.Type("echo alive-$((3+4))\n");
  ASSERT_TRUE(a.WaitFor("alive-7")) << a.output;

  // The agent has two shells; the one to kill says its PID (in the agent's
  // PID namespace), which /proc/PID/status shows as the last NSpid field.
  a.Type("echo shell-pid-$$-end\n");
  ASSERT_TRUE(a.WaitFor(R"(shell-pid-\d+-end)")) << a.output;
  std::smatch said;
  ASSERT_TRUE(std::regex_search(a.output, said, std::regex(R"(shell-pid-(\d+)-end)")));
  pid_t victim = -1;
  for (pid_t s : Children(pid)) {
    std::ifstream status("/proc/" + std::to_string(s) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("NSpid:") && line.substr(line.find_last_of(" \t") + 1) == said[1].str()) victim = s;
    }
  }
  ASSERT_GT(victim, 0) << a.output;
  ASSERT_EQ(::kill(victim, SIGKILL), 0);

  rpc::Error err = a.Finish();
  ASSERT_NE(err.status(), nullptr) << err.Text();
  EXPECT_EQ(err.status()->code, rpc::Code::kUnknown);
  EXPECT_EQ(err.status()->message, "read /dev/ptmx: input/output error");
  EXPECT_EQ(ListSessions(t), std::vector<std::string>{other});
  // Reaped: only the other shell is left.
  EXPECT_TRUE(Eventually([&] { return Children(pid).size() == 1; })) << Children(pid).size();

  auto entries = StopAgent();
  std::vector<std::string> msgs;
  for (const auto& e : entries) msgs.push_back(e.at("MESSAGE"));
  EXPECT_TRUE(std::any_of(msgs.begin(), msgs.end(), [](const std::string& m) {
    return std::regex_search(
        m, std::regex(R"(PTY\([0-9a-f-]{36}\) Output read fail: read /dev/ptmx: input/output error)"));
  }));
}

// ---------------------------------------------------------------------------
// Thousands of sessions later, the agent holds what it held at the start.

TEST_F(FaultE2ETest, SessionsThatComeAndGoGiveBackDescriptorsThreadsChildrenAndMemory) {
  AgentOptions o;
  o.env = MemoryCheckEnv();
  StartAgent(o);
  auto tunnel = WaitTunnel();
  ASSERT_NE(tunnel, nullptr);
  auto& t = tunnel->tunnel();
  const pid_t pid = AgentPid();
  ASSERT_GT(pid, 0);

  // One session's life: create, attach, talk, CLOSE.
  auto cycle = [&](int n, bool talk) {
    const std::string id = CreateSession(t);
    Attach a(t, id);
    if (talk) {
      a.Type("echo cycle-$((" + std::to_string(n) + "+100000))\n");
      EXPECT_TRUE(a.WaitFor("cycle-" + std::to_string(n + 100000))) << a.output;
    }
    a.Close();
    rpc::Error err = a.Finish();
    EXPECT_TRUE(err.status() && err.status()->message == "EOF") << err.Text();
  };
  // Many attaches at once, each with traffic.
  auto concurrent = [&](int count) {
    std::vector<std::string> ids;
    std::vector<std::unique_ptr<Attach>> attaches;
    for (int i = 0; i < count; ++i) ids.push_back(CreateSession(t));
    for (const auto& id : ids) attaches.push_back(std::make_unique<Attach>(t, id));
    for (int i = 0; i < count; ++i) attaches[i]->Type("echo many-$((" + std::to_string(i) + "+5000))\n");
    for (int i = 0; i < count; ++i) {
      EXPECT_TRUE(attaches[i]->WaitFor("many-" + std::to_string(i + 5000))) << attaches[i]->output;
    }
    for (auto& a : attaches) a->Close();
    for (auto& a : attaches) (void)a->Finish();
  };
  // The first sessions warm up what the process keeps for later (gRPC's
  // threads, allocator caches).
  for (int i = 0; i < 20; ++i) cycle(i, true);
  concurrent(10);
  ASSERT_TRUE(Eventually([&] { return UsageOf(pid).children == 0; }));
  const Usage base = UsageOf(pid);

  constexpr int kCycles = 1000, kWorkers = 4;
  std::vector<std::future<void>> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.push_back(std::async(std::launch::async, [&, w] {
      for (int i = w; i < kCycles; i += kWorkers) cycle(i, i % 10 == 0);
    }));
  }
  for (auto& f : workers) f.get();
  concurrent(50);
  EXPECT_TRUE(ListSessions(t).empty());

  Usage now;
  // Handler threads and shells end a little after their calls: wait for it.
  // gRPC starts and ends a few threads of its own as it likes, so the count
  // may also end below where it started.
  EXPECT_TRUE(Eventually(
      [&] {
        now = UsageOf(pid);
        return now.fds <= base.fds && now.threads <= base.threads && now.children == 0;
      },
      30s))
      << "start: " << base << "\nnow:   " << now;
  // Memory: a plain build ends within a megabyte of where it started (about
  // 0.6 MB measured), so a leak of 4 kB per session shows. Under the
  // sanitizers the shadow of every new thread's stack and the allocator's
  // per-thread caches stay resident (about 16 MB measured, most of it from
  // the 150 threads of the concurrent attaches). ThreadSanitizer keeps the
  // access history of all of it and never gives it back, so its build checks
  // descriptors, threads and children only.
#if defined(__SANITIZE_THREAD__)
  constexpr long kRssSlackKb = -1;
#elif defined(__SANITIZE_ADDRESS__)
  constexpr long kRssSlackKb = 32 * 1024;
#else
  constexpr long kRssSlackKb = 4 * 1024;
#endif
  if (kRssSlackKb >= 0) {
    EXPECT_LE(now.rss_kb, base.rss_kb + kRssSlackKb) << "start: " << base << "\nnow:   " << now;
  }
  std::cout << "[ usage    ] start: " << base << "; after " << kCycles << " cycles and 50 attaches: " << now << "\n";
}

// ---------------------------------------------------------------------------
// A caller that stops reading a terminal that floods.

TEST_F(FaultE2ETest, ACallerThatStopsReadingAFloodKeepsTheAgentsMemoryFlat) {
  AgentOptions o;
  o.env = MemoryCheckEnv();
  StartAgent(o);
  auto tunnel = WaitTunnel();
  ASSERT_NE(tunnel, nullptr);
  auto& t = tunnel->tunnel();
  const pid_t pid = AgentPid();
  ASSERT_GT(pid, 0);

  const std::string id = CreateSession(t);
  Attach a(t, id);
  a.Type("tr '\\0' x < /dev/zero\n");
  ASSERT_TRUE(a.Drain(8 << 20, 60s));

  // Nobody reads now. Every buffer on the way fills within moments; after
  // that the agent's memory must stay where it is.
  std::vector<long> rss;
  for (int i = 0; i < 8; ++i) {
    rss.push_back(UsageOf(pid).rss_kb);
    // Sampling interval of a measurement over time, not a synchronisation.
    std::this_thread::sleep_for(500ms);
  }
  const long settled = rss[2];
  const long peak = *std::max_element(rss.begin() + 2, rss.end());
  constexpr long kGrowthSlackKb = 8 * 1024;
  EXPECT_LE(peak, settled + kGrowthSlackKb) << "RSS samples (kB): " << ::testing::PrintToString(rss);

  // Reading again: the flood goes on.
  ASSERT_TRUE(a.Drain(4 << 20, 60s));
  // Cancelled: the agent serves other calls, and the session can be closed.
  a.call().Cancel();
  EXPECT_EQ(ListSessions(t), std::vector<std::string>{id});
  EXPECT_TRUE(CloseSession(t, id).ok());
  EXPECT_TRUE(ListSessions(t).empty());
  const std::string next = CreateSession(t);
  Attach b(t, next);
  b.Type("echo served-$((9*9))\n");
  EXPECT_TRUE(b.WaitFor("served-81")) << b.output;
  std::cout << "[ rss      ] while stalled (kB): " << ::testing::PrintToString(rss) << "\n";
}

}  // namespace
}  // namespace rpa::e2e
