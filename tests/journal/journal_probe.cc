// Drives the journal logger step by step from the command line, for tests
// that need a process of its own (a private journal, a fatal exit):
//
//   init=0|1            journal::Init(flag)
//   field=KEY=VALUE     add a field to the next entry
//   log=LEVEL:TEXT      log TEXT at LEVEL (a number) with the fields so far
//   big=LEVEL:N         log a message of N bytes ("BIG" + 'x'... + "END")
//   sh=COMMAND          run /bin/sh -c COMMAND and wait for it
//   getlogger           journal::GetLogger()
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "journal/journal.h"

using rpa::journal::Level;

int main(int argc, char** argv) {
  rpa::journal::Fields fields;
  for (int i = 1; i < argc; ++i) {
    std::string step = argv[i];
    auto eq = step.find('=');
    std::string op = step.substr(0, eq);
    std::string arg = eq == std::string::npos ? "" : step.substr(eq + 1);
    if (op == "init") {
      rpa::journal::Init(arg == "1");
    } else if (op == "field") {
      auto e = arg.find('=');
      fields[arg.substr(0, e)] = e == std::string::npos ? "" : arg.substr(e + 1);
    } else if (op == "log" || op == "big") {
      auto c = arg.find(':');
      auto level = static_cast<Level>(std::stoi(arg.substr(0, c)));
      std::string text = arg.substr(c + 1);
      if (op == "big") {
        size_t n = std::stoul(text);
        text = "BIG" + std::string(n - 6, 'x') + "END";
      }
      rpa::journal::GetLogger()->WithFields(fields).Log(level, text);
      fields.clear();
    } else if (op == "sh") {
      pid_t pid = fork();
      if (pid == 0) {
        execl("/bin/sh", "sh", "-c", arg.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      int status;
      waitpid(pid, &status, 0);
    } else if (op == "getlogger") {
      rpa::journal::GetLogger();
    } else {
      return 64;
    }
  }
  return 0;
}
