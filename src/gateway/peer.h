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

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/access.h"
#include "gateway/admission.h"
#include "gateway/directory.h"
#include "gateway/options.h"
#include "gateway/registry.h"
#include "sync/sync.h"

namespace rpa::gateway {

// Where a call for a robot goes in the fleet.
struct PeerTarget {
  enum class Kind {
    kHere,       // answered by this gateway (its robot, nobody's, or relayed here already)
    kThere,      // relayed to the gateway `record` names
    kAmbiguous,  // refused: several robots of the fleet have the name (`why`)
  } kind = Kind::kHere;
  FleetRecord record;
  std::string why;
};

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

  // Where the call with this metadata goes: only a call that names one
  // robot, which another gateway holds, and that no gateway has relayed
  // yet, goes elsewhere.
  PeerTarget Locate(const grpc::GenericCallbackServerContext& ctx) const;

  // The reactor relaying an admitted call (Reach::kElsewhere) to the
  // gateway that holds its robot; its places in the counts go with it.
  grpc::ServerGenericBidiReactor* Relay(grpc::GenericCallbackServerContext* ctx, Admission admission,
                                        const PeerTarget& target);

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
  // What serves the calls of a listener, checked by the listener's auth:
  // the operator listener's router (operator_call_router.h).
  using CallsFor = std::function<grpc::CallbackGenericService*(const OperatorAuth& auth)>;

  // Starts the peer listener (when --peer-listen is set) and the directory,
  // and hands the directory to the registry.
  // Calls relayed here from other gateways are served by `calls_for` as
  // the operator listener's are: admitted with the same limits and counts,
  // and attaches join the same session hubs, so that every viewer of a
  // session, wherever it came in, gets all of its output and every rule
  // holds for it.
  static rpc::Error Start(const Options& options, const std::string& cert, const std::string& key, Registry& registry,
                          std::shared_ptr<Access> access, const Settings& settings, const CallsFor& calls_for,
                          std::unique_ptr<Fleet>* out);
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
  std::unique_ptr<grpc::Server> peer_server_;
  std::string peer_address_;
};

}  // namespace rpa::gateway
