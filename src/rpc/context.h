#pragma once
// The context handed to handlers: immutable values plus cancellation.
//
// A Context is shared (std::shared_ptr) and never changes after creation,
// except for its cancellation state. Derived contexts made with With*()
// share the parent's cancellation; WithCancel() makes a context that is
// cancelled by its own Cancel() or when its parent is cancelled.
//
// Thread-safety: every operation may be called from any thread.

#include <functional>
#include <memory>
#include <stop_token>

#include "rpc/error.h"
#include "rpc/metadata.h"

namespace rpa::rpc {

class ServerTransportStream;

class Context {
 public:
  // The background context: never cancelled, no values.
  static std::shared_ptr<const Context> Background();

  // A cancellable child of `parent`.
  static std::shared_ptr<const Context> WithCancel(const std::shared_ptr<const Context>& parent);

  // Children carrying one more value; they share this context's cancellation.
  std::shared_ptr<const Context> WithTunnelMetadata(Metadata md) const;
  std::shared_ptr<const Context> WithIncomingMetadata(Metadata md) const;
  std::shared_ptr<const Context> WithOutgoingMetadata(Metadata md) const;
  // `ts` is not owned and must outlive every user of the returned context.
  std::shared_ptr<const Context> WithTransportStream(ServerTransportStream* ts) const;

  // Cancels this context and its descendants. No effect on contexts that
  // were not made by WithCancel (or derived from one).
  void Cancel() const;

  bool Done() const { return cancel_ && cancel_->source.stop_requested(); }
  // Canceled() once the context has ended, else success.
  Error Err() const { return Done() ? Error::Canceled() : Error(); }
  // A token that is stop_requested() once the context has ended; usable with
  // sync::CondVarAny::Wait(lock, token, pred) and std::stop_callback.
  std::stop_token Token() const { return cancel_ ? cancel_->source.get_token() : std::stop_token(); }

  // Values; null when absent.
  const Metadata* TunnelMetadata() const { return tunnel_md_.get(); }
  const Metadata* IncomingMetadata() const { return incoming_md_.get(); }
  const Metadata* OutgoingMetadata() const { return outgoing_md_.get(); }
  ServerTransportStream* TransportStream() const { return transport_; }

 private:
  struct CancelState {
    std::stop_source source;
    // Propagates the parent's cancellation into `source`.
    std::unique_ptr<std::stop_callback<std::function<void()>>> link;
  };

  std::shared_ptr<CancelState> cancel_;
  std::shared_ptr<const Metadata> tunnel_md_;
  std::shared_ptr<const Metadata> incoming_md_;
  std::shared_ptr<const Metadata> outgoing_md_;
  ServerTransportStream* transport_ = nullptr;
};

using ContextPtr = std::shared_ptr<const Context>;

}  // namespace rpa::rpc
