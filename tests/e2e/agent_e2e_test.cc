// The real agent binary against a test tunnel server over TLS: the agent runs
// in private mount and UTS namespaces with the test CA over the certificate
// bundle, a test machine id, its own host name and a journal of its own.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

#include "cloud/robot_pty.pb.h"
#include "e2e/e2e_fixture.h"
#include "google/protobuf/empty.pb.h"
#include "grpc/reflection/v1/reflection.pb.h"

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
    EXPECT_EQ(err.status()->code, 2);
    EXPECT_EQ(err.status()->message, "EOF");
  }
  EXPECT_TRUE(ListSessions(t).empty());

  // Closing an unknown session: the service's own error, as code 2.
  robot_pty::CloseSessionRequest close;
  close.set_sessionid(id);
  robot_pty::CloseSessionResponse closed;
  rpc::Error err = tunnelclient::Invoke(t, "/robot_pty.PtyService/CloseSession", close, &closed, {}, In(20s));
  ASSERT_NE(err.status(), nullptr);
  EXPECT_EQ(err.status()->code, 2);
  EXPECT_TRUE(err.status()->message.starts_with("Session ")) << err.status()->message;

  // Refusals by the dispatcher.
  google::protobuf::Empty empty;
  err = tunnelclient::Invoke(t, "/robot_pty.PtyService/Nope", empty, &empty, {}, In(20s));
  ASSERT_NE(err.status(), nullptr);
  EXPECT_EQ(err.status()->code, 12);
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
  EXPECT_TRUE(std::regex_match(messages[2],
                               std::regex(R"(3 \[INFO\] localhost:\d+ Connected \S+/agent/driver\.cc:\d+\n)")))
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
    auto ys = [&] { return static_cast<size_t>(std::count(a.output.begin(), a.output.end(), 'y')); };
    EXPECT_TRUE(Eventually([&] {
      a.WaitFor("^$never", 50ms);
      return ys() >= n;
    }, 10s)) << ys() << " of " << n << " bytes arrived";
    EXPECT_EQ(ys(), n);
    a.Close();
    (void)a.Finish();
  }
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
  first->End({0, "", nullptr});
  auto second = WaitTunnel(first->Seq() + 1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(ListSessions(second->tunnel()), std::vector<std::string>{id});
  {
    Attach again(second->tunnel(), id);
    again.Type("echo second-$((1+2))\n");
    EXPECT_TRUE(again.WaitFor("second-3")) << again.output;
  }

  // An error status: one error line, then a new tunnel.
  second->End({13, "tunnel reset by test", nullptr});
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
          m, std::regex(R"(\d+ \[ERROR\] TunnelServer error:  rpc error: code = Internal desc = tunnel reset by test \S+/agent/driver\.cc:\d+\n)")))
          << m;
    }
  }
  EXPECT_EQ(errors, 1);
  EXPECT_GE(serving, 3);
}

TEST_F(AgentE2ETest, NeverOpensATunnelToAServerOutsideTheBundle) {
  rpa::testing::TestTls other;  // a CA that did not sign the server
  ASSERT_EQ(other.Error(), "");
  StartAgent(other.CaPem());
  // Absence can only be shown over a span of time: give the agent several
  // dial attempts' worth of it.
  EXPECT_EQ(server_->acceptor().WaitForTunnel(1, In(4s)), nullptr);
  EXPECT_EQ(server_->acceptor().Accepted(), 0u);
  auto entries = StopAgent();
  for (const auto& e : entries) {
    EXPECT_EQ(e.at("MESSAGE").find("Connected"), std::string::npos) << e.at("MESSAGE");
    EXPECT_EQ(e.at("MESSAGE").find("[ERROR]"), std::string::npos) << e.at("MESSAGE");
  }
}

TEST_F(AgentE2ETest, ABundleWithoutCertificatesFailsEveryPass) {
  StartAgent("no certificates here\n");
  ASSERT_TRUE(agent_->proc().WaitForOutput(
      [](const std::string& out, const std::string&) { return out.find("})") != std::string::npos; }, 10s));
  EXPECT_EQ(server_->acceptor().WaitForTunnel(1, In(2s)), nullptr);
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
  EXPECT_EQ(server_->acceptor().WaitForTunnel(1, In(3s)), nullptr);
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
