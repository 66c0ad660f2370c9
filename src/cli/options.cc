#include "cli/options.h"

#include <optional>
#include <string_view>

namespace rpa::cli {
namespace {

constexpr Command kAll[] = {Command::kRobots, Command::kSessions, Command::kShell, Command::kAttach, Command::kClose,
                            Command::kExec,   Command::kCp,       Command::kNc,    Command::kForward};

std::optional<Command> CommandNamed(std::string_view s) {
  for (Command c : kAll)
    if (s == CommandName(c)) return c;
  return std::nullopt;
}

// The positional arguments each command takes after its name (exec's
// command to run and robots' optional pattern are handled apart).
const char* ArgSynopsis(Command c) {
  switch (c) {
    case Command::kRobots:
      return "[PATTERN]";
    case Command::kSessions:
    case Command::kShell:
      return "ROBOT";
    case Command::kAttach:
    case Command::kClose:
      return "ROBOT SESSION";
    case Command::kExec:
      return "ROBOT COMMAND";
    case Command::kCp:
      return "SRC DST";
    case Command::kNc:
      return "ROBOT HOST PORT";
    case Command::kForward:
      return "ROBOT [BIND:]LOCALPORT:HOST:PORT...";
    case Command::kNone:
      break;
  }
  return "";
}

// A whole number of decimal digits, at most `max`; nothing else (no sign,
// no blanks) and nothing above `max` reads as a number.
std::optional<int> ParseCount(std::string_view v, int max) {
  if (v.empty()) return std::nullopt;
  long long n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
    if (n > max) return std::nullopt;
  }
  return static_cast<int>(n);
}

// A shell variable name: a letter or '_', then letters, digits or '_'.
bool ValidEnvName(std::string_view n) {
  if (n.empty()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!alpha && !(digit && i > 0)) return false;
  }
  return true;
}

struct OptionInfo {
  const char* name;
  bool valued;
  std::vector<Command> only;  // empty: every command
};

const std::vector<OptionInfo>& OptionTable() {
  static const std::vector<OptionInfo> table = {
      {"--gateway", true, {}},
      {"--profile", true, {}},
      {"--token-file", true, {}},
      {"--ca", true, {}},
      {"--cert", true, {}},
      {"--key", true, {}},
      {"-e", true, {Command::kShell, Command::kExec}},
      {"--env", true, {Command::kShell, Command::kExec}},
      {"-t", false, {Command::kExec}},
      {"--robots", true, {Command::kExec}},
      {"--all", false, {Command::kExec}},
      {"--parallel", true, {Command::kExec}},
      {"--output-dir", true, {Command::kExec}},
      {"--connect-timeout", true, {Command::kExec, Command::kCp, Command::kNc, Command::kForward}},
      {"--reconnect-limit", true, {Command::kShell, Command::kAttach}},
      {"--history", false, {Command::kAttach}},
      {"--view", false, {Command::kAttach}},
      {"-l", true, {Command::kRobots}},
      {"--label", true, {Command::kRobots}},
      {"--argv", false, {Command::kExec}},
      {"-n", false, {Command::kExec}},
      {"-r", false, {Command::kCp}},
      {"--json", false, {Command::kRobots, Command::kSessions}},
      {"--watch", false, {Command::kRobots}},
      {"--version", false, {}},
  };
  return table;
}

const OptionInfo* FindOption(std::string_view name) {
  for (const auto& s : OptionTable())
    if (name == s.name) return &s;
  return nullptr;
}

}  // namespace

const char* CommandName(Command c) {
  switch (c) {
    case Command::kRobots:
      return "robots";
    case Command::kSessions:
      return "sessions";
    case Command::kShell:
      return "shell";
    case Command::kAttach:
      return "attach";
    case Command::kClose:
      return "close";
    case Command::kExec:
      return "exec";
    case Command::kCp:
      return "cp";
    case Command::kNc:
      return "nc";
    case Command::kForward:
      return "forward";
    case Command::kNone:
      break;
  }
  return "";
}

ParseResult ParseArgs(const std::vector<std::string>& args, const char* gatewayEnv) {
  ParseResult r;
  Options& o = r.options;
  if (gatewayEnv != nullptr && *gatewayEnv != '\0') {
    o.gateway = gatewayEnv;
    o.gateway_set = true;
  }
  std::vector<std::string> positional;
  std::vector<std::string> used;  // command-specific options seen, checked once the command is known

  auto fail = [&](std::string msg) {
    r.error = std::move(msg);
    return r;
  };
  // exec: the command to run starts at the first word after the robot (or,
  // for a fleet, at the first word after "exec" that is not an option of
  // ours, or after "--"); nothing from there on is ours.
  auto execCommandStarts = [&](const std::string& a) {
    if (positional.empty() || positional[0] != "exec") return false;
    if (positional.size() >= 2) return true;
    return o.Fleet() && (a == "--" || a.empty() || a[0] != '-');
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (execCommandStarts(a)) {
      size_t from = i + (a == "--" ? 1 : 0);
      o.argv.assign(args.begin() + static_cast<long>(from), args.end());
      break;
    }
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
    // "--name VALUE", "--name=VALUE", "-e VALUE", "-eVALUE".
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
    const OptionInfo* opt = FindOption(name);
    if (opt == nullptr) return fail("unknown option " + name);
    if (!opt->valued) {
      if (inlineValue) return fail("option " + name + " takes no value");
    } else if (!inlineValue) {
      if (i + 1 >= args.size()) return fail("option " + name + " needs a value");
      value = args[++i];
    }
    if (!opt->only.empty()) used.push_back(name);
    if (name == "--gateway") {
      if (value.empty()) return fail("--gateway needs an address");
      o.gateway = value;
      o.gateway_set = true;
    } else if (name == "--profile") {
      if (value.empty()) return fail("--profile needs a name");
      o.profile = value;
    } else if (name == "--token-file") {
      o.token_file = value;
    } else if (name == "--ca") {
      o.ca_file = value;
    } else if (name == "--cert") {
      o.cert_file = value;
    } else if (name == "--key") {
      o.key_file = value;
    } else if (name == "-e" || name == "--env") {
      size_t eq = value.find('=');
      if (eq == std::string::npos || !ValidEnvName(std::string_view(value).substr(0, eq)))
        return fail("-e wants NAME=VALUE with NAME a variable name, got \"" + value + "\"");
      o.env.emplace_back(value.substr(0, eq), value.substr(eq + 1));
    } else if (name == "-t") {
      o.tty = true;
    } else if (name == "--robots") {
      if (value.empty() || value[0] == '-') return fail("--robots needs a PATTERN, got \"" + value + "\"");
      o.robots = value;
    } else if (name == "--all") {
      o.all_robots = true;
    } else if (name == "--parallel") {
      const auto n = ParseCount(value, 1000000);
      if (!n || *n < 1) return fail("--parallel wants a number of 1 or more, got \"" + value + "\"");
      o.parallel = *n;
    } else if (name == "--connect-timeout") {
      const auto n = ParseCount(value, 1000000);
      if (!n || *n < 1) return fail("--connect-timeout wants seconds, 1 or more, got \"" + value + "\"");
      o.connect_timeout = *n;
    } else if (name == "--reconnect-limit") {
      const auto n = ParseCount(value, 100000000);
      if (!n) return fail("--reconnect-limit wants seconds, got \"" + value + "\"");
      o.reconnect_limit = *n;
    } else if (name == "--output-dir") {
      if (value.empty()) return fail("--output-dir needs a directory");
      o.output_dir = value;
    } else if (name == "-r") {
      o.recursive = true;
    } else if (name == "--history") {
      o.history = true;
    } else if (name == "--view") {
      o.view = true;
    } else if (name == "-l" || name == "--label") {
      const size_t eq = value.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == value.size()) {
        return fail(name + " wants KEY=VALUE, got \"" + value + "\"");
      }
      o.labels[value.substr(0, eq)] = value.substr(eq + 1);
    } else if (name == "--argv") {
      o.exact_argv = true;
    } else if (name == "-n") {
      o.no_stdin = true;
    } else if (name == "--json") {
      o.json = true;
    } else if (name == "--watch") {
      o.watch = true;
    } else if (name == "--version") {
      o.version = true;
    }
  }

  // "help CMD" is "CMD -h".
  if (!positional.empty() && positional[0] == "help") {
    o.help = true;
    if (positional.size() > 1) {
      auto cmd = CommandNamed(positional[1]);
      if (!cmd) return fail("no help for \"" + positional[1] + "\": not a command");
      o.command = *cmd;
    }
    return r;
  }
  if (!positional.empty()) {
    if (auto cmd = CommandNamed(positional[0])) o.command = *cmd;
  }
  if (o.help || o.version) return r;
  if (positional.empty()) return fail("no command given");
  if (o.command == Command::kNone) return fail("unknown command \"" + positional[0] + "\"");
  const std::string cmdName = CommandName(o.command);
  for (const auto& u : used) {
    const auto& only = FindOption(u)->only;
    bool ok = false;
    for (Command c : only) ok = ok || c == o.command;
    if (!ok) return fail(u + " is not an option of " + cmdName);
  }
  size_t got = positional.size() - 1;
  auto wrongCount = [&] { return fail(cmdName + " takes " + ArgSynopsis(o.command)); };

  switch (o.command) {
    case Command::kRobots:
      if (got > 1) return fail("robots takes at most a PATTERN");
      if (got == 1) o.pattern = positional[1];
      break;
    case Command::kSessions:
    case Command::kShell:
      if (got != 1) return wrongCount();
      o.robot = positional[1];
      break;
    case Command::kAttach:
    case Command::kClose:
      if (got != 2) return wrongCount();
      o.robot = positional[1];
      o.session = positional[2];
      if (o.session.empty()) return fail("SESSION must not be empty");
      break;
    case Command::kExec:
      if (o.Fleet()) {
        if (o.all_robots && !o.robots.empty()) return fail("exec takes --robots or --all, not both");
        if (o.tty) return fail("-t is for one robot, not with --robots or --all");
        if (got != 0) o.argv.insert(o.argv.begin(), positional.begin() + 1, positional.end());
      } else {
        if (got < 1) return fail("exec takes ROBOT COMMAND (or --robots PATTERN / --all)");
        o.robot = positional[1];
        if (got > 1) o.argv.insert(o.argv.begin(), positional.begin() + 2, positional.end());
        if (!o.output_dir.empty() || o.parallel != 8)
          return fail("--parallel and --output-dir are for --robots or --all");
      }
      if (o.argv.empty()) return fail("exec needs a COMMAND to run");
      break;
    case Command::kCp:
      if (got != 2) return wrongCount();
      o.src = positional[1];
      o.dst = positional[2];
      if (o.src.empty() || o.dst.empty()) return fail("cp: SRC and DST must not be empty");
      break;
    case Command::kNc:
      if (got != 3) return wrongCount();
      o.robot = positional[1];
      o.host = positional[2];
      o.port = positional[3];
      break;
    case Command::kForward:
      if (got < 2) return wrongCount();
      o.robot = positional[1];
      o.forwards.assign(positional.begin() + 2, positional.end());
      break;
    case Command::kNone:
      break;
  }
  if ((o.command == Command::kSessions || o.command == Command::kShell || o.command == Command::kAttach ||
       o.command == Command::kClose || o.command == Command::kNc || o.command == Command::kForward ||
       (o.command == Command::kExec && !o.Fleet())) &&
      o.robot.empty())
    return fail("ROBOT must not be empty");
  if (o.cert_file.empty() != o.key_file.empty()) return fail("--cert and --key go together");
  return r;
}

std::string CommandHelp(Command c) {
  switch (c) {
    case Command::kRobots:
      return R"(usage: robot-pty robots [PATTERN] [-l KEY=VALUE]... [--json] [--watch]

List the robots connected to the gateway (those the operator may see), with a
count line on standard error. PATTERN is a glob (*, ?, [...]) matched against
the name and the machine id. Robots with labels (the gateway's --robot-labels)
show them in a LABELS column.

  -l, --label KEY=VALUE  only robots with this label (all of several)
  --json    one JSON object per line: machine_id, name, peer, connected_at
            (RFC 3339, UTC), last_heard_at (when the gateway knows it),
            labels, services
  --watch   keep running and print each robot that comes or goes
            (+ added, - removed, ~ replaced) after the current list
)";
    case Command::kSessions:
      return R"(usage: robot-pty sessions ROBOT [--json]

List the shell sessions on ROBOT: id and creation time (what the robot
tells) and the operators attached to each through the gateway (ATTACHED).

  --json    one JSON object per line: session, created (RFC 3339, UTC),
            operators (name, since)
)";
    case Command::kShell:
      return R"(usage: robot-pty shell ROBOT [-e NAME=VALUE]...

Start a new login shell session on ROBOT and attach to it. TERM and LANG are
passed on as set here; -e adds or overrides variables (the shell gets no
other ones). Enter ~ . detaches (exit status 3), Enter ~ ? lists the escapes.

  --reconnect-limit S  when the gateway or the robot's tunnel goes away,
                       keep reconnecting to the same session for S seconds
                       (default 600; 0: give up at once)
)";
    case Command::kAttach:
      return R"(usage: robot-pty attach [--history] [--view] ROBOT SESSION

Attach to a running session. SESSION is a session id or any unique prefix
of one (dashes optional). Enter ~ . detaches again. A full-screen program
is made to repaint. While nobody is attached, the gateway goes on reading
the session's output into a bounded scroll-back (its --scrollback), so a
job left running detached runs on; --history shows that scroll-back first.

  --history            show the session's scroll-back kept by the gateway
                       (its last output, also while nobody was attached)
  --view               watch only: the gateway drops what is typed and the
                       window size (an operator allowed to view only is
                       always joined so)
  --reconnect-limit S  as for shell (default 600 s)
)";
    case Command::kClose:
      return R"(usage: robot-pty close ROBOT SESSION

Close a session: its shell is hung up.
)";
    case Command::kExec:
      return R"(usage: robot-pty exec [-t] [-n] [--argv] [-e NAME=VALUE]... ROBOT [--] COMMAND [ARGS...]
       robot-pty exec (--robots PATTERN | --all) [--parallel N] [--output-dir DIR] -- COMMAND [ARGS...]

Run one command on a robot, as "ssh ROBOT COMMAND" does, in a new session
that is closed afterwards (also after Ctrl-C, a lost gateway or an error:
once the gateway answers again, within --connect-timeout).

As with ssh, COMMAND and ARGS are joined with blanks and run by the robot's
shell, in the login directory: robot-pty exec ROBOT 'ls /var/log | wc -l'.
With --argv, each argument reaches the program exactly as given instead
(quoted for the robot's shell, never re-split or expanded).

The command's standard output arrives on standard output and its standard
error on standard error, line by line as the robot prints them, unchanged,
without echo or prompt; the command sees pipes there, not a terminal.
Standard input is passed on, with its end, when it is not a terminal (with
--robots or --all: all of it to every robot); otherwise, or with -n, the
command reads /dev/null. The exit status is the command's (128+N when it was
killed by signal N); 255 when robot-pty itself failed, 128+N when robot-pty
was ended by signal N (141 when standard output's reader went away).

  -t                 run on a terminal instead, interactively (as ssh -t):
                     the keyboard goes to the command, Enter ~ . leaves;
                     standard error joins standard output, as on a terminal
  -n                 the command reads /dev/null, not standard input
  --argv             pass each argument exactly, not joined for the shell
  -e NAME=VALUE      an environment variable for the command's shell
  --robots PATTERN   run on every robot whose name or machine id matches the
                     glob, N at a time; each output line is prefixed with the
                     robot's name; then a table of robot, exit status and
                     duration. Exit status 0 only when it succeeded everywhere
                     (1 otherwise); unreachable robots are reported. Robots
                     that share a name are shown by machine id. Standard error
                     lines are prefixed too, on standard error.
  --all              every connected robot
  --parallel N       robots at a time (default 8)
  --output-dir DIR   one file per robot (DIR/NAME.out, and DIR/NAME.err when it
                     wrote to standard error) instead of prefixed lines
  --connect-timeout S  give up on a robot whose shell is not ready in S seconds
                     (default 30)
)";
    case Command::kCp:
      return R"(usage: robot-pty cp [-r] SRC DST

Copy a file to or from a robot, as scp does; one side is ROBOT:PATH, the
other a local path. A relative remote PATH is relative to the login
directory. When DST is a directory the file keeps its name in it. The file
mode is kept; the copy is written under a temporary name and renamed when its
SHA-256 matches, so an interrupted copy never leaves a partial file under the
destination name. On a terminal a progress line shows the rate and time left.

With -r, SRC may be a directory: its tree is copied (into DST/NAME when DST
is a directory, else as DST), directories made with their modes, each
regular file copied and checked as above. Symbolic links and special files
(devices, pipes, sockets) are skipped with a warning line each.

  -r                   copy directories recursively (symbolic links skipped)
  --connect-timeout S  give up when the robot's shell is not ready in S seconds
)";
    case Command::kNc:
      return R"(usage: robot-pty nc ROBOT HOST PORT

Join standard input and output to a TCP connection that ROBOT opens to
HOST:PORT (as seen from the robot: localhost is the robot itself). Made for
ssh and everything built on it (scp, sftp, rsync):

  ssh -o ProxyCommand='robot-pty nc %h localhost 22' lab-3

Bytes pass unchanged both ways. robot-pty exits when the robot's side closes
the connection (status 0, after the last byte), when its standard output is
closed (0), or with a message and status 1 when the robot cannot connect
(connection refused, no route, unknown host) or the link is lost. The end of
standard input is not passed on (the robot's shell cannot half-close a TCP
connection): the link stays until the robot's side closes it. Each link is a
session of its own on the robot, closed when the link ends.

  --connect-timeout S  give up when the robot has not connected in S seconds
                       (default 30)
)";
    case Command::kForward:
      return R"(usage: robot-pty forward ROBOT [BIND:]LOCALPORT:HOST:PORT...

Listen on LOCALPORT here (on the loopback addresses unless BIND is given;
"*" or an empty BIND: every address) and turn every accepted connection into
a link of its own to HOST:PORT as seen from ROBOT, as "ssh -L" does. Several
forwards may be given. A LOCALPORT of 0 lets the system pick one. Each
listening address is printed, then a line for each connection opened and
closed; a connection that the robot cannot make is closed here with the
robot's reason. The end of a local client's sending is not passed on (the
robot's shell cannot half-close); its link ends when the robot's side closes,
or once that side has been quiet for 15 s after it. Runs until interrupted
(Ctrl-C: every link is closed, status 0). IPv6 addresses go in brackets:
[::1]:8080:[::1]:80.

  robot-pty forward lab-3 8080:localhost:80 2222:localhost:22

  --connect-timeout S  give up on a connection the robot has not made in S
                       seconds (default 30)
)";
    case Command::kNone:
      break;
  }
  return UsageText();
}

std::string UsageText() {
  return R"(usage: robot-pty [OPTIONS] COMMAND [ARGS]

Shells, commands and files on robots, through a robot-pty gateway.

Commands:
  robots [PATTERN]            list the connected robots (--json, --watch)
  sessions ROBOT              list the shell sessions of ROBOT (--json)
  shell ROBOT [-e NAME=VALUE]...
                              start a new shell session on ROBOT and attach to it;
                              TERM and LANG are passed on as set here, -e adds or
                              overrides variables (the shell gets no other ones)
  attach ROBOT SESSION        attach to a running session
  close ROBOT SESSION         close a session (its shell is hung up)
  exec ROBOT COMMAND [ARGS]   run a command, as "ssh ROBOT COMMAND" (also -t,
                              and --robots PATTERN / --all for many robots)
  cp [-r] SRC DST             copy files (-r: directories), one side ROBOT:PATH, as scp
  nc ROBOT HOST PORT          standard input and output to HOST:PORT as seen from
                              the robot (ssh -o ProxyCommand='robot-pty nc %h localhost 22')
  forward ROBOT [BIND:]LOCALPORT:HOST:PORT...
                              local ports to the robot's side, as ssh -L
  tokens create|list|revoke   join tokens for robot-pty-enrol (tokens -h)
  robots revoke ROBOT         refuse ROBOT's certificates issued until now
  help [COMMAND]              this text, or the help of one command (COMMAND -h)

ROBOT is a machine id or an unambiguous robot name. SESSION is a session id
or any unique prefix of one (dashes optional).

Options:
  --gateway ADDR              gateway address (default: $ROBOT_PTY_GATEWAY,
                              else the profile's, else 127.0.0.1:9000)
  --profile NAME              a gateway profile from ~/.config/robot-pty/config
                              (default: $ROBOT_PTY_PROFILE, else the file's default)
  --token-file FILE           send the token in FILE as "authorization: Bearer";
                              refused over plaintext unless the gateway is local
  --ca FILE                   trust these CA certificates for the gateway (TLS)
  --cert FILE, --key FILE     client certificate and key for the gateway (TLS)
  -h, --help                  this text; after a command, that command's help
  --version                   the version and the source revision
A gateway on another machine is reached over TLS (without --ca, with the
system's trusted roots); one on this machine over plaintext unless --ca,
--cert or --key is given. ADDR without a port means port 9000. Options given
here override the profile's.

While attached (on a terminal), type Enter ~ . to detach and leave the
session running; Enter ~ ~ sends one "~"; Enter ~ ? shows this list.
Without a terminal on standard input, bytes are passed through unchanged
and the end of standard input stops only the sending.

Output of robots and sessions: one header line, then one line per entry;
columns are separated by two or more blanks and no value contains two blanks
in a row; an empty value is shown as "-". Times are local, ISO-8601.

Exit status: 0 done (for an attach: the shell exited or the session was
closed), 1 error (told on standard error), 2 bad command line, 3 detached,
128+N ended by signal N (SIGINT, SIGTERM, SIGHUP) while attached. exec
exits with the command's status (255: robot-pty failed).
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
