#pragma once
// Where an operator's call goes. Every call that no registered service of a
// listener answers comes here, from the operator listener and from the peer
// listener (calls other gateways of the fleet relay) alike: one router
// serves both, so the same counts, hubs, stall rules, audit and recording
// hold for every call, wherever it came in. Each call goes to exactly one
// destination, decided in this order:
//   1. its metadata is over the gateway's limit: refused at once (headers.h);
//   2. it names no robot and asks for reflection: the gateway's own
//      reflection (own_reflection.h);
//   3. it names one robot that another gateway of the fleet holds: relayed
//      there (peer.h), or refused when the name is ambiguous in the fleet;
//   4. an AttachSession: the session hubs (hub.h);
//   5. anything else: the plain relay into the robot's tunnel (relay.h),
//      which reports a successful CloseSession to the hubs.
// Each destination admits the call first (admission.h); a call refused
// there ends with the refusal's status and its audit entry.
//
// Threads: gRPC's callback threads call Route; the router only reads what
// it was built with, and the fleet's mirror (no network).

#include <grpcpp/generic/async_generic_service.h>

#include <memory>
#include <vector>

#include "gateway/access.h"
#include "gateway/admission.h"
#include "gateway/hub.h"
#include "gateway/options.h"
#include "gateway/peer.h"
#include "gateway/pool.h"
#include "gateway/registry.h"
#include "gateway/relay.h"
#include "sync/sync.h"

namespace rpa::gateway {

class OperatorCallRouter {
 public:
  // All must outlive the servers the router serves. With `hubs`, attaches
  // go to the session hubs; calls are counted in `operator_calls` (null: a
  // count of the router's own), which the hubs and the Gateway service
  // share.
  OperatorCallRouter(Registry& registry, WorkerPool& pool, Settings settings, Hubs* hubs = nullptr,
                     std::shared_ptr<OperatorCalls> operator_calls = nullptr);
  ~OperatorCallRouter();
  OperatorCallRouter(const OperatorCallRouter&) = delete;
  OperatorCallRouter& operator=(const OperatorCallRouter&) = delete;

  // Fleet: calls for robots that other gateways hold are relayed there.
  // Set before serving.
  void SetPeers(PeerRouter* peers) { peers_ = peers; }

  // What a listener registers (RegisterCallbackGenericService): its calls
  // come to this router, checked by `auth`, the listener's. Owned by the
  // router.
  grpc::CallbackGenericService* Listener(const OperatorAuth& auth) RPA_EXCLUDES(mu_);

  // The reactor of one call that came in on a listener checked by `auth`.
  grpc::ServerGenericBidiReactor* Route(grpc::GenericCallbackServerContext* ctx, const OperatorAuth& auth);

 private:
  const CallAdmission admission_;
  Hubs* const hubs_;
  RobotRelay relay_;
  PeerRouter* peers_ = nullptr;
  sync::Mutex mu_;
  std::vector<std::unique_ptr<grpc::CallbackGenericService>> listeners_ RPA_GUARDED_BY(mu_);
};

}  // namespace rpa::gateway
