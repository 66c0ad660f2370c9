#pragma once
// Session identifiers: random version-4 UUIDs, 16 raw bytes on the wire and
// the 36-character lower-case text form in log lines and error messages.
//
// Pure functions; usable from any thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "rpc/error.h"

namespace rpa::robotpty {

using SessionID = std::array<uint8_t, 16>;

// Draws 16 bytes from the kernel's random source and stamps version 4 and
// the RFC 4122 variant. Fails only when the random source fails.
rpc::Error NewSessionID(SessionID* out);

// Takes raw wire bytes as an identifier; refuses any length but 16 with
// "invalid UUID (got N bytes)".
rpc::Error SessionIDFromBytes(std::string_view bytes, SessionID* out);

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower-case hexadecimal.
std::string SessionIDText(const SessionID& id);

inline std::string SessionIDBytes(const SessionID& id) {
  return std::string(reinterpret_cast<const char*>(id.data()), id.size());
}

struct SessionIDHash {
  size_t operator()(const SessionID& id) const noexcept {
    // The bytes are random already; the first eight make a good hash.
    uint64_t h = 0;
    for (int i = 0; i < 8; ++i) h = (h << 8) | id[i];
    return static_cast<size_t>(h);
  }
};

}  // namespace rpa::robotpty
