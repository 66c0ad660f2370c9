#include "gateway/own_reflection.h"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "gateway/audit.h"
#include "reflection/reflection.h"
#include "rpc/byte_buffer.h"
#include "rpc/grpc_status.h"
#include "rpc/reactor_lifetime.h"
#include "sync/sync.h"

namespace rpa::gateway {
namespace {

// The gateway's services and reflection itself, named as the version of
// reflection that `method` speaks.
reflection::ServerReflection& Reflection(std::string_view method) {
  auto make = [](const char* reflection_service) {
    auto* refl = new reflection::ServerReflection();
    rpc::ServiceInfoMap services;
    services[reflection_service];
    services["robot_pty.gateway.v1.Gateway"];
    refl->SetServices(services);
    return refl;
  };
  static reflection::ServerReflection* v1 = make("grpc.reflection.v1.ServerReflection");
  static reflection::ServerReflection* v1alpha = make("grpc.reflection.v1alpha.ServerReflection");
  return method.starts_with("/grpc.reflection.v1alpha.") ? *v1alpha : *v1;
}

class OwnReflection final : public grpc::ServerGenericBidiReactor, public std::enable_shared_from_this<OwnReflection> {
 public:
  OwnReflection(grpc::GenericCallbackServerContext* ctx, Admission admission)
      : method_(ctx->method()), peer_(ctx->peer()), deadline_(ctx->deadline()), admission_(std::move(admission)) {}

  static OwnReflection* Create(grpc::GenericCallbackServerContext* ctx, Admission admission) {
    auto r = std::make_shared<OwnReflection>(ctx, std::move(admission));
    {
      sync::MutexLock lock(r->mu_);
      r->life_.Keep(r);
    }
    r->Enter([&] { r->StartRead(&r->in_); });
    return r.get();
  }

  void OnReadDone(bool ok) override {
    if (!ok) return End(grpc::Status::OK);
    const std::string bytes = rpc::TakeBytes(&in_);
    bytes_in_.fetch_add(bytes.size(), std::memory_order_relaxed);
    grpc::reflection::v1::ServerReflectionRequest req;
    if (!req.ParseFromString(bytes)) {
      return End(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "not a ServerReflectionRequest"));
    }
    grpc::reflection::v1::ServerReflectionResponse resp;
    if (rpc::Error err = Reflection(method_).Respond(req, &sent_files_, &resp)) return End(rpc::ToGrpc(err));
    grpc::Slice slice(resp.SerializeAsString());
    out_ = grpc::ByteBuffer(&slice, 1);
    bytes_out_.fetch_add(out_.Length(), std::memory_order_relaxed);
    Enter([&] { StartWrite(&out_); });
  }

  void OnWriteDone(bool ok) override {
    if (!ok) return End(OperatorCalls::Cancelled(deadline_));
    Enter([&] { StartRead(&in_); });
  }

  void OnCancel() override { End(OperatorCalls::Cancelled(deadline_)); }

  void OnDone() override {
    std::shared_ptr<OwnReflection> self;
    {
      sync::MutexLock lock(mu_);
      AuditRecord r;
      r.identity = admission_.facts.identity;
      r.robot = admission_.facts.robot;
      r.method = method_;
      r.code = final_code_;
      r.source = peer_;
      r.bytes_in = bytes_in_.load(std::memory_order_relaxed);
      r.bytes_out = bytes_out_.load(std::memory_order_relaxed);
      r.started = started_;
      Audit(r);
      self = life_.Release();
    }
  }

 private:
  template <class Op>
  bool Enter(Op op) RPA_EXCLUDES(mu_) {
    return life_.Enter(op, [this](grpc::Status st) { Finish(std::move(st)); });
  }

  void End(grpc::Status status) RPA_EXCLUDES(mu_) {
    std::optional<grpc::Status> now;
    std::shared_ptr<OwnReflection> keep;  // until Finish has returned
    CallPlaces places;
    {
      sync::MutexLock lock(mu_);
      const grpc::StatusCode code = status.error_code();
      if (!life_.End(std::move(status), &now, &keep)) return;
      final_code_ = code;
      // Not counted from here, before its operator can see it end.
      places = admission_.call.places.Take();
    }
    places.Release();
    if (now) Finish(std::move(*now));
  }

  const std::string method_;
  const std::string peer_;
  const std::chrono::system_clock::time_point deadline_;
  const std::chrono::system_clock::time_point started_ = std::chrono::system_clock::now();
  // Reads and writes alternate (one outstanding at a time): only gRPC's
  // callback of the one outstanding touches these.
  grpc::ByteBuffer in_, out_;
  std::unordered_set<std::string> sent_files_;  // files sent so far
  std::atomic<uint64_t> bytes_in_{0}, bytes_out_{0};

  sync::Mutex mu_;
  Admission admission_ RPA_GUARDED_BY(mu_);
  grpc::StatusCode final_code_ RPA_GUARDED_BY(mu_) = grpc::StatusCode::UNKNOWN;
  rpc::ReactorLifetime<OwnReflection, grpc::Status> life_{mu_};
};

}  // namespace

bool IsReflectionMethod(std::string_view method) {
  return method == "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo" ||
         method == "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo";
}

grpc::ServerGenericBidiReactor* ServeOwnReflection(grpc::GenericCallbackServerContext* ctx, Admission admission) {
  return OwnReflection::Create(ctx, std::move(admission));
}

}  // namespace rpa::gateway
