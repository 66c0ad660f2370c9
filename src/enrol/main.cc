// robot-pty-enrol: see enrol.h.
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "enrol/enrol.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The token, once copied, is wiped from the arguments, so that the
  // process list shows it no longer (it may have been seen meanwhile:
  // --token-file avoids that).
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--token") == 0 && i + 1 < argc) {
      std::memset(argv[i + 1], 'x', std::strlen(argv[i + 1]));
    } else if (std::strncmp(argv[i], "--token=", 8) == 0) {
      std::memset(argv[i] + 8, 'x', std::strlen(argv[i] + 8));
    }
  }
  rpa::enrol::Options o;
  if (rpa::rpc::Error err = rpa::enrol::ParseArgs(args, &o)) {
    std::cerr << "robot-pty-enrol: " << err.Text() << "\n" << rpa::enrol::Usage();
    return 2;
  }
  if (o.help) {
    std::cout << rpa::enrol::Usage();
    return 0;
  }
  return rpa::enrol::Run(o);
}
