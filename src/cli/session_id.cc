#include "cli/session_id.h"

#include <cctype>

#include "sys/hex.h"

namespace rpa::cli {
namespace {

// The text as the user typed it, in double quotes.
std::string Quoted(std::string_view text) {
  std::string q = "\"";
  q += text;
  q += '"';
  return q;
}

}  // namespace

std::string SessionIdText(std::string_view raw) { return sys::UuidText(raw); }

SessionMatch MatchSessionPrefix(const std::vector<std::string>& ids, std::string_view prefix) {
  SessionMatch m;
  std::string want;
  for (char c : prefix) {
    if (c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      m.error = Quoted(prefix) + " is not a session id (hex digits and dashes)";
      return m;
    }
    want += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (want.empty()) {
    m.error = Quoted(prefix) + " is not a session id (hex digits and dashes)";
    return m;
  }
  std::vector<const std::string*> found;
  for (const std::string& id : ids) {
    if (sys::Hex(id).rfind(want, 0) == 0) found.push_back(&id);
  }
  if (found.empty()) {
    m.error = std::string("no session starts with ") + Quoted(prefix);
  } else if (found.size() > 1) {
    m.error = std::string("session prefix ") + Quoted(prefix) + " is ambiguous; it matches";
    for (const std::string* id : found) {
      m.error += ' ';
      m.error += SessionIdText(*id);
    }
  } else {
    m.id = *found[0];
  }
  return m;
}

std::string ShortSessionId(std::string_view raw) { return sys::Hex(raw).substr(0, 8); }

}  // namespace rpa::cli
