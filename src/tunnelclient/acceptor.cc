#include "tunnelclient/acceptor.h"

#include <grpcpp/grpcpp.h>

#include <optional>
#include <utility>

namespace rpa::tunnelclient {

using grpctunnel::v1::ClientToServer;
using grpctunnel::v1::ServerToClient;
using rpc::Code;
using rpc::Error;

namespace {

grpc::Status ToGrpc(const rpc::Status& s) {
  const int code = (s.code >= 0 && s.code <= 16) ? s.code : static_cast<int>(Code::kUnknown);
  if (code == 0) return grpc::Status::OK;
  return grpc::Status(static_cast<grpc::StatusCode>(code), s.message, s.details ? *s.details : std::string());
}

// The server end of one OpenReverseTunnel call as a blocking FrameTransport.
//
// One read is outstanding at a time: the next starts only once the tunnel's
// reader has taken the previous frame, so the robot is held back by HTTP/2
// flow control rather than by memory here. One write at a time (the tunnel
// serialises senders); Send waits for its completion.
//
// gRPC may run reactions inline inside StartRead/StartWrite/Finish, so those
// are called without mu_ held. Once Finish has been asked for, no Start* may
// follow: `finishing_` stops new ones, and `in_flight_` counts threads inside
// a Start* call so that Finish waits for the last of them to come out.
//
// The object keeps itself alive (`self_`) until OnDone, gRPC's last word.
class ReactorTransport final : public FrameTransport,
                               public grpc::ServerBidiReactor<ServerToClient, ClientToServer> {
 public:
  static std::shared_ptr<ReactorTransport> Create() {
    auto t = std::make_shared<ReactorTransport>();
    {
      sync::MutexLock lock(t->mu_);
      t->self_ = t;
    }
    // The robot learns at once that its tunnel was accepted.
    t->StartSendInitialMetadata();
    t->StartRead(&t->in_);
    return t;
  }

  // Runs when gRPC cancels the call (the robot went away, server shutdown).
  void SetOnCancel(std::function<void()> fn) {
    sync::MutexLock lock(mu_);
    on_cancel_ = std::move(fn);
  }

  Error Send(const ClientToServer& frame) override {
    {
      sync::MutexLock lock(mu_);
      if (finishing_) return Error::Plain("tunnel closed");
      if (!write_ok_) return Error::Plain("tunnel write failed");
      out_.CopyFrom(frame);  // must outlive the write, which may outlive this call
      writing_ = true;
    }
    if (!Enter([this] { StartWrite(&out_); })) {
      sync::MutexLock lock(mu_);
      writing_ = false;
      return Error::Plain("tunnel closed");
    }
    sync::MutexLock lock(mu_);
    cv_.Wait(lock, [&]() RPA_REQUIRES(mu_) { return !writing_ || finishing_; });
    if (writing_) return Error::Plain("tunnel closed");  // out_ stays untouched: no Send follows Finish
    return write_ok_ ? Error() : Error::Plain("tunnel write failed");
  }

  Error Recv(ServerToClient* frame) override {
    {
      sync::MutexLock lock(mu_);
      cv_.Wait(lock, [&]() RPA_REQUIRES(mu_) { return have_frame_ || read_failed_ || finishing_; });
      if (finishing_) return Error::Plain("tunnel closed");
      if (!have_frame_) {
        return cancelled_ ? Error::Plain("tunnel call canceled") : Error::Eof();
      }
      frame->Swap(&in_);
      in_.Clear();
      have_frame_ = false;
    }
    Enter([this] { StartRead(&in_); });
    return {};
  }

  void Close(const rpc::Status& status) override {
    grpc::Status gs = ToGrpc(status);
    {
      sync::MutexLock lock(mu_);
      if (finishing_) return;
      finishing_ = true;
      cv_.NotifyAll();
      if (in_flight_ > 0) {
        pending_finish_ = std::move(gs);
        return;
      }
    }
    Finish(std::move(gs));
  }

  void OnReadDone(bool ok) override {
    sync::MutexLock lock(mu_);
    (ok ? have_frame_ : read_failed_) = true;
    cv_.NotifyAll();
  }

  void OnWriteDone(bool ok) override {
    sync::MutexLock lock(mu_);
    writing_ = false;
    if (!ok) write_ok_ = false;
    cv_.NotifyAll();
  }

  void OnCancel() override {
    std::function<void()> fn;
    {
      sync::MutexLock lock(mu_);
      cancelled_ = true;
      cv_.NotifyAll();
      fn = on_cancel_;
    }
    if (fn) fn();
    // Every call must be finished, cancelled or not.
    Close(rpc::Status{static_cast<int>(Code::kCanceled), "tunnel call canceled", nullptr});
  }

  void OnDone() override {
    std::shared_ptr<ReactorTransport> self;
    {
      sync::MutexLock lock(mu_);
      self = std::move(self_);
      on_cancel_ = nullptr;
    }
    // `self` may be the last reference: this object ends here.
  }

 private:
  // Runs `op` (a Start* call) unless Finish has been asked for.
  template <class Op>
  bool Enter(Op op) RPA_EXCLUDES(mu_) {
    {
      sync::MutexLock lock(mu_);
      if (finishing_) return false;
      ++in_flight_;
    }
    op();
    std::optional<grpc::Status> fin;
    {
      sync::MutexLock lock(mu_);
      if (--in_flight_ == 0 && pending_finish_) {
        fin = std::move(pending_finish_);
        pending_finish_.reset();
      }
    }
    if (fin) Finish(std::move(*fin));
    return true;
  }

  sync::Mutex mu_;
  sync::CondVar cv_;
  ServerToClient in_ RPA_GUARDED_BY(mu_);  // written by gRPC between StartRead and OnReadDone
  bool have_frame_ RPA_GUARDED_BY(mu_) = false;
  bool read_failed_ RPA_GUARDED_BY(mu_) = false;
  bool cancelled_ RPA_GUARDED_BY(mu_) = false;
  ClientToServer out_ RPA_GUARDED_BY(mu_);  // read by gRPC between StartWrite and OnWriteDone
  bool writing_ RPA_GUARDED_BY(mu_) = false;
  bool write_ok_ RPA_GUARDED_BY(mu_) = true;
  bool finishing_ RPA_GUARDED_BY(mu_) = false;
  int in_flight_ RPA_GUARDED_BY(mu_) = 0;
  std::optional<grpc::Status> pending_finish_ RPA_GUARDED_BY(mu_);
  std::function<void()> on_cancel_ RPA_GUARDED_BY(mu_);
  std::shared_ptr<ReactorTransport> self_ RPA_GUARDED_BY(mu_);
};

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
  {
    sync::MutexLock lock(mu_);
    PruneLocked();
    accepted = std::make_shared<AcceptedTunnel>(++accepted_, std::move(md), context->peer(), tunnel);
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
