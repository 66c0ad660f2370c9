#pragma once
// The gateway assembled: a TLS listener for robots' reverse tunnels (the
// tunnel acceptor feeding the registry) and a listener for operators (the
// Gateway service and the relay), each a grpc::Server of its own so that
// nothing of the operators' side is reachable on the robots' port.
//
// Start and Shutdown are called from one thread (main); everything else runs
// on gRPC's threads, the worker pool and the registry's reaper.

#include <chrono>
#include <memory>
#include <string>

#include "gateway/options.h"
#include "rpc/error.h"

namespace rpa::gateway {

class Gateway {
 public:
  // Reads the files the options name, binds both listeners and starts
  // serving. Logs what it accepts (any robot, or the allow-list's size;
  // how operators authenticate).
  static rpc::Error Start(const Options& options, std::unique_ptr<Gateway>* out);
  ~Gateway();

  // The bound addresses ("127.0.0.1:40123").
  const std::string& RobotAddress() const;
  const std::string& OperatorAddress() const;

  // Reads the operator policy and the robot labels again (SIGHUP); a file
  // that does not parse is logged and the rules in force stay.
  void Reload();

  // Ends every robot's tunnel and watch, then shuts both servers down,
  // cancelling what is left after `grace`.
  void Shutdown(std::chrono::milliseconds grace);

  struct Parts;

 private:
  explicit Gateway(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace rpa::gateway
