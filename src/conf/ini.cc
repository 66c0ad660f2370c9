// The INI reader. Written here instead of using inih: the packaged inih
// knows only ';' as an inline comment, keeps surrounding quotes and cuts
// lines at a fixed length, none of which fits the dialect the configuration
// file is written in.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "conf/conf.h"
#include "sys/fd.h"
#include "sys/file.h"

namespace rpa::conf {
namespace {

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool quoted(std::string_view v) {
  return v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front();
}

std::string value(std::string_view raw) {
  std::string_view v = trim(raw);
  if (!quoted(v)) {
    if (size_t c = v.find_first_of("#;"); c != std::string_view::npos) v = trim(v.substr(0, c));
  }
  if (quoted(v)) v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// A line as it appears in an error message: quoted, and cut short, since
// the offending line may be a megabyte of binary.
std::string excerpt(std::string_view line) {
  constexpr size_t kMax = 64;
  if (line.size() <= kMax) return Quote(line);
  return Quote(line.substr(0, kMax)) + "...";
}

rpc::Error tooLarge(const std::string& path) {
  return rpc::Error::Plain(fmt::format("read {}: file too large (more than {} bytes)", path, kMaxConfigSize));
}

}  // namespace

const IniSection* IniFile::Find(std::string_view name) const {
  auto it = sections.find(std::string(name));
  return it == sections.end() ? nullptr : &it->second;
}

rpc::Error ParseIni(std::string_view text, IniFile* out) {
  IniFile file;
  if (text.substr(0, 3) == "\xef\xbb\xbf") text.remove_prefix(3);
  std::string section = "DEFAULT";
  size_t lineNo = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++lineNo;
    std::string_view line = trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      if (close == std::string_view::npos) {
        return rpc::Error::Plain(fmt::format("line {}: unclosed section: {}", lineNo, excerpt(line)));
      }
      section = std::string(trim(line.substr(1, close - 1)));
      if (section.empty()) return rpc::Error::Plain(fmt::format("line {}: empty section name", lineNo));
      file.sections[section];  // an empty section still exists
      continue;
    }
    size_t delim = line.find_first_of("=:");
    if (delim == std::string_view::npos) {
      return rpc::Error::Plain(fmt::format("line {}: key-value delimiter not found: {}", lineNo, excerpt(line)));
    }
    std::string_view key = trim(line.substr(0, delim));
    if (key.empty()) return rpc::Error::Plain(fmt::format("line {}: empty key name: {}", lineNo, excerpt(line)));
    file.sections[section][std::string(key)] = value(line.substr(delim + 1));
  }
  *out = std::move(file);
  return {};
}

rpc::Error LoadIni(const std::string& path, IniFile* out) {
  // Non-blocking open: a FIFO without a writer must not hang start-up.
  std::string text;
  if (sys::ReadFailure f = sys::ReadFile(path, &text, {.max_size = kMaxConfigSize, .nonblocking_open = true})) {
    return f.too_large ? tooLarge(path) : sys::PathError(f.op, path, f.errnum);
  }
  return ParseIni(text, out);
}

}  // namespace rpa::conf
