#include "cli/reconnect.h"

#include <unistd.h>

#include <algorithm>

#include "cli/options.h"
#include "cli/session_id.h"
#include "cli/status_text.h"
#include "cli/terminal.h"

namespace rpa::cli {

int Backoff::Next() {
  const int now = std::min(next_, max_);
  next_ = std::min(next_ * 2, max_);
  return now;
}

int Reconnect(ReconnectWorld& world, const ReconnectPolicy& policy, AttachOutcome out) {
  const std::string& id = policy.session_id;
  const bool tty = world.Tty();
  auto since = world.Now();
  Backoff backoff(10);
  bool told = false;  // the loss is told once; then only the status line moves
  bool dropped_told = false;
  while (out.kind == AttachOutcome::Kind::kError && out.link_lost && policy.limit_seconds > 0) {
    if (world.Now() - since > std::chrono::seconds(policy.limit_seconds)) {
      world.Say("robot-pty: gave up reconnecting after " + std::to_string(policy.limit_seconds) +
                " s; the session may live on: robot-pty attach " + policy.robot + " " + ShortSessionId(id) + "\n");
      return kExitError;
    }
    if (!told) world.Say("[" + out.message + "]\n");
    told = true;
    // Keys typed meanwhile are read and dropped (said once), never kept
    // for the shell; Enter ~ . detaches at once.
    for (int left = backoff.Next(); left > 0; --left) {
      std::string line = "reconnecting to " + policy.robot + "\u2026 " + std::to_string(left) + " s";
      world.Say(tty ? "\r\033[K" + line : line + "\n");
      const AwayOutcome away = world.Away(std::chrono::seconds(1));
      if (away.detach) {
        if (tty) world.Say("\r\033[K");
        return world.Report(AttachOutcome{AttachOutcome::Kind::kDetached, 0, {}, false});
      }
      if (away.dropped && !dropped_told) {
        dropped_told = true;
        world.Say(std::string(tty ? "\r\033[K" : "") + "[typed while away: dropped, not sent; Enter ~ . detaches]\n");
      }
    }
    if (tty) world.Say("\r\033[K");
    std::vector<std::string> sessions;
    if (auto err = world.ListSessions(&sessions)) {
      out.message = world.Describe(err);
      out.link_lost = LinkLost(err);
      continue;
    }
    if (std::find(sessions.begin(), sessions.end(), id) == sessions.end()) {
      world.Say("robot-pty: session " + SessionIdText(id) +
                " is gone: the robot no longer has it "
                "(its agent restarted, or the shell ended while we were away)\n");
      return kExitError;
    }
    world.Say("[reconnected to " + policy.robot + "]\r\n");
    out = world.Reattach();
    since = world.Now();
    backoff.Reset();
    told = false;
  }
  return world.Report(out);
}

AwayOutcome GatewayReconnectWorld::Away(std::chrono::milliseconds wait) { return WaitAway(STDIN_FILENO, wait); }

rpc::Error GatewayReconnectWorld::ListSessions(std::vector<std::string>* ids) {
  std::vector<robot_pty::Session> sessions;
  if (auto err = client_.ListSessions(robot_, &sessions)) return err;
  for (const auto& s : sessions) ids->push_back(s.sessionid());
  return {};
}

std::string GatewayReconnectWorld::Describe(const rpc::Error& err) {
  const auto* st = err.status();
  return st != nullptr ? DescribeStatus(st->code, st->message, client_.Target(), false) : err.Text();
}

AttachOutcome GatewayReconnectWorld::Reattach() {
  AttachIo io;
  io.redraw = true;
  return RunAttach(client_, robot_, session_id_, io);
}

void GatewayReconnectWorld::Say(const std::string& text) { WriteAll(STDERR_FILENO, text); }

int GatewayReconnectWorld::Report(const AttachOutcome& outcome) {
  return ReportAttach(outcome, robot_, session_id_, STDERR_FILENO);
}

bool GatewayReconnectWorld::Tty() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace rpa::cli
