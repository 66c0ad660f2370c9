#include "sys/metadata.h"

namespace rpa::sys {

bool IsLegalMetadataKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '_' || c == '.')) return false;
  }
  return true;
}

bool IsBinaryMetadataKey(std::string_view key) { return key.size() > 4 && key.ends_with("-bin"); }

bool IsPrintableAscii(std::string_view value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

bool IsLegalMetadataValue(std::string_view key, std::string_view value) {
  return IsBinaryMetadataKey(key) || IsPrintableAscii(value);
}

}  // namespace rpa::sys
