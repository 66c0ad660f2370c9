#pragma once
// The relay: every operator call that no registered service of the operator
// listener answers, and that names a robot in its `robot` metadata, is
// opened in that robot's tunnel and streamed both ways. The robot's
// headers, messages, trailers and status go back to the operator as they
// came (less what gRPC could not carry).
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
// Limits: calls open at once per robot, per operator, and per operator and
// robot (its share; refused with RESOURCE_EXHAUSTED naming the limit).
//
// A call without `robot` metadata to the reflection service is answered by
// the gateway itself (its own service), so that reflection-driven clients
// discover the Gateway service.
//
// Each call ends with one audit entry: the operator, the robot, the method
// and the final status code, never the messages.

#include <grpcpp/generic/async_generic_service.h>

#include <map>
#include <memory>
#include <thread>

#include "gateway/access.h"
#include "gateway/audit.h"
#include "gateway/hub.h"
#include "gateway/operator_calls.h"
#include "gateway/options.h"
#include "gateway/pool.h"
#include "gateway/registry.h"

namespace rpa::gateway {

class PeerRouter;

namespace detail {
class Relay;
class Calls;
}  // namespace detail

class Forwarder final : public grpc::CallbackGenericService {
 public:
  // All must outlive the server the forwarder is registered on.
  // With `hubs`, AttachSession calls go to the session hubs (hub.h) and a
  // successful CloseSession is reported to them. Calls are counted per
  // operator in `operator_calls` (null: a count of the forwarder's own).
  Forwarder(Registry& registry, WorkerPool& pool, const OperatorAuth& auth, Settings settings = {},
            Hubs* hubs = nullptr, std::shared_ptr<OperatorCalls> operator_calls = nullptr);
  // Stops the watchdog.
  ~Forwarder() override;

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

  // Fleet (peer.h): calls for robots that other gateways hold are relayed
  // there. Set before serving.
  void SetPeerRouter(PeerRouter* router) { router_ = router; }

 private:
  Registry& registry_;
  WorkerPool& pool_;
  const OperatorAuth& auth_;
  Hubs* const hubs_;
  const Settings settings_;
  const std::shared_ptr<detail::Calls> calls_;
  std::thread watchdog_;
  PeerRouter* router_ = nullptr;
};

}  // namespace rpa::gateway
