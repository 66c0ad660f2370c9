// The relay in-process against a scripted robot that speaks the tunnel
// frames itself, so that it can answer what a real agent never would:
// metadata gRPC cannot carry, an error status with details, odd codes.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "cloud/robot_pty.grpc.pb.h"
#include "gateway/gateway.h"
#include "gateway/v1/gateway.grpc.pb.h"
#include "google/protobuf/empty.pb.h"
#include "google/rpc/status.pb.h"
#include "grpctunnel/v1/tunnel.grpc.pb.h"
#include "support/private_journal.h"
#include "support/test_tls.h"

namespace rpa::gateway {
namespace {

using namespace std::chrono_literals;
using grpctunnel::v1::ClientToServer;
using grpctunnel::v1::ServerToClient;

// How the scripted robot answers each call: these headers, one response
// message (the request's bytes, echoed), these trailers and this status.
struct Answer {
  std::map<std::string, std::vector<std::string>> headers, trailers;
  google::rpc::Status status;
};

void PutMetadata(const std::map<std::string, std::vector<std::string>>& in, grpctunnel::v1::Metadata* out) {
  for (const auto& [k, vals] : in) {
    for (const auto& v : vals) (*out->mutable_md())[k].add_val(v);
  }
}

class ScriptedRobot {
 public:
  ScriptedRobot(const rpa::testing::TestTls& tls, int port, const std::string& machine_id, Answer answer)
      : answer_(std::move(answer)) {
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = tls.CaPem();
    stub_ = grpctunnel::v1::TunnelService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::SslCredentials(o)));
    ctx_.AddMetadata("hostname", machine_id);
    ctx_.AddMetadata("robotname", "scripted");
    ctx_.AddMetadata("services", "{}");
    stream_ = stub_->OpenReverseTunnel(&ctx_);
    loop_ = std::thread([this] { Serve(); });
  }
  ~ScriptedRobot() {
    ctx_.TryCancel();
    loop_.join();
  }
  // The request headers of the latest call the robot saw. Guarded: the
  // order between the robot's thread and the test's runs through the
  // network, which ThreadSanitizer cannot see.
  std::map<std::string, std::vector<std::string>> LastRequestHeaders() {
    std::lock_guard lock(mu_);
    return last_request_headers_;
  }

 private:
  void Serve() {
    ClientToServer in;
    std::map<int64_t, std::string> requests;
    while (stream_->Read(&in)) {
      const int64_t id = in.stream_id();
      ServerToClient out;
      out.set_stream_id(id);
      switch (in.frame_case()) {
        case ClientToServer::kNewStream: {
          std::lock_guard lock(mu_);
          for (const auto& [k, v] : in.new_stream().request_headers().md()) {
            last_request_headers_[k].assign(v.val().begin(), v.val().end());
          }
        }
          PutMetadata(answer_.headers, out.mutable_response_headers());
          stream_->Write(out);
          break;
        case ClientToServer::kRequestMessage:
          requests[id] = in.request_message().data();
          break;
        case ClientToServer::kHalfClose: {
          auto* msg = out.mutable_response_message();
          msg->set_size(static_cast<int32_t>(requests[id].size()));
          msg->set_data(requests[id]);
          stream_->Write(out);
          ServerToClient close;
          close.set_stream_id(id);
          PutMetadata(answer_.trailers, close.mutable_close_stream()->mutable_response_trailers());
          if (answer_.status.code() != 0) *close.mutable_close_stream()->mutable_status() = answer_.status;
          stream_->Write(close);
          break;
        }
        default:
          break;
      }
    }
    stream_->Finish();
  }

  Answer answer_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> last_request_headers_;
  grpc::ClientContext ctx_;
  std::unique_ptr<grpctunnel::v1::TunnelService::Stub> stub_;
  std::unique_ptr<grpc::ClientReaderWriter<ServerToClient, ClientToServer>> stream_;
  std::thread loop_;
};

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(tls_.Error(), "");
    Options o;
    o.cert = dir_.Write("c.pem", tls_.CertPem());
    o.key = dir_.Write("k.pem", tls_.KeyPem());
    o.robot_listen = "127.0.0.1:0";
    o.operator_listen = "127.0.0.1:0";
    rpc::Error err = Gateway::Start(o, &gateway_);
    ASSERT_TRUE(err.ok()) << err.Text();
    robot_port_ = std::stoi(gateway_->RobotAddress().substr(gateway_->RobotAddress().rfind(':') + 1));
    auto channel = grpc::CreateChannel(gateway_->OperatorAddress(), grpc::InsecureChannelCredentials());
    pty_ = robot_pty::PtyService::NewStub(channel);
    gw_ = robot_pty::gateway::v1::Gateway::NewStub(channel);
  }
  void TearDown() override {
    if (gateway_) gateway_->Shutdown(1s);
  }

  // Calls ListSessions on the scripted robot (retrying while it registers).
  grpc::Status Call(grpc::ClientContext* ctx_out_trailers_holder, robot_pty::ListSessionsResponse* resp) {
    return pty_->ListSessions(ctx_out_trailers_holder, google::protobuf::Empty(), resp);
  }

  std::unique_ptr<grpc::ClientContext> Context(const std::string& robot = "scripted") {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->AddMetadata("robot", robot);
    ctx->AddMetadata("authorization", "Bearer not-for-robots");
    ctx->AddMetadata("x-request-id", "r-17");
    ctx->set_deadline(std::chrono::system_clock::now() + 10s);
    return ctx;
  }

  // Waits (bounded) until a robot with this machine id is registered.
  void WaitRegistered(const std::string& machine_id) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      grpc::ClientContext ctx;
      robot_pty::gateway::v1::ListRobotsResponse resp;
      ASSERT_TRUE(gw_->ListRobots(&ctx, {}, &resp).ok());
      for (const auto& r : resp.robots()) {
        if (r.machine_id() == machine_id) return;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "robot never registered";
      std::this_thread::sleep_for(10ms);
    }
  }

  rpa::testing::TestTls tls_;
  rpa::testing::TempDir dir_;
  std::unique_ptr<Gateway> gateway_;
  int robot_port_ = 0;
  std::unique_ptr<robot_pty::PtyService::Stub> pty_;
  std::unique_ptr<robot_pty::gateway::v1::Gateway::Stub> gw_;
};

TEST_F(RelayTest, PassesTheRobotsAnswerOnAndDropsWhatGrpcCannotCarry) {
  Answer answer;
  answer.headers = {{"x-good", {"one", "two"}},
                    {"x-evil", {"a\r\nset-cookie: stolen"}},
                    {"x-blob-bin", {"\r\n"}},
                    {"grpc-status", {"0"}},
                    {"Upper", {"v"}}};
  answer.trailers = {{"x-trailer", {"t"}}, {"x-nul", {std::string("a\0b", 3)}}};
  answer.status.set_code(9);
  answer.status.set_message("robot says: not now\r\n(really)");
  answer.status.add_details()->set_type_url("type.googleapis.com/test.Detail");
  ScriptedRobot robot(tls_, robot_port_, "scripted-0001", answer);
  WaitRegistered("scripted-0001");

  auto ctx = Context();
  robot_pty::ListSessionsResponse resp;
  grpc::Status st = Call(ctx.get(), &resp);
  // The process is still here, and the status is the robot's own.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(st.error_message(), "robot says: not now\r\n(really)");
  google::rpc::Status details;
  ASSERT_TRUE(details.ParseFromString(st.error_details()));
  EXPECT_EQ(details.code(), 9);
  ASSERT_EQ(details.details_size(), 1);
  EXPECT_EQ(details.details(0).type_url(), "type.googleapis.com/test.Detail");

  auto values = [](const std::multimap<grpc::string_ref, grpc::string_ref>& md, const std::string& key) {
    std::vector<std::string> out;
    auto range = md.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) out.emplace_back(it->second.data(), it->second.size());
    return out;
  };
  const auto& headers = ctx->GetServerInitialMetadata();
  EXPECT_EQ(values(headers, "x-good"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(values(headers, "x-blob-bin"), std::vector<std::string>{"\r\n"});
  EXPECT_TRUE(values(headers, "x-evil").empty());
  EXPECT_TRUE(values(headers, "set-cookie").empty());
  const auto& trailers = ctx->GetServerTrailingMetadata();
  EXPECT_EQ(values(trailers, "x-trailer"), std::vector<std::string>{"t"});
  EXPECT_TRUE(values(trailers, "x-nul").empty());

  // What the robot saw of the operator's headers: no routing, no secret.
  auto seen = robot.LastRequestHeaders();
  EXPECT_EQ(seen.count("robot"), 0u);
  EXPECT_EQ(seen.count("authorization"), 0u);
  EXPECT_EQ(seen["x-request-id"], std::vector<std::string>{"r-17"});

  // And the gateway goes on serving.
  auto again = Context();
  EXPECT_EQ(Call(again.get(), &resp).error_code(), grpc::StatusCode::FAILED_PRECONDITION);
}

TEST_F(RelayTest, StatusCodesComeBackAsTheRobotSentThem) {
  struct Case {
    int robot_code;
    grpc::StatusCode expect;
  };
  for (const auto& c : std::vector<Case>{{0, grpc::StatusCode::OK},
                                         {5, grpc::StatusCode::NOT_FOUND},
                                         {16, grpc::StatusCode::UNAUTHENTICATED},
                                         {99, grpc::StatusCode::UNKNOWN},
                                         {-3, grpc::StatusCode::UNKNOWN}}) {
    SCOPED_TRACE(c.robot_code);
    Answer answer;
    answer.status.set_code(c.robot_code);
    answer.status.set_message("m");
    const std::string id = "scripted-code-" + std::to_string(c.robot_code);
    ScriptedRobot robot(tls_, robot_port_, id, answer);
    WaitRegistered(id);
    auto ctx = Context(id);
    robot_pty::ListSessionsResponse resp;
    grpc::Status st = Call(ctx.get(), &resp);
    EXPECT_EQ(st.error_code(), c.expect) << st.error_message();
  }
}

}  // namespace
}  // namespace rpa::gateway
