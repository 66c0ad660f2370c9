#include "tunnelclient/acceptor.h"

#include <grpc/grpc_security_constants.h>
#include <grpcpp/alarm.h>
#include <grpcpp/grpcpp.h>

#include <deque>

#include <optional>
#include <utility>

#include "rpc/grpc_status.h"
#include "rpc/reactor_lifetime.h"

namespace rpa::tunnelclient {

using grpctunnel::v1::ClientToServer;
using grpctunnel::v1::ServerToClient;
using rpc::Code;
using rpc::Error;

namespace {

using rpc::ToGrpc;

// The server end of one OpenReverseTunnel call as a push FrameTransport.
//
// Frames are handed to the tunnel in OnReadDone, on gRPC's thread, and the
// next read starts there as soon as the tunnel has taken the frame: no
// thread of ours wakes per frame. When the tunnel holds back (a call's queue
// is full), no read is outstanding, so the robot is held back by HTTP/2 flow
// control rather than by memory here; Resume starts the next read through a
// gRPC alarm, on gRPC's thread, because the caller of Resume may hold locks
// that a delivery needs.
//
// Writes go one at a time, in the order they were asked for. Post queues a
// frame behind the writes in progress and returns at once; Send posts and
// waits for its write's completion. The queue holds at most one frame per
// sender: a blocked Send, a call's one request message in flight from
// Call::SendAsync, the cancel of a call that broke the protocol.
//
// gRPC may run reactions inline inside StartRead/StartWrite/Finish, so those
// are called without mu_ held. Once Finish has been asked for, no Start* may
// follow, and the object keeps itself alive until OnDone, gRPC's last word
// (rpc::ReactorLifetime).
class ReactorTransport final : public FrameTransport,
                               public grpc::ServerBidiReactor<ServerToClient, ClientToServer> {
 public:
  static std::shared_ptr<ReactorTransport> Create() {
    auto t = std::make_shared<ReactorTransport>();
    {
      sync::MutexLock lock(t->mu_);
      t->life_.Keep(t);
    }
    // The robot learns at once that its tunnel was accepted.
    t->StartSendInitialMetadata();
    return t;
  }

  // Runs when gRPC cancels the call (the robot went away, server shutdown).
  void SetOnCancel(std::function<void()> fn) {
    sync::MutexLock lock(mu_);
    on_cancel_ = std::move(fn);
  }

  bool StartPush(const std::weak_ptr<FrameReceiver>& receiver) override {
    {
      sync::MutexLock lock(mu_);
      receiver_ = receiver;
    }
    Enter([this] { StartRead(&in_); });
    return true;
  }

  Error Recv(ServerToClient*) override { return Error::Plain("frames are pushed to the tunnel"); }

  // Queues behind the frames already posted (first come, first written, so
  // a steady stream of posts cannot starve a blocking sender) and waits for
  // the write's completion, or for the transport's end.
  Error Send(const ClientToServer& frame) override {
    struct Outcome {
      bool done = false;
      bool ok = false;
    };
    auto outcome = std::make_shared<Outcome>();
    // The transport outlives every write's completion (it lives until OnDone).
    Post(frame, [this, outcome](bool ok) {
      sync::MutexLock lock(mu_);
      outcome->done = true;
      outcome->ok = ok;
      cv_.NotifyAll();
    });
    sync::MutexLock lock(mu_);
    cv_.Wait(lock, [&]() RPA_REQUIRES(mu_) { return outcome->done || life_.finishing(); });
    if (outcome->done && outcome->ok) return {};
    return Error::Plain(life_.finishing() ? "tunnel closed" : "tunnel write failed");
  }

  void Post(const ClientToServer& frame, std::function<void(bool)> done) override {
    bool start = false;
    {
      sync::MutexLock lock(mu_);
      if (life_.finishing() || !write_ok_) {
        // Not taken: the transport has ended.
      } else if (writing_) {
        posted_.push_back({frame, std::move(done)});
        return;
      } else {
        out_.CopyFrom(frame);
        out_done_ = std::move(done);
        writing_ = true;
        start = true;
      }
    }
    if (start) return StartOut();
    if (done) done(false);
  }

  void Resume() override {
    std::shared_ptr<ReactorTransport> self;
    {
      sync::MutexLock lock(mu_);
      if (!held_) {
        // OnReadDone has not yet seen that the tunnel holds back: it will
        // read on at once instead.
        resume_early_ = true;
        return;
      }
      held_ = false;
      if (life_.finishing() || !life_.self()) return;
      self = life_.self();
    }
    // The alarm deletes itself from its callback (gRPC keeps the alarm's
    // state until the callback has returned).
    auto* alarm = new grpc::Alarm;
    alarm->Set(gpr_now(GPR_CLOCK_MONOTONIC), [alarm, self](bool) {
      self->Enter([&] { self->StartRead(&self->in_); });
      delete alarm;
    });
  }

  void Close(const rpc::Status& status) override {
    std::shared_ptr<FrameReceiver> tell;
    std::optional<grpc::Status> now;
    std::deque<PostedFrame> dropped;
    {
      sync::MutexLock lock(mu_);
      if (!life_.End(ToGrpc(status), &now)) return;
      dropped.swap(posted_);
      cv_.NotifyAll();
      // The receiver learns of the end here unless a delivery is under way
      // (its end tells it); an outstanding read may never complete.
      if (!delivering_ && !end_told_) {
        end_told_ = true;
        tell = receiver_.lock();
      }
    }
    if (now) Finish(std::move(*now));
    for (auto& p : dropped) {
      if (p.done) p.done(false);
    }
    if (tell) tell->OnEnd(Error::Plain("tunnel closed"));
  }

  void OnReadDone(bool ok) override {
    std::shared_ptr<FrameReceiver> receiver;
    ServerToClient frame;
    std::optional<Error> end;
    {
      sync::MutexLock lock(mu_);
      if (end_told_) return;
      receiver = receiver_.lock();
      if (life_.finishing()) {
        end = Error::Plain("tunnel closed");
      } else if (!ok) {
        end = cancelled_ ? Error::Plain("tunnel call canceled") : Error::Eof();
      } else {
        frame.Swap(&in_);
        delivering_ = true;
      }
      if (end) end_told_ = true;
    }
    // No receiver: the tunnel is gone, and it closed this transport.
    if (!receiver) return;
    if (end) return receiver->OnEnd(*end);
    const bool more = receiver->OnFrame(frame);
    {
      sync::MutexLock lock(mu_);
      delivering_ = false;
      if (life_.finishing() && !end_told_) {
        end_told_ = true;
        end = Error::Plain("tunnel closed");
      } else if (!more) {
        if (!resume_early_) {
          held_ = true;
          return;
        }
        resume_early_ = false;
      }
    }
    if (end) return receiver->OnEnd(*end);
    Enter([this] { StartRead(&in_); });
  }

  void OnWriteDone(bool ok) override {
    std::function<void(bool)> finished;
    std::deque<PostedFrame> dropped;
    bool next = false;
    {
      sync::MutexLock lock(mu_);
      if (!ok) write_ok_ = false;
      finished = std::move(out_done_);
      out_done_ = nullptr;
      if (!write_ok_ || life_.finishing()) {
        dropped.swap(posted_);
      }
      if (!posted_.empty()) {
        out_ = std::move(posted_.front().frame);
        out_done_ = std::move(posted_.front().done);
        posted_.pop_front();
        next = true;  // writing_ stays set
      } else {
        writing_ = false;
      }
      cv_.NotifyAll();
    }
    if (next) StartOut();
    if (finished) finished(ok);
    for (auto& p : dropped) {
      if (p.done) p.done(false);
    }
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
    Close(rpc::Status{Code::kCanceled, "tunnel call canceled", nullptr});
  }

  void OnDone() override {
    std::shared_ptr<ReactorTransport> self;
    {
      sync::MutexLock lock(mu_);
      self = life_.Release();
      on_cancel_ = nullptr;
    }
    // `self` may be the last reference: this object ends here.
  }

 private:
  // Starts the write of out_. If Finish has been asked for meanwhile, the
  // write never starts and its completion runs at once as failed (Close
  // took whatever was queued behind it).
  void StartOut() RPA_EXCLUDES(mu_) {
    if (Enter([this] { StartWrite(&out_); })) return;
    std::function<void(bool)> dropped;
    {
      sync::MutexLock lock(mu_);
      writing_ = false;
      dropped = std::move(out_done_);
      out_done_ = nullptr;
      cv_.NotifyAll();
    }
    if (dropped) dropped(false);
  }

  // Runs `op` (a Start* call) unless Finish has been asked for.
  template <class Op>
  bool Enter(Op op) RPA_EXCLUDES(mu_) {
    return life_.Enter(op, [this](grpc::Status st) { Finish(std::move(st)); });
  }

  sync::Mutex mu_;
  sync::CondVar cv_;
  std::weak_ptr<FrameReceiver> receiver_ RPA_GUARDED_BY(mu_);
  ServerToClient in_ RPA_GUARDED_BY(mu_);  // written by gRPC between StartRead and OnReadDone
  bool delivering_ RPA_GUARDED_BY(mu_) = false;    // OnFrame is running
  bool end_told_ RPA_GUARDED_BY(mu_) = false;      // OnEnd has been called or is about to be
  bool held_ RPA_GUARDED_BY(mu_) = false;          // the receiver holds back: no read outstanding
  bool resume_early_ RPA_GUARDED_BY(mu_) = false;  // Resume came before OnReadDone saw the hold
  bool cancelled_ RPA_GUARDED_BY(mu_) = false;
  struct PostedFrame {
    ClientToServer frame;
    std::function<void(bool)> done;
  };
  ClientToServer out_ RPA_GUARDED_BY(mu_);  // read by gRPC between StartWrite and OnWriteDone
  std::function<void(bool)> out_done_ RPA_GUARDED_BY(mu_);  // for a posted out_
  std::deque<PostedFrame> posted_ RPA_GUARDED_BY(mu_);
  bool writing_ RPA_GUARDED_BY(mu_) = false;
  bool write_ok_ RPA_GUARDED_BY(mu_) = true;
  std::function<void()> on_cancel_ RPA_GUARDED_BY(mu_);
  // Under mu_ (Enter takes it itself).
  rpc::ReactorLifetime<ReactorTransport, grpc::Status> life_{mu_};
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
  EndAll(rpc::Status{Code::kUnavailable, "tunnel acceptor stopped", nullptr});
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
      t->End(rpc::Status{Code::kCanceled, "tunnel call canceled", nullptr},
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
    old->End(rpc::Status{Code::kUnavailable, why, nullptr}, why);
  }
  if (on_tunnel_) on_tunnel_(accepted);
  return transport.get();
}

grpc::ServerBidiReactor<ClientToServer, ServerToClient>* TunnelAcceptor::OpenTunnel(grpc::CallbackServerContext*) {
  return new RefuseReactor(grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                                        "OpenTunnel is not offered here; robots open OpenReverseTunnel"));
}

}  // namespace rpa::tunnelclient
