#pragma once
// Statuses and errors as gRPC's C++ API takes them, for the code that ends
// gRPC calls with them (the gateway's relay, the tunnel acceptor).
//
// No state; callable from any thread.

#include <grpcpp/support/status.h>

#include "rpc/error.h"

namespace rpa::rpc {

// Code 0 is OK (its message dropped, as gRPC does); a code gRPC does not
// know becomes UNKNOWN; details travel as they are.
grpc::Status ToGrpc(const Status& status);
// No error is OK; an error is never OK: one that carries code 0 becomes
// UNKNOWN, one without a status UNKNOWN with its text (see ToStatus).
grpc::Status ToGrpc(const Error& err);

}  // namespace rpa::rpc
