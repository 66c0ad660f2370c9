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
// wrapper's mu_ serialises Send and CloseSend and guards its closed/ended
// flags. wgMu_ guards the count of running Serve calls.

#include <memory>
#include <set>
#include <stop_token>
#include <utility>

#include <grpcpp/client_context.h>
#include <grpcpp/impl/channel_interface.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/sync_stream.h>

#include "grpctunnel/tunnel_server.h"
#include "grpctunnel/v1/tunnel.grpc.pb.h"
#include "rpc/context.h"
#include "rpc/error.h"
#include "rpc/service.h"
#include "sync/sync.h"

namespace rpa::grpctunnel {

// The client side of one reverse tunnel call, made safe for many senders.
// Owns the call's gRPC objects; always owned through shared_ptr.
class halfCloseSafeReverseTunnel final : public tunnelStreamServer {
 public:
  // Frames go out as messages; the peer's come in as raw bytes (Recv decodes).
  using Call = grpc::ClientReaderWriterInterface<v1::ServerToClient, grpc::ByteBuffer>;

  // `callerCtx` is the context Serve was called with: its end cancels the call.
  halfCloseSafeReverseTunnel(std::unique_ptr<grpc::ClientContext> grpcCtx, std::unique_ptr<Call> call,
                             const rpc::ContextPtr& callerCtx);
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
  // Error::Eof() without sending once CloseSend has run or the call has
  // ended. `buffered`: gRPC may hold the frame back until the next write
  // without it (its buffer hint), to send both with one system call.
  rpc::Error SendMsg(const v1::ServerToClient& frame, bool buffered = false);
  // Half-closes the call (once); nothing is sent after it.
  rpc::Error CloseSend();
  // Ends the call on this side: cancels it so that a blocked write returns,
  // lets no further write touch it, collects its status and frees its gRPC
  // objects. Those hold the channel, and so the connection: handlers that
  // outlive the tunnel keep this wrapper, never the connection. Idempotent;
  // call from the receiving thread once it no longer receives.
  void End();

 private:
  // Freed by End (the stop callback first, then the call, then the gRPC
  // context that the call uses); null afterwards.
  std::unique_ptr<grpc::ClientContext> grpcCtx_;
  std::unique_ptr<Call> call_;
  rpc::ContextPtr ctx_;

  sync::Mutex mu_;
  bool closed_ RPA_GUARDED_BY(mu_) = false;  // CloseSend has run
  bool ended_ RPA_GUARDED_BY(mu_) = false;   // the call is over; no write may start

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
