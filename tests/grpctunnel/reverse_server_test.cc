// ReverseTunnelServer against a real gRPC server on loopback that implements
// TunnelService::OpenReverseTunnel and plays the calling side of the
// tunnelled calls; plain and with TLS from a CA made for the test run.

#include "grpctunnel/reverse_server.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "grpctunnel/tunnel_testing.h"
#include "support/test_tls.h"

namespace rpa::grpctunnel {
namespace {

using namespace testing;
using Peer = grpc::ServerReaderWriter<v1::ClientToServer, v1::ServerToClient>;
// What the test's tunnel server does with one reverse tunnel call.
using Script = std::function<grpc::Status(grpc::ServerContext*, Peer*)>;

class ScriptedTunnelService final : public v1::TunnelService::Service {
 public:
  explicit ScriptedTunnelService(Script script) : script_(std::move(script)) {}
  grpc::Status OpenReverseTunnel(grpc::ServerContext* ctx, Peer* peer) override { return script_(ctx, peer); }

 private:
  Script script_;
};

// Reads frames from the agent until a close_stream for `id` (or the end).
std::vector<std::string> ReadUntilClosed(Peer* peer, int64_t id) {
  std::vector<std::string> out;
  v1::ServerToClient f;
  while (peer->Read(&f)) {
    if (f.stream_id() != id) continue;
    out.push_back(Describe(f));
    if (f.has_close_stream()) break;
  }
  return out;
}

// A tunnel server on loopback, port 0, and the agent's side: a channel to it
// and a ReverseTunnelServer with test.Tunnel registered.
class Loopback {
 public:
  explicit Loopback(Script script, const rpa::testing::TestTls* pki = nullptr) : service_(std::move(script)) {
    grpc::ServerBuilder b;
    std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
    if (pki) {
      grpc::SslServerCredentialsOptions opts;
      opts.pem_key_cert_pairs.push_back({pki->KeyPem(), pki->CertPem()});
      creds = grpc::SslServerCredentials(opts);
    }
    b.AddListeningPort("127.0.0.1:0", creds, &port_);
    b.RegisterService(&service_);
    server_ = b.BuildAndStart();
    std::shared_ptr<grpc::ChannelCredentials> ccreds = grpc::InsecureChannelCredentials();
    std::string target = "127.0.0.1:" + std::to_string(port_);
    if (pki) {
      grpc::SslCredentialsOptions opts;
      opts.pem_root_certs = pki->CaPem();
      ccreds = grpc::SslCredentials(opts);
      // The certificate names 127.0.0.1 too; an address target needs no name
      // lookup (gRPC's c-ares resolver leaks a few bytes per lookup).
    }
    channel_ = grpc::CreateChannel(target, ccreds);
    agent = NewReverseTunnelServer(channel_);
    agent->RegisterService(&TestService::Desc(), &svc);
  }
  ~Loopback() {
    svc.Release();
    EXPECT_TRUE(Eventually([] { return LiveHandlerTasks() == 0; }));
    agent.reset();
    server_->Shutdown(std::chrono::system_clock::now() + 5s);
  }

  std::future<std::pair<bool, rpc::Error>> ServeAsync(rpc::ContextPtr ctx = rpc::Context::Background()) {
    return std::async(std::launch::async, [this, ctx] { return agent->Serve(ctx); });
  }

  TestService svc;
  std::unique_ptr<ReverseTunnelServer> agent;

 private:
  ScriptedTunnelService service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

template <typename T>
std::optional<T> Await(std::future<T>& f) {
  if (f.wait_for(kDeadline) != std::future_status::ready) return std::nullopt;
  return f.get();
}

TEST(ReverseTunnelServerTest, HowTheTunnelEndsDecidesServesResult) {
  struct Case {
    const char* name;
    grpc::Status end;
    rpc::Error want;
  };
  const Case cases[] = {
      {"orderly end", grpc::Status::OK, rpc::Error()},
      {"error status", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "robot unknown"),
       rpc::Error::FromStatus(rpc::Code::kPermissionDenied, "robot unknown")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback lb([&](grpc::ServerContext*, Peer*) { return c.end; });
    auto served = lb.ServeAsync();
    auto res = Await(served);
    ASSERT_TRUE(res);
    EXPECT_TRUE(res->first);
    EXPECT_EQ(res->second, c.want);
    // No Serve is counted as running any more: a stop returns at once.
    auto stopped = std::async(std::launch::async, [&] { lb.agent->GracefulStop(); });
    EXPECT_EQ(stopped.wait_for(kDeadline), std::future_status::ready);
  }
}

// The identity metadata reaches the tunnel server on the call and the
// handlers as tunnel metadata; a unary call travels through the tunnel.
void ServeOneCall(const rpa::testing::TestTls* pki) {
  std::promise<std::string> robot;
  std::promise<std::vector<std::string>> frames;
  Loopback lb(
      [&](grpc::ServerContext* ctx, Peer* peer) {
        auto it = ctx->client_metadata().find("robot");
        robot.set_value(it == ctx->client_metadata().end() ? "-" : std::string(it->second.data(), it->second.size()));
        for (const auto& f : {NewStream(1, "/test.Tunnel/Meta"), ReqValue(1, "x"), HalfClose(1)}) peer->Write(f);
        frames.set_value(ReadUntilClosed(peer, 1));
        return grpc::Status::OK;
      },
      pki);
  auto ctx = rpc::Context::Background()->WithOutgoingMetadata({{"robot", {"r2"}}});
  auto served = lb.ServeAsync(ctx);
  auto res = Await(served);
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->first);
  EXPECT_TRUE(res->second.ok()) << res->second.Text();
  EXPECT_EQ(robot.get_future().get(), "r2");
  EXPECT_EQ(frames.get_future().get(),
            (std::vector<std::string>{"headers{a=1,2;b=x}", "message size=30 \"test.Tunnel/Meta in=- tun=r2\"",
                                      "close ok trailers{t=1,2}"}));
}

TEST(ReverseTunnelServerTest, ServesACallThroughPlainTunnel) { ServeOneCall(nullptr); }

TEST(ReverseTunnelServerTest, ServesACallThroughTlsTunnel) {
  rpa::testing::TestTls pki;
  ASSERT_EQ(pki.Error(), "");
  ServeOneCall(&pki);
}

TEST(ReverseTunnelServerTest, IllegalMetadataIsAnErrorNotACrash) {
  Loopback lb([](grpc::ServerContext*, Peer*) { return grpc::Status::OK; });
  auto ctx = rpc::Context::Background()->WithOutgoingMetadata({{"robotname", {"evil\r\nx: y"}}});
  auto res = lb.agent->Serve(ctx);
  EXPECT_FALSE(res.first);
  EXPECT_TRUE(res.second);
}

TEST(ReverseTunnelServerTest, ServeAfterStopIsRefused) {
  for (bool graceful : {false, true}) {
    SCOPED_TRACE(graceful ? "GracefulStop" : "Stop");
    Loopback lb([](grpc::ServerContext*, Peer*) { return grpc::Status::OK; });
    graceful ? lb.agent->GracefulStop() : lb.agent->Stop();
    auto res = lb.agent->Serve(rpc::Context::Background());
    EXPECT_FALSE(res.first);
    EXPECT_EQ(res.second, rpc::Error::FromStatus(rpc::Code::kUnavailable, "server is shutting down"));
  }
}

// Stop half-closes the tunnel: the peer sees the end of the agent's frames,
// a handler's later send fails with EOF, and Stop returns only once Serve has.
TEST(ReverseTunnelServerTest, StopHalfClosesAndWaitsForServe) {
  std::promise<void> halfClosed;
  std::promise<void> finishTunnel;
  Loopback lb([&](grpc::ServerContext*, Peer* peer) {
    for (const auto& f : {NewStream(1, "/test.Tunnel/Gate"), HalfClose(1)}) peer->Write(f);
    v1::ServerToClient f;
    while (peer->Read(&f)) {
    }
    halfClosed.set_value();
    finishTunnel.get_future().wait();
    return grpc::Status::OK;
  });
  auto served = lb.ServeAsync();
  ASSERT_TRUE(lb.svc.WaitNote("gate: waiting"));
  auto stopped = std::async(std::launch::async, [&] {
    lb.agent->Stop();
    lb.agent->Stop();  // a second Stop half-closes nothing and waits the same way
  });
  ASSERT_EQ(halfClosed.get_future().wait_for(kDeadline), std::future_status::ready);
  lb.svc.Release();
  ASSERT_TRUE(lb.svc.WaitNote("send: EOF"));
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout);  // Serve still runs
  finishTunnel.set_value();
  auto res = Await(served);
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->first);
  EXPECT_TRUE(res->second.ok()) << res->second.Text();
  EXPECT_EQ(stopped.wait_for(kDeadline), std::future_status::ready);
}

// GracefulStop serves open calls to their end and refuses new ones.
TEST(ReverseTunnelServerTest, GracefulStopFinishesOpenCallsAndRefusesNewOnes) {
  std::promise<void> stopping;
  std::promise<std::vector<std::string>> refused, finished;
  TestService* svc = nullptr;
  std::atomic<int> calls{0};
  Loopback lb([&](grpc::ServerContext*, Peer* peer) {
    if (calls++ > 0) return grpc::Status::OK;  // probes of the state below
    for (const auto& f : {NewStream(1, "/test.Tunnel/Chat"), ReqValue(1, "a")}) peer->Write(f);
    v1::ServerToClient f;
    peer->Read(&f);  // headers
    peer->Read(&f);  // echo of "a"
    svc->Note("chat open");
    stopping.get_future().wait();
    peer->Write(NewStream(2, "/test.Tunnel/Echo"));
    refused.set_value(ReadUntilClosed(peer, 2));
    for (const auto& f : {ReqValue(1, "b"), HalfClose(1)}) peer->Write(f);
    finished.set_value(ReadUntilClosed(peer, 1));
    return grpc::Status::OK;
  });
  svc = &lb.svc;
  auto served = lb.ServeAsync();
  ASSERT_TRUE(lb.svc.WaitNote("chat open"));
  auto stopped = std::async(std::launch::async, [&] { lb.agent->GracefulStop(); });
  // The state changes at once, the wait for the running Serve follows: once
  // a new Serve is refused, the peer opens a new call.
  ASSERT_TRUE(Eventually([&] { return !lb.agent->Serve(rpc::Context::Background()).first; }));
  stopping.set_value();
  EXPECT_EQ(refused.get_future().get(), (std::vector<std::string>{"close code=14 \"server is shutting down\""}));
  EXPECT_EQ(finished.get_future().get(), (std::vector<std::string>{"message size=3 \"b\"", "close ok trailers{}"}));
  auto res = Await(served);
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->second.ok()) << res->second.Text();
  EXPECT_EQ(stopped.wait_for(kDeadline), std::future_status::ready);
}

// The caller's context ends the tunnel; handlers of the ended tunnel still
// running later fail their sends cleanly, after the server object is gone.
TEST(ReverseTunnelServerTest, CallerContextEndsTheTunnelAndLateSendsFailCleanly) {
  Loopback lb([&](grpc::ServerContext*, Peer* peer) {
    peer->Write(NewStream(1, "/test.Tunnel/Gate"));
    v1::ServerToClient f;
    while (peer->Read(&f)) {
    }
    return grpc::Status::OK;
  });
  auto ctx = rpc::Context::WithCancel(rpc::Context::Background());
  auto served = lb.ServeAsync(ctx);
  ASSERT_TRUE(lb.svc.WaitNote("gate: waiting"));
  ctx->Cancel();
  auto res = Await(served);
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->first);
  ASSERT_NE(res->second.status(), nullptr) << res->second.Text();
  EXPECT_EQ(res->second.status()->code, rpc::Code::kCanceled);
  lb.agent.reset();  // the pass's server is dropped while its handler runs
  lb.svc.Release();
  // Its headers had not gone out yet: the send fails on the ended call.
  ASSERT_TRUE(lb.svc.WaitNote("send: EOF"));
  EXPECT_TRUE(Eventually([] { return LiveHandlerTasks() == 0; }));
}

// A handler flooding a peer that stopped reading is blocked in a write when
// the peer ends the tunnel: the write returns, Serve reports the peer's
// status, and the handler's later sends fail without touching the ended call.
TEST(ReverseTunnelServerTest, BlockedWriteReturnsWhenTheTunnelEnds) {
  std::string sizes;
  for (int i = 0; i < 400; ++i) sizes += i ? ",40000" : "40000";  // 16 MB of answers
  Loopback lb([&](grpc::ServerContext*, Peer* peer) {
    for (const auto& f : {NewStream(1, "/test.Tunnel/Repeat"), ReqValue(1, sizes), HalfClose(1)}) peer->Write(f);
    v1::ServerToClient f;
    peer->Read(&f);  // headers
    peer->Read(&f);  // the flood has started; read no more
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "going away");
  });
  auto served = lb.ServeAsync();
  auto res = Await(served);
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->first);
  EXPECT_EQ(res->second, rpc::Error::FromStatus(rpc::Code::kUnavailable, "going away"));
  lb.agent.reset();
  EXPECT_TRUE(Eventually([] { return LiveHandlerTasks() == 0; }));
}

// Messages sent with the promise that another follows leave in order with
// the next plain one, or with the stream's close; a long run of them leaves
// without waiting for its end (the senders' room is bounded). Each burst
// starts once the message before it has arrived, so the tunnel has nothing
// under way when it begins, as between a shell's bursts of output.
TEST(ReverseTunnelServerTest, BufferedMessagesLeaveWithTheNext) {
  auto run = [](int n, const char* size, bool plainLast) {
    std::string sizes = std::string(size) + ",w";
    for (int i = 0; i < n; ++i) sizes += std::string(",b") + size;
    if (plainLast) sizes += std::string(",") + size;
    return sizes;
  };
  struct Case {
    const char* name;
    std::string sizes;
    size_t messages;
  };
  const size_t outboxFrames = halfCloseSafeReverseTunnel::kOutboxBytes / 1000;
  const Case cases[] = {
      {"a burst ended by a plain message", run(10, "1000", true), 12},
      {"a burst ended by the close", run(10, "1000", false), 11},
      {"a burst longer than the senders' room", run(static_cast<int>(4 * outboxFrames), "1000", true),
       4 * outboxFrames + 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<std::vector<std::string>> frames;
    TestService* svc = nullptr;
    Loopback lb([&](grpc::ServerContext*, Peer* peer) {
      for (const auto& f : {NewStream(1, "/test.Tunnel/Repeat"), ReqValue(1, c.sizes), HalfClose(1)}) peer->Write(f);
      std::vector<std::string> got;
      v1::ServerToClient f;
      // Headers and the first message, then the burst.
      for (int i = 0; i < 2 && peer->Read(&f); ++i) got.push_back(Describe(f));
      svc->Release();
      for (auto& more : ReadUntilClosed(peer, 1)) got.push_back(std::move(more));
      frames.set_value(std::move(got));
      return grpc::Status::OK;
    });
    svc = &lb.svc;
    auto served = lb.ServeAsync();
    auto got = frames.get_future();
    ASSERT_EQ(got.wait_for(kDeadline), std::future_status::ready);
    const std::vector<std::string> f = got.get();
    ASSERT_EQ(f.size(), c.messages + 2) << f.back();  // headers, the messages, the close
    for (size_t i = 1; i <= c.messages; ++i) EXPECT_TRUE(f[i].starts_with("message size=1000")) << i << ": " << f[i];
    EXPECT_TRUE(f.back().starts_with("close ok")) << f.back();
    ASSERT_TRUE(Await(served));
  }
}

// Messages that a handler's direct receiver takes and messages that go to
// its RecvMsg reach it in the order sent, whether the tunnel's I/O thread
// hands them to the receiver itself (the dispatcher idle) or the dispatcher
// does; frames for other streams in between change nothing.
TEST(ReverseTunnelServerTest, DirectAndQueuedMessagesKeepTheirOrder) {
  std::vector<v1::ClientToServer> frames = {NewStream(1, "/test.Tunnel/Direct")};
  std::string want;
  for (int i = 0; i < 300; ++i) {
    // Runs of direct messages broken by queued ones and by frames for a
    // stream that does not exist.
    const std::string v = (i % 7 == 3 ? "q" : "d") + std::to_string(i);
    frames.push_back(ReqValue(1, v));
    if (i % 11 == 5) frames.push_back(ReqValue(9, "elsewhere"));
    want += (want.empty() ? "" : ",") + v;
  }
  frames.push_back(ReqValue(1, "end"));
  std::promise<std::string> got;
  Loopback lb([&](grpc::ServerContext*, Peer* peer) {
    for (const auto& f : frames) peer->Write(f);
    std::string answer = "(none)";
    v1::ServerToClient f;
    while (peer->Read(&f)) {
      if (f.stream_id() != 1) continue;
      if (f.has_response_message()) {
        google::protobuf::BytesValue v;
        answer = v.ParseFromString(f.response_message().data()) ? v.value() : "(not a BytesValue)";
      }
      if (f.has_close_stream()) break;
    }
    got.set_value(answer);
    return grpc::Status::OK;
  });
  auto served = lb.ServeAsync();
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(kDeadline), std::future_status::ready);
  // Which way each went depends on timing; the order may not.
  std::string order = f.get();
  for (const char* way : {"d:", "r:"}) {
    for (size_t at; (at = order.find(way)) != std::string::npos;) order.erase(at, 2);
  }
  EXPECT_EQ(order, want);
  ASSERT_TRUE(Await(served));
}

TEST(ReverseTunnelServerTest, ListsRegisteredServices) {
  Loopback lb([](grpc::ServerContext*, Peer*) { return grpc::Status::OK; });
  auto info = lb.agent->GetServiceInfo();
  ASSERT_EQ(info.size(), 1u);
  const auto& t = info.at("test.Tunnel");
  EXPECT_EQ(t.metadata, "test/tunnel.proto");
  std::vector<std::string> got;
  for (const auto& m : t.methods) {
    got.push_back(m.name + (m.is_client_stream ? " c" : "") + (m.is_server_stream ? " s" : ""));
  }
  EXPECT_EQ(
      got, (std::vector<std::string>{"Echo", "Fail", "Status", "Panic", "Nil", "Meta", "Block", "Repeat s", "Collect c",
                                     "Chat c s", "Headers c s", "Gate c s", "Spawn c s", "Direct c s", "Sink c s"}));
}

TEST(ReverseTunnelServerDeathTest, DuplicateRegistrationAborts) {
  auto make = [] {
    auto s = NewReverseTunnelServer(nullptr);
    s->RegisterService(&TestService::Desc(), nullptr);
    s->RegisterService(&TestService::Desc(), nullptr);
  };
  EXPECT_DEATH(make(), "duplicate service registration for \"test.Tunnel\"");
}

}  // namespace
}  // namespace rpa::grpctunnel
