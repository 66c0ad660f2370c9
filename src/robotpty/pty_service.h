#pragma once
// The wire glue of the terminal service robot_pty.PtyService: the interface
// an implementation provides, the service description with its method
// handlers, and the typed attach stream over a call's server stream.
//
// Handlers hold no state; each runs on the task of its own call, so calls of
// any method run at the same time and share only what the implementation
// shares. The description is a constant that lives as long as the process.

#include <memory>

#include "cloud/robot_pty.pb.h"
#include "google/protobuf/empty.pb.h"
#include "rpc/context.h"
#include "rpc/error.h"
#include "rpc/service.h"

namespace rpa::robotpty {

// A response (null when the call failed before making one) and an error.
template <typename T>
struct Reply {
  std::unique_ptr<T> msg;
  rpc::Error err;
};

// The stream of one AttachSession call. Held through a shared_ptr, so tasks
// that an attach starts may keep using it after the handler has returned;
// it keeps the underlying server stream alive for as long (ServerStream::Retain).
// Send may run in one task while Recv/RecvMsg run in another.
class PtyService_AttachSessionServer {
 public:
  PtyService_AttachSessionServer(rpc::ServerStream& stream, std::shared_ptr<void> keep_alive)
      : stream_(stream), keep_alive_(std::move(keep_alive)) {}

  rpc::Error Send(const robot_pty::PtyMsg& msg) { return stream_.SendMsg(msg); }
  // See rpc::ServerStream::SendMsgBuffered.
  rpc::Error SendBuffered(const robot_pty::PtyMsg& msg) { return stream_.SendMsgBuffered(msg); }
  // A new message filled by the stream's receive; no message on error.
  Reply<robot_pty::PtyMsg> Recv();

  rpc::Error SendMsg(const google::protobuf::MessageLite& msg) { return stream_.SendMsg(msg); }
  rpc::Error RecvMsg(google::protobuf::MessageLite* msg) { return stream_.RecvMsg(msg); }
  rpc::Error SetHeader(const rpc::Metadata& md) { return stream_.SetHeader(md); }
  rpc::Error SendHeader(const rpc::Metadata& md) { return stream_.SendHeader(md); }
  void SetTrailer(const rpc::Metadata& md) { stream_.SetTrailer(md); }
  rpc::ContextPtr Context() { return stream_.Context(); }
  // See rpc::ServerStream::SetDirectReceiver.
  void SetDirectReceiver(rpc::ServerStream::DirectReceiver fn) { stream_.SetDirectReceiver(std::move(fn)); }

 private:
  rpc::ServerStream& stream_;
  std::shared_ptr<void> keep_alive_;
};

// What an implementation of robot_pty.PtyService provides. Called from the
// calls' own tasks, concurrently.
class PtyServiceServer {
 public:
  virtual ~PtyServiceServer() = default;
  virtual rpc::Error AttachSession(std::shared_ptr<PtyService_AttachSessionServer> stream) = 0;
  virtual Reply<robot_pty::CloseSessionResponse> CloseSession(const rpc::ContextPtr& ctx,
                                                              const robot_pty::CloseSessionRequest& req) = 0;
  virtual Reply<robot_pty::CreateSessionsResponse> CreateSession(const rpc::ContextPtr& ctx,
                                                                 const robot_pty::CreateSessionsRequest& req) = 0;
  virtual Reply<robot_pty::ListSessionsResponse> ListSessions(const rpc::ContextPtr& ctx,
                                                              const google::protobuf::Empty& req) = 0;
};

// The description of robot_pty.PtyService: unary CreateSession, ListSessions,
// CloseSession (in that order), then the bidirectional stream AttachSession.
// The registered implementation object must be a PtyServiceServer*.
const rpc::ServiceDesc& PtyServiceDesc();

// Registers `srv` under PtyServiceDesc(). `srv` must outlive the registrar's use.
void RegisterPtyServiceServer(rpc::ServiceRegistrar& registrar, PtyServiceServer* srv);

}  // namespace rpa::robotpty
