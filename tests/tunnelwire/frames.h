#pragma once
// Frame builders for tests and fuzz targets of both tunnel sides: short
// names over the codec's own builders, plus the frames no production code
// builds (an empty frame, a close with a status from a code and a text).
// Sizes are taken as given, so malformed frames are as easy to build as
// well-formed ones.

#include <cstdint>
#include <string_view>

#include "tunnelwire/wire.h"

namespace rpa::tunnelwire::testing {

// ---- the calling side's frames (what a serving side receives)

inline v1::ClientToServer NewStream(int64_t id, std::string_view method, const rpc::Metadata* headers = nullptr) {
  return NewStreamFrame(id, method, headers);
}
inline v1::ClientToServer Req(int64_t id, int32_t size, std::string_view data) {
  return RequestEnvelopeFrame(id, size, data);
}
inline v1::ClientToServer MoreReq(int64_t id, std::string_view data) { return MoreRequestDataFrame(id, data); }
inline v1::ClientToServer HalfClose(int64_t id) { return HalfCloseFrame(id); }
inline v1::ClientToServer Cancel(int64_t id) { return CancelFrame(id); }
// A frame with a stream ID and no payload.
inline v1::ClientToServer Empty(int64_t id) {
  v1::ClientToServer f;
  f.set_stream_id(id);
  return f;
}

// ---- the serving side's frames (what a calling side receives)

// A frame with a stream ID and no payload.
inline v1::ServerToClient EmptyResp(int64_t id) {
  v1::ServerToClient f;
  f.set_stream_id(id);
  return f;
}

inline v1::ServerToClient Headers(int64_t id, const rpc::Metadata& md = {}) { return ResponseHeadersFrame(id, &md); }
inline v1::ServerToClient Envelope(int64_t id, int32_t size, std::string_view data) {
  return ResponseEnvelopeFrame(id, size, data);
}
inline v1::ServerToClient MoreResp(int64_t id, std::string_view data) { return MoreResponseDataFrame(id, data); }
// close_stream with trailers; a status unless `code` is OK.
inline v1::ServerToClient Close(int64_t id, rpc::Code code = rpc::Code::kOk, std::string_view message = "",
                                const rpc::Metadata& trailers = {}) {
  const rpc::Status st{code, std::string(message), nullptr};
  return CloseStreamFrame(id, &trailers, code != rpc::Code::kOk ? &st : nullptr);
}

}  // namespace rpa::tunnelwire::testing
