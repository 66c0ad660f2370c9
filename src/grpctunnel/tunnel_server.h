#pragma once
// Names: tunnelServer, tunnelServerStream and tunnelStreamServer keep the
// lower-case names the tunnel protocol's definition gives these parts, not
// this tree's spelling, so the two read side by side.
//
// The serving side of one open tunnel: the dispatcher (tunnelServer) that
// reads the peer's frames and routes them, and the tunnelled server streams
// (tunnelServerStream), one per call the peer opens, that run a registered
// handler on a task of their own.
//
// Threads:
//   - tunnelServer::serve runs on its caller's thread (ReverseTunnelServer::
//     Serve) and is the only reader of the tunnel.
//   - each accepted stream runs its handler on a detached thread that holds
//     shared_ptrs to the stream, and through it to the tunnel's send side;
//     handler threads may outlive the dispatcher and the tunnel.
//   - a stream's Send may be called from the handler and any thread it starts.
// Locks:
//   - tunnelServer::mu_ (shared_mutex) guards the table of live streams; it is
//     never held while a stream's own lock is taken.
//   - a stream's ingestMu_ guards the producing side of its frame queue and
//     halfClosed_; readMu_ lets one reader assemble a message at a time;
//     writeMu_ guards headers, trailers and the flags below it, and is held
//     while the stream's frames go out (so the chunks of one message leave
//     back to back). A thread never holds two of one stream's locks.
//   - lock order: a stream's writeMu_ before the tunnel's send lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "grpctunnel/channel.h"
#include "grpctunnel/v1/tunnel.pb.h"
#include "rpc/context.h"
#include "rpc/error.h"
#include "rpc/metadata.h"
#include "rpc/service.h"
#include "sync/sync.h"

namespace rpa::grpctunnel {

namespace v1 = ::grpctunnel::v1;

// What the dispatcher and its streams need of the tunnel call.
class tunnelStreamServer {
 public:
  virtual ~tunnelStreamServer() = default;
  // The tunnel call's context; it ends when the call ends.
  virtual rpc::ContextPtr Context() = 0;
  // The next frame from the peer, into `frame`; Error::Eof() at the orderly
  // end of the tunnel. Only the dispatcher's loop calls it.
  virtual rpc::Error Recv(v1::ClientToServer* frame) = 0;
  // Sends one frame. Callable from several threads at once.
  virtual rpc::Error Send(const v1::ServerToClient& frame) = 0;
  // Sends one frame that the transport may hold back until the next Send
  // (see rpc::ServerStream::SendMsgBuffered).
  virtual rpc::Error SendBuffered(const v1::ServerToClient& frame) { return Send(frame); }
  // What the dispatcher can do with a frame without ever blocking: true
  // when it has dealt with the frame (which may have been changed either
  // way). A transport that receives on a thread of its own may run it on
  // that thread, for a frame that arrives while the dispatcher waits in Recv
  // with nothing before it, instead of handing the frame over; one it
  // declines goes to Recv as any other. Empty: nothing is run.
  using IdleReceiver = std::function<bool(v1::ClientToServer& frame)>;
  virtual void SetIdleReceiver(IdleReceiver fn) { (void)fn; }
};

// One registered service: its description and implementation object. Neither
// is owned; both live at least as long as the registrar (in practice for the
// whole process).
struct ServiceEntry {
  const rpc::ServiceDesc* desc = nullptr;
  void* impl = nullptr;
};
// The service table, keyed by full service name. Built before serving starts,
// read-only afterwards, shared by the registrar and its dispatchers.
using HandlerMap = std::map<std::string, ServiceEntry, std::less<>>;

// The number of handler threads that have started and not yet ended, across
// the process. For tests and diagnostics.
int LiveHandlerTasks();

class tunnelServer;

// One tunnelled call, from new_stream to close_stream, seen from the serving
// side. Always owned through shared_ptr (by the dispatcher's table while live
// and by its handler thread).
class tunnelServerStream final : public rpc::ServerStream, public std::enable_shared_from_this<tunnelServerStream> {
 public:
  using Handler = std::variant<rpc::UnaryHandler, rpc::StreamHandler>;

  // `tunnelCtx`: the dispatcher's tunnel context; `requestHeaders` may be null.
  tunnelServerStream(const rpc::ContextPtr& tunnelCtx, std::weak_ptr<tunnelServer> svr, int64_t streamID,
                     std::string method, std::shared_ptr<tunnelStreamServer> stream, bool isClientStream,
                     bool isServerStream, const v1::Metadata* requestHeaders);
  tunnelServerStream(const tunnelServerStream&) = delete;
  tunnelServerStream& operator=(const tunnelServerStream&) = delete;

  // rpc::ServerStream, for the handler.
  rpc::ContextPtr Context() override { return ctx_; }
  rpc::Error SetHeader(const rpc::Metadata& md) override { return setHeader(&md, false); }
  rpc::Error SendHeader(const rpc::Metadata& md) override { return setHeader(&md, true); }
  void SetTrailer(const rpc::Metadata& md) override { (void)setTrailer(&md); }
  rpc::Error SendMsg(const google::protobuf::MessageLite& msg) override { return sendMsg(msg, false); }
  rpc::Error SendMsgBuffered(const google::protobuf::MessageLite& msg) override { return sendMsg(msg, true); }
  rpc::Error RecvMsg(google::protobuf::MessageLite* msg) override;
  // Tasks that a handler starts and that outlive it keep the stream alive.
  std::shared_ptr<void> Retain() override { return shared_from_this(); }
  void SetDirectReceiver(DirectReceiver fn) override RPA_EXCLUDES(directMu_);

  // For the dispatcher, on its own thread. Takes the frame whole so that a
  // request that arrives in one frame is handed on without a copy.
  void acceptClientFrame(std::unique_ptr<v1::ClientToServer> frame);
  // The part of acceptClientFrame that never blocks: a whole request message
  // that the handler's direct receiver takes while its reader is idle, or a
  // frame dropped after the half-close. False (the frame perhaps shortened
  // to what the receiver did not take) when acceptClientFrame must follow.
  // Only while the dispatcher has no earlier frame in hand.
  bool acceptDirect(v1::ClientToServer& frame) RPA_EXCLUDES(ingestMu_);
  // Runs the handler and then finishes the stream; the body of the stream's
  // thread. Never throws: an exception from the handler is contained.
  void serveStream(const Handler& handler, void* impl);
  // Sends the stream's close_stream (once) with `err` as its status. Safe to
  // run more than once and from two threads at once.
  void finishStream(const rpc::Error& err);

  const std::string& method() const { return method_; }
  int64_t streamID() const { return streamID_; }

 private:
  // The same stream as the call's context shows it to the handler.
  class transportStream final : public rpc::ServerTransportStream {
   public:
    explicit transportStream(tunnelServerStream* s) : s_(s) {}
    std::string Method() const override { return s_->method_; }
    rpc::Error SetHeader(const rpc::Metadata& md) override { return s_->setHeader(&md, false); }
    rpc::Error SendHeader(const rpc::Metadata& md) override { return s_->setHeader(&md, true); }
    rpc::Error SetTrailer(const rpc::Metadata& md) override { return s_->setTrailer(&md); }

   private:
    tunnelServerStream* s_;
  };

  enum class readKind { kMessage, kEnd, kFault };
  struct readOutcome {
    readKind kind;
    std::string data;  // the message, for kMessage
    rpc::Error err;    // for kEnd and kFault
  };

  bool directLocked(v1::ClientToServer& frame) RPA_REQUIRES(ingestMu_);
  void halfClose(const rpc::Error& err) RPA_EXCLUDES(ingestMu_);
  // Why the peer's side ended; for a reader that has seen the queue closed.
  const rpc::Error& halfCloseReason() const;
  readOutcome readMsg() RPA_EXCLUDES(readMu_);
  readOutcome readMsgLocked() RPA_REQUIRES(readMu_);
  rpc::Error setHeader(const rpc::Metadata* md, bool send) RPA_EXCLUDES(writeMu_);
  rpc::Error sendMsg(const google::protobuf::MessageLite& msg, bool buffered) RPA_EXCLUDES(writeMu_);
  rpc::Error sendHeadersLocked() RPA_REQUIRES(writeMu_);
  rpc::Error setTrailer(const rpc::Metadata* md) RPA_EXCLUDES(writeMu_);

  transportStream ts_{this};
  rpc::ContextPtr ctx_;
  const std::weak_ptr<tunnelServer> svr_;
  const int64_t streamID_;
  const std::string method_;
  const std::shared_ptr<tunnelStreamServer> stream_;
  const bool isClientStream_;
  const bool isServerStream_;

  // Frame queue with room for one payload (the whole ClientToServer frame).
  Channel<std::unique_ptr<v1::ClientToServer>> queue_;

  // Runs a whole message on the dispatcher's thread when the reader is idle;
  // directMu_ is held while it runs (and taken inside the queue's lock).
  sync::Mutex directMu_;
  DirectReceiver direct_ RPA_GUARDED_BY(directMu_);

  sync::Mutex ingestMu_;
  // Written once, before the queue is closed, so a reader that has seen the
  // close may read it without the lock (halfCloseReason).
  rpc::Error halfClosed_ RPA_GUARDED_BY(ingestMu_);

  sync::Mutex readMu_;
  rpc::Error readErr_ RPA_GUARDED_BY(readMu_);

  sync::Mutex writeMu_;
  uint32_t numSent_ RPA_GUARDED_BY(writeMu_) = 0;
  std::optional<rpc::Metadata> headers_ RPA_GUARDED_BY(writeMu_);
  std::optional<rpc::Metadata> trailers_ RPA_GUARDED_BY(writeMu_);
  bool sentHeaders_ RPA_GUARDED_BY(writeMu_) = false;
  bool closed_ RPA_GUARDED_BY(writeMu_) = false;

  std::atomic<bool> removed_{false};
};

// The dispatcher of one open tunnel. Always owned through shared_ptr; its
// streams hold only a weak_ptr to it, so it is freed when serve's caller
// drops it even while handlers still run.
class tunnelServer final : public std::enable_shared_from_this<tunnelServer> {
 public:
  // `isClosing` may be empty (never closing).
  tunnelServer(std::shared_ptr<tunnelStreamServer> stream, std::shared_ptr<const HandlerMap> services,
               std::function<bool()> isClosing);

  // Reads frames until the tunnel ends: success at its orderly end, otherwise
  // the error that ended it. The tunnel context (carrying `md` as tunnel
  // metadata) is cancelled on every way out.
  rpc::Error serve(rpc::Metadata md);

  // Opens a stream for a new_stream frame. Returns (go on, error): an error
  // with go-on true is a refusal to answer with close_stream; with go-on false
  // it ends the tunnel.
  std::pair<bool, rpc::Error> createStream(const rpc::ContextPtr& ctx, int64_t streamID, const v1::NewStream& frame);
  std::shared_ptr<tunnelServerStream> getStream(int64_t streamID) const RPA_EXCLUDES(mu_);
  // Removes the entry for `streamID` if it is `expected` (any entry when
  // `expected` is null): a stream that finishes late never removes a newer
  // stream that reuses its ID.
  void removeStream(int64_t streamID, const tunnelServerStream* expected = nullptr) RPA_EXCLUDES(mu_);
  size_t numStreams() const RPA_EXCLUDES(mu_);

 private:
  const std::shared_ptr<tunnelStreamServer> stream_;
  const std::shared_ptr<const HandlerMap> services_;
  const std::function<bool()> isClosing_;
  mutable sync::SharedMutex mu_;
  std::unordered_map<int64_t, std::shared_ptr<tunnelServerStream>> streams_ RPA_GUARDED_BY(mu_);
};

}  // namespace rpa::grpctunnel
