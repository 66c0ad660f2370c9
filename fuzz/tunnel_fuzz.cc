// The serving side of the tunnel (dispatcher and tunnelled server streams)
// fed arbitrary sequences of the peer's frames through an in-memory tunnel
// stream, against handlers of every kind: unary, client-, server- and
// bidirectional streaming, one that throws, one that succeeds without a
// response.
//
// Input: records (16-bit length, then the bytes), each a serialized
// ClientToServer frame; records that do not decode are skipped. After the
// last frame the tunnel ends in order (EOF).
//
// Properties beyond "no crash, no leak, no hang":
//   - the dispatcher ends with success, or with the refusal of a duplicate
//     stream ID; every handler task ends once the tunnel has; no stream is
//     left in the table;
//   - every new_stream that the dispatcher took gets exactly one close_stream
//     (the duplicate that ended the tunnel excepted);
//   - a refusal is a lone close_stream with a status and no trailers;
//   - the echoing handlers answer with exactly what they were sent;
//   - a stream whose ID is used once and that was not cancelled sends
//     response_headers once and first, whole messages (each a
//     response_message and more_response_data chunks of at most 16384 bytes
//     that add up to its size), and close_stream last.
#include <google/protobuf/wrappers.pb.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "google/rpc/status.pb.h"
#include "grpctunnel/tunnel_server.h"
#include "rpc/context.h"
#include "rpc/error.h"
#include "rpc/service.h"
#include "tunnelwire/frames.h"

namespace {

using rpa::fuzz::Fail;

namespace v1 = ::grpctunnel::v1;
using google::protobuf::BytesValue;
using rpa::rpc::Error;

constexpr size_t kChunk = 16384;

// The peer's frames, handed out in order, then EOF; what the serving side
// sent, kept for the checks.
class MemTunnel final : public rpa::grpctunnel::tunnelStreamServer {
 public:
  explicit MemTunnel(std::deque<v1::ClientToServer> in) : in_(std::move(in)) {}

  rpa::rpc::ContextPtr Context() override { return ctx_; }
  Error Recv(v1::ClientToServer* frame) override {
    std::lock_guard lock(mu_);
    if (in_.empty()) return Error::Eof();
    *frame = std::move(in_.front());
    in_.pop_front();
    taken_.push_back(*frame);
    return {};
  }
  Error Send(const v1::ServerToClient& frame) override {
    std::lock_guard lock(mu_);
    out_.push_back(frame);
    return {};
  }
  std::vector<v1::ClientToServer> Taken() {
    std::lock_guard lock(mu_);
    return taken_;
  }
  std::vector<v1::ServerToClient> Sent() {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  const rpa::rpc::ContextPtr ctx_ = rpa::rpc::Context::WithCancel(rpa::rpc::Context::Background());
  std::mutex mu_;
  std::deque<v1::ClientToServer> in_;
  std::vector<v1::ClientToServer> taken_;
  std::vector<v1::ServerToClient> out_;
};

std::unique_ptr<BytesValue> value(std::string v) {
  auto r = std::make_unique<BytesValue>();
  r->set_value(std::move(v));
  return r;
}

bool hasCode(const Error& e, rpa::rpc::Code code) { return e.status() && e.status()->code == code; }

// Headers and trailers through the call's transport stream, as generated
// code does from a context.
void touchMetadata(const rpa::rpc::ContextPtr& ctx, const std::string& v) {
  auto* ts = ctx->TransportStream();
  RPA_FUZZ_CHECK(ts != nullptr);
  if (v.empty() || (v[0] & 1) == 0) return;
  (void)ts->SetHeader({{"h", {v.substr(0, 8)}}});
  (void)ts->SetTrailer({{"t", {v.substr(0, 8)}}});
  const auto* in = ctx->IncomingMetadata();
  if (in && !in->empty()) (void)ts->SetTrailer(*in);
}

rpa::rpc::ServiceDesc makeDesc() {
  rpa::rpc::ServiceDesc d;
  d.service_name = "fuzz.Svc";
  d.handler_type = "fuzz.SvcServer";
  d.metadata = "fuzz.proto";
  auto unary = [&](std::string name, rpa::rpc::UnaryHandler h) {
    d.methods.push_back({std::move(name), std::move(h)});
  };
  auto stream = [&](std::string name, bool server, bool client, rpa::rpc::StreamHandler h) {
    d.streams.push_back({std::move(name), std::move(h), server, client});
  };
  using Ctx = rpa::rpc::ContextPtr;
  using Decode = rpa::rpc::DecodeFunc;
  using Result = rpa::rpc::UnaryResult;

  unary("Echo", [](void*, const Ctx& ctx, const Decode& decode) -> Result {
    BytesValue req;
    if (Error err = decode(&req)) return {nullptr, err};
    touchMetadata(ctx, req.value());
    return {value(req.value()), {}};
  });
  unary("Fail", [](void*, const Ctx&, const Decode& decode) -> Result {
    BytesValue req;
    if (Error err = decode(&req)) return {nullptr, err};
    google::rpc::Status carried;
    carried.add_details()->set_type_url("type.googleapis.com/google.protobuf.BytesValue");
    return {nullptr,
            Error::FromStatus(rpa::rpc::Status{rpa::rpc::Code::kFailedPrecondition, req.value().substr(0, 32),
                                               std::make_shared<const std::string>(carried.SerializeAsString())})};
  });
  unary("Panic", [](void*, const Ctx&, const Decode& decode) -> Result {
    BytesValue req;
    (void)decode(&req);
    throw std::runtime_error("handler broke");
  });
  unary("Nil", [](void*, const Ctx&, const Decode& decode) -> Result {
    BytesValue req;
    if (Error err = decode(&req)) return {nullptr, err};
    return {nullptr, {}};
  });
  // Client streaming: counts the requests, answers once; a second answer
  // must be refused.
  stream("Collect", false, true, [](void*, rpa::rpc::ServerStream& s) -> Error {
    int n = 0;
    Error err;
    for (BytesValue req; !(err = s.RecvMsg(&req));) ++n;
    if (!err.IsEof()) return err;
    BytesValue out;
    out.set_value(std::to_string(n));
    if (Error e = s.SendMsg(out)) return e;
    Error second = s.SendMsg(out);
    RPA_FUZZ_CHECK(hasCode(second, rpa::rpc::Code::kInternal), second.Text());
    return {};
  });
  // Server streaming: one message back per request byte (at most four),
  // of 300 times that byte's value in bytes, so long ones go in chunks.
  stream("Repeat", true, false, [](void*, rpa::rpc::ServerStream& s) -> Error {
    BytesValue req;
    if (Error err = s.RecvMsg(&req)) return err;
    const std::string& v = req.value();
    for (size_t i = 0; i < v.size() && i < 4; ++i) {
      BytesValue out;
      out.set_value(std::string(static_cast<unsigned char>(v[i]) * 300u, 'r'));
      if (Error err = s.SendMsg(out)) return err;
    }
    return {};
  });
  // Bidirectional: echoes every message; headers are fixed after the first.
  stream("Chat", true, true, [](void*, rpa::rpc::ServerStream& s) -> Error {
    (void)s.SetHeader({{"chat", {"1"}}});
    bool sent = false;
    for (;;) {
      BytesValue req;
      Error err = s.RecvMsg(&req);
      if (err.IsEof()) return {};
      if (err) return err;
      if (Error e = s.SendMsg(req)) return e;
      if (!sent) {
        sent = true;
        Error late = s.SetHeader({{"late", {"x"}}});
        RPA_FUZZ_CHECK(late.Text() == "already sent headers", late.Text());
      }
      s.SetTrailer({{"n", {req.value().substr(0, 4)}}});
    }
  });
  // Bidirectional, throws after its first message.
  stream("Throw", true, true, [](void*, rpa::rpc::ServerStream& s) -> Error {
    BytesValue req;
    if (Error err = s.RecvMsg(&req)) return err;
    throw std::logic_error("stream handler broke");
  });
  return d;
}

const std::shared_ptr<const rpa::grpctunnel::HandlerMap>& services() {
  static const rpa::rpc::ServiceDesc desc = makeDesc();
  static const auto map = std::make_shared<const rpa::grpctunnel::HandlerMap>(
      rpa::grpctunnel::HandlerMap{{desc.service_name, {&desc, nullptr}}});
  return map;
}

// The frames one stream sent, checked as the sequence of one call.
void checkOneCall(int64_t id, const std::vector<const v1::ServerToClient*>& fs) {
  const std::string where = "stream " + std::to_string(id);
  RPA_FUZZ_CHECK(!fs.empty() && fs.back()->has_close_stream(), where);
  if (fs.size() == 1) {
    // A refusal: only a status.
    RPA_FUZZ_CHECK(fs[0]->close_stream().has_status() && fs[0]->close_stream().status().code() != 0, where);
    RPA_FUZZ_CHECK(!fs[0]->close_stream().has_response_trailers(), where);
    return;
  }
  RPA_FUZZ_CHECK(fs[0]->has_response_headers(), where);
  int64_t left = 0;  // bytes still due of the message being sent
  for (size_t i = 1; i + 1 < fs.size(); ++i) {
    const v1::ServerToClient& f = *fs[i];
    if (f.has_response_message()) {
      RPA_FUZZ_CHECK(left == 0, where + ": a message began inside another");
      const auto& m = f.response_message();
      RPA_FUZZ_CHECK(m.size() >= 0 && m.data().size() <= kChunk && static_cast<int64_t>(m.data().size()) <= m.size(),
                     where);
      RPA_FUZZ_CHECK(m.data().size() == std::min<size_t>(kChunk, m.size()), where + ": short first chunk");
      left = m.size() - static_cast<int64_t>(m.data().size());
    } else if (f.has_more_response_data()) {
      const auto n = static_cast<int64_t>(f.more_response_data().size());
      RPA_FUZZ_CHECK(n > 0 && n <= static_cast<int64_t>(kChunk) && n <= left, where);
      left -= n;
    } else {
      Fail("unexpected frame inside a call", where);
    }
  }
  // A call that ended (the tunnel closed, the peer cancelled) stops sending
  // between two chunks: only a close with a status may cut a message short.
  RPA_FUZZ_CHECK(left == 0 || fs.back()->close_stream().has_status(), where + ": closed inside a message");
  RPA_FUZZ_CHECK(fs.back()->close_stream().has_response_trailers(), where);
}

// The values of whole BytesValue messages, reassembled plainly from an
// envelope and the chunks that fill it; stops at the first thing that does
// not fit.
struct Values {
  std::vector<std::string> values;
  bool assembling = false;
  bool stopped = false;
  int64_t expected = 0;
  std::string partial;

  void Envelope(int64_t size, const std::string& data) {
    if (stopped || assembling || size < 0) return Stop();
    assembling = true;
    expected = size;
    partial = data;
    Check();
  }
  void More(const std::string& data) {
    if (stopped || !assembling) return Stop();
    partial += data;
    Check();
  }
  void Check() {
    if (static_cast<int64_t>(partial.size()) > expected) return Stop();
    if (static_cast<int64_t>(partial.size()) < expected) return;
    BytesValue v;
    if (!v.ParseFromString(partial)) return Stop();
    values.push_back(v.value());
    assembling = false;
    partial.clear();
  }
  void Stop() { stopped = true; }
};

// What the echoing handlers sent back is what they were sent.
void checkEcho(const std::string& method, const std::vector<const v1::ClientToServer*>& in,
               const std::vector<const v1::ServerToClient*>& out) {
  Values req, resp;
  for (const auto* f : in) {
    if (f->has_request_message()) req.Envelope(f->request_message().size(), f->request_message().data());
    if (f->has_more_request_data()) req.More(f->more_request_data());
    if (f->has_half_close()) break;
  }
  bool closedOk = false;
  for (const auto* f : out) {
    if (f->has_response_message()) resp.Envelope(f->response_message().size(), f->response_message().data());
    if (f->has_more_response_data()) resp.More(f->more_response_data());
    if (f->has_close_stream()) closedOk = !f->close_stream().has_status();
  }
  RPA_FUZZ_CHECK(!resp.stopped && !resp.assembling, method);
  RPA_FUZZ_CHECK(resp.values.size() <= req.values.size(), method + ": more answers than requests");
  for (size_t i = 0; i < resp.values.size(); ++i) {
    RPA_FUZZ_CHECK(resp.values[i] == req.values[i], method + ": answer " + std::to_string(i) + " differs");
  }
  if (method == "fuzz.Svc/Echo" && closedOk) {
    RPA_FUZZ_CHECK(req.values.size() == 1 && resp.values.size() == 1, method);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rpa::fuzz::Input in(data, size);
  std::deque<v1::ClientToServer> frames;
  while (!in.empty()) {
    std::string_view rec = in.Record();
    v1::ClientToServer f;
    if (f.ParseFromArray(rec.data(), static_cast<int>(rec.size()))) frames.push_back(std::move(f));
  }

  auto tunnel = std::make_shared<MemTunnel>(std::move(frames));
  Error served;
  {
    auto server = std::make_shared<rpa::grpctunnel::tunnelServer>(tunnel, services(), nullptr);
    served = server->serve({{"robot", {"fuzz"}}});
    RPA_FUZZ_CHECK(!served || served.Text().starts_with("cannot create stream ID"), served.Text());
    // The tunnel context ended with serve: every handler gets to its end.
    RPA_FUZZ_CHECK(rpa::fuzz::Eventually([] { return rpa::grpctunnel::LiveHandlerTasks() == 0; }),
                   "handler tasks still running after the tunnel ended");
    RPA_FUZZ_CHECK(server->numStreams() == 0, std::to_string(server->numStreams()) + " streams left");
  }

  const auto taken = tunnel->Taken();
  const auto sent = tunnel->Sent();
  std::map<int64_t, int> opened;
  std::set<int64_t> cancelled;
  size_t newStreams = 0;
  for (const auto& f : taken) {
    if (f.has_new_stream()) {
      ++newStreams;
      ++opened[f.stream_id()];
    }
    if (f.has_cancel()) cancelled.insert(f.stream_id());
  }
  std::map<int64_t, std::vector<const v1::ServerToClient*>> byId;
  size_t closes = 0;
  for (const auto& f : sent) {
    RPA_FUZZ_CHECK(f.frame_case() != v1::ServerToClient::FRAME_NOT_SET);
    closes += f.has_close_stream();
    byId[f.stream_id()].push_back(&f);
  }
  const size_t expected = newStreams - (served ? 1 : 0);
  RPA_FUZZ_CHECK(closes == expected,
                 std::to_string(closes) + " close_stream frames for " + std::to_string(expected) + " streams");
  std::map<int64_t, std::vector<const v1::ClientToServer*>> inById;
  std::map<int64_t, std::string> methods;
  for (const auto& f : taken) {
    if (f.has_new_stream()) {
      std::string m = f.new_stream().method_name();
      methods[f.stream_id()] = m.starts_with('/') ? m.substr(1) : m;
      // Frames for an id taken before its stream was opened were dropped
      // (no stream was live): they are not part of the call.
      inById[f.stream_id()].clear();
    } else {
      inById[f.stream_id()].push_back(&f);
    }
  }
  for (const auto& [id, fs] : byId) {
    RPA_FUZZ_CHECK(opened.contains(id), "frames for a stream never opened: " + std::to_string(id));
    if (opened[id] != 1 || cancelled.contains(id)) continue;
    checkOneCall(id, fs);
    const std::string& m = methods[id];
    if (m == "fuzz.Svc/Echo" || m == "fuzz.Svc/Chat") checkEcho(m, inById[id], fs);
  }
  return 0;
}

namespace {

// ---- seeds

namespace fw = rpa::tunnelwire::testing;

v1::ClientToServer open(int64_t id, const std::string& method, bool headers = false) {
  static const rpa::rpc::Metadata kHeaders{{"k", {"v"}}};
  return fw::NewStream(id, method, headers ? &kHeaders : nullptr);
}
v1::ClientToServer envelope(int64_t id, int32_t size, const std::string& data) { return fw::Req(id, size, data); }
v1::ClientToServer request(int64_t id, const std::string& v) {
  BytesValue b;
  b.set_value(v);
  const std::string data = b.SerializeAsString();
  return envelope(id, static_cast<int32_t>(data.size()), data);
}
v1::ClientToServer more(int64_t id, const std::string& data) { return fw::MoreReq(id, data); }
v1::ClientToServer halfClose(int64_t id) { return fw::HalfClose(id); }
v1::ClientToServer cancel(int64_t id) { return fw::Cancel(id); }
v1::ClientToServer bare(int64_t id) { return fw::Empty(id); }

std::string frames(const std::vector<v1::ClientToServer>& fs) {
  std::string out;
  for (const auto& f : fs) out += rpa::fuzz::MakeRecord(f.SerializeAsString());
  return out;
}

std::vector<std::pair<std::string, std::string>> seeds() {
  const std::string whole = request(0, "0123456789").request_message().data();
  return {
      {"unary_echo", frames({open(1, "/fuzz.Svc/Echo", true), request(1, "\x01hi"), halfClose(1)})},
      {"unary_chunked",
       frames({open(1, "fuzz.Svc/Echo"), envelope(1, static_cast<int32_t>(whole.size()), whole.substr(0, 4)),
               more(1, whole.substr(4)), halfClose(1)})},
      {"server_stream", frames({open(2, "/fuzz.Svc/Repeat"), request(2, "\x01\x40\xff"), halfClose(2)})},
      {"client_stream",
       frames({open(3, "/fuzz.Svc/Collect"), request(3, "a"), request(3, ""), envelope(3, 0, ""), halfClose(3)})},
      {"bidi_cancel", frames({open(4, "/fuzz.Svc/Chat"), request(4, "x"), request(4, "y"), cancel(4), cancel(4)})},
      {"bidi_reuse_id", frames({open(4, "/fuzz.Svc/Chat"), request(4, "x"), halfClose(4), open(5, "/fuzz.Svc/Nil"),
                                halfClose(5), open(4, "/fuzz.Svc/Echo"), request(4, "z"), halfClose(4)})},
      {"server_stream_cut", frames({open(2, "/fuzz.Svc/Repeat"), request(2, "\x01\x40\xff"), halfClose(2), bare(0),
                                    bare(0), bare(0), bare(0), bare(0), bare(0), bare(0), bare(0)})},
      {"frames_before_open", frames({request(4, "x"), halfClose(4), open(5, "/fuzz.Svc/Nil"), halfClose(5),
                                     open(4, "/fuzz.Svc/Echo"), request(4, "z"), halfClose(4)})},
      {"handlers_fail", frames({open(1, "/fuzz.Svc/Panic"), request(1, "p"), halfClose(1), open(2, "/fuzz.Svc/Throw"),
                                request(2, "t"), open(3, "/fuzz.Svc/Fail"), request(3, "f"), halfClose(3),
                                open(6, "/fuzz.Svc/Nil"), request(6, ""), halfClose(6)})},
      {"refusals", frames({open(1, "/fuzz.Svc/Nope"), open(2, "/other.Svc/Echo"), open(3, "noslash"), open(4, ""),
                           open(5, "/robot_pty.PtyService/CreateSession"), request(1, "dropped")})},
      {"duplicate_id", frames({open(7, "/fuzz.Svc/Chat"), open(7, "/fuzz.Svc/Chat"), request(7, "never read")})},
      {"faults",
       frames({open(1, "/fuzz.Svc/Chat"), more(1, "x"), open(2, "/fuzz.Svc/Chat"), bare(2), open(3, "/fuzz.Svc/Chat"),
               envelope(3, 10, "abcd"), envelope(3, 10, "abcd"), open(4, "/fuzz.Svc/Echo"), envelope(4, -1, ""),
               open(5, "/fuzz.Svc/Echo"), envelope(5, 10, "abcd"), more(5, "efghijk")})},
      {"unary_twice", frames({open(1, "/fuzz.Svc/Echo"), request(1, "a"), request(1, "b"), halfClose(1)})},
      {"unary_no_half_close", frames({open(1, "/fuzz.Svc/Echo"), request(1, "a"), open(2, "/fuzz.Svc/Repeat"),
                                      envelope(2, 1 << 30, "partial")})},
  };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rpa::fuzz::Init(seeds);
  return 0;
}
