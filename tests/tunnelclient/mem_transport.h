#pragma once
// An in-memory tunnel transport. The test plays the robot's serving side
// through the Peer* operations: it reads the frames the tunnel sent and
// writes the frames the tunnel receives, which are pushed to the tunnel on
// the transport's own thread (frame_pusher.h).

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "tunnelclient/frame_pusher.h"
#include "tunnelclient/transport.h"
#include "tunnelclient/tunnel.h"

namespace rpa::tunnelclient::testing {

class MemTransport final : public FrameTransport {
 public:
  rpc::Error Send(const grpctunnel::v1::ClientToServer& frame) override {
    std::lock_guard lock(mu_);
    if (closed_) return rpc::Error::Plain("closed");
    to_peer_.push_back(frame);
    cv_.notify_all();
    return {};
  }

  void Start(const std::weak_ptr<FrameReceiver>& receiver) override { pusher_.Start(receiver); }
  void Resume() override { pusher_.Resume(); }

  void Close(const rpc::Status& status) override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      close_status_ = status;
      cv_.notify_all();
    }
    pusher_.Close(rpc::Error::Plain("closed"));
  }

  // Serving side. PeerRecv is false at the deadline.
  bool PeerRecv(grpctunnel::v1::ClientToServer* frame, Deadline deadline) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return !to_peer_.empty(); })) return false;
    *frame = std::move(to_peer_.front());
    to_peer_.pop_front();
    return true;
  }
  void PeerSend(grpctunnel::v1::ServerToClient frame) { pusher_.Push(std::move(frame)); }
  // The serving side stops sending: the tunnel is told `err` after the frames already sent.
  void PeerEnd(rpc::Error err) { pusher_.End(std::move(err)); }
  // The status the tunnel closed the transport with, once it has.
  std::optional<rpc::Status> CloseStatus(Deadline deadline) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return closed_; });
    return close_status_;
  }
  std::size_t PendingToPeer() {
    std::lock_guard lock(mu_);
    return to_peer_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<grpctunnel::v1::ClientToServer> to_peer_;
  bool closed_ = false;
  std::optional<rpc::Status> close_status_;
  // Last, so that its thread (which reaches the members above through the
  // tunnel) has ended before they go.
  FramePusher pusher_;
};

}  // namespace rpa::tunnelclient::testing
