#pragma once
// A link: one TCP connection that a robot opens to HOST:PORT on its side,
// joined to a pair of local descriptors (standard input and output for
// `robot-pty nc`, an accepted socket for `robot-pty forward`), carried by a
// session of its own through the robot's terminal (RemoteShell).
//
// The robot's side is a script of bash built-ins and coreutils
// (RelayScript): it opens the connection with bash's /dev/tcp redirection
// and says so with the runner's end marker (status 0; on failure bash's own
// message and status 1); from then on the terminal carries the bytes as
// they are both ways: `cat` from the connection to the terminal and `cat`
// from the terminal to the connection (the terminal is raw, without echo).
// When the connection's far end closes, the script ends its shell; the
// terminal hangs up, the agent closes the session, and the attach ends
// after the last byte. The client ends a link by closing its session (a
// hang-up ends every process of the script). While the link lives, the
// client changes the window size every few seconds (between two sizes);
// a watchdog in the script ends the link when the size stays the same for
// a minute, so a client killed outright (its session cannot be closed)
// leaves no connection open on the robot.
//
// Bash cannot half-close a TCP connection (no shutdown(2)): the end of the
// local input is not passed on; the link carries the robot's side until
// that side closes. The robot's side closing ends the whole link.
//
// Pure helpers (ParseTarget, RelayScript, ConnectFailureText) have no
// state. A Link is opened and run by one thread; Cancel is for any thread
// (through a Canceller).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cli/exec.h"
#include "cli/gateway_client.h"
#include "cli/remote_shell.h"
#include "rpc/error.h"

namespace rpa::cli {

struct LinkTarget {
  std::string host;          // a name or an address (IPv6 without brackets)
  std::string port;          // decimal, 1 to 65535
  std::string Text() const;  // "host:port", "[::1]:22"
};

// Checks HOST and PORT as given on the command line: a host of letters,
// digits and ".-_:%" (a name, an IPv4 or IPv6 address; "[::1]" loses its
// brackets), a port from 1 to 65535. An error says what is wrong.
rpc::Error ParseTarget(const std::string& host, const std::string& port, LinkTarget* out);

// The robot's side of a link (see above). `token` is the session's runner
// token; every value is quoted.
std::string RelayScript(const std::string& token, const LinkTarget& target);

// What bash said when the connection could not be made, as the reason of
// a client's message: "connection refused", "unknown host", ... (bash's
// own last line when it is none of those known).
std::string ConnectFailureText(std::string_view bashOutput);

// How the window size alternates, and how often, to keep the watchdog of
// the robot's side from ending the link.
inline constexpr unsigned kLinkRows = 24, kLinkCols = 80;
inline constexpr std::chrono::seconds kKeepAliveEvery{10};

struct LinkOutcome {
  enum class Kind {
    kEnded,       // the robot's side closed the connection; everything came
    kLocalEnded,  // the local output could not be written (the reader left)
    kLost,        // the attach failed: gateway or robot gone
    kCancelled,   // Cancel (a signal)
  };
  Kind kind = Kind::kEnded;
  std::string error;  // kLost: why
  uint64_t sent = 0, received = 0;
  bool session_left = false;  // the session could not be closed: close_error says why
  std::string close_error;
  std::string session_id;
};

class Link {
 public:
  // Opens a session on `robot` and has it connect to `target`, within
  // `timeout` (the shell's start and the connect together). The link is
  // registered with `stop` so that Stop() cancels it. The error names the
  // reason (bash's, for a failed connect); the session is closed then.
  static rpc::Error Open(GatewayClient& client, const std::string& robot, const LinkTarget& target,
                         std::chrono::milliseconds timeout, Canceller& stop, std::unique_ptr<Link>* out);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Carries `in` to the robot and the robot's bytes to `out` until the link
  // ends, then closes the session. `in` and `out` stay open (the caller's).
  // The end of `in` stops only the sending (see above); with
  // `quietAfterInputEnd` above zero, the link also ends (as kLocalEnded)
  // once `in` has ended and the robot's side has sent nothing for that
  // long (a client that closed its connection without waiting for more).
  LinkOutcome Run(int in, int out, std::chrono::milliseconds quietAfterInputEnd = std::chrono::milliseconds(0));

 private:
  Link(GatewayClient& client, Canceller& stop, std::unique_ptr<RemoteShell> shell);
  void SendLoop(int in, int wake, uint64_t* sent, std::atomic<bool>* inputEnded);

  GatewayClient& client_;
  Canceller& stop_;
  std::unique_ptr<RemoteShell> shell_;
};

}  // namespace rpa::cli
