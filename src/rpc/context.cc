#include "rpc/context.h"

#include <functional>

namespace rpa::rpc {

std::shared_ptr<const Context> Context::Background() {
  static const auto background = std::make_shared<const Context>();
  return background;
}

std::shared_ptr<const Context> Context::WithCancel(const std::shared_ptr<const Context>& parent) {
  auto ctx = std::make_shared<Context>(*parent);
  auto state = std::make_shared<CancelState>();
  if (parent->cancel_) {
    // The callback holds only the child's source (not the parent's), so a
    // child never keeps its parent alive.
    std::stop_source child = state->source;
    state->link = std::make_unique<std::stop_callback<std::function<void()>>>(
        parent->cancel_->source.get_token(), std::function<void()>([child]() mutable { child.request_stop(); }));
  }
  ctx->cancel_ = std::move(state);
  return ctx;
}

std::shared_ptr<const Context> Context::WithTunnelMetadata(Metadata md) const {
  auto ctx = std::make_shared<Context>(*this);
  ctx->tunnel_md_ = std::make_shared<const Metadata>(std::move(md));
  return ctx;
}

std::shared_ptr<const Context> Context::WithIncomingMetadata(Metadata md) const {
  auto ctx = std::make_shared<Context>(*this);
  ctx->incoming_md_ = std::make_shared<const Metadata>(std::move(md));
  return ctx;
}

std::shared_ptr<const Context> Context::WithOutgoingMetadata(Metadata md) const {
  auto ctx = std::make_shared<Context>(*this);
  ctx->outgoing_md_ = std::make_shared<const Metadata>(std::move(md));
  return ctx;
}

std::shared_ptr<const Context> Context::WithTransportStream(ServerTransportStream* ts) const {
  auto ctx = std::make_shared<Context>(*this);
  ctx->transport_ = ts;
  return ctx;
}

void Context::Cancel() const {
  if (cancel_) cancel_->source.request_stop();
}

}  // namespace rpa::rpc
