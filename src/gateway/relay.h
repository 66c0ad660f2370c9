#pragma once
// The plain relay: an admitted operator call to a robot this gateway holds
// (OperatorCallRouter sends it here) is opened in that robot's tunnel and
// streamed both ways. The robot's headers, messages, trailers and status go
// back to the operator as they came (less what gRPC could not carry).
//
// Threads: gRPC creates one reactor per call on its callback threads. Steps
// that may block (opening the tunnelled call, cancelling it, sending a
// message of more than one tunnel frame) run on the WorkerPool, one at a
// time per call; a message that fits in one frame goes into the tunnel
// from gRPC's thread without waiting. The robot's side is driven by the
// tunnelled call's event hook. No thread waits on an idle call.
//
// Flow control: the operator's next message is read only once the previous
// one has gone into the tunnel; the robot's next message is taken from its
// (bounded) queue only once the previous one has been written to the
// operator. Nothing grows without bound.
//
// A robot's answers wait in the call's own queue in the tunnel while the
// operator does not read; the tunnel is read on for the robot's other
// calls, and a call whose queue passes --call-buffer (or holds more than
// 64 KiB while --call-buffer-total is spent) ends alone with
// RESOURCE_EXHAUSTED (tunnel.h). A call whose write to the operator has not
// completed for --operator-stall while more answers wait is ended with
// RESOURCE_EXHAUSTED ("operator stopped reading") and cancelled in the
// tunnel. A watchdog thread looks at the open calls about every second.
//
// Limits: each call is admitted first (admission.h), which counts it; its
// places are given back as it ends.
//
// A successful CloseSession is reported to the session hubs (hub.h).
//
// Each call ends with one audit entry: the operator, the robot, the method
// and the final status code, never the messages.

#include <grpcpp/generic/async_generic_service.h>

#include <memory>
#include <thread>

#include "gateway/admission.h"
#include "gateway/hub.h"
#include "gateway/options.h"
#include "gateway/pool.h"

namespace rpa::gateway {

namespace detail {
class Relay;
class Calls;
}  // namespace detail

class RobotRelay {
 public:
  // Both must outlive the servers whose calls come here. With `hubs`, a
  // successful CloseSession is reported to them.
  RobotRelay(WorkerPool& pool, Settings settings, Hubs* hubs);
  // Stops the watchdog.
  ~RobotRelay();
  RobotRelay(const RobotRelay&) = delete;
  RobotRelay& operator=(const RobotRelay&) = delete;

  // The reactor of one call: admitted by `admission` with `auth` (the
  // listener's), then relayed.
  grpc::ServerGenericBidiReactor* Open(grpc::GenericCallbackServerContext* ctx, const CallAdmission& admission,
                                       const OperatorAuth& auth);

 private:
  WorkerPool& pool_;
  Hubs* const hubs_;
  const Settings settings_;
  const std::shared_ptr<detail::Calls> calls_;
  std::thread watchdog_;
};

}  // namespace rpa::gateway
