#include "gateway/operator_call_router.h"

#include <grpcpp/grpcpp.h>

#include <string>
#include <utility>

#include "gateway/audit.h"
#include "gateway/headers.h"
#include "gateway/own_reflection.h"
#include "rpc/grpc_status.h"

namespace rpa::gateway {
namespace {

// One listener's calls, handed to the router with that listener's check.
class ListenerCalls final : public grpc::CallbackGenericService {
 public:
  ListenerCalls(OperatorCallRouter& router, const OperatorAuth& auth) : router_(router), auth_(auth) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return router_.Route(ctx, auth_);
  }

 private:
  OperatorCallRouter& router_;
  const OperatorAuth& auth_;
};

// A call refused before it reached a destination: it ends at once with
// `status` and is audited with what is known of it.
class Refused final : public grpc::ServerGenericBidiReactor {
 public:
  Refused(grpc::GenericCallbackServerContext* ctx, CallFacts facts, grpc::Status status)
      : facts_(std::move(facts)), method_(ctx->method()), code_(status.error_code()) {
    Finish(std::move(status));
  }
  void OnDone() override {
    Audit(facts_.identity, facts_.robot, method_, code_);
    delete this;
  }

 private:
  const CallFacts facts_;
  const std::string method_;
  const grpc::StatusCode code_;
};

bool NamesRobot(const grpc::GenericCallbackServerContext& ctx) {
  for (const auto& [k, v] : ctx.client_metadata()) {
    if (std::string_view(k.data(), k.size()) == kRobotKey) return true;
  }
  return false;
}

}  // namespace

OperatorCallRouter::OperatorCallRouter(Registry& registry, WorkerPool& pool, Settings settings, Hubs* hubs,
                                       std::shared_ptr<OperatorCalls> operator_calls)
    : admission_(registry,
                 CallLimits{settings.max_calls_per_operator, settings.max_calls_per_robot,
                            settings.max_calls_per_operator_robot},
                 std::move(operator_calls)),
      hubs_(hubs),
      relay_(pool, settings, hubs) {}

OperatorCallRouter::~OperatorCallRouter() = default;

grpc::CallbackGenericService* OperatorCallRouter::Listener(const OperatorAuth& auth) {
  sync::MutexLock lock(mu_);
  listeners_.push_back(std::make_unique<ListenerCalls>(*this, auth));
  return listeners_.back().get();
}

grpc::ServerGenericBidiReactor* OperatorCallRouter::Route(grpc::GenericCallbackServerContext* ctx,
                                                          const OperatorAuth& auth) {
  const std::string method = ctx->method();
  CallRequest request{method, ctx->peer(), {}, ctx, {}, {}};
  // 1. Over the limit: refused here, on its own, before it goes anywhere
  // (audited under the operator's identity when the caller authenticates).
  if (rpc::Error err = CheckCallMetadata(*ctx)) {
    CallFacts facts;
    std::string identity;
    if (!auth.Authenticate(*ctx, &identity)) facts.identity = identity;
    for (const auto& [k, v] : ctx->client_metadata()) {
      if (std::string_view(k.data(), k.size()) == kRobotKey) {
        facts.robot = LogSafe(std::string_view(v.data(), v.size()), 128);
        break;
      }
    }
    return new Refused(ctx, std::move(facts), rpc::ToGrpc(err));
  }
  request.metadata = ClientMetadata(*ctx);
  // 2. The gateway's own services.
  if (IsReflectionMethod(method) && !NamesRobot(*ctx)) {
    Admission a = admission_.Admit(request, auth, Reach::kGateway);
    if (!a.ok()) return new Refused(ctx, a.facts, std::move(a.status));
    return ServeOwnReflection(ctx, std::move(a));
  }
  // 3. Another gateway's robot.
  if (peers_ != nullptr) {
    PeerTarget target = peers_->Locate(*ctx);
    if (target.kind != PeerTarget::Kind::kHere) {
      Admission a = admission_.Admit(request, auth, Reach::kElsewhere);
      if (!a.ok()) return new Refused(ctx, a.facts, std::move(a.status));
      if (target.kind == PeerTarget::Kind::kAmbiguous) {
        a.call.places.Release();
        return new Refused(ctx, a.facts, grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, target.why));
      }
      return peers_->Relay(ctx, std::move(a), target);
    }
  }
  // 4. The session hubs.
  if (hubs_ != nullptr && method == kAttachSessionMethod) return hubs_->CreateReactor(ctx, &auth);
  // 5. The plain relay.
  return relay_.Open(ctx, admission_, auth);
}

}  // namespace rpa::gateway
