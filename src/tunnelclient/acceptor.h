#pragma once
// The tunnel acceptor: the TunnelService that robots dial. Each accepted
// OpenReverseTunnel call becomes a Tunnel (tunnel.h) on which the server
// opens calls to that robot, and is handed over, together with what the
// robot said about itself (the call's metadata: `hostname`, `services`,
// `robotname`) and its peer address, to the owner's callback. The acceptor
// keeps no list of tunnels: the owner does (the gateway's registry), and
// decides which to keep, replace or end.
//
// Threads: gRPC calls OpenReverseTunnel on its callback threads; the
// hand-over callback runs there and must not block. Accepted may be called
// from any thread.
//
// The acceptor serves with gRPC's callback API rather than the synchronous
// one: only there can the server end a tunnel with a status of its choosing
// while the robot's side is idle (a synchronous handler blocked in Read can
// only cancel the call). Each tunnel call is carried by a ReactorTransport
// (reactor_transport.h).
//
// Lifetime: register it on a grpc::ServerBuilder; it and the callback's
// owner must outlive the server. Shut the server down after ending the
// tunnels handed over (or with a deadline), since gRPC waits for open
// tunnels. A tunnel that the callback does not keep ends at once.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "grpctunnel/v1/tunnel.grpc.pb.h"
#include "rpc/error.h"
#include "rpc/metadata.h"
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
  void End(const rpc::Status& status, std::string_view why = "closed by this side") const { tunnel_->End(status, why); }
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
};

class TunnelAcceptor final : public grpctunnel::v1::TunnelService::CallbackService {
 public:
  using OnTunnel = std::function<void(const std::shared_ptr<AcceptedTunnel>&)>;

  // `on_tunnel` receives every accepted tunnel, on gRPC's threads (several
  // at once when robots dial at once).
  TunnelAcceptor(AcceptorOptions options, OnTunnel on_tunnel);

  // How many tunnels have been accepted so far; the next one gets Accepted()+1.
  uint64_t Accepted() const { return accepted_.load(); }

  grpc::ServerBidiReactor<grpctunnel::v1::ServerToClient, grpctunnel::v1::ClientToServer>* OpenReverseTunnel(
      grpc::CallbackServerContext* context) override;
  // Not offered: robots dial OpenReverseTunnel. Answers UNIMPLEMENTED.
  grpc::ServerBidiReactor<grpctunnel::v1::ClientToServer, grpctunnel::v1::ServerToClient>* OpenTunnel(
      grpc::CallbackServerContext* context) override;

 private:
  const AcceptorOptions options_;
  const OnTunnel on_tunnel_;
  std::atomic<uint64_t> accepted_{0};
};

}  // namespace rpa::tunnelclient
