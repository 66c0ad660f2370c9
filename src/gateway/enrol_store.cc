#include "gateway/enrol_store.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "sys/fd.h"
#include "sys/file.h"
#include "sys/hex.h"

namespace rpa::gateway {

using rpc::Error;

namespace {

std::string Hex(const TokenDigest& d) { return sys::Hex(d.data(), d.size()); }

// The integer member `key` of a record: `fallback` when it is absent (none:
// it must be there). A float, a string or a number beyond int64 is not one:
// nlohmann turns a float into an integer by a plain cast, which is undefined
// when the value does not fit.
bool IntMember(const nlohmann::json& j, const char* key, std::optional<int64_t> fallback, int64_t* out) {
  auto it = j.find(key);
  if (it == j.end()) {
    if (!fallback) return false;
    *out = *fallback;
    return true;
  }
  if (!it->is_number_integer()) return false;
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t{INT64_MAX}) return false;
  *out = it->get<int64_t>();
  return true;
}

bool FromHex(const std::string& s, TokenDigest* d) {
  std::string raw;
  if (s.size() != 2 * d->size() || !sys::FromHex(s, &raw)) return false;
  std::copy(raw.begin(), raw.end(), d->begin());
  return true;
}

// Calls `fn` for each non-empty line of DIR/NAME; a missing file is empty.
template <class Fn>
Error ReadLines(const std::string& path, Fn fn) {
  std::string text;
  if (sys::ReadFailure f = sys::ReadFile(path, &text, {.max_size = 64u << 20})) {
    if (f.errnum == ENOENT) return {};
    if (f.too_large) return Error::Plain(path + ": larger than 64 MiB");
    return Error::Errno(std::string(f.op) + " " + path, f.errnum);
  }
  size_t n = 0, at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(at, nl - at);
    at = nl + 1;
    ++n;
    if (line.empty()) continue;
    if (!fn(line)) return Error::Plain(path + ": line " + std::to_string(n) + " is not a record");
  }
  return {};
}

}  // namespace

bool TokenAccepts(const TokenRecord& rec, const TokenDigest& digest, int64_t now_ms, const std::string& hostname) {
  const bool same = CRYPTO_memcmp(rec.digest.data(), digest.data(), digest.size()) == 0;
  const bool live = now_ms < rec.expires_ms;
  const bool left = rec.uses_left > 0;
  const bool named = rec.name_pattern.empty() || fnmatch(rec.name_pattern.c_str(), hostname.c_str(), 0) == 0;
  return same & live & left & named;
}

std::string TokenToJson(const TokenRecord& r) {
  nlohmann::json j = {{"id", r.id},
                      {"sha256", Hex(r.digest)},
                      {"creator", r.creator},
                      {"created_ms", r.created_ms},
                      {"expires_ms", r.expires_ms},
                      {"uses_left", r.uses_left},
                      {"name_pattern", r.name_pattern}};
  return j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

bool TokenFromJson(const std::string& text, TokenRecord* r) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return false;
  try {
    r->id = j.at("id").get<std::string>();
    if (!FromHex(j.at("sha256").get<std::string>(), &r->digest)) return false;
    r->creator = j.value("creator", "");
    if (!IntMember(j, "created_ms", 0, &r->created_ms) || !IntMember(j, "expires_ms", std::nullopt, &r->expires_ms) ||
        !IntMember(j, "uses_left", std::nullopt, &r->uses_left)) {
      return false;
    }
    r->name_pattern = j.value("name_pattern", "");
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  return true;
}

std::string EnrolledToJson(const EnrolledRecord& r) {
  nlohmann::json j = {{"machine_id", r.machine_id}, {"hostname", r.hostname},
                      {"token", r.token_id},        {"peer", r.peer},
                      {"at_ms", r.at_ms},           {"not_after", r.not_after_s}};
  return j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

bool EnrolledFromJson(const std::string& text, EnrolledRecord* r) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return false;
  try {
    r->machine_id = j.at("machine_id").get<std::string>();
    r->hostname = j.value("hostname", "");
    r->token_id = j.value("token", "");
    r->peer = j.value("peer", "");
    if (!IntMember(j, "at_ms", 0, &r->at_ms) || !IntMember(j, "not_after", 0, &r->not_after_s)) return false;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  return true;
}

Error LocalStore::Open(const std::string& dir, std::unique_ptr<LocalStore>* out) {
  std::unique_ptr<LocalStore> s(new LocalStore(dir));
  if (!dir.empty()) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return Error::Errno("stat " + dir, errno);
    if (!S_ISDIR(st.st_mode)) return Error::Plain(dir + ": not a directory");
    std::map<std::string, TokenRecord> tokens;
    std::map<std::string, int64_t> revoked;
    std::map<std::string, EnrolledRecord> enrolled;
    if (Error err = ReadLines(dir + "/tokens", [&](const std::string& line) {
          TokenRecord r;
          if (!TokenFromJson(line, &r)) return false;
          tokens[r.id] = r;
          return true;
        }))
      return err;
    if (Error err = ReadLines(dir + "/revoked", [&](const std::string& line) {
          auto j = nlohmann::json::parse(line, nullptr, false);
          if (!j.is_object() || !j.contains("machine_id") || !j["machine_id"].is_string() || !j.contains("at") ||
              !j["at"].is_number_integer())
            return false;
          revoked[j["machine_id"].get<std::string>()] = j["at"].get<int64_t>();
          return true;
        }))
      return err;
    if (Error err = ReadLines(dir + "/enrolled", [&](const std::string& line) {
          EnrolledRecord r;
          if (!EnrolledFromJson(line, &r)) return false;
          enrolled[r.machine_id] = r;
          return true;
        }))
      return err;
    sync::MutexLock lock(s->mu_);
    s->tokens_ = std::move(tokens);
    s->revoked_ = std::move(revoked);
    s->enrolled_ = std::move(enrolled);
    // A directory we cannot write to would lose the next revocation.
    if (Error err = s->SaveRevokedLocked()) return err;
  }
  *out = std::move(s);
  return {};
}

std::string LocalStore::Describe() const { return dir_.empty() ? "memory (lost at restart)" : "files in " + dir_; }

Error LocalStore::Write(const std::string& name, const std::string& text) const {
  if (dir_.empty()) return {};
  const std::string path = dir_ + "/" + name, tmp = path + ".tmp";
  sys::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return Error::Errno("open " + tmp, errno);
  if (int e = sys::WriteAll(fd.get(), text); e != 0) return Error::Errno("write " + tmp, e);
  if (::fsync(fd.get()) != 0) return Error::Errno("fsync " + tmp, errno);
  fd.Reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Error::Errno("rename " + tmp, errno);
  return {};
}

Error LocalStore::SaveTokensLocked() {
  std::string text;
  for (const auto& [id, r] : tokens_) text += TokenToJson(r) + "\n";
  return Write("tokens", text);
}

Error LocalStore::SaveRevokedLocked() {
  std::string text;
  for (const auto& [id, at] : revoked_) {
    text +=
        nlohmann::json({{"machine_id", id}, {"at", at}}).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) +
        "\n";
  }
  return Write("revoked", text);
}

Error LocalStore::SaveEnrolledLocked() {
  std::string text;
  for (const auto& [id, r] : enrolled_) text += EnrolledToJson(r) + "\n";
  return Write("enrolled", text);
}

Error LocalStore::AddToken(const TokenRecord& rec) {
  sync::MutexLock lock(mu_);
  tokens_[rec.id] = rec;
  if (Error err = SaveTokensLocked()) {
    tokens_.erase(rec.id);
    return err;
  }
  return {};
}

Error LocalStore::ListTokens(int64_t now_ms, std::vector<TokenRecord>* out) {
  sync::MutexLock lock(mu_);
  out->clear();
  bool dropped = false;
  for (auto it = tokens_.begin(); it != tokens_.end();) {
    if (it->second.expires_ms <= now_ms) {
      it = tokens_.erase(it);
      dropped = true;
      continue;
    }
    out->push_back(it->second);
    ++it;
  }
  if (dropped) (void)SaveTokensLocked();  // expired ones are dropped from the file when it can be written
  std::sort(out->begin(), out->end(),
            [](const TokenRecord& a, const TokenRecord& b) { return a.expires_ms < b.expires_ms; });
  return {};
}

Error LocalStore::RemoveToken(const std::string& id, bool* found) {
  sync::MutexLock lock(mu_);
  auto it = tokens_.find(id);
  *found = it != tokens_.end();
  if (!*found) return {};
  TokenRecord old = it->second;
  tokens_.erase(it);
  if (Error err = SaveTokensLocked()) {
    tokens_[id] = old;
    return err;
  }
  return {};
}

Error LocalStore::TakeToken(const std::string& id, const TokenDigest& digest, int64_t now_ms,
                            const std::string& hostname, TokenRecord* rec, bool* taken) {
  sync::MutexLock lock(mu_);
  *taken = false;
  auto it = tokens_.find(id);
  if (it == tokens_.end() || !TokenAccepts(it->second, digest, now_ms, hostname)) return {};
  --it->second.uses_left;
  if (Error err = SaveTokensLocked()) {
    ++it->second.uses_left;
    return err;
  }
  *rec = it->second;
  *taken = true;
  return {};
}

Error LocalStore::AddRevocation(const std::string& machine_id, int64_t at_s) {
  sync::MutexLock lock(mu_);
  auto [it, fresh] = revoked_.emplace(machine_id, at_s);
  const int64_t before = it->second;
  if (!fresh) it->second = std::max(it->second, at_s);
  if (Error err = SaveRevokedLocked()) {
    if (fresh) {
      revoked_.erase(it);
    } else {
      it->second = before;
    }
    return err;
  }
  ++revoked_version_;
  return {};
}

Error LocalStore::Revocations(std::map<std::string, int64_t>* out, uint64_t* version) {
  sync::MutexLock lock(mu_);
  *out = revoked_;
  *version = revoked_version_;
  return {};
}

Error LocalStore::RevocationsVersion(uint64_t* version) {
  sync::MutexLock lock(mu_);
  *version = revoked_version_;
  return {};
}

Error LocalStore::NoteEnrolled(const EnrolledRecord& rec) {
  sync::MutexLock lock(mu_);
  enrolled_[rec.machine_id] = rec;
  return SaveEnrolledLocked();
}

Error LocalStore::Enrolled(const std::string& machine_id, EnrolledRecord* rec, bool* found) {
  sync::MutexLock lock(mu_);
  auto it = enrolled_.find(machine_id);
  *found = it != enrolled_.end();
  if (*found) *rec = it->second;
  return {};
}

}  // namespace rpa::gateway
