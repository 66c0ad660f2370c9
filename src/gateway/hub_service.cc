// ListAttachments of the Gateway service: who is attached, through this
// gateway, to which session of a robot (from the session hubs).
#include <grpcpp/grpcpp.h>

#include <algorithm>

#include "gateway/audit.h"
#include "gateway/headers.h"
#include "gateway/hub.h"
#include "gateway/service.h"
#include "rpc/grpc_status.h"

namespace rpa::gateway {
namespace {

namespace pb = robot_pty::gateway::v1;

constexpr const char* kMethod = "/robot_pty.gateway.v1.Gateway/ListAttachments";

}  // namespace

grpc::ServerUnaryReactor* GatewayService::ListAttachments(grpc::CallbackServerContext* ctx,
                                                          const pb::ListAttachmentsRequest* request,
                                                          pb::ListAttachmentsResponse* response) {
  auto* reactor = ctx->DefaultReactor();
  std::string identity, policy_name;
  if (rpc::Error err = auth_.Authenticate(*ctx, &identity, &policy_name)) {
    Audit("unauthenticated", "-", kMethod, AuthRefusal(err).error_code());
    reactor->Finish(AuthRefusal(err));
    return reactor;
  }
  if (rpc::Error err = CheckCallMetadata(*ctx)) {
    Audit(identity, LogSafe(request->robot(), 128), kMethod, grpc::StatusCode::RESOURCE_EXHAUSTED);
    reactor->Finish(rpc::ToGrpc(err));
    return reactor;
  }
  std::shared_ptr<tunnelclient::AcceptedTunnel> tunnel;
  RobotInfo info;
  rpc::Error err = registry_.Resolve(request->robot(), &tunnel, &info);
  if (!err) err = auth_.Authorize(policy_name, info.machine_id, info.name, Right::kList);
  if (err) {
    const grpc::Status status = rpc::ToGrpc(err);
    Audit(identity, LogSafe(request->robot(), 128), kMethod, status.error_code());
    reactor->Finish(status);
    return reactor;
  }
  tunnel.reset();
  response->set_machine_id(info.machine_id);
  if (hubs_ != nullptr) {
    auto sessions = hubs_->List(info.machine_id);
    std::sort(sessions.begin(), sessions.end(),
              [](const SessionView& a, const SessionView& b) { return a.session_id < b.session_id; });
    for (const auto& s : sessions) {
      auto* out = response->add_sessions();
      out->set_session_id(s.session_id);
      out->set_rows(s.rows);
      out->set_cols(s.cols);
      for (const auto& a : s.attachments) {
        auto* at = out->add_attachments();
        at->set_operator_name(a.identity);
        at->set_peer(a.peer);
        ToTimestamp(a.since, at->mutable_attached_at());
        at->set_rows(a.rows);
        at->set_cols(a.cols);
      }
    }
  }
  Audit(identity, info.machine_id, kMethod, grpc::StatusCode::OK);
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

}  // namespace rpa::gateway
