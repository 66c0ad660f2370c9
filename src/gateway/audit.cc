#include "gateway/audit.h"

#include "gateway/headers.h"
#include "log/log.h"
#include "rpc/grpc_status.h"

namespace rpa::gateway {

void Audit(std::string_view identity, std::string_view robot, std::string_view method, grpc::StatusCode code,
           std::string_view recording) {
  if (identity == kUnauthenticated && code == grpc::StatusCode::UNAUTHENTICATED) return;
  const std::string name = rpc::CodeName(rpc::FromGrpc(code));
  if (recording.empty()) {
    log::Printf("audit: operator=%s robot=%s method=%s code=%s", LogSafe(identity, 256), LogSafe(robot, 128),
                LogSafe(method, 256), name);
  } else {
    log::Printf("audit: operator=%s robot=%s method=%s code=%s recording=%s", LogSafe(identity, 256),
                LogSafe(robot, 128), LogSafe(method, 256), name, LogSafe(recording, 512));
  }
}

}  // namespace rpa::gateway
