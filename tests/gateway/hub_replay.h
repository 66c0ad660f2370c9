#pragma once
// Replays a cast file with Debian's asciinema: `asciinema cat` prints the
// recorded output. It insists on a controlling terminal (it opens
// /dev/tty), which a test run may not have, so it runs under script(1)
// with its output redirected to a file, untouched by that terminal.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "support/process.h"

namespace rpa::gateway::testing {

// The replayed output; false (with `err`) when asciinema failed.
inline bool ReplayCast(const std::string& cast, std::string* out, std::string* err) {
  const std::string into = cast + ".replayed";
  auto r = rpa::testing::RunProcess(
      {"/usr/bin/script", "-qec", "/usr/bin/asciinema cat '" + cast + "' > '" + into + "'", "/dev/null"}, {},
      std::chrono::seconds(60));
  std::ifstream in(into);
  std::stringstream s;
  s << in.rdbuf();
  *out = s.str();
  *err = r.out + r.err;
  std::remove(into.c_str());
  return r.exited && r.exitCode == 0;
}

}  // namespace rpa::gateway::testing
