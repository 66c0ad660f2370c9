#pragma once
// The keyboard side of an interactive session, the same for attach and
// exec -t: standard input to the robot (through the escape scanner when it
// is a terminal: Enter ~ . leaves, Enter ~ ? shows the escapes) and the
// window size again after every SIGWINCH, until the far end is over, a
// signal came or the operator left. Reading the robot's output is the
// caller's, on a thread of its own that wakes this loop when it ends.
//
// Threads: RunTerminalLoop runs on the caller's thread and is the only one
// to call `send` and `resize`; other threads only set `winch`, make `over`
// true and signal `wake` after either.

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/gateway_client.h"
#include "cli/terminal.h"

namespace rpa::cli {

struct TerminalLoop {
  int in = 0;                 // what the operator types
  std::vector<int> size_fds;  // the terminal whose size is sent (TerminalSize)
  int err = 2;                // where the escapes' help goes
  bool interactive = false;   // `in` is a terminal (in raw mode): escapes apply
  const EventFd* wake = nullptr;
  std::atomic<bool>* winch = nullptr;  // set on SIGWINCH
  std::function<bool()> over;          // true ends the loop; checked after every wake-up
  // Sends typed bytes; false when the call takes no more: the loop then
  // stops reading input and waits for `over`.
  std::function<bool(std::string_view)> send;
  std::function<void(WindowSize)> resize;  // sends the window's size
  // Nonzero: the caller has just sent a window one row off to make a
  // full-screen program redraw; the real size follows after this pause (or
  // at once at a SIGWINCH), and keys typed meanwhile wait until it is sent,
  // so the program sees both size changes before them.
  std::chrono::milliseconds redraw_pause{0};
};

struct TerminalLoopEnd {
  bool detached = false;  // Enter ~ .
  std::string error;      // the loop itself failed (its poll)
};

// Runs until loop.over() or a detach. End of input stops the reading only:
// output goes on until the session or the link ends (a pipe's "exit" may
// still be on its way).
TerminalLoopEnd RunTerminalLoop(const TerminalLoop& loop);

}  // namespace rpa::cli
