#pragma once
// The server end of one OpenReverseTunnel call as a FrameTransport, on
// gRPC's asynchronous API: the call's server context and stream, and the
// operations outstanding on them. The acceptor (acceptor.h) creates one per
// call it asks gRPC for, and its completion-queue threads bring each
// completion here (OnEvent).
//
// Reads: one is outstanding while the tunnel takes frames. Each frame is
// handed to the tunnel on the completion-queue thread that completed the
// read, and the next read starts there as soon as the tunnel has taken it:
// no thread of ours wakes per frame. When the tunnel holds back (a call's
// queue is full), no read is outstanding, so the robot is held back by
// HTTP/2 flow control rather than by memory here; Resume starts the next
// read on the caller's thread (starting an operation never runs a reaction
// inline, so that is safe with the caller's locks held).
//
// Writes go one at a time, in the order they were asked for. Post queues a
// frame behind the writes in progress and returns at once (the first one
// starts on the caller's thread); Send posts and waits for its write's
// completion. A write carries the buffer hint when another frame is queued
// behind it, so a burst leaves in few TLS records. The queue holds at most
// one frame per sender: a blocked Send, a call's one request message in
// flight from Call::SendAsync, the cancel of a call that broke the protocol.
//
// The end: Close (from any thread) finishes the call with its status as soon
// as no write is outstanding (gRPC allows one write-like operation at a
// time). A read that fails is either the robot's orderly end (it closed its
// side) or a lost connection (gRPC cancels the call when keep-alive gets no
// answer or the connection is cut); gRPC tells which only once the call is
// done. So the transport then finishes the call itself with OK, the status
// the tunnel answers an orderly end with, and tells the tunnel the end once
// the call is done: Eof, or "the connection was lost".
//
// Threads: OnEvent runs on the acceptor's completion-queue threads; every
// other operation may be called from any thread. One lock (mu_) guards the
// state below; operations on the stream are started with it held, which
// also orders, for ThreadSanitizer, what a starting thread wrote before the
// completing thread reads it (gRPC's own hand-over is invisible to it).
// The receiver and the completion callbacks are called without it.
//
// Lifetime: the transport keeps itself alive, and its server context and
// stream, until gRPC has returned every operation started and said that the
// call is done; it then lets go of the context and the stream (gRPC's server
// shutdown waits for that) and of itself. Holders of a shared_ptr (the
// tunnel) may keep the rest longer; it then refuses every operation.

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "grpctunnel/v1/tunnel.grpc.pb.h"
#include "rpc/error.h"
#include "sync/sync.h"
#include "tunnelclient/transport.h"

namespace rpa::tunnelclient {

class AsyncTransport final : public FrameTransport, public std::enable_shared_from_this<AsyncTransport> {
 public:
  using Stream = grpc::ServerAsyncReaderWriter<grpctunnel::v1::ClientToServer, grpctunnel::v1::ServerToClient>;

  // What a completion was for: the low bits of the tag given to gRPC, whose
  // other bits are the transport's address (no memory is read to find it).
  enum class Op : uintptr_t { kRequest = 0, kRead = 1, kWrite = 2, kFinish = 3, kDone = 4 };
  static void* Tag(AsyncTransport* t, Op op) {
    return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(t) | static_cast<uintptr_t>(op));
  }
  static std::pair<AsyncTransport*, Op> Untag(void* tag) {
    const auto bits = reinterpret_cast<uintptr_t>(tag);
    return {reinterpret_cast<AsyncTransport*>(bits & ~uintptr_t{7}), static_cast<Op>(bits & 7)};
  }

  // A transport for the next call that gRPC hands over, alive until gRPC is
  // done with it. `request` asks gRPC for that call, with the context, the
  // stream and the tag to complete; it runs under the transport's lock.
  static std::shared_ptr<AsyncTransport> Create(
      const std::function<void(grpc::ServerContext*, Stream*, void* tag)>& request);

  // ---- for the acceptor, on its completion-queue threads

  // The completion of an operation this transport started (or of the
  // request, which the acceptor itself handles first: see Accept/Drop).
  void OnEvent(Op op, bool ok) RPA_EXCLUDES(mu_);
  // The requested call has arrived: reads its context under the lock
  // (`read` must not call back into the transport) and sends the initial
  // metadata, so that the robot learns at once that its tunnel was accepted.
  void Accept(const std::function<void(const grpc::ServerContext&)>& read) RPA_EXCLUDES(mu_);
  // The request came back without a call (the server is shutting down).
  void Drop() RPA_EXCLUDES(mu_);

  // ---- FrameTransport
  void Start(const std::weak_ptr<FrameReceiver>& receiver) override RPA_EXCLUDES(mu_);
  // Queues behind the frames already posted (first come, first written, so
  // a steady stream of posts cannot starve a blocking sender) and waits for
  // the write's completion, or for the transport's end.
  rpc::Error Send(const grpctunnel::v1::ClientToServer& frame) override RPA_EXCLUDES(mu_);
  void Post(const grpctunnel::v1::ClientToServer& frame, std::function<void(bool)> done) override RPA_EXCLUDES(mu_);
  void Resume() override RPA_EXCLUDES(mu_);
  void Close(const rpc::Status& status) override RPA_EXCLUDES(mu_);

  AsyncTransport() = default;

 private:
  struct PostedFrame {
    grpctunnel::v1::ClientToServer frame;
    std::function<void(bool)> done;
  };
  // What the tunnel is to be told by whoever may tell it now.
  struct Tell {
    std::shared_ptr<FrameReceiver> receiver;
    std::optional<rpc::Error> end;
  };

  void OnRead(bool ok) RPA_EXCLUDES(mu_);
  void OnWrite(bool ok) RPA_EXCLUDES(mu_);
  void OnDone() RPA_EXCLUDES(mu_);

  void StartReadLocked() RPA_REQUIRES(mu_);
  // Starts the write of out_, with the buffer hint when `hint`.
  void StartWriteLocked(bool hint) RPA_REQUIRES(mu_);
  // Once gRPC said that the call is done and the tunnel was started: a
  // cancelled call is a lost connection; a read that failed before is told.
  void AfterDone() RPA_EXCLUDES(mu_);
  // The finish once it is asked for and no write is outstanding.
  void MaybeFinishLocked() RPA_REQUIRES(mu_);
  // Asks for the finish with `status`; false when it was asked for before.
  // The queued frames go into `dropped`.
  bool EndLocked(grpc::Status status, std::deque<PostedFrame>* dropped) RPA_REQUIRES(mu_);
  // The end the tunnel is to be told: by the caller now, unless a delivery
  // is under way (its thread tells it when it returns) or it was told.
  Tell EndToTellLocked(rpc::Error end) RPA_REQUIRES(mu_);
  // What a transport lets go of once gRPC is done with its call.
  struct Released {
    std::unique_ptr<Stream> stream;  // before the context it uses
    std::unique_ptr<grpc::ServerContext> ctx;
    std::shared_ptr<AsyncTransport> self;
    void Drop() {
      stream.reset();
      ctx.reset();
      self.reset();
    }
  };
  // Moves out the call and the transport's own reference once gRPC is done
  // with them; the caller drops them after unlocking.
  void MaybeReleaseLocked(Released* out) RPA_REQUIRES(mu_);
  // Tells the receiver, and fails the dropped frames, without the lock.
  static void Deliver(Tell& tell, std::deque<PostedFrame>& dropped);

  sync::Mutex mu_;
  sync::CondVar cv_;
  std::shared_ptr<AsyncTransport> self_ RPA_GUARDED_BY(mu_);
  std::unique_ptr<grpc::ServerContext> ctx_ RPA_GUARDED_BY(mu_);
  std::unique_ptr<Stream> stream_ RPA_GUARDED_BY(mu_);
  int ops_ RPA_GUARDED_BY(mu_) = 0;            // read, write and finish outstanding
  bool accepted_ RPA_GUARDED_BY(mu_) = false;  // the call arrived; its done tag will come
  bool done_ RPA_GUARDED_BY(mu_) = false;      // gRPC said that the call is done
  bool cancelled_ RPA_GUARDED_BY(mu_) = false;

  std::weak_ptr<FrameReceiver> receiver_ RPA_GUARDED_BY(mu_);
  bool started_ RPA_GUARDED_BY(mu_) = false;  // Start has been called
  // Written by gRPC between Read and its completion.
  grpctunnel::v1::ServerToClient in_ RPA_GUARDED_BY(mu_);
  bool reading_ RPA_GUARDED_BY(mu_) = false;
  bool read_failed_ RPA_GUARDED_BY(mu_) = false;  // the end is told once the call is done
  bool delivering_ RPA_GUARDED_BY(mu_) = false;   // OnFrame is running
  std::optional<rpc::Error> end_after_delivery_ RPA_GUARDED_BY(mu_);
  bool end_told_ RPA_GUARDED_BY(mu_) = false;      // OnEnd has been called or is about to be
  bool held_ RPA_GUARDED_BY(mu_) = false;          // the receiver holds back: no read outstanding
  bool resume_early_ RPA_GUARDED_BY(mu_) = false;  // Resume came before the delivery returned

  // Read by gRPC between Write and its completion.
  grpctunnel::v1::ClientToServer out_ RPA_GUARDED_BY(mu_);
  std::function<void(bool)> out_done_ RPA_GUARDED_BY(mu_);  // for a posted out_
  std::deque<PostedFrame> posted_ RPA_GUARDED_BY(mu_);
  bool writing_ RPA_GUARDED_BY(mu_) = false;  // a write (or the initial metadata) is outstanding
  bool write_ok_ RPA_GUARDED_BY(mu_) = true;

  bool finishing_ RPA_GUARDED_BY(mu_) = false;              // the finish has been asked for: no new operation
  std::optional<grpc::Status> finish_ RPA_GUARDED_BY(mu_);  // asked for, waits for the write outstanding
};

}  // namespace rpa::tunnelclient
