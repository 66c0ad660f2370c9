// The gateway's pure parts: command line and settings, address
// classification, tokens and the operator check, the allow-list, what
// metadata crosses the gateway, the worker pool, and how a watch of the
// registry hears of other gateways' robots.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "gateway/access.h"
#include "gateway/directory.h"
#include "gateway/headers.h"
#include "gateway/options.h"
#include "gateway/pool.h"
#include "gateway/registry.h"
#include "support/private_journal.h"

namespace rpa::gateway {
namespace {

using namespace std::chrono_literals;

TEST(GatewayOptions, CommandLineForms) {
  struct Case {
    std::vector<std::string> args;
    int exit;  // -1: runs
    std::string robot_listen, operator_listen, cert;
    bool operator_auth;
  };
  const std::vector<Case> cases = {
      {{}, -1, "0.0.0.0:8443", "127.0.0.1:9000", "", false},
      {{"--robot-listen", "127.0.0.1:1", "--cert=c.pem"}, -1, "127.0.0.1:1", "127.0.0.1:9000", "c.pem", false},
      {{"-operator-listen=[::1]:7", "--operator-auth"}, -1, "0.0.0.0:8443", "[::1]:7", "", true},
      {{"--operator-auth=false"}, -1, "0.0.0.0:8443", "127.0.0.1:9000", "", false},
      {{"--operator-auth=maybe"}, 2, "", "", "", false},
      {{"--cert"}, 2, "", "", "", false},
      {{"--nope", "x"}, 2, "", "", "", false},
      {{"stray"}, 2, "", "", "", false},
      {{"--", "stray"}, 2, "", "", "", false},
      {{"-h"}, 0, "", "", "", false},
      {{"--help", "--nope"}, 0, "", "", "", false},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    CommandLine cl = ParseCommandLine("gw", c.args);
    if (c.exit >= 0) {
      EXPECT_TRUE(cl.exit);
      EXPECT_EQ(cl.status, c.exit);
      // Help goes to standard output, errors (with the usage) to standard error.
      EXPECT_NE((c.exit == 0 ? cl.out : cl.err).find("--operator-tokens FILE"), std::string::npos);
      continue;
    }
    EXPECT_FALSE(cl.exit) << cl.err;
    EXPECT_EQ(cl.options.robot_listen, c.robot_listen);
    EXPECT_EQ(cl.options.operator_listen, c.operator_listen);
    EXPECT_EQ(cl.options.cert, c.cert);
    EXPECT_EQ(cl.options.operator_auth, c.operator_auth);
  }
}

TEST(GatewayOptions, UsageListsEveryOption) {
  const std::string usage = Usage("gw");
  for (const char* name : {"--robot-listen ADDR", "--cert FILE", "--key FILE", "--operator-listen ADDR",
                           "--robot-allow FILE", "--operator-ca FILE", "--operator-tokens FILE", "--config FILE",
                           "--operator-auth", "-h, --help", "0.0.0.0:8443", "127.0.0.1:9000"}) {
    EXPECT_NE(usage.find(name), std::string::npos) << name;
  }
}

TEST(GatewayOptions, ConfigFileFillsWhatTheCommandLineLeftOpen) {
  rpa::testing::TempDir dir;
  const std::string conf = dir.Write("gw.ini",
                                     "[gateway]\ncert = /etc/gw/cert.pem\nkey = /etc/gw/key.pem\n"
                                     "operator-listen = 127.0.0.1:9100\noperator-auth = true\n");
  CommandLine cl = ParseCommandLine("gw", {"--config", conf, "--operator-listen", "127.0.0.1:9200"});
  ASSERT_FALSE(cl.exit) << cl.err;
  EXPECT_EQ(cl.options.cert, "/etc/gw/cert.pem");
  EXPECT_EQ(cl.options.key, "/etc/gw/key.pem");
  EXPECT_EQ(cl.options.operator_listen, "127.0.0.1:9200");  // the command line wins
  EXPECT_TRUE(cl.options.operator_auth);

  struct Bad {
    std::string text, error;
  };
  for (const auto& b : std::vector<Bad>{{"[gateway]\ncertificate = x\n", "unknown key 'certificate'"},
                                        {"[gateway]\nconfig = other.ini\n", "unknown key 'config'"},
                                        {"[gateway]\noperator-auth = sometimes\n", "true or false"},
                                        {"[gateway\n", "config:"}}) {
    SCOPED_TRACE(b.text);
    CommandLine bad = ParseCommandLine("gw", {"--config", dir.Write("bad.ini", b.text)});
    EXPECT_TRUE(bad.exit);
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find(b.error), std::string::npos) << bad.err;
  }
  CommandLine missing = ParseCommandLine("gw", {"--config", dir.path() + "/absent.ini"});
  EXPECT_EQ(missing.status, 2);
}

TEST(GatewayOptions, LoopbackAddresses) {
  struct Case {
    const char* address;
    bool loopback;
  };
  for (const auto& c : std::vector<Case>{{"127.0.0.1:9000", true},
                                         {"127.0.0.2:9000", true},
                                         {"127.255.1.1:1", true},
                                         {"localhost:9000", true},
                                         {"[::1]:9000", true},
                                         {"ipv4:127.0.0.1:9000", true},
                                         {"ipv6:[::1]:9000", true},
                                         {"[::ffff:127.0.0.1]:9000", true},
                                         {"0.0.0.0:9000", false},
                                         {"[::]:9000", false},
                                         {":9000", false},
                                         {"10.0.0.5:9000", false},
                                         {"128.0.0.1:9000", false},
                                         {"[::ffff:10.0.0.1]:9000", false},
                                         {"gateway.example:9000", false},
                                         {"localhost.evil.example:9000", false},
                                         {"unix:/run/gw.sock", false},
                                         {"127.0.0.1", false},
                                         {"[::1:9000", false}}) {
    EXPECT_EQ(IsLoopbackAddress(c.address), c.loopback) << c.address;
  }
  EXPECT_EQ(WithPort("0.0.0.0:0", 4711), "0.0.0.0:4711");
  EXPECT_EQ(WithPort("[::1]:0", 80), "[::1]:80");
}

TEST(GatewayOptions, WhatItTakesToStart) {
  auto with = [](std::function<void(Options&)> f) {
    Options o;
    o.cert = "c";
    o.key = "k";
    f(o);
    return o;
  };
  struct Case {
    const char* name;
    Options options;
    std::string error;  // "" when it may start
    bool auth;
  };
  const std::vector<Case> cases = {
      {"defaults", with([](Options&) {}), "", false},
      {"no certificate", with([](Options& o) { o.cert.clear(); }), "--cert and --key are required", false},
      {"no key", with([](Options& o) { o.key.clear(); }), "--cert and --key are required", false},
      {"open address", with([](Options& o) { o.operator_listen = "0.0.0.0:9000"; }), "not a loopback address", true},
      {"open address with tokens", with([](Options& o) {
         o.operator_listen = "0.0.0.0:9000";
         o.operator_tokens = "t";
       }),
       "", true},
      {"open address with a CA", with([](Options& o) {
         o.operator_listen = "10.1.2.3:9000";
         o.operator_ca = "ca";
       }),
       "", true},
      {"forced without means", with([](Options& o) { o.operator_auth = true; }), "--operator-auth needs", true},
      {"tokens on loopback", with([](Options& o) { o.operator_tokens = "t"; }), "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rpc::Error err = Validate(c.options);
    if (c.error.empty()) {
      EXPECT_TRUE(err.ok()) << err.Text();
    } else {
      EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
    }
    EXPECT_EQ(OperatorAuthRequired(c.options), c.auth);
  }
}

TEST(GatewayAccess, TokenFiles) {
  TokenSet set;
  ASSERT_TRUE(TokenSet::Parse("# who may call\nalice s3cret-a\n\n  lone-token  \r\nbob\ts3cret-b\n", &set).ok());
  EXPECT_EQ(set.size(), 3u);
  struct Case {
    std::string token;
    std::optional<std::string> name;
  };
  for (const auto& c : std::vector<Case>{{"s3cret-a", "alice"},
                                         {"s3cret-b", "bob"},
                                         {"lone-token", "token-4"},
                                         {"s3cret-", std::nullopt},
                                         {"s3cret-aa", std::nullopt},
                                         {"alice", std::nullopt},
                                         {"", std::nullopt}}) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(set.Match(c.token), c.name);
  }

  struct Bad {
    std::string text, error;
  };
  for (const auto& b : std::vector<Bad>{{"", "no tokens"},
                                        {"# nothing\n\n", "no tokens"},
                                        {"a b c-secret\n", "line 1"},
                                        {"ok tok\nname t\x01ok-secret\n", "line 2"}}) {
    SCOPED_TRACE(b.text);
    rpc::Error err = TokenSet::Parse(b.text, &set);
    EXPECT_NE(err.Text().find(b.error), std::string::npos) << err.Text();
    // An error never repeats what the line held.
    EXPECT_EQ(err.Text().find("secret"), std::string::npos) << err.Text();
  }
}

TEST(GatewayAccess, OperatorCheck) {
  TokenSet tokens;
  ASSERT_TRUE(TokenSet::Parse("alice a-token\n", &tokens).ok());
  const OperatorAuth open;
  const OperatorAuth by_token(false, tokens);
  const OperatorAuth by_cert(true, std::nullopt);
  const OperatorAuth either(true, tokens);
  struct Case {
    const char* name;
    const OperatorAuth* auth;
    std::string subject;
    std::vector<std::string> authorization;
    std::string identity;  // "" when refused
  };
  const std::vector<Case> cases = {
      {"open loopback", &open, "", {}, "local"},
      {"token", &by_token, "", {"Bearer a-token"}, "token:alice"},
      {"scheme in any case", &by_token, "", {"BEARER  a-token"}, "token:alice"},
      {"no header", &by_token, "", {}, ""},
      {"wrong token", &by_token, "", {"Bearer b-token"}, ""},
      {"no scheme", &by_token, "", {"a-token"}, ""},
      {"two headers", &by_token, "", {"Bearer a-token", "Bearer a-token"}, ""},
      {"certificate ignored without a CA", &by_token, "CN=x", {}, ""},
      {"certificate", &by_cert, "CN=op", {}, "CN=op"},
      {"no certificate", &by_cert, "", {"Bearer a-token"}, ""},
      {"either: certificate", &either, "CN=op", {}, "CN=op"},
      {"either: token", &either, "", {"Bearer a-token"}, "token:alice"},
      {"either: nothing", &either, "", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string identity;
    rpc::Error err = c.auth->Decide(c.subject, c.authorization, &identity);
    if (c.identity.empty()) {
      ASSERT_NE(err.status(), nullptr);
      EXPECT_EQ(err.status()->code, rpc::Code::kUnauthenticated);
      EXPECT_EQ(err.Text().find("a-token"), std::string::npos);
    } else {
      EXPECT_TRUE(err.ok()) << err.Text();
      EXPECT_EQ(identity, c.identity);
    }
  }
}

TEST(GatewayAccess, AllowLists) {
  std::set<std::string> ids;
  ASSERT_TRUE(ParseAllowList("# hall A\nid-1\n  id-2  # spare\n\nid-1\n#id-3\n", &ids).ok());
  EXPECT_EQ(ids, (std::set<std::string>{"id-1", "id-2"}));
  rpc::Error err = ParseAllowList("id-1\nid 2\n", &ids);
  EXPECT_NE(err.Text().find("line 2"), std::string::npos) << err.Text();
  EXPECT_FALSE(ParseAllowList("id-\x7f\n", &ids).ok());
}

TEST(GatewayHeaders, WhatTheRobotSeesOfAnOperatorsCall) {
  const HeaderList in = {{"robot", "r1"},
                         {"authorization", "Bearer secret"},
                         {":authority", "gw"},
                         {"grpc-timeout", "5S"},
                         {"grpc-accept-encoding", "gzip"},
                         {"user-agent", "grpc-c++"},
                         {"content-type", "application/grpc"},
                         {"te", "trailers"},
                         {"x-trace", "abc"},
                         {"x-trace", "def"},
                         {"x-blob-bin", "\xce\xbb"}};
  rpc::Metadata md;
  ASSERT_TRUE(RequestHeadersForRobot(in, &md).ok());
  EXPECT_EQ(md, (rpc::Metadata{{"x-trace", {"abc", "def"}}, {"x-blob-bin", {"\xce\xbb"}}}));

  // A value that a tunnel frame cannot hold refuses the call, naming the key.
  rpc::Error err = RequestHeadersForRobot({{"x-raw-bin", std::string("\xff\x00", 2)}}, &md);
  ASSERT_NE(err.status(), nullptr);
  EXPECT_EQ(err.status()->code, rpc::Code::kInvalidArgument);
  EXPECT_NE(err.Text().find("x-raw-bin"), std::string::npos);
}

TEST(GatewayHeaders, WhatTheOperatorSeesOfARobotsAnswer) {
  const rpc::Metadata robot = {
      {"x-ok", {"fine", "also fine"}},
      {"x-crlf", {"evil\r\nx-injected: 1", "good"}},
      {"x-nul", {std::string("a\0b", 3)}},
      {"x-bin", {"\r\n\x01"}},
      {"X-Upper", {"v"}},
      {"bad key", {"v"}},
      {"", {"v"}},
      {"grpc-status", {"0"}},
      {":status", {"200"}},
      {"content-type", {"text/html"}},
  };
  std::vector<std::string> dropped;
  const HeaderList out = ResponseMetadataForOperator(robot, &dropped);
  EXPECT_EQ(out, (HeaderList{{"x-bin", "\r\n\x01"}, {"x-crlf", "good"}, {"x-ok", "fine"}, {"x-ok", "also fine"}}));
  std::sort(dropped.begin(), dropped.end());
  EXPECT_EQ(dropped, (std::vector<std::string>{"", ":status", "X-Upper", "bad key", "content-type", "grpc-status",
                                               "x-crlf", "x-nul"}));
}

TEST(GatewayHeaders, LogSafeText) {
  EXPECT_EQ(LogSafe("robot-1"), "robot-1");
  EXPECT_EQ(LogSafe("a\nb\\c\x7f"), "a\\x0ab\\x5cc\\x7f");
  EXPECT_EQ(LogSafe("abcdef", 3), "abc...");
  EXPECT_TRUE(IsUtf8("\xce\xbb \xe2\x82\xac \xf0\x9f\x98\x80"));
  for (const char* bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"}) {
    EXPECT_FALSE(IsUtf8(bad)) << LogSafe(bad);
  }
}

TEST(GatewayPool, RunsJobsConcurrentlyWithinItsBoundAndLetsIdleThreadsGo) {
  WorkerPool pool(2, 50ms);
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, max_running = 0, done = 0;
  bool release = false;
  for (int i = 0; i < 5; ++i) {
    pool.Post([&] {
      std::unique_lock lock(mu);
      ++running;
      max_running = std::max(max_running, running);
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      --running;
      ++done;
      cv.notify_all();
    });
  }
  {
    std::unique_lock lock(mu);
    // Two blocked jobs hold both threads; the other three wait their turn.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return running == 2; }));
    EXPECT_EQ(pool.Threads(), 2u);
    release = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return done == 5; }));
  }
  EXPECT_EQ(max_running, 2);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pool.Threads() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool.Threads(), 0u);
  // And it starts again on demand.
  std::atomic<bool> ran{false};
  pool.Post([&] { ran = true; });
  while (!ran && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ran);
}

// A fleet directory whose changes the test makes and announces itself, so
// that a watch can subscribe between the two, as it can while a real
// directory's reading thread is on its way to tell the registry.
class ScriptedFleet final : public FleetDirectory {
 public:
  void Publish(const RobotInfo&) override {}
  void Unpublish(const RobotInfo&) override {}
  std::vector<FleetRecord> Remote(uint64_t* changes = nullptr) const override {
    std::lock_guard lock(mu_);
    if (changes) *changes = changes_;
    std::vector<FleetRecord> out;
    for (const auto& [id, r] : robots_) out.push_back(r);
    return out;
  }
  bool Partial(std::string*) const override { return false; }
  void SetListener(std::function<void(const RobotEvent&)> listener) override { listener_ = std::move(listener); }

  // Changes the list and returns the event a directory would then tell.
  RobotEvent Change(RobotEvent::Kind kind, const RobotInfo& robot) {
    std::lock_guard lock(mu_);
    if (kind == RobotEvent::Kind::kConnected) {
      robots_[robot.machine_id] = FleetRecord{robot, "127.0.0.1:7001", "localhost", SystemTime::max()};
    } else {
      robots_.erase(robot.machine_id);
    }
    return RobotEvent{kind, robot, std::chrono::system_clock::now(), ++changes_};
  }
  void Tell(const RobotEvent& event) const { listener_(event); }

 private:
  mutable std::mutex mu_;
  std::map<std::string, FleetRecord> robots_;
  uint64_t changes_ = 0;
  std::function<void(const RobotEvent&)> listener_;
};

class RecordingWatcher final : public RobotWatcher {
 public:
  void Enqueue(const RobotEvent& event) override {
    heard.push_back(event.kind == RobotEvent::Kind::kSnapshotDone ? "done"
                    : event.kind == RobotEvent::Kind::kConnected  ? "+" + event.robot.name
                                                                  : "-" + event.robot.name);
  }
  void Flush() override {}
  void Close() override {}
  std::vector<std::string> heard;
};

// A change among other gateways' robots reaches every watch once: a watch
// that subscribed after the directory had the change, but before the
// registry was told of it, has it in its snapshot and is not told again.
TEST(GatewayRegistry, AWatchHearsOfEachChangeElsewhereOnce) {
  ScriptedFleet fleet;
  Registry registry(std::nullopt);
  registry.SetFleet(&fleet);
  const RobotInfo x{"0123456789abcdef0123456789abcdef", "x", "10.0.0.9:4000", "",
                    std::chrono::system_clock::now(),   {},  nullptr};

  auto early = std::make_shared<RecordingWatcher>();
  registry.Subscribe(early);
  const RobotEvent up = fleet.Change(RobotEvent::Kind::kConnected, x);
  auto late = std::make_shared<RecordingWatcher>();
  registry.Subscribe(late);
  fleet.Tell(up);
  const RobotEvent down = fleet.Change(RobotEvent::Kind::kDisconnected, x);
  auto last = std::make_shared<RecordingWatcher>();
  registry.Subscribe(last);
  fleet.Tell(down);

  EXPECT_EQ(early->heard, (std::vector<std::string>{"done", "+x", "-x"}));
  EXPECT_EQ(late->heard, (std::vector<std::string>{"+x", "done", "-x"}));
  EXPECT_EQ(last->heard, (std::vector<std::string>{"done"}));
  for (const auto* w : {early.get(), late.get(), last.get()}) registry.Unsubscribe(w);
  registry.SetFleet(nullptr);
}

}  // namespace
}  // namespace rpa::gateway
