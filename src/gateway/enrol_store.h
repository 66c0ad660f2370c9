#pragma once
// Where enrolment keeps its state: join tokens (only their SHA-256 digests),
// the revocation list (machine id -> the time up to which its certificates
// are refused) and the record of enrolled machine ids.
//
// Two kinds: LocalStore, for a gateway alone (in memory, and written to
// files in a state directory when one is given, so that revocations
// survive a restart), and RedisStore (enrol_redis.cc), shared by every
// gateway of a fleet.
//
// Threads: every method may be called from any thread; each store locks
// its own state (LocalStore: `mu_` guards the maps and the files' writes;
// RedisStore: one lock around its connection). Calls may block on I/O (a
// file write, a Redis round trip), never for long.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rpc/error.h"
#include "sync/sync.h"

namespace rpa::gateway {

using TokenDigest = std::array<unsigned char, 32>;

struct TokenRecord {
  std::string id;  // public part of the token, shown in lists
  TokenDigest digest{};
  std::string creator;
  int64_t created_ms = 0;
  int64_t expires_ms = 0;
  int64_t uses_left = 0;
  std::string name_pattern;  // glob on the robot's host name; "" matches any
};

struct EnrolledRecord {
  std::string machine_id;
  std::string hostname;
  std::string token_id;  // "" for a renewal
  std::string peer;
  int64_t at_ms = 0;
  int64_t not_after_s = 0;
};

// Whether `rec` lets `hostname` enrol at `now_ms` with a token whose digest
// is `digest`. The digest is compared in constant time, and every check is
// made whatever the result of the others.
bool TokenAccepts(const TokenRecord& rec, const TokenDigest& digest, int64_t now_ms, const std::string& hostname);

class EnrolStore {
 public:
  virtual ~EnrolStore() = default;
  // Whether what is stored survives a restart of the gateway.
  virtual bool Durable() const = 0;
  virtual std::string Describe() const = 0;

  virtual rpc::Error AddToken(const TokenRecord& rec) = 0;
  // Tokens that have not expired at `now_ms`, ordered by expiry.
  virtual rpc::Error ListTokens(int64_t now_ms, std::vector<TokenRecord>* out) = 0;
  virtual rpc::Error RemoveToken(const std::string& id, bool* found) = 0;
  // Takes one use of token `id` when TokenAccepts; `*taken` says whether it
  // did (false for a token that is unknown, expired, used up, for another
  // host name or whose digest differs). `*rec` gets the token's record when
  // taken.
  virtual rpc::Error TakeToken(const std::string& id, const TokenDigest& digest, int64_t now_ms,
                               const std::string& hostname, TokenRecord* rec, bool* taken) = 0;

  // Refuses `machine_id`'s certificates issued at or before `at_s`
  // (seconds since the epoch); an earlier revocation is moved forward.
  virtual rpc::Error AddRevocation(const std::string& machine_id, int64_t at_s) = 0;
  // The whole list, and a number that changes whenever it does.
  virtual rpc::Error Revocations(std::map<std::string, int64_t>* out, uint64_t* version) = 0;
  // Only the number (cheap, for polling).
  virtual rpc::Error RevocationsVersion(uint64_t* version) = 0;

  virtual rpc::Error NoteEnrolled(const EnrolledRecord& rec) = 0;
  // The last enrolment or renewal noted for `machine_id`; `*found` false when none.
  virtual rpc::Error Enrolled(const std::string& machine_id, EnrolledRecord* rec, bool* found) = 0;
};

class LocalStore final : public EnrolStore {
 public:
  // `dir` empty: memory only. Otherwise reads DIR/tokens, DIR/revoked and
  // DIR/enrolled (JSON, one record per line) when they exist, and rewrites
  // each (mode 0600, under a temporary name, then renamed) on every change.
  static rpc::Error Open(const std::string& dir, std::unique_ptr<LocalStore>* out);

  bool Durable() const override { return !dir_.empty(); }
  std::string Describe() const override;
  rpc::Error AddToken(const TokenRecord& rec) override RPA_EXCLUDES(mu_);
  rpc::Error ListTokens(int64_t now_ms, std::vector<TokenRecord>* out) override RPA_EXCLUDES(mu_);
  rpc::Error RemoveToken(const std::string& id, bool* found) override RPA_EXCLUDES(mu_);
  rpc::Error TakeToken(const std::string& id, const TokenDigest& digest, int64_t now_ms, const std::string& hostname,
                       TokenRecord* rec, bool* taken) override RPA_EXCLUDES(mu_);
  rpc::Error AddRevocation(const std::string& machine_id, int64_t at_s) override RPA_EXCLUDES(mu_);
  rpc::Error Revocations(std::map<std::string, int64_t>* out, uint64_t* version) override RPA_EXCLUDES(mu_);
  rpc::Error RevocationsVersion(uint64_t* version) override RPA_EXCLUDES(mu_);
  rpc::Error NoteEnrolled(const EnrolledRecord& rec) override RPA_EXCLUDES(mu_);
  rpc::Error Enrolled(const std::string& machine_id, EnrolledRecord* rec, bool* found) override RPA_EXCLUDES(mu_);

 private:
  explicit LocalStore(std::string dir) : dir_(std::move(dir)) {}
  rpc::Error SaveTokensLocked() RPA_REQUIRES(mu_);
  rpc::Error SaveRevokedLocked() RPA_REQUIRES(mu_);
  rpc::Error SaveEnrolledLocked() RPA_REQUIRES(mu_);
  rpc::Error Write(const std::string& name, const std::string& text) const;

  const std::string dir_;
  sync::Mutex mu_;
  std::map<std::string, TokenRecord> tokens_ RPA_GUARDED_BY(mu_);
  std::map<std::string, int64_t> revoked_ RPA_GUARDED_BY(mu_);
  uint64_t revoked_version_ RPA_GUARDED_BY(mu_) = 0;
  std::map<std::string, EnrolledRecord> enrolled_ RPA_GUARDED_BY(mu_);
};

// The fleet's store in Redis (redis://HOST:PORT[/DB], as --registry).
// Keys: rpa:enrol:token:<id> (a hash, expiring with the token),
// rpa:enrol:revoked (machine id -> seconds), rpa:enrol:revoked:version,
// rpa:enrol:enrolled (machine id -> JSON).
// `auth_file`, `ca_file`: the shared registry's credentials and CA
// (--registry-auth, --registry-ca), as the fleet directory uses them.
rpc::Error OpenRedisStore(const std::string& url, const std::string& auth_file, const std::string& ca_file,
                          std::unique_ptr<EnrolStore>* out);

// The record's JSON form (the files' lines, Redis's values) and back.
std::string TokenToJson(const TokenRecord& rec);
bool TokenFromJson(const std::string& text, TokenRecord* out);
std::string EnrolledToJson(const EnrolledRecord& rec);
bool EnrolledFromJson(const std::string& text, EnrolledRecord* out);

}  // namespace rpa::gateway
