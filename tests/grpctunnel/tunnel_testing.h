#pragma once
// Test support for the tunnel: frame builders, a readable description of
// server frames, an in-memory tunnel stream, and a small test service whose
// handlers record what they saw.

#include <google/protobuf/wrappers.pb.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "grpctunnel/tunnel_server.h"
#include "grpctunnel/v1/tunnel.pb.h"
#include "rpc/context.h"
#include "rpc/error.h"
#include "rpc/metadata.h"
#include "rpc/service.h"
#include "support/eventually.h"
#include "tunnelwire/frames.h"

namespace rpa::grpctunnel::testing {

using namespace std::chrono_literals;
namespace v1 = ::grpctunnel::v1;

constexpr auto kDeadline = 20s;

// Waits on `cv` under `lock` until `pred` holds or the deadline passes.
template <typename Lock, typename Pred>
bool WaitUntil(std::condition_variable& cv, Lock& lock, Pred pred, std::chrono::milliseconds d = kDeadline) {
  return cv.wait_for(lock, d, pred);
}

// Polls a condition that has no notification of its own (a process-wide
// counter) until it holds or the deadline passes.
using rpa::testing::Eventually;

// ---- frames the peer sends
using tunnelwire::testing::Cancel;
using tunnelwire::testing::Empty;
using tunnelwire::testing::HalfClose;
using tunnelwire::testing::NewStream;
using tunnelwire::testing::Req;
inline v1::ClientToServer More(int64_t id, std::string_view data) { return tunnelwire::testing::MoreReq(id, data); }
// A whole request message carrying `value` (a BytesValue), in one frame.
v1::ClientToServer ReqValue(int64_t id, const std::string& value);
// The encoded BytesValue of `value`.
std::string Encode(const std::string& value);
// A value whose encoded BytesValue is exactly `encodedSize` bytes long.
std::string ValueOfEncodedSize(size_t encodedSize);

// ---- frames the agent sends, as text:
//   headers{k=v1,v2;...}   message size=N "value" | message size=N len=L
//   more len=L             close ok|code=N "text" [trailers{...}]
std::string Describe(const v1::ServerToClient& f);
std::string DescribeMetadata(const v1::Metadata& md);

// An in-memory tunnel stream: the test pushes the peer's frames and reads
// what the dispatcher and its streams sent.
class FakeTunnel final : public tunnelStreamServer {
 public:
  rpc::ContextPtr Context() override { return ctx_; }
  rpc::Error Recv(v1::ClientToServer* frame) override;
  rpc::Error Send(const v1::ServerToClient& frame) override;

  void Push(const v1::ClientToServer& f);
  void Push(const std::vector<v1::ClientToServer>& fs);
  // The next Recv after the queued frames returns `err`.
  void End(rpc::Error err = rpc::Error::Eof());
  void FailSends(rpc::Error err);

  // How many frames Recv has handed out.
  size_t Taken();
  std::vector<v1::ServerToClient> Sent();
  std::vector<std::string> Described(int64_t id);
  // Waits until a close_stream for `id` was sent; then the stream's frames.
  std::optional<std::vector<std::string>> WaitClosed(int64_t id, size_t closes = 1);
  bool WaitFor(const std::function<bool(const std::vector<v1::ServerToClient>&)>& pred);
  bool WaitTaken(size_t n);
  // Waits until `n` close_stream frames (of any streams) were sent.
  bool WaitCloses(size_t n);

 private:
  rpc::ContextPtr ctx_ = rpc::Context::WithCancel(rpc::Context::Background());
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<v1::ClientToServer> in_;
  std::optional<rpc::Error> end_;
  size_t taken_ = 0;
  size_t closes_ = 0;
  std::vector<v1::ServerToClient> out_;
  rpc::Error sendErr_;
};

// The test service "test.Tunnel". Handlers note what they see; gated
// handlers wait until the test releases them.
//   unary  Echo Fail Status Panic Nil Meta Block
//   stream Repeat (server) Collect (client) Chat (bidi) Headers (bidi)
//          Gate (bidi) Spawn (bidi) Sink (bidi) Direct (bidi)
class TestService {
 public:
  static const rpc::ServiceDesc& Desc();

  void Note(std::string note);
  std::vector<std::string> Notes();
  bool WaitNote(const std::string& note);
  void Release();
  // Waits until released; returns false on the deadline.
  bool WaitReleased();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> notes_;
  bool released_ = false;
};

}  // namespace rpa::grpctunnel::testing
