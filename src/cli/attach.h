#pragma once
// One interactive attach to a session: the local terminal in raw mode, the
// keyboard to the robot as DATA (through the escape scanner), the window
// size as WINCH at the start and on every SIGWINCH, the robot's DATA to
// standard output, and a clean end on every way out.
//
// Threads, for the length of RunAttach:
//   main    polls standard input and a wake-up eventfd; the only writer of the call
//   reader  reads the call and writes standard output; the only reader of the call
//   signals reads the signal pipe: SIGINT/SIGTERM/SIGHUP cancel the call (so a
//           main thread blocked in a write of the call returns), SIGWINCH wakes main
// They share only atomics and the grpc::ClientContext, whose TryCancel is
// thread-safe. RunAttach joins both helpers before it returns.

#include <string>

#include "cli/gateway_client.h"

namespace rpa::cli {

struct AttachIo {
  int in = 0;
  int out = 1;
  int err = 2;
  // Reattaching: make a full-screen program repaint what it shows (the
  // robot keeps no screen to send): the window is first sent one row
  // shorter, then, a moment later, at its size, so the program gets two
  // size changes and draws itself again. A shell at its prompt just
  // redraws its line.
  bool redraw = false;
  // Ask the gateway for the session's scroll-back first (the output it kept,
  // also while nobody was attached).
  bool history = false;
  bool view = false;  // watch only: the gateway joins the attach read-only
};

struct AttachOutcome {
  enum class Kind { kEnded, kDetached, kSignalled, kError };
  Kind kind = Kind::kError;
  int signal = 0;          // kSignalled: which
  std::string message;     // kError: what went wrong; kEnded: the robot's reason, or who closed it
  bool link_lost = false;  // kError: the gateway or the robot's tunnel went away (UNAVAILABLE)
};

// Attaches to `session_id` (16 raw bytes) on `robot`. When `io.in` is a
// terminal it runs in raw mode with escapes; otherwise bytes pass unchanged.
// The terminal is restored before this returns, whatever happened.
AttachOutcome RunAttach(GatewayClient& client, const std::string& robot, const std::string& session_id,
                        const AttachIo& io = {});

// The exit status of robot-pty for an outcome, after printing its closing
// line ("[session ended]", "[detached ...]" or the error) to `errFd`.
int ReportAttach(const AttachOutcome& o, const std::string& robot, const std::string& session_id, int errFd);

}  // namespace rpa::cli
