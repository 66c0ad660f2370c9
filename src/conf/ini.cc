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

// errno as Go spells it: "no such file or directory".
rpc::Error osError(std::string_view op, const std::string& path, int errnum) {
  char buf[256];
  std::string msg = strerror_r(errnum, buf, sizeof buf);
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return rpc::Error::Plain(fmt::format("{} {}: {}", op, path, msg));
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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return osError("open", path, errno);
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxConfigSize) {
    ::close(fd);
    return tooLarge(path);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int errnum = errno;
      ::close(fd);
      return osError("read", path, errnum);
    }
    if (n == 0) break;
    // Devices such as /dev/zero never end: stop at the limit.
    if (text.size() + static_cast<size_t>(n) > kMaxConfigSize) {
      ::close(fd);
      return tooLarge(path);
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ParseIni(text, out);
}

}  // namespace rpa::conf
