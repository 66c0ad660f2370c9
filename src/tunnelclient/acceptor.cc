#include "tunnelclient/acceptor.h"

#include <grpc/grpc_security_constants.h>
#include <grpcpp/grpcpp.h>

#include <utility>

#include "tunnelclient/reactor_transport.h"

namespace rpa::tunnelclient {

using grpctunnel::v1::ClientToServer;
using grpctunnel::v1::ServerToClient;
using rpc::Code;
using rpc::Error;

namespace {

class RefuseReactor final : public grpc::ServerBidiReactor<ClientToServer, ServerToClient> {
 public:
  explicit RefuseReactor(grpc::Status status) { Finish(std::move(status)); }
  void OnDone() override { delete this; }
};

}  // namespace

std::string AcceptedTunnel::First(const std::string& key) const {
  auto it = metadata_.find(key);
  if (it == metadata_.end() || it->second.empty()) return "";
  return it->second.front();
}

TunnelAcceptor::TunnelAcceptor(AcceptorOptions options, OnTunnel on_tunnel)
    : options_(std::move(options)), on_tunnel_(std::move(on_tunnel)) {}

grpc::ServerBidiReactor<ServerToClient, ClientToServer>* TunnelAcceptor::OpenReverseTunnel(
    grpc::CallbackServerContext* context) {
  rpc::Metadata md;
  for (const auto& [key, value] : context->client_metadata()) {
    md[std::string(key.data(), key.size())].emplace_back(value.data(), value.size());
  }
  std::string certificates;
  if (auto auth = context->auth_context()) {
    // On a server, gRPC's chain property holds only the certificates that
    // came after the robot's own (its intermediates), which is a property
    // of its own: the chain is the two together, the robot's first.
    auto leaf = auth->FindPropertyValues(GRPC_X509_PEM_CERT_PROPERTY_NAME);
    auto rest = auth->FindPropertyValues(GRPC_X509_PEM_CERT_CHAIN_PROPERTY_NAME);
    if (!leaf.empty()) {
      certificates.assign(leaf.front().data(), leaf.front().size());
      if (!rest.empty()) certificates.append(rest.front().data(), rest.front().size());
    }
  }
  auto transport = ReactorTransport::Create();
  transport->SetContext(context);
  auto tunnel = Tunnel::Start(transport, options_.tunnel);
  // No reaction runs before this reactor is returned to gRPC, so the hook
  // is in place before any cancellation can be seen.
  // gRPC tells a server the same cancellation whether the robot cancelled
  // its call or its connection died (keep-alive unanswered, a reset): the
  // reason says both, as a failed read does (ReactorTransport::OnReadDone).
  transport->SetOnCancel([weak = std::weak_ptr<Tunnel>(tunnel)] {
    if (auto t = weak.lock()) {
      t->End(rpc::Status{Code::kCanceled, "tunnel call canceled", nullptr},
             "the robot's tunnel call was cancelled, or its connection was lost (no answer to keep-alive, or it "
             "was cut)");
    }
  });

  auto accepted = std::make_shared<AcceptedTunnel>(++accepted_, std::move(md), context->peer(), std::move(tunnel),
                                                   std::move(certificates));
  if (on_tunnel_) on_tunnel_(accepted);
  return transport.get();
}

grpc::ServerBidiReactor<ClientToServer, ServerToClient>* TunnelAcceptor::OpenTunnel(grpc::CallbackServerContext*) {
  return new RefuseReactor(
      grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "OpenTunnel is not offered here; robots open OpenReverseTunnel"));
}

}  // namespace rpa::tunnelclient
