#include <fmt/format.h>

#include "journal/journal.h"

namespace rpa::journal {

const std::map<Level, int>& PriorityTable() {
  static const std::map<Level, int> table = {
      {Level::kPanic, 0},   {Level::kFatal, 2}, {Level::kError, 3},
      {Level::kWarning, 4}, {Level::kInfo, 6},  {Level::kDebug, 7},
  };
  return table;
}

std::vector<Level> JournalHook::Levels() const {
  return {Level::kPanic, Level::kFatal, Level::kError, Level::kWarning, Level::kInfo, Level::kDebug};
}

rpc::Error JournalHook::Fire(const Entry& entry) {
  std::string line = CustomFormatter(counterHook).FormatLine(entry);
  auto vars = stringifyEntries(entry.data);
  auto prio = PriorityTable().find(entry.level);
  if (prio == PriorityTable().end()) {
    return rpc::Error::Plain(fmt::format("no journal priority for level {}", LevelName(entry.level)));
  }
  return client_.Send(line, prio->second, vars);
}

std::string stringifyOp(char32_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') return std::string(1, static_cast<char>(c));
  if (c >= 'a' && c <= 'z') return std::string(1, static_cast<char>(c - 'a' + 'A'));
  return "_";
}

std::string stringifyKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size();) {
    auto b = static_cast<unsigned char>(key[i]);
    // One character per UTF-8 sequence; a stray byte that starts none is
    // one character of its own.
    size_t len = 1;
    if (b >= 0xc2 && b <= 0xdf)
      len = 2;
    else if (b >= 0xe0 && b <= 0xef)
      len = 3;
    else if (b >= 0xf0 && b <= 0xf4)
      len = 4;
    size_t have = 1;
    while (have < len && i + have < key.size() && (static_cast<unsigned char>(key[i + have]) & 0xc0) == 0x80) ++have;
    if (have != len) len = 1;
    out += len == 1 ? stringifyOp(b) : "_";
    i += len;
  }
  if (!out.empty() && out[0] == '_') out.erase(0, 1);
  return out;
}

std::map<std::string, std::string> stringifyEntries(const Fields& fields) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : fields) out[stringifyKey(name)] = value;
  return out;
}

}  // namespace rpa::journal
