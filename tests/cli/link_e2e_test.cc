// robot-pty nc and forward, the real binary against the stand-in gateway
// (FakeGateway: the real terminal service, real bash in real
// pseudo-terminals) and TCP servers of the test on 127.0.0.1:0, which the
// robot's shells reach as the robot's local services.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cli/fake_gateway.h"
#include "support/eventually.h"
#include "support/process.h"
#include "sys/fd.h"
#include "sys/random_bytes.h"

namespace rpa::cli {
namespace {

using namespace std::chrono_literals;
using rpa::testing::Eventually;
using rpa::testing::Process;
using rpa::testing::ProcessOptions;
using rpa::testing::RunProcess;
using testing::FakeGateway;

const std::string kBinary = RPA_BUILD_DIR "/src/cli/robot-pty";

std::string RandomBytes(size_t n) {
  std::string s(n, '\0');
  EXPECT_OK(sys::RandomBytes(s.data(), n));
  return s;
}

// A socket on 127.0.0.1 with a port of the kernel's choosing; `listening`
// false leaves it bound only, so that connecting to it is refused.
sys::UniqueFd BoundSocket(bool listening, int* port) {
  sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  if (listening && ::listen(fd.get(), 64) != 0) return {};
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

bool SendAll(int fd, std::string_view d) {
  while (!d.empty()) {
    ssize_t n = ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    d.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until `n` bytes or the end (n = SIZE_MAX: the end).
std::string ReadUpTo(int fd, size_t n) {
  std::string s;
  char buf[65536];
  while (s.size() < n) {
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - s.size()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    s.append(buf, static_cast<size_t>(r));
  }
  return s;
}

// A TCP server: each accepted connection runs `handle` on a thread of its own.
class TestServer {
 public:
  explicit TestServer(std::function<void(int)> handle) : handle_(std::move(handle)) {
    fd_ = BoundSocket(true, &port_);
    thread_ = std::thread([this] {
      for (;;) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
          if (stop_) return;
          continue;
        }
        int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        accepted_++;
        std::lock_guard lk(mu_);
        conns_.emplace_back([this, c] {
          handle_(c);
          ::close(c);
          closed_++;
        });
      }
    });
  }
  ~TestServer() {
    stop_ = true;
    thread_.join();
    std::lock_guard lk(mu_);
    for (auto& t : conns_) t.join();
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }
  int closed() const { return closed_; }

 private:
  std::function<void(int)> handle_;
  sys::UniqueFd fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0}, closed_{0};
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::thread thread_;
};

class LinkE2E : public ::testing::Test {
 protected:
  void SetUp() override { gw_ = std::make_unique<FakeGateway>(); }
  void TearDown() override { gw_->Stop(); }

  std::vector<std::string> Argv(std::vector<std::string> args) {
    std::vector<std::string> a = {kBinary, "--gateway", gw_->Address()};
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }
  bool NoSessions() {
    return Eventually([&] { return gw_->Sessions().empty(); }, 20s, 20ms);
  }

  std::unique_ptr<FakeGateway> gw_;
};

// Binary-safe both ways: every byte value, 1 MB up and 1 MB down. The end
// of nc's input is not the end of the link: the server answers after it
// has read everything, then closes, and only that ends nc (status 0).
TEST_F(LinkE2E, NcCarriesBytesBothWaysUntilTheRobotsSideCloses) {
  const std::string up = RandomBytes(1 << 20), down = RandomBytes(1 << 20);
  std::string got;
  std::mutex mu;
  TestServer server([&](int c) {
    std::string r = ReadUpTo(c, up.size());
    {
      std::lock_guard lk(mu);
      got = r;
    }
    SendAll(c, down);
  });
  ProcessOptions po;
  po.input = up;
  auto r = RunProcess(Argv({"nc", "robot-1", "127.0.0.1", std::to_string(server.port())}), po, 120s);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out == down) << "received " << r.out.size() << " bytes, not the server's " << down.size();
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(got == up) << "the server received " << got.size() << " bytes, not the " << up.size() << " sent";
  }
  EXPECT_TRUE(NoSessions());
  // The link's session asked for the terminal it toggles for its watchdog.
  ASSERT_FALSE(gw_->Winches().empty());
  EXPECT_EQ(gw_->Winches().front(), (testing::Winch{24, 80}));
}

TEST_F(LinkE2E, NcTellsWhyTheRobotCannotConnect) {
  int refusedPort = 0;
  sys::UniqueFd bound = BoundSocket(false, &refusedPort);
  ASSERT_TRUE(bound.valid());
  struct Case {
    std::string host, port, want;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", std::to_string(refusedPort),
       "cannot connect to 127.0.0.1:" + std::to_string(refusedPort) + ": connection refused"},
      {"no-such-host.invalid", "80", "cannot connect to no-such-host.invalid:80: unknown host"},
  };
  for (const auto& c : cases) {
    auto r = RunProcess(Argv({"nc", "robot-1", c.host, c.port}), {}, 60s);
    EXPECT_EQ(r.exitCode, 1) << c.host;
    EXPECT_NE(r.err.find("robot-pty: nc: robot-1: " + c.want), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(NoSessions()) << c.host;
  }
  auto bad = RunProcess(Argv({"nc", "robot-1", "localhost", "http"}), {}, 30s);
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_NE(bad.err.find("not a port"), std::string::npos) << bad.err;
  auto unknown = RunProcess(Argv({"nc", "robot-2", "localhost", "22"}), {}, 30s);
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_NE(unknown.err.find("robot not found"), std::string::npos) << unknown.err;
}

// Ended by a signal mid-link: the session is closed, which hangs up the
// robot's terminal and so ends the relay and its connection. The server's
// greeting ends in "\n" (as an SSH banner does) and must arrive while the
// link is open, not be held back as a possible start of a marker.
TEST_F(LinkE2E, NcEndedBySignalClosesTheSessionAndTheConnection) {
  std::atomic<bool> serverSawEnd{false};
  TestServer server([&](int c) {
    SendAll(c, "hello\n");
    ReadUpTo(c, SIZE_MAX);
    serverSawEnd = true;
  });
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    serverSawEnd = false;
    const int before = server.closed();
    auto p = Process::Start(Argv({"nc", "robot-1", "localhost", std::to_string(server.port())}));
    ASSERT_TRUE(p->WaitForOutput([](const std::string& o, const std::string&) { return o == "hello\n"; }, 60s))
        << p->Err();
    ASSERT_EQ(gw_->Sessions().size(), 1u);
    p->Signal(sig);
    auto r = p->Wait(30s);
    EXPECT_EQ(r.exitCode, 128 + sig) << r.err;
    EXPECT_TRUE(NoSessions());
    EXPECT_TRUE(Eventually([&] { return server.closed() == before + 1; }, 20s, 20ms))
        << "the robot's side kept the connection after signal " << sig;
  }
}

// forward: connections in parallel, each its own link, byte-exact; one
// line per connection opened and closed; a target the robot cannot reach
// closes the local connection with the reason; a client that sent its FIN
// gets what comes and its link ends once the robot's side is quiet (the
// server here keeps its end open); Ctrl-C closes every link.
TEST_F(LinkE2E, ForwardServesConnectionsInParallel) {
  const std::string body = RandomBytes(200 * 1024);
  TestServer server([&](int c) {
    std::string line;
    char ch;
    while (::read(c, &ch, 1) == 1 && ch != '\n') line += ch;
    if (line == "fin") {
      SendAll(c, "bye\n");
      ReadUpTo(c, SIZE_MAX);  // open until the link ends
      return;
    }
    SendAll(c, line + ":" + body);
  });
  int refusedPort = 0;
  sys::UniqueFd bound = BoundSocket(false, &refusedPort);
  auto p = Process::Start(Argv({"forward", "robot-1", "0:127.0.0.1:" + std::to_string(server.port()),
                                "127.0.0.1:0:127.0.0.1:" + std::to_string(refusedPort)}));
  static const std::regex kListen(R"(forward: 127\.0\.0\.1:(\d+) -> robot-1 127\.0\.0\.1:(\d+)\n)");
  std::vector<std::pair<int, int>> ports;  // local, target
  ASSERT_TRUE(p->WaitForOutput(
      [&](const std::string&, const std::string& e) {
        ports.clear();
        for (std::sregex_iterator it(e.begin(), e.end(), kListen), end; it != end; ++it)
          ports.emplace_back(std::stoi((*it)[1]), std::stoi((*it)[2]));
        return ports.size() >= 2;
      },
      30s))
      << p->Err();
  int local = 0, localRefused = 0;
  for (auto [l, t] : ports) (t == server.port() ? local : localRefused) = l;
  ASSERT_NE(local, 0);
  ASSERT_NE(localRefused, 0);

  auto connectLocal = [](int port) {
    sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return sys::UniqueFd();
    return fd;
  };
  std::string finAnswer;
  std::thread finClient([&] {
    sys::UniqueFd fd = connectLocal(local);
    if (!fd.valid()) return;
    SendAll(fd.get(), "fin\n");
    ::shutdown(fd.get(), SHUT_WR);
    finAnswer = ReadUpTo(fd.get(), SIZE_MAX);
  });
  constexpr int kParallel = 6;
  std::vector<std::string> answers(kParallel);
  std::vector<std::thread> clients;
  for (int i = 0; i < kParallel; ++i) {
    clients.emplace_back([&, i] {
      sys::UniqueFd fd = connectLocal(local);
      if (!fd.valid()) return;
      SendAll(fd.get(), "client " + std::to_string(i) + "\n");
      answers[i] = ReadUpTo(fd.get(), SIZE_MAX);
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kParallel; ++i) {
    const std::string want = "client " + std::to_string(i) + ":" + body;
    EXPECT_TRUE(answers[i] == want) << "connection " << i << ": " << answers[i].size() << " bytes";
  }
  {
    sys::UniqueFd fd = connectLocal(localRefused);
    ASSERT_TRUE(fd.valid());
    EXPECT_EQ(ReadUpTo(fd.get(), SIZE_MAX), "");  // closed without a byte
  }
  ASSERT_TRUE(
      p->WaitForOutput([](const std::string&,
                          const std::string& e) { return e.find("connection refused; closed") != std::string::npos; },
                       30s))
      << p->Err();
  finClient.join();
  EXPECT_EQ(finAnswer, "bye\n");
  ASSERT_TRUE(
      p->WaitForOutput([](const std::string&,
                          const std::string& e) { return e.find("closed (by the local side)") != std::string::npos; },
                       30s))
      << p->Err();
  EXPECT_TRUE(NoSessions());
  const std::string err = p->Err();
  size_t opened = 0, closed = 0;
  for (size_t at = 0; (at = err.find(" opened\n", at)) != std::string::npos; ++at) ++opened;
  for (size_t at = 0; (at = err.find("] closed: ", at)) != std::string::npos; ++at) ++closed;
  EXPECT_EQ(opened, static_cast<size_t>(kParallel + 1)) << err;
  EXPECT_EQ(closed, static_cast<size_t>(kParallel)) << err;

  // A link that is open when forward is interrupted is closed with it.
  sys::UniqueFd idle = connectLocal(local);
  ASSERT_TRUE(idle.valid());
  ASSERT_TRUE(Eventually([&] { return gw_->Sessions().size() == 1; }, 30s, 20ms));
  ASSERT_TRUE(p->WaitForOutput(
      [&](const std::string&, const std::string& e) {
        size_t n = 0;
        for (size_t at = 0; (at = e.find(" opened\n", at)) != std::string::npos; ++at) ++n;
        return n == kParallel + 2;
      },
      30s));
  p->Signal(SIGINT);
  auto r = p->Wait(30s);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("closed (interrupted)"), std::string::npos) << r.err;
  EXPECT_TRUE(NoSessions());
  EXPECT_EQ(ReadUpTo(idle.get(), SIZE_MAX), "");
}

}  // namespace
}  // namespace rpa::cli
