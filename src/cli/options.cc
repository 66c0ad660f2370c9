#include "cli/options.h"

#include <optional>
#include <string_view>

namespace rpa::cli {
namespace {

std::optional<Command> commandNamed(std::string_view s) {
  if (s == "robots") return Command::kRobots;
  if (s == "sessions") return Command::kSessions;
  if (s == "shell") return Command::kShell;
  if (s == "attach") return Command::kAttach;
  if (s == "close") return Command::kClose;
  return std::nullopt;
}

// How many positional arguments each command takes after its name.
size_t argCount(Command c) {
  switch (c) {
    case Command::kRobots: return 0;
    case Command::kSessions: return 1;
    case Command::kShell: return 1;
    case Command::kAttach: return 2;
    case Command::kClose: return 2;
    case Command::kNone: break;
  }
  return 0;
}

const char* commandName(Command c) {
  switch (c) {
    case Command::kRobots: return "robots";
    case Command::kSessions: return "sessions";
    case Command::kShell: return "shell";
    case Command::kAttach: return "attach";
    case Command::kClose: return "close";
    case Command::kNone: break;
  }
  return "";
}

// A shell variable name: a letter or '_', then letters, digits or '_'.
bool validEnvName(std::string_view n) {
  if (n.empty()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!alpha && !(digit && i > 0)) return false;
  }
  return true;
}

}  // namespace

ParseResult ParseArgs(const std::vector<std::string>& args, const char* gatewayEnv) {
  ParseResult r;
  Options& o = r.options;
  if (gatewayEnv != nullptr && *gatewayEnv != '\0') o.gateway = gatewayEnv;
  std::vector<std::string> positional;
  bool envSeen = false;

  auto fail = [&](std::string msg) {
    r.error = std::move(msg);
    return r;
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (a == "-h" || a == "--help") {
      o.help = true;
      continue;
    }
    if (a.size() < 2 || a[0] != '-') {
      positional.push_back(a);
      continue;
    }
    // An option with a value: "--name VALUE", "--name=VALUE", "-e VALUE", "-eVALUE".
    std::string name = a, value;
    bool inlineValue = false;
    if (a.rfind("--", 0) == 0) {
      size_t eq = a.find('=');
      if (eq != std::string::npos) {
        name = a.substr(0, eq);
        value = a.substr(eq + 1);
        inlineValue = true;
      }
    } else if (a.size() > 2) {
      name = a.substr(0, 2);
      value = a.substr(2);
      inlineValue = true;
    }
    static const char* const kValued[] = {"--gateway", "--token-file", "--ca", "--cert", "--key", "-e", "--env"};
    bool known = false;
    for (const char* k : kValued) known = known || name == k;
    if (!known) return fail("unknown option " + name);
    if (!inlineValue) {
      if (i + 1 >= args.size()) return fail("option " + name + " needs a value");
      value = args[++i];
    }
    if (name == "--gateway") {
      if (value.empty()) return fail("--gateway needs an address");
      o.gateway = value;
    } else if (name == "--token-file") {
      o.tokenFile = value;
    } else if (name == "--ca") {
      o.caFile = value;
    } else if (name == "--cert") {
      o.certFile = value;
    } else if (name == "--key") {
      o.keyFile = value;
    } else {  // -e / --env
      size_t eq = value.find('=');
      if (eq == std::string::npos || !validEnvName(std::string_view(value).substr(0, eq)))
        return fail("-e wants NAME=VALUE with NAME a variable name, got \"" + value + "\"");
      o.env.emplace_back(value.substr(0, eq), value.substr(eq + 1));
      envSeen = true;
    }
  }

  if (o.help) return r;
  if (positional.empty()) return fail("no command given");
  auto cmd = commandNamed(positional[0]);
  if (!cmd) return fail("unknown command \"" + positional[0] + "\"");
  o.command = *cmd;
  size_t want = argCount(o.command);
  size_t got = positional.size() - 1;
  if (got != want) {
    static const char* const kArgs[] = {"", "", "ROBOT", "ROBOT", "ROBOT SESSION", "ROBOT SESSION"};
    std::string expect = kArgs[static_cast<int>(o.command)];
    return fail(std::string(commandName(o.command)) + (expect.empty() ? " takes no argument" : " takes " + expect));
  }
  if (want >= 1) o.robot = positional[1];
  if (want >= 2) o.session = positional[2];
  if (want >= 1 && o.robot.empty()) return fail("ROBOT must not be empty");
  if (want >= 2 && o.session.empty()) return fail("SESSION must not be empty");
  if (envSeen && o.command != Command::kShell) return fail("-e is only for the shell command");
  if (o.certFile.empty() != o.keyFile.empty()) return fail("--cert and --key go together");
  return r;
}

std::string UsageText() {
  return R"(usage: robot-pty [OPTIONS] COMMAND [ARGS]

Interactive shells on robots, through a robot-pty gateway.

Commands:
  robots                      list the connected robots
  sessions ROBOT              list the shell sessions of ROBOT
  shell ROBOT [-e NAME=VALUE]...
                              start a new shell session on ROBOT and attach to it;
                              TERM and LANG are passed on as set here, -e adds or
                              overrides variables (the shell gets no other ones)
  attach ROBOT SESSION        attach to a running session
  close ROBOT SESSION         close a session (its shell is hung up)

ROBOT is a machine id or an unambiguous robot name. SESSION is a session id
or any unique prefix of one (dashes optional).

Options:
  --gateway ADDR              gateway address (default: $ROBOT_PTY_GATEWAY,
                              else 127.0.0.1:9000)
  --token-file FILE           send the token in FILE as "authorization: Bearer";
                              refused over plaintext unless the gateway is local
  --ca FILE                   trust these CA certificates for the gateway (TLS)
  --cert FILE, --key FILE     client certificate and key for the gateway (TLS)
  -e, --env NAME=VALUE        (shell) environment variable for the new shell
  -h, --help                  this text
Without --ca, --cert or --key the connection is plaintext; with any of them it
is TLS (without --ca, the system's trusted roots are used).

While attached (on a terminal), type Enter ~ . to detach and leave the
session running; Enter ~ ~ sends one "~"; Enter ~ ? shows this list.
Without a terminal on standard input, bytes are passed through unchanged
and the end of standard input stops only the sending.

Output of robots and sessions: one header line, then one line per entry;
columns are separated by two or more blanks and no value contains two blanks
in a row; an empty value is shown as "-". Times are local, ISO-8601.

Exit status: 0 done (for an attach: the shell exited or the session was
closed), 1 error (told on standard error), 2 bad command line, 3 detached,
128+N ended by signal N (SIGINT, SIGTERM, SIGHUP) while attached.
)";
}

std::map<std::string, std::string> ShellEnv(const char* term, const char* lang,
                                            const std::vector<std::pair<std::string, std::string>>& extra) {
  std::map<std::string, std::string> env;
  if (term != nullptr) env["TERM"] = term;
  if (lang != nullptr) env["LANG"] = lang;
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

}  // namespace rpa::cli
