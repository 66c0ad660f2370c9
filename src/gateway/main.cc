// robot-pty-gateway: command line, logging, then serve until SIGTERM/SIGINT.
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "gateway/gateway.h"
#include "gateway/options.h"
#include "log/log.h"
#include "sys/file.h"

namespace {

void WriteAll(int fd, const std::string& text) { (void)rpa::sys::WriteAll(fd, text); }

}  // namespace

int main(int argc, char** argv) {
  // The stop signals are taken by sigwait below; block them before any
  // thread exists so that every thread inherits the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "robot-pty-gateway";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  rpa::gateway::CommandLine cl = rpa::gateway::ParseCommandLine(program, args);
  if (cl.exit) {
    WriteAll(STDOUT_FILENO, cl.out);
    WriteAll(STDERR_FILENO, cl.err);
    return cl.status;
  }

  rpa::log::SetupLogger();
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

  int sig = 0;
  while (sigwait(&stop, &sig) != 0) {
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
