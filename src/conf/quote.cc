// Go's strconv.Quote, which the configuration dump uses for texts: ASCII
// printables as they are (with \" and \\), the usual C escapes, \xNN for
// other control bytes and for bytes that are not valid UTF-8, and \uNNNN /
// \UNNNNNNNN for code points that are not printable. "Printable" outside
// ASCII is approximated: controls, separators and spaces, format
// characters, private use and non-characters are escaped, everything else
// is kept (a configuration value is ASCII in practice).
#include <fmt/format.h>

#include "conf/conf.h"

namespace rpa::conf {
namespace {

// Decodes one UTF-8 sequence at the start of s; returns its length, or 0 for
// an invalid sequence (overlong, surrogate, beyond U+10FFFF, truncated).
size_t decode(std::string_view s, char32_t* r) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xc0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) {
    *r = c;
    return 1;
  }
  if (c >= 0xc2 && c <= 0xdf && cont(1)) {
    *r = (char32_t(c & 0x1f) << 6) | (b(1) & 0x3f);
    return 2;
  }
  if (c >= 0xe0 && c <= 0xef && cont(1) && cont(2)) {
    char32_t v = (char32_t(c & 0x0f) << 12) | (char32_t(b(1) & 0x3f) << 6) | (b(2) & 0x3f);
    if (v < 0x800 || (v >= 0xd800 && v <= 0xdfff)) return 0;
    *r = v;
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4 && cont(1) && cont(2) && cont(3)) {
    char32_t v =
        (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3f) << 12) | (char32_t(b(2) & 0x3f) << 6) | (b(3) & 0x3f);
    if (v < 0x10000 || v > 0x10ffff) return 0;
    *r = v;
    return 4;
  }
  return 0;
}

bool printable(char32_t r) {
  if (r < 0xa0) return false;  // C1 controls (ASCII is handled by the caller)
  if (r == 0xa0 || r == 0xad) return false;
  if (r == 0x1680 || r == 0x180e || (r >= 0x2000 && r <= 0x200f) || (r >= 0x2028 && r <= 0x202f)) return false;
  if ((r >= 0x205f && r <= 0x206f) || r == 0x3000 || r == 0xfeff || (r >= 0xfff9 && r <= 0xfffb)) return false;
  if (r >= 0xe000 && r <= 0xf8ff) return false;                              // private use
  if (r >= 0xf0000) return false;                                            // private use planes
  if ((r & 0xfffe) == 0xfffe || (r >= 0xfdd0 && r <= 0xfdef)) return false;  // non-characters
  if (r >= 0xe0000 && r <= 0xe007f) return false;                            // tags
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7f)
            out += fmt::format("\\x{:02x}", c);
          else
            out += static_cast<char>(c);
      }
      s.remove_prefix(1);
      continue;
    }
    char32_t r;
    size_t n = decode(s, &r);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", c);
      s.remove_prefix(1);
    } else if (printable(r)) {
      out += s.substr(0, n);
      s.remove_prefix(n);
    } else {
      out += r < 0x10000 ? fmt::format("\\u{:04x}", uint32_t(r)) : fmt::format("\\U{:08x}", uint32_t(r));
      s.remove_prefix(n);
    }
  }
  out += '"';
  return out;
}

}  // namespace rpa::conf
