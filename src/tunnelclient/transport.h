#pragma once
// The frame transport under one reverse tunnel, seen from the calling side:
// the side that opens tunnelled calls, sends ClientToServer frames and
// receives ServerToClient frames. The gRPC implementation is the server end
// of an OpenReverseTunnel call (reactor_transport.h); tests use in-memory
// ones that work the same way.
//
// Received frames are pushed: the transport hands each frame to a
// FrameReceiver on its own threads, so no thread of the tunnel's waits for
// frames and none is handed a frame per frame (the gRPC transport delivers
// on the thread that completed the read, and the tunnel passes the frame on
// from there).
//
// Threads: Send is called by one thread at a time (the tunnel serialises
// its senders), Post from any thread, also beside a Send; Close and Resume
// by any thread, at any time, also while Send is blocked.

#include <functional>
#include <memory>

#include "grpctunnel/v1/tunnel.pb.h"
#include "rpc/error.h"

namespace rpa::tunnelclient {

// What a transport delivers to. Calls come one at a time, in order.
class FrameReceiver {
 public:
  virtual ~FrameReceiver() = default;
  // A frame arrived; the receiver may take its contents. True: the
  // transport goes on reading. False: the receiver holds the tunnel back
  // (flow control); the transport reads nothing more until Resume.
  virtual bool OnFrame(grpctunnel::v1::ServerToClient& frame) = 0;
  // The serving side stopped sending: Eof when it finished in an orderly
  // way, the error otherwise. The last call.
  virtual void OnEnd(const rpc::Error& err) = 0;
};

class FrameTransport {
 public:
  virtual ~FrameTransport() = default;

  // Sends one frame; blocks while the transport holds it back (flow control).
  virtual rpc::Error Send(const grpctunnel::v1::ClientToServer& frame) = 0;

  // Sends `frame` after the frames already handed over, without waiting;
  // dropped if the transport has ended. `done`, if given, runs once with
  // true when the frame has been written, false when it was dropped or the
  // write failed: on the transport's thread, or on the caller's before Post
  // returns. For callers that must not wait on the transport (the
  // receiving side of the tunnel, and relays on gRPC's threads). The
  // default sends at once on the caller's thread: for transports whose Send
  // never waits long and may run beside another Send.
  virtual void Post(const grpctunnel::v1::ClientToServer& frame, std::function<void(bool)> done = nullptr) {
    const bool ok = !Send(frame);
    if (done) done(ok);
  }

  // Starts delivering received frames to `receiver`, which the transport
  // holds weakly. Called once, before anything else.
  virtual void Start(const std::weak_ptr<FrameReceiver>& receiver) = 0;
  // Reading goes on after OnFrame returned false. Called once per such
  // false, from any thread, possibly with the caller's locks held: the
  // transport must not call the receiver from within it.
  virtual void Resume() = 0;

  // Ends the tunnel toward the serving side with `status` (code 0: success).
  // Blocked and later Send calls fail, and the receiver is told of the end
  // (OnEnd) once any delivery under way has returned. Only the first call
  // counts.
  virtual void Close(const rpc::Status& status) = 0;
};

}  // namespace rpa::tunnelclient
