// The gateway's end of a tunnel (tunnelclient::Tunnel) fed arbitrary frames
// from a robot over an in-memory FrameTransport while calls are open, being
// sent on, half-closed, cancelled and read.
//
// Input: the first byte gives the number of calls opened at once (1 to 4);
// then operations, each a byte and its operands:
//   0  a frame from the robot: a record (16-bit length, bytes) holding a
//      serialized ServerToClient; records that do not decode are skipped
//   1  cancel call #n         2  send a request (a record) on call #n
//   3  half-close call #n     4  open one more call (at most 8)
// Before each operation other than a frame, the tunnel has taken and
// handled every frame sent so far (pushed to it on the transport's thread,
// as in production), so a run replays the same way. Every
// call has a reader thread that receives until the call ends. After the
// last operation the robot ends the tunnel in order.
//
// Properties beyond "no crash, no leak, no hang":
//   - the tunnel ends, and with it every call; no call is left open;
//   - what a call receives is, message for message, a prefix of the
//     complete messages the robot sent for it while it was open; a call
//     that ends with success received all of them and was closed by the
//     robot without a status;
//   - no received message exceeds the size limit;
//   - of the robot's headers and trailers, what the gateway passes on to
//     an operator's call is what gRPC itself accepts (gRPC aborts the
//     process on metadata it cannot carry), and its log form of every key
//     and value is printable ASCII;
//   - toward the robot: stream IDs are fresh and increasing, and every
//     request message leaves as an envelope and chunks of at most 16384
//     bytes adding up to its size (unless the call was cancelled midway).
#include <grpc/grpc.h>
#include <grpc/slice.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_input.h"
#include "gateway/headers.h"
#include "tunnelclient/frame_pusher.h"
#include "tunnelclient/transport.h"
#include "tunnelclient/tunnel.h"
#include "tunnelwire/frames.h"

namespace {

using grpctunnel::v1::ClientToServer;
using grpctunnel::v1::ServerToClient;
using rpa::fuzz::Fail;
using rpa::rpc::Error;
using namespace std::chrono_literals;
namespace tc = rpa::tunnelclient;

constexpr size_t kMaxMessage = 256 * 1024;

// Frames from the robot are pushed to the tunnel on the transport's own
// thread, as the gRPC transport pushes them.
class MemTransport final : public tc::FrameTransport {
 public:
  Error Send(const ClientToServer& frame) override {
    std::lock_guard lock(mu_);
    if (closed_) return Error::Plain("closed");
    toPeer_.push_back(frame);
    return {};
  }
  void Start(const std::weak_ptr<tc::FrameReceiver>& receiver) override { pusher_.Start(receiver); }
  void Resume() override { pusher_.Resume(); }
  void Close(const rpa::rpc::Status&) override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    pusher_.Close(Error::Plain("closed"));
  }

  void PeerSend(ServerToClient f) { pusher_.Push(std::move(f)); }
  void PeerEnd() { pusher_.End(Error::Eof()); }
  // Waits until the tunnel has handled every frame sent so far and does not
  // hold back (or has been told of the end).
  bool WaitIdle() { return pusher_.WaitIdle(tc::Clock::now() + 5s); }
  std::vector<ClientToServer> ToPeer() {
    std::lock_guard lock(mu_);
    return {toPeer_.begin(), toPeer_.end()};
  }

 private:
  std::mutex mu_;
  std::deque<ClientToServer> toPeer_;
  bool closed_ = false;
  tc::testing::FramePusher pusher_;  // last: its thread ends before the rest goes
};

// The complete messages the robot sent for one call while it was open,
// reassembled plainly: an envelope and the chunks that fill it.
struct Sent {
  bool open = true;
  bool assembling = false;
  size_t expected = 0;
  std::string partial;
  std::vector<std::string> messages;
  bool closedOk = false;  // close_stream without a status, not inside a message

  void Take(const ServerToClient& f) {
    if (!open) return;
    switch (f.frame_case()) {
      case ServerToClient::kResponseMessage:
        if (assembling || f.response_message().size() < 0) return Stop();
        assembling = true;
        expected = static_cast<size_t>(f.response_message().size());
        partial = f.response_message().data();
        break;
      case ServerToClient::kMoreResponseData:
        if (!assembling) return Stop();
        partial += f.more_response_data();
        break;
      case ServerToClient::kCloseStream:
        closedOk = !assembling && (!f.close_stream().has_status() || f.close_stream().status().code() == 0);
        open = false;
        return;
      case ServerToClient::kResponseHeaders:
        return;
      default:
        return Stop();
    }
    if (partial.size() > expected) return Stop();
    if (partial.size() == expected) {
      messages.push_back(std::move(partial));
      partial.clear();
      assembling = false;
    }
  }
  // Anything after a malformed frame may be refused; the messages before it stand.
  void Stop() { open = false; }
};

bool grpcAccepts(const std::string& key, const std::string& value) {
  grpc_slice k = grpc_slice_from_copied_buffer(key.data(), key.size());
  grpc_slice v = grpc_slice_from_copied_buffer(value.data(), value.size());
  const bool ok = grpc_header_key_is_legal(k) && (grpc_is_binary_header(k) || grpc_header_nonbin_value_is_legal(v));
  grpc_slice_unref(k);
  grpc_slice_unref(v);
  return ok;
}

void checkLogSafe(const std::string& text) {
  const std::string safe = rpa::gateway::LogSafe(text, 64);
  RPA_FUZZ_CHECK(safe.size() <= 64 * 4 + 3);
  for (char c : safe) RPA_FUZZ_CHECK(c >= 0x20 && c < 0x7f, safe);
}

// The robot's metadata as the gateway hands it to an operator's call.
void checkForOperator(const rpa::rpc::Metadata& md) {
  std::vector<std::string> dropped;
  size_t kept = 0;
  for (const auto& [k, v] : rpa::gateway::ResponseMetadataForOperator(md, &dropped)) {
    RPA_FUZZ_CHECK(grpcAccepts(k, v), "gRPC refuses " + rpa::gateway::LogSafe(k) + ": " + rpa::gateway::LogSafe(v));
    RPA_FUZZ_CHECK(!rpa::gateway::IsReservedKey(k), k);
    ++kept;
  }
  size_t total = 0;
  for (const auto& [k, vs] : md) {
    checkLogSafe(k);
    for (const auto& v : vs) {
      checkLogSafe(v);
      // Whatever gRPC would carry and is not the transport's own passes.
      if (!rpa::gateway::IsReservedKey(k) && grpcAccepts(k, v)) ++total;
    }
  }
  RPA_FUZZ_CHECK(kept == total, "kept " + std::to_string(kept) + " of " + std::to_string(total) + " carriable entries");
}

struct Reader {
  std::shared_ptr<tc::Call> call;
  std::vector<std::string> got;
  Error end;
  std::thread thread;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rpa::fuzz::Input in(data, size);
  auto transport = std::make_shared<MemTransport>();
  tc::TunnelOptions options;
  options.max_queued_messages = 2;
  options.max_queued_bytes = 64 * 1024;
  options.max_message_size = kMaxMessage;
  std::shared_ptr<tc::Tunnel> tunnel = tc::Tunnel::Start(transport, options);

  std::vector<std::unique_ptr<Reader>> readers;
  std::map<int64_t, Sent> model;  // by stream ID, from the call's opening
  std::atomic<int> events{0};
  auto open = [&] {
    if (readers.size() >= 8) return;
    auto r = std::make_unique<Reader>();
    const int n = static_cast<int>(readers.size());
    Error err = tunnel->NewCall("/fuzz.Svc/M" + std::to_string(n), {{"n", {std::to_string(n)}}}, &r->call);
    if (err) return;  // the tunnel has ended
    model[r->call->StreamId()];
    if (n % 2) r->call->SetOnEvent([&events] { events.fetch_add(1, std::memory_order_relaxed); });
    r->thread = std::thread([r = r.get()] {
      for (;;) {
        std::string msg;
        Error err = r->call->Recv(&msg, tc::Clock::now() + 8s);
        if (err) {
          r->end = err;
          return;
        }
        RPA_FUZZ_CHECK(msg.size() <= kMaxMessage, std::to_string(msg.size()));
        r->got.push_back(std::move(msg));
      }
    });
    readers.push_back(std::move(r));
  };
  const int initial = 1 + in.U8() % 4;
  for (int i = 0; i < initial; ++i) open();

  while (!in.empty()) {
    const uint8_t op = in.U8() % 5;
    if (op == 0) {
      std::string_view rec = in.Record();
      ServerToClient f;
      if (!f.ParseFromArray(rec.data(), static_cast<int>(rec.size()))) continue;
      if (auto it = model.find(f.stream_id()); it != model.end()) it->second.Take(f);
      transport->PeerSend(std::move(f));
      continue;
    }
    RPA_FUZZ_CHECK(transport->WaitIdle(), "the tunnel stopped taking frames");
    if (readers.empty() || op == 4) {
      open();
      continue;
    }
    Reader& r = *readers[in.U8() % readers.size()];
    switch (op) {
      case 1:
        r.call->Cancel();
        model[r.call->StreamId()].Stop();
        break;
      case 2:
        (void)r.call->Send(in.Record());
        break;
      case 3:
        (void)r.call->CloseSend();
        break;
    }
  }

  transport->PeerEnd();
  RPA_FUZZ_CHECK(tunnel->Wait(tc::Clock::now() + 5s), "the tunnel did not end");
  RPA_FUZZ_CHECK(tunnel->Done() && tunnel->OpenCalls() == 0);
  for (auto& r : readers) {
    r->thread.join();
    RPA_FUZZ_CHECK(r->call->Done());
    RPA_FUZZ_CHECK(r->end && !(r->end.status() && r->end.status()->code == rpa::rpc::Code::kDeadlineExceeded),
                   r->end.Text());
    rpa::rpc::Metadata headers;
    if (!r->call->Header(&headers, tc::Clock::now())) checkForOperator(headers);
    checkForOperator(r->call->Trailer());
    const Sent& m = model[r->call->StreamId()];
    RPA_FUZZ_CHECK(r->got.size() <= m.messages.size(),
                   std::to_string(r->got.size()) + " messages received of " + std::to_string(m.messages.size()));
    for (size_t i = 0; i < r->got.size(); ++i)
      RPA_FUZZ_CHECK(r->got[i] == m.messages[i], "message " + std::to_string(i));
    if (r->end.IsEof()) {
      RPA_FUZZ_CHECK(m.closedOk, "success without an orderly close");
      RPA_FUZZ_CHECK(r->got.size() == m.messages.size(), "a call ended with success and lost messages");
    }
  }

  // Toward the robot.
  int64_t lastId = 0;
  std::map<int64_t, int64_t> due;  // bytes still due of the request being sent, by ID
  std::map<int64_t, bool> cancelled;
  for (const auto& f : transport->ToPeer()) {
    const int64_t id = f.stream_id();
    switch (f.frame_case()) {
      case ClientToServer::kNewStream:
        RPA_FUZZ_CHECK(id > lastId, "stream ID reused or not increasing");
        lastId = id;
        break;
      case ClientToServer::kRequestMessage: {
        const auto& m = f.request_message();
        RPA_FUZZ_CHECK(cancelled[id] || due[id] == 0, "a request began inside another");
        RPA_FUZZ_CHECK(m.data().size() == std::min<size_t>(16384, static_cast<size_t>(m.size())));
        due[id] = m.size() - static_cast<int64_t>(m.data().size());
        break;
      }
      case ClientToServer::kMoreRequestData: {
        const auto n = static_cast<int64_t>(f.more_request_data().size());
        RPA_FUZZ_CHECK(n > 0 && n <= 16384 && n <= due[id]);
        due[id] -= n;
        break;
      }
      case ClientToServer::kHalfClose:
        RPA_FUZZ_CHECK(cancelled[id] || due[id] == 0, "half_close inside a request");
        break;
      case ClientToServer::kCancel:
        cancelled[id] = true;
        break;
      default:
        Fail("an empty frame toward the robot");
    }
  }
  readers.clear();
  tunnel.reset();
  return 0;
}

namespace {

// ---- seeds

std::string frame(const ServerToClient& f) {
  return std::string(1, '\0') + rpa::fuzz::MakeRecord(f.SerializeAsString());
}
namespace fw = rpa::tunnelwire::testing;

ServerToClient headers(int64_t id) { return fw::Headers(id, {{"h", {"1"}}}); }
ServerToClient message(int64_t id, int32_t size, const std::string& data) { return fw::Envelope(id, size, data); }
ServerToClient more(int64_t id, const std::string& data) { return fw::MoreResp(id, data); }
ServerToClient closeStream(int64_t id, rpa::rpc::Code code = rpa::rpc::Code::kOk) {
  return fw::Close(id, code, "failed", {{"t", {"2"}}});
}
ServerToClient bare(int64_t id) { return fw::EmptyResp(id); }
ServerToClient oddMetadata(int64_t id, bool trailers) {
  ServerToClient f;
  f.set_stream_id(id);
  auto& md = trailers ? *f.mutable_close_stream()->mutable_response_trailers()->mutable_md()
                      : *f.mutable_response_headers()->mutable_md();
  md["Upper"].add_val("v");
  md["grpc-status"].add_val("0");
  md[":path"].add_val("/x");
  md["ok-key"].add_val("fine");
  md["ok-key"].add_val("tab\there");
  md["x-bin"].add_val("\xc3\xa9\x01");
  md["del"].add_val("\x7f");
  md[""].add_val("empty key");
  return f;
}
std::string op(uint8_t code, uint8_t call) { return {static_cast<char>(code), static_cast<char>(call)}; }
std::string send(uint8_t call, const std::string& bytes) { return op(2, call) + rpa::fuzz::MakeRecord(bytes); }

std::vector<std::pair<std::string, std::string>> seeds() {
  const std::string big(20000, 'b');
  return {
      {"unary_ok", std::string(1, 0) + send(0, "req") + op(3, 0) + frame(headers(1)) + frame(message(1, 3, "abc")) +
                       frame(closeStream(1))},
      {"chunked", std::string(1, 1) + frame(headers(1)) + frame(message(1, 10, "abcd")) + frame(more(1, "efghij")) +
                      frame(headers(2)) + frame(message(2, 0, "")) + frame(closeStream(2, rpa::rpc::Code::kNotFound)) +
                      frame(closeStream(1))},
      {"big_request", std::string(1, 0) + send(0, big) + op(3, 0) + op(3, 0) + frame(closeStream(1))},
      {"flow_control", std::string(1, 0) + frame(headers(1)) + frame(message(1, 1, "1")) + frame(message(1, 1, "2")) +
                           frame(message(1, 1, "3")) + frame(message(1, 1, "4")) + op(1, 0) +
                           frame(message(1, 1, "5"))},
      {"faults", std::string(1, 3) + frame(headers(1)) + frame(headers(1)) + frame(message(2, 10, "abcd")) +
                     frame(message(2, 10, "abcd")) + frame(more(3, "x")) + frame(message(4, -1, "")) + frame(bare(1))},
      {"truncated_close", std::string(1, 1) + frame(message(1, 10, "abc")) + frame(closeStream(1)) +
                              frame(message(2, 4, "abcdef")) + frame(message(2, 2, "ab")) + frame(more(2, "c"))},
      {"late_frames", std::string(1, 0) + op(1, 0) + frame(message(1, 1, "x")) + frame(closeStream(1)) + op(4, 0) +
                          frame(headers(2)) + frame(headers(9)) + send(1, "after") + frame(closeStream(2))},
      {"odd_metadata", std::string(1, 0) + frame(oddMetadata(1, false)) + frame(oddMetadata(1, true))},
      {"too_large", std::string(1, 0) + frame(message(1, 1 << 20, "x")) + op(4, 0) + frame(message(2, 1 << 30, ""))},
  };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rpa::fuzz::Init(seeds);
  return 0;
}
