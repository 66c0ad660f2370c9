#pragma once
// The frame transport under one reverse tunnel, seen from the calling side:
// the side that opens tunnelled calls, sends ClientToServer frames and
// receives ServerToClient frames. The gRPC implementation is the server end
// of an OpenReverseTunnel call (acceptor.h); tests use an in-memory one.
//
// Threads: Send is called by one thread at a time (the tunnel serialises
// its senders); Recv only by the tunnel's reader thread; Close by any
// thread, at any time, also while Send or Recv are blocked.

#include "grpctunnel/v1/tunnel.pb.h"
#include "rpc/error.h"

namespace rpa::tunnelclient {

class FrameTransport {
 public:
  virtual ~FrameTransport() = default;

  // Sends one frame; blocks while the transport holds it back (flow control).
  virtual rpc::Error Send(const grpctunnel::v1::ClientToServer& frame) = 0;

  // Receives the next frame into `frame`. Eof once the serving side has
  // finished sending in an orderly way; any other error as it came.
  virtual rpc::Error Recv(grpctunnel::v1::ServerToClient* frame) = 0;

  // Ends the tunnel toward the serving side with `status` (code 0: success).
  // Blocked and later Send and Recv calls fail. Only the first call counts.
  virtual void Close(const rpc::Status& status) = 0;
};

}  // namespace rpa::tunnelclient
