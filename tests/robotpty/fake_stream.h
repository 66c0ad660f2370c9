#pragma once
// An in-memory server stream for driving the terminal service without a
// tunnel. The test plays the caller: it queues request messages, half-closes,
// cancels, makes sends fail, and reads what the service sent. When the
// handler returns, EndCall() does what the tunnel's stream does then: later
// receives fail once the queued messages are used up.

#include <google/protobuf/message_lite.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "rpc/service.h"

namespace rpa::robotpty::testing {

class FakeStream final : public rpc::ServerStream, public std::enable_shared_from_this<FakeStream> {
 public:
  // Caller side.
  void ClientSend(const google::protobuf::MessageLite& m) { ClientSendRaw(m.SerializeAsString()); }
  void ClientSendRaw(std::string bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    in_.push_back(std::move(bytes));
    cv_.notify_all();
  }
  // The first reason to stop receiving wins, as on the tunnel.
  void ClientHalfClose() { closeIn(rpc::Error::Eof()); }
  void EndCall(const rpc::Error& err) { closeIn(err ? err : rpc::Error::Eof()); }
  // Cancellation ends receives at once, queued messages or not, and sends.
  void Cancel() {
    std::lock_guard<std::mutex> lock(mu_);
    canceled_ = true;
    cv_.notify_all();
  }
  void FailSends(rpc::Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    send_err_ = std::move(err);
  }
  // The next message the service sent, if one comes before the deadline.
  std::optional<std::string> ClientRecv(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !out_.empty(); })) return std::nullopt;
    std::string m = std::move(out_.front());
    out_.pop_front();
    return m;
  }

  // Server side.
  rpc::ContextPtr Context() override { return rpc::Context::Background(); }
  rpc::Error SetHeader(const rpc::Metadata&) override { return {}; }
  rpc::Error SendHeader(const rpc::Metadata&) override { return {}; }
  void SetTrailer(const rpc::Metadata&) override {}
  rpc::Error SendMsg(const google::protobuf::MessageLite& msg) override {
    std::string bytes = msg.SerializeAsString();
    std::lock_guard<std::mutex> lock(mu_);
    if (canceled_) return rpc::Error::Canceled();
    if (send_err_) return send_err_;
    out_.push_back(std::move(bytes));
    cv_.notify_all();
    return {};
  }
  rpc::Error RecvMsg(google::protobuf::MessageLite* msg) override {
    std::string bytes;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return canceled_ || !in_.empty() || in_err_; });
      if (canceled_) return rpc::Error::Canceled();
      if (in_.empty()) return in_err_;
      bytes = std::move(in_.front());
      in_.pop_front();
    }
    if (!msg->ParseFromString(bytes)) return rpc::Error::Plain("proto: cannot parse invalid wire-format data");
    return {};
  }
  std::shared_ptr<void> Retain() override { return shared_from_this(); }

 private:
  void closeIn(rpc::Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!in_err_) in_err_ = std::move(err);
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> in_;   // guarded by mu_
  std::deque<std::string> out_;  // guarded by mu_
  rpc::Error in_err_;            // guarded by mu_
  rpc::Error send_err_;          // guarded by mu_
  bool canceled_ = false;        // guarded by mu_
};

}  // namespace rpa::robotpty::testing
