#include "gateway/memory.h"

#include <malloc.h>

#include <atomic>

namespace rpa::gateway {

void ApplyRobotServerMemoryArguments(grpc::ServerBuilder& builder) {
  // The frame protector's buffer is one frame: 4 KiB instead of 16 KiB.
  builder.AddChannelArgument(GRPC_ARG_TSI_MAX_FRAME_SIZE, kRobotTlsFrameSize);
  // The socket's read buffer starts at 2 KiB rather than 8 KiB and grows
  // with what arrives; an idle robot sends a few bytes now and then.
  builder.AddChannelArgument(GRPC_ARG_TCP_READ_CHUNK_SIZE, 2048);
  builder.AddChannelArgument(GRPC_ARG_TCP_MIN_READ_CHUNK_SIZE, 256);
}

bool TrimFreedMemory(size_t min_free) {
  // Free bytes inside malloc's arenas after the last trim: pages given back
  // stay counted as free, so only what was freed since is worth a trim.
  static std::atomic<size_t> after_last_trim{0};
  const size_t free_now = mallinfo2().fordblks;
  const size_t base = after_last_trim.load();
  if (free_now < base) after_last_trim.store(free_now);
  if (free_now < base + min_free) return false;
  malloc_trim(0);
  after_last_trim.store(mallinfo2().fordblks);
  return true;
}

}  // namespace rpa::gateway
