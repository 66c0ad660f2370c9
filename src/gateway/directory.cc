#include "gateway/directory.h"

#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "gateway/headers.h"
#include "gateway/redis.h"
#include "log/log.h"
#include "sync/sync.h"

namespace rpa::gateway {

void MemoryDirectory::Publish(const RobotInfo& info) {
  sync::MutexLock lock(mu_);
  robots_[info.machine_id] = info;
}

void MemoryDirectory::Unpublish(const RobotInfo& info) {
  sync::MutexLock lock(mu_);
  if (auto it = robots_.find(info.machine_id); it != robots_.end() && it->second.connected_at == info.connected_at) {
    robots_.erase(it);
  }
}

size_t MemoryDirectory::size() const {
  sync::MutexLock lock(mu_);
  return robots_.size();
}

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

// Writes this connection of a robot unless the entry there is another
// gateway's of a newer connection; announces it.
// KEYS[1] the robot; ARGV id name peer services since owner lease-ms message channel
constexpr const char* kPublishScript = R"lua(
local cur = redis.call('HMGET', KEYS[1], 'owner', 'since')
if cur[1] and cur[1] ~= ARGV[6] and tonumber(cur[2]) > tonumber(ARGV[5]) then return 0 end
redis.call('DEL', KEYS[1])
redis.call('HSET', KEYS[1], 'id', ARGV[1], 'name', ARGV[2], 'peer', ARGV[3], 'services', ARGV[4],
           'since', ARGV[5], 'owner', ARGV[6])
redis.call('PEXPIRE', KEYS[1], ARGV[7])
redis.call('PUBLISH', ARGV[9], ARGV[8])
return 1
)lua";

// Extends the lease of our entry of this connection: 1; no entry, ours of
// another connection or another gateway's of an older one: 0 (publish
// again); another gateway's of a newer one: -1.
// KEYS[1]; ARGV owner since lease-ms
constexpr const char* kRenewScript = R"lua(
local cur = redis.call('HMGET', KEYS[1], 'owner', 'since')
if not cur[1] then return 0 end
if cur[1] ~= ARGV[1] then
  if tonumber(cur[2]) > tonumber(ARGV[2]) then return -1 end
  return 0
end
if cur[2] ~= ARGV[2] then return 0 end
redis.call('PEXPIRE', KEYS[1], ARGV[3])
return 1
)lua";

// Removes our entry of this connection only; announces it.
// KEYS[1]; ARGV owner since message channel
constexpr const char* kUnpublishScript = R"lua(
local cur = redis.call('HMGET', KEYS[1], 'owner', 'since')
if cur[1] ~= ARGV[1] or cur[2] ~= ARGV[2] then return 0 end
redis.call('DEL', KEYS[1])
redis.call('PUBLISH', ARGV[4], ARGV[3])
return 1
)lua";

int64_t ToMillis(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

SystemTime FromMillis(int64_t ms) { return SystemTime(std::chrono::milliseconds(ms)); }

std::string Describe(const RobotInfo& r) { return LogSafe(r.machine_id) + " (" + LogSafe(r.name) + ")"; }

// One connection of a robot: its machine id and when it connected.
std::string Connection(const RobotInfo& r) { return r.machine_id + "@" + std::to_string(ToMillis(r.connected_at)); }

bool SameConnection(const FleetRecord& a, const FleetRecord& b) {
  return a.owner == b.owner && a.robot.connected_at == b.robot.connected_at;
}

// A record from the hash fields of HGETALL; false when it is not one of ours.
bool FromHash(const redisReply* r, FleetRecord* out) {
  if (r == nullptr || r->type != REDIS_REPLY_ARRAY) return false;
  std::map<std::string, std::string> f;
  for (size_t i = 0; i + 1 < r->elements; i += 2) f[redis::Str(r->element[i])] = redis::Str(r->element[i + 1]);
  if (f["id"].empty() || f["owner"].empty()) return false;
  char* end = nullptr;
  const long long since = std::strtoll(f["since"].c_str(), &end, 10);
  if (end == f["since"].c_str() || *end != '\0') return false;
  // Another gateway's robot: when it was last heard from is known there only.
  out->robot = RobotInfo{f["id"], f["name"], f["peer"], f["services"], FromMillis(since), SystemTime{}, nullptr};
  out->owner = f["owner"];
  return true;
}

class RedisDirectory final : public FleetDirectory {
 public:
  RedisDirectory(RedisDirectoryOptions options, redis::Address address)
      : options_(std::move(options)),
        address_(std::move(address)),
        channel_("rpa:fleet:" + std::to_string(address_.db)),
        expired_channel_("__keyevent@" + std::to_string(address_.db) + "__:expired") {}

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
    sync::MutexLock lock(mu_);
    if (changes) *changes = changes_;
    std::vector<FleetRecord> out;
    for (const auto& [id, r] : mirror_) {
      if (r.owner != options_.owner) out.push_back(r);
    }
    return out;
  }

  bool Partial(std::string* why) const override {
    sync::MutexLock lock(mu_);
    if (writer_ok_ && reader_ok_) return false;
    if (why)
      *why = "the fleet registry (" + address_.Text() +
             ") cannot be reached: " + (writer_ok_ ? reader_why_ : writer_why_) +
             "; only this gateway's robots are listed";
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

  // --- writing our robots ---------------------------------------------------

  std::string Key(const std::string& id) const { return std::string(kKeyPrefix) + id; }

  std::string Message(bool up, const RobotInfo& r) const {
    nlohmann::json j = {{"op", up ? "up" : "down"}, {"id", r.machine_id},     {"name", r.name},
                        {"peer", r.peer},           {"services", r.services}, {"since", ToMillis(r.connected_at)},
                        {"owner", options_.owner}};
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  std::vector<std::string> PublishArgs(const RobotInfo& r) const {
    return {"EVALSHA",
            sha_publish_,
            "1",
            Key(r.machine_id),
            r.machine_id,
            r.name,
            r.peer,
            r.services,
            std::to_string(ToMillis(r.connected_at)),
            options_.owner,
            std::to_string(options_.lease.count()),
            Message(true, r),
            channel_};
  }

  rpc::Error Connect(std::unique_ptr<redis::Connection>* out) {
    std::unique_ptr<redis::Connection> c;
    if (rpc::Error err = redis::Connection::Open(address_, std::chrono::seconds(1), std::chrono::seconds(2), &c)) {
      return err;
    }
    Reply r;
    for (auto [script, sha] : {std::pair{kPublishScript, &sha_publish_}, std::pair{kRenewScript, &sha_renew_},
                               std::pair{kUnpublishScript, &sha_unpublish_}}) {
      if (rpc::Error err = c->Command({"SCRIPT", "LOAD", script}, &r)) return err;
      *sha = redis::Str(r.get());
    }
    *out = std::move(c);
    return {};
  }

  // Pipelined, a bounded batch at a time: a gateway that many robots dial at
  // once (or that publishes all of them again) pays few round trips.
  template <class Ops>
  rpc::Error RunAll(redis::Connection& c, const Ops& ops) {
    constexpr size_t kBatch = 512;
    for (auto it = std::begin(ops); it != std::end(ops);) {
      std::vector<const Op*> batch;
      for (; it != std::end(ops) && batch.size() < kBatch; ++it) batch.push_back(&*it);
      for (const Op* op : batch) {
        rpc::Error err =
            op->publish
                ? c.Append(PublishArgs(op->info))
                : c.Append({"EVALSHA", sha_unpublish_, "1", Key(op->info.machine_id), options_.owner,
                            std::to_string(ToMillis(op->info.connected_at)), Message(false, op->info), channel_});
        if (err) return err;
      }
      for (const Op* op : batch) {
        Reply r;
        if (rpc::Error err = c.GetReply(&r)) return err;
        if (op->publish && r->type == REDIS_REPLY_INTEGER && r->integer == 0 &&
            superseded_.insert(Connection(op->info)).second) {
          log::Printf("fleet registry: robot %s is held by another gateway on a newer connection; not published",
                      Describe(op->info));
        }
      }
    }
    return {};
  }

  // Our robots, all at once: the leases of those whose entries are ours;
  // entries that vanished (Redis restarted empty, a lease ran out) are
  // written again.
  rpc::Error RenewAll(redis::Connection& c) {
    std::vector<RobotInfo> mine;
    {
      sync::MutexLock lock(mu_);
      for (const auto& [id, r] : local_) mine.push_back(r);
    }
    if (mine.empty()) {  // still there?
      Reply r;
      return c.Command({"PING"}, &r);
    }
    for (const auto& r : mine) {
      if (rpc::Error err =
              c.Append({"EVALSHA", sha_renew_, "1", Key(r.machine_id), options_.owner,
                        std::to_string(ToMillis(r.connected_at)), std::to_string(options_.lease.count())})) {
        return err;
      }
    }
    std::vector<const RobotInfo*> again;
    std::set<std::string> held;
    for (const auto& r : mine) held.insert(Connection(r));
    std::erase_if(superseded_, [&](const std::string& k) { return !held.count(k); });
    for (const auto& r : mine) {
      Reply reply;
      if (rpc::Error err = c.GetReply(&reply)) return err;
      if (reply->type != REDIS_REPLY_INTEGER) continue;
      // A connection once superseded stays so: when the newer one ends,
      // its entry goes and this older one is not written back.
      if (reply->integer == 0 && !superseded_.count(Connection(r))) again.push_back(&r);
      if (reply->integer < 0 && superseded_.insert(Connection(r)).second) {
        log::Printf(
            "fleet registry: robot %s is listed under another gateway on a newer connection; leaving its "
            "entry alone",
            Describe(r));
      }
    }
    std::vector<Op> ops;
    for (const RobotInfo* r : again) ops.push_back(Op{true, *r});
    return RunAll(c, ops);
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
      log::Printf("fleet registry %s: connected; this gateway's robots are published as %s", address_.Text(),
                  LogSafe(options_.owner));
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
        for (const auto& r : mine) {
          if (!superseded_.count(Connection(r))) all.push_back(Op{true, r});
        }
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

  // Sets the mirror's entry of `id` (nullopt: removes it) and tells the
  // listener what changed among the robots of other gateways.
  void Apply(const std::string& id, std::optional<FleetRecord> after) {
    std::vector<RobotEvent> events;
    std::function<void(const RobotEvent&)> listener;
    {
      sync::MutexLock lock(mu_);
      ApplyLocked(id, std::move(after), &events);
      listener = listener_;
    }
    if (listener) {
      for (const auto& e : events) listener(e);
    }
  }

  void ApplyLocked(const std::string& id, std::optional<FleetRecord> after, std::vector<RobotEvent>* events)
      RPA_REQUIRES(mu_) {
    std::optional<FleetRecord> before;
    if (auto it = mirror_.find(id); it != mirror_.end()) before = it->second;
    const auto now = std::chrono::system_clock::now();
    const bool was_remote = before && before->owner != options_.owner;
    const bool is_remote = after && after->owner != options_.owner;
    const bool same = before && after && SameConnection(*before, *after);
    if (was_remote && !(is_remote && same)) {
      events->push_back({RobotEvent::Kind::kDisconnected, before->robot, now, ++changes_});
    }
    if (is_remote && !(was_remote && same))
      events->push_back({RobotEvent::Kind::kConnected, after->robot, now, ++changes_});
    if (after) {
      mirror_[id] = std::move(*after);
    } else {
      mirror_.erase(id);
    }
  }

  // The mirror becomes `all` (a fresh read of the whole fleet).
  void Replace(std::map<std::string, FleetRecord> all) {
    std::vector<RobotEvent> events;
    std::function<void(const RobotEvent&)> listener;
    {
      sync::MutexLock lock(mu_);
      std::vector<std::string> gone;
      for (const auto& [id, r] : mirror_) {
        if (!all.contains(id)) gone.push_back(id);
      }
      for (const auto& id : gone) ApplyLocked(id, std::nullopt, &events);
      for (auto& [id, r] : all) ApplyLocked(id, std::move(r), &events);
      listener = listener_;
    }
    if (listener) {
      for (const auto& e : events) listener(e);
    }
  }

  void OnMessage(const std::string& channel, const std::string& payload) {
    if (channel == expired_channel_) {
      if (!payload.starts_with(kKeyPrefix)) return;
      const std::string id = payload.substr(kKeyPrefix.size());
      std::optional<FleetRecord> cur;
      {
        sync::MutexLock lock(mu_);
        if (auto it = mirror_.find(id); it != mirror_.end()) cur = it->second;
      }
      if (cur) {
        log::Printf("fleet registry: the lease of robot %s at %s ran out", Describe(cur->robot), LogSafe(cur->owner));
      }
      Apply(id, std::nullopt);
      return;
    }
    auto j = nlohmann::json::parse(payload, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return;
    FleetRecord rec;
    try {
      rec.robot = RobotInfo{j.at("id").get<std::string>(),
                            j.at("name").get<std::string>(),
                            j.at("peer").get<std::string>(),
                            j.at("services").get<std::string>(),
                            FromMillis(j.at("since").get<int64_t>()),
                            SystemTime{},
                            nullptr};
      rec.owner = j.at("owner").get<std::string>();
    } catch (const nlohmann::json::exception&) {
      return;  // not a message of ours
    }
    const std::string op = j.value("op", "");
    if (op == "up") {
      Apply(rec.robot.machine_id, rec);
    } else if (op == "down") {
      std::optional<FleetRecord> cur;
      {
        sync::MutexLock lock(mu_);
        if (auto it = mirror_.find(rec.robot.machine_id); it != mirror_.end()) cur = it->second;
      }
      // Only the connection that left: a newer one announced already stays.
      if (cur && SameConnection(*cur, rec)) Apply(rec.robot.machine_id, std::nullopt);
    }
  }

  rpc::Error Load(redis::Connection& c, std::map<std::string, FleetRecord>* out) {
    std::string cursor = "0";
    do {
      Reply r;
      if (rpc::Error err = c.Command({"SCAN", cursor, "MATCH", std::string(kKeyPrefix) + "*", "COUNT", "1000"}, &r)) {
        return err;
      }
      if (r->type != REDIS_REPLY_ARRAY || r->elements != 2) return rpc::Error::Plain("redis: unexpected SCAN reply");
      cursor = redis::Str(r->element[0]);
      const redisReply* keys = r->element[1];
      for (size_t i = 0; i < keys->elements; ++i) {
        if (rpc::Error err = c.Append({"HGETALL", redis::Str(keys->element[i])})) return err;
      }
      for (size_t i = 0; i < keys->elements; ++i) {
        Reply h;
        if (rpc::Error err = c.GetReply(&h)) return err;
        FleetRecord rec;
        if (FromHash(h.get(), &rec)) (*out)[rec.robot.machine_id] = std::move(rec);
      }
    } while (cursor != "0" && !cursor.empty());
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
          "server, or robots of a gateway that died stay listed",
          LogSafe(err.Text()));
    }
  }

  rpc::Error ReadOnce() {
    std::unique_ptr<redis::Connection> loader, sub;
    if (rpc::Error err = redis::Connection::Open(address_, std::chrono::seconds(1), std::chrono::seconds(5), &loader)) {
      return err;
    }
    if (rpc::Error err =
            redis::Connection::Open(address_, std::chrono::seconds(1), std::chrono::milliseconds(0), &sub)) {
      return err;
    }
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
    std::map<std::string, FleetRecord> all;
    if (rpc::Error err = Load(*loader, &all)) return err;
    loader.reset();
    Replace(std::move(all));
    SetReaderState(true, "");
    for (;;) {
      if (rpc::Error err = sub->GetReply(&r)) return err;
      if (r->type != REDIS_REPLY_ARRAY || r->elements != 3 || redis::Str(r->element[0]) != "message") continue;
      OnMessage(redis::Str(r->element[1]), redis::Str(r->element[2]));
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
      Replace({});
      sync::MutexLock lock(mu_);
      cv_.WaitFor(lock, options_.retry, [&]() RPA_REQUIRES(mu_) { return stop_; });
      if (stop_) return;
    }
  }

  const RedisDirectoryOptions options_;
  const redis::Address address_;
  const std::string channel_;
  const std::string expired_channel_;
  // The writer's script digests, and the connections of ours found listed
  // under another gateway on a newer connection (its thread only): never
  // written again, logged once.
  std::string sha_publish_, sha_renew_, sha_unpublish_;
  std::set<std::string> superseded_;

  mutable sync::Mutex mu_;
  sync::CondVar cv_;
  bool stop_ RPA_GUARDED_BY(mu_) = false;
  bool first_try_ RPA_GUARDED_BY(mu_) = true;
  std::map<std::string, RobotInfo> local_ RPA_GUARDED_BY(mu_);  // what we hold, as published
  std::deque<Op> ops_ RPA_GUARDED_BY(mu_);
  std::map<std::string, FleetRecord> mirror_ RPA_GUARDED_BY(mu_);  // the whole fleet as Redis has it
  uint64_t changes_ RPA_GUARDED_BY(mu_) = 0;                       // events made of the mirror's changes
  bool writer_ok_ RPA_GUARDED_BY(mu_) = false;
  bool writer_known_ RPA_GUARDED_BY(mu_) = false;  // the first outcome has been logged
  bool reader_ok_ RPA_GUARDED_BY(mu_) = false;
  std::string writer_why_ RPA_GUARDED_BY(mu_) = "not connected yet";
  std::string reader_why_ RPA_GUARDED_BY(mu_) = "not connected yet";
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
  auto d = std::make_unique<RedisDirectory>(options, address);
  d->Start();
  *out = std::move(d);
  return {};
}

}  // namespace rpa::gateway
