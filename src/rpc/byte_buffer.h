#pragma once
// A message of a generic gRPC call as bytes. No state; callable from any
// thread.

#include <grpcpp/support/byte_buffer.h>

#include <string>
#include <vector>

namespace rpa::rpc {

// The bytes of `buffer`.
inline std::string BufferBytes(const grpc::ByteBuffer& buffer) {
  std::string bytes;
  std::vector<grpc::Slice> slices;
  if (buffer.Dump(&slices).ok()) {
    for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return bytes;
}

// The bytes of `buffer`, which is left empty (ready for the next read).
inline std::string TakeBytes(grpc::ByteBuffer* buffer) {
  std::string bytes = BufferBytes(*buffer);
  buffer->Clear();
  return bytes;
}

}  // namespace rpa::rpc
