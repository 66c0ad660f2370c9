// The calling side of the tunnel against a scripted serving side in memory.

#include "tunnelclient/tunnel.h"

#include <google/protobuf/any.pb.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "google/rpc/status.pb.h"
#include "support/eventually.h"
#include "tunnelclient/mem_transport.h"
#include "tunnelwire/frames.h"

namespace rpa::tunnelclient {
namespace {

using namespace std::chrono_literals;
using grpctunnel::v1::ClientToServer;
using grpctunnel::v1::ServerToClient;
using rpc::Code;
using rpc::Error;
using testing::MemTransport;

Deadline Soon() { return Clock::now() + 10s; }

// The code of the error's status; none for an error without one.
std::optional<Code> CodeOf(const Error& e) {
  if (!e.status()) return std::nullopt;
  return e.status()->code;
}

std::string Bytes(std::size_t n, char seed = 'a') {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
  return s;
}

// Frames of the serving side; the stream ID is filled in when sent.
ServerToClient Headers(const rpc::Metadata& md) { return tunnelwire::testing::Headers(0, md); }
ServerToClient Envelope(int32_t size, std::string data) { return tunnelwire::testing::Envelope(0, size, data); }
ServerToClient More(std::string data) { return tunnelwire::testing::MoreResp(0, data); }
ServerToClient Close(Code code = Code::kOk, std::string message = "", const rpc::Metadata& trailers = {}) {
  return tunnelwire::testing::Close(0, code, message, trailers);
}

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }
  void TearDown() override { tunnel_.reset(); }

  void Start(TunnelOptions options) {
    tunnel_.reset();
    transport_ = std::make_shared<MemTransport>();
    tunnel_ = Tunnel::Start(transport_, options);
  }

  ClientToServer Next() {
    ClientToServer f;
    EXPECT_TRUE(transport_->PeerRecv(&f, Soon())) << "no frame from the tunnel";
    return f;
  }

  // Opens a call and takes its new_stream frame off the wire.
  std::shared_ptr<Call> Open(const std::string& method = "/test.Echo/Echo", const rpc::Metadata& headers = {}) {
    std::shared_ptr<Call> call;
    Error err = tunnel_->NewCall(method, headers, &call);
    EXPECT_FALSE(err) << err.Text();
    if (err) return nullptr;
    ClientToServer f = Next();
    EXPECT_EQ(f.frame_case(), ClientToServer::kNewStream);
    EXPECT_EQ(f.stream_id(), call->StreamId());
    return call;
  }

  void Reply(const Call& call, ServerToClient f) {
    f.set_stream_id(call.StreamId());
    transport_->PeerSend(std::move(f));
  }

  std::shared_ptr<MemTransport> transport_;
  std::shared_ptr<Tunnel> tunnel_;
};

TEST_F(TunnelTest, NewStreamCarriesMethodAndHeadersWithFreshIncreasingIds) {
  std::shared_ptr<Call> a, b;
  ASSERT_FALSE(tunnel_->NewCall("/pkg.Svc/A", {{"Key", {"v1", "v2"}}, {"x-bin", {std::string("\0\n", 2)}}}, &a));
  ClientToServer f = Next();
  ASSERT_EQ(f.frame_case(), ClientToServer::kNewStream);
  EXPECT_EQ(f.new_stream().method_name(), "/pkg.Svc/A");
  ASSERT_TRUE(f.new_stream().has_request_headers());
  const auto& md = f.new_stream().request_headers().md();
  ASSERT_EQ(md.count("Key"), 1u);  // case kept
  EXPECT_EQ(std::vector<std::string>(md.at("Key").val().begin(), md.at("Key").val().end()),
            (std::vector<std::string>{"v1", "v2"}));
  EXPECT_EQ(md.at("x-bin").val(0), std::string("\0\n", 2));

  ASSERT_FALSE(tunnel_->NewCall("/pkg.Svc/B", {}, &b));
  ClientToServer g = Next();
  EXPECT_FALSE(g.new_stream().has_request_headers());
  EXPECT_GT(b->StreamId(), a->StreamId());
  EXPECT_GT(a->StreamId(), 0);

  // An ID stays taken after its call ended: the next call gets a new one.
  Reply(*a, Close(Code::kUnimplemented, "nope"));
  EXPECT_TRUE(a->Finish(Soon()));
  auto c = Open();
  EXPECT_GT(c->StreamId(), b->StreamId());
}

TEST_F(TunnelTest, TryHeaderAndTryRecvAnswerWithoutWaiting) {
  rpc::Metadata md;
  std::string msg;
  Error end;
  auto call = Open();
  EXPECT_EQ(call->TryHeader(&md, &end), Polled::kEmpty);
  EXPECT_EQ(call->TryRecv(&msg, &end), Polled::kEmpty);
  Reply(*call, Headers({{"h", {"1"}}}));
  Reply(*call, Envelope(2, "ab"));
  Reply(*call, Close(Code::kOk, "", {{"t", {"2"}}}));
  ASSERT_TRUE(rpa::testing::Eventually([&] { return call->Done(); }));
  ASSERT_EQ(call->TryHeader(&md, &end), Polled::kReady);
  EXPECT_EQ(md, (rpc::Metadata{{"h", {"1"}}}));
  // Queued messages are still read after the end, then the end.
  ASSERT_EQ(call->TryRecv(&msg, &end), Polled::kReady);
  EXPECT_EQ(msg, "ab");
  ASSERT_EQ(call->TryRecv(&msg, &end), Polled::kEnded);
  EXPECT_TRUE(end.IsEof()) << end.Text();

  // Ended without headers: what Header would return, at once.
  auto refused = Open();
  Reply(*refused, Close(Code::kUnimplemented, "nope"));
  ASSERT_TRUE(rpa::testing::Eventually([&] { return refused->Done(); }));
  md = {{"stale", {"x"}}};
  ASSERT_EQ(refused->TryHeader(&md, &end), Polled::kEnded);
  EXPECT_TRUE(md.empty());
  EXPECT_EQ(CodeOf(end), Code::kUnimplemented);
  ASSERT_EQ(refused->TryRecv(&msg, &end), Polled::kEnded);
  EXPECT_EQ(CodeOf(end), Code::kUnimplemented);
}

TEST_F(TunnelTest, RequestMessagesAreCutIntoChunks) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunks;
  };
  const std::vector<Case> cases = {
      {0, {0}}, {1, {1}}, {16384, {16384}}, {16385, {16384, 1}}, {40000, {16384, 16384, 7232}},
  };
  auto call = Open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string msg = Bytes(c.size);
    ASSERT_FALSE(call->Send(msg));
    std::string got;
    std::vector<std::size_t> chunks;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      ClientToServer f = Next();
      EXPECT_EQ(f.stream_id(), call->StreamId());
      if (i == 0) {
        ASSERT_EQ(f.frame_case(), ClientToServer::kRequestMessage);
        EXPECT_EQ(f.request_message().size(), static_cast<int32_t>(c.size));
        got += f.request_message().data();
        chunks.push_back(f.request_message().data().size());
      } else {
        ASSERT_EQ(f.frame_case(), ClientToServer::kMoreRequestData);
        got += f.more_request_data();
        chunks.push_back(f.more_request_data().size());
      }
    }
    EXPECT_EQ(chunks, c.chunks);
    EXPECT_EQ(got, msg);
    EXPECT_EQ(transport_->PendingToPeer(), 0u);
  }

  ASSERT_FALSE(call->CloseSend());
  EXPECT_EQ(Next().frame_case(), ClientToServer::kHalfClose);
  EXPECT_FALSE(call->CloseSend());  // repeated: nothing more on the wire
  EXPECT_EQ(transport_->PendingToPeer(), 0u);
  Error err = call->Send("late");
  EXPECT_TRUE(err);
  EXPECT_EQ(err.Text(), "send after CloseSend");
  EXPECT_EQ(transport_->PendingToPeer(), 0u);
}

TEST_F(TunnelTest, ResponsesAreReassembledAndProtocolFaultsEndTheCall) {
  struct Case {
    std::string name;
    std::vector<ServerToClient> frames;
    std::vector<std::string> want;  // messages before the end
    Code code;                      // final: kOk = ended with success (Eof)
    std::string text;               // part of the final error's message
  };
  const std::string big = Bytes(40000);
  const std::vector<Case> cases = {
      {"whole", {Envelope(5, "hello"), Close()}, {"hello"}, Code::kOk, ""},
      {"split 4+6", {Envelope(10, "abcd"), More("efghij"), Close()}, {"abcdefghij"}, Code::kOk, ""},
      {"40000 in three",
       {Envelope(40000, big.substr(0, 16384)), More(big.substr(16384, 16384)), More(big.substr(32768)), Close()},
       {big},
       Code::kOk,
       ""},
      {"empty", {Envelope(0, ""), Close()}, {""}, Code::kOk, ""},
      {"two in a row", {Envelope(3, "one"), Envelope(3, "two"), Close()}, {"one", "two"}, Code::kOk, ""},
      {"overflow when appended",
       {Envelope(2, "ok"), Envelope(10, "abcd"), More("efghijk")},
       {"ok"},
       Code::kInternal,
       "received more data than indicated by response message envelope"},
      {"overflow in envelope", {Envelope(2, "abc")}, {}, Code::kInternal, "received more data than indicated"},
      {"data without envelope", {More("x")}, {}, Code::kInternal, "never received envelope for response message"},
      {"redundant envelope",
       {Envelope(10, "ab"), Envelope(1, "c")},
       {},
       Code::kInternal,
       "redundant response message envelope"},
      {"negative size", {Envelope(-1, "")}, {}, Code::kInternal, "negative size"},
      {"larger than the limit", {Envelope(60000, "x")}, {}, Code::kResourceExhausted, "larger than max"},
      {"no frame member", {ServerToClient()}, {}, Code::kInternal, "unrecognized frame type"},
      {"closed mid-message", {Envelope(10, "ab"), Close()}, {}, Code::kInternal, "middle of a response message"},
      {"headers twice", {Headers({}), Headers({})}, {}, Code::kInternal, "headers twice"},
      {"headers after a message", {Envelope(1, "a"), Headers({})}, {"a"}, Code::kInternal, "after a response message"},
  };
  Start(TunnelOptions{.max_message_size = 50000});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = Open();
    for (const auto& f : c.frames) Reply(*call, f);
    std::vector<std::string> got;
    Error end;
    for (;;) {
      std::string m;
      end = call->Recv(&m, Soon());
      if (end) break;
      got.push_back(std::move(m));
    }
    EXPECT_EQ(got, c.want);
    if (c.code == Code::kOk) {
      EXPECT_TRUE(end.IsEof()) << end.Text();
      EXPECT_FALSE(call->Finish(Soon()));
      EXPECT_EQ(transport_->PendingToPeer(), 0u);
    } else {
      EXPECT_EQ(CodeOf(end), c.code) << end.Text();
      EXPECT_NE(end.status()->message.find(c.text), std::string::npos) << end.Text();
      EXPECT_EQ(call->Finish(Soon()), end);
      if (c.frames.back().has_close_stream()) {
        EXPECT_EQ(transport_->PendingToPeer(), 0u);  // the robot closed it already
      } else {
        // The robot is told to stop the stream it broke.
        ClientToServer f = Next();
        EXPECT_EQ(f.frame_case(), ClientToServer::kCancel);
        EXPECT_EQ(f.stream_id(), call->StreamId());
      }
      EXPECT_TRUE(call->Send("x").IsEof());
    }
    EXPECT_EQ(tunnel_->OpenCalls(), 0u);
    EXPECT_FALSE(tunnel_->Done());
  }
}

TEST_F(TunnelTest, HeadersTrailersAndFinalStatusReachTheCaller) {
  struct Case {
    std::string name;
    bool fail;
  };
  for (const Case& c : {Case{"success", false}, Case{"failure with details", true}}) {
    SCOPED_TRACE(c.name);
    auto call = Open();
    Reply(*call, Headers({{"h", {"1", "2"}}, {"Mixed-Case", {"x"}}}));
    Reply(*call, Envelope(3, "msg"));
    ServerToClient close = Close(Code::kOk, "", {{"t", {"a", "b"}}});
    google::rpc::Status want_status;
    if (c.fail) {
      want_status.set_code(5);
      want_status.set_message("session not found");
      google::protobuf::Any detail;
      detail.set_type_url("type.googleapis.com/test.Detail");
      detail.set_value("payload");
      *want_status.add_details() = detail;
      *close.mutable_close_stream()->mutable_status() = want_status;
    }
    Reply(*call, close);

    rpc::Metadata md;
    ASSERT_FALSE(call->Header(&md, Soon()));
    EXPECT_EQ(md, (rpc::Metadata{{"h", {"1", "2"}}, {"Mixed-Case", {"x"}}}));
    std::string m;
    ASSERT_FALSE(call->Recv(&m, Soon()));
    EXPECT_EQ(m, "msg");
    Error end = call->Recv(&m, Soon());
    if (!c.fail) {
      EXPECT_TRUE(end.IsEof());
      EXPECT_FALSE(call->Finish(Soon()));
    } else {
      ASSERT_EQ(CodeOf(end), Code::kNotFound);
      EXPECT_EQ(end.status()->message, "session not found");
      ASSERT_TRUE(end.status()->details);
      google::rpc::Status got_status;
      ASSERT_TRUE(got_status.ParseFromString(*end.status()->details));
      ASSERT_EQ(got_status.details_size(), 1);
      EXPECT_EQ(got_status.details(0).value(), "payload");
      EXPECT_EQ(call->Finish(Soon()), end);
    }
    EXPECT_EQ(call->Trailer(), (rpc::Metadata{{"t", {"a", "b"}}}));
    EXPECT_TRUE(call->Done());
  }
}

TEST_F(TunnelTest, RefusalIsALoneCloseStream) {
  auto call = Open("robot_pty.PtyService/Nope");
  Reply(*call, Close(Code::kUnimplemented, "robot_pty.PtyService/Nope not implemented"));
  rpc::Metadata md{{"stale", {"x"}}};
  Error err = call->Header(&md, Soon());
  EXPECT_EQ(CodeOf(err), Code::kUnimplemented);
  EXPECT_EQ(err.status()->message, "robot_pty.PtyService/Nope not implemented");
  EXPECT_TRUE(md.empty());
  std::string m;
  EXPECT_EQ(call->Recv(&m, Soon()), err);
  EXPECT_EQ(call->Finish(Soon()), err);
  EXPECT_TRUE(call->Send("x").IsEof());
  EXPECT_TRUE(call->CloseSend().IsEof());
  EXPECT_EQ(transport_->PendingToPeer(), 0u);
  EXPECT_EQ(tunnel_->OpenCalls(), 0u);
}

TEST_F(TunnelTest, CancelEndsTheCallAndLateFramesAreDropped) {
  auto call = Open();
  auto other = Open();
  Reply(*call, Headers({}));
  Reply(*call, Envelope(6, "queued"));
  rpc::Metadata md;
  ASSERT_FALSE(call->Header(&md, Soon()));

  call->Cancel();
  ClientToServer f = Next();
  EXPECT_EQ(f.frame_case(), ClientToServer::kCancel);
  EXPECT_EQ(f.stream_id(), call->StreamId());
  std::string m;
  Error err = call->Recv(&m, Soon());  // the queued message was dropped with the call
  EXPECT_EQ(CodeOf(err), Code::kCanceled);
  EXPECT_TRUE(call->Send("x").IsEof());
  call->Cancel();  // once only
  EXPECT_EQ(transport_->PendingToPeer(), 0u);

  // What the robot still sends for the cancelled ID goes nowhere; the other
  // call is untouched.
  Reply(*call, Envelope(4, "late"));
  Reply(*call, Close(Code::kUnknown, "context canceled"));
  Reply(*other, Envelope(2, "hi"));
  ASSERT_FALSE(other->Recv(&m, Soon()));
  EXPECT_EQ(m, "hi");
  EXPECT_EQ(CodeOf(call->Finish(Soon())), Code::kCanceled);
}

TEST_F(TunnelTest, DroppingTheLastHandleCancelsAnOpenCallOnly) {
  auto open = Open();
  const int64_t id = open->StreamId();
  open.reset();
  ClientToServer f = Next();
  EXPECT_EQ(f.frame_case(), ClientToServer::kCancel);
  EXPECT_EQ(f.stream_id(), id);

  auto done = Open();
  Reply(*done, Close());
  EXPECT_FALSE(done->Finish(Soon()));
  done.reset();
  EXPECT_EQ(transport_->PendingToPeer(), 0u);
  EXPECT_EQ(tunnel_->OpenCalls(), 0u);
}

TEST_F(TunnelTest, TunnelEndFailsEveryOpenCallWithUnavailable) {
  struct Case {
    std::string name;
    std::function<void(Tunnel&, MemTransport&)> end;
    Code close_code;  // what the transport was closed with
    std::string why;  // in the calls' error
  };
  const std::vector<Case> cases = {
      {"robot finished", [](Tunnel&, MemTransport& t) { t.PeerEnd(Error::Eof()); }, Code::kOk,
       "tunnel ended: closed by the robot"},
      {"transport broke", [](Tunnel&, MemTransport& t) { t.PeerEnd(Error::Plain("connection reset")); },
       Code::kUnavailable, "tunnel ended: connection reset"},
      {"ended here",
       [](Tunnel& tun, MemTransport&) {
         tun.End(rpc::Status{Code::kFailedPrecondition, "go away", nullptr});
       },
       Code::kFailedPrecondition, "tunnel ended: closed by this side"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start({});
    auto with_data = Open();
    auto idle = Open();
    Reply(*with_data, Envelope(4, "kept"));
    rpc::Metadata md;
    std::string m;
    // Wait until the message is in, so the end comes after it.
    ASSERT_FALSE(with_data->Recv(&m, Soon()));
    Reply(*with_data, Envelope(5, "kept2"));
    Reply(*idle, Headers({}));
    ASSERT_FALSE(idle->Header(&md, Soon()));

    c.end(*tunnel_, *transport_);
    ASSERT_TRUE(tunnel_->Wait(Soon()));
    EXPECT_TRUE(tunnel_->Done());

    ASSERT_FALSE(with_data->Recv(&m, Soon()));  // what had arrived is still delivered
    EXPECT_EQ(m, "kept2");
    Error err = with_data->Recv(&m, Soon());
    EXPECT_EQ(CodeOf(err), Code::kUnavailable);
    EXPECT_EQ(err.status()->message, c.why);
    EXPECT_EQ(CodeOf(idle->Finish(Soon())), Code::kUnavailable);
    EXPECT_TRUE(idle->Send("x").IsEof());

    std::shared_ptr<Call> late;
    Error open_err = tunnel_->NewCall("/test.Echo/Echo", {}, &late);
    EXPECT_EQ(CodeOf(open_err), Code::kUnavailable);
    EXPECT_EQ(late, nullptr);

    auto status = transport_->CloseStatus(Soon());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, c.close_code);
  }
}

// The serving side echoes every call, answering only once all of them have
// half-closed, and then interleaves the chunks of all answers.
TEST_F(TunnelTest, ManyConcurrentCallsShareOneTunnel) {
  constexpr int kCalls = 24;
  std::thread robot([&] {
    std::map<int64_t, std::string> got;
    std::set<int64_t> half_closed;
    while (static_cast<int>(half_closed.size()) < kCalls) {
      ClientToServer f;
      if (!transport_->PeerRecv(&f, Soon())) return;
      switch (f.frame_case()) {
        case ClientToServer::kNewStream:
          got[f.stream_id()];
          break;
        case ClientToServer::kRequestMessage:
          got[f.stream_id()] = f.request_message().data();
          break;
        case ClientToServer::kMoreRequestData:
          got[f.stream_id()] += f.more_request_data();
          break;
        case ClientToServer::kHalfClose:
          half_closed.insert(f.stream_id());
          break;
        default:
          break;
      }
    }
    // Every answer as its list of frames, then one frame of each in turn.
    std::map<int64_t, std::deque<ServerToClient>> answers;
    for (const auto& [id, msg] : got) {
      auto& frames = answers[id];
      frames.push_back(Headers({{"id", {std::to_string(id)}}}));
      frames.push_back(Envelope(static_cast<int32_t>(msg.size()), msg.substr(0, 5000)));
      for (std::size_t off = 5000; off < msg.size(); off += 5000) frames.push_back(More(msg.substr(off, 5000)));
      frames.push_back(Close());
    }
    for (bool more = true; more;) {
      more = false;
      for (auto it = answers.rbegin(); it != answers.rend(); ++it) {
        if (it->second.empty()) continue;
        ServerToClient f = std::move(it->second.front());
        it->second.pop_front();
        f.set_stream_id(it->first);
        transport_->PeerSend(std::move(f));
        more = true;
      }
    }
  });

  std::vector<std::thread> callers;
  std::vector<int64_t> ids(kCalls);
  std::atomic<int> ok{0};
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] {
      const std::string msg = Bytes(static_cast<std::size_t>(i) * 2500, static_cast<char>('A' + i));
      std::shared_ptr<Call> call;
      if (tunnel_->NewCall("/test.Echo/Echo", {}, &call)) return;
      ids[i] = call->StreamId();
      if (call->Send(msg) || call->CloseSend()) return;
      rpc::Metadata md;
      if (call->Header(&md, Soon()) || md["id"] != std::vector<std::string>{std::to_string(call->StreamId())}) return;
      std::string got;
      if (call->Recv(&got, Soon()) || got != msg) return;
      if (call->Finish(Soon())) return;
      ++ok;
    });
  }
  for (auto& t : callers) t.join();
  robot.join();
  EXPECT_EQ(ok.load(), kCalls);
  EXPECT_EQ(std::set<int64_t>(ids.begin(), ids.end()).size(), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(tunnel_->OpenCalls(), 0u);
}

// A call that is not read holds up the tunnel's reader (bounded memory,
// nothing dropped) until it is read, cancelled, or the tunnel ends.
TEST_F(TunnelTest, SlowReaderHoldsUpTheTunnelUntilReleased) {
  struct Case {
    std::string name;
    TunnelOptions options;
    std::size_t msg_size;
    std::function<void(Call& slow, std::vector<std::string>* read)> release;
  };
  const std::vector<Case> cases = {
      {"read by count",
       {.max_queued_messages = 2},
       10,
       [](Call& slow, std::vector<std::string>* read) {
         for (int i = 0; i < 4; ++i) {
           std::string m;
           if (!slow.Recv(&m, Soon())) read->push_back(m);
         }
       }},
      {"read by bytes",
       {.max_queued_bytes = 100},
       60,
       [](Call& slow, std::vector<std::string>* read) {
         for (int i = 0; i < 4; ++i) {
           std::string m;
           if (!slow.Recv(&m, Soon())) read->push_back(m);
         }
       }},
      {"cancelled", {.max_queued_messages = 2}, 10, [](Call& slow, std::vector<std::string>*) { slow.Cancel(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.options);
    auto slow = Open();
    auto other = Open();
    std::vector<std::string> sent;
    for (int i = 0; i < 4; ++i) {
      sent.push_back(Bytes(c.msg_size, static_cast<char>('a' + i)));
      Reply(*slow, Envelope(static_cast<int32_t>(c.msg_size), sent.back()));
    }
    Reply(*other, Headers({{"k", {"v"}}}));
    rpc::Metadata md;
    Error held = other->Header(&md, Clock::now() + 200ms);
    EXPECT_EQ(CodeOf(held), Code::kDeadlineExceeded);

    std::vector<std::string> read;
    c.release(*slow, &read);
    ASSERT_FALSE(other->Header(&md, Soon()));
    EXPECT_EQ(md, (rpc::Metadata{{"k", {"v"}}}));
    if (!read.empty()) {
      EXPECT_EQ(read, sent);
    }
  }
}

// With kEndCall, a call whose reader falls behind past its bound, or past
// its slack while the shared budget is spent, ends alone with
// RESOURCE_EXHAUSTED: the tunnel reads on for the others, and every byte
// taken from the budget comes back.
TEST_F(TunnelTest, OverflowEndsTheLaggingCallAloneAndTheTunnelReadsOn) {
  struct Case {
    std::string name;
    std::size_t per_call;      // max_queued_bytes
    std::size_t budget;        // 0: none
    std::size_t other_queued;  // bytes the other call holds first
    std::string says;
  };
  const std::vector<Case> cases = {
      {"own bound", 100, 0, 0, "more than 100 bytes of answers waiting"},
      {"shared budget", 1000, 150, 60, "buffers are full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = c.budget ? std::make_shared<QueueBudget>(c.budget) : nullptr;
    Start({.max_queued_bytes = c.per_call,
           .overflow = TunnelOptions::Overflow::kEndCall,
           .budget = budget,
           .budget_slack = 10});
    auto slow = Open();
    auto other = Open();
    Reply(*other, Headers({{"k", {"v"}}}));
    if (c.other_queued) Reply(*other, Envelope(static_cast<int32_t>(c.other_queued), Bytes(c.other_queued)));
    for (int i = 0; i < 3; ++i) Reply(*slow, Envelope(60, Bytes(60, static_cast<char>('a' + i))));
    rpc::Metadata md;
    ASSERT_FALSE(other->Header(&md, Soon()));
    EXPECT_EQ(md, (rpc::Metadata{{"k", {"v"}}}));
    // The robot is told to cancel the lagging call, which has ended.
    ClientToServer f = Next();
    EXPECT_EQ(f.frame_case(), ClientToServer::kCancel);
    EXPECT_EQ(f.stream_id(), slow->StreamId());
    std::string m;
    Error end = slow->Recv(&m, Soon());
    EXPECT_EQ(CodeOf(end), Code::kResourceExhausted) << end.Text();
    EXPECT_NE(end.Text().find(c.says), std::string::npos) << end.Text();
    // The other call reads on: what comes after the overflow arrives.
    Reply(*other, Envelope(3, "abc"));
    Reply(*other, Close());
    std::string got, last;
    while (!other->Recv(&m, Soon())) last = m;
    EXPECT_EQ(last, "abc");
    other.reset();
    slow.reset();
    if (budget) EXPECT_EQ(budget->Used(), 0u);
  }
}

TEST_F(TunnelTest, EndReleasesAReaderHeldByAFullQueue) {
  Start({.max_queued_messages = 1});
  auto slow = Open();
  for (int i = 0; i < 3; ++i) Reply(*slow, Envelope(1, "x"));
  tunnel_->End(rpc::Status{});
  EXPECT_TRUE(tunnel_->Wait(Soon()));
}

TEST_F(TunnelTest, InvokeMakesOneUnaryCall) {
  struct Case {
    std::string name;
    std::function<void(MemTransport&, int64_t id, const std::string& request)> robot;
    Code code;  // kOk: success, the response echoes the request
  };
  auto send = [](MemTransport& t, int64_t id, ServerToClient f) {
    f.set_stream_id(id);
    t.PeerSend(std::move(f));
  };
  const std::vector<Case> cases = {
      {"echo",
       [&](MemTransport& t, int64_t id, const std::string& req) {
         send(t, id, Headers({}));
         send(t, id, Envelope(static_cast<int32_t>(req.size()), req));
         send(t, id, Close());
       },
       Code::kOk},
      {"refused",
       [&](MemTransport& t, int64_t id, const std::string&) { send(t, id, Close(Code::kUnimplemented, "nope")); },
       Code::kUnimplemented},
      {"no response", [&](MemTransport& t, int64_t id, const std::string&) { send(t, id, Close()); }, Code::kInternal},
      {"robot silent", [](MemTransport&, int64_t, const std::string&) {}, Code::kDeadlineExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start({});
    std::thread robot([&] {
      ClientToServer f;
      std::string req;
      int64_t id = 0;
      while (transport_->PeerRecv(&f, Soon())) {
        id = f.stream_id();
        if (f.has_request_message()) req = f.request_message().data();
        if (f.frame_case() == ClientToServer::kMoreRequestData) req += f.more_request_data();
        if (f.has_half_close()) break;
      }
      c.robot(*transport_, id, req);
    });
    grpctunnel::v1::MessageData request, response;
    request.set_size(7);
    request.set_data(Bytes(20000));
    Error err = Invoke(*tunnel_, "/test.Echo/Echo", request, &response, {}, Clock::now() + 2s);
    robot.join();
    if (c.code == Code::kOk) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(response.data(), request.data());
    } else {
      EXPECT_EQ(CodeOf(err), c.code) << err.Text();
    }
    if (c.code == Code::kDeadlineExceeded) {
      ClientToServer f = Next();
      EXPECT_EQ(f.frame_case(), ClientToServer::kCancel);
    }
    EXPECT_EQ(tunnel_->OpenCalls(), 0u);
  }
}

}  // namespace
}  // namespace rpa::tunnelclient
