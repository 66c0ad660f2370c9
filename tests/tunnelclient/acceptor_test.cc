// The acceptor and the calling side over real gRPC with TLS on loopback. The
// robot is played by a small scripted serving side that echoes every call of
// "/test.Echo/Echo" and refuses every other method. The tunnels handed over
// are kept in the tests' own list (support/accepted_tunnels.h), as the
// gateway keeps them in its registry.

#include "tunnelclient/acceptor.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "rpc/grpc_status.h"
#include "support/accepted_tunnels.h"
#include "support/eventually.h"
#include "support/test_tls.h"
#include "sync/sync.h"

namespace rpa::tunnelclient {
namespace {

using namespace std::chrono_literals;
using grpctunnel::v1::ClientToServer;
using grpctunnel::v1::ServerToClient;
using rpc::Code;
using rpc::Error;

Deadline Soon() { return Clock::now() + 10s; }
// The code of the error's status; none for an error without one.
std::optional<Code> CodeOf(const Error& e) {
  if (!e.status()) return std::nullopt;
  return e.status()->code;
}

std::string Bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

class FakeRobot {
 public:
  FakeRobot(int port, const std::string& ca, const std::string& hostname) {
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = ca;
    auto channel = grpc::CreateChannel("localhost:" + std::to_string(port), grpc::SslCredentials(tls));
    stub_ = grpctunnel::v1::TunnelService::NewStub(channel);
    ctx_.AddMetadata("hostname", hostname);
    ctx_.AddMetadata("services", R"({"test.Echo":"1.0"})");
    ctx_.AddMetadata("robotname", "robot-" + hostname);
    stream_ = stub_->OpenReverseTunnel(&ctx_);
    loop_ = std::thread([this] { Serve(); });
  }
  ~FakeRobot() {
    ctx_.TryCancel();
    if (loop_.joinable()) loop_.join();
  }

  // Waits for the tunnel call to end and gives its status.
  grpc::Status Wait() {
    if (loop_.joinable()) loop_.join();
    return status_;
  }
  void Cancel() { ctx_.TryCancel(); }
  void HalfClose() { stream_->WritesDone(); }

 private:
  struct Pending {
    std::string buf;
    std::size_t want = 0;
  };

  void Send(int64_t id, ServerToClient f) {
    f.set_stream_id(id);
    stream_->Write(f);
  }

  void Serve() {
    std::map<int64_t, Pending> streams;
    ClientToServer f;
    while (stream_->Read(&f)) {
      const int64_t id = f.stream_id();
      switch (f.frame_case()) {
        case ClientToServer::kNewStream: {
          ServerToClient out;
          if (f.new_stream().method_name() != "/test.Echo/Echo") {
            out.mutable_close_stream()->mutable_status()->set_code(12);
            out.mutable_close_stream()->mutable_status()->set_message(f.new_stream().method_name() +
                                                                      " not implemented");
            Send(id, out);
            break;
          }
          streams[id];
          // Headers: the request headers, echoed.
          *out.mutable_response_headers() = f.new_stream().request_headers();
          Send(id, out);
          break;
        }
        case ClientToServer::kRequestMessage:
          streams[id].buf = f.request_message().data();
          streams[id].want = static_cast<std::size_t>(f.request_message().size());
          MaybeEcho(id, streams[id]);
          break;
        case ClientToServer::kMoreRequestData:
          streams[id].buf += f.more_request_data();
          MaybeEcho(id, streams[id]);
          break;
        case ClientToServer::kHalfClose: {
          ServerToClient out;
          (*out.mutable_close_stream()->mutable_response_trailers()->mutable_md())["echo-trailer"].add_val("done");
          Send(id, out);
          streams.erase(id);
          break;
        }
        case ClientToServer::kCancel: {
          ServerToClient out;
          out.mutable_close_stream()->mutable_status()->set_code(2);
          out.mutable_close_stream()->mutable_status()->set_message("context canceled");
          Send(id, out);
          streams.erase(id);
          break;
        }
        default:
          break;
      }
    }
    status_ = stream_->Finish();
  }

  void MaybeEcho(int64_t id, Pending& p) {
    if (p.buf.size() != p.want) return;
    for (std::size_t off = 0; off == 0 || off < p.buf.size(); off += kChunkSize) {
      ServerToClient out;
      if (off == 0) {
        out.mutable_response_message()->set_size(static_cast<int32_t>(p.buf.size()));
        out.mutable_response_message()->set_data(p.buf.substr(0, kChunkSize));
      } else {
        out.set_more_response_data(p.buf.substr(off, kChunkSize));
      }
      Send(id, out);
    }
    p.buf.clear();
  }

  std::unique_ptr<grpctunnel::v1::TunnelService::Stub> stub_;
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<ServerToClient, ClientToServer>> stream_;
  std::thread loop_;
  grpc::Status status_;
};

class AcceptorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Before gRPC starts: its c-ares resolver leaks a few bytes per lookup of
    // "localhost" in this build, which LeakSanitizer reports; the system
    // resolver gives the same address.
    setenv("GRPC_DNS_RESOLVER", "native", 1);
    tls_ = new rpa::testing::TestTls();
  }
  static void TearDownTestSuite() {
    delete tls_;
    tls_ = nullptr;
  }

  void SetUp() override {
    ASSERT_EQ(tls_->Error(), "");
    grpc::SslServerCredentialsOptions opts;
    opts.pem_key_cert_pairs.push_back({tls_->KeyPem(), tls_->CertPem()});
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(opts), &port_);
    builder.RegisterService(&acceptor_);
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
    ASSERT_GT(port_, 0);
  }

  void TearDown() override {
    tunnels_.EndAll(rpc::Status{Code::kUnavailable, "test over", nullptr});
    robots_.clear();
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 5s);
  }

  FakeRobot& Dial(const std::string& hostname) {
    robots_.push_back(std::make_unique<FakeRobot>(port_, tls_->CaPem(), hostname));
    return *robots_.back();
  }

  // Dials and waits for the acceptor to have the tunnel.
  std::shared_ptr<AcceptedTunnel> Connect(const std::string& hostname, FakeRobot** robot = nullptr) {
    const uint64_t next = acceptor_.Accepted() + 1;
    FakeRobot& r = Dial(hostname);
    if (robot) *robot = &r;
    auto t = tunnels_.WaitForTunnel(next, Soon());
    EXPECT_TRUE(t) << "no tunnel from " << hostname;
    return t;
  }

  static rpa::testing::TestTls* tls_;
  rpa::testing::AcceptedTunnels tunnels_;
  // Off: the tunnels handed over are dropped (only a weak reference to the
  // last one stays, in dropped_).
  std::atomic<bool> keep_{true};
  sync::Mutex dropped_mu_;
  bool any_dropped_ RPA_GUARDED_BY(dropped_mu_) = false;
  std::weak_ptr<AcceptedTunnel> dropped_ RPA_GUARDED_BY(dropped_mu_);
  TunnelAcceptor acceptor_{{}, [this](const std::shared_ptr<AcceptedTunnel>& t) {
                             if (keep_) return tunnels_.Take(t);
                             sync::MutexLock lock(dropped_mu_);
                             any_dropped_ = true;
                             dropped_ = t;
                           }};
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::vector<std::unique_ptr<FakeRobot>> robots_;
};
rpa::testing::TestTls* AcceptorTest::tls_ = nullptr;

TEST_F(AcceptorTest, CallsTravelThroughTheTunnelOverTls) {
  auto t = Connect("machine-1");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Hostname(), "machine-1");
  EXPECT_EQ(t->Robotname(), "robot-machine-1");
  EXPECT_EQ(t->Services(), R"({"test.Echo":"1.0"})");
  EXPECT_EQ(t->Peer().rfind("ipv4:127.0.0.1:", 0), 0u) << t->Peer();
  EXPECT_EQ(t->Seq(), 1u);

  std::shared_ptr<Call> call;
  ASSERT_FALSE(t->tunnel().NewCall("/test.Echo/Echo", {{"x-req", {"a", "b"}}}, &call));
  const std::string big = Bytes(40000);
  ASSERT_FALSE(call->Send(big));
  ASSERT_FALSE(call->Send("small"));
  ASSERT_FALSE(call->CloseSend());
  rpc::Metadata md;
  ASSERT_FALSE(call->Header(&md, Soon()));
  EXPECT_EQ(md, (rpc::Metadata{{"x-req", {"a", "b"}}}));
  std::string got;
  ASSERT_FALSE(call->Recv(&got, Soon()));
  EXPECT_EQ(got, big);
  ASSERT_FALSE(call->Recv(&got, Soon()));
  EXPECT_EQ(got, "small");
  EXPECT_TRUE(call->Recv(&got, Soon()).IsEof());
  EXPECT_EQ(call->Trailer(), (rpc::Metadata{{"echo-trailer", {"done"}}}));

  std::shared_ptr<Call> refused;
  ASSERT_FALSE(t->tunnel().NewCall("/test.Nope/Method", {}, &refused));
  Error err = refused->Finish(Soon());
  EXPECT_EQ(CodeOf(err), Code::kUnimplemented);
  EXPECT_EQ(err.status()->message, "/test.Nope/Method not implemented");

  // Several callers at once, typed.
  std::vector<std::thread> callers;
  std::vector<Error> results(8);
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      grpctunnel::v1::MessageData req, resp;
      req.set_size(i);
      req.set_data(Bytes(static_cast<std::size_t>(i) * 9000));
      results[i] = Invoke(t->tunnel(), "/test.Echo/Echo", req, &resp, {}, Soon());
      if (!results[i] && (resp.size() != i || resp.data() != req.data())) results[i] = Error::Plain("bad echo");
    });
  }
  for (auto& c : callers) c.join();
  for (const auto& r : results) EXPECT_FALSE(r) << r.Text();
}

TEST_F(AcceptorTest, EndingATunnelGivesTheRobotTheChosenStatusAndItCanDialAgain) {
  struct Case {
    Code code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Code::kOk, ""}, {Code::kUnavailable, "go away"}, {Code::kPermissionDenied, "robot not admitted"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(rpc::CodeName(c.code));
    FakeRobot* robot = nullptr;
    auto t = Connect("machine-2", &robot);
    ASSERT_TRUE(t);
    std::shared_ptr<Call> open;
    ASSERT_FALSE(t->tunnel().NewCall("/test.Echo/Echo", {}, &open));

    t->End(rpc::Status{c.code, c.message, nullptr});
    grpc::Status st = robot->Wait();
    EXPECT_EQ(rpc::FromGrpc(st.error_code()), c.code);
    EXPECT_EQ(st.error_message(), c.message);
    Error err = open->Finish(Soon());
    EXPECT_EQ(CodeOf(err), Code::kUnavailable);
    EXPECT_TRUE(t->tunnel().Wait(Soon()));
    EXPECT_EQ(tunnels_.Find("machine-2"), nullptr);
  }
  // Each of them dialled again and was accepted as a new tunnel.
  EXPECT_EQ(acceptor_.Accepted(), cases.size());
}

// Replacement is the owner's (the gateway's registry; here the tests' list,
// which the whole-process tests rely on): ending the older tunnel reaches
// the robot with the owner's status and fails its open calls.
TEST_F(AcceptorTest, ARobotThatReconnectsReplacesItsOlderTunnel) {
  FakeRobot* first = nullptr;
  auto old = Connect("machine-3", &first);
  ASSERT_TRUE(old);
  std::shared_ptr<Call> open;
  ASSERT_FALSE(old->tunnel().NewCall("/test.Echo/Echo", {}, &open));
  auto other = Connect("machine-4");
  auto newer = Connect("machine-3");
  ASSERT_TRUE(other && newer);
  Error err = open->Finish(Soon());
  EXPECT_EQ(CodeOf(err), Code::kUnavailable);
  EXPECT_EQ(err.status()->message, "tunnel ended: replaced by a newer tunnel from the same robot");

  grpc::Status st = first->Wait();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(), "replaced by a newer tunnel from the same robot");
  EXPECT_TRUE(old->Done());
  EXPECT_EQ(tunnels_.Find("machine-3"), newer);
  EXPECT_EQ(tunnels_.Find("machine-4"), other);
  auto live = tunnels_.Tunnels();
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0], other);
  EXPECT_EQ(live[1], newer);
}

TEST_F(AcceptorTest, ARobotLeavingEndsItsTunnelAndOpenCalls) {
  struct Case {
    std::string name;
    std::function<void(FakeRobot&)> leave;
    grpc::StatusCode robot_sees;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"half-closes", [](FakeRobot& r) { r.HalfClose(); }, grpc::StatusCode::OK, "closed by the robot"},
      // gRPC may report the failed read before the cancellation, so the
      // reason reads either way; only the code is certain.
      {"cancels", [](FakeRobot& r) { r.Cancel(); }, grpc::StatusCode::CANCELLED, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRobot* robot = nullptr;
    auto t = Connect("machine-5", &robot);
    ASSERT_TRUE(t);
    std::shared_ptr<Call> open;
    ASSERT_FALSE(t->tunnel().NewCall("/test.Echo/Echo", {}, &open));
    rpc::Metadata md;
    ASSERT_FALSE(open->Header(&md, Soon()));

    c.leave(*robot);
    Error err = open->Finish(Soon());
    EXPECT_EQ(CodeOf(err), Code::kUnavailable) << err.Text();
    EXPECT_NE(err.Text().find("tunnel ended: "), std::string::npos) << err.Text();
    EXPECT_NE(err.Text().find(c.why), std::string::npos) << err.Text();
    EXPECT_TRUE(t->tunnel().Wait(Soon()));
    EXPECT_EQ(robot->Wait().error_code(), c.robot_sees);
    EXPECT_TRUE(tunnels_.Tunnels().empty());
  }
}

// SendAsync puts a one-frame message into the tunnel without waiting and
// reports when it has gone; larger messages are left to Send.
TEST_F(AcceptorTest, SendAsyncSendsOneFrameMessagesWithoutWaiting) {
  auto t = Connect("machine-7");
  ASSERT_TRUE(t);
  std::shared_ptr<Call> call;
  ASSERT_FALSE(t->tunnel().NewCall("/test.Echo/Echo", {}, &call));

  struct Result {
    sync::Mutex mu;
    sync::CondVar cv;
    std::vector<Error> errs RPA_GUARDED_BY(mu);
  };
  auto result = std::make_shared<Result>();
  auto done = [result](const Error& err) {
    sync::MutexLock lock(result->mu);
    result->errs.push_back(err);
    result->cv.NotifyAll();
  };
  auto wait_done = [&](std::size_t n) {
    sync::MutexLock lock(result->mu);
    result->cv.WaitUntil(lock, Soon(), [&]() RPA_REQUIRES(result->mu) { return result->errs.size() >= n; });
    return result->errs.size() >= n ? result->errs[n - 1] : Error::Plain("no answer");
  };

  const std::string fits = Bytes(kChunkSize);
  ASSERT_TRUE(call->SendAsync(fits, done));
  EXPECT_FALSE(wait_done(1));
  std::string got;
  ASSERT_FALSE(call->Recv(&got, Soon()));
  EXPECT_EQ(got, fits);
  // More than one frame: not sent, left to Send.
  EXPECT_FALSE(call->SendAsync(Bytes(kChunkSize + 1), done));

  // After the call's end, and after the tunnel's: Eof, as for Send.
  ASSERT_FALSE(call->CloseSend());
  EXPECT_TRUE(call->Recv(&got, Soon()).IsEof());
  ASSERT_TRUE(call->SendAsync("late", done));
  EXPECT_TRUE(wait_done(2).IsEof());
  std::shared_ptr<Call> other;
  ASSERT_FALSE(t->tunnel().NewCall("/test.Echo/Echo", {}, &other));
  t->End(rpc::Status{});
  ASSERT_TRUE(other->SendAsync("after the end", done));
  EXPECT_TRUE(wait_done(3).IsEof());
}

// A call whose reader lags fills its queue to the bound; the tunnel then
// reads nothing more (the robot is held back by HTTP/2 flow control) until
// the reader catches up or the call is cancelled, and nothing is lost or
// reordered on the way. Ending the tunnel meanwhile (no read outstanding)
// still ends it at once.
TEST_F(AcceptorTest, ALaggingReaderHoldsTheRobotBackAndLosesNothing) {
  const std::size_t bound = TunnelOptions{}.max_queued_messages;
  const int count = 300;  // far more than the bound and the HTTP/2 windows hold
  auto message = [](int i) { return std::to_string(i) + ":" + Bytes(8000); };
  enum class Then { kCatchUp, kCancel, kEndTunnel };
  struct Case {
    std::string name;
    Then then;
  };
  for (const auto& c : std::vector<Case>{{"reader catches up", Then::kCatchUp},
                                         {"call cancelled while held", Then::kCancel},
                                         {"tunnel ended while held", Then::kEndTunnel}}) {
    SCOPED_TRACE(c.name);
    auto t = Connect("machine-6");
    ASSERT_TRUE(t);
    std::shared_ptr<Call> call;
    ASSERT_FALSE(t->tunnel().NewCall("/test.Echo/Echo", {}, &call));
    // The sender blocks too once the robot, held back, stops reading.
    std::thread sender([&] {
      for (int i = 0; i < count; ++i) {
        if (call->Send(message(i))) break;
      }
      (void)call->CloseSend();
    });
    // The queue fills up to its bound and no further.
    // Whatever fails below, the sender is let go (a cancel releases the
    // tunnel, and with it the robot) and joined.
    struct Release {
      Call& call;
      std::thread& sender;
      ~Release() {
        call.Cancel();
        sender.join();
      }
    } release{*call, sender};
    ASSERT_TRUE(rpa::testing::Eventually([&] { return call->Queued() >= bound; })) << call->Queued();
    ASSERT_EQ(call->Queued(), bound);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(call->Queued(), bound);

    if (c.then == Then::kCancel) {
      call->Cancel();
      // The tunnel reads again: a new call gets its echo.
      grpctunnel::v1::MessageData req, resp;
      req.set_data("after");
      EXPECT_FALSE(Invoke(t->tunnel(), "/test.Echo/Echo", req, &resp, {}, Soon()));
      EXPECT_EQ(resp.data(), "after");
    } else if (c.then == Then::kEndTunnel) {
      t->End(rpc::Status{});
      EXPECT_TRUE(t->tunnel().Wait(Soon()));
      // What was queued is still read, then the tunnel's end.
      for (std::size_t i = 0; i < bound; ++i) {
        std::string got;
        ASSERT_FALSE(call->Recv(&got, Soon())) << "message " << i;
        ASSERT_EQ(got, message(static_cast<int>(i)));
      }
      std::string got;
      EXPECT_EQ(CodeOf(call->Recv(&got, Soon())), Code::kUnavailable);
    } else {
      for (int i = 0; i < count; ++i) {
        std::string got;
        Error err = call->Recv(&got, Soon());
        ASSERT_FALSE(err) << "message " << i << ": " << err.Text();
        ASSERT_EQ(got, message(i));
        ASSERT_LE(call->Queued(), bound);
      }
      EXPECT_FALSE(call->Finish(Soon()));
    }
    t->End(rpc::Status{});
  }
}

// The acceptor keeps nothing of a tunnel it handed over: one that its owner
// does not keep ends at once, and the robot learns so.
TEST_F(AcceptorTest, ATunnelItsOwnerDropsEndsAtOnce) {
  keep_ = false;
  FakeRobot& robot = Dial("machine-8");
  ASSERT_TRUE(rpa::testing::Eventually([&] {
    sync::MutexLock lock(dropped_mu_);
    return any_dropped_ && dropped_.expired();
  }));
  grpc::Status st = robot.Wait();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(), "tunnel closed");
  EXPECT_EQ(acceptor_.Accepted(), 1u);
}

TEST_F(AcceptorTest, OpenTunnelIsUnimplemented) {
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = tls_->CaPem();
  auto stub = grpctunnel::v1::TunnelService::NewStub(
      grpc::CreateChannel("localhost:" + std::to_string(port_), grpc::SslCredentials(tls)));
  grpc::ClientContext ctx;
  auto stream = stub->OpenTunnel(&ctx);
  ServerToClient f;
  EXPECT_FALSE(stream->Read(&f));
  EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(acceptor_.Accepted(), 0u);
}

}  // namespace
}  // namespace rpa::tunnelclient
