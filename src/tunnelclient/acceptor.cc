#include "tunnelclient/acceptor.h"

#include <grpc/grpc_security_constants.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/server_builder_option.h>
#include <grpcpp/impl/server_builder_plugin.h>

#include <algorithm>
#include <utility>

namespace rpa::tunnelclient {

using grpctunnel::v1::ClientToServer;
using grpctunnel::v1::ServerToClient;
using grpctunnel::v1::TunnelService;

namespace {

// How many tunnel calls are asked for ahead, so that robots dialling at
// once do not wait for each other's hand-over.
constexpr int kRequestsAhead = 4;

class RefuseReactor final : public grpc::ServerBidiReactor<ClientToServer, ServerToClient> {
 public:
  explicit RefuseReactor(grpc::Status status) { Finish(std::move(status)); }
  void OnDone() override { delete this; }
};

}  // namespace

// OpenReverseTunnel on the asynchronous API, OpenTunnel refused on the
// callback API.
class TunnelAcceptor::Service final : public TunnelService::WithCallbackMethod_OpenTunnel<
                                          TunnelService::WithAsyncMethod_OpenReverseTunnel<TunnelService::Service>> {
 public:
  grpc::ServerBidiReactor<ClientToServer, ServerToClient>* OpenTunnel(grpc::CallbackServerContext*) override {
    return new RefuseReactor(
        grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "OpenTunnel is not offered here; robots open OpenReverseTunnel"));
  }
};

// Starts the acceptor once the server has started: gRPC takes requests for
// calls only then. A builder option is the hook it offers for that.
class TunnelAcceptor::StartOption final : public grpc::ServerBuilderOption {
 public:
  explicit StartOption(TunnelAcceptor* acceptor) : acceptor_(acceptor) {}
  void UpdateArguments(grpc::ChannelArguments*) override {}
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>* plugins) override {
    plugins->push_back(std::make_unique<Plugin>(acceptor_));
  }

 private:
  class Plugin final : public grpc::ServerBuilderPlugin {
   public:
    explicit Plugin(TunnelAcceptor* acceptor) : acceptor_(acceptor) {}
    std::string name() override { return "rpa.tunnel_acceptor"; }
    void InitServer(grpc::ServerInitializer*) override {}
    void Finish(grpc::ServerInitializer*) override { acceptor_->Serve(); }
    void ChangeArguments(const std::string&, void*) override {}
    bool has_async_methods() const override { return true; }

   private:
    TunnelAcceptor* const acceptor_;
  };
  TunnelAcceptor* const acceptor_;
};

std::string AcceptedTunnel::First(const std::string& key) const {
  auto it = metadata_.find(key);
  if (it == metadata_.end() || it->second.empty()) return "";
  return it->second.front();
}

TunnelAcceptor::TunnelAcceptor(AcceptorOptions options, OnTunnel on_tunnel)
    : options_(std::move(options)), on_tunnel_(std::move(on_tunnel)), service_(std::make_unique<Service>()) {}

TunnelAcceptor::~TunnelAcceptor() {
  if (!cq_) return;
  cq_->Shutdown();
  if (threads_.empty()) {
    // The server never started: nothing was asked for.
    void* tag = nullptr;
    bool ok = false;
    while (cq_->Next(&tag, &ok)) {
    }
  }
  for (auto& t : threads_) t.join();
}

void TunnelAcceptor::AddTo(grpc::ServerBuilder& builder) {
  builder.RegisterService(service_.get());
  cq_ = builder.AddCompletionQueue();
  builder.SetOption(std::make_unique<StartOption>(this));
}

void TunnelAcceptor::Serve() {
  for (int i = 0; i < kRequestsAhead; ++i) RequestOne();
  const int n = std::max(1, options_.threads);
  for (int i = 0; i < n; ++i) threads_.emplace_back([this] { Run(); });
}

void TunnelAcceptor::RequestOne() {
  AsyncTransport::Create([this](grpc::ServerContext* ctx, AsyncTransport::Stream* stream, void* tag) {
    service_->RequestOpenReverseTunnel(ctx, stream, cq_.get(), cq_.get(), tag);
  });
}

void TunnelAcceptor::Run() {
  void* tag = nullptr;
  bool ok = false;
  while (cq_->Next(&tag, &ok)) {
    auto [transport, op] = AsyncTransport::Untag(tag);
    if (op == AsyncTransport::Op::kRequest) {
      OnRequest(transport, ok);
    } else {
      transport->OnEvent(op, ok);
    }
  }
}

void TunnelAcceptor::OnRequest(AsyncTransport* transport, bool ok) {
  // The server is shutting down: no call came, and none will.
  if (!ok) return transport->Drop();
  RequestOne();

  rpc::Metadata md;
  std::string peer;
  std::string certificates;
  transport->Accept([&](const grpc::ServerContext& context) {
    for (const auto& [key, value] : context.client_metadata()) {
      md[std::string(key.data(), key.size())].emplace_back(value.data(), value.size());
    }
    peer = context.peer();
    if (auto auth = context.auth_context()) {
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
  });
  // The transport is alive: it keeps itself until gRPC is done with the call.
  auto tunnel = Tunnel::Start(transport->shared_from_this(), options_.tunnel);
  auto accepted = std::make_shared<AcceptedTunnel>(++accepted_, std::move(md), std::move(peer), std::move(tunnel),
                                                   std::move(certificates));
  if (on_tunnel_) on_tunnel_(accepted);
}

}  // namespace rpa::tunnelclient
