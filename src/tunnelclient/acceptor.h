#pragma once
// The tunnel acceptor: the TunnelService that robots dial. Each accepted
// OpenReverseTunnel call becomes a Tunnel (tunnel.h) on which the server
// opens calls to that robot, together with what the robot said about itself
// (the call's metadata: `hostname`, `services`, `robotname`) and its peer
// address.
//
// Owns: the registry of live tunnels, in the order of acceptance. A newer
// tunnel whose `hostname` equals that of a live one replaces it (the older
// one is ended), so a robot that reconnected is reached through its newest
// tunnel. Tunnels leave the registry once they have ended.
//
// Threads: gRPC calls OpenReverseTunnel on its callback threads; the
// on-tunnel callback runs there and must not block. Every other operation
// may be called from any thread. One lock guards the registry; it is never
// held while a tunnel is ended or the callback runs.
//
// The acceptor serves with gRPC's callback API rather than the synchronous
// one: only there can the server end a tunnel with a status of its choosing
// while the robot's side is idle (a synchronous handler blocked in Read can
// only cancel the call). Each tunnel call is carried by a ReactorTransport
// (reactor_transport.h).
//
// Lifetime: register it on a grpc::ServerBuilder; it must outlive the
// server. Shut the server down after EndAll (or with a deadline), since gRPC
// waits for open tunnels. Tunnels handed out stay usable after the acceptor
// is gone; they then end like any other.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "grpctunnel/v1/tunnel.grpc.pb.h"
#include "rpc/error.h"
#include "rpc/metadata.h"
#include "sync/sync.h"
#include "tunnelclient/tunnel.h"

namespace rpa::tunnelclient {

// One accepted reverse tunnel.
class AcceptedTunnel {
 public:
  AcceptedTunnel(uint64_t seq, rpc::Metadata metadata, std::string peer, std::shared_ptr<Tunnel> tunnel,
                 std::string peer_certificates = {})
      : seq_(seq),
        metadata_(std::move(metadata)),
        peer_(std::move(peer)),
        peer_certificates_(std::move(peer_certificates)),
        tunnel_(std::move(tunnel)) {}

  // 1 for the first tunnel the acceptor accepted, then 2, ...
  uint64_t Seq() const { return seq_; }
  // The tunnel call's request metadata as the robot sent it.
  const rpc::Metadata& ClientMetadata() const { return metadata_; }
  // The first value of the identity keys, "" when absent.
  std::string Hostname() const { return First("hostname"); }
  std::string Robotname() const { return First("robotname"); }
  std::string Services() const { return First("services"); }
  // The robot's address as gRPC gives it ("ipv4:127.0.0.1:40512").
  const std::string& Peer() const { return peer_; }
  // The TLS client certificate chain the robot presented (PEM, its own
  // certificate first), unchecked; "" when it presented none.
  const std::string& PeerCertificates() const { return peer_certificates_; }

  Tunnel& tunnel() const { return *tunnel_; }
  const std::shared_ptr<Tunnel>& tunnel_ptr() const { return tunnel_; }
  // Ends the tunnel call with `status` (code 0: success); see Tunnel::End.
  void End(const rpc::Status& status, std::string_view why = "closed by this side") const {
    tunnel_->End(status, why);
  }
  bool Done() const { return tunnel_->Done(); }

 private:
  std::string First(const std::string& key) const;

  const uint64_t seq_;
  const rpc::Metadata metadata_;
  const std::string peer_;
  const std::string peer_certificates_;
  const std::shared_ptr<Tunnel> tunnel_;
};

struct AcceptorOptions {
  TunnelOptions tunnel;
  // A newer tunnel with the same non-empty `hostname` ends the older one.
  bool replace_same_hostname = true;
  // Keep the list of live tunnels (Tunnels, Find, WaitForTunnel, EndAll,
  // replacement). Off for an owner that keeps its own (the gateway's
  // registry): then nothing of a tunnel stays here once it is handed out,
  // and accepting costs the same with ten thousand tunnels as with one.
  bool track_tunnels = true;
};

class TunnelAcceptor final : public grpctunnel::v1::TunnelService::CallbackService {
 public:
  using OnTunnel = std::function<void(const std::shared_ptr<AcceptedTunnel>&)>;

  explicit TunnelAcceptor(AcceptorOptions options = {}, OnTunnel on_tunnel = {});
  // Ends every live tunnel with UNAVAILABLE.
  ~TunnelAcceptor() override;

  // Live tunnels, oldest first.
  std::vector<std::shared_ptr<AcceptedTunnel>> Tunnels();
  // The live tunnel of the robot with this `hostname`, or null.
  std::shared_ptr<AcceptedTunnel> Find(std::string_view hostname);
  // How many tunnels have been accepted so far; the next one gets Accepted()+1.
  uint64_t Accepted();
  // Waits for a live tunnel whose Seq() is at least `min_seq` and returns
  // the oldest such; null at the deadline.
  std::shared_ptr<AcceptedTunnel> WaitForTunnel(uint64_t min_seq, Deadline deadline);
  // Ends every live tunnel with `status`.
  void EndAll(const rpc::Status& status);

  grpc::ServerBidiReactor<grpctunnel::v1::ServerToClient, grpctunnel::v1::ClientToServer>* OpenReverseTunnel(
      grpc::CallbackServerContext* context) override;
  // Not offered: robots dial OpenReverseTunnel. Answers UNIMPLEMENTED.
  grpc::ServerBidiReactor<grpctunnel::v1::ClientToServer, grpctunnel::v1::ServerToClient>* OpenTunnel(
      grpc::CallbackServerContext* context) override;

 private:
  void PruneLocked() RPA_REQUIRES(mu_);

  const AcceptorOptions options_;
  const OnTunnel on_tunnel_;

  sync::Mutex mu_;
  sync::CondVar cv_;  // a tunnel was accepted
  std::vector<std::shared_ptr<AcceptedTunnel>> live_ RPA_GUARDED_BY(mu_);
  uint64_t accepted_ RPA_GUARDED_BY(mu_) = 0;
};

}  // namespace rpa::tunnelclient
