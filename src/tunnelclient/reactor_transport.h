#pragma once
// The server end of one OpenReverseTunnel call as a FrameTransport: a
// gRPC callback reactor that carries one tunnel. The acceptor (acceptor.h)
// creates one per tunnel call and returns it to gRPC.
//
// Frames are handed to the tunnel in OnReadDone, on gRPC's thread, and the
// next read starts there as soon as the tunnel has taken the frame: no
// thread of ours wakes per frame. When the tunnel holds back (a call's queue
// is full), no read is outstanding, so the robot is held back by HTTP/2 flow
// control rather than by memory here; Resume starts the next read through a
// gRPC alarm, on gRPC's thread, because the caller of Resume may hold locks
// that a delivery needs.
//
// Writes go one at a time, in the order they were asked for. Post queues a
// frame behind the writes in progress and returns at once; Send posts and
// waits for its write's completion. The queue holds at most one frame per
// sender: a blocked Send, a call's one request message in flight from
// Call::SendAsync, the cancel of a call that broke the protocol.
//
// Threads: gRPC runs the reactions on its threads; every other operation
// may be called from any thread. One lock (mu_) guards the state below.
// gRPC may run reactions inline inside StartRead/StartWrite/Finish, so
// those are called without mu_ held.
//
// Lifetime: once Finish has been asked for, no Start* may follow, and the
// object keeps itself alive until OnDone, gRPC's last word
// (rpc::ReactorLifetime); holders of a shared_ptr may keep it longer.

#include <grpcpp/grpcpp.h>

#include <deque>
#include <functional>
#include <memory>

#include "grpctunnel/v1/tunnel.grpc.pb.h"
#include "rpc/error.h"
#include "rpc/reactor_lifetime.h"
#include "sync/sync.h"
#include "tunnelclient/transport.h"

namespace rpa::tunnelclient {

class ReactorTransport final
    : public FrameTransport,
      public grpc::ServerBidiReactor<grpctunnel::v1::ServerToClient, grpctunnel::v1::ClientToServer> {
 public:
  // A new transport, alive until gRPC is done with it; the initial metadata
  // goes out at once, so the robot learns that its tunnel was accepted.
  // Return the pointer to gRPC from the method handler.
  static std::shared_ptr<ReactorTransport> Create();

  // Runs when gRPC cancels the call (the robot went away, server shutdown).
  void SetOnCancel(std::function<void()> fn) RPA_EXCLUDES(mu_);
  // The tunnel call's context (valid until OnDone): a read that ends on a
  // cancelled call is a lost connection, not the robot's end of the tunnel.
  // Set before the reactor is returned to gRPC.
  void SetContext(grpc::CallbackServerContext* ctx) { ctx_ = ctx; }

  // ---- FrameTransport
  void Start(const std::weak_ptr<FrameReceiver>& receiver) override RPA_EXCLUDES(mu_);
  // Queues behind the frames already posted (first come, first written, so
  // a steady stream of posts cannot starve a blocking sender) and waits for
  // the write's completion, or for the transport's end.
  rpc::Error Send(const grpctunnel::v1::ClientToServer& frame) override RPA_EXCLUDES(mu_);
  void Post(const grpctunnel::v1::ClientToServer& frame, std::function<void(bool)> done) override RPA_EXCLUDES(mu_);
  void Resume() override RPA_EXCLUDES(mu_);
  void Close(const rpc::Status& status) override RPA_EXCLUDES(mu_);

  // ---- gRPC's reactions
  void OnReadDone(bool ok) override RPA_EXCLUDES(mu_);
  void OnWriteDone(bool ok) override RPA_EXCLUDES(mu_);
  void OnCancel() override RPA_EXCLUDES(mu_);
  void OnDone() override RPA_EXCLUDES(mu_);

 private:
  struct PostedFrame {
    grpctunnel::v1::ClientToServer frame;
    std::function<void(bool)> done;
  };

  // Starts the write of out_. If Finish has been asked for meanwhile, the
  // write never starts and its completion runs at once as failed (Close
  // took whatever was queued behind it).
  void StartOut() RPA_EXCLUDES(mu_);

  // Runs `op` (a Start* call) unless Finish has been asked for.
  template <class Op>
  bool Enter(Op op) RPA_EXCLUDES(mu_) {
    return life_.Enter(op, [this](grpc::Status st) { Finish(std::move(st)); });
  }

  sync::Mutex mu_;
  sync::CondVar cv_;
  std::weak_ptr<FrameReceiver> receiver_ RPA_GUARDED_BY(mu_);
  // Written by gRPC between StartRead and OnReadDone.
  grpctunnel::v1::ServerToClient in_ RPA_GUARDED_BY(mu_);
  bool delivering_ RPA_GUARDED_BY(mu_) = false;    // OnFrame is running
  bool end_told_ RPA_GUARDED_BY(mu_) = false;      // OnEnd has been called or is about to be
  bool held_ RPA_GUARDED_BY(mu_) = false;          // the receiver holds back: no read outstanding
  bool resume_early_ RPA_GUARDED_BY(mu_) = false;  // Resume came before OnReadDone saw the hold
  bool cancelled_ RPA_GUARDED_BY(mu_) = false;
  grpc::CallbackServerContext* ctx_ = nullptr;  // set before gRPC sees this reactor
  // Read by gRPC between StartWrite and OnWriteDone.
  grpctunnel::v1::ClientToServer out_ RPA_GUARDED_BY(mu_);
  std::function<void(bool)> out_done_ RPA_GUARDED_BY(mu_);  // for a posted out_
  std::deque<PostedFrame> posted_ RPA_GUARDED_BY(mu_);
  bool writing_ RPA_GUARDED_BY(mu_) = false;
  bool write_ok_ RPA_GUARDED_BY(mu_) = true;
  std::function<void()> on_cancel_ RPA_GUARDED_BY(mu_);
  // Under mu_ (Enter takes it itself).
  rpc::ReactorLifetime<ReactorTransport, grpc::Status> life_{mu_};
};

}  // namespace rpa::tunnelclient
