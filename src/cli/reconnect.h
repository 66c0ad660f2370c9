#pragma once
// Coming back after a lost link. When the gateway or the robot's tunnel goes
// away during an attach (LinkLost), the session usually lives on: robot-pty
// waits with back-off, asks the robot whether it still has the session, and
// attaches again (the output written meanwhile arrives), until the
// reconnect limit passes. A session the robot no longer lists (its agent
// restarted) is said so. Enter ~ . while waiting detaches; keys typed
// meanwhile are dropped, said once.
//
// Threads: robot-pty's main thread, after an attach has restored the
// terminal. The loop (Reconnect) reaches the gateway, the clock, the keyboard
// and standard error only through a ReconnectWorld, so that its policy can
// be tested with a scripted one; GatewayReconnectWorld is the real one.

#include <chrono>
#include <string>
#include <vector>

#include "cli/attach.h"
#include "cli/away.h"
#include "cli/gateway_client.h"
#include "rpc/error.h"

namespace rpa::cli {

// The wait between tries: 1 s, doubled after each try up to `max_seconds`.
class Backoff {
 public:
  explicit Backoff(int max_seconds) : max_(max_seconds) {}
  // The seconds to wait now; the next call gives twice as many (at most max).
  int Next();
  void Reset() { next_ = 1; }

 private:
  int max_;
  int next_ = 1;
};

// What the reconnect loop does to the world.
class ReconnectWorld {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~ReconnectWorld() = default;
  virtual Clock::time_point Now() = 0;
  // Waits `wait` away from the session, reading the keyboard (WaitAway).
  virtual AwayOutcome Away(std::chrono::milliseconds wait) = 0;
  // The raw ids of the robot's sessions.
  virtual rpc::Error ListSessions(std::vector<std::string>* ids) = 0;
  // The error line of a failed call (DescribeStatus).
  virtual std::string Describe(const rpc::Error& err) = 0;
  // Attaches to the session again, asking its program to redraw.
  virtual AttachOutcome Reattach() = 0;
  // Writes to standard error.
  virtual void Say(const std::string& text) = 0;
  // Tells how the attach ended (ReportAttach); robot-pty's exit status.
  virtual int Report(const AttachOutcome& outcome) = 0;
  // Standard error is a terminal: the status line is redrawn in place.
  virtual bool Tty() = 0;
};

struct ReconnectPolicy {
  std::string robot;        // as the operator named it, for the messages
  std::string session_id;   // raw
  int limit_seconds = 600;  // how long one loss is retried; 0: never
};

// Runs after an attach ended with `first`: unless its link was lost, it is
// reported at once; otherwise the loop above. robot-pty's exit status.
int Reconnect(ReconnectWorld& world, const ReconnectPolicy& policy, AttachOutcome first);

// The world of robot-pty: `client`, the steady clock, standard input and
// standard error.
class GatewayReconnectWorld : public ReconnectWorld {
 public:
  GatewayReconnectWorld(GatewayClient& client, std::string robot, std::string session_id)
      : client_(client), robot_(std::move(robot)), session_id_(std::move(session_id)) {}
  Clock::time_point Now() override { return Clock::now(); }
  AwayOutcome Away(std::chrono::milliseconds wait) override;
  rpc::Error ListSessions(std::vector<std::string>* ids) override;
  std::string Describe(const rpc::Error& err) override;
  AttachOutcome Reattach() override;
  void Say(const std::string& text) override;
  int Report(const AttachOutcome& outcome) override;
  bool Tty() override;

 private:
  GatewayClient& client_;
  const std::string robot_;
  const std::string session_id_;
};

}  // namespace rpa::cli
