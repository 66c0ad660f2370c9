#include "gateway/options.h"

#include <arpa/inet.h>

#include <array>
#include <set>
#include <string>

#include "conf/conf.h"
#include "sys/net.h"

namespace rpa::gateway {
namespace {

// Settings' counts land in size_t fields, the record directory's limits in
// uint64_t ones: the same type here.
static_assert(std::is_same_v<size_t, uint64_t>);

// Every setting of the gateway, once: its name, type, default, -h text and
// where it lands. Switches come last, as -h has always listed them. The
// enrolment's durations (--enrol-lifetime, --enrol-pace) also take h and d
// and have bounds of their own: enrolment checks them where it starts.
constexpr auto kSettings = std::to_array<Setting>({
    {.name = "robot-listen",
     .type = SettingType::kListen,
     .arg = "ADDR",
     .default_value = "0.0.0.0:8443",
     .help = "address robots dial (default {default})",
     .text = &Options::robot_listen},
    {.name = "cert",
     .type = SettingType::kText,
     .arg = "FILE",
     .help = "PEM certificate chain of this gateway (required)",
     .text = &Options::cert},
    {.name = "key",
     .type = SettingType::kText,
     .arg = "FILE",
     .help = "PEM private key of that certificate (required)",
     .text = &Options::key},
    {.name = "operator-listen",
     .type = SettingType::kListen,
     .arg = "ADDR",
     .default_value = "127.0.0.1:9000",
     .help = "address operators call (default {default}); any address other than loopback requires TLS and "
             "--operator-ca or --operator-tokens. A call's metadata may be at most 8192 bytes (keys and values, plus "
             "32 bytes per entry): a larger one alone is refused with RESOURCE_EXHAUSTED",
     .text = &Options::operator_listen},
    {.name = "robot-allow",
     .type = SettingType::kText,
     .arg = "FILE",
     .help = "machine ids allowed to register, one per line, '#' comments (default: any robot)",
     .text = &Options::robot_allow},
    {.name = "operator-ca",
     .type = SettingType::kText,
     .arg = "FILE",
     .help = "CA whose client certificates authenticate operators (mutual TLS)",
     .text = &Options::operator_ca},
    {.name = "operator-tokens",
     .type = SettingType::kText,
     .arg = "FILE",
     .help = "bearer tokens for operators, one 'NAME TOKEN' or 'TOKEN' per line, sent as 'authorization: Bearer TOKEN'",
     .text = &Options::operator_tokens},
    {.name = "record-dir",
     .type = SettingType::kText,
     .arg = "DIR",
     .help = "record every shared session as an asciinema cast file DIR/<robot>/<session>-<start>.cast (mode 0600)",
     .text = &Options::record_dir},
    {.name = "scrollback",
     .type = SettingType::kCount,
     .arg = "BYTES",
     .default_value = "1048576",
     .help = "each shared session keeps its last BYTES of output, and goes on being read into them while nobody is "
             "attached, so detached jobs run on; 'robot-pty attach --history' shows them (default {default}; 0: a "
             "session nobody is attached to is not read)",
     .text = &Options::scrollback,
     .count = &Settings::scrollback,
     .zero_means = "a session nobody is attached to is not read"},
    {.name = "scrollback-total",
     .type = SettingType::kCount,
     .arg = "BYTES",
     .default_value = "268435456",
     .help = "the scroll-back of all sessions together; a session that finds it full drops its own oldest output "
             "(default {default})",
     .text = &Options::scrollback_total,
     .count = &Settings::scrollback_total,
     .zero_means = "no bound on all together"},
    {.name = "record-max-bytes",
     .type = SettingType::kCount,
     .arg = "BYTES",
     .default_value = "0",
     .help = "the recordings in --record-dir together take at most this much: the oldest are removed, once a minute "
             "(default {default}: no limit)",
     .text = &Options::record_max_bytes,
     .count = &Settings::record_max_bytes,
     .zero_means = "no limit"},
    {.name = "record-max-output",
     .type = SettingType::kCount,
     .arg = "BYTES",
     .default_value = "16777216",
     .help = "each recording keeps the first BYTES of output (and of input) as events; beyond, bytes are counted and "
             "hashed (SHA-256), not kept, and the recording says so (default {default}; 0: keep all)",
     .text = &Options::record_max_output,
     .count = &Settings::record_max_output,
     .zero_means = "keep all"},
    {.name = "record-max-age",
     .type = SettingType::kAge,
     .arg = "AGE",
     .default_value = "0",
     .help = "recordings not written to for longer than this are removed, once a minute: a number with s, m, h or d "
             "(default {default}: kept for good)",
     .text = &Options::record_max_age,
     .seconds = &Settings::record_max_age},
    {.name = "robot-ca",
     .type = SettingType::kText,
     .arg = "FILE",
     .help = "CA of robots' client certificates: a robot must present one from it naming its machine id (SAN URI "
             "robot-pty:machine-id:ID); default: robots are not authenticated",
     .text = &Options::robot_ca},
    {.name = "operator-policy",
     .type = SettingType::kText,
     .arg = "FILE",
     .help = "YAML policy of who may do what on which robot (roles of rights on robots chosen by name, machine id or "
             "labels; re-read on SIGHUP); default: every authenticated operator may do everything",
     .text = &Options::operator_policy},
    {.name = "robot-labels",
     .type = SettingType::kText,
     .arg = "FILE",
     .help = "robots' labels, one 'PATTERN key=value ...' per line (PATTERN a glob on the machine id or name); shown "
             "by ListRobots and usable in the policy (re-read on SIGHUP)",
     .text = &Options::robot_labels},
    {.name = "audit-log",
     .type = SettingType::kText,
     .arg = "FILE",
     .help = "also write each operator call's audit entry to FILE as one JSON object per line (appended, mode 0600; "
             "reopened on SIGHUP, for log rotation)",
     .text = &Options::audit_log},
    {.name = "refusal-hold",
     .type = SettingType::kDuration,
     .arg = "DURATION",
     .default_value = "30s",
     .help = "a refused robot's tunnel is held this long before the refusal is sent, so that robots which redial at "
             "once cost nothing (default {default})",
     .text = &Options::refusal_hold,
     .ms = &Settings::refusal_hold},
    {.name = "keepalive-time",
     .type = SettingType::kDuration,
     .arg = "DURATION",
     .default_value = "30s",
     .help = "HTTP/2 ping on robot connections after this long without a ping (default {default})",
     .text = &Options::keepalive_time,
     .ms = &Settings::keepalive_time},
    {.name = "keepalive-timeout",
     .type = SettingType::kDuration,
     .arg = "DURATION",
     .default_value = "10s",
     .help = "a robot that does not answer a ping within this is dropped, and until then another tunnel claiming its "
             "machine id without a certificate that proves it is refused (default {default})",
     .text = &Options::keepalive_timeout,
     .ms = &Settings::keepalive_timeout},
    {.name = "liveness-check",
     .type = SettingType::kDuration,
     .arg = "DURATION",
     .default_value = "3s",
     .help = "how long an idle robot has to answer the round trip that keeps its last-heard time true (default "
             "{default}); whether a robot is gone is decided by its connection's keep-alive pings alone",
     .text = &Options::liveness_check,
     .ms = &Settings::liveness_check},
    {.name = "operator-stall",
     .type = SettingType::kDuration,
     .arg = "DURATION",
     .default_value = "10s",
     .help = "a call whose operator reads nothing while its robot's answers wait this long is ended with "
             "RESOURCE_EXHAUSTED, and an operator that holds up a shared session's output this long is dropped from it "
             "(default {default})",
     .text = &Options::operator_stall,
     .ms = &Settings::operator_stall},
    {.name = "robot-stall",
     .type = SettingType::kDuration,
     .arg = "DURATION",
     .default_value = "30s",
     .help = "a robot that takes nothing sent into its tunnel for this long has its tunnel ended (default {default})",
     .text = &Options::robot_stall,
     .ms = &Settings::robot_stall},
    {.name = "max-robots",
     .type = SettingType::kCount,
     .arg = "N",
     .default_value = "10000",
     .help = "robots registered and tunnels being admitted, in total (default {default})",
     .text = &Options::max_robots,
     .count = &Settings::max_robots},
    {.name = "max-robots-per-peer",
     .type = SettingType::kCount,
     .arg = "N",
     .default_value = "1000",
     .help = "robots registered from one IP address (default {default})",
     .text = &Options::max_robots_per_peer,
     .count = &Settings::max_robots_per_peer},
    {.name = "max-identity-bytes",
     .type = SettingType::kCount,
     .arg = "N",
     .default_value = "16384",
     .help = "size of a robot's tunnel metadata, the services value included (default {default})",
     .text = &Options::max_identity_bytes,
     .count = &Settings::max_identity_bytes},
    {.name = "max-calls-per-robot",
     .type = SettingType::kCount,
     .arg = "N",
     .default_value = "128",
     .help = "operator calls open to one robot at once (default {default})",
     .text = &Options::max_calls_per_robot,
     .count = &Settings::max_calls_per_robot},
    {.name = "max-calls-per-operator",
     .type = SettingType::kCount,
     .arg = "N",
     .default_value = "256",
     .help = "calls open at once by one operator (its authenticated name; on an open loopback listener, its "
             "connection) (default {default})",
     .text = &Options::max_calls_per_operator,
     .count = &Settings::max_calls_per_operator},
    {.name = "max-calls-per-operator-robot",
     .type = SettingType::kCount,
     .arg = "N",
     .default_value = "32",
     .help = "calls open at once by one operator to one robot (its share of --max-calls-per-robot, watches included), "
             "so that others always get in (default {default})",
     .text = &Options::max_calls_per_operator_robot,
     .count = &Settings::max_calls_per_operator_robot},
    {.name = "call-buffer",
     .type = SettingType::kCount,
     .arg = "BYTES",
     .default_value = "4194304",
     .help = "a robot's answers waiting for one operator's call (or one viewer of a shared session); a call that lets "
             "more pile up is ended with RESOURCE_EXHAUSTED, while the robot's tunnel is read on for its other calls "
             "(default {default})",
     .text = &Options::call_buffer,
     .count = &Settings::call_buffer},
    {.name = "call-buffer-total",
     .type = SettingType::kCount,
     .arg = "BYTES",
     .default_value = "268435456",
     .help = "the answers waiting for all operators' calls together; over it, calls with more than 64 KiB waiting are "
             "ended as they get more (default {default})",
     .text = &Options::call_buffer_total,
     .count = &Settings::call_buffer_total},
    {.name = "auth-pace",
     .type = SettingType::kDuration,
     .arg = "DURATION",
     .default_value = "100ms",
     .help = "after a wrong operator token from an address, no credential from it is looked at for this long; the wait "
             "doubles with each further wrong one and a success ends it (default {default}; 0ms: no pace)",
     .text = &Options::auth_pace,
     .ms = &Settings::auth_pace,
     .zero_means = "no pace"},
    {.name = "auth-pace-max",
     .type = SettingType::kDuration,
     .arg = "DURATION",
     .default_value = "10s",
     .help = "the longest such wait (default {default})",
     .text = &Options::auth_pace_max,
     .ms = &Settings::auth_pace_max},
    {.name = "config",
     .type = SettingType::kText,
     .arg = "FILE",
     .help = "INI file whose [gateway] section sets any of these options by name",
     .text = &Options::config,
     .command_line_only = true},
    {.name = "registry",
     .type = SettingType::kRegistry,
     .arg = "URL",
     .help = "robot registry shared by several gateways: redis://HOST:PORT[/DB], or rediss:// for TLS (default: "
             "memory, this gateway alone)",
     .text = &Options::registry},
    {.name = "registry-auth",
     .type = SettingType::kText,
     .arg = "FILE",
     .help = "the shared registry's credentials: lines 'user = NAME' (optional) and 'password = SECRET' (never on the "
             "command line)",
     .text = &Options::registry_auth},
    {.name = "registry-ca",
     .type = SettingType::kText,
     .arg = "FILE",
     .help = "CA of the shared registry's TLS certificate, for rediss:// (default: the system's)",
     .text = &Options::registry_ca},
    {.name = "max-fleet-robots",
     .type = SettingType::kCount,
     .arg = "N",
     .default_value = "100000",
     .help = "robots of other gateways this gateway keeps track of; more mark the fleet partial (default {default})",
     .text = &Options::max_fleet_robots,
     .count = &Settings::max_fleet_robots},
    {.name = "peer-listen",
     .type = SettingType::kListen,
     .arg = "ADDR",
     .help =
         "address other gateways call to reach this gateway's robots (mutual TLS; needed with --registry redis://...)",
     .text = &Options::peer_listen},
    {.name = "peer-advertise",
     .type = SettingType::kText,
     .arg = "ADDR",
     .help = "address other gateways dial for --peer-listen (default: the bound --peer-listen address); its host must "
             "be named by --cert",
     .text = &Options::peer_advertise},
    {.name = "peer-ca",
     .type = SettingType::kText,
     .arg = "FILE",
     .help = "CA that other gateways' certificates chain to (needed with --peer-listen)",
     .text = &Options::peer_ca},
    {.name = "enrol-ca-cert",
     .type = SettingType::kText,
     .arg = "FILE",
     .help =
         "CA certificate that signs robots' certificates for join tokens (robot-pty-enrol); give it in --robot-ca too",
     .text = &Options::enrol_ca_cert},
    {.name = "enrol-ca-key",
     .type = SettingType::kText,
     .arg = "FILE",
     .help = "private key of --enrol-ca-cert (mode 0600)",
     .text = &Options::enrol_ca_key},
    {.name = "enrol-lifetime",
     .type = SettingType::kText,
     .arg = "DURATION",
     .default_value = "30d",
     .help = "lifetime of the certificates enrolment signs (default {default})",
     .text = &Options::enrol_lifetime},
    {.name = "enrol-pace",
     .type = SettingType::kText,
     .arg = "DURATION",
     .default_value = "1s",
     .help = "a refused enrolment is answered this long after it started, and attempts from one address wait for each "
             "other (default {default})",
     .text = &Options::enrol_pace},
    {.name = "state-dir",
     .type = SettingType::kText,
     .arg = "DIR",
     .help = "where a gateway without --registry redis://... keeps join tokens (digests only) and the revocation list",
     .text = &Options::state_dir},
    {.name = "peer-names",
     .type = SettingType::kText,
     .arg = "NAMES",
     .help = "the names (DNS names of their certificates) of the fleet's gateways, comma-separated: only these may own "
             "robots in the shared registry or call the peer listener (default: any holder of a certificate from "
             "--peer-ca)",
     .text = &Options::peer_names},
    {.name = "web-listen",
     .type = SettingType::kListen,
     .arg = "ADDR",
     .help = "serve the browser pages (robots, terminals, recordings) over HTTPS with --cert on HOST:PORT; operators "
             "sign in with an --operator-tokens token or an --operator-ca certificate (default: off)",
     .text = &Options::web_listen},
    {.name = "operator-auth",
     .type = SettingType::kSwitch,
     .help = "require operator authentication on a loopback listener too (always required elsewhere)",
     .on = &Options::operator_auth},
    {.name = "record-input",
     .type = SettingType::kSwitch,
     .help = "recordings also hold what operators type (off: typed passwords would be stored)",
     .on = &Options::record_input},
    {.name = "record-required",
     .type = SettingType::kSwitch,
     .help = "a session that cannot be recorded (a full disk) does not go on: its operators are let go with "
             "UNAVAILABLE until a new recording can be made (off: it goes on unrecorded, and the audit says so)",
     .on = &Options::record_required},
});

const Setting* Find(std::string_view name) {
  for (const Setting& s : kSettings) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

bool ParseBool(std::string_view v, bool* out) {
  if (v == "true" || v == "1" || v == "yes") {
    *out = true;
    return true;
  }
  if (v == "false" || v == "0" || v == "no") {
    *out = false;
    return true;
  }
  return false;
}

bool ParseCount(std::string_view text, size_t* out) {
  if (text.empty() || text.size() > 12) return false;
  size_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<size_t>(c - '0');
  }
  *out = v;
  return true;
}

bool ParseDuration(std::string_view text, std::chrono::milliseconds* out) {
  size_t unit = 1000;
  if (text.ends_with("ms")) {
    unit = 1;
    text.remove_suffix(2);
  } else if (text.ends_with("s")) {
    text.remove_suffix(1);
  } else if (text.ends_with("m")) {
    unit = 60000;
    text.remove_suffix(1);
  } else {
    return false;
  }
  size_t n = 0;
  if (!ParseCount(text, &n) || n > 24u * 3600u * 1000u) return false;
  *out = std::chrono::milliseconds(n * unit);
  return true;
}

bool ParseAge(std::string_view age, std::chrono::seconds* out) {
  uint64_t unit = 1;
  if (age != "0" && !age.empty()) {
    const char u = age.back();
    unit = u == 's' ? 1 : u == 'm' ? 60 : u == 'h' ? 3600 : u == 'd' ? 86400 : 0;
    age.remove_suffix(1);
  }
  size_t n = 0;
  if (unit == 0 || !ParseCount(age, &n) || n > 100000000) return false;
  *out = std::chrono::seconds(n * unit);
  return true;
}

// Checks one setting's value on its own and, for the limits and timings,
// stores what it parses to in `out`.
rpc::Error CheckSetting(const Setting& s, const std::string& value, Settings* out) {
  const std::string option = "--" + std::string(s.name);
  const std::string given = option + " '" + value + "'";
  switch (s.type) {
    case SettingType::kSwitch:
    case SettingType::kText:
      return {};
    case SettingType::kListen:
      if (value.empty() && s.default_value.empty()) return {};  // that listener is off
      return CheckListenAddress(option, value);
    case SettingType::kRegistry:
      if (value.empty() || value == "memory" || value.starts_with("redis://") || value.starts_with("rediss://")) {
        return {};
      }
      return rpc::Error::Plain(option + " takes memory, redis://HOST:PORT[/DB] or rediss://HOST:PORT[/DB]");
    case SettingType::kDuration: {
      std::chrono::milliseconds d{};
      if (s.zero_means.empty()) {
        if (!ParseDuration(value, &d) || d.count() == 0) {
          return rpc::Error::Plain(given + " is not a duration above zero (like 500ms, 30s or 2m)");
        }
      } else if (!ParseDuration(value, &d)) {
        return rpc::Error::Plain(given + " is not a duration (like 100ms, 1s; 0ms: " + std::string(s.zero_means) + ")");
      }
      if (s.ms != nullptr) out->*(s.ms) = d;
      return {};
    }
    case SettingType::kCount: {
      size_t n = 0;
      if (s.zero_means.empty()) {
        if (!ParseCount(value, &n) || n == 0) return rpc::Error::Plain(given + " is not a whole number above zero");
      } else if (!ParseCount(value, &n)) {
        // The counts that may be zero are all sizes.
        return rpc::Error::Plain(given + " is not a whole number of bytes");
      }
      if (s.count != nullptr) out->*(s.count) = n;
      return {};
    }
    case SettingType::kAge: {
      std::chrono::seconds age{};
      if (!ParseAge(value, &age)) return rpc::Error::Plain(given + " is not an age (like 12h or 30d, or 0)");
      if (s.seconds != nullptr) out->*(s.seconds) = age;
      return {};
    }
  }
  return {};
}

}  // namespace

Options::Options() {
  for (const Setting& s : kSettings) {
    if (s.text != nullptr) this->*(s.text) = std::string(s.default_value);
  }
}

Settings::Settings() {
  // Every default parses (the option tests validate a default-made
  // Options); one that did not would leave its field zero.
  (void)ParseSettings(Options(), this);
}

std::span<const Setting> GatewaySettings() { return kSettings; }

std::string Usage(std::string_view program) {
  std::string out = "Usage: ";
  out += program;
  out += " [options]\n\nAccepts robots' reverse tunnels and forwards operators' calls into them.\n\nOptions:\n";
  for (const Setting& s : kSettings) {
    out += "  --";
    out += s.name;
    if (!s.arg.empty()) {
      out += " ";
      out += s.arg;
    }
    out += "\n      ";
    std::string_view help = s.help;
    constexpr std::string_view kDefault = "{default}";
    for (size_t at; (at = help.find(kDefault)) != std::string_view::npos; help.remove_prefix(at + kDefault.size())) {
      out += help.substr(0, at);
      out += s.default_value;
    }
    out += help;
    out += "\n";
  }
  out += "  -h, --help\n      print this help\n";
  out += "  --version\n      print the version\n";
  return out;
}

CommandLine ParseCommandLine(std::string_view program, const std::vector<std::string>& args) {
  CommandLine cl;
  auto fail = [&](const std::string& msg) {
    cl.exit = true;
    cl.status = 2;
    cl.err = std::string(program) + ": " + msg + "\n" + Usage(program);
    return cl;
  };
  std::set<std::string_view> given;  // settings given on the command line
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--") {
      if (i + 1 < args.size()) return fail("unexpected argument '" + args[i + 1] + "'");
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') return fail("unexpected argument '" + args[i] + "'");
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::string_view value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      cl.exit = true;
      cl.status = 0;
      cl.out = Usage(program);
      return cl;
    }
    if (name == "version" && !has_value) {
      cl.exit = true;
      cl.status = 0;
      cl.out = std::string("robot-pty-gateway ") + RPA_VERSION + "\n";
      return cl;
    }
    const Setting* s = Find(name);
    if (s == nullptr) return fail("unknown option '" + std::string(arg) + "'");
    if (s->type == SettingType::kSwitch) {
      bool on = true;
      if (has_value && !ParseBool(value, &on)) {
        return fail("--" + std::string(name) + " takes true or false, not '" + std::string(value) + "'");
      }
      cl.options.*(s->on) = on;
    } else {
      if (!has_value) {
        if (i + 1 == args.size()) return fail("option --" + std::string(name) + " needs a value");
        value = args[++i];
      }
      cl.options.*(s->text) = std::string(value);
    }
    given.insert(s->name);
  }

  if (!cl.options.config.empty()) {
    conf::IniFile ini;
    if (rpc::Error err = conf::LoadIni(cl.options.config, &ini)) return fail("config: " + err.Text());
    if (const conf::IniSection* sec = ini.Find("gateway")) {
      for (const auto& [key, value] : *sec) {
        const Setting* s = Find(key);
        if (s == nullptr || s->command_line_only) {
          return fail("config " + cl.options.config + ": unknown key '" + key + "' in [gateway]");
        }
        if (s->type == SettingType::kSwitch) {
          bool on = false;
          if (!ParseBool(value, &on)) return fail("config: " + key + " takes true or false");
          if (!given.contains(s->name)) cl.options.*(s->on) = on;
        } else if (!given.contains(s->name)) {
          cl.options.*(s->text) = value;
        }
      }
    }
  }
  return cl;
}

bool OperatorAuthRequired(const Options& o) {
  return o.operator_auth || !o.operator_ca.empty() || !o.operator_tokens.empty() ||
         !IsLoopbackAddress(o.operator_listen);
}

rpc::Error Validate(const Options& o) {
  if (o.cert.empty() || o.key.empty()) {
    return rpc::Error::Plain("--cert and --key are required: robots connect over TLS only");
  }
  // Each setting on its own, then the rules between them.
  Settings settings;
  if (rpc::Error err = ParseSettings(o, &settings)) return err;
  if (!o.web_listen.empty() && !IsLoopbackAddress(o.web_listen) && o.operator_ca.empty() && o.operator_tokens.empty()) {
    return rpc::Error::Plain("--web-listen " + o.web_listen +
                             " is not a loopback address: browsers must sign in there; give --operator-tokens "
                             "FILE or --operator-ca FILE");
  }
  if (OperatorAuthRequired(o) && o.operator_ca.empty() && o.operator_tokens.empty()) {
    if (!IsLoopbackAddress(o.operator_listen)) {
      return rpc::Error::Plain("operator listener " + o.operator_listen +
                               " is not a loopback address: operators must authenticate there; give "
                               "--operator-ca FILE (client certificates) or --operator-tokens FILE (bearer tokens)");
    }
    return rpc::Error::Plain("--operator-auth needs --operator-ca FILE or --operator-tokens FILE");
  }
  const bool shared = !o.registry.empty() && o.registry != "memory";
  if (shared && o.peer_listen.empty()) {
    return rpc::Error::Plain("--registry " + o.registry +
                             " needs --peer-listen ADDR: other gateways pass "
                             "calls for this gateway's robots there");
  }
  if (!shared && (!o.registry_auth.empty() || !o.registry_ca.empty() || !o.peer_names.empty())) {
    return rpc::Error::Plain("--registry-auth, --registry-ca and --peer-names need a shared --registry redis[s]://...");
  }
  if (!o.peer_listen.empty()) {
    if (!shared) return rpc::Error::Plain("--peer-listen needs a shared --registry redis://HOST:PORT[/DB]");
    if (o.peer_ca.empty()) {
      return rpc::Error::Plain("--peer-listen needs --peer-ca FILE: peers must present a certificate it issued");
    }
    const bool wildcard =
        o.peer_listen.starts_with("0.0.0.0:") || o.peer_listen.starts_with("[::]:") || o.peer_listen.starts_with(":");
    if (wildcard && o.peer_advertise.empty()) {
      return rpc::Error::Plain("--peer-listen " + o.peer_listen +
                               " is a wildcard: give --peer-advertise HOST:PORT, the address other gateways dial");
    }
  }
  return {};
}

rpc::Error ParseSettings(const Options& o, Settings* out) {
  for (const Setting& s : kSettings) {
    if (s.text == nullptr) continue;
    if (rpc::Error err = CheckSetting(s, o.*(s.text), out)) return err;
  }
  return {};
}

rpc::Error CheckListenAddress(std::string_view option, std::string_view address) {
  const std::string what = std::string(option) + " '" + std::string(address) + "'";
  if (address.empty()) return rpc::Error::Plain(std::string(option) + " is empty");
  if (address.starts_with("unix:")) {
    if (address.size() == 5) return rpc::Error::Plain(what + ": no socket path");
    return {};
  }
  std::string_view a = address;
  bool v6_only = false;
  if (a.starts_with("ipv4:")) {
    a.remove_prefix(5);
  } else if (a.starts_with("ipv6:")) {
    a.remove_prefix(5);
    v6_only = true;
  }
  std::string_view host, port;
  if (a.starts_with("[")) {
    size_t close = a.find(']');
    if (close == std::string_view::npos || close + 1 >= a.size() || a[close + 1] != ':') {
      return rpc::Error::Plain(what + ": want [ADDRESS]:PORT");
    }
    host = a.substr(1, close - 1);
    port = a.substr(close + 2);
    in6_addr v6{};
    if (inet_pton(AF_INET6, std::string(host).c_str(), &v6) != 1) {
      return rpc::Error::Plain(what + ": '" + std::string(host) + "' is not an IPv6 address");
    }
  } else {
    size_t colon = a.rfind(':');
    if (colon == std::string_view::npos) return rpc::Error::Plain(what + ": want HOST:PORT");
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
    if (v6_only) return rpc::Error::Plain(what + ": an ipv6: address is written [ADDRESS]:PORT");
    if (host.empty()) return rpc::Error::Plain(what + ": no host (use 0.0.0.0 for every address)");
    for (char c : host) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '-' || c == '_';
      if (!ok) return rpc::Error::Plain(what + ": '" + std::string(host) + "' is not a host name or IPv4 address");
    }
  }
  size_t n = 0;
  if (!ParseCount(port, &n) || n > 65535) {
    return rpc::Error::Plain(what + ": the port must be a number from 0 to 65535");
  }
  return {};
}

bool IsLoopbackAddress(std::string_view address) {
  std::string_view a = address;
  if (a.starts_with("ipv4:")) {
    a.remove_prefix(5);
  } else if (a.starts_with("ipv6:")) {
    a.remove_prefix(5);
  }
  std::string_view host;
  if (a.starts_with("[")) {
    size_t close = a.find(']');
    if (close == std::string_view::npos) return false;
    host = a.substr(1, close - 1);
  } else {
    size_t colon = a.rfind(':');
    if (colon == std::string_view::npos) return false;  // gRPC wants a port
    host = a.substr(0, colon);
    // "unix:/path" and friends end here too: "unix" is no loopback host.
  }
  return sys::IsLoopbackHost(host);
}

std::string WithPort(std::string_view address, int port) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || address.ends_with("]")) {
    return std::string(address) + ":" + std::to_string(port);
  }
  return std::string(address.substr(0, colon + 1)) + std::to_string(port);
}

}  // namespace rpa::gateway
