#include "grpctunnel/tunnel_server.h"

#include <pthread.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <string>

#include "tunnelwire/wire.h"

namespace rpa::grpctunnel {
namespace {

using tunnelwire::kChunkSize;

// Handler threads run service code of unknown depth; a fixed, modest stack
// keeps thousands of concurrent calls cheap in address space. Sanitizers need
// more room per frame.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kHandlerStackSize = 8u << 20;
#else
constexpr size_t kHandlerStackSize = 1u << 20;
#endif

std::atomic<int> g_liveTasks{0};

// Starts `fn` on a detached thread. False when no thread could be started.
bool startTask(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kHandlerStackSize);
  g_liveTasks.fetch_add(1, std::memory_order_relaxed);
  pthread_t tid;
  int rc = pthread_create(
      &tid, &attr,
      [](void* arg) -> void* {
        {
          std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(arg));
          (*f)();
        }  // the task's captures (shared_ptrs) are released before it counts as ended
        g_liveTasks.fetch_sub(1, std::memory_order_release);
        return nullptr;
      },
      heap);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    g_liveTasks.fetch_sub(1, std::memory_order_relaxed);
    delete heap;
    return false;
  }
  return true;
}

// A peer that breaks the protocol of a stream: INVALID_ARGUMENT, the code
// its peers expect for a request they cannot take. (The calling side ends a
// call the robot garbled with INTERNAL instead, as a gRPC client does for a
// response it cannot read.)
rpc::Error protocolFault(std::string text) {
  return rpc::Error::FromStatus(rpc::Code::kInvalidArgument, std::move(text));
}

// The payload's type name for "unrecognized frame type: %T".
const char* payloadTypeName(const v1::ClientToServer& frame) {
  switch (frame.frame_case()) {
    case v1::ClientToServer::FRAME_NOT_SET:
      return "<nil>";
    case v1::ClientToServer::kNewStream:
      return "new_stream";
    case v1::ClientToServer::kRequestMessage:
      return "request_message";
    case v1::ClientToServer::kMoreRequestData:
      return "more_request_data";
    case v1::ClientToServer::kHalfClose:
      return "half_close";
    case v1::ClientToServer::kCancel:
      return "cancel";
  }
  return "<unknown>";
}

}  // namespace

int LiveHandlerTasks() { return g_liveTasks.load(std::memory_order_acquire); }

// ---------------------------------------------------------------------------
// tunnelServerStream

tunnelServerStream::tunnelServerStream(const rpc::ContextPtr& tunnelCtx, std::weak_ptr<tunnelServer> svr,
                                       int64_t streamID, std::string method, std::shared_ptr<tunnelStreamServer> stream,
                                       bool isClientStream, bool isServerStream, const v1::Metadata* requestHeaders)
    : svr_(std::move(svr)),
      streamID_(streamID),
      method_(std::move(method)),
      stream_(std::move(stream)),
      isClientStream_(isClientStream),
      isServerStream_(isServerStream) {
  // The call has no cancellation of its own: its context ends with the
  // tunnel's, not when the peer cancels the call or the stream finishes.
  rpc::ContextPtr ctx = tunnelCtx;
  if (requestHeaders) ctx = ctx->WithIncomingMetadata(tunnelwire::MetadataFromWire(*requestHeaders));
  ctx_ = ctx->WithTransportStream(&ts_);
}

void tunnelServerStream::acceptClientFrame(std::unique_ptr<v1::ClientToServer> frame) {
  switch (frame->frame_case()) {
    case v1::ClientToServer::kHalfClose:
      halfClose(rpc::Error::Eof());
      return;
    case v1::ClientToServer::kCancel:
      finishStream(rpc::Error::Canceled());
      return;
    default:
      break;
  }
  sync::MutexLock lock(ingestMu_);
  if (directLocked(*frame)) return;
  // Waits while the queue is full; ends early (dropping the frame) when the
  // call's context ends or the stream finishes.
  (void)queue_.Send(std::move(frame), ctx_->Token());
}

bool tunnelServerStream::acceptDirect(v1::ClientToServer& frame) {
  if (frame.frame_case() != v1::ClientToServer::kRequestMessage) return false;
  sync::MutexLock lock(ingestMu_);
  return directLocked(frame);
}

bool tunnelServerStream::directLocked(v1::ClientToServer& frame) {
  if (halfClosed_) return true;  // nobody reads past the close: drop it
  // A message that came whole, for a reader that has nothing queued, may be
  // dealt with here by the handler's direct receiver: one thread hand-off
  // fewer. The queue stays the ordering point (see Channel::IfReceiverIdle).
  if (frame.frame_case() != v1::ClientToServer::kRequestMessage ||
      static_cast<int64_t>(frame.request_message().data().size()) != frame.request_message().size()) {
    return false;
  }
  auto* envelope = frame.mutable_request_message();
  return queue_.IfReceiverIdle([&] {
    sync::MutexLock direct(directMu_);
    if (!direct_) return false;
    if (direct_(*envelope->mutable_data())) return true;
    envelope->set_size(static_cast<int32_t>(envelope->data().size()));
    return false;
  });
}

void tunnelServerStream::SetDirectReceiver(DirectReceiver fn) {
  sync::MutexLock lock(directMu_);
  direct_ = std::move(fn);
}

void tunnelServerStream::halfClose(const rpc::Error& err) {
  sync::MutexLock lock(ingestMu_);
  if (halfClosed_) return;  // the first reason wins
  halfClosed_ = err ? err : rpc::Error::Eof();
  queue_.Close();
}

// halfClosed_ is written once under ingestMu_ before the queue is closed, and
// the queue's own lock orders that write before the reader's view of the
// close; taking ingestMu_ here instead could wait behind a dispatcher parked
// on the full queue.
const rpc::Error& tunnelServerStream::halfCloseReason() const RPA_NO_THREAD_SAFETY_ANALYSIS { return halfClosed_; }

tunnelServerStream::readOutcome tunnelServerStream::readMsgLocked() {
  if (readErr_) return {readKind::kEnd, {}, readErr_};
  auto end = [this](rpc::Error err) RPA_REQUIRES(readMu_) {
    readErr_ = err;
    return readOutcome{readKind::kEnd, {}, std::move(err)};
  };
  auto fault = [this](std::string text) RPA_REQUIRES(readMu_) {
    readErr_ = protocolFault(std::move(text));
    return readOutcome{readKind::kFault, {}, readErr_};
  };

  tunnelwire::Assembler assembler({.noun = "request"});
  for (;;) {
    if (ctx_->Done()) return end(ctx_->Err());
    std::unique_ptr<v1::ClientToServer> payload;
    switch (queue_.Receive(&payload, ctx_->Token())) {
      case Channel<std::unique_ptr<v1::ClientToServer>>::RecvResult::kCanceled:
        return end(ctx_->Err());
      case Channel<std::unique_ptr<v1::ClientToServer>>::RecvResult::kClosed:
        return end(halfCloseReason());
      case Channel<std::unique_ptr<v1::ClientToServer>>::RecvResult::kValue:
        break;
    }
    tunnelwire::Assembler::Step step;
    switch (payload->frame_case()) {
      case v1::ClientToServer::kRequestMessage:
        // Takes the data without copying; a message that arrives whole goes on as it is.
        step =
            assembler.Envelope(payload->request_message().size(), payload->mutable_request_message()->mutable_data());
        break;
      case v1::ClientToServer::kMoreRequestData:
        step = assembler.More(payload->more_request_data());
        break;
      default:
        return fault(std::string("unrecognized frame type: ") + payloadTypeName(*payload));
    }
    switch (step) {
      case tunnelwire::Assembler::Step::kMore:
        break;
      case tunnelwire::Assembler::Step::kMessage:
        return {readKind::kMessage, assembler.Take(), {}};
      case tunnelwire::Assembler::Step::kFault:
        return fault(assembler.FaultText());
    }
  }
}

tunnelServerStream::readOutcome tunnelServerStream::readMsg() {
  sync::MutexLock lock(readMu_);
  readOutcome first = readMsgLocked();
  if (first.kind != readKind::kMessage || isClientStream_) return first;
  // A method that takes one request gets it only once the peer has said that
  // no other follows.
  readOutcome second = readMsgLocked();
  if (second.kind == readKind::kMessage) {
    readErr_ = protocolFault("Already received request for non-client-stream method " + method_);
    return {readKind::kFault, {}, readErr_};
  }
  if (second.err.IsEof()) return first;
  return second;
}

rpc::Error tunnelServerStream::RecvMsg(google::protobuf::MessageLite* msg) {
  readOutcome out = readMsg();
  switch (out.kind) {
    case readKind::kFault:
      finishStream(out.err);
      return out.err;
    case readKind::kEnd:
      return out.err;
    case readKind::kMessage:
      break;
  }
  if (!msg->ParseFromString(out.data)) {
    return rpc::Error::Plain("proto: cannot parse invalid wire-format data for " + msg->GetTypeName());
  }
  return {};
}

rpc::Error tunnelServerStream::setHeader(const rpc::Metadata* md, bool send) {
  sync::MutexLock lock(writeMu_);
  if (sentHeaders_) return rpc::Error::Plain("already sent headers");
  if (md) headers_ = headers_ ? rpc::Merge(*headers_, *md) : *md;
  if (send) return sendHeadersLocked();
  return {};
}

rpc::Error tunnelServerStream::sendHeadersLocked() {
  rpc::Error err = stream_->Send(tunnelwire::ResponseHeadersFrame(streamID_, headers_ ? &*headers_ : nullptr));
  sentHeaders_ = true;
  headers_.reset();
  return err;
}

rpc::Error tunnelServerStream::setTrailer(const rpc::Metadata* md) {
  sync::MutexLock lock(writeMu_);
  if (closed_) return rpc::Error::Plain("already finished");
  if (md) trailers_ = trailers_ ? rpc::Merge(*trailers_, *md) : *md;
  return {};
}

rpc::Error tunnelServerStream::sendMsg(const google::protobuf::MessageLite& msg, bool buffered) {
  sync::MutexLock lock(writeMu_);
  if (!sentHeaders_) {
    if (rpc::Error err = sendHeadersLocked()) return err;
  }
  if (!isServerStream_ && numSent_ == 1) {
    return rpc::Error::FromStatus(rpc::Code::kInternal,
                                  "Already sent response for non-server-stream method " + method_);
  }
  ++numSent_;  // counts even if what follows fails

  const size_t size = msg.ByteSizeLong();
  // The envelope's size is a signed 32-bit number: a longer message cannot be
  // announced truthfully, so it is refused rather than sent with a wrong size.
  if (size > static_cast<size_t>(INT32_MAX)) {
    return rpc::Error::FromStatus(rpc::Code::kResourceExhausted,
                                  "response message too large: " + std::to_string(size) + " bytes");
  }
  v1::ServerToClient frame;
  frame.set_stream_id(streamID_);
  auto* envelope = frame.mutable_response_message();
  envelope->set_size(static_cast<int32_t>(size));
  if (size <= kChunkSize) {
    // One frame: encode straight into it.
    if (!msg.SerializeToString(envelope->mutable_data())) {
      return rpc::Error::Plain("proto: failed to encode " + msg.GetTypeName());
    }
    if (ctx_->Done()) return ctx_->Err();
    return buffered ? stream_->SendBuffered(frame) : stream_->Send(frame);
  }
  std::string data;
  if (!msg.SerializeToString(&data)) return rpc::Error::Plain("proto: failed to encode " + msg.GetTypeName());
  for (size_t i = 0, n = tunnelwire::ChunkCount(data.size()); i < n; ++i) {
    if (ctx_->Done()) return ctx_->Err();
    const std::string_view chunk = tunnelwire::Chunk(data, i);
    if (i == 0) {
      envelope->set_data(chunk.data(), chunk.size());
    } else {
      frame.set_more_response_data(chunk.data(), chunk.size());
    }
    if (rpc::Error err = stream_->Send(frame)) return err;
  }
  return {};
}

void tunnelServerStream::finishStream(const rpc::Error& err) {
  if (!removed_.exchange(true)) {
    if (auto svr = svr_.lock()) svr->removeStream(streamID_, this);
  }
  // A dispatcher parked on a full queue holds ingestMu_; let it go first, so
  // the close below never waits on it. Its payload is dropped: the stream is
  // done with reading.
  queue_.Abandon();
  halfClose(err);

  sync::MutexLock lock(writeMu_);
  if (closed_) return;
  if (!sentHeaders_) (void)sendHeadersLocked();
  static const rpc::Metadata kNoTrailers;
  const std::optional<rpc::Status> st = rpc::ToStatus(err);
  (void)stream_->Send(
      tunnelwire::CloseStreamFrame(streamID_, trailers_ ? &*trailers_ : &kNoTrailers, st ? &*st : nullptr));
  closed_ = true;
  trailers_.reset();
}

void tunnelServerStream::serveStream(const Handler& handler, void* impl) {
  rpc::Error err;
  try {
    if (const auto* unary = std::get_if<rpc::UnaryHandler>(&handler)) {
      rpc::DecodeFunc decode = [this](google::protobuf::MessageLite* msg) { return RecvMsg(msg); };
      rpc::UnaryResult res = (*unary)(impl, ctx_, decode);
      if (res.err) {
        err = res.err;
      } else if (!res.response) {
        // Success without a response is a broken handler, treated like a crash.
        err = rpc::Error::FromStatus(rpc::Code::kInternal, "panic");
      } else {
        err = SendMsg(*res.response);
      }
    } else {
      err = std::get<rpc::StreamHandler>(handler)(impl, *this);
    }
  } catch (...) {
    // A crashing handler fails its own call only; the process goes on.
    err = rpc::Error::FromStatus(rpc::Code::kInternal, "panic");
  }
  finishStream(err);
}

// ---------------------------------------------------------------------------
// tunnelServer

tunnelServer::tunnelServer(std::shared_ptr<tunnelStreamServer> stream, std::shared_ptr<const HandlerMap> services,
                           std::function<bool()> isClosing)
    : stream_(std::move(stream)), services_(std::move(services)), isClosing_(std::move(isClosing)) {}

rpc::Error tunnelServer::serve(rpc::Metadata md) {
  const rpc::ContextPtr ctx = rpc::Context::WithCancel(stream_->Context()->WithTunnelMetadata(std::move(md)));
  struct cancelOnExit {
    tunnelStreamServer& stream;
    const rpc::ContextPtr& ctx;
    ~cancelOnExit() {
      stream.SetIdleReceiver(nullptr);
      ctx->Cancel();
    }
  } guard{*stream_, ctx};
  // A keystroke for an attach whose input task is idle needs no hand-off to
  // this thread either (see acceptDirect).
  stream_->SetIdleReceiver([weak = weak_from_this()](v1::ClientToServer& frame) {
    auto self = weak.lock();
    if (!self || frame.frame_case() != v1::ClientToServer::kRequestMessage) return false;
    auto s = self->getStream(frame.stream_id());
    return s && s->acceptDirect(frame);
  });

  for (;;) {
    auto frame = std::make_unique<v1::ClientToServer>();
    if (rpc::Error err = stream_->Recv(frame.get())) {
      if (err.IsEof()) return {};
      return err;
    }
    const int64_t id = frame->stream_id();
    if (frame->frame_case() == v1::ClientToServer::kNewStream) {
      auto [goOn, err] = createStream(ctx, id, frame->new_stream());
      if (!err) continue;
      if (!goOn) return err;
      // A refusal: only the status, no headers before it and no trailers.
      const std::optional<rpc::Status> st = rpc::ToStatus(err);
      (void)stream_->Send(tunnelwire::CloseStreamFrame(id, nullptr, st ? &*st : nullptr));
      continue;
    }
    if (auto s = getStream(id)) s->acceptClientFrame(std::move(frame));
    // Frames for streams that are not live are dropped without a reply.
  }
}

std::pair<bool, rpc::Error> tunnelServer::createStream(const rpc::ContextPtr& ctx, int64_t streamID,
                                                       const v1::NewStream& frame) {
  if (isClosing_ && isClosing_()) {
    return {true, rpc::Error::FromStatus(rpc::Code::kUnavailable, "server is shutting down")};
  }
  std::shared_ptr<tunnelServerStream> created;
  tunnelServerStream::Handler handler;
  void* impl = nullptr;
  {
    sync::WriterLock lock(mu_);
    if (streams_.contains(streamID)) {
      return {false, rpc::Error::Plain("cannot create stream ID " + std::to_string(streamID) + ": already exists")};
    }
    std::string_view name = frame.method_name();
    if (name.starts_with('/')) name.remove_prefix(1);
    const size_t slash = name.find('/');
    if (slash == std::string_view::npos) {
      return {true, rpc::Error::FromStatus(rpc::Code::kInvalidArgument,
                                           std::string(name) + " is not a well-formed method name")};
    }
    const std::string_view serviceName = name.substr(0, slash);
    const std::string_view methodName = name.substr(slash + 1);

    bool found = false;
    bool clientStreams = false, serverStreams = false;
    if (auto it = services_->find(serviceName); it != services_->end() && it->second.desc) {
      const rpc::ServiceDesc& desc = *it->second.desc;
      impl = it->second.impl;
      for (const auto& m : desc.methods) {
        if (m.method_name == methodName) {
          handler = m.handler;
          found = true;
          break;
        }
      }
      if (!found) {
        for (const auto& s : desc.streams) {
          if (s.stream_name == methodName) {
            handler = s.handler;
            clientStreams = s.client_streams;
            serverStreams = s.server_streams;
            found = true;
            break;
          }
        }
      }
    }
    if (!found) {
      return {true, rpc::Error::FromStatus(rpc::Code::kUnimplemented, std::string(name) + " not implemented")};
    }

    created = std::make_shared<tunnelServerStream>(ctx, weak_from_this(), streamID, std::string(name), stream_,
                                                   clientStreams, serverStreams,
                                                   frame.has_request_headers() ? &frame.request_headers() : nullptr);
    streams_.emplace(streamID, created);
    // The stream is in the table, complete, before its thread runs.
    if (startTask([s = created, h = std::move(handler), impl] { s->serveStream(h, impl); })) {
      return {true, {}};
    }
    streams_.erase(streamID);
  }
  // No thread for the handler: the call fails on its own; the tunnel goes on.
  created->finishStream(rpc::Error::FromStatus(rpc::Code::kResourceExhausted, "cannot start a task for the call"));
  return {true, {}};
}

std::shared_ptr<tunnelServerStream> tunnelServer::getStream(int64_t streamID) const {
  sync::ReaderLock lock(mu_);
  auto it = streams_.find(streamID);
  return it == streams_.end() ? nullptr : it->second;
}

void tunnelServer::removeStream(int64_t streamID, const tunnelServerStream* expected) {
  std::shared_ptr<tunnelServerStream> dropped;  // released after the lock
  sync::WriterLock lock(mu_);
  auto it = streams_.find(streamID);
  if (it == streams_.end()) return;
  if (expected && it->second.get() != expected) return;
  dropped = std::move(it->second);
  streams_.erase(it);
}

size_t tunnelServer::numStreams() const {
  sync::ReaderLock lock(mu_);
  return streams_.size();
}

}  // namespace rpa::grpctunnel
