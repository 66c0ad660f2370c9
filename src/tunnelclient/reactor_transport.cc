#include "tunnelclient/reactor_transport.h"

#include <grpcpp/alarm.h>

#include <optional>
#include <utility>

#include "rpc/grpc_status.h"

namespace rpa::tunnelclient {

using grpctunnel::v1::ClientToServer;
using grpctunnel::v1::ServerToClient;
using rpc::Code;
using rpc::Error;
using rpc::ToGrpc;

std::shared_ptr<ReactorTransport> ReactorTransport::Create() {
  auto t = std::make_shared<ReactorTransport>();
  {
    sync::MutexLock lock(t->mu_);
    t->life_.Keep(t);
  }
  // The robot learns at once that its tunnel was accepted.
  t->StartSendInitialMetadata();
  return t;
}

void ReactorTransport::SetOnCancel(std::function<void()> fn) {
  sync::MutexLock lock(mu_);
  on_cancel_ = std::move(fn);
}

void ReactorTransport::Start(const std::weak_ptr<FrameReceiver>& receiver) {
  {
    sync::MutexLock lock(mu_);
    receiver_ = receiver;
  }
  Enter([this] { StartRead(&in_); });
}

Error ReactorTransport::Send(const ClientToServer& frame) {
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

void ReactorTransport::Post(const ClientToServer& frame, std::function<void(bool)> done) {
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

void ReactorTransport::Resume() {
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

void ReactorTransport::Close(const rpc::Status& status) {
  std::shared_ptr<FrameReceiver> tell;
  std::optional<grpc::Status> now;
  std::shared_ptr<ReactorTransport> keep;  // until Finish has returned
  std::deque<PostedFrame> dropped;
  {
    sync::MutexLock lock(mu_);
    if (!life_.End(ToGrpc(status), &now, &keep)) return;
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

void ReactorTransport::OnReadDone(bool ok) {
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
      // gRPC tells a connection that died (no answer to keep-alive, a
      // reset) only as the call's cancellation.
      end = cancelled_ || (ctx_ != nullptr && ctx_->IsCancelled())
                ? Error::Plain("the connection was lost (no answer to keep-alive, or it was cut)")
                : Error::Eof();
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

void ReactorTransport::OnWriteDone(bool ok) {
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

void ReactorTransport::OnCancel() {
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

void ReactorTransport::OnDone() {
  std::shared_ptr<ReactorTransport> self;
  {
    sync::MutexLock lock(mu_);
    self = life_.Release();
    on_cancel_ = nullptr;
  }
  // `self` may be the last reference: this object ends here.
}

void ReactorTransport::StartOut() {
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

}  // namespace rpa::tunnelclient
