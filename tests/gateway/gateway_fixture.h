#pragma once
// Test support for the gateway: the real robot-pty-gateway binary and real
// agents, each in private namespaces with a journal of its own; an operator
// channel; a stand-in robot that opens a bare reverse tunnel; and a client
// certificate authority for operators.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cloud/robot_pty.grpc.pb.h"
#include "gateway/v1/gateway.grpc.pb.h"
#include "grpctunnel/v1/tunnel.grpc.pb.h"
#include "support/eventually.h"
#include "support/operator_attach.h"
#include "support/private_journal.h"
#include "support/test_tls.h"

namespace rpa::gateway::testing {

using namespace std::chrono_literals;
namespace pb = robot_pty::gateway::v1;

// A CA for operators and one client certificate it issued.
class OperatorPki : public rpa::testing::TestTls {
 public:
  explicit OperatorPki(const std::string& common_name) : TestTls(kClient, "/O=robot ops/CN=" + common_name) {}
};

// The gateway binary under a private journal, listening on loopback port 0.
class GatewayProcess {
 public:
  // `args` come after the certificate and listen options.
  GatewayProcess(const rpa::testing::TestTls& tls, const rpa::testing::TempDir& dir,
                 const std::vector<std::string>& args);
  ~GatewayProcess();
  bool ok() const { return !robot_address_.empty(); }
  std::string Output() const;
  int RobotPort() const { return robot_port_; }
  const std::string& OperatorAddress() const { return operator_address_; }
  // SIGTERM; the gateway's journal entries and exit.
  rpa::testing::PrivateJournalRun Stop();
  // The gateway's journal so far, while it runs.
  // `last`: only the last so many entries (0: all).
  rpa::testing::PrivateJournalRun Current(int last = 0) { return proc_->Current(last); }
  // Sends `sig` to the gateway itself (inside its namespace); false when it
  // cannot be found.
  bool Signal(int sig) const;
  // The gateway's process id (as this process sees it), 0 when it cannot be
  // found: its mount namespace is reachable as /proc/PID/root and through
  // nsenter.
  int Pid() const;
  // The gateway process's threads and resident memory (KiB), from /proc;
  // false when it cannot be found.
  bool Usage(int* threads, long* rss_kib) const;
  // The CPU time (user + system, seconds) the gateway process has used.
  bool CpuSeconds(double* seconds) const;

 private:
  std::unique_ptr<rpa::testing::PrivateJournalProcess> proc_;
  std::string robot_address_, operator_address_;
  int robot_port_ = 0;
};

// The real agent with its own machine id and host name, dialling the gateway.
class AgentProcess {
 public:
  // With `cert_pem` and `key_pem`, the agent finds them as its robot
  // certificate in /etc/robot-pty (an overlay over /etc of its own).
  AgentProcess(const rpa::testing::TestTls& tls, const std::string& machine_id, const std::string& hostname,
               int gateway_port, const std::string& cert_pem = "", const std::string& key_pem = "");
  ~AgentProcess();
  rpa::testing::PrivateJournalRun Stop();
  // Sends `sig` to the agent itself (inside its namespace); false when it
  // cannot be found.
  bool Signal(int sig) const;

 private:
  rpa::testing::TempDir dir_;
  std::unique_ptr<rpa::testing::PrivateJournalProcess> proc_;
};

// A stand-in robot: opens OpenReverseTunnel with the identity metadata and
// serves nothing. Its tunnel stays open until the gateway ends it.
class BareRobot {
 public:
  // With `cert_pem` and `key_pem`, the robot presents that client
  // certificate.
  BareRobot(const rpa::testing::TestTls& tls, int gateway_port, const std::string& machine_id, const std::string& name,
            const std::string& cert_pem = "", const std::string& key_pem = "");
  ~BareRobot();
  // Waits for the gateway to end the tunnel; its status.
  grpc::Status Wait();
  // Reads what the gateway sends down the tunnel (and answers none of it)
  // until a call of `method` opens ("/pkg.Service/Method"): the call has
  // reached the robot. False when the tunnel ended first. Not beside Wait.
  bool WaitForCall(const std::string& method);

 private:
  grpc::ClientContext ctx_;
  std::unique_ptr<grpctunnel::v1::TunnelService::Stub> stub_;
  std::unique_ptr<grpc::ClientReaderWriter<grpctunnel::v1::ServerToClient, grpctunnel::v1::ClientToServer>> stream_;
  bool finished_ = false;
};

// A TCP relay on 127.0.0.1 to a local port whose connections can be made
// silent: from then on every byte either side sends is read and dropped,
// while both connections stay open (a network path that died without a
// word). Silence applies to every connection, later ones too.
class SilentProxy {
 public:
  explicit SilentProxy(int target_port);
  ~SilentProxy();
  int Port() const { return port_; }
  void Silence();

 private:
  void Run();
  int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> silent_{false};
  std::thread thread_;
};

// Makes a robots' CA in `dir` (robots-ca.pem, robots-ca.key) with openssl;
// false on failure.
bool MakeRobotCa(const rpa::testing::TempDir& dir, const std::string& name);
// Issues a robot certificate with scripts/issue-robot-cert into
// `dir`/`out`, naming the robot's `name` too unless it is empty; the
// certificate and key PEM, or empty strings on failure.
std::pair<std::string, std::string> IssueRobotCert(const rpa::testing::TempDir& dir, const std::string& ca_name,
                                                   const std::string& machine_id, const std::string& out,
                                                   const std::string& name = "");

// Messages of journal entries, in order.
std::vector<std::string> Messages(const rpa::testing::PrivateJournalRun& run);

std::shared_ptr<grpc::Channel> InsecureOperatorChannel(const std::string& address);

// A client context that names `robot` (unless empty) and times out.
std::unique_ptr<grpc::ClientContext> RobotContext(const std::string& robot,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

// An operator's attach to a session through the gateway.
using rpa::testing::OperatorAttach;

// Polls ListRobots until `pred` holds on the answer, or 30 s pass.
bool WaitForRobots(pb::Gateway::Stub& stub, const std::function<bool(const pb::ListRobotsResponse&)>& pred,
                   pb::ListRobotsResponse* last = nullptr);

// True when ListRobots lists exactly these machine ids.
std::function<bool(const pb::ListRobotsResponse&)> RobotsAre(std::vector<std::string> ids);

}  // namespace rpa::gateway::testing
