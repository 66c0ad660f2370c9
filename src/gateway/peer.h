#pragma once
// Gateways of one fleet pass calls to each other. A gateway listens for its
// peers on --peer-listen with mutual TLS (its own --cert/--key; the
// other's certificate must chain to --peer-ca) and publishes that address
// and its certificate's identity, signed, in the fleet directory as the
// owner of its robots. A call is relayed only to a peer that shows a
// certificate for the owner the (verified) entry names. An operator's call for
// a robot that another gateway holds is relayed there byte for byte (any
// method, streaming both ways); that gateway forwards it into the robot's
// tunnel. The relayed call carries the hop marker `rpa-relayed-by`
// (the relaying gateway's address) and the operator's identity; a call
// that carries the marker is never relayed again, and neither key reaches
// the robot.
//
// Threads: the router is asked on gRPC's callback threads and only reads
// the registry and the directory's mirror (no network); each relayed call
// runs on gRPC's callbacks of its two halves.

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/access.h"
#include "gateway/directory.h"
#include "gateway/forwarder.h"
#include "gateway/options.h"
#include "gateway/pool.h"
#include "gateway/registry.h"
#include "sync/sync.h"

namespace rpa::gateway {

class PeerRouter {
 public:
  PeerRouter(Registry& registry, FleetDirectory& directory, std::string self, std::string peer_ca, std::string cert,
             std::string key)
      : registry_(registry),
        directory_(directory),
        self_(std::move(self)),
        peer_ca_(std::move(peer_ca)),
        cert_(std::move(cert)),
        key_(std::move(key)) {}

  // A reactor relaying this operator call to the gateway that holds its
  // robot (or refusing it: a robot name that several robots of the fleet
  // have), or nullptr when this gateway answers the call itself.
  grpc::ServerGenericBidiReactor* MaybeRelay(grpc::GenericCallbackServerContext* ctx, const OperatorAuth& auth);

  const std::string& self() const { return self_; }

 private:
  // A channel to the peer listener at `owner` that must be answered by a
  // certificate for `name`.
  std::shared_ptr<grpc::Channel> ChannelTo(const std::string& owner, const std::string& name);

  Registry& registry_;
  FleetDirectory& directory_;
  const std::string self_;
  const std::string peer_ca_, cert_, key_;
  sync::Mutex mu_;
  std::map<std::string, std::shared_ptr<grpc::Channel>> channels_ RPA_GUARDED_BY(mu_);
};

// Everything a gateway needs to share a fleet: the directory (in memory, or
// Redis), and with Redis the peer listener and the router.
class Fleet {
 public:
  // Starts the peer listener (when --peer-listen is set) and the directory,
  // and hands the directory to the registry.
  // Calls relayed here from other gateways are served as the operator
  // listener's are: the same limits and counts (`settings`,
  // `operator_calls`), and attaches join the same session hubs (`hubs`),
  // so that every viewer of a session, wherever it came in, gets all of
  // its output and every rule holds for it.
  static rpc::Error Start(const Options& options, const std::string& cert, const std::string& key, Registry& registry,
                          WorkerPool& pool, std::shared_ptr<Access> access, const Settings& settings, Hubs* hubs,
                          std::shared_ptr<OperatorCalls> operator_calls, std::unique_ptr<Fleet>* out);
  // Takes the directory back from the registry; our robots leave the
  // shared registry.
  ~Fleet();

  PeerRouter* router() { return router_.get(); }
  const std::string& PeerAddress() const { return peer_address_; }
  void Shutdown(std::chrono::system_clock::time_point deadline);

 private:
  explicit Fleet(Registry& registry) : registry_(registry) {}

  Registry& registry_;
  // Peers are authenticated by their certificates, in TLS; the operators
  // they relay for hold the rights of the policy.
  OperatorAuth peer_auth_ = OperatorAuth::FleetPeers();
  std::unique_ptr<FleetDirectory> directory_;
  std::unique_ptr<PeerRouter> router_;
  std::unique_ptr<Forwarder> peer_forwarder_;
  std::unique_ptr<grpc::Server> peer_server_;
  std::string peer_address_;
};

}  // namespace rpa::gateway
