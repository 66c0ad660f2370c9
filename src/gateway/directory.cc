#include "gateway/directory.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <set>
#include <thread>

#include "gateway/headers.h"
#include "gateway/redis.h"
#include "log/log.h"
#include "sync/sync.h"

namespace rpa::gateway {

std::vector<RobotInfo> MergeFleet(std::vector<RobotInfo> local, const std::vector<FleetRecord>& remote) {
  std::map<std::string, RobotInfo> all;
  for (const auto& r : remote) all[r.robot.machine_id] = r.robot;
  for (auto& r : local) all[r.machine_id] = std::move(r);
  std::vector<RobotInfo> out;
  out.reserve(all.size());
  for (auto& [id, r] : all) out.push_back(std::move(r));
  return out;
}

namespace {

using Clock = std::chrono::steady_clock;
using redis::Reply;

constexpr std::string_view kKeyPrefix = "rpa:robot:";
constexpr size_t kMaxKey = 1024;  // longer keys are nobody's robot

// The fields of an entry, in the order the read script returns them.
constexpr const char* kFields[] = {"id", "name", "peer", "services", "since", "addr", "owner", "until", "cert", "sig"};

// Writes this connection of a robot unless the entry there is another
// gateway's of a newer connection; announces it. An entry found not to be
// believed is overruled: ARGV[14] "sig" (the one whose signature is
// ARGV[15]; another written meanwhile is judged again) or "any".
// KEYS[1] the robot; ARGV id name peer services since addr owner until cert sig lease-ms channel message
//   overrule seen-sig
constexpr const char* kPublishScript = R"lua(
local t = redis.call('TYPE', KEYS[1]).ok
if t == 'hash' then
  local cur = redis.call('HMGET', KEYS[1], 'addr', 'owner', 'since', 'sig')
  local mine = cur[1] == ARGV[6] and cur[2] == ARGV[7]
  local overruled = ARGV[14] == 'any' or (ARGV[14] == 'sig' and (cur[4] or '') == ARGV[15])
  local since = tonumber(cur[3])
  if not mine and not overruled and since and since > tonumber(ARGV[5]) then return 0 end
end
redis.call('DEL', KEYS[1])
redis.call('HSET', KEYS[1], 'id', ARGV[1], 'name', ARGV[2], 'peer', ARGV[3], 'services', ARGV[4],
           'since', ARGV[5], 'addr', ARGV[6], 'owner', ARGV[7], 'until', ARGV[8], 'cert', ARGV[9], 'sig', ARGV[10])
redis.call('PEXPIRE', KEYS[1], ARGV[11])
redis.call('PUBLISH', ARGV[12], ARGV[13])
return 1
)lua";

// Extends the lease of the entry we signed: 1; no entry: 0 (publish
// again); anything else: -1 (read it and judge).
// KEYS[1]; ARGV sig lease-ms
constexpr const char* kRenewScript = R"lua(
local t = redis.call('TYPE', KEYS[1]).ok
if t == 'none' then return 0 end
if t ~= 'hash' then return -1 end
if redis.call('HGET', KEYS[1], 'sig') ~= ARGV[1] then return -1 end
redis.call('PEXPIRE', KEYS[1], ARGV[2])
return 1
)lua";

// Removes the entry we signed only; announces it.
// KEYS[1]; ARGV sig channel message
constexpr const char* kUnpublishScript = R"lua(
if redis.call('TYPE', KEYS[1]).ok ~= 'hash' then return 0 end
if redis.call('HGET', KEYS[1], 'sig') ~= ARGV[1] then return 0 end
redis.call('DEL', KEYS[1])
redis.call('PUBLISH', ARGV[2], ARGV[3])
return 1
)lua";

// An entry's fields, unless it is not a hash (0) or larger than ARGV[1]
// bytes (-1): its size is weighed in Redis, so a huge value never travels.
// KEYS[1]
constexpr const char* kReadScript = R"lua(
if redis.call('TYPE', KEYS[1]).ok ~= 'hash' then return 0 end
local fields = {'id', 'name', 'peer', 'services', 'since', 'addr', 'owner', 'until', 'cert', 'sig'}
local n = 0
for _, f in ipairs(fields) do n = n + redis.call('HSTRLEN', KEYS[1], f) end
if n > tonumber(ARGV[1]) then return -1 end
return redis.call('HMGET', KEYS[1], unpack(fields))
)lua";

// One page of a scan: the cursor, the keys no longer than ARGV[3] bytes,
// and how many longer ones were left out.
// ARGV cursor pattern max-key count
constexpr const char* kScanScript = R"lua(
local r = redis.call('SCAN', ARGV[1], 'MATCH', ARGV[2], 'COUNT', ARGV[4])
local keep = {}
for _, k in ipairs(r[2]) do
  if #k <= tonumber(ARGV[3]) then keep[#keep + 1] = k end
end
return {r[1], keep, #r[2] - #keep}
)lua";

int64_t ToMillis(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

SystemTime FromMillis(int64_t ms) { return SystemTime(std::chrono::milliseconds(ms)); }

std::string Describe(const RobotInfo& r) { return LogSafe(r.machine_id) + " (" + LogSafe(r.name) + ")"; }

// One connection of a robot: its machine id and when it connected.
std::string Connection(const RobotInfo& r) { return r.machine_id + "@" + std::to_string(ToMillis(r.connected_at)); }

bool SameConnection(const FleetRecord& a, const FleetRecord& b) {
  return a.owner == b.owner && a.owner_name == b.owner_name && a.robot.connected_at == b.robot.connected_at;
}

bool ParseMillis(const std::string& s, int64_t* out) {
  if (s.empty() || s.size() > 19) return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < 0) return false;
  *out = v;
  return true;
}

// What the read script found at a key.
enum class Stored { kNone, kTooLarge, kEntry, kMalformed };

Stored FromReply(const redisReply* r, FleetEntry* e) {
  if (r == nullptr) return Stored::kMalformed;
  if (r->type == REDIS_REPLY_INTEGER) return r->integer < 0 ? Stored::kTooLarge : Stored::kNone;
  if (r->type != REDIS_REPLY_ARRAY || r->elements != std::size(kFields)) return Stored::kMalformed;
  std::string f[std::size(kFields)];
  for (size_t i = 0; i < r->elements; ++i) f[i] = redis::Str(r->element[i]);
  e->id = f[0];
  e->name = f[1];
  e->peer = f[2];
  e->services = f[3];
  e->addr = f[5];
  e->owner = f[6];
  e->cert = f[8];
  e->sig = f[9];
  if (!ParseMillis(f[4], &e->since_ms) || !ParseMillis(f[7], &e->until_ms)) return Stored::kMalformed;
  return Stored::kEntry;
}

FleetRecord RecordOf(const FleetEntry& e) {
  FleetRecord r;
  // Another gateway's robot: when it was last heard from is known there only.
  r.robot = RobotInfo{e.id, e.name, e.peer, e.services, FromMillis(e.since_ms), SystemTime{}, nullptr};
  r.owner = e.addr;
  r.owner_name = e.owner;
  r.until = FromMillis(e.until_ms);
  return r;
}

size_t Weight(const FleetRecord& r) {
  return 256 + r.robot.machine_id.size() + r.robot.name.size() + r.robot.peer.size() + r.robot.services.size() +
         r.owner.size() + r.owner_name.size();
}

class RedisDirectory final : public FleetDirectory {
 public:
  RedisDirectory(RedisDirectoryOptions options, redis::Address address)
      : options_(std::move(options)),
        address_(std::move(address)),
        channel_("rpa:fleet:" + std::to_string(address_.db)),
        expired_channel_("__keyevent@" + std::to_string(address_.db) + "__:expired"),
        validity_(options_.lease * 20) {}

  void Start() {
    writer_ = std::thread([this] { WriterLoop(); });
    reader_ = std::thread([this] { ReaderLoop(); });
  }

  ~RedisDirectory() override {
    {
      sync::MutexLock lock(mu_);
      stop_ = true;
      if (sub_fd_ >= 0) ::shutdown(sub_fd_, SHUT_RDWR);
      cv_.NotifyAll();
    }
    reader_.join();
    writer_.join();
  }

  void Publish(const RobotInfo& info) override {
    sync::MutexLock lock(mu_);
    local_[info.machine_id] = info;
    ops_.push_back({true, info});
    cv_.NotifyAll();
  }

  void Unpublish(const RobotInfo& info) override {
    sync::MutexLock lock(mu_);
    auto it = local_.find(info.machine_id);
    if (it == local_.end() || it->second.connected_at != info.connected_at) return;  // replaced meanwhile
    local_.erase(it);
    ops_.push_back({false, info});
    cv_.NotifyAll();
  }

  std::vector<FleetRecord> Remote(uint64_t* changes = nullptr) const override {
    const auto now = std::chrono::system_clock::now();
    sync::MutexLock lock(mu_);
    if (changes) *changes = changes_;
    std::vector<FleetRecord> out;
    for (const auto& [id, r] : mirror_) {
      if (!Ours(r) && r.until > now) out.push_back(r);
    }
    return out;
  }

  bool Partial(std::string* why) const override {
    sync::MutexLock lock(mu_);
    if (writer_ok_ && reader_ok_ && capped_why_.empty()) return false;
    if (why) {
      if (writer_ok_ && reader_ok_) {
        *why = "the fleet registry (" + address_.Text() + ") is over a limit: " + capped_why_ +
               "; the robots of other gateways are listed in part";
      } else {
        *why = "the fleet registry (" + address_.Text() +
               ") cannot be reached: " + (writer_ok_ ? reader_why_ : writer_why_) +
               "; only this gateway's robots are listed";
      }
    }
    return true;
  }

  void SetListener(std::function<void(const RobotEvent&)> listener) override {
    sync::MutexLock lock(mu_);
    listener_ = std::move(listener);
  }

 private:
  struct Op {
    bool publish;
    RobotInfo info;
  };

  bool Ours(const FleetRecord& r) const {
    return r.owner == options_.owner && r.owner_name == options_.signer->identity();
  }

  std::string Key(const std::string& id) const { return std::string(kKeyPrefix) + id; }

  redis::ConnectOptions ConnectOptions(std::chrono::milliseconds io_timeout) const {
    redis::ConnectOptions o;
    o.address = address_;
    o.credentials = options_.credentials;
    o.ca_pem = options_.ca_pem;
    o.io_timeout = io_timeout;
    o.max_reply_bytes = options_.max_reply_bytes;
    return o;
  }

  // Loads the scripts on `c` (digests into *shas, in the order given).
  static rpc::Error LoadScripts(redis::Connection& c, std::initializer_list<std::pair<const char*, std::string*>> all) {
    Reply r;
    for (auto [script, sha] : all) {
      if (rpc::Error err = c.Command({"SCRIPT", "LOAD", script}, &r)) return err;
      *sha = redis::Str(r.get());
    }
    return {};
  }

  // Reads and parses the stored entry of each key (pipelined); `out` holds
  // one result per key.
  rpc::Error ReadEntries(redis::Connection& c, const std::string& sha, const std::vector<std::string>& keys,
                         std::vector<std::pair<Stored, FleetEntry>>* out) {
    out->clear();
    constexpr size_t kBatch = 256;
    for (size_t at = 0; at < keys.size(); at += kBatch) {
      const size_t end = std::min(keys.size(), at + kBatch);
      for (size_t i = at; i < end; ++i) {
        if (rpc::Error err = c.Append({"EVALSHA", sha, "1", keys[i], std::to_string(options_.max_entry_bytes)})) {
          return err;
        }
      }
      for (size_t i = at; i < end; ++i) {
        Reply r;
        if (rpc::Error err = c.GetReply(&r)) return err;
        FleetEntry e;
        Stored s = FromReply(r.get(), &e);
        out->emplace_back(s, std::move(e));
      }
    }
    return {};
  }

  // --- writing our robots ---------------------------------------------------

  rpc::Error Connect(std::unique_ptr<redis::Connection>* out) {
    std::unique_ptr<redis::Connection> c;
    if (rpc::Error err = redis::Connection::Open(ConnectOptions(std::chrono::seconds(2)), &c)) return err;
    if (rpc::Error err = LoadScripts(*c, {{kPublishScript, &sha_publish_},
                                          {kRenewScript, &sha_renew_},
                                          {kUnpublishScript, &sha_unpublish_},
                                          {kReadScript, &sha_read_w_}})) {
      return err;
    }
    *out = std::move(c);
    return {};
  }

  // Our signed entry of this connection, signed again when it is past half
  // its validity (or `fresh`).
  rpc::Error Signed(const RobotInfo& r, bool fresh, const FleetEntry** out) {
    const int64_t now = ToMillis(std::chrono::system_clock::now());
    auto it = signed_.find(Connection(r));
    if (!fresh && it != signed_.end() && it->second.until_ms - now > validity_.count() / 2) {
      *out = &it->second;
      return {};
    }
    FleetEntry e;
    e.id = r.machine_id;
    e.name = r.name;
    e.peer = r.peer;
    e.services = r.services;
    e.since_ms = ToMillis(r.connected_at);
    e.addr = options_.owner;
    e.until_ms = now + validity_.count();
    if (rpc::Error err = options_.signer->Sign(&e)) return err;
    e.cert.clear();  // the same for every entry: PublishArgs adds it
    auto [pos, _] = signed_.insert_or_assign(Connection(r), std::move(e));
    *out = &pos->second;
    return {};
  }

  std::vector<std::string> PublishArgs(const FleetEntry& e, const std::string& overrule = "",
                                       const std::string& seen = "") const {
    return {"EVALSHA",
            sha_publish_,
            "1",
            Key(e.id),
            e.id,
            e.name,
            e.peer,
            e.services,
            std::to_string(e.since_ms),
            e.addr,
            e.owner,
            std::to_string(e.until_ms),
            options_.signer->cert_pem(),
            e.sig,
            std::to_string(options_.lease.count()),
            channel_,
            e.id,
            overrule,
            seen};
  }

  // Pipelined, a bounded batch at a time: a gateway that many robots dial at
  // once (or that publishes all of them again) pays few round trips.
  // Robots whose entry is in the way are judged by Judge, after.
  template <class Ops>
  rpc::Error RunAll(redis::Connection& c, const Ops& ops) {
    constexpr size_t kBatch = 512;
    std::vector<RobotInfo> blocked;
    for (auto it = std::begin(ops); it != std::end(ops);) {
      std::vector<const Op*> batch;
      for (; it != std::end(ops) && batch.size() < kBatch; ++it) batch.push_back(&*it);
      for (const Op* op : batch) {
        const FleetEntry* e = nullptr;
        if (op->publish) {
          if (rpc::Error err = Signed(op->info, true, &e)) return err;
          if (rpc::Error err = c.Append(PublishArgs(*e))) return err;
        } else {
          auto s = signed_.find(Connection(op->info));
          const std::string sig = s == signed_.end() ? "-" : s->second.sig;
          if (rpc::Error err = c.Append(
                  {"EVALSHA", sha_unpublish_, "1", Key(op->info.machine_id), sig, channel_, op->info.machine_id})) {
            return err;
          }
        }
      }
      for (const Op* op : batch) {
        Reply r;
        if (rpc::Error err = c.GetReply(&r)) return err;
        if (!op->publish) {
          signed_.erase(Connection(op->info));
          superseded_.erase(Connection(op->info));
        } else if (r->type == REDIS_REPLY_INTEGER && r->integer == 0) {
          blocked.push_back(op->info);
        } else if (superseded_.erase(Connection(op->info))) {
          log::Printf("fleet registry: robot %s published again: the entry that superseded it is gone",
                      Describe(op->info));
        }
      }
    }
    return Judge(c, blocked);
  }

  // Robots of ours whose keys hold something else: an entry of another
  // gateway of a newer connection, validly signed, leaves ours superseded
  // (checked again at the next renewal); anything else is overwritten.
  rpc::Error Judge(redis::Connection& c, const std::vector<RobotInfo>& robots) {
    if (robots.empty()) return {};
    std::vector<std::string> keys;
    for (const auto& r : robots) keys.push_back(Key(r.machine_id));
    std::vector<std::pair<Stored, FleetEntry>> found;
    if (rpc::Error err = ReadEntries(c, sha_read_w_, keys, &found)) return err;
    const auto now = std::chrono::system_clock::now();
    struct Overwrite {
      const RobotInfo* robot;
      std::string mode, seen;  // as the publish script takes them
    };
    std::vector<Overwrite> overwrite;
    for (size_t i = 0; i < robots.size(); ++i) {
      const RobotInfo& r = robots[i];
      auto& [stored, e] = found[i];
      if (stored == Stored::kNone) {
        overwrite.push_back({&r, "", ""});
        continue;
      }
      rpc::Error why = stored == Stored::kEntry
                           ? options_.verifier->Verify(e, now)
                           : rpc::Error::Plain(stored == Stored::kTooLarge ? "it is too large" : "it is malformed");
      if (!why && e.id == r.machine_id && e.since_ms > ToMillis(r.connected_at) &&
          !(e.addr == options_.owner && e.owner == options_.signer->identity())) {
        if (superseded_.insert(Connection(r)).second) {
          log::Printf(
              "fleet registry: robot %s is listed under gateway %s (%s) on a newer connection; leaving its entry "
              "alone and checking again",
              Describe(r), LogSafe(e.owner), LogSafe(e.addr));
        }
        continue;
      }
      if (why) {
        log::Printf("fleet registry: the entry of robot %s is not to be believed (%s); writing ours over it",
                    Describe(r), LogSafe(why.Text()));
      }
      if (stored == Stored::kTooLarge) {
        overwrite.push_back({&r, "any", ""});
      } else {
        overwrite.push_back({&r, "sig", e.sig});
      }
    }
    for (const auto& o : overwrite) {
      const FleetEntry* e = nullptr;
      if (rpc::Error err = Signed(*o.robot, true, &e)) return err;
      if (rpc::Error err = c.Append(PublishArgs(*e, o.mode, o.seen))) return err;
    }
    for (const auto& o : overwrite) {
      const RobotInfo* r = o.robot;
      Reply reply;
      if (rpc::Error err = c.GetReply(&reply)) return err;
      if (reply->type == REDIS_REPLY_INTEGER && reply->integer == 1 && superseded_.erase(Connection(*r))) {
        log::Printf("fleet registry: robot %s published again: the entry that superseded it is gone", Describe(*r));
      }
      // 0: a newer entry came meanwhile; judged at the next renewal.
    }
    return {};
  }

  // Our robots, all at once: the leases of the entries we signed are
  // extended (signed again when half their validity is gone); entries that
  // vanished (Redis restarted empty, a lease ran out) are written again;
  // anything else in their place is judged.
  rpc::Error RenewAll(redis::Connection& c) {
    std::vector<RobotInfo> mine;
    {
      sync::MutexLock lock(mu_);
      for (const auto& [id, r] : local_) mine.push_back(r);
    }
    std::set<std::string> held;
    for (const auto& r : mine) held.insert(Connection(r));
    std::erase_if(superseded_, [&](const std::string& k) { return !held.count(k); });
    std::erase_if(signed_, [&](const auto& kv) { return !held.count(kv.first); });
    if (mine.empty()) {  // still there?
      Reply r;
      return c.Command({"PING"}, &r);
    }
    std::vector<Op> again;
    std::vector<const RobotInfo*> renewed;
    const int64_t now = ToMillis(std::chrono::system_clock::now());
    for (const auto& r : mine) {
      auto s = signed_.find(Connection(r));
      if (s == signed_.end() || s->second.until_ms - now <= validity_.count() / 2) {
        again.push_back(Op{true, r});
        continue;
      }
      if (rpc::Error err = c.Append(
              {"EVALSHA", sha_renew_, "1", Key(r.machine_id), s->second.sig, std::to_string(options_.lease.count())})) {
        return err;
      }
      renewed.push_back(&r);
    }
    std::vector<RobotInfo> judge;
    for (const RobotInfo* r : renewed) {
      Reply reply;
      if (rpc::Error err = c.GetReply(&reply)) return err;
      if (reply->type != REDIS_REPLY_INTEGER) continue;
      if (reply->integer == 0) again.push_back(Op{true, *r});
      if (reply->integer < 0) judge.push_back(*r);
    }
    if (rpc::Error err = Judge(c, judge)) return err;
    return RunAll(c, again);
  }

  void SetWriterState(bool ok, const std::string& why) {
    bool changed;
    {
      sync::MutexLock lock(mu_);
      changed = !writer_known_ || writer_ok_ != ok;
      writer_known_ = true;
      writer_ok_ = ok;
      if (!ok) writer_why_ = why;
    }
    if (!changed) return;
    if (ok) {
      log::Printf("fleet registry %s: connected; this gateway's robots are published as %s at %s", address_.Text(),
                  LogSafe(options_.signer->identity()), LogSafe(options_.owner));
    } else {
      log::Printf("fleet registry %s unavailable (%s): serving this gateway's robots only, retrying", address_.Text(),
                  LogSafe(why));
    }
  }

  void WriterLoop() {
    std::unique_ptr<redis::Connection> conn;
    Clock::time_point next_renew = Clock::now();
    const auto renew_every = options_.lease / 3;
    for (;;) {
      std::deque<Op> ops;
      bool stop;
      {
        sync::MutexLock lock(mu_);
        if (conn) {
          cv_.WaitUntil(lock, next_renew, [&]() RPA_REQUIRES(mu_) { return stop_ || !ops_.empty(); });
        } else if (!stop_ && !first_try_) {
          cv_.WaitFor(lock, options_.retry, [&]() RPA_REQUIRES(mu_) { return stop_; });
        }
        first_try_ = false;
        stop = stop_;
        ops.swap(ops_);
      }
      if (!conn) {
        if (stop) return;
        // Whatever was asked meanwhile is in `local_`: all of it is
        // published again below; entries of robots gone meanwhile run out.
        if (rpc::Error err = Connect(&conn)) {
          conn.reset();
          SetWriterState(false, err.Text());
          continue;
        }
        ops.clear();
        std::vector<RobotInfo> mine;
        {
          sync::MutexLock lock(mu_);
          for (const auto& [id, r] : local_) mine.push_back(r);
        }
        std::vector<Op> all;
        for (const auto& r : mine) all.push_back(Op{true, r});
        if (rpc::Error err = RunAll(*conn, all)) {
          conn.reset();
          SetWriterState(false, err.Text());
          continue;
        }
        if (!mine.empty()) {
          log::Printf("fleet registry: published this gateway's %d robots", static_cast<int>(mine.size()));
        }
        SetWriterState(true, "");
        next_renew = Clock::now() + renew_every;
        continue;
      }
      rpc::Error err = RunAll(*conn, ops);
      if (!err && stop) {
        // Shutting down: our robots leave the fleet now rather than when
        // their leases run out.
        std::vector<RobotInfo> mine;
        {
          sync::MutexLock lock(mu_);
          for (const auto& [id, r] : local_) mine.push_back(r);
        }
        std::vector<Op> all;
        for (const auto& r : mine) all.push_back(Op{false, r});
        (void)RunAll(*conn, all);
        return;
      }
      if (stop) return;
      if (!err && Clock::now() >= next_renew) {
        err = RenewAll(*conn);
        next_renew = Clock::now() + renew_every;
      }
      if (err) {
        conn.reset();
        SetWriterState(false, err.Text());
      }
    }
  }

  // --- reading the fleet ------------------------------------------------------

  // Marks the fleet partial for `why` (logged when it starts).
  void Cap(const std::string& why) {
    bool first;
    {
      sync::MutexLock lock(mu_);
      first = capped_why_.empty();
      if (first) {
        capped_why_ = why;
        capped_at_ = Clock::now();
      }
      capped_now_ = true;
    }
    if (first) log::Printf("fleet registry %s: %s; the fleet is listed in part", address_.Text(), LogSafe(why));
  }

  void Uncap() {
    bool was;
    {
      sync::MutexLock lock(mu_);
      was = !capped_why_.empty();
      capped_why_.clear();
    }
    if (was) log::Printf("fleet registry %s: within its limits again; the whole fleet is listed", address_.Text());
  }

  void Tell(const std::vector<RobotEvent>& events, const std::function<void(const RobotEvent&)>& listener) {
    if (listener) {
      for (const auto& e : events) listener(e);
    }
  }

  // Sets the mirror's entry of `id` (nullopt: removes it) and tells the
  // listener what changed among the robots of other gateways. False when
  // the mirror has no room for it.
  bool ApplyLocked(const std::string& id, std::optional<FleetRecord> after, std::vector<RobotEvent>* events)
      RPA_REQUIRES(mu_) {
    std::optional<FleetRecord> before;
    auto it = mirror_.find(id);
    if (it != mirror_.end()) before = it->second;
    if (after) {
      const size_t grow = Weight(*after) - (before ? Weight(*before) : 0);
      if ((!before && mirror_.size() >= options_.max_remote) ||
          (Weight(*after) > (before ? Weight(*before) : 0) && mirror_bytes_ + grow > options_.max_mirror_bytes)) {
        return false;
      }
    }
    const auto now = std::chrono::system_clock::now();
    const bool was_remote = before && !Ours(*before);
    const bool is_remote = after && !Ours(*after);
    const bool same = before && after && SameConnection(*before, *after);
    if (was_remote && !(is_remote && same)) {
      events->push_back({RobotEvent::Kind::kDisconnected, before->robot, now, ++changes_});
    }
    if (is_remote && !(was_remote && same))
      events->push_back({RobotEvent::Kind::kConnected, after->robot, now, ++changes_});
    if (before) mirror_bytes_ -= Weight(*before);
    if (after) {
      mirror_bytes_ += Weight(*after);
      mirror_[id] = std::move(*after);
    } else {
      mirror_.erase(id);
    }
    return true;
  }

  // What a read of stored entries found, by machine id: a record to
  // believe, or nullopt for nothing there. Ids whose entry is not to be
  // believed are absent: the mirror keeps what it had.
  using Found = std::map<std::string, std::optional<FleetRecord>>;

  void Judge(const std::string& id, Stored stored, const FleetEntry& e, Found* out) RPA_EXCLUDES(mu_) {
    if (stored == Stored::kNone) {
      (*out)[id] = std::nullopt;
      return;
    }
    if (stored == Stored::kTooLarge) {
      Cap("an entry larger than " + std::to_string(options_.max_entry_bytes) + " bytes (" + LogSafe(id) + ")");
      return;
    }
    rpc::Error why = stored == Stored::kEntry ? options_.verifier->Verify(e, std::chrono::system_clock::now())
                                              : rpc::Error::Plain("it is malformed");
    if (!why && e.id != id) why = rpc::Error::Plain("it is stored under another robot's key");
    if (why) {
      bool first;  // logged once per robot per read of the fleet
      {
        sync::MutexLock lock(mu_);
        first = refused_.size() < 100 && refused_.insert(id).second;
      }
      if (first) {
        log::Printf("fleet registry: the entry of robot %s is not to be believed (%s); ignored", LogSafe(id),
                    LogSafe(why.Text()));
      }
      return;
    }
    (*out)[id] = RecordOf(e);
  }

  // Applies what a read found; `whole`: the read covered every key, so
  // robots the mirror holds that it did not find are gone.
  void Apply(Found found, bool whole) {
    std::vector<RobotEvent> events;
    std::function<void(const RobotEvent&)> listener;
    bool full = false;
    {
      sync::MutexLock lock(mu_);
      if (whole) {
        std::vector<std::string> gone;
        for (const auto& [id, r] : mirror_) {
          if (!found.contains(id) && !refused_.contains(id)) gone.push_back(id);
        }
        for (const auto& id : gone) ApplyLocked(id, std::nullopt, &events);
      }
      for (auto& [id, r] : found) {
        if (!ApplyLocked(id, std::move(r), &events)) full = true;
      }
      listener = listener_;
    }
    if (full) {
      Cap("the other gateways' robots exceed " + std::to_string(options_.max_remote) + " robots or " +
          std::to_string(options_.max_mirror_bytes) + " bytes");
    }
    Tell(events, listener);
  }

  // Entries whose signed validity ended leave the mirror.
  void Sweep() {
    std::vector<RobotEvent> events;
    std::function<void(const RobotEvent&)> listener;
    const auto now = std::chrono::system_clock::now();
    {
      sync::MutexLock lock(mu_);
      std::vector<std::string> gone;
      for (const auto& [id, r] : mirror_) {
        if (r.until <= now) gone.push_back(id);
      }
      for (const auto& id : gone) {
        log::Printf("fleet registry: the entry of robot %s at %s ran out", Describe(mirror_[id].robot),
                    LogSafe(mirror_[id].owner));
        ApplyLocked(id, std::nullopt, &events);
      }
      listener = listener_;
    }
    Tell(events, listener);
  }

  // The whole fleet: every key of a robot, read and verified; *whole false
  // when a bound ended the scan first.
  rpc::Error Load(redis::Connection& c, Found* out, bool* whole) {
    *whole = false;
    std::string cursor = "0";
    size_t rounds = 0, skipped = 0;
    do {
      if (++rounds > options_.max_scan_rounds) {
        Cap("a scan of the registry took more than " + std::to_string(options_.max_scan_rounds) + " rounds");
        break;
      }
      Reply r;
      if (rpc::Error err = c.Command(
              {"EVALSHA", sha_scan_, "0", cursor, std::string(kKeyPrefix) + "*", std::to_string(kMaxKey), "1000"},
              &r)) {
        return err;
      }
      if (r->type != REDIS_REPLY_ARRAY || r->elements != 3 || r->element[1]->type != REDIS_REPLY_ARRAY) {
        return rpc::Error::Plain("redis: unexpected SCAN reply");
      }
      cursor = redis::Str(r->element[0]);
      skipped += r->element[2]->type == REDIS_REPLY_INTEGER ? static_cast<size_t>(r->element[2]->integer) : 0;
      std::vector<std::string> keys;
      for (size_t i = 0; i < r->element[1]->elements; ++i) {
        std::string key = redis::Str(r->element[1]->element[i]);
        if (key.size() > kKeyPrefix.size() && key.starts_with(kKeyPrefix)) keys.push_back(std::move(key));
      }
      std::vector<std::pair<Stored, FleetEntry>> found;
      if (rpc::Error err = ReadEntries(c, sha_read_, keys, &found)) return err;
      for (size_t i = 0; i < keys.size(); ++i) {
        Judge(keys[i].substr(kKeyPrefix.size()), found[i].first, found[i].second, out);
      }
      if (out->size() > options_.max_remote) {
        Cap("the other gateways' robots exceed " + std::to_string(options_.max_remote) + " robots");
        break;
      }
    } while (cursor != "0" && !cursor.empty());
    *whole = cursor == "0" || cursor.empty();
    if (skipped > 0) Cap(std::to_string(skipped) + " keys longer than " + std::to_string(kMaxKey) + " bytes");
    return {};
  }

  // Reads the whole fleet into the mirror; clears a cap when it all fit.
  rpc::Error Reload(redis::Connection& c) {
    {
      sync::MutexLock lock(mu_);
      capped_now_ = false;
      refused_.clear();
    }
    Found all;
    bool whole = false;
    if (rpc::Error err = Load(c, &all, &whole)) return err;
    // A scan cut short adds what it found and removes nothing.
    Apply(std::move(all), whole);
    bool fit;
    {
      sync::MutexLock lock(mu_);
      fit = !capped_now_;
    }
    if (fit) Uncap();
    return {};
  }

  // Expiries must come as notifications; turns them on where the server
  // allows it (a managed Redis may refuse: then they must be on already).
  void EnableExpiryEvents(redis::Connection& c) {
    Reply r;
    if (c.Command({"CONFIG", "GET", "notify-keyspace-events"}, &r) || r->type != REDIS_REPLY_ARRAY ||
        r->elements != 2) {
      return;
    }
    std::string flags = redis::Str(r->element[1]);
    const bool has_e = flags.find('E') != std::string::npos;
    const bool has_x = flags.find('x') != std::string::npos || flags.find('A') != std::string::npos;
    if (has_e && has_x) return;
    if (!has_e) flags += 'E';
    if (!has_x) flags += 'x';
    if (rpc::Error err = c.Command({"CONFIG", "SET", "notify-keyspace-events", flags}, &r)) {
      log::Printf(
          "fleet registry: cannot turn on expiry notifications (%s); set notify-keyspace-events Ex on the "
          "server, or robots of a gateway that died stay listed until their entries' validity ends",
          LogSafe(err.Text()));
    }
  }

  // The machine id a subscriber's message names, or "".
  std::string Named(const redisReply* r) const {
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 3 || redis::Str(r->element[0]) != "message") return "";
    const std::string channel = redis::Str(r->element[1]);
    std::string payload = redis::Str(r->element[2]);
    if (channel == expired_channel_) {
      if (!payload.starts_with(kKeyPrefix)) return "";
      payload = payload.substr(kKeyPrefix.size());
    } else if (channel != channel_) {
      return "";
    }
    if (payload.empty() || payload.size() + kKeyPrefix.size() > kMaxKey) return "";
    return payload;
  }

  rpc::Error ReadOnce() {
    std::unique_ptr<redis::Connection> loader, sub;
    if (rpc::Error err = redis::Connection::Open(ConnectOptions(std::chrono::seconds(5)), &loader)) return err;
    if (rpc::Error err = redis::Connection::Open(ConnectOptions(std::chrono::seconds(5)), &sub)) return err;
    if (rpc::Error err = LoadScripts(*loader, {{kReadScript, &sha_read_}, {kScanScript, &sha_scan_}})) return err;
    EnableExpiryEvents(*loader);
    {
      sync::MutexLock lock(mu_);
      if (stop_) return {};
      sub_fd_ = sub->fd();
    }
    struct Forget {
      RedisDirectory* d;
      ~Forget() {
        sync::MutexLock lock(d->mu_);
        d->sub_fd_ = -1;
      }
    } forget{this};
    Reply r;
    if (rpc::Error err = sub->Append({"SUBSCRIBE", channel_, expired_channel_})) return err;
    for (int i = 0; i < 2; ++i) {
      if (rpc::Error err = sub->GetReply(&r)) return err;
    }
    // Subscribed first, read second: a change made meanwhile comes as a
    // message after the read, so none is missed.
    if (rpc::Error err = Reload(*loader)) return err;
    SetReaderState(true, "");
    auto last_load = Clock::now();
    bool pinged = false;
    for (;;) {
      if (rpc::Error err = sub->TryGetReply(options_.ping_every, &r)) return err;
      if (!r) {
        // Quiet: the subscriber must answer a ping within as long again.
        if (pinged) {
          return rpc::Error::Plain("the subscriber did not answer a ping within " +
                                   std::to_string(options_.ping_every.count()) + "ms");
        }
        if (rpc::Error err = sub->Append({"PING"})) return err;
        pinged = true;
      } else {
        pinged = false;
        // Every message names a robot whose stored entry is read; what is
        // there already is taken in the same round, each robot once.
        std::set<std::string> ids;
        for (size_t n = 1; r; ++n) {
          if (std::string id = Named(r.get()); !id.empty()) ids.insert(std::move(id));
          if (n == 1000) break;  // the rest in the next round
          if (rpc::Error err = sub->TryGetReply(std::chrono::milliseconds(0), &r)) return err;
        }
        if (!ids.empty()) {
          std::vector<std::string> keys;
          for (const auto& id : ids) keys.push_back(Key(id));
          std::vector<std::pair<Stored, FleetEntry>> found;
          if (rpc::Error err = ReadEntries(*loader, sha_read_, keys, &found)) return err;
          Found changes;
          size_t i = 0;
          for (const auto& id : ids) {
            Judge(id, found[i].first, found[i].second, &changes);
            ++i;
          }
          for (const auto& [id, rec] : changes) {
            if (rec) continue;
            std::optional<FleetRecord> cur;
            {
              sync::MutexLock lock(mu_);
              if (auto it = mirror_.find(id); it != mirror_.end()) cur = it->second;
            }
            if (cur) log::Printf("fleet registry: robot %s at %s left", Describe(cur->robot), LogSafe(cur->owner));
          }
          Apply(std::move(changes), false);
        }
      }
      Sweep();
      bool reread;
      {
        sync::MutexLock lock(mu_);
        reread = !capped_why_.empty() && Clock::now() - last_load >= options_.reread_capped;
      }
      if (reread) {
        if (rpc::Error err = Reload(*loader)) return err;
        last_load = Clock::now();
      }
    }
  }

  void SetReaderState(bool ok, const std::string& why) {
    bool changed;
    {
      sync::MutexLock lock(mu_);
      changed = reader_ok_ != ok;
      reader_ok_ = ok;
      if (!ok) reader_why_ = why;
    }
    if (changed && ok) log::Printf("fleet registry %s: reading the whole fleet", address_.Text());
    if (changed && !ok) {
      log::Printf("fleet registry %s: lost the view of the other gateways' robots (%s); listing this gateway's only",
                  address_.Text(), LogSafe(why));
    }
  }

  void ReaderLoop() {
    for (;;) {
      rpc::Error err = ReadOnce();
      {
        sync::MutexLock lock(mu_);
        if (stop_) return;
      }
      SetReaderState(false, err ? err.Text() : "connection lost");
      // What other gateways hold is unknown until Redis is back.
      {
        sync::MutexLock lock(mu_);
        refused_.clear();
      }
      Apply({}, true);
      sync::MutexLock lock(mu_);
      cv_.WaitFor(lock, options_.retry, [&]() RPA_REQUIRES(mu_) { return stop_; });
      if (stop_) return;
    }
  }

  const RedisDirectoryOptions options_;
  const redis::Address address_;
  const std::string channel_;
  const std::string expired_channel_;
  const std::chrono::milliseconds validity_;  // of a signed entry
  // The writer's thread only: script digests, our signed entries by
  // connection, and the connections of ours found listed under another
  // gateway on a newer connection (checked again at each renewal).
  std::string sha_publish_, sha_renew_, sha_unpublish_, sha_read_w_;
  std::map<std::string, FleetEntry> signed_;
  std::set<std::string> superseded_;
  // The reader's thread only.
  std::string sha_read_, sha_scan_;

  mutable sync::Mutex mu_;
  sync::CondVar cv_;
  bool stop_ RPA_GUARDED_BY(mu_) = false;
  bool first_try_ RPA_GUARDED_BY(mu_) = true;
  std::map<std::string, RobotInfo> local_ RPA_GUARDED_BY(mu_);  // what we hold, as published
  std::deque<Op> ops_ RPA_GUARDED_BY(mu_);
  std::map<std::string, FleetRecord> mirror_ RPA_GUARDED_BY(mu_);  // the whole fleet as Redis has it, verified
  size_t mirror_bytes_ RPA_GUARDED_BY(mu_) = 0;
  std::set<std::string> refused_ RPA_GUARDED_BY(mu_);  // ids whose stored entry was not believed (logged)
  uint64_t changes_ RPA_GUARDED_BY(mu_) = 0;           // events made of the mirror's changes
  bool writer_ok_ RPA_GUARDED_BY(mu_) = false;
  bool writer_known_ RPA_GUARDED_BY(mu_) = false;  // the first outcome has been logged
  bool reader_ok_ RPA_GUARDED_BY(mu_) = false;
  std::string writer_why_ RPA_GUARDED_BY(mu_) = "not connected yet";
  std::string reader_why_ RPA_GUARDED_BY(mu_) = "not connected yet";
  std::string capped_why_ RPA_GUARDED_BY(mu_);  // over a bound since capped_at_
  Clock::time_point capped_at_ RPA_GUARDED_BY(mu_);
  bool capped_now_ RPA_GUARDED_BY(mu_) = false;  // a bound was hit since the last reload began
  int sub_fd_ RPA_GUARDED_BY(mu_) = -1;
  std::function<void(const RobotEvent&)> listener_ RPA_GUARDED_BY(mu_);

  std::thread writer_;
  std::thread reader_;
};

}  // namespace

rpc::Error StartRedisDirectory(const RedisDirectoryOptions& options, std::unique_ptr<FleetDirectory>* out) {
  redis::Address address;
  if (rpc::Error err = redis::ParseUrl(options.url, &address)) return err;
  if (options.owner.empty()) return rpc::Error::Plain("a shared registry needs this gateway's peer address");
  if (!options.signer || !options.verifier) {
    return rpc::Error::Plain("a shared registry needs this gateway's key and the peers' CA");
  }
  auto d = std::make_unique<RedisDirectory>(options, address);
  d->Start();
  *out = std::move(d);
  return {};
}

}  // namespace rpa::gateway
