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
// Each call ends with one audit entry: the operator, the robot, the method
// and the final status code, never the messages.

#include <grpcpp/generic/async_generic_service.h>

#include <memory>

#include "gateway/access.h"
#include "gateway/audit.h"
#include "gateway/hub.h"
#include "gateway/pool.h"
#include "gateway/registry.h"

namespace rpa::gateway {

class PeerRouter;

class Forwarder final : public grpc::CallbackGenericService {
 public:
  // All must outlive the server the forwarder is registered on. With
  // `hubs`, AttachSession calls go to the session hubs (hub.h) and a
  // successful CloseSession is reported to them.
  Forwarder(Registry& registry, WorkerPool& pool, const OperatorAuth& auth, Hubs* hubs = nullptr)
      : registry_(registry), pool_(pool), auth_(auth), hubs_(hubs) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

  // Fleet (peer.h): calls for robots that other gateways hold are relayed
  // there. Set before serving.
  void SetPeerRouter(PeerRouter* router) { router_ = router; }

 private:
  Registry& registry_;
  WorkerPool& pool_;
  const OperatorAuth& auth_;
  Hubs* const hubs_;
  PeerRouter* router_ = nullptr;
};

}  // namespace rpa::gateway
