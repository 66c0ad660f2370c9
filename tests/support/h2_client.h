#pragma once
// A bare HTTP/2 client for gRPC calls, for tests that need a peer which
// sends exactly what it is told: the headers it is given, whatever the
// server advertises as its header-list limit (gRPC's own clients hold
// their calls to it), with many calls as streams of ONE connection.
//
// libnghttp2 does the HTTP/2 framing and HPACK; what is written here is
// only what it leaves to its user: the socket and TLS (OpenSSL, ALPN "h2",
// the server verified against a given CA, a client certificate for mutual
// TLS), and gRPC's framing of messages (a 5-byte prefix: a compression
// flag and the length, then the serialized message).
//
// Threads: a thread of its own runs the connection (reads, nghttp2, writes).
// Every method may be called from any thread; one mutex guards the nghttp2
// session, the TLS connection and the streams, and a condition variable
// wakes the waiters when anything arrives.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace rpa::testing {

class H2Client {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    bool tls = false;                     // plain TCP (HTTP/2 with prior knowledge) otherwise
    std::string ca_pem;                   // TLS: the CA the server's certificate chains to
    std::string cert_pem, key_pem;        // TLS: a client certificate, if any
    std::string authority = "localhost";  // also the name the certificate must have
    // Never open the flow-control windows again: the server can send 64 KiB
    // on the connection and no more (a reader that has stopped).
    bool stop_reading_at_64k = false;
  };

  // How a stream ended: gRPC's status from its trailers (or from a
  // trailers-only answer), or the RST_STREAM code when it was reset.
  struct End {
    int grpc_status = -1;  // -1: no grpc-status came
    std::string grpc_message;
    uint32_t reset_code = 0;  // 0: closed without a reset
  };

  // Connects and exchanges the connection preface; nullptr with `error`
  // set on failure.
  static std::unique_ptr<H2Client> Connect(const Options& options, std::string* error);
  ~H2Client();

  // Opens a stream for the gRPC method `path` ("/pkg.Service/Method") with
  // `metadata` as headers after gRPC's own; the stream id (0 on failure).
  int32_t Open(const std::string& path, const std::vector<std::pair<std::string, std::string>>& metadata);
  // Sends one serialized message in gRPC's framing; `last` half-closes.
  void Send(int32_t stream, const std::string& message, bool last = false);
  // Half-closes the stream (no more messages).
  void CloseSend(int32_t stream);
  // Resets the stream with CANCEL, as a client cancelling a call does.
  void Cancel(int32_t stream);

  // The next message the server sent on the stream (serialized), waiting
  // up to `timeout`; nullopt when the stream ended first or time ran out.
  std::optional<std::string> Next(int32_t stream, std::chrono::milliseconds timeout);
  // How the stream ended, waiting up to `timeout`; nullopt when it has
  // not ended by then.
  std::optional<End> WaitEnd(int32_t stream, std::chrono::milliseconds timeout);

  // How many more bytes of DATA the server may send on the connection
  // before it must wait for this side (with stop_reading_at_64k: until 0).
  int32_t ReceiveWindowLeft() const;

  // The connection is open and the server has sent no GOAWAY.
  bool Alive() const;
  // What ended the connection ("" while it is alive).
  std::string Closed() const;

  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  struct Impl;

 private:
  explicit H2Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// gRPC's framing of one message: flag 0 (not compressed), the length (4
// bytes, big-endian), the message.
std::string GrpcFrame(const std::string& message);

}  // namespace rpa::testing
