// The robot list at fleet scale: a gateway in this process, a few hundred
// stand-in robots (each its own TLS connection and reverse tunnel, answering
// ListSessions inside it), and an operator listing, paging, filtering,
// watching and calling them.

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <google/protobuf/empty.pb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cloud/robot_pty.grpc.pb.h"
#include "gateway/gateway.h"
#include "gateway/service.h"
#include "gateway/v1/gateway.grpc.pb.h"
#include "grpctunnel/v1/tunnel.grpc.pb.h"
#include "support/eventually.h"
#include "support/private_journal.h"
#include "support/test_tls.h"

namespace rpa::gateway {
namespace {

using namespace std::chrono_literals;
using grpctunnel::v1::ClientToServer;
using grpctunnel::v1::ServerToClient;
namespace pb = robot_pty::gateway::v1;

constexpr int kRobots = 300;

std::string MachineId(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%032x", 0xabc000 + i);
  return buf;
}
std::string Name(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "bot-%03d", i);
  return buf;
}

// A stand-in robot: the client end of OpenReverseTunnel on a connection of
// its own, answering ListSessions (an empty list) and nothing else.
class FakeRobot final : public grpc::ClientBidiReactor<ServerToClient, ClientToServer> {
 public:
  FakeRobot(const std::shared_ptr<grpc::ChannelCredentials>& creds, const std::string& target, int i) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    channel_ = grpc::CreateCustomChannel(target, creds, args);
    stub_ = grpctunnel::v1::TunnelService::NewStub(channel_);
    ctx_.AddMetadata("hostname", MachineId(i));
    // Every other robot carries 7.5 KB of metadata: the fleet's listing is
    // then more than one page's bytes.
    ctx_.AddMetadata("services",
                     i % 2 == 0 ? R"({"robot_pty.PtyService":"20240116140232","pad":")" + std::string(7500, 'p') + "\"}"
                                : std::string(R"({"robot_pty.PtyService":"20240116140232"})"));
    ctx_.AddMetadata("robotname", Name(i));
    ctx_.set_wait_for_ready(true);
    stub_->async()->OpenReverseTunnel(&ctx_, this);
    StartRead(&in_);
    StartCall();
  }
  ~FakeRobot() override {
    ctx_.TryCancel();
    WaitDone();
  }

  void Leave() { ctx_.TryCancel(); }
  void WaitDone() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return done_; });
  }

  void OnReadDone(bool ok) override {
    if (!ok) return;
    if (in_.has_new_stream()) {
      std::lock_guard<std::mutex> lock(mu_);
      methods_[in_.stream_id()] = in_.new_stream().method_name();
    } else if (in_.has_half_close()) {
      std::string method;
      {
        std::lock_guard<std::mutex> lock(mu_);
        method = methods_[in_.stream_id()];
        methods_.erase(in_.stream_id());
      }
      const int64_t id = in_.stream_id();
      ServerToClient h, m, c;
      h.set_stream_id(id);
      h.mutable_response_headers();
      m.set_stream_id(id);
      m.mutable_response_message()->set_size(0);
      c.set_stream_id(id);
      if (method == "/robot_pty.PtyService/ListSessions") {
        Send(h);
        Send(m);
      } else {
        c.mutable_close_stream()->mutable_status()->set_code(12);
      }
      c.mutable_close_stream();
      Send(c);
    }
    in_.Clear();
    StartRead(&in_);
  }
  void OnWriteDone(bool ok) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!ok) queue_.clear();
      if (queue_.empty()) {
        writing_ = false;
        return;
      }
      out_ = std::move(queue_.front());
      queue_.erase(queue_.begin());
    }
    StartWrite(&out_);
  }
  void OnDone(const grpc::Status&) override {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    cv_.notify_all();
  }

 private:
  void Send(const ServerToClient& f) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (writing_) {
        queue_.push_back(f);
        return;
      }
      writing_ = true;
      out_ = f;
    }
    StartWrite(&out_);
  }

  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<grpctunnel::v1::TunnelService::Stub> stub_;
  grpc::ClientContext ctx_;
  ClientToServer in_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, std::string> methods_;
  std::vector<ServerToClient> queue_;
  ServerToClient out_;
  bool writing_ = false;
  bool done_ = false;
};

class RobotListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tls_.Error().empty()) << tls_.Error();
    Options o;
    o.robot_listen = "127.0.0.1:0";
    o.operator_listen = "127.0.0.1:0";
    o.cert = dir_.Write("gw.pem", tls_.CertPem());
    o.key = dir_.Write("gw.key", tls_.KeyPem());
    ASSERT_FALSE(Gateway::Start(o, &gateway_)) << "gateway did not start";
    channel_ = grpc::CreateChannel(gateway_->OperatorAddress(), grpc::InsecureChannelCredentials());
    stub_ = pb::Gateway::NewStub(channel_);
    pty_ = robot_pty::PtyService::NewStub(channel_);
    grpc::SslCredentialsOptions so;
    so.pem_root_certs = tls_.CaPem();
    auto creds = grpc::SslCredentials(so);
    for (int i = 0; i < kRobots; ++i) {
      robots_.push_back(std::make_unique<FakeRobot>(creds, gateway_->RobotAddress(), i));
    }
  }
  void TearDown() override {
    robots_.clear();
    if (gateway_) gateway_->Shutdown(1s);
  }

  grpc::Status List(const pb::ListRobotsRequest& req, pb::ListRobotsResponse* resp) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    resp->Clear();
    return stub_->ListRobots(&ctx, req, resp);
  }

  // Polls until ListRobots counts `n` robots (30 s at most).
  bool WaitTotal(int n, const std::string& prefix = "") {
    pb::ListRobotsRequest req;
    req.set_page_size(1);
    req.set_prefix(prefix);
    pb::ListRobotsResponse resp;
    return rpa::testing::Eventually([&] { return List(req, &resp).ok() && resp.total() == n; }, 30s, 20ms);
  }

  // Every page of a listing: machine ids in the order given, and the totals.
  std::vector<std::string> AllPages(int page_size, const std::string& prefix, std::set<int>* totals) {
    std::vector<std::string> ids;
    pb::ListRobotsRequest req;
    req.set_page_size(page_size);
    req.set_prefix(prefix);
    for (int pages = 0; pages < 10000; ++pages) {
      pb::ListRobotsResponse resp;
      grpc::Status st = List(req, &resp);
      EXPECT_TRUE(st.ok()) << st.error_message();
      if (!st.ok()) break;
      EXPECT_LE(resp.robots_size(), page_size);
      totals->insert(resp.total());
      for (const auto& r : resp.robots()) ids.push_back(r.machine_id());
      if (resp.next_page_token().empty()) break;
      req.set_page_token(resp.next_page_token());
    }
    return ids;
  }

  rpa::testing::TestTls tls_;
  rpa::testing::TempDir dir_;
  std::unique_ptr<Gateway> gateway_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pb::Gateway::Stub> stub_;
  std::unique_ptr<robot_pty::PtyService::Stub> pty_;
  std::vector<std::unique_ptr<FakeRobot>> robots_;
};

TEST_F(RobotListTest, EveryRobotIsListedInOrderedCompletePagesAndCallable) {
  ASSERT_TRUE(WaitTotal(kRobots));

  std::vector<std::string> want;
  for (int i = 0; i < kRobots; ++i) want.push_back(MachineId(i));  // already in machine-id order

  struct Case {
    int page_size;
    std::string prefix;
    size_t expect;
  };
  // Names bot-000..bot-299: "bot-1" matches 100 of them (by name), the
  // machine-id prefix of robots 0x00..0x0f matches 16 (by machine id).
  const std::vector<Case> cases = {
      {1000, "", kRobots}, {7, "", kRobots},   {kRobots, "", kRobots},
      {1, "bot-2", 100},   {33, "bot-1", 100}, {5, MachineId(0).substr(0, 31), 16},
      {10, "nobody", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("page_size " + std::to_string(c.page_size) + " prefix '" + c.prefix + "'");
    std::set<int> totals;
    std::vector<std::string> ids = AllPages(c.page_size, c.prefix, &totals);
    ASSERT_EQ(ids.size(), c.expect);
    EXPECT_EQ(totals, std::set<int>{static_cast<int>(c.expect)});
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << "a robot listed twice";
    if (c.prefix.empty()) {
      EXPECT_EQ(ids, want);
    }
  }

  // A page asked for without a size is bounded by its bytes too.
  {
    pb::ListRobotsRequest req;
    pb::ListRobotsResponse resp;
    ASSERT_TRUE(List(req, &resp).ok());
    EXPECT_LT(resp.robots_size(), kRobots);
    EXPECT_FALSE(resp.next_page_token().empty());
    EXPECT_LE(resp.ByteSizeLong(), kMaxPageBytes + 64 * 1024);
    std::set<int> totals;
    EXPECT_EQ(AllPages(1000, "", &totals).size(), static_cast<size_t>(kRobots));
  }

  // Bad requests are refused, and the gateway goes on serving.
  pb::ListRobotsRequest bad;
  bad.set_page_size(-1);
  pb::ListRobotsResponse resp;
  EXPECT_EQ(List(bad, &resp).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  bad.set_page_size(0);
  // Tokens not given out by the gateway: too long, garbage, well-formed
  // but with a bad digit or an odd length, and a raw machine id.
  for (const std::string& token : {std::string(2000, 'x'), std::string("!!notatoken"), std::string("p1.6g"),
                                   std::string("p1.616"), MachineId(1)}) {
    SCOPED_TRACE(token.substr(0, 20));
    bad.set_page_token(token);
    EXPECT_EQ(List(bad, &resp).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  }

  // A request that does not decode: INVALID_ARGUMENT, as for any bad field.
  {
    grpc::GenericStub generic(channel_);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    grpc::Slice garbage(std::string("\xff\xff\xff\xff"));
    grpc::ByteBuffer req(&garbage, 1), resp;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    grpc::Status st;
    generic.UnaryCall(&ctx, "/robot_pty.gateway.v1.Gateway/ListRobots", grpc::StubOptions(), &req, &resp,
                      [&](grpc::Status s) {
                        std::lock_guard lock(mu);
                        st = s;
                        done = true;
                        cv.notify_all();
                      });
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return done; }));
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << st.error_message();
  }

  // Every robot listed can be called through the gateway, by machine id and
  // by name.
  for (int i = 0; i < kRobots; ++i) {
    grpc::ClientContext ctx;
    ctx.AddMetadata("robot", i % 2 ? MachineId(i) : Name(i));
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    robot_pty::ListSessionsResponse sessions;
    grpc::Status st = pty_->ListSessions(&ctx, google::protobuf::Empty(), &sessions);
    ASSERT_TRUE(st.ok()) << "robot " << i << ": " << st.error_message();
  }
}

TEST_F(RobotListTest, AWatchSendsItsSnapshotThenTheChangesAndALeavingRobotIsGone) {
  ASSERT_TRUE(WaitTotal(kRobots));
  grpc::ClientContext ctx;
  pb::WatchRobotsRequest req;
  req.set_prefix("bot-");  // every robot, by name
  auto watch = stub_->WatchRobots(&ctx, req);

  // One CONNECTED per robot, then SNAPSHOT_DONE.
  std::set<std::string> snapshot;
  pb::RobotEvent ev;
  while (watch->Read(&ev) && ev.kind() == pb::RobotEvent::CONNECTED) snapshot.insert(ev.robot().machine_id());
  EXPECT_EQ(ev.kind(), pb::RobotEvent::SNAPSHOT_DONE);
  EXPECT_EQ(snapshot.size(), static_cast<size_t>(kRobots));

  // Robot 42 leaves: the watch says so, and the list no longer has it.
  robots_[42]->Leave();
  robots_[42]->WaitDone();
  ASSERT_TRUE(watch->Read(&ev));
  EXPECT_EQ(ev.kind(), pb::RobotEvent::DISCONNECTED);
  EXPECT_EQ(ev.robot().machine_id(), MachineId(42));
  ASSERT_TRUE(WaitTotal(kRobots - 1));
  std::set<int> totals;
  std::vector<std::string> ids = AllPages(50, "", &totals);
  EXPECT_EQ(ids.size(), static_cast<size_t>(kRobots - 1));
  EXPECT_EQ(std::count(ids.begin(), ids.end(), MachineId(42)), 0);

  grpc::ClientContext call;
  call.AddMetadata("robot", MachineId(42));
  call.set_deadline(std::chrono::system_clock::now() + 10s);
  robot_pty::ListSessionsResponse sessions;
  EXPECT_EQ(pty_->ListSessions(&call, google::protobuf::Empty(), &sessions).error_code(), grpc::StatusCode::NOT_FOUND);

  // A watch with a prefix sees only its robots.
  grpc::ClientContext ctx2;
  req.set_prefix("bot-29");
  auto narrow = stub_->WatchRobots(&ctx2, req);
  std::set<std::string> names;
  while (narrow->Read(&ev) && ev.kind() == pb::RobotEvent::CONNECTED) names.insert(ev.robot().name());
  EXPECT_EQ(ev.kind(), pb::RobotEvent::SNAPSHOT_DONE);
  EXPECT_EQ(names.size(), 10u);
  ctx.TryCancel();
  ctx2.TryCancel();
  (void)watch->Finish();
  (void)narrow->Finish();
}

}  // namespace
}  // namespace rpa::gateway
