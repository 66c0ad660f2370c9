#include "robotpty/uuid.h"

#include <cstring>

#include "sys/hex.h"
#include "sys/random_bytes.h"

namespace rpa::robotpty {

rpc::Error NewSessionID(SessionID* out) {
  SessionID id;
  if (rpc::Error err = sys::RandomBytes(id.data(), id.size())) return err;
  id[6] = static_cast<uint8_t>((id[6] & 0x0f) | 0x40);  // version 4
  id[8] = static_cast<uint8_t>((id[8] & 0x3f) | 0x80);  // variant 10
  *out = id;
  return {};
}

rpc::Error SessionIDFromBytes(std::string_view bytes, SessionID* out) {
  if (bytes.size() != out->size()) {
    return rpc::Error::Plain("invalid UUID (got " + std::to_string(bytes.size()) + " bytes)");
  }
  std::memcpy(out->data(), bytes.data(), out->size());
  return {};
}

std::string SessionIDText(const SessionID& id) { return sys::UuidText(SessionIDBytes(id)); }

}  // namespace rpa::robotpty
