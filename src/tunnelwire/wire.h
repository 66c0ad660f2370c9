#pragma once
// The tunnel's wire codec, shared by its two sides (grpctunnel serves calls
// inside a tunnel, tunnelclient opens them): chunking a message into
// frames, reassembling it from frames, and metadata and statuses to and
// from their wire form. Frame builders for both directions.
//
// Pure code: no locks, no I/O, no state beyond the values it is given.
// Usable from any thread; an Assembler belongs to one reader at a time.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "google/rpc/status.pb.h"
#include "grpctunnel/v1/tunnel.pb.h"
#include "rpc/error.h"
#include "rpc/metadata.h"

namespace rpa::tunnelwire {

namespace v1 = ::grpctunnel::v1;

// The largest piece of message data in one frame.
inline constexpr std::size_t kChunkSize = 16384;

// ---- chunking

// How many frames carry a message of `size` bytes: at least one (an empty
// message is one envelope with no data).
inline std::size_t ChunkCount(std::size_t size) { return size == 0 ? 1 : (size + kChunkSize - 1) / kChunkSize; }

// The data of frame `i` of `message` (i < ChunkCount).
inline std::string_view Chunk(std::string_view message, std::size_t i) {
  return message.substr(std::min(i * kChunkSize, message.size()), kChunkSize);
}

// ---- reassembly

// Reassembles the messages of one stream from its envelope and more-data
// frames, one message at a time. Memory follows what arrives: nothing is
// reserved for the size an envelope announces.
class Assembler {
 public:
  enum class Step {
    kMore,     // the message goes on in later frames
    kMessage,  // a whole message is ready: Take() it
    kFault,    // the frames broke the protocol: FaultText() says how
  };
  enum class Fault {
    kNone,
    kRedundantEnvelope,  // an envelope while a message is being assembled
    kNoEnvelope,         // more data with no envelope before it
    kOverflow,           // more data than the envelope announced
    kNegativeSize,       // an envelope with a size below zero
    kTooLarge,           // an envelope announcing more than max_size
    kTruncated,          // the stream closed in the middle of a message
  };

  struct Options {
    // "request" or "response": the word in the fault texts.
    std::string_view noun = "request";
    // Envelopes announcing more fail with kTooLarge.
    std::size_t max_size = std::numeric_limits<std::size_t>::max();
    // A negative size fails with kNegativeSize; otherwise it is an
    // envelope that any data at all overflows (kOverflow), as the serving
    // side's peers compare sizes as signed numbers.
    bool negative_size_fault = false;
  };

  Assembler() = default;
  explicit Assembler(Options options) : options_(options) {}

  // An envelope frame: the message's whole size and its first data. The
  // data is taken (swapped out of `data`), not copied.
  Step Envelope(int32_t size, std::string* data);
  // A more-data frame.
  Step More(std::string_view data);
  // The stream closed: kFault (kTruncated) when a message was under way.
  Step Close();

  // The message completed by the last step; the assembler is ready for the
  // next one.
  std::string Take();
  bool assembling() const { return assembling_; }
  // Drops a partial message and its memory.
  void Reset();

  Fault fault() const { return fault_; }
  // The text of the last fault, e.g. "received more data than indicated
  // by request message envelope".
  std::string FaultText() const;

 private:
  Step Fail(Fault f, int64_t size = 0);
  Step Check();

  Options options_;
  bool assembling_ = false;
  bool ready_ = false;
  int64_t expected_ = 0;  // signed as on the wire
  std::string partial_;
  Fault fault_ = Fault::kNone;
  int64_t fault_size_ = 0;
};

// ---- metadata and status

v1::Metadata MetadataToWire(const rpc::Metadata& md);
rpc::Metadata MetadataFromWire(const v1::Metadata& md);

// A final status on the wire; details are carried when the status has them
// (they are a serialized google.rpc.Status, as rpc::Status keeps them).
void StatusToWire(const rpc::Status& st, google::rpc::Status* out);
// The status a close_stream frame carries; details, if any, kept as the
// whole serialized status.
rpc::Status StatusFromWire(const google::rpc::Status& st);

// ---- frames, client to server (the calling side sends these)

v1::ClientToServer NewStreamFrame(int64_t id, std::string_view method, const rpc::Metadata* headers = nullptr);
v1::ClientToServer RequestEnvelopeFrame(int64_t id, int32_t size, std::string_view data);
v1::ClientToServer MoreRequestDataFrame(int64_t id, std::string_view data);
v1::ClientToServer HalfCloseFrame(int64_t id);
v1::ClientToServer CancelFrame(int64_t id);

// ---- frames, server to client (the serving side sends these)

v1::ServerToClient ResponseHeadersFrame(int64_t id, const rpc::Metadata* headers = nullptr);
v1::ServerToClient ResponseEnvelopeFrame(int64_t id, int32_t size, std::string_view data);
v1::ServerToClient MoreResponseDataFrame(int64_t id, std::string_view data);
// close_stream with trailers and a status; either is left out when null
// (a refusal carries a status only).
v1::ServerToClient CloseStreamFrame(int64_t id, const rpc::Metadata* trailers, const rpc::Status* status);

}  // namespace rpa::tunnelwire
