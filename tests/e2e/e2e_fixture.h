#pragma once
// Shared support for whole-process tests of the agent: a TLS tunnel server
// on loopback built on the real TunnelAcceptor (the tunnels it hands over
// kept in support/accepted_tunnels.h), the real robot-pty-agent
// binary started in private mount, PID and UTS namespaces (test CA over the
// certificate bundle, a test machine id, its own host name and journal),
// the terminal service's calls through a tunnel, and a look at the agent's
// process from outside (/proc: descriptors, threads, children, memory).
//
// Threads: a fixture is used from the test's thread; an Attach may be read
// by one thread while another sends on it.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/accepted_tunnels.h"
#include "support/eventually.h"
#include "support/private_journal.h"
#include "support/test_tls.h"
#include "tunnelclient/acceptor.h"
#include "tunnelclient/tunnel.h"

namespace rpa::e2e {

using namespace std::chrono_literals;
using tunnelclient::AcceptedTunnel;
using tunnelclient::Clock;

inline constexpr const char* kMachineID = "0123456789abcdef0123456789abcdef";

inline tunnelclient::Deadline In(std::chrono::milliseconds d) { return Clock::now() + d; }

std::string AgentBinary();

// A TLS gRPC server on loopback (port 0) that accepts reverse tunnels.
class TestTunnelServer {
 public:
  explicit TestTunnelServer(const rpa::testing::TestTls& tls, tunnelclient::AcceptorOptions options = {});
  ~TestTunnelServer();
  int port() const { return port_; }
  tunnelclient::TunnelAcceptor& acceptor() { return acceptor_; }
  // The live tunnels (a robot's newer tunnel replaces its older one).
  rpa::testing::AcceptedTunnels& tunnels() { return tunnels_; }

 private:
  rpa::testing::AcceptedTunnels tunnels_;
  tunnelclient::TunnelAcceptor acceptor_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

struct AgentOptions {
  std::string bundle;  // PEM over the certificate bundle; empty: the test CA
  std::string machine_id = std::string(kMachineID) + "\n";
  int port = 0;                  // dial localhost:port; 0: the test tunnel server
  std::vector<std::string> env;  // "NAME=value" for the agent's environment
  // Run before the agent in the same process (bash -c '<prelude>; exec agent'),
  // e.g. to open a descriptor that the agent inherits.
  std::string prelude;
  // Files and directories under /etc as the agent sees it (paths relative to
  // /etc, e.g. "robot-pty/robot.crt"): an overlay over /etc inside the
  // agent's mount namespace; the host's /etc is not touched.
  std::vector<std::pair<std::string, std::string>> etc_files;
  std::vector<std::string> etc_dirs;
};

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void StartAgent(const std::string& bundle, const std::string& machineID = std::string(kMachineID) + "\n");
  void StartAgent(AgentOptions options);
  // Ends the agent and returns the entries it sent to its journal.
  std::vector<rpa::testing::JournalEntry> StopAgent();
  rpa::testing::PrivateJournalRun FinishAgent();
  std::shared_ptr<AcceptedTunnel> WaitTunnel(uint64_t min_seq = 1);
  // The agent's process id as the test sees it (found among the descendants
  // of the namespace script); -1 when it is not running.
  pid_t AgentPid(std::chrono::milliseconds timeout = 20s);
  // Runs a command inside the agent's mount and PID namespaces (as the
  // private journal's own tools see them); its exit status.
  int InAgentNamespace(const std::string& shellCommand);

  rpa::testing::TestTls tls_;
  rpa::testing::TempDir dir_;
  std::unique_ptr<TestTunnelServer> server_;
  std::unique_ptr<rpa::testing::PrivateJournalProcess> agent_;
};

// The terminal service's unary calls; failures are test failures.
std::string CreateSession(tunnelclient::Tunnel& t, uint32_t rows = 24, uint32_t cols = 80,
                          const std::map<std::string, std::string>& envs = {{"TERM", "dumb"}});
std::vector<std::string> ListSessions(tunnelclient::Tunnel& t);
rpc::Error CloseSession(tunnelclient::Tunnel& t, const std::string& id);

// An attach through the tunnel that collects the terminal's output.
class Attach {
 public:
  Attach(tunnelclient::Tunnel& t, const std::string& id);
  void Type(const std::string& text);
  void Resize(uint32_t rows, uint32_t cols);
  void Close();
  // Reads output until it matches `re` or the deadline passes.
  bool WaitFor(const std::string& re, std::chrono::milliseconds timeout = 20s);
  // Reads and drops output until `n` bytes have come; false on an error.
  bool Drain(size_t n, std::chrono::milliseconds timeout = 20s);
  rpc::Error Finish() { return call_->Finish(In(20s)); }
  tunnelclient::Call& call() { return *call_; }
  std::string output;

 private:
  std::shared_ptr<tunnelclient::Call> call_;
};

// ---- the agent's process, seen from outside

// Every process below `root` (children, grandchildren, ...).
std::vector<pid_t> Descendants(pid_t root);
// The first descendant of `root` running the executable whose file name
// (without directory) is `exe`; -1 if there is none.
pid_t FindDescendant(pid_t root, const std::string& exe);
// The direct children of `pid`, zombies included.
std::vector<pid_t> Children(pid_t pid);

struct Usage {
  int fds = -1;
  int threads = -1;
  int children = -1;
  long rss_kb = -1;
};
Usage UsageOf(pid_t pid);
std::ostream& operator<<(std::ostream& os, const Usage& u);

// Polling with a deadline: the one of tests/support.
using rpa::testing::Eventually;

}  // namespace rpa::e2e
