#pragma once
// robot-pty-enrol: the robot's side of enrolment. Makes an EC P-256 key on
// the robot (it never leaves it), asks the gateway for a certificate for
// the robot's machine id (with a join token, or, to renew, with the
// current certificate), and installs robot.crt and robot.key (0600) for
// the agent, which reads them at its next connection.
//
// Single-threaded (main); gRPC's own threads only carry the one call.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "rpc/error.h"

namespace rpa::enrol {

struct Options {
  std::string gateway;  // HOST:PORT; empty: [tunnel] Host of `config`
  std::string config = "/etc/robot-pty/conf";
  std::string token;
  std::string token_file;
  bool renew = false;
  bool force = false;  // renew even when not due
  std::string dir = "/etc/robot-pty";
  bool help = false;
};

// Parses the arguments after the program name; the error says what is wrong.
rpc::Error ParseArgs(const std::vector<std::string>& args, Options* out);
std::string Usage();

// Whether a certificate valid from `not_before` to `not_after` is due for
// renewal at `now`: less than a third of its lifetime left.
bool RenewalDue(int64_t not_before, int64_t not_after, int64_t now);

// A new key and certificate request (PEM) for `common_name`.
rpc::Error MakeKeyAndRequest(const std::string& common_name, std::string* key_pem, std::string* csr_pem);

// Writes DIR/robot.key (0600) and DIR/robot.crt (0644), each under a
// temporary name first, synced, then renamed over the old file; the key
// goes first, so that the pair is mismatched for no longer than between
// two renames (the agent then fails one attempt and tries again).
rpc::Error Install(const std::string& dir, const std::string& cert_pem, const std::string& key_pem);

// Runs the command; the process's exit status (0, 1 on failure).
int Run(const Options& options);

}  // namespace rpa::enrol
