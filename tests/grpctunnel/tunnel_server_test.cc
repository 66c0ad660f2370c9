// The dispatcher and its tunnelled streams, driven frame by frame through an
// in-memory tunnel stream: scripted peer frames in, recorded frames out.

#include "grpctunnel/tunnel_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "grpctunnel/tunnel_testing.h"

namespace rpa::grpctunnel {
namespace {

using namespace testing;
using Frames = std::vector<v1::ClientToServer>;
using Want = std::vector<std::string>;

// One dispatcher serving test.Tunnel over a FakeTunnel on its own thread.
// Its end releases every gated handler and waits for all handler threads.
class Harness {
 public:
  explicit Harness(rpc::Metadata tunnelMd = {}) {
    auto services = std::make_shared<HandlerMap>();
    services->emplace("test.Tunnel", ServiceEntry{&TestService::Desc(), &svc});
    tunnel = std::make_shared<FakeTunnel>();
    server = std::make_shared<tunnelServer>(tunnel, services, [this] { return closing.load(); });
    served = std::async(std::launch::async, [this, md = std::move(tunnelMd)]() mutable { return server->serve(md); });
  }
  ~Harness() {
    tunnel->End();
    served.wait();
    svc.Release();
    EXPECT_TRUE(Eventually([] { return LiveHandlerTasks() == 0; })) << "handler threads left running";
  }

  // The serve result, waiting for it with a deadline.
  std::optional<rpc::Error> ServeResult() {
    if (served.wait_for(kDeadline) != std::future_status::ready) return std::nullopt;
    return served.get();
  }

  TestService svc;
  std::atomic<bool> closing{false};
  std::shared_ptr<FakeTunnel> tunnel;
  std::shared_ptr<tunnelServer> server;
  std::shared_future<rpc::Error> served;
};

struct FrameCase {
  const char* name;
  Frames in;
  Want want;
};

void RunCases(const std::vector<FrameCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.tunnel->Push(c.in);
    auto got = h.tunnel->WaitClosed(1);
    ASSERT_TRUE(got) << "no close_stream";
    EXPECT_EQ(*got, c.want);
  }
}

const std::string kTen = Encode("abcdefgh");  // 10 bytes

TEST(DispatcherTest, RefusesMethodNamesItCannotServe) {
  const std::string notWellFormed = " is not a well-formed method name\"";
  RunCases({
      {"empty name", {NewStream(1, "")}, {"close code=3 \"" + notWellFormed}},
      {"just a slash", {NewStream(1, "/")}, {"close code=3 \"" + notWellFormed}},
      {"service only", {NewStream(1, "test.Tunnel")}, {"close code=3 \"test.Tunnel" + notWellFormed}},
      {"slash and service only", {NewStream(1, "/test.Tunnel")}, {"close code=3 \"test.Tunnel" + notWellFormed}},
      {"two leading slashes",
       {NewStream(1, "//test.Tunnel/Echo")},
       {"close code=12 \"/test.Tunnel/Echo not implemented\""}},
      {"method with a slash",
       {NewStream(1, "test.Tunnel/Echo/x")},
       {"close code=12 \"test.Tunnel/Echo/x not implemented\""}},
      {"unknown service", {NewStream(1, "/test.Nope/Echo")}, {"close code=12 \"test.Nope/Echo not implemented\""}},
      {"unknown method", {NewStream(1, "/test.Tunnel/Nope")}, {"close code=12 \"test.Tunnel/Nope not implemented\""}},
      {"names are exact", {NewStream(1, "/test.Tunnel/echo")}, {"close code=12 \"test.Tunnel/echo not implemented\""}},
      {"empty method", {NewStream(1, "/test.Tunnel/")}, {"close code=12 \"test.Tunnel/ not implemented\""}},
  });
}

TEST(DispatcherTest, ServesUnaryCallsAndReassemblesRequests) {
  const Want echoed = {"headers{}", "message size=10 \"abcdefgh\"", "close ok trailers{}"};
  const std::string tooMuch = "received more data than indicated by request message envelope";
  RunCases({
      {"leading slash", {NewStream(1, "/test.Tunnel/Echo"), Req(1, 10, kTen), HalfClose(1)}, echoed},
      {"no leading slash", {NewStream(1, "test.Tunnel/Echo"), Req(1, 10, kTen), HalfClose(1)}, echoed},
      {"4+6 of 10",
       {NewStream(1, "/test.Tunnel/Echo"), Req(1, 10, kTen.substr(0, 4)), More(1, kTen.substr(4)), HalfClose(1)},
       echoed},
      {"4+3+3 of 10",
       {NewStream(1, "/test.Tunnel/Echo"), Req(1, 10, kTen.substr(0, 4)), More(1, kTen.substr(4, 3)),
        More(1, kTen.substr(7)), HalfClose(1)},
       echoed},
      {"empty message",
       {NewStream(1, "/test.Tunnel/Echo"), Req(1, 0, ""), HalfClose(1)},
       {"headers{}", "message size=0 \"\"", "close ok trailers{}"}},
      {"4+7 of 10",
       {NewStream(1, "/test.Tunnel/Echo"), Req(1, 10, kTen.substr(0, 4)), More(1, kTen.substr(4) + "x"), HalfClose(1)},
       {"headers{}", "close code=3 \"" + tooMuch + "\" trailers{}"}},
      {"envelope longer than its size",
       {NewStream(1, "/test.Tunnel/Echo"), Req(1, 3, kTen), HalfClose(1)},
       {"headers{}", "close code=3 \"" + tooMuch + "\" trailers{}"}},
      {"negative size",
       {NewStream(1, "/test.Tunnel/Echo"), Req(1, -1, ""), HalfClose(1)},
       {"headers{}", "close code=3 \"" + tooMuch + "\" trailers{}"}},
      {"redundant envelope",
       {NewStream(1, "/test.Tunnel/Echo"), Req(1, 10, "abcd"), Req(1, 10, "abcd")},
       {"headers{}", "close code=3 \"received redundant request message envelope\" trailers{}"}},
      {"data without envelope",
       {NewStream(1, "/test.Tunnel/Echo"), More(1, "abcd")},
       {"headers{}", "close code=3 \"never received envelope for request message\" trailers{}"}},
      {"frame with no member",
       {NewStream(1, "/test.Tunnel/Echo"), Empty(1)},
       {"headers{}", "close code=3 \"unrecognized frame type: <nil>\" trailers{}"}},
      {"two requests to a unary method",
       {NewStream(1, "/test.Tunnel/Echo"), ReqValue(1, "a"), ReqValue(1, "b"), HalfClose(1)},
       {"headers{}",
        "close code=3 \"Already received request for non-client-stream method test.Tunnel/Echo\" trailers{}"}},
      {"half close without request",
       {NewStream(1, "/test.Tunnel/Echo"), HalfClose(1)},
       {"headers{}", "close code=2 \"EOF\" trailers{}"}},
      {"handler error without status",
       {NewStream(1, "/test.Tunnel/Fail"), ReqValue(1, "x"), HalfClose(1)},
       {"headers{}", "close code=2 \"it broke\" trailers{}"}},
      {"handler throws",
       {NewStream(1, "/test.Tunnel/Panic"), ReqValue(1, "x"), HalfClose(1)},
       {"headers{}", "close code=13 \"panic\" trailers{}"}},
      {"success without a response",
       {NewStream(1, "/test.Tunnel/Nil"), ReqValue(1, "x"), HalfClose(1)},
       {"headers{}", "close code=13 \"panic\" trailers{}"}},
  });
}

TEST(DispatcherTest, StreamsHeadersTrailersAndChunks) {
  const rpc::Metadata reqHeaders{{"K", {"A", "b"}}};
  RunCases({
      {"headers and trailers merged in order, keys as sent",
       {NewStream(1, "/test.Tunnel/Meta", &reqHeaders), ReqValue(1, "x"), HalfClose(1)},
       {"headers{a=1,2;b=x}", "message size=31 \"test.Tunnel/Meta in=A,b tun=-\"", "close ok trailers{t=1,2}"}},
      {"server stream headers",
       {NewStream(1, "/test.Tunnel/Headers"), HalfClose(1)},
       {"headers{g=3;h=1,2}", "message size=6 \"body\"", "close ok trailers{t=1,2;u=3}"}},
      {"chunking at 16384 bytes",
       {NewStream(1, "/test.Tunnel/Repeat"), ReqValue(1, "16384,16385,40000,0,16383"), HalfClose(1)},
       {"headers{}", "message size=16384 len=16384", "message size=16385 len=16384", "more len=1",
        "message size=40000 len=16384", "more len=16384", "more len=7232", "message size=0 \"\"",
        "message size=16383 len=16383", "close ok trailers{}"}},
      {"second response on a method that is not server-streaming",
       {NewStream(1, "/test.Tunnel/Collect"), ReqValue(1, "a"), ReqValue(1, "b"), HalfClose(1)},
       {"headers{}", "message size=3 \"2\"",
        "close code=13 \"Already sent response for non-server-stream method test.Tunnel/Collect\" trailers{}"}},
      {"bidi echo",
       {NewStream(1, "/test.Tunnel/Chat"), ReqValue(1, "a"), ReqValue(1, "bb"), HalfClose(1)},
       {"headers{}", "message size=3 \"a\"", "message size=4 \"bb\"", "close ok trailers{}"}},
      {"half close with nothing sent",
       {NewStream(1, "/test.Tunnel/Chat"), HalfClose(1)},
       {"headers{}", "close ok trailers{}"}},
  });
}

TEST(DispatcherTest, StatusDetailsReachTheCloseFrame) {
  Harness h;
  h.tunnel->Push({NewStream(1, "/test.Tunnel/Status"), ReqValue(1, "x"), HalfClose(1)});
  ASSERT_TRUE(h.tunnel->WaitClosed(1));
  auto sent = h.tunnel->Sent();
  const auto& close = sent.back().close_stream();
  EXPECT_EQ(close.status().code(), 9);
  EXPECT_EQ(close.status().message(), "not now");
  ASSERT_EQ(close.status().details_size(), 1);
  EXPECT_EQ(close.status().details(0).type_url(), "type.googleapis.com/google.protobuf.BytesValue");
}

TEST(DispatcherTest, HandlerSeesMetadataAndMethodWithoutLeadingSlash) {
  Harness h(rpc::Metadata{{"robot", {"r2"}}});
  h.tunnel->Push({NewStream(1, "test.Tunnel/Meta"), ReqValue(1, "x"), HalfClose(1)});
  auto got = h.tunnel->WaitClosed(1);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[1], "message size=30 \"test.Tunnel/Meta in=- tun=r2\"");
}

TEST(DispatcherTest, HeaderMisuseGivesPlainErrors) {
  Harness h;
  h.tunnel->Push({NewStream(1, "/test.Tunnel/Headers"), HalfClose(1)});
  ASSERT_TRUE(h.tunnel->WaitClosed(1));
  auto notes = h.svc.Notes();
  EXPECT_EQ(notes, (std::vector<std::string>{"set after send: already sent headers",
                                             "send after send: already sent headers"}));
}

TEST(DispatcherTest, UnaryRequestWaitsForHalfCloseAndCancelEndsIt) {
  Harness h;
  h.tunnel->Push({NewStream(1, "/test.Tunnel/Block"), ReqValue(1, "x")});
  ASSERT_TRUE(h.tunnel->WaitTaken(2));
  // The request is in, but no half_close: the handler must still be in its decode.
  EXPECT_TRUE(h.svc.Notes().empty());
  EXPECT_TRUE(h.tunnel->Described(1).empty());
  h.tunnel->Push(Cancel(1));
  auto got = h.tunnel->WaitClosed(1);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Want{"headers{}", "close code=2 \"context canceled\" trailers{}"}));
  EXPECT_TRUE(h.svc.WaitNote("decode: context canceled"));
}

TEST(DispatcherTest, CancelledHandlerGoesOnAndItsLateSendsStillLeave) {
  Harness h;
  h.tunnel->Push({NewStream(1, "/test.Tunnel/Gate"), ReqValue(1, "queued"), Cancel(1), Cancel(1)});
  ASSERT_TRUE(h.tunnel->WaitClosed(1));
  ASSERT_TRUE(h.tunnel->WaitTaken(4));
  h.svc.Release();
  ASSERT_TRUE(h.svc.WaitNote("send: ok"));
  ASSERT_TRUE(Eventually([] { return LiveHandlerTasks() == 0; }));
  // One close (the second cancel found no stream), then the late message; the
  // handler's own error sends nothing more.
  EXPECT_EQ(h.tunnel->Described(1),
            (Want{"headers{}", "close code=2 \"context canceled\" trailers{}", "message size=6 \"late\""}));
  EXPECT_EQ(h.svc.Notes(), (std::vector<std::string>{"gate: waiting", "recv: queued", "recv: context canceled",
                                                     "trailer: already finished", "send: ok"}));
}

// A task the handler left behind reads after the call finished: the stream
// it retained is still there, and its read ends cleanly.
TEST(DispatcherTest, RetainedStreamOutlivesItsHandler) {
  Harness h;
  h.tunnel->Push(NewStream(1, "/test.Tunnel/Spawn"));
  auto got = h.tunnel->WaitClosed(1);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Want{"headers{}", "close ok trailers{}"}));
  ASSERT_TRUE(Eventually([&] { return h.server->numStreams() == 0; }));
  h.svc.Release();
  EXPECT_TRUE(h.svc.WaitNote("spawned recv: EOF"));
}

TEST(DispatcherTest, DuplicateLiveStreamIdEndsTheTunnel) {
  Harness h;
  h.tunnel->Push({NewStream(7, "/test.Tunnel/Sink"), NewStream(7, "/test.Tunnel/Echo")});
  auto err = h.ServeResult();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), rpc::Error::Kind::kPlain);
  EXPECT_EQ(err->Text(), "cannot create stream ID 7: already exists");
  // The tunnel context ended, so the running stream cannot reach its peer.
  h.svc.Release();
  ASSERT_TRUE(h.tunnel->WaitClosed(7));
}

TEST(DispatcherTest, FinishedStreamIdCanBeReused) {
  Harness h;
  h.tunnel->Push({NewStream(3, "/test.Tunnel/Echo"), ReqValue(3, "one"), HalfClose(3)});
  ASSERT_TRUE(h.tunnel->WaitClosed(3));
  ASSERT_TRUE(Eventually([&] { return h.server->numStreams() == 0; }));
  h.tunnel->Push({NewStream(3, "/test.Tunnel/Echo"), ReqValue(3, "two"), HalfClose(3)});
  auto got = h.tunnel->WaitClosed(3, 2);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Want{"headers{}", "message size=5 \"one\"", "close ok trailers{}", "headers{}",
                        "message size=5 \"two\"", "close ok trailers{}"}));
}

// A cancelled stream whose handler ends only after the peer reused its ID
// must not take the new stream out of the table.
TEST(DispatcherTest, LateFinishOfCancelledStreamKeepsTheNewStreamWithItsId) {
  Harness h;
  h.tunnel->Push({NewStream(5, "/test.Tunnel/Gate"), Cancel(5)});
  ASSERT_TRUE(h.tunnel->WaitClosed(5));
  h.tunnel->Push({NewStream(5, "/test.Tunnel/Echo"), ReqValue(5, "new")});
  ASSERT_TRUE(h.tunnel->WaitTaken(4));
  h.svc.Release();
  ASSERT_TRUE(h.svc.WaitNote("send: ok"));
  ASSERT_TRUE(Eventually([] { return LiveHandlerTasks() == 1; }));  // only the new Echo is left
  h.tunnel->Push(HalfClose(5));
  auto got = h.tunnel->WaitClosed(5, 2);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->back(), "close ok trailers{}");
  EXPECT_NE(std::find(got->begin(), got->end(), "message size=5 \"new\""), got->end());
}

TEST(DispatcherTest, FramesForStreamsThatAreNotLiveAreDropped) {
  Harness h;
  h.tunnel->Push({NewStream(2, "/test.Nope/X"),  // refused: never live
                  ReqValue(2, "x"), HalfClose(2), Cancel(2), ReqValue(9, "x"), More(9, "x"), HalfClose(9), Cancel(9),
                  Empty(9), NewStream(1, "/test.Tunnel/Echo"), ReqValue(1, "ok"), HalfClose(1)});
  ASSERT_TRUE(h.tunnel->WaitClosed(1));
  auto sent = h.tunnel->Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(Describe(sent[0]), "close code=12 \"test.Nope/X not implemented\"");
  EXPECT_EQ(sent[0].stream_id(), 2);
  for (size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i].stream_id(), 1);
}

TEST(DispatcherTest, WhileClosingNewStreamsAreRefusedAndLiveOnesServed) {
  Harness h;
  h.tunnel->Push({NewStream(1, "/test.Tunnel/Chat"), ReqValue(1, "a")});
  ASSERT_TRUE(h.tunnel->WaitFor([](const auto& out) { return out.size() >= 2; }));
  h.closing = true;
  h.tunnel->Push(
      {NewStream(1, "/test.Tunnel/Chat"), NewStream(2, "/test.Tunnel/Echo"), ReqValue(1, "b"), HalfClose(1)});
  auto got = h.tunnel->WaitClosed(1, 2);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Want{"headers{}", "message size=3 \"a\"", "close code=14 \"server is shutting down\"",
                        "message size=3 \"b\"", "close ok trailers{}"}));
  EXPECT_EQ(h.tunnel->Described(2), (Want{"close code=14 \"server is shutting down\""}));
}

TEST(DispatcherTest, EndOfTunnelIsSuccessAndCancelsLiveStreams) {
  struct Case {
    const char* name;
    rpc::Error end;
    rpc::Error want;
  };
  const Case cases[] = {
      {"orderly end", rpc::Error::Eof(), rpc::Error()},
      {"broken tunnel", rpc::Error::FromStatus(rpc::Code::kUnavailable, "gone"),
       rpc::Error::FromStatus(rpc::Code::kUnavailable, "gone")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.tunnel->Push({NewStream(1, "/test.Tunnel/Chat"), ReqValue(1, "a")});
    ASSERT_TRUE(h.tunnel->WaitFor([](const auto& out) { return out.size() >= 2; }));
    h.tunnel->End(c.end);
    auto err = h.ServeResult();
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, c.want);
    auto got = h.tunnel->WaitClosed(1);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->back(), "close code=2 \"context canceled\" trailers{}");
  }
}

// A handler that stops reading holds up the dispatcher only while it runs:
// once it returns, the parked payload is dropped and the tunnel moves on.
TEST(DispatcherTest, ParkedPayloadOfAFinishedStreamNeverHoldsUpTheTunnel) {
  Harness h;
  h.tunnel->Push({NewStream(1, "/test.Tunnel/Sink"), ReqValue(1, "fills the queue"), ReqValue(1, "waits for room"),
                  NewStream(3, "/test.Tunnel/Echo"), ReqValue(3, "next"), HalfClose(3)});
  ASSERT_TRUE(h.tunnel->WaitTaken(3));
  ASSERT_TRUE(h.svc.WaitNote("sink: waiting"));
  EXPECT_EQ(h.tunnel->Taken(), 3u);  // parked on the full queue
  h.svc.Release();
  auto got = h.tunnel->WaitClosed(3);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Want{"headers{}", "message size=6 \"next\"", "close ok trailers{}"}));
  auto first = h.tunnel->WaitClosed(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (Want{"headers{}", "close ok trailers{}"}));
}

// cancel (dispatcher thread) and the handler's return (stream thread) race
// to finish the stream: exactly one close_stream leaves.
TEST(DispatcherTest, ConcurrentFinishesSendOneClose) {
  Harness h;
  constexpr int kStreams = 200;
  Frames in;
  for (int id = 1; id <= kStreams; ++id) {
    in.push_back(NewStream(id, "/test.Tunnel/Chat"));
    in.push_back(ReqValue(id, "x"));
  }
  h.tunnel->Push(in);
  ASSERT_TRUE(h.tunnel->WaitFor([](const auto& out) { return out.size() >= 2 * kStreams; }));
  Frames ends;
  for (int id = 1; id <= kStreams; ++id) ends.push_back(id % 2 ? HalfClose(id) : Cancel(id));
  for (int id = 1; id <= kStreams; ++id) ends.push_back(id % 2 ? Cancel(id) : HalfClose(id));
  h.tunnel->Push(ends);
  for (int id = 1; id <= kStreams; ++id) ASSERT_TRUE(h.tunnel->WaitClosed(id)) << id;
  ASSERT_TRUE(Eventually([] { return LiveHandlerTasks() == 0; }));
  std::map<int64_t, int> closes;
  for (const auto& f : h.tunnel->Sent()) closes[f.stream_id()] += f.has_close_stream();
  for (int id = 1; id <= kStreams; ++id) EXPECT_EQ(closes[id], 1) << id;
  EXPECT_EQ(h.server->numStreams(), 0u);
}

TEST(DispatcherTest, ThousandsOfStreamsLeaveNothingBehind) {
  Harness h;
  std::weak_ptr<FakeTunnel> weakTunnel = h.tunnel;
  constexpr int kStreams = 3000;
  for (int batch = 0; batch < kStreams / 100; ++batch) {
    Frames in;
    for (int i = 0; i < 100; ++i) {
      const int id = i + 1;  // IDs reused batch after batch
      in.push_back(NewStream(id, i % 3 ? "/test.Tunnel/Echo" : "/test.Tunnel/Chat"));
      in.push_back(ReqValue(id, "m"));
      in.push_back(HalfClose(id));
    }
    h.tunnel->Push(in);
    ASSERT_TRUE(h.tunnel->WaitCloses(100 * (batch + 1))) << batch;
    ASSERT_TRUE(Eventually([&] { return h.server->numStreams() == 0; }));
  }
  ASSERT_TRUE(Eventually([] { return LiveHandlerTasks() == 0; }));
  // Only the harness and the dispatcher still hold the tunnel stream.
  EXPECT_EQ(weakTunnel.use_count(), 2);
}

TEST(WireTest, EncodingsAreStable) {
  auto hex = [](const std::string& s) {
    std::string out;
    char buf[4];
    for (unsigned char c : s) {
      std::snprintf(buf, sizeof buf, "%02X ", c);
      out += buf;
    }
    return out;
  };
  EXPECT_EQ(hex(HalfClose(7).SerializeAsString()), "08 07 2A 00 ");
  EXPECT_EQ(hex(HalfClose(0).SerializeAsString()), "2A 00 ");
  v1::ClientToServer back;
  ASSERT_TRUE(back.ParseFromString(HalfClose(0).SerializeAsString()));
  EXPECT_EQ(back.stream_id(), 0);
  EXPECT_TRUE(back.has_half_close());
}

}  // namespace
}  // namespace rpa::grpctunnel
