#include "gateway/hub_recording.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include <openssl/evp.h>

#include "log/log.h"
#include "sys/hex.h"

namespace rpa::gateway {
namespace {

using rpc::Error;

constexpr size_t kWriteAt = 64 * 1024;  // a batch this large is written at once

// Length of the valid UTF-8 sequence at the start of `s`: 1-4; 0 when the
// bytes are not UTF-8; -1 when they could still become a sequence but `s`
// ends first.
int Utf8Length(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  int len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (int i = 1; i < len; ++i) {
    if (static_cast<size_t>(i) >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
  }
  return len;
}

Error MakeDir(int at, const std::string& name, const std::string& shown, int* fd) {
  if (::mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST) return Error::Errno("mkdir " + shown, errno);
  // Never through a symbolic link: the path must stay below DIR.
  *fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (*fd < 0) return Error::Errno("open " + shown, errno);
  return {};
}

}  // namespace

bool SafePathComponent(std::string_view s) {
  if (s.empty() || s.size() > 128 || s == "." || s == "..") return false;
  for (char c : s) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string RecordDirName(std::string_view machine_id) {
  if (SafePathComponent(machine_id)) return std::string(machine_id);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < machine_id.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(machine_id[i]);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-' || (c == '.' && i > 0);
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (!out.empty() && out.size() <= 128) return out;
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(machine_id.data(), machine_id.size(), d, &n, EVP_sha256(), nullptr);
  out = "%sha256-";
  for (unsigned int i = 0; i < n; ++i) {
    out += static_cast<char>(std::tolower(kHex[d[i] >> 4]));
    out += static_cast<char>(std::tolower(kHex[d[i] & 15]));
  }
  return out;
}

namespace {
// What RecordDirName makes.
bool IsRecordDirName(std::string_view s) {
  if (SafePathComponent(s)) return true;
  if (s.empty() || s.size() > 128 || s.front() == '.') return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-' || c == '%';
    if (!ok) return false;
  }
  return true;
}
}  // namespace

Error PrepareRecordDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error::Errno("mkdir " + dir, errno);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Error::Errno("stat " + dir, errno);
  if (!S_ISDIR(st.st_mode)) return Error::Plain(dir + " is not a directory");
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return Error::Errno("write into " + dir, errno);
  return {};
}

PruneResult PruneRecordDir(const std::string& dir, const RecordLimits& limits, const std::vector<std::string>& open,
                           std::chrono::system_clock::time_point now) {
  struct Entry {
    std::string path;
    uint64_t size;
    time_t mtime;
  };
  std::vector<Entry> all;
  std::error_code ec;
  for (const auto& robot : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code e2;
    if (!robot.is_directory(e2) || robot.is_symlink(e2)) continue;
    for (const auto& f : std::filesystem::directory_iterator(robot.path(), e2)) {
      const std::string path = f.path().string();
      if (f.path().extension() != ".cast") continue;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      all.push_back({path, static_cast<uint64_t>(st.st_size), st.st_mtime});
    }
  }
  std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.mtime < b.mtime; });
  uint64_t total = 0;
  for (const auto& e : all) total += e.size;
  PruneResult r;
  const time_t now_t = std::chrono::system_clock::to_time_t(now);
  for (const auto& e : all) {
    const bool too_old = limits.max_age.count() > 0 && now_t - e.mtime > limits.max_age.count();
    const bool too_much = limits.max_bytes > 0 && total > limits.max_bytes;
    if (!too_old && !too_much) continue;
    if (std::find(open.begin(), open.end(), e.path) != open.end()) continue;
    if (::unlink(e.path.c_str()) != 0) continue;
    ++r.removed;
    r.removed_bytes += e.size;
    total -= e.size;
  }
  r.kept_bytes = total;
  return r;
}

Error CastRecorder::Open(const std::string& dir, const std::string& robot, const std::string& session,
                         std::chrono::system_clock::time_point start, std::unique_ptr<CastRecorder>* out,
                         std::chrono::steady_clock::time_point since) {
  if (!IsRecordDirName(robot)) return Error::Plain("robot directory name not usable in a file name");
  if (!SafePathComponent(session)) return Error::Plain("session id not usable in a file name");
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error::Errno("mkdir " + dir, errno);
  const int top = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return Error::Errno("open " + dir, errno);
  int sub = -1;
  Error err = MakeDir(top, robot, dir + "/" + robot, &sub);
  ::close(top);
  if (err) return err;

  const std::time_t secs = std::chrono::system_clock::to_time_t(start);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  // The same session may be recorded twice in one second (a hub that ended
  // and began again): the second file gets a suffix.
  std::string name;
  int fd = -1;
  for (int n = 1; n <= 100 && fd < 0; ++n) {
    name = session + "-" + stamp + (n == 1 ? "" : "-" + std::to_string(n)) + ".cast";
    fd = ::openat(sub, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  const int open_errno = errno;
  ::close(sub);
  const std::string path = dir + "/" + robot + "/" + name;
  if (fd < 0) return Error::Errno("create " + path, open_errno);
  out->reset(new CastRecorder(fd, path, start, since));
  return {};
}

CastRecorder::CastRecorder(int fd, std::string path, std::chrono::system_clock::time_point start,
                           std::chrono::steady_clock::time_point since)
    : fd_(fd), path_(std::move(path)), start_wall_(start), start_(since) {}

CastRecorder::~CastRecorder() {
  if (!header_written_) Header();  // an empty session still replays
  EndBulk(out_bulk_, "output");
  EndBulk(in_bulk_, "input");
  const bool failed_before = failed_;
  Flush();
  if (failed_ && !failed_before) log::Printf("recording %s stopped: %s", path_, failure_);
  ::close(fd_);
}

void CastRecorder::Header() {
  header_written_ = true;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(start_wall_.time_since_epoch()).count();
  char line[160];
  std::snprintf(line, sizeof line, "{\"version\": 2, \"width\": %u, \"height\": %u, \"timestamp\": %" PRId64 "}\n",
                cols_, rows_, static_cast<int64_t>(secs));
  pending_.insert(0, line);
}

void CastRecorder::Output(std::string_view bytes) {
  if (failed_ || bytes.empty()) return;
  if (!header_written_) Header();
  bytes = Limit(out_bulk_, 'o', bytes);
  if (!bytes.empty()) Event('o', bytes);
}

void CastRecorder::Input(std::string_view bytes) {
  if (failed_ || bytes.empty()) return;
  if (!header_written_) Header();
  bytes = Limit(in_bulk_, 'i', bytes);
  if (!bytes.empty()) Event('i', bytes);
}

void CastRecorder::Marker(std::string_view text) {
  if (failed_) return;
  if (!header_written_) Header();
  Event('m', text);
}

std::string_view CastRecorder::Limit(Bulk& b, char kind, std::string_view bytes) {
  if (limit_ == 0) return bytes;
  const uint64_t room = limit_ > b.kept ? limit_ - b.kept : 0;
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(room, bytes.size()));
  b.kept += keep;
  std::string_view rest = bytes.substr(keep);
  if (rest.empty()) return bytes;
  if (b.sha == nullptr) {
    auto* ctx = EVP_MD_CTX_new();
    if (ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
      EVP_MD_CTX_free(ctx);
      ctx = nullptr;
    }
    b.sha = ctx;
    if (keep > 0) Event(kind, bytes.substr(0, keep));
    Event('m', std::string(kind == 'o' ? "output" : "input") + " beyond " + std::to_string(limit_) +
                   " bytes: counted and hashed, not kept");
    if (b.sha != nullptr) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(b.sha), rest.data(), rest.size());
    b.dropped += rest.size();
    return {};
  }
  if (b.sha != nullptr) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(b.sha), rest.data(), rest.size());
  b.dropped += rest.size();
  return bytes.substr(0, keep);
}

void CastRecorder::EndBulk(Bulk& b, const char* what) {
  if (b.dropped == 0 && b.sha == nullptr) return;
  std::string hex = "unknown";
  if (b.sha != nullptr) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(b.sha), md, &n) == 1) {
      hex = sys::Hex(md, n);
    }
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(b.sha));
    b.sha = nullptr;
  }
  if (!failed_) {
    Event('m', std::string(what) + " not kept: " + std::to_string(b.dropped) + " bytes, SHA-256 " + hex);
  }
}

void CastRecorder::Resize(uint32_t rows, uint32_t cols) {
  if (failed_) return;
  rows_ = rows;
  cols_ = cols;
  if (!header_written_) return;  // the header will carry it
  char size[32];
  std::snprintf(size, sizeof size, "%ux%u", cols, rows);
  Event('r', size);
}

void CastRecorder::Event(char kind, std::string_view text) {
  const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  char head[48];
  std::snprintf(head, sizeof head, "[%.6f, \"%c\", \"", t, kind);
  pending_ += head;
  if (kind == 'o') {
    AppendJson(&pending_, &out_carry_, text);
  } else if (kind == 'i') {
    AppendJson(&pending_, &in_carry_, text);
  } else {
    std::string none;
    AppendJson(&pending_, &none, text);
  }
  pending_ += "\"]\n";
  if (pending_.size() >= kWriteAt) Flush();
}

void CastRecorder::AppendJson(std::string* out, std::string* carry, std::string_view bytes) {
  std::string joined;
  if (!carry->empty()) {
    joined = std::move(*carry) + std::string(bytes);
    carry->clear();
    bytes = joined;
  }
  while (!bytes.empty()) {
    const int len = Utf8Length(bytes);
    if (len < 0) {  // cut by the end of this block: finish it with the next
      carry->assign(bytes);
      return;
    }
    if (len == 0) {
      *out += "\xEF\xBF\xBD";  // U+FFFD
      bytes.remove_prefix(1);
      continue;
    }
    const auto c = static_cast<unsigned char>(bytes[0]);
    if (len == 1 && (c < 0x20 || c == 0x7F || c == '"' || c == '\\')) {
      switch (c) {
        case '"':
          *out += "\\\"";
          break;
        case '\\':
          *out += "\\\\";
          break;
        case '\n':
          *out += "\\n";
          break;
        case '\r':
          *out += "\\r";
          break;
        case '\t':
          *out += "\\t";
          break;
        default: {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          *out += esc;
        }
      }
    } else {
      out->append(bytes.data(), static_cast<size_t>(len));
    }
    bytes.remove_prefix(static_cast<size_t>(len));
  }
}

void CastRecorder::Flush() {
  if (failed_) {
    pending_.clear();
    return;
  }
  std::string_view rest = pending_;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure_ = Error::Errno("write", errno).Text();
      failed_ = true;
      break;
    }
    written_ += static_cast<uint64_t>(n);
    rest.remove_prefix(static_cast<size_t>(n));
  }
  pending_.clear();
}

}  // namespace rpa::gateway
