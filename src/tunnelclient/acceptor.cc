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

TunnelAcceptor::~TunnelAcceptor() {
  EndAll(rpc::Status{static_cast<int>(Code::kUnavailable), "tunnel acceptor stopped", nullptr});
}

void TunnelAcceptor::PruneLocked() {
  std::erase_if(live_, [](const std::shared_ptr<AcceptedTunnel>& t) { return t->Done(); });
}

std::vector<std::shared_ptr<AcceptedTunnel>> TunnelAcceptor::Tunnels() {
  sync::MutexLock lock(mu_);
  PruneLocked();
  return live_;
}

std::shared_ptr<AcceptedTunnel> TunnelAcceptor::Find(std::string_view hostname) {
  sync::MutexLock lock(mu_);
  PruneLocked();
  // Newest first: with replacement off, the latest tunnel of a robot wins.
  for (auto it = live_.rbegin(); it != live_.rend(); ++it) {
    if ((*it)->Hostname() == hostname) return *it;
  }
  return nullptr;
}

uint64_t TunnelAcceptor::Accepted() {
  sync::MutexLock lock(mu_);
  return accepted_;
}

std::shared_ptr<AcceptedTunnel> TunnelAcceptor::WaitForTunnel(uint64_t min_seq, Deadline deadline) {
  sync::MutexLock lock(mu_);
  std::shared_ptr<AcceptedTunnel> found;
  auto pred = [&]() RPA_REQUIRES(mu_) {
    PruneLocked();
    for (const auto& t : live_) {
      if (t->Seq() >= min_seq) {
        found = t;
        return true;
      }
    }
    return false;
  };
  if (deadline == kNoDeadline) {
    cv_.Wait(lock, pred);
  } else {
    cv_.WaitUntil(lock, deadline, pred);
  }
  return found;
}

void TunnelAcceptor::EndAll(const rpc::Status& status) {
  std::vector<std::shared_ptr<AcceptedTunnel>> all;
  {
    sync::MutexLock lock(mu_);
    all.swap(live_);
  }
  for (const auto& t : all) t->End(status, "the acceptor ended every tunnel");
}

grpc::ServerBidiReactor<ServerToClient, ClientToServer>* TunnelAcceptor::OpenReverseTunnel(
    grpc::CallbackServerContext* context) {
  rpc::Metadata md;
  for (const auto& [key, value] : context->client_metadata()) {
    md[std::string(key.data(), key.size())].emplace_back(value.data(), value.size());
  }
  std::string certificates;
  if (auto auth = context->auth_context()) {
    auto chain = auth->FindPropertyValues(GRPC_X509_PEM_CERT_CHAIN_PROPERTY_NAME);
    if (chain.empty()) chain = auth->FindPropertyValues(GRPC_X509_PEM_CERT_PROPERTY_NAME);
    if (!chain.empty()) certificates.assign(chain.front().data(), chain.front().size());
  }
  auto transport = ReactorTransport::Create();
  auto tunnel = Tunnel::Start(transport, options_.tunnel);
  // No reaction runs before this reactor is returned to gRPC, so the hook
  // is in place before any cancellation can be seen.
  transport->SetOnCancel([weak = std::weak_ptr<Tunnel>(tunnel)] {
    if (auto t = weak.lock()) {
      t->End(rpc::Status{static_cast<int>(Code::kCanceled), "tunnel call canceled", nullptr},
             "the robot's tunnel call was cancelled");
    }
  });

  std::shared_ptr<AcceptedTunnel> accepted;
  std::vector<std::shared_ptr<AcceptedTunnel>> replaced;
  if (!options_.track_tunnels) {
    sync::MutexLock lock(mu_);
    accepted = std::make_shared<AcceptedTunnel>(++accepted_, std::move(md), context->peer(), tunnel,
                                                std::move(certificates));
  } else {
    sync::MutexLock lock(mu_);
    PruneLocked();
    accepted = std::make_shared<AcceptedTunnel>(++accepted_, std::move(md), context->peer(), tunnel,
                                                std::move(certificates));
    const std::string host = accepted->Hostname();
    if (options_.replace_same_hostname && !host.empty()) {
      std::erase_if(live_, [&](const std::shared_ptr<AcceptedTunnel>& t) {
        if (t->Hostname() != host) return false;
        replaced.push_back(t);
        return true;
      });
    }
    live_.push_back(accepted);
    cv_.NotifyAll();
  }
  for (const auto& old : replaced) {
    const std::string why = "replaced by a newer tunnel from the same robot";
    old->End(rpc::Status{static_cast<int>(Code::kUnavailable), why, nullptr}, why);
  }
  if (on_tunnel_) on_tunnel_(accepted);
  return transport.get();
}

grpc::ServerBidiReactor<ClientToServer, ServerToClient>* TunnelAcceptor::OpenTunnel(grpc::CallbackServerContext*) {
  return new RefuseReactor(grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                                        "OpenTunnel is not offered here; robots open OpenReverseTunnel"));
}

}  // namespace rpa::tunnelclient
