// robot-pty-gateway: command line, logging, then serve until SIGTERM/SIGINT.
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <absl/synchronization/mutex.h>

#include "gateway/gateway.h"
#include "gateway/memory.h"
#include "gateway/options.h"
#include "log/log.h"
#include "sys/file.h"

namespace {

void WriteAll(int fd, const std::string& text) { (void)rpa::sys::WriteAll(fd, text); }

// Every robot holds one connection, so the soft limit of open files (1024
// under systemd unless the unit says otherwise) caps the fleet: raise it to
// the hard limit and say what that allows.
void RaiseOpenFilesLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    rpa::log::Errorln("cannot read the open files limit; robots beyond it will be refused");
    return;
  }
  const rlim_t was = rl.rlim_cur;
  rlim_t want = rl.rlim_max;
  if (want == RLIM_INFINITY) {
    // The kernel takes no more than fs.nr_open for this limit.
    long nr_open = 0;
    std::ifstream("/proc/sys/fs/nr_open") >> nr_open;
    want = nr_open > 0 ? static_cast<rlim_t>(nr_open) : was;
  }
  if (want > rl.rlim_cur) {
    rl.rlim_cur = want;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) rl.rlim_cur = was;
  }
  const auto shown = [](rlim_t v) { return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v); };
  rpa::log::Printf("open files limit %s (was %s, hard limit %s): room for about %s robots", shown(rl.rlim_cur),
                   shown(was), shown(rl.rlim_max),
                   rl.rlim_cur == RLIM_INFINITY ? std::string("unlimited")
                                                : std::to_string(rl.rlim_cur > 64 ? rl.rlim_cur - 64 : 0));
}

}  // namespace

int main(int argc, char** argv) {
  // The stop signals are taken by sigwait below; block them before any
  // thread exists so that every thread inherits the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  // Debian builds Abseil without NDEBUG, which leaves its lock-order
  // checking on: every lock of a gRPC mutex taken while another is held
  // goes through one process-wide graph of every mutex there is, under one
  // spin lock. With thousands of connections that serialised gRPC's
  // threads (see the README's fleet section).
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);

  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "robot-pty-gateway";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  rpa::gateway::CommandLine cl = rpa::gateway::ParseCommandLine(program, args);
  if (cl.exit) {
    WriteAll(STDOUT_FILENO, cl.out);
    WriteAll(STDERR_FILENO, cl.err);
    return cl.status;
  }

  rpa::log::SetupLogger();
  // On standard error (no journal) each line carries its time.
  rpa::log::StampStderrLines();
  RaiseOpenFilesLimit();
  if (rpa::rpc::Error err = rpa::gateway::Validate(cl.options)) {
    WriteAll(STDERR_FILENO, program + ": " + err.Text() + "\n");
    rpa::log::Errorln("refusing to start:", err);
    return 2;
  }
  std::unique_ptr<rpa::gateway::Gateway> gateway;
  if (rpa::rpc::Error err = rpa::gateway::Gateway::Start(cl.options, &gateway)) {
    WriteAll(STDERR_FILENO, program + ": " + err.Text() + "\n");
    rpa::log::Errorln("cannot start:", err);
    return 1;
  }
  WriteAll(STDOUT_FILENO, "robot listener on " + gateway->RobotAddress() + "\noperator listener on " +
                              gateway->OperatorAddress() + "\n");

  // While serving: give memory that departed robots freed back to the
  // system now and then.
  int sig = -1;
  while (sig < 0) {
    const timespec every{5, 0};
    sig = sigtimedwait(&stop, nullptr, &every);
    if (sig < 0) rpa::gateway::TrimFreedMemory();
    if (sig == SIGHUP) {
      gateway->Reload();
      sig = -1;
    }
  }
  rpa::log::Printf("signal %d: shutting down", sig);
  // Robots' tunnels, the relayed calls in them and watches are ended first;
  // what the grace period still waits for is mostly idle operator
  // connections, which gRPC lets run to the deadline.
  gateway->Shutdown(std::chrono::seconds(1));
  gateway.reset();
  rpa::log::Printf("stopped");
  return 0;
}
