#pragma once
// robot-pty exec: one command on one robot (its output, its standard input,
// its exit status), interactively with -t, or on many robots at once.
// Built on RemoteShell, so it needs nothing of a robot but the terminal
// service.

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/gateway_client.h"
#include "cli/options.h"
#include "cli/remote_shell.h"
#include "sync/sync.h"

namespace rpa::cli {

// Ends every registered RemoteShell at once (a signal, Ctrl-C); shells
// registered after Stop() are ended at once. Thread-safe.
class Canceller {
 public:
  void Stop();
  bool stopped() const { return stopped_; }
  // How many times Stop was called (a second Ctrl-C ends a wait too).
  int stops() const { return stops_; }
  // False (and the shell cancelled) when already stopped.
  bool Add(RemoteShell* s);
  void Remove(RemoteShell* s);

 private:
  sync::Mutex mu_;
  std::set<RemoteShell*> shells_ RPA_GUARDED_BY(mu_);
  std::atomic<bool> stopped_{false};
  std::atomic<int> stops_{0};
};

struct ExecRequest {
  std::vector<std::string> argv;
  bool exact = false;  // --argv: each argument as given, not joined for the robot's shell
  std::map<std::string, std::string> env;
  int input_fd = -1;                   // forwarded with its end; -1: the command reads /dev/null (or `input`)
  const std::string* input = nullptr;  // all of its standard input, when not null (many robots)
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  // When the link is lost, a session that may still run is closed once the
  // gateway answers again, tried for connect_timeout; `waiting` is told
  // once when that wait begins (null: nothing told).
  std::function<void(const std::string& session_id)> waiting;
};

struct ExecResult {
  enum class Kind { kDone, kFailed, kStopped };
  Kind kind = Kind::kFailed;
  int status = 0;              // kDone: the command's exit status
  std::string error;           // kFailed: why
  std::string session_id;      // raw; empty when none was made
  bool session_left = false;   // the session could not be closed
  bool output_closed = false;  // the reader of standard output went away (| head)
};

// Runs req.argv on `robot`; each piece of standard output goes to
// `output`, each line of standard error to `errors` (false: stop, the
// output is gone). The session is closed on every way out.
ExecResult ExecOnRobot(GatewayClient& client, const std::string& robot, const ExecRequest& req, Canceller& stop,
                       const std::function<bool(std::string_view)>& output,
                       const std::function<bool(std::string_view)>& errors);

// Reads all of `fd` (exec on many robots sends each the same input); false
// with `*error` set when it cannot, or when it holds more than `limit` bytes.
bool ReadAllInput(int fd, size_t limit, std::string* out, std::string* error);

// The environment of an exec shell: TERM=dumb (no colours, no terminal
// modes), LANG as here, then -e entries.
std::map<std::string, std::string> ExecEnv(const char* lang,
                                           const std::vector<std::pair<std::string, std::string>>& extra);

// The commands, with signals handled and messages printed; robot-pty's exit status.
int RunExec(GatewayClient& client, const Options& o);
int RunExecTty(GatewayClient& client, const Options& o);
int RunFleetExec(GatewayClient& client, const Options& o);

// Splits output into lines, each written as "PREFIX: line\n" through `write`;
// Flush ends a last unterminated line with a newline.
class LinePrefixer {
 public:
  LinePrefixer(std::string prefix, std::function<bool(std::string_view)> write)
      : prefix_(std::move(prefix)), write_(std::move(write)) {}
  bool Feed(std::string_view data);
  bool Flush();

 private:
  std::string prefix_;
  std::function<bool(std::string_view)> write_;
  std::string partial_;
};

// True when `name` matches the glob `pattern`, or one of the comma-separated globs.
bool RobotPatternMatches(const std::string& pattern, const std::string& name);

}  // namespace rpa::cli
