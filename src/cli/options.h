#pragma once
// Command line of robot-pty, the operator's client: global options, the
// command and its arguments, and the usage texts. Pure functions; no I/O.
//
//   robot-pty [OPTIONS] robots [PATTERN] [--json] [--watch]
//   robot-pty [OPTIONS] sessions ROBOT [--json]
//   robot-pty [OPTIONS] shell ROBOT [-e NAME=VALUE]...
//   robot-pty [OPTIONS] attach ROBOT SESSION
//   robot-pty [OPTIONS] close ROBOT SESSION
//   robot-pty [OPTIONS] exec [-t] [-e NAME=VALUE]... ROBOT [--] COMMAND [ARGS...]
//   robot-pty [OPTIONS] exec (--robots PATTERN | --all) [--parallel N] [--output-dir DIR] -- COMMAND [ARGS...]
//   robot-pty [OPTIONS] cp [-r] SRC DST          (ROBOT:PATH on one side)
//   robot-pty [OPTIONS] nc ROBOT HOST PORT
//   robot-pty [OPTIONS] forward ROBOT [BIND:]LOCALPORT:HOST:PORT...
//   robot-pty help [COMMAND]
//
// Options may stand before or after the command (for exec: before the
// command to run); "--" ends them.

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace rpa::cli {

enum class Command { kNone, kRobots, kSessions, kShell, kAttach, kClose, kExec, kCp, kNc, kForward };

// Exit statuses of robot-pty.
inline constexpr int kExitOk = 0;        // done; for an attach: the shell exited or the session was closed
inline constexpr int kExitError = 1;     // an error, told on standard error
inline constexpr int kExitUsage = 2;     // bad command line
inline constexpr int kExitDetached = 3;  // detached with "~."; the session goes on
// Ended by SIGINT, SIGTERM or SIGHUP during an attach: 128 + the signal
// number, as shells report it; the session goes on.
// exec exits with the command's status; its own failures are 255, as ssh's.
inline constexpr int kExitExecError = 255;

inline constexpr const char* kDefaultGateway = "127.0.0.1:9000";

struct Options {
  bool help = false;
  bool version = false;
  std::string gateway = kDefaultGateway;
  bool gateway_set = false;  // by --gateway or ROBOT_PTY_GATEWAY (a profile does not override it)
  std::string profile;       // --profile NAME
  std::string token_file;
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  Command command = Command::kNone;
  std::string robot;
  std::string session;                                   // an id or a unique prefix of one
  std::vector<std::pair<std::string, std::string>> env;  // -e, in order

  // robots / sessions
  std::string pattern;  // robots PATTERN: a glob on name or machine id
  bool json = false;
  bool watch = false;

  // exec
  std::vector<std::string> argv;  // the command and its arguments
  bool tty = false;               // -t
  std::string robots;             // --robots PATTERN
  bool all_robots = false;        // --all
  int parallel = 8;
  std::string output_dir;
  int connect_timeout = 30;                   // seconds, for the set-up of exec, cp, nc and forward's links
  int reconnect_limit = 600;                  // seconds an attach keeps trying to come back; 0: never
  bool history = false;                       // attach --history: the gateway's scroll-back first
  bool view = false;                          // attach --view: watch only (the gateway drops what is typed)
  std::map<std::string, std::string> labels;  // robots -l KEY=VALUE: only robots with these labels
  bool exact_argv = false;                    // exec --argv: each argument exactly, not joined for the robot's shell
  bool no_stdin = false;                      // exec -n: the command reads /dev/null

  // cp
  bool recursive = false;
  std::string src, dst;

  // nc HOST PORT; forward's [BIND:]LOCALPORT:HOST:PORT rules (checked by forward.h)
  std::string host, port;
  std::vector<std::string> forwards;

  bool UsesTls() const { return !ca_file.empty() || !cert_file.empty() || !key_file.empty(); }
  bool Fleet() const { return all_robots || !robots.empty(); }
};

struct ParseResult {
  Options options;
  std::string error;  // empty when the command line is good
};

// `args` excludes the program name. `gatewayEnv` is the value of
// ROBOT_PTY_GATEWAY, or null when unset; --gateway wins over it.
ParseResult ParseArgs(const std::vector<std::string>& args, const char* gatewayEnv);

// The whole usage text, ending in a newline.
std::string UsageText();
// The help of one command (its synopsis, what it does, its options); the
// whole usage for kNone.
std::string CommandHelp(Command c);
// "robots", "exec", ...
const char* CommandName(Command c);

// The environment of a new shell: TERM and LANG as the operator has them
// (null: unset), then the -e entries, a later entry overriding an earlier.
std::map<std::string, std::string> ShellEnv(const char* term, const char* lang,
                                            const std::vector<std::pair<std::string, std::string>>& extra);

}  // namespace rpa::cli
