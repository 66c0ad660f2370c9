#pragma once
// What an idle robot costs the gateway in memory, and giving memory back.
//
// Most of an idle tunnel's memory is TLS buffers that gRPC sizes for bulk
// transfer: OpenSSL's record buffers (≈ 33 KiB per connection, kept while
// idle unless the connection releases them) and gRPC's frame protector
// (16 KiB). ApplyRobotServerMemoryArguments sets the server arguments that
// bound what gRPC allocates per robot connection; tls_release_buffers.cc
// (linked into the gateway binary only) makes every TLS connection give its
// record buffers back while idle. TrimFreedMemory returns freed heap to the
// system once robots have left.

#include <grpcpp/server_builder.h>

#include <cstddef>

namespace rpa::gateway {

// TLS records of at most this many plaintext bytes on robots' connections.
// A terminal's output comes in 1 KiB reads, so this costs no extra records
// for it; bulk output is cut into four times as many records as with
// gRPC's default of 16 KiB.
inline constexpr int kRobotTlsFrameSize = 4096;

void ApplyRobotServerMemoryArguments(grpc::ServerBuilder& builder);

// Gives freed heap memory back to the system (malloc_trim) when at least
// `min_free` more bytes sit unused in malloc's arenas than after the last
// trim; true when it trimmed. Cheap enough to call every few seconds.
bool TrimFreedMemory(size_t min_free = size_t{32} << 20);

}  // namespace rpa::gateway
