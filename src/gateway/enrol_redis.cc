// The enrolment store in Redis, shared by the gateways of a fleet (see
// enrol_store.h for the keys). One connection, opened again when it broke,
// used under one lock: enrolment's calls are rare and short.
#include <algorithm>
#include <cstdlib>

#include "gateway/enrol_store.h"
#include "gateway/redis.h"

namespace rpa::gateway {
namespace {

using rpc::Error;

constexpr const char* kTokenPrefix = "rpa:enrol:token:";
constexpr const char* kRevoked = "rpa:enrol:revoked";
constexpr const char* kRevokedVersion = "rpa:enrol:revoked:version";
constexpr const char* kEnrolled = "rpa:enrol:enrolled";

// Takes one use of a token that still has one; 1 when it did.
constexpr const char* kTakeScript = R"(
local j = redis.call('GET', KEYS[1])
if not j then return 0 end
local t = cjson.decode(j)
if t.uses_left ~= ARGV[1] + 0 or t.uses_left <= 0 then return 0 end
t.uses_left = t.uses_left - 1
redis.call('SET', KEYS[1], cjson.encode(t), 'KEEPTTL')
return 1)";

// Moves a machine id's revocation time forward (never back) and counts the change.
constexpr const char* kRevokeScript = R"(
local old = tonumber(redis.call('HGET', KEYS[1], ARGV[1]) or '0')
if tonumber(ARGV[2]) > old then redis.call('HSET', KEYS[1], ARGV[1], ARGV[2]) end
return redis.call('INCR', KEYS[2]))";

class RedisStore final : public EnrolStore {
 public:
  explicit RedisStore(redis::ConnectOptions options) : options_(std::move(options)) {}

  bool Durable() const override { return true; }
  std::string Describe() const override { return "Redis at " + address_.Text(); }

  Error AddToken(const TokenRecord& rec) override {
    redis::Reply r;
    if (Error err = Run(
            {"SET", std::string(kTokenPrefix) + rec.id, TokenToJson(rec), "PXAT", std::to_string(rec.expires_ms), "NX"},
            &r))
      return err;
    // NX: an id that is taken already (64 random bits: next to never) is
    // not overwritten, and the new token is not made.
    if (r->type == REDIS_REPLY_NIL) return Error::Plain("a token with id " + rec.id + " exists; try again");
    return {};
  }

  Error ListTokens(int64_t now_ms, std::vector<TokenRecord>* out) override {
    out->clear();
    sync::MutexLock lock(mu_);
    if (Error err = ConnectLocked()) return err;
    std::string cursor = "0";
    std::vector<std::string> keys;
    do {
      redis::Reply r;
      if (Error err = CommandLocked({"SCAN", cursor, "MATCH", std::string(kTokenPrefix) + "*", "COUNT", "500"}, &r))
        return err;
      if (r->type != REDIS_REPLY_ARRAY || r->elements != 2) return Error::Plain("Redis: unexpected SCAN reply");
      cursor = redis::Str(r->element[0]);
      for (size_t i = 0; i < r->element[1]->elements; ++i) keys.push_back(redis::Str(r->element[1]->element[i]));
    } while (cursor != "0" && !cursor.empty());
    for (const auto& k : keys) {
      redis::Reply r;
      if (Error err = CommandLocked({"GET", k}, &r)) return err;
      TokenRecord rec;
      if (r->type == REDIS_REPLY_STRING && TokenFromJson(redis::Str(r.get()), &rec) && rec.expires_ms > now_ms)
        out->push_back(std::move(rec));
    }
    std::sort(out->begin(), out->end(),
              [](const TokenRecord& a, const TokenRecord& b) { return a.expires_ms < b.expires_ms; });
    return {};
  }

  Error RemoveToken(const std::string& id, bool* found) override {
    redis::Reply r;
    if (Error err = Run({"DEL", std::string(kTokenPrefix) + id}, &r)) return err;
    *found = r->type == REDIS_REPLY_INTEGER && r->integer > 0;
    return {};
  }

  Error TakeToken(const std::string& id, const TokenDigest& digest, int64_t now_ms, const std::string& hostname,
                  TokenRecord* rec, bool* taken) override {
    *taken = false;
    const std::string key = std::string(kTokenPrefix) + id;
    redis::Reply r;
    if (Error err = Run({"GET", key}, &r)) return err;
    TokenRecord got;
    if (r->type != REDIS_REPLY_STRING || !TokenFromJson(redis::Str(r.get()), &got)) return {};
    if (!TokenAccepts(got, digest, now_ms, hostname)) return {};
    // The use is taken only if nobody took it meanwhile (the count is
    // still the one read); a lost race reads as a used-up token.
    redis::Reply t;
    if (Error err = Run({"EVAL", kTakeScript, "1", key, std::to_string(got.uses_left)}, &t)) return err;
    if (t->type != REDIS_REPLY_INTEGER || t->integer != 1) return {};
    --got.uses_left;
    *rec = std::move(got);
    *taken = true;
    return {};
  }

  Error AddRevocation(const std::string& machine_id, int64_t at_s) override {
    redis::Reply r;
    return Run({"EVAL", kRevokeScript, "2", kRevoked, kRevokedVersion, machine_id, std::to_string(at_s)}, &r);
  }

  Error Revocations(std::map<std::string, int64_t>* out, uint64_t* version) override {
    out->clear();
    sync::MutexLock lock(mu_);
    if (Error err = ConnectLocked()) return err;
    // The version first: a change made between the two reads is read
    // again at the next poll.
    if (Error err = VersionLocked(version)) return err;
    redis::Reply r;
    if (Error err = CommandLocked({"HGETALL", kRevoked}, &r)) return err;
    if (r->type != REDIS_REPLY_ARRAY) return Error::Plain("Redis: unexpected HGETALL reply");
    for (size_t i = 0; i + 1 < r->elements; i += 2) {
      const std::string v = redis::Str(r->element[i + 1]);
      char* end = nullptr;
      const long long at = std::strtoll(v.c_str(), &end, 10);
      if (end != v.c_str() && *end == '\0') (*out)[redis::Str(r->element[i])] = at;
    }
    return {};
  }

  Error RevocationsVersion(uint64_t* version) override {
    sync::MutexLock lock(mu_);
    if (Error err = ConnectLocked()) return err;
    return VersionLocked(version);
  }

  Error NoteEnrolled(const EnrolledRecord& rec) override {
    redis::Reply r;
    return Run({"HSET", kEnrolled, rec.machine_id, EnrolledToJson(rec)}, &r);
  }

  Error Enrolled(const std::string& machine_id, EnrolledRecord* rec, bool* found) override {
    redis::Reply r;
    if (Error err = Run({"HGET", kEnrolled, machine_id}, &r)) return err;
    *found = r->type == REDIS_REPLY_STRING && EnrolledFromJson(redis::Str(r.get()), rec);
    return {};
  }

 private:
  Error Run(const std::vector<std::string>& argv, redis::Reply* out) RPA_EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    if (Error err = ConnectLocked()) return err;
    return CommandLocked(argv, out);
  }
  Error ConnectLocked() RPA_REQUIRES(mu_) {
    if (conn_ && !conn_->broken()) return {};
    conn_.reset();
    if (Error err = redis::Connection::Open(options_, &conn_))
      return Error::Plain("enrolment store (Redis " + address_.Text() + ") unavailable: " + err.Text());
    return {};
  }
  Error CommandLocked(const std::vector<std::string>& argv, redis::Reply* out) RPA_REQUIRES(mu_) {
    if (Error err = conn_->Command(argv, out)) {
      return Error::Plain("enrolment store (Redis " + address_.Text() + "): " + err.Text());
    }
    return {};
  }
  Error VersionLocked(uint64_t* version) RPA_REQUIRES(mu_) {
    redis::Reply r;
    if (Error err = CommandLocked({"GET", kRevokedVersion}, &r)) return err;
    *version = r->type == REDIS_REPLY_STRING ? std::strtoull(redis::Str(r.get()).c_str(), nullptr, 10) : 0;
    return {};
  }

  const redis::ConnectOptions options_;
  const redis::Address& address_ = options_.address;
  sync::Mutex mu_;
  std::unique_ptr<redis::Connection> conn_ RPA_GUARDED_BY(mu_);
};

}  // namespace

Error OpenRedisStore(const std::string& url, const std::string& auth_file, const std::string& ca_file,
                     std::unique_ptr<EnrolStore>* out) {
  redis::ConnectOptions o;
  if (Error err = redis::ParseUrl(url, &o.address)) return err;
  if (Error err = redis::ReadRegistrySecrets(auth_file, ca_file, &o.credentials, &o.ca_pem)) return err;
  o.connect_timeout = std::chrono::seconds(1);
  o.io_timeout = std::chrono::seconds(2);
  *out = std::make_unique<RedisStore>(std::move(o));
  return {};
}

}  // namespace rpa::gateway
