#include "gateway/options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <set>
#include <string>

#include "conf/conf.h"
#include "sys/net.h"

namespace rpa::gateway {
namespace {

struct Flag {
  const char* name;
  const char* arg;  // nullptr: a switch
  const char* help;
  std::string Options::*field;
};

constexpr auto kFlags = std::to_array<Flag>({
    {"robot-listen", "ADDR", "address robots dial (default 0.0.0.0:8443)", &Options::robot_listen},
    {"cert", "FILE", "PEM certificate chain of this gateway (required)", &Options::cert},
    {"key", "FILE", "PEM private key of that certificate (required)", &Options::key},
    {"operator-listen", "ADDR",
     "address operators call (default 127.0.0.1:9000); any address other than loopback requires TLS and "
     "--operator-ca or --operator-tokens. A call's metadata may be at most 8192 bytes (keys and values, plus 32 "
     "bytes per entry): a larger one alone is refused with RESOURCE_EXHAUSTED",
     &Options::operator_listen},
    {"robot-allow", "FILE", "machine ids allowed to register, one per line, '#' comments (default: any robot)",
     &Options::robot_allow},
    {"operator-ca", "FILE", "CA whose client certificates authenticate operators (mutual TLS)", &Options::operator_ca},
    {"operator-tokens", "FILE",
     "bearer tokens for operators, one 'NAME TOKEN' or 'TOKEN' per line, sent as 'authorization: Bearer TOKEN'",
     &Options::operator_tokens},
    {"record-dir", "DIR",
     "record every shared session as an asciinema cast file DIR/<robot>/<session>-<start>.cast (mode 0600)",
     &Options::record_dir},
    {"scrollback", "BYTES",
     "each shared session keeps its last BYTES of output, and goes on being read into them while nobody is "
     "attached, so detached jobs run on; 'robot-pty attach --history' shows them (default 1048576; 0: a "
     "session nobody is attached to is not read)",
     &Options::scrollback},
    {"scrollback-total", "BYTES",
     "the scroll-back of all sessions together; a session that finds it full drops its own oldest output "
     "(default 268435456)",
     &Options::scrollback_total},
    {"record-max-bytes", "BYTES",
     "the recordings in --record-dir together take at most this much: the oldest are removed, once a minute "
     "(default 0: no limit)",
     &Options::record_max_bytes},
    {"record-max-output", "BYTES",
     "each recording keeps the first BYTES of output (and of input) as events; beyond, bytes are counted and "
     "hashed (SHA-256), not kept, and the recording says so (default 16777216; 0: keep all)",
     &Options::record_max_output},
    {"record-max-age", "AGE",
     "recordings not written to for longer than this are removed, once a minute: a number with s, m, h or d "
     "(default 0: kept for good)",
     &Options::record_max_age},
    {"robot-ca", "FILE",
     "CA of robots' client certificates: a robot must present one from it naming its machine id (SAN URI "
     "robot-pty:machine-id:ID); default: robots are not authenticated",
     &Options::robot_ca},
    {"operator-policy", "FILE",
     "YAML policy of who may do what on which robot (roles of rights on robots chosen by name, machine id or "
     "labels; re-read on SIGHUP); default: every authenticated operator may do everything",
     &Options::operator_policy},
    {"robot-labels", "FILE",
     "robots' labels, one 'PATTERN key=value ...' per line (PATTERN a glob on the machine id or name); shown "
     "by ListRobots and usable in the policy (re-read on SIGHUP)",
     &Options::robot_labels},
    {"audit-log", "FILE",
     "also write each operator call's audit entry to FILE as one JSON object per line (appended, mode 0600; "
     "reopened on SIGHUP, for log rotation)",
     &Options::audit_log},
    {"refusal-hold", "DURATION",
     "a refused robot's tunnel is held this long before the refusal is sent, so that robots which redial at "
     "once cost nothing (default 30s)",
     &Options::refusal_hold},
    {"keepalive-time", "DURATION", "HTTP/2 ping on robot connections after this long without a ping (default 30s)",
     &Options::keepalive_time},
    {"keepalive-timeout", "DURATION",
     "a robot that does not answer a ping within this is dropped, and until then another tunnel claiming its "
     "machine id without a certificate that proves it is refused (default 10s)",
     &Options::keepalive_timeout},
    {"liveness-check", "DURATION",
     "how long an idle robot has to answer the round trip that keeps its last-heard time true (default 3s); "
     "whether a robot is gone is decided by its connection's keep-alive pings alone",
     &Options::liveness_check},
    {"operator-stall", "DURATION",
     "a call whose operator reads nothing while its robot's answers wait this long is ended with "
     "RESOURCE_EXHAUSTED, and an operator that holds up a shared session's output this long is dropped from it "
     "(default 10s)",
     &Options::operator_stall},
    {"robot-stall", "DURATION",
     "a robot that takes nothing sent into its tunnel for this long has its tunnel ended (default 30s)",
     &Options::robot_stall},
    {"max-robots", "N", "robots registered and tunnels being admitted, in total (default 10000)", &Options::max_robots},
    {"max-robots-per-peer", "N", "robots registered from one IP address (default 1000)", &Options::max_robots_per_peer},
    {"max-identity-bytes", "N", "size of a robot's tunnel metadata, the services value included (default 16384)",
     &Options::max_identity_bytes},
    {"max-calls-per-robot", "N", "operator calls open to one robot at once (default 128)",
     &Options::max_calls_per_robot},
    {"max-calls-per-operator", "N",
     "calls open at once by one operator (its authenticated name; on an open loopback listener, its connection) "
     "(default 256)",
     &Options::max_calls_per_operator},
    {"max-calls-per-operator-robot", "N",
     "calls open at once by one operator to one robot (its share of --max-calls-per-robot, watches included), "
     "so that others always get in (default 32)",
     &Options::max_calls_per_operator_robot},
    {"call-buffer", "BYTES",
     "a robot's answers waiting for one operator's call (or one viewer of a shared session); a call that lets "
     "more pile up is ended with RESOURCE_EXHAUSTED, while the robot's tunnel is read on for its other calls "
     "(default 4194304)",
     &Options::call_buffer},
    {"call-buffer-total", "BYTES",
     "the answers waiting for all operators' calls together; over it, calls with more than 64 KiB waiting are "
     "ended as they get more (default 268435456)",
     &Options::call_buffer_total},
    {"auth-pace", "DURATION",
     "after a wrong operator token from an address, no credential from it is looked at for this long; the wait "
     "doubles with each further wrong one and a success ends it (default 100ms; 0ms: no pace)",
     &Options::auth_pace},
    {"auth-pace-max", "DURATION", "the longest such wait (default 10s)", &Options::auth_pace_max},
    {"config", "FILE", "INI file whose [gateway] section sets any of these options by name", &Options::config},
    {"registry", "URL",
     "robot registry shared by several gateways: redis://HOST:PORT[/DB], or rediss:// for TLS (default: memory, "
     "this gateway alone)",
     &Options::registry},
    {"registry-auth", "FILE",
     "the shared registry's credentials: lines 'user = NAME' (optional) and 'password = SECRET' (never on the "
     "command line)",
     &Options::registry_auth},
    {"registry-ca", "FILE", "CA of the shared registry's TLS certificate, for rediss:// (default: the system's)",
     &Options::registry_ca},
    {"max-fleet-robots", "N",
     "robots of other gateways this gateway keeps track of; more mark the fleet partial (default 100000)",
     &Options::max_fleet_robots},
    {"peer-listen", "ADDR",
     "address other gateways call to reach this gateway's robots (mutual TLS; needed "
     "with --registry redis://...)",
     &Options::peer_listen},
    {"peer-advertise", "ADDR",
     "address other gateways dial for --peer-listen (default: the bound --peer-listen "
     "address); its host must be named by --cert",
     &Options::peer_advertise},
    {"peer-ca", "FILE", "CA that other gateways' certificates chain to (needed with --peer-listen)", &Options::peer_ca},
    {"enrol-ca-cert", "FILE",
     "CA certificate that signs robots' certificates for join tokens (robot-pty-enrol); give it in --robot-ca too",
     &Options::enrol_ca_cert},
    {"enrol-ca-key", "FILE", "private key of --enrol-ca-cert (mode 0600)", &Options::enrol_ca_key},
    {"enrol-lifetime", "DURATION", "lifetime of the certificates enrolment signs (default 30d)",
     &Options::enrol_lifetime},
    {"enrol-pace", "DURATION",
     "a refused enrolment is answered this long after it started, and attempts from one address wait for each "
     "other (default 1s)",
     &Options::enrol_pace},
    {"state-dir", "DIR",
     "where a gateway without --registry redis://... keeps join tokens (digests only) and the revocation list",
     &Options::state_dir},
    {"peer-names", "NAMES",
     "the names (DNS names of their certificates) of the fleet's gateways, comma-separated: only these may own "
     "robots in the shared registry or call the peer listener (default: any holder of a certificate from --peer-ca)",
     &Options::peer_names},
    {"web-listen", "ADDR",
     "serve the browser pages (robots, terminals, recordings) over HTTPS with --cert on HOST:PORT; operators sign "
     "in with an --operator-tokens token or an --operator-ca certificate (default: off)",
     &Options::web_listen},
});

// Options that take no value (or =true / =false).
struct Switch {
  const char* name;
  const char* help;
  bool Options::*field;
};
constexpr std::array<Switch, 3> kSwitches{{
    {"operator-auth", "require operator authentication on a loopback listener too (always required elsewhere)",
     &Options::operator_auth},
    {"record-input", "recordings also hold what operators type (off: typed passwords would be stored)",
     &Options::record_input},
    {"record-required",
     "a session that cannot be recorded (a full disk) does not go on: its operators are let go with UNAVAILABLE "
     "until a new recording can be made (off: it goes on unrecorded, and the audit says so)",
     &Options::record_required},
}};

const Switch* FindSwitch(std::string_view name) {
  for (const auto& f : kSwitches) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

const Flag* FindFlag(std::string_view name) {
  for (const auto& f : kFlags) {
    if (name == f.name) return &f;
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

}  // namespace

std::string Usage(std::string_view program) {
  std::string out = "Usage: ";
  out += program;
  out += " [options]\n\nAccepts robots' reverse tunnels and forwards operators' calls into them.\n\nOptions:\n";
  for (const auto& f : kFlags) {
    out += "  --";
    out += f.name;
    out += " ";
    out += f.arg;
    out += "\n      ";
    out += f.help;
    out += "\n";
  }
  for (const auto& f : kSwitches) {
    out += "  --";
    out += f.name;
    out += "\n      ";
    out += f.help;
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
  std::set<std::string> set;  // options given on the command line
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view s = args[i];
    if (s == "--") {
      if (i + 1 < args.size()) return fail("unexpected argument '" + args[i + 1] + "'");
      break;
    }
    if (s.size() < 2 || s[0] != '-') return fail("unexpected argument '" + args[i] + "'");
    std::string_view name = s.substr(s[1] == '-' ? 2 : 1);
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
    if (const Switch* sw = FindSwitch(name)) {
      bool on = true;
      if (has_value && !ParseBool(value, &on)) {
        return fail("--" + std::string(name) + " takes true or false, not '" + std::string(value) + "'");
      }
      cl.options.*(sw->field) = on;
      set.insert(sw->name);
      continue;
    }
    const Flag* flag = FindFlag(name);
    if (flag == nullptr) return fail("unknown option '" + std::string(s) + "'");
    if (!has_value) {
      if (i + 1 == args.size()) return fail("option --" + std::string(name) + " needs a value");
      value = args[++i];
    }
    cl.options.*(flag->field) = std::string(value);
    set.insert(flag->name);
  }

  if (!cl.options.config.empty()) {
    conf::IniFile ini;
    if (rpc::Error err = conf::LoadIni(cl.options.config, &ini)) return fail("config: " + err.Text());
    if (const conf::IniSection* sec = ini.Find("gateway")) {
      for (const auto& [key, value] : *sec) {
        if (const Switch* sw = FindSwitch(key)) {
          bool on = false;
          if (!ParseBool(value, &on)) return fail("config: " + key + " takes true or false");
          if (!set.contains(key)) cl.options.*(sw->field) = on;
          continue;
        }
        const Flag* flag = FindFlag(key);
        if (flag == nullptr || key == "config") {
          return fail("config " + cl.options.config + ": unknown key '" + key + "' in [gateway]");
        }
        if (!set.contains(key)) cl.options.*(flag->field) = value;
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
  if (o.robot_listen.empty()) return rpc::Error::Plain("--robot-listen is empty");
  if (o.operator_listen.empty()) return rpc::Error::Plain("--operator-listen is empty");
  if (rpc::Error err = CheckListenAddress("--robot-listen", o.robot_listen)) return err;
  if (rpc::Error err = CheckListenAddress("--operator-listen", o.operator_listen)) return err;
  if (!o.peer_listen.empty()) {
    if (rpc::Error err = CheckListenAddress("--peer-listen", o.peer_listen)) return err;
  }
  if (!o.web_listen.empty()) {
    if (rpc::Error err = CheckListenAddress("--web-listen", o.web_listen)) return err;
    if (!IsLoopbackAddress(o.web_listen) && o.operator_ca.empty() && o.operator_tokens.empty()) {
      return rpc::Error::Plain("--web-listen " + o.web_listen +
                               " is not a loopback address: browsers must sign in there; give --operator-tokens "
                               "FILE or --operator-ca FILE");
    }
  }
  Settings settings;
  if (rpc::Error err = ParseSettings(o, &settings)) return err;
  if (OperatorAuthRequired(o) && o.operator_ca.empty() && o.operator_tokens.empty()) {
    if (!IsLoopbackAddress(o.operator_listen)) {
      return rpc::Error::Plain("operator listener " + o.operator_listen +
                               " is not a loopback address: operators must authenticate there; give "
                               "--operator-ca FILE (client certificates) or --operator-tokens FILE (bearer tokens)");
    }
    return rpc::Error::Plain("--operator-auth needs --operator-ca FILE or --operator-tokens FILE");
  }
  if (!o.registry.empty() && o.registry != "memory") {
    if (!o.registry.starts_with("redis://") && !o.registry.starts_with("rediss://")) {
      return rpc::Error::Plain("--registry takes memory, redis://HOST:PORT[/DB] or rediss://HOST:PORT[/DB]");
    }
    if (o.peer_listen.empty()) {
      return rpc::Error::Plain("--registry " + o.registry +
                               " needs --peer-listen ADDR: other gateways pass "
                               "calls for this gateway's robots there");
    }
  }
  if ((o.registry.empty() || o.registry == "memory") &&
      (!o.registry_auth.empty() || !o.registry_ca.empty() || !o.peer_names.empty())) {
    return rpc::Error::Plain("--registry-auth, --registry-ca and --peer-names need a shared --registry redis[s]://...");
  }
  if (!o.peer_listen.empty()) {
    if (o.registry.empty() || o.registry == "memory") {
      return rpc::Error::Plain("--peer-listen needs a shared --registry redis://HOST:PORT[/DB]");
    }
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

namespace {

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

}  // namespace

rpc::Error ParseSettings(const Options& o, Settings* out) {
  struct Duration {
    const char* name;
    const std::string& text;
    std::chrono::milliseconds* field;
  };
  for (const Duration& d : {Duration{"refusal-hold", o.refusal_hold, &out->refusal_hold},
                            Duration{"keepalive-time", o.keepalive_time, &out->keepalive_time},
                            Duration{"keepalive-timeout", o.keepalive_timeout, &out->keepalive_timeout},
                            Duration{"liveness-check", o.liveness_check, &out->liveness_check},
                            Duration{"operator-stall", o.operator_stall, &out->operator_stall},
                            Duration{"robot-stall", o.robot_stall, &out->robot_stall},
                            Duration{"auth-pace-max", o.auth_pace_max, &out->auth_pace_max}}) {
    if (!ParseDuration(d.text, d.field) || d.field->count() == 0) {
      return rpc::Error::Plain(std::string("--") + d.name + " '" + d.text +
                               "' is not a duration above zero (like 500ms, 30s or 2m)");
    }
  }
  // Zero turns the pace off (for tests, or behind a front end that paces).
  if (!ParseDuration(o.auth_pace, &out->auth_pace)) {
    return rpc::Error::Plain("--auth-pace '" + o.auth_pace + "' is not a duration (like 100ms, 1s; 0ms: no pace)");
  }
  struct Count {
    const char* name;
    const std::string& text;
    size_t* field;
  };
  for (const Count& c :
       {Count{"max-robots", o.max_robots, &out->max_robots},
        Count{"max-robots-per-peer", o.max_robots_per_peer, &out->max_robots_per_peer},
        Count{"max-identity-bytes", o.max_identity_bytes, &out->max_identity_bytes},
        Count{"max-calls-per-robot", o.max_calls_per_robot, &out->max_calls_per_robot},
        Count{"max-calls-per-operator", o.max_calls_per_operator, &out->max_calls_per_operator},
        Count{"max-calls-per-operator-robot", o.max_calls_per_operator_robot, &out->max_calls_per_operator_robot},
        Count{"call-buffer", o.call_buffer, &out->call_buffer},
        Count{"call-buffer-total", o.call_buffer_total, &out->call_buffer_total},
        Count{"max-fleet-robots", o.max_fleet_robots, &out->max_fleet_robots}}) {
    if (!ParseCount(c.text, c.field) || *c.field == 0) {
      return rpc::Error::Plain(std::string("--") + c.name + " '" + c.text + "' is not a whole number above zero");
    }
  }
  {
    size_t n = 0;
    if (!ParseCount(o.record_max_bytes, &n)) {
      return rpc::Error::Plain("--record-max-bytes '" + o.record_max_bytes + "' is not a whole number of bytes");
    }
    out->record_max_bytes = n;
    if (!ParseCount(o.record_max_output, &n)) {
      return rpc::Error::Plain("--record-max-output '" + o.record_max_output + "' is not a whole number of bytes");
    }
    out->record_max_output = n;
    std::string_view age = o.record_max_age;
    uint64_t unit = 1;
    if (age != "0" && !age.empty()) {
      const char u = age.back();
      unit = u == 's' ? 1 : u == 'm' ? 60 : u == 'h' ? 3600 : u == 'd' ? 86400 : 0;
      age.remove_suffix(1);
    }
    if (unit == 0 || !ParseCount(age, &n) || n > 100000000) {
      return rpc::Error::Plain("--record-max-age '" + o.record_max_age + "' is not an age (like 12h or 30d, or 0)");
    }
    out->record_max_age = std::chrono::seconds(n * unit);
  }
  for (const Count& c : {Count{"scrollback", o.scrollback, &out->scrollback},
                         Count{"scrollback-total", o.scrollback_total, &out->scrollback_total}}) {
    if (!ParseCount(c.text, c.field)) {
      return rpc::Error::Plain(std::string("--") + c.name + " '" + c.text + "' is not a whole number of bytes");
    }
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
