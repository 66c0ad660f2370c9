// The real agent binary against a test tunnel server over TLS: the agent runs
// in private mount and UTS namespaces with the test CA over the certificate
// bundle, a test machine id, its own host name and a journal of its own.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "cloud/robot_pty.pb.h"
#include "e2e/e2e_fixture.h"
#include "google/protobuf/empty.pb.h"
#include "grpc/reflection/v1/reflection.pb.h"
#include "grpctunnel/v1/tunnel.grpc.pb.h"

namespace rpa::e2e {
namespace {

using AgentE2ETest = AgentTest;

TEST_F(AgentE2ETest, PresentsItsIdentityAndServesTheTerminalThroughTheTunnel) {
  StartAgent(tls_.CaPem());
  auto tunnel = WaitTunnel();
  ASSERT_NE(tunnel, nullptr) << agent_->proc().Err();

  // Identity: exactly the machine id, the service list and the host name.
  EXPECT_EQ(tunnel->ClientMetadata().at("hostname"), std::vector<std::string>{kMachineID});
  EXPECT_EQ(tunnel->ClientMetadata().at("services"),
            std::vector<std::string>{R"({"robot_pty.PtyService":"20240116140232"})"});
  EXPECT_EQ(tunnel->ClientMetadata().at("robotname"), std::vector<std::string>{"test-robot"});
  for (const auto& [key, values] : tunnel->ClientMetadata()) {
    if (key == "hostname" || key == "services" || key == "robotname") continue;
    EXPECT_TRUE(key.starts_with("grpc-") || key == "user-agent" || key == ":authority" || key == "te" ||
                key == "content-type")
        << "unexpected key " << key;
  }

  auto& t = tunnel->tunnel();
  const std::string id = CreateSession(t);
  EXPECT_EQ(ListSessions(t), std::vector<std::string>{id});
  {
    Attach a(t, id);
    a.Type("echo hel''lo-$((6*7))\n");
    EXPECT_TRUE(a.WaitFor("hello-42")) << a.output;
    a.Resize(40, 120);
    a.Type("stty size\n");
    EXPECT_TRUE(a.WaitFor("40 120")) << a.output;
    a.Close();
    rpc::Error err = a.Finish();
    ASSERT_NE(err.status(), nullptr);
    EXPECT_EQ(err.status()->code, rpc::Code::kUnknown);
    EXPECT_EQ(err.status()->message, "EOF");
  }
  EXPECT_TRUE(ListSessions(t).empty());

  // Closing an unknown session: the service's own error, as code 2.
  robot_pty::CloseSessionRequest close;
  close.set_sessionid(id);
  robot_pty::CloseSessionResponse closed;
  rpc::Error err = tunnelclient::Invoke(t, "/robot_pty.PtyService/CloseSession", close, &closed, {}, In(20s));
  ASSERT_NE(err.status(), nullptr);
  EXPECT_EQ(err.status()->code, rpc::Code::kUnknown);
  EXPECT_TRUE(err.status()->message.starts_with("Session ")) << err.status()->message;

  // Refusals by the dispatcher.
  google::protobuf::Empty empty;
  err = tunnelclient::Invoke(t, "/robot_pty.PtyService/Nope", empty, &empty, {}, In(20s));
  ASSERT_NE(err.status(), nullptr);
  EXPECT_EQ(err.status()->code, rpc::Code::kUnimplemented);
  EXPECT_EQ(err.status()->message, "robot_pty.PtyService/Nope not implemented");

  // Reflection: the served services, and a file by symbol.
  {
    std::shared_ptr<tunnelclient::Call> call;
    ASSERT_TRUE(t.NewCall("/grpc.reflection.v1.ServerReflection/ServerReflectionInfo", {}, &call).ok());
    grpc::reflection::v1::ServerReflectionRequest req;
    req.set_list_services("");
    ASSERT_TRUE(call->SendMsg(req).ok());
    req.set_file_containing_symbol("robot_pty.PtyService");
    ASSERT_TRUE(call->SendMsg(req).ok());
    ASSERT_TRUE(call->CloseSend().ok());
    grpc::reflection::v1::ServerReflectionResponse resp;
    ASSERT_TRUE(call->RecvMsg(&resp, In(20s)).ok());
    std::vector<std::string> names;
    for (const auto& s : resp.list_services_response().service()) names.push_back(s.name());
    EXPECT_EQ(names, (std::vector<std::string>{"grpc.reflection.v1.ServerReflection", "robot_pty.PtyService"}));
    ASSERT_TRUE(call->RecvMsg(&resp, In(20s)).ok());
    ASSERT_GE(resp.file_descriptor_response().file_descriptor_proto_size(), 1);
    EXPECT_TRUE(call->Finish(In(20s)).ok());
  }

  // The log as the journal received it: numbered lines, priorities, call sites.
  auto entries = StopAgent();
  std::vector<std::string> messages;
  for (const auto& e : entries) messages.push_back(e.at("MESSAGE"));
  ASSERT_GE(messages.size(), 5u);
  EXPECT_TRUE(std::regex_match(messages[0], std::regex(R"(1 \[INFO\] Use config file \S+/conf \S+/conf\.cc:\d+\n)")))
      << messages[0];
  EXPECT_EQ(messages[1], "2 [INFO] Setup journal .. OK\n");
  EXPECT_TRUE(
      std::regex_match(messages[2], std::regex(R"(3 \[INFO\] localhost:\d+ Connected \S+/agent/driver\.cc:\d+\n)")))
      << messages[2];
  EXPECT_TRUE(std::regex_match(messages[3], std::regex(R"(4 \[INFO\] Serving \S+/agent/driver\.cc:\d+\n)")))
      << messages[3];
  for (const auto& e : entries) {
    EXPECT_EQ(e.at("PRIORITY"), "6") << e.at("MESSAGE");
    if (e.at("MESSAGE").find("Setup") == std::string::npos) {
      EXPECT_TRUE(e.contains("CODE_FILE") && e.contains("CODE_LINE")) << e.at("MESSAGE");
    }
  }
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
    return std::regex_search(m, std::regex(R"(\[INFO\] PTY\([0-9a-f-]{36}\) Closed )"));
  }));
}

// Output is sent in 1024-byte reads, and a read may wait in the transport
// for the next while the terminal holds more. The read that empties the
// terminal must leave at once, also when it is a whole block and the shell
// then prints nothing for a long time.
TEST_F(AgentE2ETest, OutputEndingOnABlockBoundaryArrivesWithoutWaitingForMore) {
  StartAgent(tls_.CaPem());
  auto tunnel = WaitTunnel();
  ASSERT_NE(tunnel, nullptr) << agent_->proc().Err();
  auto& t = tunnel->tunnel();
  for (const size_t n : {size_t{1024}, size_t{4096}, size_t{65536}, size_t{300} * 1024}) {
    SCOPED_TRACE(n);
    const std::string id = CreateSession(t);
    Attach a(t, id);
    // The command line itself holds no 'y' ('\171' is its octal form).
    a.Type("head -c " + std::to_string(n) + " /dev/zero | tr '\\0' '\\171'; sleep 60\n");
    // Counted after the echo of the command line: the prompt before it
    // shows the working directory, which may hold a 'y'.
    auto ys = [&] {
      const size_t echo = a.output.find("sleep 60");
      const size_t from = echo == std::string::npos ? std::string::npos : a.output.find('\n', echo);
      if (from == std::string::npos) return size_t{0};
      return static_cast<size_t>(std::count(a.output.begin() + static_cast<std::ptrdiff_t>(from), a.output.end(), 'y'));
    };
    EXPECT_TRUE(Eventually(
        [&] {
          a.WaitFor("^$never", 50ms);
          return ys() >= n;
        },
        10s))
        << ys() << " of " << n << " bytes arrived";
    EXPECT_EQ(ys(), n);
    a.Close();
    (void)a.Finish();
  }
}

// Input reaches the terminal in the order it was sent, whichever way each
// message takes: a keystroke that arrives while the attach's input side is
// idle is written by the tunnel's reader itself; a block larger than the
// terminal takes at once, and whatever follows it while it is still being
// written, goes through the input task. The shell echoes everything back
// unchanged (raw mode), so the output is the input.
TEST_F(AgentE2ETest, InputArrivesInOrderWhetherTypedOrPasted) {
  StartAgent(tls_.CaPem());
  auto tunnel = WaitTunnel();
  ASSERT_NE(tunnel, nullptr) << agent_->proc().Err();
  auto& t = tunnel->tunnel();
  const std::string id = CreateSession(t);
  Attach a(t, id);

  std::string sent;
  std::vector<std::string> messages;
  auto add = [&](size_t n) {
    std::string m;
    for (size_t i = 0; i < n; ++i) m.push_back(static_cast<char>('a' + (sent.size() + i) % 26));
    sent += m;
    messages.push_back(std::move(m));
  };
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 40; ++i) add(1);
    add(20000);
    for (int i = 0; i < 40; ++i) add(1 + i % 3);
  }
  a.Type("stty raw -echo; echo RE''ADY; head -c " + std::to_string(sent.size()) + "; echo EN''D\n");
  ASSERT_TRUE(a.WaitFor("READY\n"));
  for (const auto& m : messages) a.Type(m);
  ASSERT_TRUE(a.WaitFor("END\n", 30s)) << a.output.size() << " bytes of output";
  const size_t from = a.output.find("READY\n") + 6;
  const size_t to = a.output.rfind("END\n");
  ASSERT_LE(from, to);
  const std::string got = a.output.substr(from, to - from);
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "the terminal got the input out of order";
  a.Close();
  (void)a.Finish();
}

TEST_F(AgentE2ETest, DialsAgainAtOnceAndSessionsOutliveTheTunnel) {
  StartAgent(tls_.CaPem());
  auto first = WaitTunnel(1);
  ASSERT_NE(first, nullptr);
  const std::string id = CreateSession(first->tunnel());
  Attach before(first->tunnel(), id);
  before.Type("echo first-$((1+1))\n");
  ASSERT_TRUE(before.WaitFor("first-2"));

  // An orderly end: the agent dials again and logs no error.
  first->End({rpc::Code::kOk, "", nullptr});
  auto second = WaitTunnel(first->Seq() + 1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(ListSessions(second->tunnel()), std::vector<std::string>{id});
  {
    // The first attach's tasks end once the agent has seen its tunnel go;
    // until then its output task may still take one read of the terminal and
    // lose it on the dead tunnel (on a busy machine that can be the echo
    // below). So the echo is asked for again until it comes.
    Attach again(second->tunnel(), id);
    bool echoed = false;
    for (int i = 0; i < 10 && !echoed; ++i) {
      again.Type("echo second-$((1+2))\n");
      echoed = again.WaitFor("second-3", 3s);
    }
    EXPECT_TRUE(echoed) << again.output;
  }

  // An error status: one error line, then a new tunnel.
  second->End({rpc::Code::kInternal, "tunnel reset by test", nullptr});
  auto third = WaitTunnel(second->Seq() + 1);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(ListSessions(third->tunnel()), std::vector<std::string>{id});

  auto entries = StopAgent();
  int errors = 0, serving = 0;
  for (const auto& e : entries) {
    const std::string& m = e.at("MESSAGE");
    if (m.find(" Serving ") != std::string::npos) ++serving;
    if (m.find("[ERROR]") != std::string::npos) {
      ++errors;
      EXPECT_EQ(e.at("PRIORITY"), "3");
      EXPECT_TRUE(std::regex_match(
          m,
          std::regex(
              R"(\d+ \[ERROR\] TunnelServer error:  rpc error: code = Internal desc = tunnel reset by test \S+/agent/driver\.cc:\d+\n)")))
          << m;
    }
  }
  EXPECT_EQ(errors, 1);
  EXPECT_GE(serving, 3);
}

// While the dial fails the TLS check and gRPC retries, nothing but the
// agent's own numbered lines reaches standard error or the journal: gRPC's
// own "Handshake failed" reports go to the journal at debug priority, marked
// as the runtime's, and are not numbered.
TEST_F(AgentE2ETest, NeverOpensATunnelToAServerOutsideTheBundleAndWritesOnlyItsOwnLines) {
  rpa::testing::TestTls other;  // a CA that did not sign the server
  ASSERT_EQ(other.Error(), "");
  StartAgent(other.CaPem());
  // Absence can only be shown over a span of time: give the agent several
  // dial attempts' worth of it.
  EXPECT_EQ(server_->tunnels().WaitForTunnel(1, In(5s)), nullptr);
  EXPECT_EQ(server_->acceptor().Accepted(), 0u);
  auto run = FinishAgent();
  EXPECT_EQ(run.result.err, "");
  int runtime = 0;
  std::vector<int> numbers;
  for (const auto& e : run.Native()) {
    const std::string& msg = e.at("MESSAGE");
    if (e.contains("LOG_SOURCE")) {
      EXPECT_EQ(e.at("LOG_SOURCE"), "grpc") << msg;
      EXPECT_EQ(e.at("PRIORITY"), "7") << msg;
      EXPECT_FALSE(std::regex_search(msg, std::regex(R"(^\d+ \[)"))) << msg;
      ++runtime;
      continue;
    }
    EXPECT_EQ(msg.find("Connected"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("[ERROR]"), std::string::npos) << msg;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(msg, m, std::regex(R"(^(\d+) \[[A-Z]+\] )"))) << "not the agent's line: " << msg;
    numbers.push_back(std::stoi(m[1]));
  }
  EXPECT_GE(runtime, 1) << "gRPC reported no failed handshake to the journal";
  // The agent's lines are numbered 1, 2, ... with no gap left by gRPC's.
  for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], static_cast<int>(i) + 1);
}

// The robot's client certificate: presented when /etc/robot-pty holds both
// files, none when neither is there; a pair that cannot be used fails every
// pass with an error line that says why, before any dial.
class RobotCertificateServer {
 public:
  // What the server saw of one tunnel's client certificate ("" for none).
  struct Seen {
    std::string subject;  // the certificate's common name
  };

  RobotCertificateServer(const rpa::testing::TestTls& serverTls, const std::string& clientCa) {
    grpc::SslServerCredentialsOptions opts(GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_AND_VERIFY);
    opts.pem_root_certs = clientCa;
    opts.pem_key_cert_pairs.push_back({serverTls.KeyPem(), serverTls.CertPem()});
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(opts), &port_);
    b.RegisterService(&service_);
    server_ = b.BuildAndStart();
  }
  ~RobotCertificateServer() {
    service_.End();
    server_->Shutdown(std::chrono::system_clock::now() + 2s);
  }
  int port() const { return port_; }
  std::optional<Seen> WaitTunnel(std::chrono::milliseconds timeout) { return service_.Wait(timeout); }

 private:
  class Service final : public grpctunnel::v1::TunnelService::Service {
   public:
    grpc::Status OpenReverseTunnel(
        grpc::ServerContext* ctx,
        grpc::ServerReaderWriter<grpctunnel::v1::ClientToServer, grpctunnel::v1::ServerToClient>* peer) override {
      Seen seen;
      for (const auto& v : ctx->auth_context()->FindPropertyValues("x509_common_name")) {
        seen.subject.assign(v.data(), v.size());
      }
      {
        std::lock_guard lock(mu_);
        seen_.push_back(seen);
        cv_.notify_all();
      }
      // Held open until the agent or the test ends it.
      grpctunnel::v1::ServerToClient f;
      while (peer->Read(&f)) {
        std::lock_guard lock(mu_);
        if (ended_) break;
      }
      return grpc::Status::OK;
    }
    std::optional<Seen> Wait(std::chrono::milliseconds timeout) {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, timeout, [&] { return !seen_.empty(); })) return std::nullopt;
      return seen_.front();
    }
    void End() {
      std::lock_guard lock(mu_);
      ended_ = true;
    }

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Seen> seen_;  // guarded by mu_
    bool ended_ = false;      // guarded by mu_
  };

  Service service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

TEST_F(AgentE2ETest, PresentsTheRobotCertificateWhenBothFilesAreThere) {
  const std::string subject = std::string("/CN=robot-pty:machine-id:") + kMachineID;
  rpa::testing::TestTls robot(rpa::testing::TestTls::kClient, subject);
  rpa::testing::TestTls stranger(rpa::testing::TestTls::kClient, "/CN=someone else");
  ASSERT_EQ(robot.Error(), "");
  ASSERT_EQ(stranger.Error(), "");
  const std::string crt = "robot-pty/robot.crt", key = "robot-pty/robot.key";

  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> dirs;
    std::string presented;  // the subject the server saw; unused when `error` is set
    std::string error;      // a regex on the pass's error line; empty: a tunnel opens
  };
  const std::vector<Case> cases = {
      {"neither file", {}, {"robot-pty"}, "", ""},
      {"both, matching",
       {{crt, robot.CertPem()}, {key, robot.KeyPem()}},
       {},
       "robot-pty:machine-id:" + std::string(kMachineID),
       ""},
      {"the key of another certificate",
       {{crt, robot.CertPem()}, {key, stranger.KeyPem()}},
       {},
       "",
       "robot certificate: the key in /etc/robot-pty/robot.key does not belong to the certificate in "
       "/etc/robot-pty/robot.crt"},
      {"the certificate alone",
       {{crt, robot.CertPem()}},
       {},
       "",
       "robot certificate: /etc/robot-pty/robot.crt is there but /etc/robot-pty/robot.key is not"},
      {"the key alone",
       {{key, robot.KeyPem()}},
       {},
       "",
       "robot certificate: /etc/robot-pty/robot.key is there but /etc/robot-pty/robot.crt is not"},
      {"a certificate that is no PEM",
       {{crt, "not a certificate\n"}, {key, robot.KeyPem()}},
       {},
       "",
       "robot certificate: /etc/robot-pty/robot.crt holds no PEM certificate"},
      {"a key that cannot be read (a directory)",
       {{crt, robot.CertPem()}},
       {key},
       "",
       "robot certificate: .*/etc/robot-pty/robot.key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RobotCertificateServer server(tls_, robot.CaPem());
    AgentOptions o;
    o.port = server.port();
    o.etc_files = c.files;
    o.etc_dirs = c.dirs;
    StartAgent(o);
    // A failing pass fails before it dials: no tunnel over a span of time.
    auto seen = server.WaitTunnel(c.error.empty() ? 30s : 2s);
    EXPECT_EQ(seen.has_value(), c.error.empty());
    if (seen && c.error.empty()) {
      EXPECT_EQ(seen->subject, c.presented);
    }
    auto entries = StopAgent();
    int errors = 0;
    for (const auto& e : entries) {
      const std::string& msg = e.at("MESSAGE");
      if (msg.find("[ERROR]") == std::string::npos) continue;
      ++errors;
      EXPECT_TRUE(!c.error.empty() && std::regex_search(msg, std::regex("TunnelServer error:  " + c.error))) << msg;
      EXPECT_EQ(msg.find("PRIVATE KEY"), std::string::npos);
    }
    if (!c.error.empty()) {
      EXPECT_GE(errors, 1);
    }
  }
}

TEST_F(AgentE2ETest, ABundleWithoutCertificatesFailsEveryPass) {
  StartAgent("no certificates here\n");
  ASSERT_TRUE(agent_->proc().WaitForOutput(
      [](const std::string& out, const std::string&) { return out.find("})") != std::string::npos; }, 10s));
  EXPECT_EQ(server_->tunnels().WaitForTunnel(1, In(2s)), nullptr);
  auto entries = StopAgent();
  int errors = 0;
  for (const auto& e : entries) {
    if (e.at("MESSAGE").find("TunnelServer error:  credentials: failed to append certificates") != std::string::npos)
      ++errors;
  }
  EXPECT_GE(errors, 2);
}

TEST_F(AgentE2ETest, AMachineIDThatCannotTravelFailsThePassCleanly) {
  StartAgent(tls_.CaPem(), std::string(kMachineID) + "\r\n");
  EXPECT_EQ(server_->tunnels().WaitForTunnel(1, In(3s)), nullptr);
  auto run = agent_->Finish();
  agent_.reset();
  // The agent kept running (it did not abort) and said why.
  EXPECT_TRUE(run.result.signal == SIGTERM || (run.result.exited && run.result.exitCode == 128 + SIGTERM))
      << run.result.err;
  // journald itself refuses to start with such a machine id, so the agent
  // logs to standard error.
  EXPECT_NE(run.result.err.find("TunnelServer error:  metadata \"hostname\": value holds a character that cannot be "
                                "sent (0x0d)"),
            std::string::npos)
      << run.result.err.substr(0, 2000);
}

}  // namespace
}  // namespace rpa::e2e
