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
#include "gateway/timestamp.h"
#include "support/eventually.h"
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

// --version prints the project's version (the one the packages carry) on
// standard output and ends, before any other option is looked at.
TEST(GatewayOptions, VersionPrintsTheProjectsVersion) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--version"}, {"-version"}, {"--version", "--nope"}}) {
    CommandLine cl = ParseCommandLine("gw", args);
    EXPECT_TRUE(cl.exit);
    EXPECT_EQ(cl.status, 0);
    EXPECT_EQ(cl.out, "robot-pty-gateway " RPA_VERSION "\n");
    EXPECT_EQ(cl.err, "");
  }
  EXPECT_EQ(ParseCommandLine("gw", {"--version=1"}).status, 2);
}

TEST(GatewayOptions, UsageListsEveryOption) {
  const std::string usage = Usage("gw");
  for (const char* name : {"--robot-listen ADDR", "--cert FILE", "--key FILE", "--operator-listen ADDR",
                           "--robot-allow FILE", "--operator-ca FILE", "--operator-tokens FILE", "--config FILE",
                           "--operator-auth", "-h, --help", "--version", "0.0.0.0:8443", "127.0.0.1:9000"}) {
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

// Tokens long enough to pass the entropy check (22 base64 characters).
constexpr const char* kSecretA = "s3cret-a-0123456789abcdef";
constexpr const char* kSecretB = "s3cret-b-0123456789abcdef";
constexpr const char* kLone = "lone-token-0123456789abcdef";

TEST(GatewayAccess, TokenFiles) {
  TokenSet set;
  ASSERT_TRUE(
      TokenSet::Parse(
          std::string("# who may call\nalice ") + kSecretA + "\n\n  " + kLone + "  \r\nbob\t" + kSecretB + "\n", &set)
          .ok());
  EXPECT_EQ(set.size(), 3u);
  struct Case {
    std::string token;
    std::optional<std::string> name;
  };
  const std::string a = kSecretA;
  for (const auto& c : std::vector<Case>{{kSecretA, "alice"},
                                         {kSecretB, "bob"},
                                         {kLone, "token-4"},
                                         {a.substr(0, a.size() - 1), std::nullopt},
                                         {a + "a", std::nullopt},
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
                                        {std::string("ok ") + kSecretA + "\nname t\x01ok-secret\n", "line 2"},
                                        {"alice short-secret\n", "line 1: the token is too short"}}) {
    SCOPED_TRACE(b.text);
    rpc::Error err = TokenSet::Parse(b.text, &set);
    EXPECT_NE(err.Text().find(b.error), std::string::npos) << err.Text();
    // An error never repeats what the line held.
    EXPECT_EQ(err.Text().find("secret"), std::string::npos) << err.Text();
  }
}

// A token can hold at most its length times log2 of its alphabet; less
// than 128 bits refuses the token file.
TEST(GatewayAccess, TokensTooEasyToGuessAreRefused) {
  struct Case {
    std::string token;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {std::string(32, '7'), false},               // 32 digits: 106 bits
      {std::string(39, '7'), true},                // 39 digits: 129.6 bits
      {"0123456789abcdef0123456789abcdef", true},  // 32 hex digits: 128 bits
      {"0123456789abcdef0123456789abcde", false},  // 31: 124 bits
      {"abcdefghijklmnopqrstuvwxy", true},         // 25 of a-z0-9: 129 bits
      {"AbCdEfGhIjKlMnOpQrStUv", true},            // 22 of a-zA-Z0-9: 131 bits
      {"AbCdEfGhIjKlMnOpQrStU", false},            // 21: 125 bits
      {"tok-3f9a1c27e4b5d6a8", false},             // 20 base64: 120 bits
      {"tok-3f9a1c27e4b5d6a8aa", true},            // 22 base64: 132 bits
      {"k#9$Lq!2@xZ7&pW4*mR0", true},              // 20 of any visible: 131 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    TokenSet set;
    rpc::Error err = TokenSet::Parse("op " + c.token + "\n", &set);
    EXPECT_EQ(err.ok(), c.accepted) << err.Text() << " (" << TokenSet::EntropyBits(c.token) << " bits)";
    if (!err.ok()) {
      EXPECT_NE(err.Text().find("line 1: the token is too short"), std::string::npos) << err.Text();
      EXPECT_EQ(err.Text().find(c.token), std::string::npos) << "the token is never repeated";
    }
  }
}

TEST(GatewayAccess, OperatorCheck) {
  TokenSet tokens;
  ASSERT_TRUE(TokenSet::Parse("alice a-token-0123456789abcdef\n", &tokens).ok());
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
      {"token", &by_token, "", {"Bearer a-token-0123456789abcdef"}, "token:alice"},
      {"scheme in any case", &by_token, "", {"BEARER  a-token-0123456789abcdef"}, "token:alice"},
      {"no header", &by_token, "", {}, ""},
      {"wrong token", &by_token, "", {"Bearer b-token-0123456789abcdef"}, ""},
      {"no scheme", &by_token, "", {"a-token-0123456789abcdef"}, ""},
      {"two headers", &by_token, "", {"Bearer a-token-0123456789abcdef", "Bearer a-token-0123456789abcdef"}, ""},
      {"certificate ignored without a CA", &by_token, "CN=x", {}, ""},
      {"certificate", &by_cert, "CN=op", {}, "CN=op"},
      {"no certificate", &by_cert, "", {"Bearer a-token-0123456789abcdef"}, ""},
      {"either: certificate", &either, "CN=op", {}, "CN=op"},
      {"either: token", &either, "", {"Bearer a-token-0123456789abcdef"}, "token:alice"},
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

// The size of a call's metadata as HTTP/2 counts a header list, and the
// gateway's limit on it: at the limit a call is served, one byte over it is
// refused with RESOURCE_EXHAUSTED naming the limit.
TEST(GatewayHeaders, MetadataSizeAndItsLimit) {
  EXPECT_EQ(MetadataSize(HeaderList{}), 0u);
  EXPECT_EQ(MetadataSize(HeaderList{{"robot", "r1"}, {"x-a", ""}}), (5 + 2 + 32) + (3 + 0 + 32u));
  EXPECT_EQ(MetadataSize(rpc::Metadata{{"k", {"v1", "v22"}}}), (1 + 2 + 32) + (1 + 3 + 32u));
  struct Case {
    size_t size;
    bool refused;
  };
  for (const Case& c : {Case{0, false}, Case{kMaxCallMetadata, false}, Case{kMaxCallMetadata + 1, true},
                        Case{size_t{16} << 20, true}}) {
    rpc::Error err = CheckMetadataSize(c.size, c.refused ? "the relayed call's metadata" : "");
    ASSERT_EQ(static_cast<bool>(err), c.refused) << c.size;
    if (!c.refused) continue;
    ASSERT_NE(err.status(), nullptr);
    EXPECT_EQ(err.status()->code, rpc::Code::kResourceExhausted);
    EXPECT_NE(err.Text().find("the relayed call's metadata is " + std::to_string(c.size) + " bytes"), std::string::npos)
        << err.Text();
    EXPECT_NE(err.Text().find("limit of 8192 bytes"), std::string::npos) << err.Text();
  }
  EXPECT_GT(static_cast<size_t>(kTransportMetadataLimit), 64 * kMaxCallMetadata);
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
  EXPECT_TRUE(rpa::testing::Eventually([&] { return pool.Threads() == 0; }, 10s)) << pool.Threads();
  // And it starts again on demand.
  std::atomic<bool> ran{false};
  pool.Post([&] { ran = true; });
  EXPECT_TRUE(rpa::testing::Eventually([&] { return ran.load(); }, 10s));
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

// Every time the gateway answers with, before the epoch too: the
// nanoseconds are never negative (a Timestamp with negative nanoseconds is
// not valid, and clients refuse or misread it).
TEST(GatewayTimestamp, TimesAroundTheEpoch) {
  struct Case {
    std::chrono::nanoseconds since_epoch;
    int64_t seconds;
    int32_t nanos;
  };
  const std::vector<Case> cases = {
      {0ns, 0, 0},           {1500ms, 1, 500000000},
      {-1ns, -1, 999999999}, {-1500ms, -2, 500000000},
      {-2s, -2, 0},          {std::chrono::seconds(1767225600) + 1ns, 1767225600, 1},
  };
  for (const auto& c : cases) {
    google::protobuf::Timestamp ts;
    ToTimestamp(SystemTime(std::chrono::duration_cast<SystemTime::duration>(c.since_epoch)), &ts);
    EXPECT_EQ(ts.seconds(), c.seconds) << c.since_epoch.count();
    EXPECT_EQ(ts.nanos(), c.nanos) << c.since_epoch.count();
  }
}

}  // namespace
}  // namespace rpa::gateway
