// The command line, with the rules of Go's flag package, which is what the
// agent's users and scripts know.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "conf/conf.h"
#include "sys/file.h"

namespace rpa::conf {

std::string Usage(std::string_view program) {
  std::string out = "Usage of ";
  out += program;
  out += ":\n  -c file\n    \tset configuration file (default \"./conf/conf\")\n";
  return out;
}

CommandLine ParseCommandLine(std::string_view program, const std::vector<std::string>& args) {
  CommandLine cl;
  auto fail = [&](std::string msg) {
    cl.exit = true;
    cl.status = 2;
    cl.err = msg + "\n" + Usage(program);
    return cl;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // first non-option: the rest is ignored
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) break;  // "--" ends the options
    }
    std::string_view name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + std::string(s));

    bool hasValue = false;
    std::string_view value;
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name = name.substr(0, eq);
    }
    if (name != "c") {
      if (name == "h" || name == "help") {
        cl.exit = true;
        cl.status = 0;
        cl.err = Usage(program);
        return cl;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (!hasValue) {
      if (i + 1 == args.size()) return fail("flag needs an argument: -c");
      value = args[++i];  // taken even when it starts with a dash
    }
    cl.configPath = std::string(value);
  }
  return cl;
}

std::string ParseFlags(int argc, char** argv) {
  std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  CommandLine cl = ParseCommandLine(program, args);
  if (cl.exit) {
    (void)sys::WriteAll(STDERR_FILENO, cl.err);
    std::exit(cl.status);
  }
  return cl.configPath;
}

}  // namespace rpa::conf
