#include "gateway/audit.h"

#include "gateway/headers.h"
#include "log/log.h"
#include "rpc/error.h"

namespace rpa::gateway {

void Audit(std::string_view identity, std::string_view robot, std::string_view method, int code) {
  log::Printf("audit: operator=%s robot=%s method=%s code=%s", LogSafe(identity, 256), LogSafe(robot, 128),
              LogSafe(method, 256), rpc::CodeName(code));
}

}  // namespace rpa::gateway
