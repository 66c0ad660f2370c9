#pragma once
// Statuses and errors as gRPC's C++ API takes and gives them: the one place
// where rpc::Code and grpc::StatusCode meet.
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

// gRPC's code as it is (every grpc::StatusCode has the same number here).
Code FromGrpc(grpc::StatusCode code);
// An error with gRPC's code and message (details left behind); none for OK.
Error ErrorFromGrpc(const grpc::Status& status);
// A status with gRPC's code, message and details (if any).
Status StatusFromGrpc(const grpc::Status& status);

}  // namespace rpa::rpc
