#include "cli/exec.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "cli/reconnect.h"
#include "cli/session_id.h"
#include "cli/status_text.h"
#include "cli/table.h"
#include "cli/terminal.h"
#include "cli/terminal_loop.h"
#include "sys/fd.h"

namespace rpa::cli {
namespace {

using Clock = std::chrono::steady_clock;

std::string CloseHint(const std::string& robot, const std::string& id) {
  return "session " + SessionIdText(id) + " may still be running; end it with: robot-pty close " + robot + " " +
         ShortSessionId(id);
}

}  // namespace

void Canceller::Stop() {
  sync::MutexLock lock(mu_);
  stopped_ = true;
  ++stops_;
  for (auto* s : shells_) s->Cancel();
}

bool Canceller::Add(RemoteShell* s) {
  sync::MutexLock lock(mu_);
  if (stopped_) {
    s->Cancel();
    return false;
  }
  shells_.insert(s);
  return true;
}

void Canceller::Remove(RemoteShell* s) {
  sync::MutexLock lock(mu_);
  shells_.erase(s);
}

std::map<std::string, std::string> ExecEnv(const char* lang,
                                           const std::vector<std::pair<std::string, std::string>>& extra) {
  return ShellEnv("dumb", lang, extra);
}

bool ReadAllInput(int fd, size_t limit, std::string* out, std::string* error) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::string("cannot read standard input: ") + std::strerror(errno);
      return false;
    }
    if (n == 0) return true;
    if (out->size() + static_cast<size_t>(n) > limit) {
      *error = "standard input holds more than " + std::to_string(limit >> 20) +
               " MiB; every robot would get all of it (give a file with cp, or -n for none)";
      return false;
    }
    out->append(buf, static_cast<size_t>(n));
  }
}

ExecResult ExecOnRobot(GatewayClient& client, const std::string& robot, const ExecRequest& req, Canceller& stop,
                       const std::function<bool(std::string_view)>& output,
                       const std::function<bool(std::string_view)>& errors) {
  ExecResult res;
  if (stop.stopped()) {
    res.kind = ExecResult::Kind::kStopped;
    return res;
  }
  RemoteShellOptions ro;
  ro.env = req.env;
  ro.ready_timeout = req.connect_timeout;
  ro.bare_end = true;
  std::unique_ptr<RemoteShell> shell;
  if (auto err = RemoteShell::Open(client, robot, ro, &shell)) {
    res.kind = stop.stopped() ? ExecResult::Kind::kStopped : ExecResult::Kind::kFailed;
    const auto* st = err.status();
    res.error = st != nullptr ? DescribeStatus(st->code, st->message, client.Target(), false) : err.Text();
    return res;
  }
  res.session_id = shell->SessionId();
  struct Unregister {
    Canceller& c;
    RemoteShell* s;
    ~Unregister() { c.Remove(s); }
  } unregister{stop, shell.get()};
  if (!stop.Add(shell.get())) {
    res.kind = ExecResult::Kind::kStopped;
    return res;
  }

  const bool withInput = req.input_fd >= 0 || req.input != nullptr;
  bool started = !shell->RunScript(ExecScript(shell->Token(), ExecCommandLine(req.argv, req.exact), withInput, false));

  EventFd inputDone;
  std::thread input;
  if (started && req.input != nullptr) {
    input = std::thread([&] {
      std::string_view rest(*req.input);
      while (!rest.empty()) {
        const size_t n = std::min<size_t>(rest.size(), 64 * 1024);
        if (shell->Send(InputChunk(rest.substr(0, n)))) return;
        rest.remove_prefix(n);
      }
      // A send that fails means the attach is over: the reader's Next sees
      // the end and Failure() tells why.
      (void)shell->Send(InputEnd());
    });
  } else if (started && req.input_fd >= 0) {
    input = std::thread([&] {
      std::string buf(64 * 1024, '\0');
      for (;;) {
        pollfd p[2] = {{req.input_fd, POLLIN, 0}, {inputDone.fd(), POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (p[1].revents != 0) return;
        ssize_t n = ::read(req.input_fd, buf.data(), buf.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
          (void)shell->Send(InputEnd());  // a failure shows in the reader's Next (the attach is over)
          return;
        }
        if (shell->Send(InputChunk(std::string_view(buf.data(), static_cast<size_t>(n))))) return;
      }
    });
  }

  bool ended = false, outputGone = false;
  RemoteShell::Piece piece;
  while (started && shell->Next(&piece)) {
    if (piece.kind == RemoteShell::Piece::Kind::kEnd) {
      res.status = piece.status;
      ended = true;
      break;
    }
    if (!(piece.kind == RemoteShell::Piece::Kind::kError ? errors : output)(piece.bytes)) {
      outputGone = true;
      break;
    }
  }
  inputDone.Signal();
  shell->Cancel();
  if (input.joinable()) input.join();

  rpc::Error why;
  if (!ended && !outputGone && !stop.stopped()) why = shell->Failure();
  rpc::Error closeErr = shell->Close();
  // The gateway or the robot's tunnel is gone: the command may run on
  // until its session is closed, so try again until the link is back.
  if (closeErr && !ended && LinkLost(closeErr)) {
    if (req.waiting) req.waiting(res.session_id);
    const auto until = Clock::now() + req.connect_timeout;
    const int stops = stop.stops();  // a signal from here on ends the wait
    Backoff backoff(5);
    while (closeErr && LinkLost(closeErr) && Clock::now() < until) {
      const auto next = Clock::now() + std::chrono::seconds(backoff.Next());
      while (Clock::now() < next && stop.stops() == stops) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (stop.stops() != stops) break;
      closeErr = client.CloseSession(robot, res.session_id);
    }
  }
  if (ended) {
    res.kind = ExecResult::Kind::kDone;
  } else if (stop.stopped()) {
    res.kind = ExecResult::Kind::kStopped;
  } else {
    res.kind = ExecResult::Kind::kFailed;
    res.error = outputGone ? "standard output closed" : (why ? why.Text() : "the command's session ended");
    res.output_closed = outputGone;
  }
  // A session that could not be closed is left only when the shell may
  // still run: the robot says it is gone once it ended by itself.
  if (closeErr && res.kind != ExecResult::Kind::kDone) {
    std::vector<robot_pty::Session> left;
    if (client.ListSessions(robot, &left)) {
      res.session_left = true;
    } else {
      for (const auto& s : left) res.session_left = res.session_left || s.sessionid() == res.session_id;
    }
  }
  return res;
}

int RunExec(GatewayClient& client, const Options& o) {
  if (o.tty) return RunExecTty(client, o);
  SignalPipe sigs;
  if (auto err = sigs.Install({SIGINT, SIGTERM, SIGHUP})) {
    WriteAll(STDERR_FILENO, "robot-pty: " + err.Text() + "\n");
    return kExitExecError;
  }
  Canceller stop;
  SignalWatch watch(sigs, [&](int) { stop.Stop(); });
  ExecRequest req;
  req.argv = o.argv;
  req.exact = o.exact_argv;
  req.env = ExecEnv(std::getenv("LANG"), o.env);
  req.input_fd = o.no_stdin || ::isatty(STDIN_FILENO) == 1 ? -1 : STDIN_FILENO;
  req.connect_timeout = std::chrono::seconds(o.connect_timeout);
  // Our own lines start on a line of their own, after output that did not
  // end one, when both go to the same terminal.
  std::atomic<bool> midLine{false};
  const bool sameTerminal = ::isatty(STDOUT_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1;
  auto say = [&](const std::string& line) {
    WriteAll(STDERR_FILENO, (sameTerminal && midLine.exchange(false) ? "\n" : "") + line);
  };
  req.waiting = [&](const std::string& id) {
    say("[robot-pty: link lost; closing session " + ShortSessionId(id) + " once the gateway answers again]\n");
  };
  ExecResult r = ExecOnRobot(
      client, o.robot, req, stop,
      [&](std::string_view b) {
        if (!b.empty()) midLine = b.back() != '\n';
        return WriteAll(STDOUT_FILENO, b);
      },
      [&](std::string_view b) { return WriteAll(STDERR_FILENO, b); });
  std::string left = r.session_left ? "; " + CloseHint(o.robot, r.session_id) : "";
  // A reader that went away (| head) ends us quietly, as it ends any
  // program of a pipeline (its session is closed).
  if (r.kind == ExecResult::Kind::kFailed && r.output_closed && !r.session_left) return 128 + SIGPIPE;
  switch (r.kind) {
    case ExecResult::Kind::kDone:
      return r.status;
    case ExecResult::Kind::kStopped: {
      int sig = watch.signal();
      say("[" + std::string(strsignal(sig)) + (r.session_left ? left : "; command ended") + "]\n");
      return 128 + sig;
    }
    case ExecResult::Kind::kFailed:
      break;
  }
  say("robot-pty: " + o.robot + ": " + r.error + left + "\n");
  return kExitExecError;
}

int RunExecTty(GatewayClient& client, const Options& o) {
  const int in = STDIN_FILENO, out = STDOUT_FILENO;
  const bool interactive = ::isatty(in) == 1;
  SignalPipe sigs;
  if (auto err = sigs.Install({SIGINT, SIGTERM, SIGHUP, SIGWINCH})) {
    WriteAll(STDERR_FILENO, "robot-pty: " + err.Text() + "\n");
    return kExitExecError;
  }
  Canceller stop;
  EventFd wake;
  std::atomic<bool> winch{false};
  SignalWatch watch(sigs, [&](int sig) {
    if (sig == SIGWINCH) {
      winch = true;
    } else {
      stop.Stop();
    }
    wake.Signal();
  });

  RemoteShellOptions ro;
  ro.env = ShellEnv(std::getenv("TERM"), std::getenv("LANG"), o.env);
  ro.win = TerminalSize({in, out});
  ro.tty = true;
  ro.ready_timeout = std::chrono::seconds(o.connect_timeout);
  std::unique_ptr<RemoteShell> shell;
  if (auto err = RemoteShell::Open(client, o.robot, ro, &shell)) {
    WriteAll(STDERR_FILENO, "robot-pty: " + o.robot + ": " + err.Text() + "\n");
    return kExitExecError;
  }
  struct Unregister {
    Canceller& c;
    RemoteShell* s;
    ~Unregister() { c.Remove(s); }
  } unregister{stop, shell.get()};
  stop.Add(shell.get());

  RawMode raw;
  // A terminal that refuses raw mode still carries the command, with the
  // local line editing and echo on top (as before this was checked).
  if (interactive) (void)raw.Enter(in);
  std::atomic<bool> ended{false}, over{false};
  std::atomic<int> status{0};
  if (auto err = shell->RunScript(ExecScript(shell->Token(), ExecCommandLine(o.argv, o.exact_argv), false, true)))
    over = true;
  TerminalModes modes;  // the reader's until it is joined
  std::thread reader([&] {
    RemoteShell::Piece p;
    while (shell->Next(&p)) {
      if (p.kind == RemoteShell::Piece::Kind::kEnd) {
        status = p.status;
        ended = true;
        break;
      }
      if (interactive) modes.Feed(p.bytes);
      if (!WriteAll(out, p.bytes)) break;
    }
    over = true;
    wake.Signal();
  });

  TerminalLoop loop;
  loop.in = in;
  loop.size_fds = {in, out};
  loop.interactive = interactive;
  loop.wake = &wake;
  loop.winch = &winch;
  loop.over = [&] { return over.load() || stop.stopped(); };
  loop.send = [&](std::string_view data) {
    (void)shell->Send(data);  // a failure ends the attach: the reader sees it and ends the loop
    return true;
  };
  // As above: a failed send ends the attach, which the reader then sees.
  loop.resize = [&](WindowSize w) { (void)shell->SendWinch(w); };
  // A loop ended by a failed poll tells the session's state, below.
  const bool detached = RunTerminalLoop(loop).detached;
  shell->Cancel();
  reader.join();
  rpc::Error why = ended || detached || stop.stopped() ? rpc::Error() : shell->Failure();
  // The outcome is the command's; a session whose close failed ends by
  // itself once its runner has been idle two minutes.
  (void)shell->Close();
  raw.Restore();
  if (interactive) WriteAll(out, modes.Reset());
  if (ended) return status;
  if (int sig = watch.signal()) {
    WriteAll(STDERR_FILENO, "[" + std::string(strsignal(sig)) + "; command ended]\n");
    return 128 + sig;
  }
  if (detached) {
    WriteAll(STDERR_FILENO, "[left the command; its session is closed]\n");
    return kExitExecError;
  }
  WriteAll(STDERR_FILENO, "robot-pty: " + o.robot + ": " + (why ? why.Text() : "the session ended") + "\n");
  return kExitExecError;
}

// ---- many robots

bool LinePrefixer::Feed(std::string_view data) {
  partial_.append(data);
  size_t start = 0;
  std::string lines;
  for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1)
    lines += prefix_ + ": " + partial_.substr(start, nl + 1 - start);
  partial_.erase(0, start);
  return lines.empty() || write_(lines);
}

bool LinePrefixer::Flush() {
  if (partial_.empty()) return true;
  std::string line = prefix_ + ": " + partial_ + "\n";
  partial_.clear();
  return write_(line);
}

bool RobotPatternMatches(const std::string& pattern, const std::string& name) {
  size_t start = 0;
  for (;;) {
    size_t comma = pattern.find(',', start);
    std::string one = pattern.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!one.empty() && ::fnmatch(one.c_str(), name.c_str(), 0) == 0) return true;
    if (comma == std::string::npos) return false;
    start = comma + 1;
  }
}

namespace {

bool HasGlob(const std::string& s) { return s.find_first_of("*?[") != std::string::npos; }

// A file name for a robot's output: its name with anything but letters,
// digits, '-', '_' and '.' replaced, never "." or "..".
std::string OutputFileName(const std::string& name) {
  std::string f;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    f += ok ? c : '_';
  }
  if (f.empty() || f[0] == '.') f = "_" + f;
  return f;
}

std::string Seconds(Clock::duration d) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f s", std::chrono::duration<double>(d).count());
  return b;
}

}  // namespace

int RunFleetExec(GatewayClient& client, const Options& o) {
  struct Target {
    std::string id, name;  // the call goes to the machine id (unique)
    std::string status = "not run";
    bool ok = false;
    Clock::duration took{};
  };
  std::vector<robot_pty::gateway::v1::Robot> robots;
  if (auto err = client.ListRobots(&robots)) {
    WriteAll(STDERR_FILENO, "robot-pty: cannot list the robots: " + err.Text() + "\n");
    return kExitError;
  }
  std::vector<Target> targets;
  for (const auto& r : robots) {
    if (!o.all_robots && !RobotPatternMatches(o.robots, r.name()) && !RobotPatternMatches(o.robots, r.machine_id()))
      continue;
    if (!ValidMetadataValue(r.machine_id())) continue;
    targets.push_back({r.machine_id(), r.name().empty() ? r.machine_id() : CellText(r.name())});
  }
  // Robots named plainly (no glob) that are not connected are reported.
  if (!o.all_robots) {
    size_t start = 0;
    for (;;) {
      size_t comma = o.robots.find(',', start);
      std::string one = o.robots.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      bool found = false;
      for (const auto& r : robots) found = found || r.name() == one || r.machine_id() == one;
      if (!one.empty() && !HasGlob(one) && !found) {
        Target t{one, CellText(one)};
        t.status = "unreachable: not connected to the gateway";
        t.ok = false;
        targets.push_back(t);
        targets.back().id.clear();
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  if (targets.empty()) {
    WriteAll(STDERR_FILENO, "robot-pty: no connected robot matches \"" + (o.all_robots ? "*" : o.robots) + "\"\n");
    return kExitError;
  }
  // Robots that share a name are told apart by their machine ids (prefixes,
  // table rows, output files).
  {
    std::map<std::string, int> named;
    for (const auto& t : targets) named[t.name] += t.id.empty() ? 0 : 1;
    for (auto& t : targets) {
      if (!t.id.empty() && named[t.name] > 1) t.name = CellText(t.id);
    }
  }
  // Standard input (not a terminal, no -n) goes to every robot, whole.
  std::string input;
  const bool withInput = !o.no_stdin && ::isatty(STDIN_FILENO) != 1;
  if (withInput) {
    std::string why;
    if (!ReadAllInput(STDIN_FILENO, size_t{64} << 20, &input, &why)) {
      WriteAll(STDERR_FILENO, "robot-pty: " + why + "\n");
      return kExitError;
    }
  }
  if (!o.output_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(o.output_dir, ec);
    if (ec) {
      WriteAll(STDERR_FILENO, "robot-pty: cannot make " + o.output_dir + ": " + ec.message() + "\n");
      return kExitError;
    }
  }

  SignalPipe sigs;
  if (auto err = sigs.Install({SIGINT, SIGTERM, SIGHUP})) {
    WriteAll(STDERR_FILENO, "robot-pty: " + err.Text() + "\n");
    return kExitError;
  }
  Canceller stop;
  SignalWatch watch(sigs, [&](int) { stop.Stop(); });

  const bool progress = ::isatty(STDERR_FILENO) == 1;
  sync::Mutex out_mu;  // the terminal's lines: output and the progress line
  size_t doneCount = 0, running = 0, failed = 0;
  const auto t0 = Clock::now();
  auto progressLine = [&]() RPA_REQUIRES(out_mu) {
    if (!progress) return;
    char b[160];
    std::snprintf(b, sizeof b, "\r\033[K[%zu/%zu done, %zu running, %zu failed, %s]", doneCount, targets.size(),
                  running, failed, Seconds(Clock::now() - t0).c_str());
    WriteAll(STDERR_FILENO, b);
  };
  auto writeTo = [&](int fd, std::string_view lines) {
    sync::MutexLock lock(out_mu);
    if (progress) WriteAll(STDERR_FILENO, "\r\033[K");
    bool ok = WriteAll(fd, lines);
    progressLine();
    return ok;
  };
  auto writeOut = [&](std::string_view lines) { return writeTo(STDOUT_FILENO, lines); };
  auto writeErr = [&](std::string_view lines) { return writeTo(STDERR_FILENO, lines); };

  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (;;) {
      size_t i = next++;
      if (i >= targets.size() || stop.stopped()) return;
      Target& t = targets[i];
      if (t.id.empty()) {
        sync::MutexLock lock(out_mu);
        ++doneCount;
        ++failed;
        progressLine();
        continue;
      }
      {
        sync::MutexLock lock(out_mu);
        ++running;
        progressLine();
      }
      ExecRequest req;
      req.argv = o.argv;
      req.exact = o.exact_argv;
      req.env = ExecEnv(std::getenv("LANG"), o.env);
      req.connect_timeout = std::chrono::seconds(o.connect_timeout);
      if (withInput) req.input = &input;
      auto start = Clock::now();
      ExecResult r;
      if (!o.output_dir.empty()) {
        // NAME.out, and NAME.err once the command writes to standard error.
        const std::string base = o.output_dir + "/" + OutputFileName(t.name);
        const std::string path = base + ".out", errPath = base + ".err";
        ::unlink(errPath.c_str());  // not an earlier run's
        sys::UniqueFd out_fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        sys::UniqueFd err_fd;  // opened at the first byte of standard error
        if (!out_fd.valid()) {
          r.kind = ExecResult::Kind::kFailed;
          r.error = "cannot write " + path + ": " + std::strerror(errno);
        } else {
          r = ExecOnRobot(
              client, t.id, req, stop, [fd = out_fd.get()](std::string_view b) { return WriteAll(fd, b); },
              [&](std::string_view b) {
                if (!err_fd.valid()) {
                  err_fd = sys::UniqueFd(::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
                }
                return err_fd.valid() && WriteAll(err_fd.get(), b);
              });
        }
      } else {
        LinePrefixer lines(t.name, writeOut), errLines(t.name, writeErr);
        r = ExecOnRobot(
            client, t.id, req, stop, [&](std::string_view b) { return lines.Feed(b); },
            [&](std::string_view b) { return errLines.Feed(b); });
        lines.Flush();
        errLines.Flush();
      }
      t.took = Clock::now() - start;
      switch (r.kind) {
        case ExecResult::Kind::kDone:
          t.status = std::to_string(r.status);
          t.ok = r.status == 0;
          break;
        case ExecResult::Kind::kStopped:
          t.status = "interrupted";
          break;
        case ExecResult::Kind::kFailed:
          t.status = (r.session_id.empty() ? "unreachable: " : "failed: ") + CellText(r.error);
          break;
      }
      if (r.session_left) t.status += " (session " + ShortSessionId(r.session_id) + " left)";
      sync::MutexLock lock(out_mu);
      --running;
      ++doneCount;
      if (!t.ok) ++failed;
      progressLine();
    }
  };
  std::vector<std::thread> workers;
  size_t n = std::min(targets.size(), static_cast<size_t>(o.parallel));
  for (size_t i = 0; i < n; ++i) workers.emplace_back(worker);
  for (auto& w : workers) w.join();
  if (progress) WriteAll(STDERR_FILENO, "\r\033[K");

  std::vector<std::vector<std::string>> rows;
  bool allOk = true;
  for (const auto& t : targets) {
    rows.push_back({t.name, t.status, t.status == "not run" ? "-" : Seconds(t.took)});
    allOk = allOk && t.ok;
  }
  WriteAll(STDERR_FILENO, FormatTable({"ROBOT", "EXIT", "DURATION"}, rows));
  if (int sig = watch.signal()) return 128 + sig;
  return allOk ? kExitOk : kExitError;
}

}  // namespace rpa::cli
