// robot-pty-agent: start-up wiring only.
#include <unistd.h>

#include <string>

#include "conf/conf.h"
#include "log/log.h"

int main(int argc, char** argv) {
  // Start-up: all on this thread, before any other thread exists.
  std::string configPath = rpa::conf::ParseFlags(argc, argv);  // exits on -h or a bad command line
  rpa::log::SetupLogger();
  rpa::conf::SetConfig(configPath);  // exits (status 1) on a bad configuration file

  rpa::log::Setup(rpa::log::detail::kInfo, true);

  // connection loop goes here
  for (;;) ::pause();
}
