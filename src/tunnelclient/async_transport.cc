#include "tunnelclient/async_transport.h"

#include <utility>

#include "rpc/grpc_status.h"

namespace rpa::tunnelclient {

using grpctunnel::v1::ClientToServer;
using grpctunnel::v1::ServerToClient;
using rpc::Error;
using rpc::ToGrpc;

namespace {

Error Lost() { return Error::Plain("the connection was lost (no answer to keep-alive, or it was cut)"); }
Error Closed() { return Error::Plain("tunnel closed"); }

}  // namespace

std::shared_ptr<AsyncTransport> AsyncTransport::Create(
    const std::function<void(grpc::ServerContext*, Stream*, void* tag)>& request) {
  auto t = std::make_shared<AsyncTransport>();
  sync::MutexLock lock(t->mu_);
  t->self_ = t;
  t->ctx_ = std::make_unique<grpc::ServerContext>();
  t->ctx_->AsyncNotifyWhenDone(Tag(t.get(), Op::kDone));
  t->stream_ = std::make_unique<Stream>(t->ctx_.get());
  request(t->ctx_.get(), t->stream_.get(), Tag(t.get(), Op::kRequest));
  return t;
}

void AsyncTransport::Accept(const std::function<void(const grpc::ServerContext&)>& read) {
  sync::MutexLock lock(mu_);
  accepted_ = true;
  read(*ctx_);
  // The initial metadata counts as a write: frames queue behind it.
  writing_ = true;
  ++ops_;
  stream_->SendInitialMetadata(Tag(this, Op::kWrite));
}

void AsyncTransport::Drop() {
  Released gone;
  {
    sync::MutexLock lock(mu_);
    finishing_ = true;
    gone.stream = std::move(stream_);
    gone.ctx = std::move(ctx_);
    gone.self = std::move(self_);
  }
  gone.Drop();
}

void AsyncTransport::OnEvent(Op op, bool ok) {
  // Alive until this returns, whoever lets go of the call meanwhile.
  std::shared_ptr<AsyncTransport> keep;
  {
    sync::MutexLock lock(mu_);
    keep = self_;
    if (op == Op::kRead || op == Op::kWrite || op == Op::kFinish) --ops_;
  }
  switch (op) {
    case Op::kRead:
      OnRead(ok);
      break;
    case Op::kWrite:
      OnWrite(ok);
      break;
    case Op::kDone:
      OnDone();
      break;
    case Op::kFinish:
    case Op::kRequest:  // the acceptor's
      break;
  }
  Released gone;
  {
    sync::MutexLock lock(mu_);
    MaybeReleaseLocked(&gone);
  }
  gone.Drop();
}

void AsyncTransport::Start(const std::weak_ptr<FrameReceiver>& receiver) {
  bool done = false;
  {
    sync::MutexLock lock(mu_);
    receiver_ = receiver;
    started_ = true;
    done = done_;
    if (!done && !finishing_) StartReadLocked();
  }
  // The call was over before the tunnel was there to hear of it.
  if (done) AfterDone();
}

Error AsyncTransport::Send(const ClientToServer& frame) {
  struct Outcome {
    bool done = false;
    bool ok = false;
  };
  auto outcome = std::make_shared<Outcome>();
  // The transport outlives every write's completion (it keeps itself alive
  // until gRPC has returned them all).
  Post(frame, [this, outcome](bool ok) {
    sync::MutexLock lock(mu_);
    outcome->done = true;
    outcome->ok = ok;
    cv_.NotifyAll();
  });
  sync::MutexLock lock(mu_);
  cv_.Wait(lock, [&]() RPA_REQUIRES(mu_) { return outcome->done || finishing_; });
  if (outcome->done && outcome->ok) return {};
  return Error::Plain(finishing_ ? "tunnel closed" : "tunnel write failed");
}

void AsyncTransport::Post(const ClientToServer& frame, std::function<void(bool)> done) {
  {
    sync::MutexLock lock(mu_);
    if (finishing_ || !write_ok_ || !stream_) {
      // Not taken: the transport has ended.
    } else if (writing_) {
      posted_.push_back({frame, std::move(done)});
      return;
    } else {
      out_.CopyFrom(frame);
      out_done_ = std::move(done);
      StartWriteLocked(false);
      return;
    }
  }
  if (done) done(false);
}

void AsyncTransport::Resume() {
  sync::MutexLock lock(mu_);
  if (!held_) {
    // The delivery that held back has not returned yet: it reads on at once
    // instead.
    resume_early_ = true;
    return;
  }
  held_ = false;
  if (!finishing_ && stream_) StartReadLocked();
}

void AsyncTransport::Close(const rpc::Status& status) {
  Tell tell;
  std::deque<PostedFrame> dropped;
  {
    sync::MutexLock lock(mu_);
    if (!EndLocked(ToGrpc(status), &dropped)) return;
    // An outstanding read may never complete: the receiver learns of the end
    // here (or from the delivery under way, once it returns).
    tell = EndToTellLocked(Closed());
  }
  Deliver(tell, dropped);
}

void AsyncTransport::OnRead(bool ok) {
  Tell tell;
  std::deque<PostedFrame> dropped;
  std::shared_ptr<FrameReceiver> receiver;
  ServerToClient frame;
  {
    sync::MutexLock lock(mu_);
    reading_ = false;
    // After Close, the end has been told (or will be by the delivery that
    // was under way); what still arrives is dropped.
    if (finishing_ || end_told_) return;
    if (!ok) {
      if (done_) {
        tell = EndToTellLocked(cancelled_ ? Lost() : Error::Eof());
      } else {
        // The robot closed its side, or the connection is gone: answer as the
        // tunnel answers an orderly end, and tell which it was once gRPC
        // says that the call is done (AfterDone).
        read_failed_ = true;
        EndLocked(grpc::Status::OK, &dropped);
      }
    } else {
      frame.Swap(&in_);
      delivering_ = true;
      receiver = receiver_.lock();
    }
  }
  Deliver(tell, dropped);
  if (!receiver) {
    // The tunnel is gone (it closed this transport on its way out).
    sync::MutexLock lock(mu_);
    delivering_ = false;
    return;
  }
  const bool more = receiver->OnFrame(frame);
  {
    sync::MutexLock lock(mu_);
    delivering_ = false;
    if (end_after_delivery_) {
      end_told_ = true;
      tell.receiver = std::move(receiver);
      tell.end = std::move(end_after_delivery_);
      end_after_delivery_.reset();
    } else if (finishing_) {
      // Ended while the frame was delivered, and told.
    } else if (!more && !resume_early_) {
      held_ = true;
    } else {
      resume_early_ = false;
      StartReadLocked();
    }
  }
  Deliver(tell, dropped);
}

void AsyncTransport::OnWrite(bool ok) {
  std::function<void(bool)> finished;
  std::deque<PostedFrame> dropped;
  {
    sync::MutexLock lock(mu_);
    writing_ = false;
    if (!ok) write_ok_ = false;
    finished = std::move(out_done_);
    out_done_ = nullptr;
    if (!write_ok_ || finishing_) dropped.swap(posted_);
    if (!posted_.empty()) {
      out_ = std::move(posted_.front().frame);
      out_done_ = std::move(posted_.front().done);
      posted_.pop_front();
      StartWriteLocked(!posted_.empty());
    } else {
      MaybeFinishLocked();
    }
    cv_.NotifyAll();
  }
  if (finished) finished(ok);
  for (auto& p : dropped) {
    if (p.done) p.done(false);
  }
}

void AsyncTransport::OnDone() {
  {
    sync::MutexLock lock(mu_);
    done_ = true;
    cancelled_ = ctx_->IsCancelled();
    cv_.NotifyAll();
    // Start tells the tunnel, once there is one.
    if (!started_) return;
  }
  AfterDone();
}

void AsyncTransport::AfterDone() {
  Tell tell;
  std::deque<PostedFrame> dropped;
  bool cancelled = false;
  {
    sync::MutexLock lock(mu_);
    cancelled = cancelled_;
    if (cancelled) {
      // gRPC tells a connection that died (no answer to keep-alive, a reset)
      // only as the call's cancellation. Every call must be finished,
      // cancelled or not.
      tell = EndToTellLocked(Lost());
      EndLocked(grpc::Status(grpc::StatusCode::CANCELLED, "tunnel call canceled"), &dropped);
    } else if (read_failed_) {
      tell = EndToTellLocked(Error::Eof());
    }
  }
  Deliver(tell, dropped);
}

void AsyncTransport::StartReadLocked() {
  reading_ = true;
  ++ops_;
  stream_->Read(&in_, Tag(this, Op::kRead));
}

void AsyncTransport::StartWriteLocked(bool hint) {
  writing_ = true;
  ++ops_;
  grpc::WriteOptions options;
  if (hint) options.set_buffer_hint();
  stream_->Write(out_, options, Tag(this, Op::kWrite));
}

void AsyncTransport::MaybeFinishLocked() {
  if (!finish_ || writing_ || !stream_) return;
  ++ops_;
  stream_->Finish(*finish_, Tag(this, Op::kFinish));
  finish_.reset();
}

bool AsyncTransport::EndLocked(grpc::Status status, std::deque<PostedFrame>* dropped) {
  if (finishing_) return false;
  finishing_ = true;
  finish_ = std::move(status);
  dropped->swap(posted_);
  cv_.NotifyAll();
  MaybeFinishLocked();
  return true;
}

AsyncTransport::Tell AsyncTransport::EndToTellLocked(Error end) {
  Tell tell;
  if (end_told_) return tell;
  if (delivering_) {
    if (!end_after_delivery_) end_after_delivery_ = std::move(end);
    return tell;
  }
  end_told_ = true;
  tell.receiver = receiver_.lock();
  tell.end = std::move(end);
  return tell;
}

void AsyncTransport::MaybeReleaseLocked(Released* out) {
  if (!accepted_ || !done_ || !finishing_ || finish_ || ops_ > 0 || !self_) return;
  out->stream = std::move(stream_);
  out->ctx = std::move(ctx_);
  out->self = std::move(self_);
}

void AsyncTransport::Deliver(Tell& tell, std::deque<PostedFrame>& dropped) {
  for (auto& p : dropped) {
    if (p.done) p.done(false);
  }
  dropped.clear();
  if (tell.receiver && tell.end) tell.receiver->OnEnd(*tell.end);
  tell = {};
}

}  // namespace rpa::tunnelclient
