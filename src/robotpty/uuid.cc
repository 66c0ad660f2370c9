#include "robotpty/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "sys/fd.h"

namespace rpa::robotpty {

rpc::Error NewSessionID(SessionID* out) {
  SessionID id;
  size_t got = 0;
  while (got < id.size()) {
    ssize_t n = ::getrandom(id.data() + got, id.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return rpc::Error::Plain("getrandom: " + sys::ErrnoText(errno));
    }
    got += static_cast<size_t>(n);
  }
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

std::string SessionIDText(const SessionID& id) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += kHex[id[i] >> 4];
    s += kHex[id[i] & 0xf];
  }
  return s;
}

}  // namespace rpa::robotpty
