#include "robotpty/pty_service.h"

namespace rpa::robotpty {
namespace {

// One unary handler: decode into a fresh request; only a request that
// decoded reaches the implementation.
template <typename Req, typename Resp>
rpc::UnaryHandler unaryHandler(Reply<Resp> (PtyServiceServer::*method)(const rpc::ContextPtr&, const Req&)) {
  return [method](void* impl, const rpc::ContextPtr& ctx, const rpc::DecodeFunc& decode) -> rpc::UnaryResult {
    Req req;
    if (rpc::Error err = decode(&req)) return {nullptr, err};
    Reply<Resp> r = (static_cast<PtyServiceServer*>(impl)->*method)(ctx, req);
    return {std::move(r.msg), std::move(r.err)};
  };
}

rpc::Error attachSessionHandler(void* impl, rpc::ServerStream& stream) {
  auto s = std::make_shared<PtyService_AttachSessionServer>(stream, stream.Retain());
  return static_cast<PtyServiceServer*>(impl)->AttachSession(std::move(s));
}

rpc::ServiceDesc makeDesc() {
  rpc::ServiceDesc d;
  d.service_name = "robot_pty.PtyService";
  d.handler_type = "robot_pty.PtyServiceServer";
  d.methods = {
      {"CreateSession", unaryHandler(&PtyServiceServer::CreateSession)},
      {"ListSessions", unaryHandler(&PtyServiceServer::ListSessions)},
      {"CloseSession", unaryHandler(&PtyServiceServer::CloseSession)},
  };
  d.streams = {{"AttachSession", attachSessionHandler, /*server_streams=*/true, /*client_streams=*/true}};
  d.metadata = "cloud/robot_pty.proto";
  return d;
}

}  // namespace

Reply<robot_pty::PtyMsg> PtyService_AttachSessionServer::Recv() {
  auto msg = std::make_unique<robot_pty::PtyMsg>();
  if (rpc::Error err = stream_.RecvMsg(msg.get())) return {nullptr, err};
  return {std::move(msg), {}};
}

const rpc::ServiceDesc& PtyServiceDesc() {
  static const rpc::ServiceDesc desc = makeDesc();
  return desc;
}

void RegisterPtyServiceServer(rpc::ServiceRegistrar& registrar, PtyServiceServer* srv) {
  registrar.RegisterService(&PtyServiceDesc(), static_cast<void*>(srv));
}

}  // namespace rpa::robotpty
