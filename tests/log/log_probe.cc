// Runs the facade as start-up does (SetupLogger, Setup) and logs one entry
// through each operation. Prints "NAME LINE" on standard output for each
// call, so that tests can compare CODE_LINE with the real line. With
// "stamped", the lines after Setup carry their time (as the gateway's).
#include <cstdio>
#include <string>

#include "log/log.h"
#include "rpc/error.h"

namespace log = rpa::log;

static void at(const char* name, int line) { std::printf("%s %d\n", name, line); }

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  log::SetupLogger();
  log::SetupLogger();                              // a second call changes nothing
  log::Setup(5, true);                             // debug asked for: the threshold must stay at info
  if (mode == "stamped") log::StampStderrLines();  // as the gateway does
  at("printf", __LINE__ + 1);
  log::Printf("Use %s file %d%% done %v", "config", 42, 7);
  at("infof", __LINE__ + 1);
  log::Infof("Use %s file %d%% done %v", "config", 42, 7);
  at("println", __LINE__ + 1);
  log::Println("two ", "spaces", 3);
  at("errorln", __LINE__ + 1);
  log::Errorln("connection failed: ", rpa::rpc::Error::Plain("boom"));
  std::fflush(stdout);
  if (mode == "fatal") {
    at("fatalf", __LINE__ + 2);
    std::fflush(stdout);
    log::Fatalf("ErrorCode: %d, %s", 101300007u, "the end");
  }
  return 0;
}
