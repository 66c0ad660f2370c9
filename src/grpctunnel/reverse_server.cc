#include "grpctunnel/reverse_server.h"

#include <grpcpp/support/proto_buffer_reader.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "rpc/grpc_status.h"
#include "sys/metadata.h"

namespace rpa::grpctunnel {
namespace {

constexpr const char* kOpenReverseTunnel = "/grpctunnel.v1.TunnelService/OpenReverseTunnel";

// Decodes one message of the peer into a frame; false when it is not one.
bool decodeFrame(grpc::ByteBuffer* raw, v1::ClientToServer* frame) {
  grpc::ProtoBufferReader reader(raw);
  if (!reader.status().ok()) return false;
  return frame->ParseFromZeroCopyStream(&reader);
}

// gRPC aborts the whole process on a metadata key or value that an HTTP/2
// header cannot carry; such an entry is refused here with an error instead.
// Keys go out in lower case, as gRPC sends them.
rpc::Error addRequestMetadata(const rpc::Metadata& md, grpc::ClientContext* ctx) {
  for (const auto& [rawKey, values] : md) {
    std::string key = rawKey;
    for (char& c : key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (!sys::IsLegalMetadataKey(key)) {
      return rpc::Error::FromStatus(rpc::Code::kInternal, "header key \"" + rawKey + "\" contains illegal characters");
    }
    for (const auto& v : values) {
      if (!sys::IsLegalMetadataValue(key, v)) {
        return rpc::Error::FromStatus(
            rpc::Code::kInternal, "header key \"" + rawKey + "\" contains value with non-printable ASCII characters");
      }
      ctx->AddMetadata(key, v);
    }
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// halfCloseSafeReverseTunnel

halfCloseSafeReverseTunnel::halfCloseSafeReverseTunnel(std::unique_ptr<grpc::ClientContext> grpcCtx,
                                                       std::unique_ptr<Call> call, const rpc::ContextPtr& callerCtx)
    : grpcCtx_(std::move(grpcCtx)), call_(std::move(call)), ctx_(rpc::Context::WithCancel(callerCtx)) {
  // The caller's context ends the call. TryCancel is safe from any thread.
  grpc::ClientContext* g = grpcCtx_.get();
  onCallerDone_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      callerCtx->Token(), std::function<void()>([g] { g->TryCancel(); }));
}

halfCloseSafeReverseTunnel::~halfCloseSafeReverseTunnel() { End(); }

rpc::Error halfCloseSafeReverseTunnel::Recv(v1::ClientToServer* frame) {
  if (finished_) return finishErr_;
  grpc::ByteBuffer raw;
  if (call_->Read(&raw)) {
    const size_t size = raw.Length();
    if (decodeFrame(&raw, frame)) return {};
    // The peer sent something that is no frame: the call ends here, as any
    // gRPC client ends a call whose message it cannot decode. End cancels
    // the call and collects it; the reason is this one.
    End();
    finishErr_ = rpc::Error::FromStatus(
        rpc::Code::kInternal, "grpc: failed to unmarshal the received message: a message of " + std::to_string(size) +
                                  " bytes is not a valid grpctunnel.v1.ClientToServer");
    return finishErr_;
  }
  // A read fails only when the call has ended (by the peer, the connection,
  // or gRPC itself, e.g. on a message over its size limit); the status has
  // come with the end.
  const grpc::Status st = call_->Finish();
  finished_ = true;
  if (st.ok()) {
    finishErr_ = rpc::Error::Eof();
  } else if (st.error_code() == grpc::StatusCode::CANCELLED && ctx_->Done()) {
    finishErr_ = rpc::Error::FromStatus(rpc::Code::kCanceled, "context canceled");
  } else {
    finishErr_ = rpc::Error::FromStatus(rpc::StatusFromGrpc(st));
  }
  End();
  return finishErr_;
}

rpc::Error halfCloseSafeReverseTunnel::SendMsg(const v1::ServerToClient& frame, bool buffered) {
  sync::MutexLock lock(mu_);
  if (closed_ || ended_) return rpc::Error::Eof();
  grpc::WriteOptions options;
  if (buffered) options.set_buffer_hint();
  // The call has ended when a write fails; its status comes from Recv.
  if (!call_->Write(frame, options)) return rpc::Error::Eof();
  return {};
}

rpc::Error halfCloseSafeReverseTunnel::CloseSend() {
  sync::MutexLock lock(mu_);
  if (closed_) return {};
  closed_ = true;
  if (ended_) return {};
  if (!call_->WritesDone()) return rpc::Error::Eof();
  return {};
}

void halfCloseSafeReverseTunnel::End() {
  if (released_) return;
  // A write blocked on a peer that no longer reads returns once the call is
  // cancelled; after that no write may start on the ended call.
  grpcCtx_->TryCancel();
  {
    sync::MutexLock lock(mu_);
    ended_ = true;
  }
  if (!finished_) {
    finished_ = true;
    finishErr_ = rpc::Error::FromStatus(rpc::Code::kCanceled, "context canceled");
    (void)call_->Finish();  // collects the cancelled call, so nothing of it is left pending
  }
  ctx_->Cancel();
  // No write touches the call any more (ended_ is set under mu_, and every
  // write checks it there). Freeing the call and its gRPC context lets go of
  // the channel they hold: a handler that is still blocked (in a write to a
  // terminal that takes no input, say) keeps this wrapper alive, but not the
  // pass's connection. The stop callback goes first; it waits for a running
  // TryCancel.
  released_ = true;
  onCallerDone_.reset();
  call_.reset();
  grpcCtx_.reset();
}

// ---------------------------------------------------------------------------
// ReverseTunnelServer

ReverseTunnelServer::ReverseTunnelServer(std::shared_ptr<grpc::ChannelInterface> channel)
    : channel_(std::move(channel)),
      openReverseTunnel_(
          channel_ ? grpc::internal::RpcMethod(kOpenReverseTunnel, grpc::internal::RpcMethod::BIDI_STREAMING, channel_)
                   : grpc::internal::RpcMethod(kOpenReverseTunnel, grpc::internal::RpcMethod::BIDI_STREAMING)),
      handlers_(std::make_shared<HandlerMap>()) {}

ReverseTunnelServer::~ReverseTunnelServer() = default;

std::unique_ptr<ReverseTunnelServer> NewReverseTunnelServer(std::shared_ptr<grpc::ChannelInterface> channel) {
  return std::make_unique<ReverseTunnelServer>(std::move(channel));
}

void ReverseTunnelServer::RegisterService(const rpc::ServiceDesc* desc, void* impl) {
  if (desc == nullptr) {
    std::fprintf(stderr, "grpctunnel: RegisterService with no service description\n");
    std::abort();
  }
  if (handlers_->contains(desc->service_name)) {
    std::fprintf(stderr, "grpctunnel: RegisterService found duplicate service registration for \"%s\"\n",
                 desc->service_name.c_str());
    std::abort();
  }
  handlers_->emplace(desc->service_name, ServiceEntry{desc, impl});
}

rpc::ServiceInfoMap ReverseTunnelServer::GetServiceInfo() const {
  rpc::ServiceInfoMap out;
  for (const auto& [name, entry] : *handlers_) {
    rpc::ServiceInfo info;
    for (const auto& m : entry.desc->methods) info.methods.push_back({m.method_name, false, false});
    for (const auto& s : entry.desc->streams)
      info.methods.push_back({s.stream_name, s.client_streams, s.server_streams});
    info.metadata = entry.desc->metadata;
    out.emplace(name, std::move(info));
  }
  return out;
}

rpc::Error ReverseTunnelServer::addInstance(const std::shared_ptr<halfCloseSafeReverseTunnel>& tunnel) {
  sync::MutexLock lock(mu_);
  if (state_ != stateActive) return rpc::Error::FromStatus(rpc::Code::kUnavailable, "server is shutting down");
  {
    sync::MutexLock wg(wgMu_);
    ++wg_;
  }
  instances_.insert(tunnel);
  return {};
}

bool ReverseTunnelServer::isClosing() const {
  sync::MutexLock lock(mu_);
  return state_ >= stateClosing;
}

bool ReverseTunnelServer::isClosed() const {
  sync::MutexLock lock(mu_);
  return state_ == stateClosed;
}

void ReverseTunnelServer::done() {
  sync::MutexLock lock(wgMu_);
  if (--wg_ == 0) wgCv_.NotifyAll();
}

void ReverseTunnelServer::wait() {
  sync::MutexLock lock(wgMu_);
  wgCv_.Wait(lock, [this]() RPA_REQUIRES(wgMu_) { return wg_ == 0; });
}

std::pair<bool, rpc::Error> ReverseTunnelServer::Serve(const rpc::ContextPtr& ctx) {
  if (ctx->Done()) return {false, ctx->Err()};
  rpc::Metadata md;
  if (const rpc::Metadata* out = ctx->OutgoingMetadata()) md = *out;

  auto grpcCtx = std::make_unique<grpc::ClientContext>();
  if (rpc::Error err = addRequestMetadata(md, grpcCtx.get())) return {false, err};
  if (!channel_) return {false, rpc::Error::FromStatus(rpc::Code::kUnavailable, "no connection to open the tunnel on")};
  // The tunnel call with the peer's messages left undecoded (Recv decodes).
  std::unique_ptr<halfCloseSafeReverseTunnel::Call> call(
      grpc::internal::ClientReaderWriterFactory<v1::ServerToClient, grpc::ByteBuffer>::Create(
          channel_.get(), openReverseTunnel_, grpcCtx.get()));
  if (!call) return {false, rpc::Error::FromStatus(rpc::Code::kUnavailable, "cannot open the reverse tunnel")};
  auto tunnel = std::make_shared<halfCloseSafeReverseTunnel>(std::move(grpcCtx), std::move(call), ctx);

  if (rpc::Error err = addInstance(tunnel)) {
    tunnel->End();  // nobody serves it: end it here rather than leave it open
    return {false, err};
  }
  struct doneOnExit {
    ReverseTunnelServer* s;
    ~doneOnExit() { s->done(); }
  } guard{this};

  rpc::Error err;
  {
    auto dispatcher = std::make_shared<tunnelServer>(tunnel, handlers_, [this] { return isClosing(); });
    err = dispatcher->serve(std::move(md));
  }
  tunnel->End();
  if (err.IsCanceled() && !ctx->Done() && isClosed()) err = {};
  return {true, err};
}

void ReverseTunnelServer::Stop() {
  std::vector<std::shared_ptr<halfCloseSafeReverseTunnel>> toClose;
  {
    sync::MutexLock lock(mu_);
    if (state_ != stateClosed) {
      state_ = stateClosed;
      toClose.assign(instances_.begin(), instances_.end());
    }
  }
  // Half-closed outside mu_: a half-close waits behind a write that the peer
  // holds up, and the dispatchers must still be able to ask isClosing (and so
  // go on reading) meanwhile. No tunnel is added once the state is closed.
  for (const auto& t : toClose) (void)t->CloseSend();
  wait();
}

void ReverseTunnelServer::GracefulStop() {
  {
    sync::MutexLock lock(mu_);
    if (state_ == stateActive) state_ = stateClosing;
  }
  wait();
}

}  // namespace rpa::grpctunnel
