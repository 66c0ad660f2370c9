#include "cli/copy.h"

namespace rpa::cli {

int RunCopy(GatewayClient& client, const Options& o) { return kExitError; }

}  // namespace rpa::cli
