#include "grpctunnel/reverse_server.h"

#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/proto_buffer_writer.h>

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

namespace {
template <typename Tag>
void* tagOf(Tag t) {
  return reinterpret_cast<void*>(static_cast<intptr_t>(t));
}
}  // namespace

halfCloseSafeReverseTunnel::halfCloseSafeReverseTunnel(const std::shared_ptr<grpc::ChannelInterface>& channel,
                                                       std::unique_ptr<grpc::ClientContext> grpcCtx,
                                                       const rpc::ContextPtr& callerCtx)
    : grpcCtx_(std::move(grpcCtx)), ctx_(rpc::Context::WithCancel(callerCtx)) {
  // The tunnel's messages in both directions stay raw bytes here: frames are
  // encoded by their senders and decoded by Recv.
  grpc::GenericStub stub(channel);
  call_ = stub.PrepareCall(grpcCtx_.get(), kOpenReverseTunnel, &cq_);
  call_->StartCall(tagOf(ioTag::kStart));
  io_ = std::thread([this] { ioLoop(); });
  // The caller's context ends the call. TryCancel is safe from any thread.
  grpc::ClientContext* g = grpcCtx_.get();
  onCallerDone_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      callerCtx->Token(), std::function<void()>([g] { g->TryCancel(); }));
}

halfCloseSafeReverseTunnel::~halfCloseSafeReverseTunnel() { End(); }

void halfCloseSafeReverseTunnel::startReadLocked() {
  reading_ = true;
  call_->Read(&readBuf_, tagOf(ioTag::kRead));
}

void halfCloseSafeReverseTunnel::wakeLocked() {
  if (waking_) return;
  waking_ = true;
  wake_.Set(&cq_, gpr_now(GPR_CLOCK_MONOTONIC), tagOf(ioTag::kWake));
}

halfCloseSafeReverseTunnel::ioOp halfCloseSafeReverseTunnel::nextOpLocked() {
  if (writing_ || !started_) return {};
  if (ended_ || writesFailed_ || hasStatus_) {
    // Nothing more leaves: what is queued is dropped, its senders told.
    outbox_.clear();
    outboxBytes_ = 0;
    if (sendersWaiting_ > 0) outCv_.NotifyAll();
    return {};
  }
  if (outbox_.empty()) {
    if (!closed_ || writesDone_) return {};
    writesDone_ = true;
    writing_ = true;
    return {ioOp::kWritesDone, {}, {}};
  }
  ioOp op{ioOp::kWrite, std::move(outbox_.front().bytes), {}};
  // More is queued: gRPC may keep this one in its write buffer until the
  // next, which this thread or the I/O thread writes as soon as this one
  // completes. Never on the last one queued, even if its sender promised
  // more: a promise its stream cannot keep (cancelled meanwhile) would leave
  // it, and every frame of other streams before it, in gRPC's buffer.
  if (outbox_.size() > 1) op.options.set_buffer_hint();
  outbox_.pop_front();
  outboxBytes_ -= op.bytes.Length();
  if (sendersWaiting_ > 0 && outboxBytes_ <= kOutboxBytes / 2) outCv_.NotifyAll();
  writing_ = true;
  return op;
}

// Started outside mu_: gRPC may write to the socket inline, and senders
// queue meanwhile. writing_ keeps every other thread from starting a write,
// and the I/O thread does not end while it is set.
void halfCloseSafeReverseTunnel::run(ioOp op) {
  if (op.kind == ioOp::kNone) return;
  // The writes run one at a time, on whichever thread decided to start
  // them; gRPC orders one write after the last one's completion, and this
  // lock shows that order to the thread sanitizer too (gRPC's own locks are
  // invisible to it).
  sync::MutexLock lock(callMu_);
  switch (op.kind) {
    case ioOp::kNone:
      break;
    case ioOp::kWrite:
      call_->Write(op.bytes, op.options, tagOf(ioTag::kWrite));
      break;
    case ioOp::kWritesDone:
      call_->WritesDone(tagOf(ioTag::kWritesDone));
      break;
    case ioOp::kFinish:
      call_->Finish(&status_, tagOf(ioTag::kFinish));
      break;
  }
}

void halfCloseSafeReverseTunnel::ioLoop() {
  void* tag = nullptr;
  bool ok = false;
  while (cq_.Next(&tag, &ok)) {
    ioOp finish, op;
    bool over = false;
    IdleReceiver idle;
    grpc::ByteBuffer raw;
    {
      sync::MutexLock lock(mu_);
      switch (static_cast<ioTag>(reinterpret_cast<intptr_t>(tag))) {
        case ioTag::kStart:
          // A call that did not start fails its read; the status says why.
          started_ = true;
          startReadLocked();
          break;
        case ioTag::kRead:
          reading_ = false;
          if (ok && recvWaiting_ && inbox_.empty() && idle_) {
            // The dispatcher has dealt with everything before this one and
            // waits: what it would do without blocking is done here, below.
            raw = std::move(readBuf_);
            readBuf_.Clear();
            idle = idle_;
            startReadLocked();
          } else if (ok) {
            const size_t size = readBuf_.Length();
            inboxBytes_ += size;
            inbox_.push_back({std::move(readBuf_), nullptr, size});
            readBuf_.Clear();
            inCv_.NotifyOne();
            if (inbox_.size() < kInboxMessages && inboxBytes_ < kInboxBytes) startReadLocked();
          } else {
            // The call has ended (by the peer, the connection, a cancel, or
            // gRPC itself, e.g. on a message over its size limit).
            readEnded_ = true;
            finish.kind = ioOp::kFinish;
          }
          break;
        case ioTag::kWrite:
        case ioTag::kWritesDone:
          writing_ = false;
          if (!ok) writesFailed_ = true;  // the call has ended; its status comes with the read
          break;
        case ioTag::kWake:
          waking_ = false;
          break;
        case ioTag::kFinish:
          hasStatus_ = true;
          inCv_.NotifyAll();
          break;
      }
      // Ended here (End) with no read under way, e.g. on a full inbox: no
      // failed read will come to start the finish, so it starts now.
      if (ended_ && started_ && !reading_ && !readEnded_) {
        readEnded_ = true;
        finish.kind = ioOp::kFinish;
      }
      op = nextOpLocked();
      over = hasStatus_ && !reading_ && !writing_ && !waking_;
    }
    run(std::move(finish));
    run(std::move(op));
    if (idle) {
      // Only this thread adds to the inbox, so the dispatcher stays idle
      // while this runs, and what it declines reaches it in order.
      inMsg in;
      in.size = raw.Length();
      auto frame = std::make_unique<v1::ClientToServer>();
      grpc::ByteBuffer copy = raw;  // decodeFrame consumes its buffer
      if (decodeFrame(&copy, frame.get())) {
        if (idle(*frame)) continue;
        in.frame = std::move(frame);
      } else {
        in.raw = std::move(raw);  // Recv ends the call on it
      }
      sync::MutexLock lock(mu_);
      inboxBytes_ += in.size;
      inbox_.push_back(std::move(in));
      inCv_.NotifyOne();
    }
    if (over) break;
  }
  cq_.Shutdown();
  while (cq_.Next(&tag, &ok)) {
  }
}

rpc::Error halfCloseSafeReverseTunnel::Recv(v1::ClientToServer* frame) {
  if (finished_) return finishErr_;
  inMsg in;
  grpc::Status st;
  {
    sync::MutexLock lock(mu_);
    recvWaiting_ = true;
    inCv_.Wait(lock, [this]() RPA_REQUIRES(mu_) { return !inbox_.empty() || hasStatus_; });
    recvWaiting_ = false;
    if (!inbox_.empty()) {
      in = std::move(inbox_.front());
      inbox_.pop_front();
      inboxBytes_ -= in.size;
      // The read stopped on a full inbox: this one made room.
      if (!reading_ && !readEnded_ && started_ && !ended_ && inbox_.size() < kInboxMessages &&
          inboxBytes_ < kInboxBytes) {
        startReadLocked();
      }
    } else {
      st = status_;
    }
  }
  if (in.frame) {
    frame->Swap(in.frame.get());
    return {};
  }
  if (grpc::ByteBuffer& raw = in.raw; raw.Valid()) {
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

void halfCloseSafeReverseTunnel::SetIdleReceiver(IdleReceiver fn) {
  sync::MutexLock lock(mu_);
  idle_ = std::move(fn);
}

rpc::Error halfCloseSafeReverseTunnel::SendMsg(const v1::ServerToClient& frame, bool buffered) {
  grpc::ByteBuffer bytes;
  bool own = false;
  if (!grpc::SerializationTraits<v1::ServerToClient>::Serialize(frame, &bytes, &own).ok()) {
    return rpc::Error::Plain("proto: failed to encode grpctunnel.v1.ServerToClient");
  }
  const size_t size = bytes.Length();
  ioOp op;
  {
    sync::MutexLock lock(mu_);
    auto over = [this]() RPA_REQUIRES(mu_) { return closed_ || ended_ || writesFailed_ || hasStatus_; };
    if (!outbox_.empty() && outboxBytes_ >= kOutboxBytes && !over()) {
      ++sendersWaiting_;
      outCv_.Wait(lock, [&]() RPA_REQUIRES(mu_) { return outbox_.empty() || outboxBytes_ < kOutboxBytes || over(); });
      --sendersWaiting_;
    }
    if (over()) return rpc::Error::Eof();
    outbox_.push_back({std::move(bytes), buffered});
    outboxBytes_ += size;
    // A frame that another follows at once waits for it, up to
    // kFlushBytes queued. Otherwise, with no write under way, this thread
    // starts the first queued write itself; its completion brings the I/O
    // thread to the rest, as it does after every write. So a write is under
    // way whenever kFlushBytes or more are queued, and a sender never waits
    // for room without one.
    if (!buffered || outboxBytes_ >= kFlushBytes) op = nextOpLocked();
  }
  run(std::move(op));
  return {};
}

rpc::Error halfCloseSafeReverseTunnel::CloseSend() {
  sync::MutexLock lock(mu_);
  if (closed_) return {};
  closed_ = true;
  if (ended_ || writesFailed_ || hasStatus_) return {};
  // After every frame queued before it; the I/O thread starts it.
  if (!writing_) wakeLocked();
  return {};
}

void halfCloseSafeReverseTunnel::End() {
  if (released_) return;
  // A write held up by a peer that no longer reads returns once the call is
  // cancelled; the read fails, and the I/O thread collects the status.
  grpcCtx_->TryCancel();
  bool finish = false;
  {
    sync::MutexLock lock(mu_);
    ended_ = true;
    outbox_.clear();
    outboxBytes_ = 0;
    outCv_.NotifyAll();
    // No read under way (it stopped on a full inbox): no failed read will
    // bring the I/O thread to the call's status, so the finish starts here,
    // or the I/O thread would wait for a completion that never comes.
    if (started_ && !reading_ && !readEnded_) {
      readEnded_ = true;
      finish = true;
    }
  }
  if (finish) run(ioOp{ioOp::kFinish, {}, {}});
  if (io_.joinable()) io_.join();
  if (!finished_) {
    finished_ = true;
    finishErr_ = rpc::Error::FromStatus(rpc::Code::kCanceled, "context canceled");
  }
  ctx_->Cancel();
  // No write touches the call any more (the I/O thread has ended, and no
  // sender starts one once ended_ is set). Freeing the call and its gRPC
  // context lets go of the channel they hold: a handler that is still
  // blocked (in a write to a terminal that takes no input, say) keeps this
  // wrapper alive, but not the pass's connection. The stop callback goes
  // first; it waits for a running TryCancel.
  released_ = true;
  onCallerDone_.reset();
  call_.reset();
  grpcCtx_.reset();
}

// ---------------------------------------------------------------------------
// ReverseTunnelServer

ReverseTunnelServer::ReverseTunnelServer(std::shared_ptr<grpc::ChannelInterface> channel)
    : channel_(std::move(channel)), handlers_(std::make_shared<HandlerMap>()) {}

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
  auto tunnel = std::make_shared<halfCloseSafeReverseTunnel>(channel_, std::move(grpcCtx), ctx);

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
