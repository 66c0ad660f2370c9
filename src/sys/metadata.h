#pragma once
// What a gRPC metadata entry may hold. gRPC aborts the whole process on a
// key or value an HTTP/2 header cannot carry, so every place that puts
// outside text into metadata checks it with these rules first.
//
// No state, no locks; usable from any thread.

#include <string_view>

namespace rpa::sys {

// A key of lower-case letters, digits, '-', '_' and '.'; not empty.
bool IsLegalMetadataKey(std::string_view key);

// A binary key ("...-bin", at least one character before the suffix): its
// values are bytes and travel base64-encoded.
bool IsBinaryMetadataKey(std::string_view key);

// Printable ASCII (0x20 to 0x7e), the empty value included.
bool IsPrintableAscii(std::string_view value);

// A value the key may carry: anything for a binary key, printable ASCII
// otherwise.
bool IsLegalMetadataValue(std::string_view key, std::string_view value);

}  // namespace rpa::sys
