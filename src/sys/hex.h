#pragma once
// Lower-case hexadecimal text of bytes, and the UUID text of 16 bytes.
//
// Pure functions; usable from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace rpa::sys {

// Two lower-case hex digits a byte.
std::string Hex(std::string_view bytes);
std::string Hex(const unsigned char* bytes, size_t n);

// Reads text of Hex() back into `*out` (cleared first). False for an odd
// length or any character but 0-9 and a-f (upper case is refused: every
// writer of such text writes lower case).
bool FromHex(std::string_view text, std::string* out);

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" for 16 bytes; any other length is
// the plain Hex() of what there is, so a malformed id stays readable.
std::string UuidText(std::string_view bytes);

}  // namespace rpa::sys
