// The real agent against a hostile tunnel server: the test's TunnelService
// writes raw frames into the agent's reverse tunnel (malformed ones, sizes at
// their limits, odd stream IDs, huge metadata, a million tiny frames, bytes
// that are no frame at all) while
// an ordinary attach runs beside them in the same tunnel. Every frame gets
// its answer or a clear status, the other calls go on, and the process keeps
// running; frames that break the tunnel itself end only that tunnel.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <climits>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

#include <grpcpp/support/proto_buffer_reader.h>
#include "cloud/robot_pty.pb.h"
#include "e2e/e2e_fixture.h"
#include "google/protobuf/empty.pb.h"
#include "grpctunnel/tunnel_testing.h"
#include "grpctunnel/v1/tunnel.grpc.pb.h"
#include "tunnelclient/frame_pusher.h"

namespace rpa::e2e {
namespace {

namespace v1 = ::grpctunnel::v1;
// The test's side of the tunnel call works on raw messages, so that it can
// send bytes that are no frame at all.
using Peer = grpc::ServerReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>;

grpc::ByteBuffer BytesOf(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// One reverse tunnel as the test serves it. Frames of stream IDs that the
// test claimed (by sending on them with SendRaw) are kept for the test;
// all others are pushed to a tunnelclient::Tunnel, the real calling side, so
// that ordinary calls run in the same tunnel beside the raw ones.
//
// The gRPC handler's thread reads (Pump) until the call ends; the frames for
// the Tunnel reach it on the pusher's thread (frame_pusher.h), so a Tunnel
// that holds back never holds up the test's frames. Writes come from the
// Tunnel and the test, one at a time under wmu_. Once Pump has seen the end,
// nothing touches the call any more.
class SplitTransport final : public tunnelclient::FrameTransport {
 public:
  SplitTransport(grpc::ServerContext* ctx, Peer* peer) : ctx_(ctx), peer_(peer) {}

  rpc::Error Send(const v1::ClientToServer& frame) override {
    return write(frame, false) ? rpc::Error() : rpc::Error::Plain("tunnel closed");
  }
  void Start(const std::weak_ptr<tunnelclient::FrameReceiver>& receiver) override { pusher_.Start(receiver); }
  void Resume() override { pusher_.Resume(); }
  void Close(const rpc::Status&) override {
    {
      std::lock_guard lock(mu_);
      if (!ended_) ctx_->TryCancel();
    }
    pusher_.Close(rpc::Error::Plain("tunnel ended"));
  }

  // Sends a frame on a stream ID the test owns. `batch`: let gRPC hold it
  // back to send together with the next ones.
  bool SendRaw(const v1::ClientToServer& frame, bool batch = false) {
    {
      std::lock_guard lock(mu_);
      claimed_.insert(frame.stream_id());
    }
    return write(frame, batch);
  }
  // Sends one message of exactly these bytes.
  bool SendBytes(const std::string& bytes) { return writeBytes(BytesOf(bytes), false); }
  // Waits for the close_stream of `id`; all frames of `id` that came until
  // then, in order. Empty at the deadline or when the tunnel ended first.
  std::vector<v1::ServerToClient> UntilClose(int64_t id, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    std::vector<v1::ServerToClient> got;
    const bool closed = cv_.wait_for(lock, timeout, [&] {
      auto& q = raw_[id];
      while (!q.empty()) {
        got.push_back(std::move(q.front()));
        q.pop_front();
        if (got.back().has_close_stream()) return true;
      }
      return ended_;
    });
    if (!closed || got.empty() || !got.back().has_close_stream()) return {};
    return got;
  }
  // Frames of `id` that came and were not taken yet.
  size_t Pending(int64_t id) {
    std::lock_guard lock(mu_);
    return raw_[id].size();
  }
  bool WaitEnded(std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return ended_; });
  }

  // The handler's body: reads and sorts frames until the call ends.
  void Pump() {
    grpc::ByteBuffer raw;
    while (peer_->Read(&raw)) {
      v1::ServerToClient f;
      grpc::ProtoBufferReader reader(&raw);
      EXPECT_TRUE(f.ParseFromZeroCopyStream(&reader)) << "the agent sent a message that is no frame";
      std::lock_guard lock(mu_);
      if (claimed_.contains(f.stream_id())) {
        raw_[f.stream_id()].push_back(std::move(f));
        cv_.notify_all();
      } else {
        pusher_.Push(std::move(f));
      }
    }
    {
      std::scoped_lock lock(wmu_, mu_);
      ended_ = true;
      cv_.notify_all();
    }
    pusher_.End(rpc::Error::Plain("tunnel ended"));
  }

 private:
  bool write(const v1::ClientToServer& frame, bool batch) {
    return writeBytes(BytesOf(frame.SerializeAsString()), batch);
  }
  bool writeBytes(const grpc::ByteBuffer& bytes, bool batch) {
    std::lock_guard wlock(wmu_);
    {
      std::lock_guard lock(mu_);
      if (ended_) return false;
    }
    grpc::WriteOptions o;
    if (batch) o.set_buffer_hint();
    return peer_->Write(bytes, o);
  }

  grpc::ServerContext* const ctx_;
  Peer* const peer_;
  std::mutex wmu_;  // one write at a time; taken before mu_
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_:
  bool ended_ = false;
  std::set<int64_t> claimed_;
  std::map<int64_t, std::deque<v1::ServerToClient>> raw_;
  // Last, so that its thread (which reaches the members above through the
  // Tunnel) has ended before they go.
  tunnelclient::testing::FramePusher pusher_;
};

struct HostileTunnel {
  std::shared_ptr<SplitTransport> raw;
  std::shared_ptr<tunnelclient::Tunnel> tunnel;
};

// The tunnel service with its one method on raw messages (gRPC's generated
// service would decode and encode them itself).
class HostileTunnelService final : public grpc::Service {
 public:
  HostileTunnelService() {
    AddMethod(new grpc::internal::RpcServiceMethod(
        "/grpctunnel.v1.TunnelService/OpenReverseTunnel", grpc::internal::RpcMethod::BIDI_STREAMING,
        new grpc::internal::BidiStreamingHandler<HostileTunnelService, grpc::ByteBuffer, grpc::ByteBuffer>(
            [](HostileTunnelService* self, grpc::ServerContext* ctx, Peer* peer) {
              return self->OpenReverseTunnel(ctx, peer);
            },
            this)));
  }
  grpc::Status OpenReverseTunnel(grpc::ServerContext* ctx, Peer* peer) {
    auto raw = std::make_shared<SplitTransport>(ctx, peer);
    {
      std::lock_guard lock(mu_);
      tunnels_.push_back({raw, tunnelclient::Tunnel::Start(raw)});
      cv_.notify_all();
    }
    raw->Pump();
    return grpc::Status::OK;
  }
  // The n-th tunnel (from 1), once it was opened; null at the deadline.
  std::optional<HostileTunnel> Wait(size_t n, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return tunnels_.size() >= n; })) return std::nullopt;
    return tunnels_[n - 1];
  }
  void EndAll() {
    std::lock_guard lock(mu_);
    for (auto& t : tunnels_) t.tunnel->End({rpc::Code::kUnavailable, "test over", nullptr});
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<HostileTunnel> tunnels_;  // guarded by mu_
};

// ---- frames: the tunnel's own test builders, and a few more
using rpa::grpctunnel::testing::Cancel;
using rpa::grpctunnel::testing::Empty;
using rpa::grpctunnel::testing::HalfClose;
using rpa::grpctunnel::testing::More;
using rpa::grpctunnel::testing::NewStream;
using rpa::grpctunnel::testing::Req;

v1::ClientToServer Whole(int64_t id, const google::protobuf::MessageLite& m) {
  const std::string b = m.SerializeAsString();
  return Req(id, static_cast<int32_t>(b.size()), b);
}
// An envelope whose size field holds 2^31 on the wire: more than an int32
// can say, so it decodes (as protobuf reads an int32) to -2^31.
v1::ClientToServer EnvelopeOf2To31(int64_t id) {
  std::string msgData = "\x08\x80\x80\x80\x80\x08";  // MessageData.size = 2^31 (varint)
  v1::ClientToServer f;
  f.set_stream_id(id);
  EXPECT_TRUE(f.mutable_request_message()->ParseFromString(msgData));
  return f;
}
robot_pty::PtyMsg PtyMsgOf(robot_pty::PtyMsg::MsgType type, const std::string& sessionid = "", bool withId = false) {
  robot_pty::PtyMsg m;
  m.set_type(type);
  if (withId) m.set_sessionid(sessionid);
  return m;
}

constexpr const char* kList = "/robot_pty.PtyService/ListSessions";
constexpr const char* kAttach = "/robot_pty.PtyService/AttachSession";

std::string Kinds(const std::vector<v1::ServerToClient>& frames) {
  std::string out;
  for (const auto& f : frames) {
    if (!out.empty()) out += ",";
    if (f.has_response_headers()) out += "headers";
    if (f.has_response_message()) out += "message";
    if (f.has_more_response_data()) out += "more";
    if (f.has_close_stream()) out += "close";
  }
  return out;
}

class HostileE2ETest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    grpc::SslServerCredentialsOptions opts;
    opts.pem_key_cert_pairs.push_back({tls_.KeyPem(), tls_.CertPem()});
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(opts), &port_);
    b.RegisterService(&service_);
    hostileServer_ = b.BuildAndStart();
    AgentOptions o;
    o.port = port_;
    StartAgent(o);
    first_ = service_.Wait(1);
    ASSERT_TRUE(first_) << agent_->proc().Err();
  }
  void TearDown() override {
    AgentTest::TearDown();  // the agent first: it would dial again
    service_.EndAll();
    if (hostileServer_) hostileServer_->Shutdown(std::chrono::system_clock::now() + 2s);
  }

  HostileTunnelService service_;
  std::unique_ptr<grpc::Server> hostileServer_;
  int port_ = 0;
  std::optional<HostileTunnel> first_;
};

// The close_stream's status as "code message" ("0 " for success).
std::string StatusOf(const std::vector<v1::ServerToClient>& frames) {
  if (frames.empty()) return "<no close_stream>";
  const auto& c = frames.back().close_stream();
  return std::to_string(c.has_status() ? c.status().code() : 0) + " " + (c.has_status() ? c.status().message() : "");
}

TEST_F(HostileE2ETest, MalformedFramesGetTheirAnswerWhileAnAttachGoesOn) {
  auto& t = *first_->tunnel;
  auto& raw = *first_->raw;
  const std::string session = CreateSession(t);
  Attach beside(t, session);
  int echo = 0;
  auto stillEchoes = [&] {
    ++echo;
    beside.Type("echo beside-$((" + std::to_string(echo) + "+1000))\n");
    return beside.WaitFor("beside-" + std::to_string(echo + 1000));
  };
  ASSERT_TRUE(stillEchoes()) << beside.output;

  google::protobuf::Empty empty;
  rpc::Metadata bigHeaders;
  for (int i = 0; i < 1000; ++i) bigHeaders[std::string("k").append(std::to_string(i))] = {std::string(1000, 'v')};
  v1::ClientToServer bigMd = NewStream(0, kList);  // stream ID set per case
  *bigMd.mutable_new_stream()->mutable_request_headers() = [&] {
    v1::Metadata md;
    for (const auto& [k, vs] : bigHeaders) *(*md.mutable_md())[k].add_val() = vs[0];
    (*md.mutable_md())["UPPER-Case"].add_val("x");
    (*md.mutable_md())["odd\x01key"].add_val("\x7f");
    return md;
  }();

  struct Case {
    std::string name;
    int64_t id;  // 0: a fresh one
    std::function<std::vector<v1::ClientToServer>(int64_t)> frames;
    std::string want;      // "code message" of the close_stream; "" for no reply at all
    bool refused = false;  // the close_stream is the only frame
  };
  const std::string tooMuch = "3 received more data than indicated by request message envelope";
  const std::vector<Case> cases = {
      {"empty method name", 0, [](int64_t id) { return std::vector{NewStream(id, "")}; },
       "3  is not a well-formed method name", true},
      {"a lone slash", 0, [](int64_t id) { return std::vector{NewStream(id, "/")}; },
       "3  is not a well-formed method name", true},
      {"service without method", 0, [](int64_t id) { return std::vector{NewStream(id, "robot_pty.PtyService")}; },
       "3 robot_pty.PtyService is not a well-formed method name", true},
      {"unknown method", 0, [](int64_t id) { return std::vector{NewStream(id, "/robot_pty.PtyService/Nope")}; },
       "12 robot_pty.PtyService/Nope not implemented", true},
      {"two leading slashes", 0,
       [](int64_t id) { return std::vector{NewStream(id, "//robot_pty.PtyService/ListSessions")}; },
       "12 /robot_pty.PtyService/ListSessions not implemented", true},
      {"unknown service, 64 KiB name", 0,
       [](int64_t id) { return std::vector{NewStream(id, "/x.Y/" + std::string(65536, 'z'))}; },
       "12 x.Y/" + std::string(65536, 'z') + " not implemented", true},
      {"frame without payload", 0,
       [](int64_t id) {
         return std::vector{NewStream(id, kList), Empty(id)};
       },
       "3 unrecognized frame type: <nil>"},
      {"data without envelope", 0,
       [](int64_t id) {
         return std::vector{NewStream(id, kList), More(id, "ab")};
       },
       "3 never received envelope for request message"},
      {"second envelope mid-message", 0,
       [](int64_t id) {
         return std::vector{NewStream(id, kList), Req(id, 10, "abcd"), Req(id, 1, "x")};
       },
       "3 received redundant request message envelope"},
      {"more data than announced", 0,
       [](int64_t id) {
         return std::vector{NewStream(id, kList), Req(id, 10, "abcd"), More(id, "1234567")};
       },
       tooMuch},
      {"size -1", 0,
       [](int64_t id) {
         return std::vector{NewStream(id, kList), Req(id, -1, "")};
       },
       tooMuch},
      {"size -2^31", 0,
       [](int64_t id) {
         return std::vector{NewStream(id, kList), Req(id, INT32_MIN, "")};
       },
       tooMuch},
      {"size 2^31 on the wire", 0,
       [](int64_t id) {
         return std::vector{NewStream(id, kList), EnvelopeOf2To31(id)};
       },
       tooMuch},
      {"size 2^31-1, then half-close", 0,
       [](int64_t id) {
         return std::vector{NewStream(id, kList), Req(id, INT32_MAX, "abc"), HalfClose(id)};
       },
       "2 EOF"},
      {"size 0: an empty request", 0,
       [](int64_t id) {
         return std::vector{NewStream(id, kList), Req(id, 0, ""), HalfClose(id)};
       },
       "0 "},
      {"two requests for a unary method", 0,
       [](int64_t id) {
         return std::vector{NewStream(id, kList), Req(id, 0, ""), Req(id, 0, ""), HalfClose(id)};
       },
       "3 Already received request for non-client-stream method robot_pty.PtyService/ListSessions"},
      {"request that does not decode", 0,
       [](int64_t id) {
         return std::vector{NewStream(id, kList), Req(id, 2, "\xff\xff"), HalfClose(id)};
       },
       "2 proto: cannot parse invalid wire-format data for google.protobuf.Empty"},
      {"cancel before the request", 0,
       [](int64_t id) {
         return std::vector{NewStream(id, kList), Cancel(id)};
       },
       "2 context canceled"},
      {"attach opening with DATA", 0,
       [](int64_t id) {
         return std::vector{NewStream(id, kAttach), Whole(id, PtyMsgOf(robot_pty::PtyMsg::DATA)), HalfClose(id)};
       },
       "2 Not ATTACH TYPE"},
      {"attach with a 3-byte session id", 0,
       [](int64_t id) {
         return std::vector{NewStream(id, kAttach), Whole(id, PtyMsgOf(robot_pty::PtyMsg::ATTACH, "abc", true)),
                            HalfClose(id)};
       },
       "2 invalid UUID (got 3 bytes)"},
      {"attach to an unknown session", 0,
       [](int64_t id) {
         return std::vector{NewStream(id, kAttach),
                            Whole(id, PtyMsgOf(robot_pty::PtyMsg::ATTACH, std::string(16, '\0'), true)), HalfClose(id)};
       },
       "2 Session 00000000-0000-0000-0000-000000000000 Not Found"},
      {"1 MB of request headers", 0,
       [&](int64_t id) {
         auto f = bigMd;
         f.set_stream_id(id);
         return std::vector{f, Whole(id, empty), HalfClose(id)};
       },
       "0 "},
      {"stream ID 0", INT64_C(0),
       [](int64_t id) {
         return std::vector{NewStream(id, kList), Req(id, 0, ""), HalfClose(id)};
       },
       "0 "},
      {"stream ID -1", -1,
       [](int64_t id) {
         return std::vector{NewStream(id, kList), Req(id, 0, ""), HalfClose(id)};
       },
       "0 "},
      {"stream ID 2^63-1", INT64_MAX,
       [](int64_t id) {
         return std::vector{NewStream(id, kList), Req(id, 0, ""), HalfClose(id)};
       },
       "0 "},
      {"stream ID -2^63", INT64_MIN,
       [](int64_t id) {
         return std::vector{NewStream(id, kList), Req(id, 0, ""), HalfClose(id)};
       },
       "0 "},
      {"frames for a stream never opened", 0,
       [](int64_t id) {
         return std::vector{Req(id, 3, "abc"), More(id, "x"), Empty(id), HalfClose(id), Cancel(id)};
       },
       ""},
  };
  // Every stream ID of the cases is claimed before the first frame goes,
  // so no reply slips to the ordinary calling side.
  int64_t next = 1'000'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = c.name.starts_with("stream ID") ? c.id : next++;
    for (const auto& f : c.frames(id)) ASSERT_TRUE(raw.SendRaw(f));
    if (c.want.empty()) {
      // Absence: a probe on another stream is answered after anything the
      // dispatcher would have sent for these frames, which it handles in order.
      const int64_t probe = next++;
      ASSERT_TRUE(raw.SendRaw(NewStream(probe, "/x.Y/probe")));
      EXPECT_EQ(StatusOf(raw.UntilClose(probe)), "12 x.Y/probe not implemented");
      EXPECT_EQ(raw.Pending(id), 0u);
    } else {
      auto frames = raw.UntilClose(id);
      EXPECT_EQ(StatusOf(frames), c.want);
      if (c.refused) {
        EXPECT_EQ(Kinds(frames), "close");
      } else if (!frames.empty()) {
        EXPECT_TRUE(frames.front().has_response_headers()) << Kinds(frames);
      }
      if (c.want == "0 ") {
        EXPECT_EQ(Kinds(frames), "headers,message,close");
      }
    }
    // Frames for a stream after its close_stream are dropped.
    ASSERT_TRUE(raw.SendRaw(HalfClose(id)));
    ASSERT_TRUE(raw.SendRaw(Cancel(id)));
    ASSERT_TRUE(stillEchoes()) << beside.output;
  }
  EXPECT_EQ(ListSessions(t), std::vector<std::string>{session});
  const pid_t pid = AgentPid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(first_->raw->WaitEnded(0s), false) << "the tunnel ended";
}

// The ListSessions request as one unknown field of exactly `size` bytes.
std::string EmptyMessageOfSize(size_t size) {
  for (size_t len = size - 2; len > 0; --len) {
    std::string varint;
    for (size_t v = len;; v >>= 7) {
      if (v < 0x80) {
        varint += static_cast<char>(v);
        break;
      }
      varint += static_cast<char>((v & 0x7f) | 0x80);
    }
    if (1 + varint.size() + len == size) return "\x0a" + varint + std::string(len, 'x');
  }
  return "";
}

TEST_F(HostileE2ETest, AMillionTinyFramesMakeOneRequestWhileAnAttachGoesOn) {
  auto& t = *first_->tunnel;
  auto& raw = *first_->raw;
  const std::string session = CreateSession(t);
  Attach beside(t, session);

  constexpr size_t kFrames = 1'000'000;
  const std::string request = EmptyMessageOfSize(kFrames);
  ASSERT_EQ(request.size(), kFrames);
  google::protobuf::Empty check;
  ASSERT_TRUE(check.ParseFromString(request));
  constexpr int64_t kId = 77;

  auto sender = std::async(std::launch::async, [&] {
    if (!raw.SendRaw(NewStream(kId, kList))) return false;
    if (!raw.SendRaw(Req(kId, static_cast<int32_t>(kFrames), request.substr(0, 1)), true)) return false;
    for (size_t i = 1; i < kFrames; ++i) {
      if (!raw.SendRaw(More(kId, request.substr(i, 1)), true)) return false;
    }
    return raw.SendRaw(HalfClose(kId));
  });
  // The attach keeps echoing while the frames stream in.
  int echo = 0;
  while (sender.wait_for(0s) != std::future_status::ready) {
    ++echo;
    beside.Type("echo during-$((" + std::to_string(echo) + "+1000))\n");
    ASSERT_TRUE(beside.WaitFor("during-" + std::to_string(echo + 1000), 60s)) << beside.output;
  }
  ASSERT_TRUE(sender.get());
  auto frames = raw.UntilClose(kId, 120s);
  EXPECT_EQ(StatusOf(frames), "0 ");
  EXPECT_EQ(Kinds(frames), "headers,message,close");
  beside.Type("echo after-$((1+1000))\n");
  EXPECT_TRUE(beside.WaitFor("after-1001")) << beside.output;
  EXPECT_GE(echo, 1);
}

// Frames that the tunnel itself cannot carry on: the agent gives up that
// tunnel only, dials again at once, and its sessions are all still there.
TEST_F(HostileE2ETest, FaultsThatEndTheTunnelLeaveTheProcessAndItsSessions) {
  const pid_t pid = AgentPid();
  ASSERT_GT(pid, 0);
  const std::string session = CreateSession(*first_->tunnel);

  struct Case {
    std::string name;
    std::function<void(SplitTransport&, tunnelclient::Tunnel&)> hostile;
    std::string logged;  // a regex on the agent's error line
  };
  const std::vector<Case> cases = {
      {"a live stream ID opened again",
       [](SplitTransport& raw, tunnelclient::Tunnel&) {
         raw.SendRaw(NewStream(5, kList));
         raw.SendRaw(NewStream(5, kList));
       },
       R"(TunnelServer error:  cannot create stream ID 5: already exists)"},
      {"a frame over gRPC's 4 MiB message limit",
       [](SplitTransport& raw, tunnelclient::Tunnel&) {
         raw.SendRaw(NewStream(6, kList));
         raw.SendRaw(Req(6, 5 << 20, std::string(5 << 20, 'x')));
       },
       R"(TunnelServer error:  .*(larger than max|ResourceExhausted))"},
      // gRPC leaves the call open after a frame it cannot decode; the agent
      // must not wait on it forever with every call stuck.
      {"a method name that is not UTF-8",
       [](SplitTransport& raw, tunnelclient::Tunnel&) { raw.SendRaw(NewStream(7, "/robot_pty.PtyService/\xff\xfe")); },
       R"(TunnelServer error:  rpc error: code = Internal desc = grpc: failed to unmarshal the received message)"},
  };
  size_t n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto current = service_.Wait(n);
    ASSERT_TRUE(current);
    c.hostile(*current->raw, *current->tunnel);
    EXPECT_TRUE(current->raw->WaitEnded()) << "the agent kept the tunnel";
    auto next = service_.Wait(++n);
    ASSERT_TRUE(next) << "the agent did not dial again";
    EXPECT_EQ(ListSessions(*next->tunnel), std::vector<std::string>{session});
    EXPECT_EQ(AgentPid(), pid);
  }
  {
    auto last = service_.Wait(n);
    Attach a(*last->tunnel, session);
    a.Type("echo still-$((2+3))\n");
    EXPECT_TRUE(a.WaitFor("still-5")) << a.output;
  }
  auto entries = StopAgent();
  std::vector<std::string> errors;
  for (const auto& e : entries) {
    if (e.at("MESSAGE").find("[ERROR]") != std::string::npos) errors.push_back(e.at("MESSAGE"));
  }
  ASSERT_EQ(errors.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(std::regex_search(errors[i], std::regex(cases[i].logged))) << errors[i];
  }
}

// Bytes that do not decode as a frame, after a burst of frames that decode
// but make no sense: the agent ends that tunnel at once (as any gRPC client
// ends a call whose message it cannot decode), so calls sent after the bytes
// fail instead of waiting in a tunnel nobody reads, and the next tunnel
// serves.
TEST_F(HostileE2ETest, BytesThatAreNoFrameEndTheTunnelAtOnce) {
  auto& t = *first_->tunnel;
  auto& raw = *first_->raw;
  const std::string session = CreateSession(t);

  int64_t id = 3'000'000;
  for (int i = 0; i < 200; ++i, ++id) {
    for (const auto& f : {Req(id, 3, "abc"), More(id, "x"), Empty(id), HalfClose(id), Cancel(id)}) {
      ASSERT_TRUE(raw.SendRaw(f, true));
    }
    ASSERT_TRUE(raw.SendRaw(NewStream(id + 1'000'000, "/x.Y/nope"), true));
  }
  // The dispatcher takes frames in order: once this probe is answered, the
  // burst is behind it, and what follows times the bytes alone.
  ASSERT_TRUE(raw.SendRaw(NewStream(id, "/x.Y/probe")));
  ASSERT_EQ(StatusOf(raw.UntilClose(id)), "12 x.Y/probe not implemented");
  ASSERT_TRUE(raw.SendBytes("\xff\xff\xff\xff"));
  const auto sent = Clock::now();
  // Calls sent after the bytes: each ends (the tunnel is gone), none waits.
  std::vector<std::future<rpc::Error>> after;
  for (int i = 0; i < 5; ++i) {
    after.push_back(std::async(std::launch::async, [&t] {
      google::protobuf::Empty req;
      robot_pty::ListSessionsResponse resp;
      return tunnelclient::Invoke(t, "/robot_pty.PtyService/ListSessions", req, &resp, {}, In(20s));
    }));
  }
  ASSERT_TRUE(raw.WaitEnded()) << "the agent kept the tunnel";
  // At once: well before any grace period a reader might give a broken call.
  EXPECT_LT(Clock::now() - sent, 2s);
  for (auto& f : after) {
    const rpc::Error err = f.get();
    EXPECT_FALSE(err.status() && err.status()->code == rpc::Code::kDeadlineExceeded)
        << "a call sent after the bytes hung: " << err.Text();
  }

  auto next = service_.Wait(2);
  ASSERT_TRUE(next) << "the agent did not dial again";
  EXPECT_EQ(ListSessions(*next->tunnel), std::vector<std::string>{session});

  auto run = FinishAgent();
  std::vector<std::string> errors;
  for (const auto& e : run.Native()) {
    if (e.at("MESSAGE").find("[ERROR]") != std::string::npos) errors.push_back(e.at("MESSAGE"));
  }
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
  EXPECT_TRUE(std::regex_search(errors[0], std::regex(R"(TunnelServer error:  rpc error: code = Internal desc = )"
                                                      R"(grpc: failed to unmarshal the received message: )")))
      << errors[0];
  EXPECT_EQ(run.result.err, "");
}

// ---------------------------------------------------------------------------
// Security: whom the agent talks to, what its shells inherit, what it logs.

using SecurityE2ETest = AgentTest;

TEST_F(SecurityE2ETest, OpensATunnelOnlyToAServerWhoseCertificateIsValidForItsName) {
  struct Case {
    std::string name;
    rpa::testing::TestTls::Leaf leaf;
    bool accepted;
  };
  using Leaf = rpa::testing::TestTls::Leaf;
  const std::vector<Case> cases = {
      {"valid for localhost", Leaf{}, true},
      {"issued to another name",
       Leaf{rpa::testing::TestTls::kServer, "/CN=robots.example.com", "DNS:robots.example.com", "", ""}, false},
      {"expired",
       Leaf{rpa::testing::TestTls::kServer, "/CN=localhost", "DNS:localhost,IP:127.0.0.1", "20200101000000Z",
            "20200102000000Z"},
       false},
      {"not valid yet",
       Leaf{rpa::testing::TestTls::kServer, "/CN=localhost", "DNS:localhost,IP:127.0.0.1", "20990101000000Z",
            "20990102000000Z"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rpa::testing::TestTls tls(c.leaf);
    ASSERT_EQ(tls.Error(), "");
    server_ = std::make_unique<TestTunnelServer>(tls);
    // The bundle holds the CA that issued the server's certificate.
    StartAgent(tls.CaPem());
    // Absence can only be shown over a span of time: several dial attempts.
    auto tunnel = server_->tunnels().WaitForTunnel(1, In(c.accepted ? 30s : 4s));
    EXPECT_EQ(tunnel != nullptr, c.accepted);
    auto entries = StopAgent();
    int connected = 0;
    for (const auto& e : entries) connected += e.at("MESSAGE").find(" Connected ") != std::string::npos;
    EXPECT_EQ(connected > 0, c.accepted);
    server_.reset();
  }
}

TEST_F(SecurityE2ETest, ShellsInheritNoDescriptorAndNoVariableOfTheAgentButHome) {
  AgentOptions o;
  o.env = {"SECRET_TOKEN=s3cr3t-of-the-agent", "RPA_AGENT_ONLY=agent-only-value"};
  // A descriptor that the agent itself inherits without close-on-exec.
  o.prelude = "exec 7</etc/hostname";
  StartAgent(o);
  auto tunnel = WaitTunnel();
  ASSERT_NE(tunnel, nullptr) << agent_->proc().Err();
  auto& t = tunnel->tunnel();
  const pid_t pid = AgentPid();
  ASSERT_GT(pid, 0);

  // Another session, attached, so that the agent holds masters, duplicates
  // and eventfds of its own while the shell under test starts.
  const std::string other = CreateSession(t);
  Attach busy(t, other);
  busy.Type("echo busy-$((1+1))\n");
  ASSERT_TRUE(busy.WaitFor("busy-2")) << busy.output;

  const std::string id = CreateSession(t, 24, 80, {{"TERM", "dumb"}, {"FROM_CALLER", "given"}});
  Attach a(t, id);
  // The environment the shell was started with (login scripts export more
  // later), and the descriptors it holds, listed by a child while it waits.
  a.Type(
      "echo ENV-BEGIN; tr '\\0' '\\n' < /proc/$$/environ; echo ENV-END-$((1+1)); "
      "ls -l /proc/$$/fd; echo FD-END-$((2+2))\n");
  ASSERT_TRUE(a.WaitFor("FD-END-4")) << a.output;
  std::vector<std::string> shellEnv, fds;
  {
    std::istringstream in(a.output.substr(a.output.rfind("ENV-BEGIN")));
    bool inEnv = false;
    const std::regex fdLine(R"(\s(\d+) -> (.*)$)");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::smatch m;
      if (line.starts_with("ENV-END-2")) inEnv = false;
      if (inEnv) shellEnv.push_back(line);
      if (line == "ENV-BEGIN") inEnv = true;
      if (std::regex_search(line, m, fdLine)) fds.push_back(m[1].str() + " " + m[2].str());
    }
  }
  // HOME with the agent's value first, then the caller's variables (in no
  // defined order), and nothing else.
  const char* home = std::getenv("HOME");
  ASSERT_FALSE(shellEnv.empty()) << a.output;
  EXPECT_EQ(shellEnv.front(), std::string("HOME=") + (home ? home : ""));
  std::sort(shellEnv.begin() + 1, shellEnv.end());
  EXPECT_EQ(shellEnv,
            (std::vector<std::string>{std::string("HOME=") + (home ? home : ""), "FROM_CALLER=given", "TERM=dumb"}));
  // The variables were there to leak.
  const std::string environ = rpa::testing::ReadFile("/proc/" + std::to_string(pid) + "/environ");
  EXPECT_NE(environ.find("SECRET_TOKEN=s3cr3t-of-the-agent"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(pid) + "/fd/7"));
  // Descriptors: its terminal and nothing else (no socket, pipe, eventfd or
  // master of the agent, and not the agent's inherited fd 7).
  ASSERT_FALSE(fds.empty()) << a.output;
  for (const auto& f : fds) EXPECT_TRUE(std::regex_match(f, std::regex(R"(\d+ /dev/pts/\d+)"))) << f;
}

TEST_F(SecurityE2ETest, NoLogLineCarriesTerminalData) {
  StartAgent(tls_.CaPem());
  auto tunnel = WaitTunnel();
  ASSERT_NE(tunnel, nullptr);
  auto& t = tunnel->tunnel();
  const std::string id = CreateSession(t);
  {
    Attach a(t, id);
    // Typed: "typed-secret-...". Printed: "printed-secret-qx4711" (only the
    // shell's arithmetic makes it, so only output can carry it).
    a.Type("echo printed-secret-qx$((4700+11)) # typed-secret-zq\n");
    EXPECT_TRUE(a.WaitFor("printed-secret-qx4711")) << a.output;
    a.Resize(30, 100);
    a.Close();
    (void)a.Finish();
  }
  auto run = FinishAgent();
  bool sawPty = false;
  for (const auto& e : run.entries) {  // every entry, journald's own included
    for (const auto& [field, value] : e) {
      EXPECT_EQ(value.find("secret"), std::string::npos) << field << "=" << value;
      EXPECT_EQ(value.find("qx4711"), std::string::npos) << field << "=" << value;
    }
    auto m = e.find("MESSAGE");
    sawPty = sawPty || (m != e.end() && m->second.find("PTY(") != std::string::npos);
  }
  EXPECT_TRUE(sawPty) << "the attach logged nothing at all";
  EXPECT_EQ(run.result.out.find("secret"), std::string::npos);
  EXPECT_EQ(run.result.err.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace rpa::e2e
