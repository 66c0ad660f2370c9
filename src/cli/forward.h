#pragma once
// robot-pty nc and robot-pty forward: a robot's local ports reached through
// links (cli/link.h), each a session of its own on the robot.
//
//   nc ROBOT HOST PORT        standard input and output joined to one link
//                             (ssh's ProxyCommand)
//   forward ROBOT [BIND:]LOCALPORT:HOST:PORT...
//                             local listeners; each accepted connection
//                             becomes a link of its own, until interrupted
//
// RunNc and RunForward run on the main thread; forward runs each
// connection on a thread of its own (at most kMaxLinks at once). Their
// lines go to standard error, each in one write.

#include <chrono>
#include <string>

#include "cli/gateway_client.h"
#include "cli/link.h"
#include "cli/options.h"
#include "rpc/error.h"

namespace rpa::cli {

struct ForwardRule {
  // Where to listen: empty for the loopback addresses (those of
  // "localhost"), "*" for every address, else an address or a name.
  std::string bind;
  std::string local_port;  // "0": one the system picks (printed)
  LinkTarget target;
};

// "[BIND:]LOCALPORT:HOST:PORT"; an IPv6 BIND or HOST is written in
// brackets ("[::1]:8080:[::1]:80"). An empty BIND (":8080:...") is "*".
rpc::Error ParseForwardRule(const std::string& rule, ForwardRule* out);

inline constexpr int kMaxLinks = 64;  // links of one forward at once
// A forwarded connection whose local client has sent its FIN ends once the
// robot's side has been quiet this long: a browser closing a kept-alive
// connection waits for nothing more, and the robot's server may keep its
// end open for a minute or more.
inline constexpr std::chrono::seconds kForwardQuietAfterFin{15};

int RunNc(GatewayClient& client, const Options& o);
int RunForward(GatewayClient& client, const Options& o);

}  // namespace rpa::cli
