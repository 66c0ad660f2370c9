// robot-pty: the operator's command-line client. Parses the command line,
// connects to the gateway and runs one command; see UsageText() for the
// commands, options, output format and exit statuses.

#include <grpc/support/log.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "cli/attach.h"
#include "cli/away.h"
#include "cli/copy.h"
#include "cli/enrol_commands.h"
#include "cli/exec.h"
#include "cli/forward.h"
#include "cli/gateway_client.h"
#include "cli/options.h"
#include "cli/profile.h"
#include "cli/reconnect.h"
#include "cli/session_id.h"
#include "cli/status_text.h"
#include "cli/table.h"
#include "cli/terminal.h"

namespace rpa::cli {
extern const char* const kVersionText;  // generated from the build (version.cmake)
}

namespace {

using namespace rpa::cli;

int Fail(const std::string& msg) {
  std::cerr << "robot-pty: " << msg << "\n";
  return kExitError;
}

int FailCall(const rpa::rpc::Error& err, const GatewayClient& client) {
  if (!err) return kExitOk;
  if (const auto* st = err.status()) return Fail(DescribeStatus(st->code, st->message, client.Target(), false));
  return Fail(err.Text());
}

// The session whose id starts with `prefix`, from the robot's list.
rpa::rpc::Error ResolveSession(GatewayClient& client, const std::string& robot, const std::string& prefix,
                               std::string* id) {
  std::vector<robot_pty::Session> sessions;
  if (auto err = client.ListSessions(robot, &sessions)) return err;
  std::vector<std::string> ids;
  for (const auto& s : sessions) ids.push_back(s.sessionid());
  SessionMatch m = MatchSessionPrefix(ids, prefix);
  if (!m.error.empty()) return rpa::rpc::Error::Plain(m.error + " on robot " + robot);
  *id = m.id;
  return {};
}

// The literal start of a glob: what the gateway can filter by itself.
std::string GlobPrefix(const std::string& pattern) {
  size_t at = pattern.find_first_of("*?[\\,");
  return pattern.substr(0, at);
}

bool RobotMatches(const Options& o, const robot_pty::gateway::v1::Robot& r) {
  return o.pattern.empty() || RobotPatternMatches(o.pattern, r.name()) ||
         RobotPatternMatches(o.pattern, r.machine_id());
}

int ListRobots(GatewayClient& client, const Options& o) {
  std::vector<robot_pty::gateway::v1::Robot> all, robots;
  int total = 0;
  if (auto err = client.ListRobots(&all, GlobPrefix(o.pattern), &total, o.labels)) return FailCall(err, client);
  for (const auto& r : all)
    if (RobotMatches(o, r)) robots.push_back(r);
  if (o.json) {
    for (const auto& r : robots) std::cout << RobotJson(r) << "\n";
  } else {
    std::cout << FormatRobots(robots);
  }
  std::cout << std::flush;
  std::cerr << robots.size() << (robots.size() == 1 ? " robot" : " robots")
            << (o.pattern.empty() ? "" : " matching \"" + o.pattern + "\"") << "\n";
  return kExitOk;
}

// The robots now, then each one that comes or goes, until interrupted.
int WatchRobots(GatewayClient& client, const Options& o) {
  using robot_pty::gateway::v1::RobotEvent;
  auto ctx = client.NewContext("", false);
  robot_pty::gateway::v1::WatchRobotsRequest req;
  req.set_prefix(GlobPrefix(o.pattern));
  for (const auto& [k, v] : o.labels) (*req.mutable_labels())[k] = v;
  auto stream = client.Gw().WatchRobots(ctx.get(), req);
  RobotEvent ev;
  while (stream->Read(&ev)) {
    if (ev.kind() == RobotEvent::SNAPSHOT_DONE) {
      if (!o.json) std::cerr << "[watching; Ctrl-C ends]\n";
      continue;
    }
    if (!RobotMatches(o, ev.robot())) continue;
    const char* kind = ev.kind() == RobotEvent::CONNECTED      ? "connected"
                       : ev.kind() == RobotEvent::DISCONNECTED ? "disconnected"
                                                               : "unknown";
    if (o.json) {
      std::string j = RobotJson(ev.robot());
      std::cout << "{\"event\":\"" << kind << "\"," << j.substr(1) << "\n" << std::flush;
    } else {
      std::string when = ev.has_time() ? LocalIsoTime(ev.time().seconds()) : "-";
      std::cout << (ev.kind() == RobotEvent::CONNECTED ? "+ " : "- ") << when << "  "
                << CellText(ev.robot().machine_id()) << "  " << CellText(ev.robot().name()) << "  "
                << CellText(ev.robot().peer()) << "\n"
                << std::flush;
    }
  }
  return FailCall(StatusError(stream->Finish()), client);
}

// An attach whose link was lost comes back (reconnect.h); Ctrl-C while
// waiting ends robot-pty (the terminal is already restored).
int AttachReconnecting(GatewayClient& client, const Options& o, const std::string& id, AttachOutcome out) {
  GatewayReconnectWorld world(client, o.robot, id);
  return Reconnect(world, {o.robot, id, o.reconnect_limit}, std::move(out));
}

// A ROBOT that may be the start of a machine id (hex digits, shorter than
// one): the machine id, when exactly one connected robot's starts with it
// and no robot has it as its name; otherwise `robot` as given (the gateway
// then says what it knows).
std::string MachineIdFromPrefix(GatewayClient& client, const std::string& robot) {
  if (robot.size() < 4 || robot.size() >= 32 || robot.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return robot;
  }
  std::vector<robot_pty::gateway::v1::Robot> robots;
  if (client.ListRobots(&robots, robot)) return robot;
  std::string found;
  for (const auto& r : robots) {
    if (r.name() == robot) return robot;
    if (r.machine_id().rfind(robot, 0) == 0) {
      if (!found.empty() && found != r.machine_id()) return robot;  // ambiguous
      found = r.machine_id();
    }
  }
  return found.empty() ? robot : found;
}

int Run(Options o) {
  const bool exec = o.command == Command::kExec;
  if (!o.robot.empty() && !ValidMetadataValue(o.robot)) {
    Fail("\"" + o.robot + "\" is not a robot name or machine id (printable characters only)");
    return exec ? kExitExecError : kExitError;
  }
  std::unique_ptr<GatewayClient> client;
  if (auto err = GatewayClient::Open(o, &client)) {
    Fail(err.Text());
    return exec ? kExitExecError : kExitError;
  }
  if (!o.robot.empty()) o.robot = MachineIdFromPrefix(*client, o.robot);

  switch (o.command) {
    case Command::kRobots:
      return o.watch ? WatchRobots(*client, o) : ListRobots(*client, o);
    case Command::kSessions: {
      std::vector<robot_pty::Session> sessions;
      if (auto err = client->ListSessions(o.robot, &sessions)) return FailCall(err, *client);
      // A gateway without the call (older) lists no attachments.
      robot_pty::gateway::v1::ListAttachmentsResponse attached;
      const auto* att = client->ListAttachments(o.robot, &attached) ? nullptr : &attached;
      if (o.json) {
        for (const auto& s : sessions) std::cout << SessionJson(s, att) << "\n";
      } else {
        std::cout << FormatSessions(sessions, att);
      }
      std::cout << std::flush;
      return kExitOk;
    }
    case Command::kClose: {
      std::string id;
      if (auto err = ResolveSession(*client, o.robot, o.session, &id)) return FailCall(err, *client);
      if (auto err = client->CloseSession(o.robot, id)) return FailCall(err, *client);
      std::cerr << "[session " << SessionIdText(id) << " closed]\n";
      return kExitOk;
    }
    case Command::kAttach: {
      std::string id;
      if (auto err = ResolveSession(*client, o.robot, o.session, &id)) return FailCall(err, *client);
      AttachIo io;
      io.redraw = true;
      io.history = o.history;
      io.view = o.view;
      return AttachReconnecting(*client, o, id, RunAttach(*client, o.robot, id, io));
    }
    case Command::kShell: {
      auto env = ShellEnv(std::getenv("TERM"), std::getenv("LANG"), o.env);
      std::string id;
      auto win = TerminalSize({STDIN_FILENO, STDOUT_FILENO});
      if (auto err = client->CreateSession(o.robot, env, win, &id)) return FailCall(err, *client);
      return AttachReconnecting(*client, o, id, RunAttach(*client, o.robot, id));
    }
    case Command::kExec:
      client->SetCallTimeout(std::chrono::seconds(o.connect_timeout));
      if (o.Fleet()) return RunFleetExec(*client, o);
      return RunExec(*client, o);
    case Command::kCp:
      client->SetCallTimeout(std::chrono::seconds(o.connect_timeout));
      return RunCopy(*client, o);
    case Command::kNc:
      client->SetCallTimeout(std::chrono::seconds(o.connect_timeout));
      return RunNc(*client, o);
    case Command::kForward:
      client->SetCallTimeout(std::chrono::seconds(o.connect_timeout));
      return RunForward(*client, o);
    case Command::kNone:
      break;
  }
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output shows as EPIPE on write, not as a silent death.
  ::signal(SIGPIPE, SIG_IGN);
  // gRPC's own lines ("Handshake failed ...", one per dial) are not ours to
  // print: the failed call's status says what went wrong, once.
  gpr_set_log_function([](gpr_log_func_args*) {});
  std::vector<std::string> args(argv + 1, argv + argc);
  // tokens ..., robots revoke ...: enrol_commands.h.
  EnrolCommand enrol;
  if (auto err = ParseEnrolCommand(args, &enrol)) {
    std::cerr << "robot-pty: " << err.Text() << " (see: robot-pty tokens -h)\n";
    return kExitUsage;
  }
  if (enrol.kind != EnrolCommand::Kind::kNone) {
    if (enrol.help) {
      std::cout << EnrolCommandHelp(enrol.kind == EnrolCommand::Kind::kRevokeRobot);
      return kExitOk;
    }
    return RunEnrolCommand(enrol, std::getenv("ROBOT_PTY_GATEWAY"));
  }
  ParseResult p = ParseArgs(args, std::getenv("ROBOT_PTY_GATEWAY"));
  if (p.options.help && p.error.empty()) {
    std::cout << CommandHelp(p.options.command);
    return kExitOk;
  }
  if (p.options.version) {
    std::cout << kVersionText << "\n";
    return kExitOk;
  }
  if (!p.error.empty()) {
    // One line and where to read more, not the whole usage.
    std::string cmd = p.options.command == Command::kNone ? "" : std::string(CommandName(p.options.command)) + " ";
    std::cerr << "robot-pty: " << p.error << " (see: robot-pty " << cmd << "-h)\n";
    return kExitUsage;
  }
  Options o = p.options;
  if (auto err = ApplyProfile(ConfigPath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")),
                              std::getenv("ROBOT_PTY_PROFILE"), std::getenv("HOME"), &o))
    return Fail(err.Text());
  return Run(o);
}
