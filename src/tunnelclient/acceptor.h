#pragma once
// The tunnel acceptor: the TunnelService that robots dial. Each accepted
// OpenReverseTunnel call becomes a Tunnel (tunnel.h) on which the server
// opens calls to that robot, and is handed over, together with what the
// robot said about itself (the call's metadata: `hostname`, `services`,
// `robotname`) and its peer address, to the owner's callback. The acceptor
// keeps no list of tunnels: the owner does (the gateway's registry), and
// decides which to keep, replace or end.
//
// The acceptor serves the tunnel calls on gRPC's asynchronous API: it asks
// gRPC for each call on a completion queue of its own, and a few threads of
// its own wait on that queue and run every completion of every tunnel call
// (no hand-over to other threads per frame). Each tunnel call is carried by
// an AsyncTransport (async_transport.h). OpenTunnel, which robots do not
// use, is answered on gRPC's callback threads.
//
// Threads: the hand-over callback runs on the acceptor's completion-queue
// threads and must not block (every tunnel's frames wait meanwhile).
// Accepted may be called from any thread.
//
// Lifetime: AddTo registers it on a grpc::ServerBuilder, and it starts
// serving when the server starts. It and the callback's owner must outlive
// the server: shut the server down before destroying the acceptor, after
// ending the tunnels handed over (or with a deadline), since gRPC waits for
// open tunnels. A tunnel that the callback does not keep ends at once.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "grpctunnel/v1/tunnel.grpc.pb.h"
#include "rpc/error.h"
#include "rpc/metadata.h"
#include "tunnelclient/async_transport.h"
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
  // The threads that run the tunnel calls' completions.
  int threads = 2;
};

class TunnelAcceptor {
 public:
  using OnTunnel = std::function<void(const std::shared_ptr<AcceptedTunnel>&)>;

  // `on_tunnel` receives every accepted tunnel, on the acceptor's threads
  // (several at once when robots dial at once).
  TunnelAcceptor(AcceptorOptions options, OnTunnel on_tunnel);
  // Stops the acceptor's threads; the server must have been shut down.
  ~TunnelAcceptor();
  TunnelAcceptor(const TunnelAcceptor&) = delete;
  TunnelAcceptor& operator=(const TunnelAcceptor&) = delete;

  // Registers the tunnel service and its completion queue on `builder`;
  // the acceptor starts serving when the built server starts. Once.
  void AddTo(grpc::ServerBuilder& builder);

  // How many tunnels have been accepted so far; the next one gets Accepted()+1.
  uint64_t Accepted() const { return accepted_.load(); }

 private:
  class Service;
  class StartOption;

  // After the server started: asks for the first calls, starts the threads.
  void Serve();
  // Asks gRPC for the next tunnel call.
  void RequestOne();
  // One completion-queue thread.
  void Run();
  void OnRequest(AsyncTransport* transport, bool ok);

  const AcceptorOptions options_;
  const OnTunnel on_tunnel_;
  std::atomic<uint64_t> accepted_{0};
  std::unique_ptr<Service> service_;
  // Set by AddTo, before the server and the threads start.
  std::unique_ptr<grpc::ServerCompletionQueue> cq_;
  std::vector<std::thread> threads_;  // started by Serve, on the builder's thread
};

}  // namespace rpa::tunnelclient
