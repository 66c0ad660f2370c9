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
// wrapper's mu_ orders its senders and guards its queues and flags (see
// there). wgMu_ guards the count of running Serve calls. Each tunnel has one
// thread of its own besides, which drives its call (see the wrapper).

#include <deque>
#include <memory>
#include <set>
#include <stop_token>
#include <thread>
#include <utility>

#include <grpcpp/alarm.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/channel_interface.h>
#include <grpcpp/support/byte_buffer.h>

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
// The call runs on gRPC's asynchronous API, driven by one thread of the
// tunnel's own (the I/O thread) that waits on the call's completion queue:
// it keeps a read pending, puts what arrives into a short inbox for Recv,
// and starts the queued writes one after another. No other thread waits on
// the queue, so a write that completes at once wakes nobody (with the
// synchronous API every such completion woke the thread parked in Read).
// Send serialises its frame on the sender's thread and queues it; a sender
// that finds no write under way and nothing queued starts its write itself
// (an echo leaves without waiting for the I/O thread). Frames leave in the
// order they were queued, each as one message; all but the last of what is
// queued go with gRPC's buffer hint, so a burst leaves in few system calls.
// The outbox holds at most about kOutboxBytes: a sender waits for room, so a
// peer that reads slowly holds back the senders, as the blocking write did.
//
// Threads: Recv is called by one thread (the dispatcher); Send, SendBuffered
// and CloseSend by any; End by the receiving thread once it no longer
// receives. mu_ guards the inbox, the outbox and every flag below it; it is
// never held while a write is started or a frame decoded.
class halfCloseSafeReverseTunnel final : public tunnelStreamServer {
 public:
  // Opens the tunnel call on `channel` with the request metadata already in
  // `grpcCtx`; `callerCtx` is the context Serve was called with: its end
  // cancels the call. A call that cannot be opened shows its status in Recv.
  halfCloseSafeReverseTunnel(const std::shared_ptr<grpc::ChannelInterface>& channel,
                             std::unique_ptr<grpc::ClientContext> grpcCtx, const rpc::ContextPtr& callerCtx);
  ~halfCloseSafeReverseTunnel() override;

  // The call's context: it ends when the call ends.
  rpc::ContextPtr Context() override { return ctx_; }
  // Error::Eof() at the orderly end (the peer finished with success), the
  // call's status otherwise. A message that does not decode as a frame ends
  // the call at once: INTERNAL "grpc: failed to unmarshal the received
  // message: ...". Only one thread receives.
  rpc::Error Recv(v1::ClientToServer* frame) override;
  rpc::Error Send(const v1::ServerToClient& frame) override { return SendMsg(frame); }
  rpc::Error SendBuffered(const v1::ServerToClient& frame) override { return SendMsg(frame, true); }
  // Run by the I/O thread on a frame that arrives while Recv waits with an
  // empty inbox (so the dispatcher has every earlier frame behind it).
  void SetIdleReceiver(IdleReceiver fn) override RPA_EXCLUDES(mu_);
  // Queues one frame (waiting for room in the outbox). Error::Eof() without
  // sending once CloseSend has run or the call has ended. `buffered`: the
  // caller sends another frame at once (rpc::ServerStream::SendMsgBuffered),
  // so this one may wait in the outbox or in gRPC's write buffer for it.
  rpc::Error SendMsg(const v1::ServerToClient& frame, bool buffered = false) RPA_EXCLUDES(mu_);
  // Half-closes the call (once), after every frame queued before it; nothing
  // is sent after it.
  rpc::Error CloseSend() RPA_EXCLUDES(mu_);
  // Ends the call on this side: cancels it so that a blocked write returns,
  // lets no further write start, waits for the I/O thread to collect the
  // call's status and frees its gRPC objects. Those hold the channel, and so
  // the connection: handlers that outlive the tunnel keep this wrapper,
  // never the connection. Idempotent; call from the receiving thread once it
  // no longer receives.
  void End() RPA_EXCLUDES(mu_);

  // Room in the outbox: a sender waits while this much is queued.
  static constexpr size_t kOutboxBytes = 64 * 1024;
  // Frames sent with `buffered` wait in the outbox for the next one until
  // this much is queued (gRPC's own buffer hint holds back up to its write
  // buffer's size likewise).
  static constexpr size_t kFlushBytes = 16 * 1024;
  // Messages read ahead of Recv; the next read starts once Recv takes one.
  static constexpr size_t kInboxMessages = 8;
  // ... and no more than this many bytes of them (at least one message).
  static constexpr size_t kInboxBytes = 256 * 1024;

 private:
  enum class ioTag : intptr_t { kStart = 1, kRead, kWrite, kWritesDone, kWake, kFinish };
  struct outFrame {
    grpc::ByteBuffer bytes;
    bool buffered = false;
  };
  // An operation on the call decided under mu_ and started after it.
  struct ioOp {
    enum { kNone, kWrite, kWritesDone, kFinish } kind = kNone;
    grpc::ByteBuffer bytes;  // for kWrite
    grpc::WriteOptions options;
  };

  // The I/O thread's loop: runs until the call's status is in and no
  // operation is pending, then shuts the completion queue down.
  void ioLoop() RPA_EXCLUDES(mu_);
  // The next write (or the half-close) to start, when none is under way
  // (it then counts as under way); kNone otherwise. On the I/O thread, or on
  // a sender's when nothing is under way.
  ioOp nextOpLocked() RPA_REQUIRES(mu_);
  void run(ioOp op);
  void startReadLocked() RPA_REQUIRES(mu_);
  void wakeLocked() RPA_REQUIRES(mu_);

  // Freed by End (the stop callback first, then the call, then the gRPC
  // context that the call uses); null afterwards.
  std::unique_ptr<grpc::ClientContext> grpcCtx_;
  grpc::CompletionQueue cq_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call_;
  grpc::Alarm wake_;  // wakes the I/O thread for a half-close or an end
  rpc::ContextPtr ctx_;

  // Held while a write, the half-close or Finish is started (see run).
  sync::Mutex callMu_;
  sync::Mutex mu_;
  sync::CondVar inCv_;   // Recv waits here for a message or the status
  sync::CondVar outCv_;  // senders wait here for room in the outbox
  // A message as read (raw) or already decoded by the I/O thread (frame).
  struct inMsg {
    grpc::ByteBuffer raw;
    std::unique_ptr<v1::ClientToServer> frame;
    size_t size = 0;  // bytes as read
  };
  std::deque<inMsg> inbox_ RPA_GUARDED_BY(mu_);
  size_t inboxBytes_ RPA_GUARDED_BY(mu_) = 0;
  bool recvWaiting_ RPA_GUARDED_BY(mu_) = false;  // Recv waits on an empty inbox
  IdleReceiver idle_ RPA_GUARDED_BY(mu_);
  std::deque<outFrame> outbox_ RPA_GUARDED_BY(mu_);
  size_t outboxBytes_ RPA_GUARDED_BY(mu_) = 0;
  // Filled by gRPC on the I/O thread (in Next) before the completion is
  // handled under mu_; a read starts only with reading_ false.
  grpc::ByteBuffer readBuf_;
  // Filled by gRPC on the I/O thread before hasStatus_ is set; read after.
  grpc::Status status_;
  bool started_ RPA_GUARDED_BY(mu_) = false;       // the call's start has completed
  bool reading_ RPA_GUARDED_BY(mu_) = false;       // a read is pending
  bool readEnded_ RPA_GUARDED_BY(mu_) = false;     // a read failed: the call is over
  bool writing_ RPA_GUARDED_BY(mu_) = false;       // a write or the half-close is under way
  bool writesFailed_ RPA_GUARDED_BY(mu_) = false;  // a write failed: no more will go
  bool writesDone_ RPA_GUARDED_BY(mu_) = false;    // the half-close has been started
  bool waking_ RPA_GUARDED_BY(mu_) = false;        // wake_ is set
  bool hasStatus_ RPA_GUARDED_BY(mu_) = false;     // status_ is the call's
  bool closed_ RPA_GUARDED_BY(mu_) = false;        // CloseSend has run
  bool ended_ RPA_GUARDED_BY(mu_) = false;         // End has run: no write may start
  int sendersWaiting_ RPA_GUARDED_BY(mu_) = 0;

  std::thread io_;

  // Touched only by the receiving thread (and the destructor).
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
