// robot-pty-agent: start-up, then the connection loop. Wiring only.
#include <absl/synchronization/mutex.h>

#include <csignal>
#include <string>

#include "agent/driver.h"
#include "conf/conf.h"
#include "log/log.h"
#include "log/runtime.h"

int main(int argc, char** argv) {
  // Start-up: all on this thread, before any other thread exists. The
  // libraries' own log output goes to the journal at debug level, never to
  // standard error beside the agent's lines.
  rpa::log::RouteRuntimeLogs();
  std::string configPath = rpa::conf::ParseFlags(argc, argv);  // exits on -h or a bad command line
  rpa::log::SetupLogger();
  rpa::conf::SetConfig(configPath);  // exits (status 1) on a bad configuration file

  // A peer that goes away must end a write with an error, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Debian builds Abseil without NDEBUG, which leaves its lock-order
  // checking on: every lock of a gRPC mutex taken while another is held
  // goes through one process-wide graph of every mutex, under one spin
  // lock. Under a flood of output that is several per message.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);

  rpa::log::Setup(rpa::log::detail::kInfo, true);
  rpa::agent::Run(rpa::conf::GetConfig());
}
