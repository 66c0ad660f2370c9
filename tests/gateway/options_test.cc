// The gateway's start-up settings: the command line, the INI file, -h,
// the checks of what it takes to start, and listen addresses.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <string_view>

#include "gateway/options.h"
#include "support/private_journal.h"

namespace rpa::gateway {
namespace {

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

// The table is the whole story of every setting: -h lists it with its
// value's name, help and default; the command line and [gateway] of the INI
// file set it, into a field of its own; and a setting with a form of its
// own refuses a value out of form, naming itself.
TEST(GatewayOptions, EverySettingIsDocumentedAndReadFromBothPlaces) {
  const std::string usage = Usage("gw");
  EXPECT_EQ(usage.find("{default}"), std::string::npos) << usage;
  rpa::testing::TempDir dir;
  // A value of each setting's own, so that two settings that write one field
  // show. --config's is read: an INI file that sets nothing.
  const std::string empty_ini = dir.Write("empty.ini", "");
  auto value_of = [&](const Setting& s) -> std::string {
    if (s.type == SettingType::kSwitch) return "true";
    if (s.text == &Options::config) return empty_ini;
    return "value-of-" + std::string(s.name);
  };
  auto holds = [&](const Options& o, const Setting& s) {
    return s.type == SettingType::kSwitch ? o.*(s.on) : o.*(s.text) == value_of(s);
  };
  // Every setting at once, on the command line and in the file.
  std::vector<std::string> args;
  std::string ini = "[gateway]\n";
  for (const Setting& s : GatewaySettings()) {
    args.push_back("--" + std::string(s.name));
    if (s.type != SettingType::kSwitch) args.push_back(value_of(s));
    if (!s.command_line_only) ini += std::string(s.name) + " = " + value_of(s) + "\n";
  }
  const CommandLine given = ParseCommandLine("gw", args);
  ASSERT_FALSE(given.exit) << given.err;
  const CommandLine from_file = ParseCommandLine("gw", {"--config", dir.Write("all.ini", ini)});
  ASSERT_FALSE(from_file.exit) << from_file.err;

  std::set<std::string_view> names;
  for (const Setting& s : GatewaySettings()) {
    const std::string name(s.name);
    SCOPED_TRACE(name);
    EXPECT_TRUE(names.insert(s.name).second) << "two settings of one name";
    const bool is_switch = s.type == SettingType::kSwitch;
    ASSERT_EQ(s.on != nullptr, is_switch);
    ASSERT_EQ(s.text != nullptr, !is_switch);
    ASSERT_EQ(s.arg.empty(), is_switch);
    // The limits and timings, and only they, are parsed into Settings.
    const bool parsed =
        s.type == SettingType::kDuration || s.type == SettingType::kCount || s.type == SettingType::kAge;
    EXPECT_EQ((s.ms != nullptr) + (s.count != nullptr) + (s.seconds != nullptr), parsed ? 1 : 0);

    const std::string head = "\n  --" + name + (is_switch ? "" : " " + std::string(s.arg)) + "\n      ";
    const size_t at = usage.find(head);
    ASSERT_NE(at, std::string::npos) << usage;
    const size_t from = at + head.size();
    const std::string help = usage.substr(from, usage.find('\n', from) - from);
    EXPECT_GT(help.size(), 10u);
    if (!s.default_value.empty()) {
      EXPECT_NE(help.find("(default " + std::string(s.default_value)), std::string::npos) << help;
    }

    EXPECT_TRUE(holds(given.options, s));
    if (s.command_line_only) {
      const CommandLine refused =
          ParseCommandLine("gw", {"--config", dir.Write("one.ini", "[gateway]\n" + name + " = x\n")});
      EXPECT_EQ(refused.status, 2);
      EXPECT_NE(refused.err.find("unknown key '" + name + "'"), std::string::npos) << refused.err;
    } else {
      EXPECT_TRUE(holds(from_file.options, s));
    }

    if (s.type == SettingType::kSwitch || s.type == SettingType::kText) continue;
    Options bad;
    bad.cert = "c";
    bad.key = "k";
    bad.*(s.text) = "x y";
    const rpc::Error err = Validate(bad);
    EXPECT_EQ(err.Text().rfind("--" + name + " ", 0), 0u) << err.Text();
  }
}

// The packaged configuration file starts as it is, and every setting it
// suggests in a comment ("# name = value") is one the gateway knows.
TEST(GatewayOptions, ThePackagedConfigNamesOnlySettings) {
  const std::string path = std::string(RPA_SOURCE_DIR) + "/dist/robot-pty-gateway/gateway.conf";
  const CommandLine cl = ParseCommandLine("gw", {"--config", path});
  ASSERT_FALSE(cl.exit) << cl.err;
  EXPECT_TRUE(Validate(cl.options).ok()) << Validate(cl.options).Text();
  std::ifstream in(path);
  ASSERT_TRUE(in.good()) << path;
  const std::regex suggested(R"(^# ?([a-z][a-z-]*) = .*)");
  int found = 0;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, suggested)) continue;
    ++found;
    const std::string name = m[1];
    EXPECT_TRUE(std::any_of(GatewaySettings().begin(), GatewaySettings().end(), [&](const Setting& s) {
      return s.name == name && !s.command_line_only;
    })) << line;
  }
  EXPECT_GT(found, 0) << "no suggested settings read from " << path;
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

}  // namespace
}  // namespace rpa::gateway
