#pragma once
// robot-pty cp: files to and from a robot through its terminal (RemoteShell).

#include "cli/gateway_client.h"
#include "cli/options.h"

namespace rpa::cli {

int RunCopy(GatewayClient& client, const Options& o);

}  // namespace rpa::cli
