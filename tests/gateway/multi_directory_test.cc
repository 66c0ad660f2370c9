// The fleet directory against a real redis-server: the registry URL, and
// the compare-and-set rules that keep a robot's newest connection listed
// whatever older leases still try.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "gateway/directory.h"
#include "gateway/multi_support.h"
#include "gateway/options.h"
#include "gateway/redis.h"
#include "support/eventually.h"
#include "support/test_tls.h"

namespace rpa::gateway::testing {
namespace {

using namespace std::chrono_literals;

TEST(RedisUrl, ParsesWhatItShouldAndSaysWhatIsWrong) {
  struct Case {
    std::string url;
    bool ok;
    std::string host;
    int port, db;
  };
  const std::vector<Case> cases = {
      {"redis://127.0.0.1:6380", true, "127.0.0.1", 6380, 0},
      {"redis://cache.example.org:7000/3", true, "cache.example.org", 7000, 3},
      {"redis://localhost", true, "localhost", 6379, 0},
      {"redis://[::1]:6390/1", true, "::1", 6390, 1},
      {"http://127.0.0.1:6379", false, "", 0, 0},
      {"redis://:6379", false, "", 0, 0},
      {"redis://host:0", false, "", 0, 0},
      {"redis://host:99999", false, "", 0, 0},
      {"redis://host:6379/x", false, "", 0, 0},
      {"redis://user:secret@host:6379", false, "", 0, 0},
      {"redis://[::1", false, "", 0, 0},
      {"rediss://cache.example.org:6380/2", true, "cache.example.org", 6380, 2},
      {"rediss://default:secret@cache.example.org:6380", false, "", 0, 0},
      {"rediss:/cache:6380", false, "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    redis::Address a;
    rpc::Error err = redis::ParseUrl(c.url, &a);
    EXPECT_EQ(!err, c.ok) << err.Text();
    if (c.ok && !err) {
      EXPECT_EQ(a.tls, c.url.starts_with("rediss://"));
      EXPECT_EQ(a.host, c.host);
      EXPECT_EQ(a.port, c.port);
      EXPECT_EQ(a.db, c.db);
    }
    // A password in the URL is never echoed back.
    if (err) {
      EXPECT_EQ(err.Text().find("secret"), std::string::npos);
    }
  }
}

TEST(RedisCredentials, TheFileGivesUserAndPasswordAndErrorsNeverShowTheSecret) {
  struct Case {
    std::string text;
    std::string user, password;  // expected; password "" when it is an error
    std::string error;
  };
  const std::vector<Case> cases = {
      {"password = s3cret-pw\n", "", "s3cret-pw", ""},
      {"# fleet\nuser = gateways\r\npassword=s3cret pw with spaces\n\n", "gateways", "s3cret pw with spaces", ""},
      {"user = gateways\n", "", "", "no \"password"},
      {"password =\n", "", "", "no \"password"},
      {"s3cret-pw\n", "", "", "line 1: expected"},
      {"user = a\ntoken = s3cret-pw\n", "", "", "line 2: unknown key"},
      {"password = s3cret\x01pw\n", "", "", "control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    redis::Credentials got;
    rpc::Error err = redis::ParseCredentials(c.text, &got);
    if (c.error.empty()) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(got.user, c.user);
      EXPECT_EQ(got.password, c.password);
    } else {
      EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
      EXPECT_EQ(err.Text().find("s3cret"), std::string::npos) << err.Text();
    }
  }
}

TEST(FleetOptions, ASharedRegistryNeedsAReachablePeerListenerWithItsCa) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // "" when the settings can run
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"--registry", "memory"}, ""},
      {{"--registry", "redis://127.0.0.1:6379", "--peer-listen", "127.0.0.1:0", "--peer-ca", "ca.pem"}, ""},
      {{"--registry", "redis://r:6379/1", "--peer-listen", "0.0.0.0:9444", "--peer-advertise", "gw:9444", "--peer-ca",
        "ca.pem"},
       ""},
      {{"--registry", "redis://127.0.0.1:6379"}, "needs --peer-listen"},
      {{"--registry", "rediss://r:6380/1", "--registry-auth", "redis.auth", "--registry-ca", "redis-ca.pem",
        "--peer-listen", "127.0.0.1:0", "--peer-ca", "ca.pem", "--max-fleet-robots", "500"},
       ""},
      {{"--registry", "postgres://db"}, "--registry takes memory, redis://"},
      {{"--registry-auth", "redis.auth"}, "need a shared --registry"},
      {{"--registry", "redis://r:6379", "--peer-listen", "127.0.0.1:0", "--peer-ca", "ca.pem", "--max-fleet-robots",
        "0"},
       "--max-fleet-robots"},
      {{"--peer-listen", "127.0.0.1:0", "--peer-ca", "ca.pem"}, "needs a shared --registry"},
      {{"--registry", "redis://r:6379", "--peer-listen", "127.0.0.1:0"}, "needs --peer-ca"},
      {{"--registry", "redis://r:6379", "--peer-listen", "0.0.0.0:9444", "--peer-ca", "ca.pem"}, "--peer-advertise"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--cert", "c.pem", "--key", "k.pem"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    CommandLine cl = ParseCommandLine("gw", args);
    ASSERT_FALSE(cl.exit) << cl.err;
    rpc::Error err = Validate(cl.options);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
    }
  }
}

// Records what the listener hears.
struct Heard {
  std::mutex mu;
  std::vector<std::string> events;  // "+id@owner-name" / "-id"
  void Add(const RobotEvent& e) {
    std::lock_guard lock(mu);
    events.push_back((e.kind == RobotEvent::Kind::kConnected ? "+" : "-") + e.robot.machine_id + "/" + e.robot.name);
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return events;
  }
};

// The fleet's certificate authority and the gateways' certificate (for
// localhost), shared by every directory of a test binary.
const rpa::testing::TestTls& FleetTls() {
  static const auto* tls = new rpa::testing::TestTls();
  return *tls;
}

// `names`: the gateways' names an entry may give as its owner (empty: any).
RedisDirectoryOptions DirectoryOptions(const RedisServer& redis, const std::string& owner,
                                       std::set<std::string> names = {}) {
  RedisDirectoryOptions o;
  o.url = redis.Url() + "/2";
  o.owner = owner;
  o.lease = 1500ms;
  o.retry = 100ms;
  std::unique_ptr<EntrySigner> signer;
  std::unique_ptr<EntryVerifier> verifier;
  EXPECT_FALSE(EntrySigner::Create(FleetTls().CertPem(), FleetTls().KeyPem(), &signer));
  EXPECT_FALSE(EntryVerifier::Create(FleetTls().CaPem(), std::move(names), &verifier));
  o.signer = std::move(signer);
  o.verifier = std::move(verifier);
  return o;
}

std::unique_ptr<FleetDirectory> Directory(const RedisDirectoryOptions& o) {
  std::unique_ptr<FleetDirectory> d;
  EXPECT_FALSE(StartRedisDirectory(o, &d));
  return d;
}

std::unique_ptr<FleetDirectory> Directory(const RedisServer& redis, const std::string& owner) {
  return Directory(DirectoryOptions(redis, owner));
}

// The owner of `id` as `d` sees it ("" when not listed), once `pred` holds.
bool WaitFor(const FleetDirectory& d, const std::function<bool(const std::map<std::string, FleetRecord>&)>& pred) {
  return rpa::testing::Eventually([&] {
    std::map<std::string, FleetRecord> all;
    for (auto& r : d.Remote()) all[r.robot.machine_id] = r;
    return pred(all);
  });
}

std::function<bool(const std::map<std::string, FleetRecord>&)> Owns(const std::string& id, const std::string& owner) {
  return [=](const std::map<std::string, FleetRecord>& all) {
    auto it = all.find(id);
    return owner.empty() ? it == all.end() : it != all.end() && it->second.owner == owner;
  };
}

RobotInfo Robot(const std::string& id, const std::string& name, SystemTime since) {
  return RobotInfo{id, name, "ipv4:127.0.0.1:1", "{}", since, SystemTime{}, nullptr};
}

TEST(RedisDirectory, TheNewestConnectionOfARobotWinsAndOldLeasesNeverOverwriteIt) {
  RedisServer redis;
  ASSERT_TRUE(redis.ok());
  Heard heard;  // outlives the watcher, whose thread calls into it until it ends
  auto watcher = Directory(redis, "watcher:1");
  watcher->SetListener([&](const RobotEvent& e) { heard.Add(e); });

  const auto t0 = std::chrono::system_clock::now();
  auto first = Directory(redis, "first:1");
  first->Publish(Robot("x", "on-first", t0));
  ASSERT_TRUE(WaitFor(*watcher, Owns("x", "first:1")));

  // The robot redials and lands on the second gateway: its newer
  // connection replaces the entry although the first lease still runs.
  auto second = Directory(redis, "second:1");
  second->Publish(Robot("x", "on-second", t0 + 1s));
  ASSERT_TRUE(WaitFor(*watcher, Owns("x", "second:1")));

  // The first gateway still believes it holds the robot: its renewals,
  // its removal and a stale re-publish (as after Redis came back) all
  // leave the newer entry alone. A marker robot published after each
  // shows when the writes before it have been made.
  first->Unpublish(Robot("x", "on-first", t0));
  first->Publish(Robot("marker-1", "m", t0));
  ASSERT_TRUE(WaitFor(*watcher, Owns("marker-1", "first:1")));
  auto stale = Directory(redis, "first:1");
  stale->Publish(Robot("x", "on-first", t0));
  stale->Publish(Robot("marker-2", "m", t0));
  ASSERT_TRUE(WaitFor(*watcher, Owns("marker-2", "first:1")));
  EXPECT_TRUE(WaitFor(*watcher, Owns("x", "second:1")));
  // Renewals run every lease/3: past two whole leases the entry is still
  // there, kept by its owner, and still the second gateway's.
  std::this_thread::sleep_for(3s);  // spans two leases on purpose: nothing may change
  EXPECT_TRUE(WaitFor(*watcher, Owns("x", "second:1")));

  // A gateway that stops takes its robots out at once. The first gateway,
  // which still holds the older connection, checks again at its next
  // renewal, finds the entry that superseded it gone and publishes its own.
  second.reset();
  EXPECT_TRUE(WaitFor(*watcher, Owns("x", "first:1")));

  const auto events = heard.Get();
  const std::vector<std::string> want = {"+x/on-first", "-x/on-first", "+x/on-second"};
  ASSERT_GE(events.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 3), want);
  EXPECT_EQ(std::count(events.begin(), events.end(), "+x/on-second"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "-x/on-second"), 1);
  EXPECT_EQ(events.back(), "+x/on-first");
}

TEST(RedisDirectory, RedisRestartingEmptyGetsEveryRobotBack) {
  RedisServer redis;
  ASSERT_TRUE(redis.ok());
  auto watcher = Directory(redis, "watcher:1");
  auto holder = Directory(redis, "holder:1");
  holder->Publish(Robot("y", "kept", std::chrono::system_clock::now()));
  ASSERT_TRUE(WaitFor(*watcher, Owns("y", "holder:1")));
  std::string why;
  EXPECT_FALSE(watcher->Partial(&why)) << why;

  // Redis restarts empty: both say the fleet is partial meanwhile, the
  // holder publishes its robot again once Redis is back.
  redis.Kill();
  ASSERT_TRUE(WaitFor(*watcher, Owns("y", "")));
  EXPECT_TRUE(watcher->Partial(&why));
  EXPECT_NE(why.find("cannot be reached"), std::string::npos) << why;
  ASSERT_TRUE(redis.Start());
  ASSERT_TRUE(WaitFor(*watcher, Owns("y", "holder:1")));
  EXPECT_TRUE(rpa::testing::Eventually([&] { return !watcher->Partial(nullptr); }));
  EXPECT_FALSE(watcher->Partial(&why)) << why;
}

// --- what someone who can write to Redis can do --------------------------

// A connection of the test's own to the directories' database, as an
// attacker who can write to Redis has.
std::unique_ptr<redis::Connection> Raw(const RedisServer& redis) {
  redis::ConnectOptions o;
  EXPECT_FALSE(redis::ParseUrl(redis.Url() + "/2", &o.address));
  o.io_timeout = 20s;
  o.max_reply_bytes = 64 << 20;
  std::unique_ptr<redis::Connection> c;
  rpc::Error err = redis::Connection::Open(o, &c);
  EXPECT_FALSE(err) << err.Text();
  return c;
}

void Exec(redis::Connection& c, const std::vector<std::string>& argv) {
  redis::Reply r;
  rpc::Error err = c.Command(argv, &r);
  EXPECT_FALSE(err) << argv[0] << ": " << err.Text();
}

using Fields = std::map<std::string, std::string>;

Fields StoredEntry(redis::Connection& c, const std::string& id) {
  redis::Reply r;
  Fields out;
  if (c.Command({"HGETALL", "rpa:robot:" + id}, &r) || r->type != REDIS_REPLY_ARRAY) return out;
  for (size_t i = 0; i + 1 < r->elements; i += 2) out[redis::Str(r->element[i])] = redis::Str(r->element[i + 1]);
  return out;
}

void Store(redis::Connection& c, const std::string& id, const Fields& f) {
  Exec(c, {"DEL", "rpa:robot:" + id});
  std::vector<std::string> argv = {"HSET", "rpa:robot:" + id};
  for (const auto& [k, v] : f) {
    argv.push_back(k);
    argv.push_back(v);
  }
  Exec(c, argv);
}

Fields FieldsOf(const FleetEntry& e) {
  return {{"id", e.id},
          {"name", e.name},
          {"peer", e.peer},
          {"services", e.services},
          {"since", std::to_string(e.since_ms)},
          {"addr", e.addr},
          {"owner", e.owner},
          {"until", std::to_string(e.until_ms)},
          {"cert", e.cert},
          {"sig", e.sig}};
}

// An entry for robot `id` at `addr`, signed by `signer` (so owned by its
// certificate's identity), connected long after anything real.
FleetEntry SignedEntry(const EntrySigner& signer, const std::string& id, const std::string& addr) {
  FleetEntry e;
  e.id = id;
  e.name = "base";
  e.peer = "ipv4:127.0.0.1:1";
  e.services = "{}";
  e.since_ms = 4102444800000;  // 2100
  e.addr = addr;
  e.until_ms = 4102444800000;
  EXPECT_FALSE(signer.Sign(&e));
  return e;
}

TEST(RedisDirectory, ForgedEntriesAndAnnouncementsChangeNothingAndTheOwnerWritesItsEntryBack) {
  RedisServer redis;
  ASSERT_TRUE(redis.ok());
  const std::string holder_addr = "127.0.0.1:7001", rogue_addr = "127.0.0.1:7666";
  // The fleet's gateways are those named "localhost".
  auto holder = Directory(DirectoryOptions(redis, holder_addr, {"localhost"}));
  auto watcher = Directory(DirectoryOptions(redis, "watcher:1", {"localhost"}));
  holder->Publish(Robot("b", "base", std::chrono::system_clock::now()));
  holder->Publish(Robot("m", "other", std::chrono::system_clock::now()));
  ASSERT_TRUE(WaitFor(*watcher, Owns("b", holder_addr)));
  ASSERT_TRUE(WaitFor(*watcher, Owns("m", holder_addr)));
  auto raw = Raw(redis);
  const Fields real = StoredEntry(*raw, "b");
  ASSERT_FALSE(real.at("sig").empty());

  // Keys of others: a fleet certificate for another host, and a
  // certificate for the real owner's name from a CA outside the fleet.
  std::string rogue_cert, rogue_key;
  ASSERT_TRUE(FleetTls().Issue("/CN=rogue.example", "DNS:rogue.example", &rogue_cert, &rogue_key));
  std::unique_ptr<EntrySigner> rogue, outsider;
  ASSERT_FALSE(EntrySigner::Create(rogue_cert, rogue_key, &rogue));
  rpa::testing::TestTls outside_ca;
  ASSERT_FALSE(EntrySigner::Create(outside_ca.CertPem(), outside_ca.KeyPem(), &outsider));

  auto with = [](Fields f, const Fields& changes) {
    for (const auto& [k, v] : changes) f[k] = v;
    return f;
  };
  struct Case {
    std::string what;
    Fields fields;  // empty: the key holds a string instead
  };
  Fields rogue_claims_owner = FieldsOf(SignedEntry(*rogue, "b", rogue_addr));
  rogue_claims_owner["owner"] = "localhost";
  const std::vector<Case> cases = {
      {"unsigned, at the rogue address, connected later",
       with(real, {{"addr", rogue_addr}, {"since", "4102444800000"}, {"sig", ""}})},
      {"the real entry moved to the rogue address", with(real, {{"addr", rogue_addr}})},
      {"the real entry made to last", with(real, {{"until", "4102444800000"}})},
      {"signed by a certificate for the owner's name from another CA",
       FieldsOf(SignedEntry(*outsider, "b", rogue_addr))},
      {"signed by a fleet certificate for another host, naming the real owner", rogue_claims_owner},
      {"signed by a fleet certificate for a host that is not a gateway, as itself",
       FieldsOf(SignedEntry(*rogue, "b", rogue_addr))},
      {"another robot's entry copied here", StoredEntry(*raw, "m")},
      {"a string, not an entry", {}},
  };
  int marker = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fields.empty()) {
      Exec(*raw, {"SET", "rpa:robot:b", "junk"});
    } else {
      Store(*raw, "b", c.fields);
    }
    Exec(*raw, {"PERSIST", "rpa:robot:b"});
    Exec(*raw, {"PUBLISH", "rpa:fleet:2", "b"});
    Exec(*raw, {"PUBLISH", "__keyevent@2__:expired", "rpa:robot:b"});
    // Announcements are taken in order: once the marker is listed, the
    // forgery has been read.
    const std::string m = "marker-" + std::to_string(++marker);
    holder->Publish(Robot(m, "m", std::chrono::system_clock::now()));
    ASSERT_TRUE(WaitFor(*watcher, Owns(m, holder_addr)));
    EXPECT_TRUE(WaitFor(*watcher, Owns("b", holder_addr)));
    for (const auto& r : watcher->Remote()) {
      if (r.robot.machine_id == "b") {
        EXPECT_EQ(r.owner_name, "localhost");
      }
    }
    // The owner finds its entry replaced and writes it back.
    Fields now;
    (void)rpa::testing::Eventually([&] {  // the checks that follow say what it saw
      now = StoredEntry(*raw, "b");
      return now["addr"] == holder_addr && now["owner"] == "localhost" && now["since"] == real.at("since") &&
             !now["sig"].empty();
    });
    EXPECT_EQ(now["addr"], holder_addr);
    EXPECT_EQ(now["since"], real.at("since"));
  }

  // Announcements of robots nobody published list nothing, however many.
  for (int i = 0; i < 20000; ++i) ASSERT_FALSE(raw->Append({"PUBLISH", "rpa:fleet:2", "ghost-" + std::to_string(i)}));
  for (int i = 0; i < 20000; ++i) {
    redis::Reply r;
    ASSERT_FALSE(raw->GetReply(&r));
  }
  holder->Publish(Robot("marker-last", "m", std::chrono::system_clock::now()));
  ASSERT_TRUE(WaitFor(*watcher, Owns("marker-last", holder_addr)));
  EXPECT_EQ(watcher->Remote().size(), 2u + cases.size() + 1);
  std::string why;
  EXPECT_FALSE(watcher->Partial(&why)) << why;
}

TEST(RedisDirectory, AnEntryEndsWithItsSignedValidityEvenWhenItsKeyIsMadeToLast) {
  RedisServer redis;
  ASSERT_TRUE(redis.ok());
  auto watcher = Directory(redis, "watcher:1");
  std::unique_ptr<EntrySigner> gateway;
  ASSERT_FALSE(EntrySigner::Create(FleetTls().CertPem(), FleetTls().KeyPem(), &gateway));
  // A real entry of a gateway that died, its lease taken off.
  FleetEntry e = SignedEntry(*gateway, "d", "127.0.0.1:7002");
  e.until_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>((std::chrono::system_clock::now() + 2s).time_since_epoch())
          .count();
  ASSERT_FALSE(gateway->Sign(&e));
  auto raw = Raw(redis);
  Store(*raw, "d", FieldsOf(e));
  Exec(*raw, {"PUBLISH", "rpa:fleet:2", "d"});
  ASSERT_TRUE(WaitFor(*watcher, Owns("d", "127.0.0.1:7002")));
  EXPECT_TRUE(WaitFor(*watcher, Owns("d", "")));
  // Still stored, never believed again.
  EXPECT_FALSE(StoredEntry(*raw, "d").empty());
  Exec(*raw, {"PUBLISH", "rpa:fleet:2", "d"});
  auto holder = Directory(redis, "holder:1");
  holder->Publish(Robot("marker", "m", std::chrono::system_clock::now()));
  ASSERT_TRUE(WaitFor(*watcher, Owns("marker", "holder:1")));
  EXPECT_TRUE(WaitFor(*watcher, Owns("d", "")));
}

TEST(RedisDirectory, GoingOverABoundMarksTheFleetPartial) {
  RedisServer redis;
  ASSERT_TRUE(redis.ok());
  struct Case {
    std::string what;
    std::function<void(RedisDirectoryOptions&)> bound;
    std::function<void(redis::Connection&, FleetDirectory&)> fill;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"an entry larger than an entry may be", [](RedisDirectoryOptions&) {},
       [](redis::Connection& raw, FleetDirectory&) {
         Store(raw, "huge", {{"id", "huge"}, {"name", std::string(8 << 20, 'x')}});
       },
       "an entry larger than"},
      {"more robots than the mirror holds", [](RedisDirectoryOptions& o) { o.max_remote = 3; },
       [](redis::Connection&, FleetDirectory& holder) {
         for (int i = 0; i < 6; ++i)
           holder.Publish(Robot("r" + std::to_string(i), "r", std::chrono::system_clock::now()));
       },
       "exceed 3 robots"},
      {"a scan that does not end", [](RedisDirectoryOptions& o) { o.max_scan_rounds = 2; },
       [](redis::Connection& raw, FleetDirectory&) {
         for (int i = 0; i < 6000; ++i) ASSERT_FALSE(raw.Append({"SET", "other:" + std::to_string(i), "1"}));
         for (int i = 0; i < 6000; ++i) {
           redis::Reply r;
           ASSERT_FALSE(raw.GetReply(&r));
         }
       },
       "more than 2 rounds"},
      {"keys too long to be a robot's", [](RedisDirectoryOptions&) {},
       [](redis::Connection& raw, FleetDirectory&) {
         Exec(raw, {"SET", "rpa:robot:" + std::string(4096, 'k'), "1"});
       },
       "keys longer than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto raw = Raw(redis);
    Exec(*raw, {"FLUSHALL"});
    auto holder = Directory(redis, "holder:1");
    c.fill(*raw, *holder);
    auto o = DirectoryOptions(redis, "watcher:1");
    c.bound(o);
    auto watcher = Directory(o);
    std::string why;
    (void)rpa::testing::Eventually(  // the check that follows says what it saw
        [&] { return watcher->Partial(&why) && why.find(c.why) != std::string::npos; });
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    EXPECT_LE(watcher->Remote().size(), 3u);
  }

  // A subscriber whose server stops answering is given up, and the fleet
  // is partial until it answers again.
  auto raw = Raw(redis);
  Exec(*raw, {"FLUSHALL"});
  raw.reset();
  auto o = DirectoryOptions(redis, "watcher:1");
  o.ping_every = 200ms;
  auto watcher = Directory(o);
  auto holder = Directory(redis, "holder:1");
  holder->Publish(Robot("p", "p", std::chrono::system_clock::now()));
  ASSERT_TRUE(WaitFor(*watcher, Owns("p", "holder:1")));
  redis.Pause();
  std::string why;
  (void)rpa::testing::Eventually([&] { return watcher->Partial(&why); });  // the check that follows says what it saw
  redis.Resume();
  EXPECT_NE(why.find("did not answer a ping"), std::string::npos) << why;
  ASSERT_TRUE(WaitFor(*watcher, Owns("p", "holder:1")));
}

TEST(RedisDirectory, APasswordProtectedTlsRedisWorksAndWrongCredentialsSaySo) {
  rpa::testing::TestTls redis_tls;  // Redis's certificate, for 127.0.0.1, from a CA of its own
  ASSERT_EQ(redis_tls.Error(), "");
  RedisServer redis(RedisProtection{"pw-of-default", "gateways", "pw-of-gateways", redis_tls.CertPem(),
                                    redis_tls.KeyPem(), redis_tls.CaPem()});
  ASSERT_TRUE(redis.ok());
  ASSERT_TRUE(redis.Url().starts_with("rediss://"));
  struct Case {
    std::string what;
    redis::Credentials credentials;
    std::string ca;
    std::string error;  // "" when it works
  };
  const std::vector<Case> cases = {
      {"the default user's password", {"", "pw-of-default"}, redis_tls.CaPem(), ""},
      {"an ACL user", {"gateways", "pw-of-gateways"}, redis_tls.CaPem(), ""},
      {"a wrong password", {"gateways", "pw-wrong"}, redis_tls.CaPem(), "WRONGPASS"},
      {"no password", {}, redis_tls.CaPem(), "NOAUTH"},
      {"Redis's certificate from another CA", {"gateways", "pw-of-gateways"}, FleetTls().CaPem(), "certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto o = DirectoryOptions(redis, "holder:1");
    o.credentials = c.credentials;
    o.ca_pem = c.ca;
    auto holder = Directory(o);
    o.owner = "watcher:1";
    auto watcher = Directory(o);
    if (c.error.empty()) {
      holder->Publish(Robot("t", "tls", std::chrono::system_clock::now()));
      EXPECT_TRUE(WaitFor(*watcher, Owns("t", "holder:1")));
      std::string why;
      EXPECT_FALSE(watcher->Partial(&why)) << why;
      continue;
    }
    std::string why;
    (void)rpa::testing::Eventually(  // the check that follows says what it saw
        [&] { return watcher->Partial(&why) && why.find(c.error) != std::string::npos; });
    EXPECT_NE(why.find(c.error), std::string::npos) << why;
    EXPECT_EQ(why.find("pw-"), std::string::npos) << why;
  }
}

// A server that answers every command with `reply` (then, with `stream`,
// sends `stream` bytes forever) and never closes first.
class HostileServer {
 public:
  HostileServer(std::string reply, bool stream) : reply_(std::move(reply)), stream_(stream) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 4);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~HostileServer() {
    ::shutdown(listen_, SHUT_RDWR);
    if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    thread_.join();
    if (conn_ >= 0) ::close(conn_);
    ::close(listen_);
  }
  int port() const { return port_; }

 private:
  void Serve() {
    const int c = ::accept(listen_, nullptr, nullptr);
    if (c < 0) return;
    conn_ = c;
    char buf[4096];
    if (::read(c, buf, sizeof buf) <= 0) return;
    if (::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL) < 0) return;
    const std::string more(65536, 'x');
    while (stream_ && ::send(c, more.data(), more.size(), MSG_NOSIGNAL) > 0) {
    }
  }
  std::string reply_;
  bool stream_;
  int listen_ = -1;
  std::atomic<int> conn_{-1};
  int port_ = 0;
  std::thread thread_;
};

TEST(RedisConnection, AReplyLargerThanTheBoundBreaksTheConnectionWithoutGrowing) {
  // Each array alone is within the bound; together they are not.
  const std::string nested = "*20000\r\n*20000\r\n";
  struct Case {
    std::string what, reply;
    bool stream;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"an array that claims two billion elements", "*2000000000\r\n", false, "a reply larger than 65536 bytes"},
      {"arrays of arrays", nested, false, "a reply larger than 65536 bytes"},
      {"a string that never ends", "$1000000000\r\n", true, "a reply larger than 65536 bytes"},
      {"nothing at all", "", false, "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HostileServer server(c.reply, c.stream);
    redis::ConnectOptions o;
    o.address.host = "127.0.0.1";
    o.address.port = server.port();
    o.io_timeout = 500ms;
    o.max_reply_bytes = 65536;
    std::unique_ptr<redis::Connection> conn;
    ASSERT_FALSE(redis::Connection::Open(o, &conn));
    redis::Reply r;
    rpc::Error err = conn->Command({"PING"}, &r);
    EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
    EXPECT_TRUE(conn->broken());
  }
}

}  // namespace
}  // namespace rpa::gateway::testing
