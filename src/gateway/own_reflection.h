#pragma once
// The gateway's own reflection: a call to the reflection service that names
// no robot is answered by the gateway itself, so that reflection-driven
// clients discover the Gateway service (and reflection itself), in the
// version of reflection the call speaks (v1 or v1alpha, the same messages).
// One answer per request; the call ends when the client stops sending.
//
// Threads: gRPC's callback threads only; one reactor per call, which keeps
// itself until OnDone (rpc::ReactorLifetime).

#include <grpcpp/generic/async_generic_service.h>

#include <string_view>

#include "gateway/admission.h"

namespace rpa::gateway {

// A reflection method that the gateway answers itself when no robot is named.
bool IsReflectionMethod(std::string_view method);

// The reactor for an admitted call (Reach::kGateway): its audit entry uses
// `admission`'s identity.
grpc::ServerGenericBidiReactor* ServeOwnReflection(grpc::GenericCallbackServerContext* ctx, Admission admission);

}  // namespace rpa::gateway
