#pragma once
// The keyboard while an attach is away (the client waits to reconnect): what
// is typed is read at once and never kept for later, so nothing typed into
// "reconnecting…" reaches the shell once it is back; Enter ~ . detaches at
// once. The terminal is switched to read key by key without echo for the
// wait (its signal keys still work: Ctrl-C ends robot-pty) and restored.
//
// Threads: the caller's only; no state beyond one call.

#include <chrono>

namespace rpa::cli {

struct AwayOutcome {
  bool detach = false;   // Enter ~ . (or ~ . as the first keys) was typed
  bool dropped = false;  // other keys were typed, and dropped
};

// Waits `wait`, reading `inFd` (when it is a terminal; otherwise it just
// waits and leaves the input alone).
AwayOutcome WaitAway(int inFd, std::chrono::milliseconds wait);

}  // namespace rpa::cli
