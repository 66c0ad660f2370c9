#pragma once
// ReverseTunnelServer: serves registered services to the peer of a gRPC
// client connection, through the reverse tunnel call OpenReverseTunnel that
// it opens on that connection. halfCloseSafeReverseTunnel: the wrapper of one
// such call that every frame of every tunnelled stream leaves through.
//
// The peer's frames are read as raw bytes and decoded here, not by gRPC: a
// message that does not decode ends the tunnel call at once (gRPC's own
// decoding would leave the call open with no way to tell the failure from
// the end of the stream).
//
// Threads: RegisterService is called before the first Serve. Serve blocks its
// caller for the life of one tunnel and runs the tunnel's dispatcher on that
// thread; several Serve calls may run at once. Stop and GracefulStop may be
// called from any thread and return once no Serve is running. Handlers of
// tunnelled calls run on threads of their own and may outlive their tunnel:
// they hold the wrapper through shared_ptr, and their late sends fail cleanly.
// Locks: ReverseTunnelServer::mu_ guards state_ and instances_ and is held
// only briefly (never while a frame is sent or a tunnel half-closed); the
// wrapper's mu_ guards its write queue and flags and is never held while a
// gRPC operation is started (a completion may run inline and take it).
// wgMu_ guards the count of running Serve calls.

#include <deque>
#include <memory>
#include <set>
#include <stop_token>
#include <utility>

#include <grpcpp/client_context.h>
#include <grpcpp/impl/channel_interface.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>

#include "grpctunnel/tunnel_server.h"
#include "grpctunnel/v1/tunnel.grpc.pb.h"
#include "rpc/context.h"
#include "rpc/error.h"
#include "rpc/service.h"
#include "sync/sync.h"

namespace rpa::grpctunnel {

// The client side of one reverse tunnel call, made safe for many senders.
// Owns the call's gRPC objects; always owned through shared_ptr.
//
// The call runs on gRPC's callback API. A send encodes its frame on the
// sender's thread and puts it on the write queue without waiting for the
// write: when no write is under way it starts one itself (the write usually
// completes on that same thread); otherwise the frame waits, and when the
// write under way completes every queued frame leaves, all but the last with
// gRPC's buffer hint, so they go out in one system call. A sender waits only
// while the queue holds kMaxQueuedBytes (the peer or the connection is slower
// than the senders), so a flooding producer is held back, never buffered
// without bound. Frames leave in the order they were queued.
//
// Reads: Recv starts one read and waits for it (the receiving thread is the
// only reader). The call keeps a hold until End, so its end (OnDone) comes
// only after End has stopped every new operation.
class halfCloseSafeReverseTunnel final : public tunnelStreamServer,
                                         public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  // Queued bytes beyond which a sender waits for the queue to drain.
  static constexpr size_t kMaxQueuedBytes = 64 * 1024;

  // `callerCtx` is the context Serve was called with: its end cancels the call.
  halfCloseSafeReverseTunnel(std::unique_ptr<grpc::ClientContext> grpcCtx, const rpc::ContextPtr& callerCtx);
  ~halfCloseSafeReverseTunnel() override;

  // Opens the call on `channel`; once, right after construction.
  void Start(grpc::ChannelInterface* channel, const grpc::internal::RpcMethod& method);

  // The call's context: it ends when the call ends.
  rpc::ContextPtr Context() override { return ctx_; }
  // Error::Eof() at the orderly end (the peer finished with success), the
  // call's status otherwise. A message that does not decode as a frame ends
  // the call at once: INTERNAL "grpc: failed to unmarshal the received
  // message: ...". Only one thread receives.
  rpc::Error Recv(v1::ClientToServer* frame) override;
  rpc::Error Send(const v1::ServerToClient& frame) override { return SendMsg(frame); }
  rpc::Error SendBuffered(const v1::ServerToClient& frame) override { return SendMsg(frame, true); }
  // Queues the frame. Error::Eof() without sending once CloseSend has run or
  // the call has ended. `buffered`: the sender knows that another frame
  // follows at once; this one may wait in gRPC's buffer for it.
  rpc::Error SendMsg(const v1::ServerToClient& frame, bool buffered = false);
  // Half-closes the call (once) after the frames queued before it; nothing is
  // queued after it.
  rpc::Error CloseSend();
  // Ends the call on this side: cancels it so that a write held up by the
  // peer completes, lets no further operation start, waits for the call's
  // end and frees its gRPC context. That holds the channel, and so the
  // connection: handlers that outlive the tunnel keep this wrapper, never the
  // connection. Idempotent; call from the receiving thread once it no longer
  // receives.
  void End();

  // grpc::ClientBidiReactor, on gRPC's threads (or inline in a Start*).
  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnWritesDoneDone(bool ok) override;
  void OnDone(const grpc::Status& status) override;

 private:
  struct queued {
    grpc::ByteBuffer msg;
    bool buffered;
  };
  // Starts the next write or the half-close, if one is due and none is under
  // way. Called without mu_; `fromCallback`: on a completion of this call,
  // which keeps the call from ending meanwhile.
  void pump(bool fromCallback) RPA_EXCLUDES(mu_);
  // Stops new operations and waits for the call's end (OnDone).
  void finishCall() RPA_EXCLUDES(mu_);

  // Freed by End (after the call's end); null afterwards.
  std::unique_ptr<grpc::ClientContext> grpcCtx_;
  rpc::ContextPtr ctx_;

  sync::Mutex mu_;
  sync::CondVar cv_;  // room in the queue, a read done, a start finished, the call's end
  std::deque<queued> queue_ RPA_GUARDED_BY(mu_);
  size_t queuedBytes_ RPA_GUARDED_BY(mu_) = 0;
  grpc::ByteBuffer inflight_ RPA_GUARDED_BY(mu_);  // the message of the write under way
  bool writing_ RPA_GUARDED_BY(mu_) = false;       // a write (or the half-close) is under way
  bool closed_ RPA_GUARDED_BY(mu_) = false;        // CloseSend has run
  bool halfClosed_ RPA_GUARDED_BY(mu_) = false;    // the half-close has been started
  bool ended_ RPA_GUARDED_BY(mu_) = false;         // the call is over; no operation may start
  int starting_ RPA_GUARDED_BY(mu_) = 0;           // operations being started outside a completion
  bool readDone_ RPA_GUARDED_BY(mu_) = false;
  bool readOk_ RPA_GUARDED_BY(mu_) = false;
  bool done_ RPA_GUARDED_BY(mu_) = false;  // OnDone has run
  grpc::Status status_ RPA_GUARDED_BY(mu_);

  // Touched only by the receiving thread (and the destructor).
  grpc::ByteBuffer readBuf_;
  bool started_ = false;
  bool finished_ = false;
  bool released_ = false;  // End has freed the gRPC objects
  rpc::Error finishErr_;

  std::unique_ptr<std::stop_callback<std::function<void()>>> onCallerDone_;
};

class ReverseTunnelServer final : public rpc::ServiceRegistrar, public rpc::ServiceInfoProvider {
 public:
  // `channel`: the client connection that tunnels are opened on.
  explicit ReverseTunnelServer(std::shared_ptr<grpc::ChannelInterface> channel);
  ~ReverseTunnelServer() override;

  // Registering a name twice is a programming error: the process aborts.
  void RegisterService(const rpc::ServiceDesc* desc, void* impl) override;
  rpc::ServiceInfoMap GetServiceInfo() const override;

  // Serves one reverse tunnel until it ends. Returns (started, error): started
  // is true once the tunnel was opened and accepted. The context's outgoing
  // metadata is the tunnel call's request metadata and the tunnel metadata of
  // every tunnelled call; the context's end ends the tunnel.
  std::pair<bool, rpc::Error> Serve(const rpc::ContextPtr& ctx);

  // Half-closes every tunnel and refuses new ones; returns once no Serve runs.
  void Stop();
  // Refuses new tunnels and new tunnelled calls, lets open calls finish;
  // returns once no Serve runs.
  void GracefulStop();

 private:
  enum state : int { stateActive = 0, stateClosing = 1, stateClosed = 2 };

  rpc::Error addInstance(const std::shared_ptr<halfCloseSafeReverseTunnel>& tunnel) RPA_EXCLUDES(mu_, wgMu_);
  bool isClosing() const RPA_EXCLUDES(mu_);
  bool isClosed() const RPA_EXCLUDES(mu_);
  void done() RPA_EXCLUDES(wgMu_);
  void wait() RPA_EXCLUDES(mu_, wgMu_);

  const std::shared_ptr<grpc::ChannelInterface> channel_;
  const grpc::internal::RpcMethod openReverseTunnel_;
  const std::shared_ptr<HandlerMap> handlers_;

  mutable sync::Mutex mu_;
  std::set<std::shared_ptr<halfCloseSafeReverseTunnel>> instances_ RPA_GUARDED_BY(mu_);
  int state_ RPA_GUARDED_BY(mu_) = stateActive;

  // Running Serve calls past addInstance, and the wait for them to end.
  sync::Mutex wgMu_;
  sync::CondVar wgCv_;
  int wg_ RPA_GUARDED_BY(wgMu_) = 0;
};

std::unique_ptr<ReverseTunnelServer> NewReverseTunnelServer(std::shared_ptr<grpc::ChannelInterface> channel);

}  // namespace rpa::grpctunnel
