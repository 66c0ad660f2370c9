// The fleet directory against a real redis-server: the registry URL, and
// the compare-and-set rules that keep a robot's newest connection listed
// whatever older leases still try.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "gateway/directory.h"
#include "gateway/multi_support.h"
#include "gateway/options.h"
#include "gateway/redis.h"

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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    redis::Address a;
    rpc::Error err = redis::ParseUrl(c.url, &a);
    EXPECT_EQ(!err, c.ok) << err.Text();
    if (c.ok && !err) {
      EXPECT_EQ(a.host, c.host);
      EXPECT_EQ(a.port, c.port);
      EXPECT_EQ(a.db, c.db);
    }
    // A password in the URL is never echoed back.
    if (err) EXPECT_EQ(err.Text().find("secret"), std::string::npos);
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
      {{"--registry", "postgres://db"}, "--registry takes memory or redis://"},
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

std::unique_ptr<FleetDirectory> Directory(const RedisServer& redis, const std::string& owner) {
  RedisDirectoryOptions o;
  o.url = redis.Url() + "/2";
  o.owner = owner;
  o.lease = 1500ms;
  o.retry = 100ms;
  std::unique_ptr<FleetDirectory> d;
  EXPECT_FALSE(StartRedisDirectory(o, &d));
  return d;
}

// The owner of `id` as `d` sees it ("" when not listed), once `pred` holds.
bool WaitFor(const FleetDirectory& d, const std::function<bool(const std::map<std::string, FleetRecord>&)>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::map<std::string, FleetRecord> all;
    for (auto& r : d.Remote()) all[r.robot.machine_id] = r;
    if (pred(all)) return true;
    std::this_thread::sleep_for(10ms);  // polling interval under the deadline above
  }
  return false;
}

std::function<bool(const std::map<std::string, FleetRecord>&)> Owns(const std::string& id, const std::string& owner) {
  return [=](const std::map<std::string, FleetRecord>& all) {
    auto it = all.find(id);
    return owner.empty() ? it == all.end() : it != all.end() && it->second.owner == owner;
  };
}

RobotInfo Robot(const std::string& id, const std::string& name, SystemTime since) {
  return RobotInfo{id, name, "ipv4:127.0.0.1:1", "{}", since};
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

  // A gateway that stops takes its robots out at once, and the older
  // connection the first gateway still believes in is not written back.
  second.reset();
  EXPECT_TRUE(WaitFor(*watcher, Owns("x", "")));
  std::this_thread::sleep_for(1200ms);  // spans two renewals of `stale` on purpose: nothing may change
  std::map<std::string, FleetRecord> now;
  for (auto& r : watcher->Remote()) now[r.robot.machine_id] = r;
  EXPECT_TRUE(Owns("x", "")(now)) << "the superseded connection was published again";

  const auto events = heard.Get();
  const std::vector<std::string> want = {"+x/on-first", "-x/on-first", "+x/on-second"};
  ASSERT_GE(events.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 3), want);
  EXPECT_EQ(std::count(events.begin(), events.end(), "+x/on-first"), 1);
  EXPECT_EQ(events.back(), "-x/on-second");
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
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (watcher->Partial(nullptr) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);  // polling interval under the deadline
  }
  EXPECT_FALSE(watcher->Partial(&why)) << why;
}

}  // namespace
}  // namespace rpa::gateway::testing
