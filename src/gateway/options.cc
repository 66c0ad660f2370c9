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

constexpr std::array<Flag, 14> kFlags{{
    {"robot-listen", "ADDR", "address robots dial (default 0.0.0.0:8443)", &Options::robot_listen},
    {"cert", "FILE", "PEM certificate chain of this gateway (required)", &Options::cert},
    {"key", "FILE", "PEM private key of that certificate (required)", &Options::key},
    {"operator-listen", "ADDR",
     "address operators call (default 127.0.0.1:9000); any address other than loopback requires TLS and "
     "--operator-ca or --operator-tokens",
     &Options::operator_listen},
    {"robot-allow", "FILE",
     "machine ids allowed to register, one per line, '#' comments (default: any robot)", &Options::robot_allow},
    {"operator-ca", "FILE", "CA whose client certificates authenticate operators (mutual TLS)",
     &Options::operator_ca},
    {"operator-tokens", "FILE",
     "bearer tokens for operators, one 'NAME TOKEN' or 'TOKEN' per line, sent as 'authorization: Bearer TOKEN'",
     &Options::operator_tokens},
    {"stall-timeout", "SECONDS",
     "an operator that holds up a shared session's output this long (it stopped reading) is dropped from it "
     "(default 10)",
     &Options::stall_timeout},
    {"record-dir", "DIR",
     "record every shared session as an asciinema cast file DIR/<robot>/<session>-<start>.cast (mode 0600)",
     &Options::record_dir},
    {"config", "FILE", "INI file whose [gateway] section sets any of these options by name", &Options::config},
    {"registry", "URL",
     "robot registry shared by several gateways: redis://HOST:PORT[/DB] (default: memory, this gateway alone)",
     &Options::registry},
    {"peer-listen", "ADDR", "address other gateways call to reach this gateway's robots (mutual TLS; needed "
     "with --registry redis://...)", &Options::peer_listen},
    {"peer-advertise", "ADDR", "address other gateways dial for --peer-listen (default: the bound --peer-listen "
     "address); its host must be named by --cert", &Options::peer_advertise},
    {"peer-ca", "FILE", "CA that other gateways' certificates chain to (needed with --peer-listen)",
     &Options::peer_ca},
}};

// Options that take no value (or =true / =false).
struct Switch {
  const char* name;
  const char* help;
  bool Options::*field;
};
constexpr std::array<Switch, 2> kSwitches{{
    {"operator-auth", "require operator authentication on a loopback listener too (always required elsewhere)",
     &Options::operator_auth},
    {"record-input", "recordings also hold what operators type (off: typed passwords would be stored)",
     &Options::record_input},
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

bool ParseStallTimeout(const std::string& text, std::chrono::milliseconds* out) {
  double secs = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, secs, std::chars_format::fixed);
  if (text.empty() || text[0] == '-' || ec != std::errc() || ptr != end || !(secs > 0) || secs > 86400) return false;
  *out = std::max(std::chrono::milliseconds(1), std::chrono::milliseconds(static_cast<int64_t>(secs * 1000)));
  return true;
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
  std::chrono::milliseconds stall;
  if (!ParseStallTimeout(o.stall_timeout, &stall)) {
    return rpc::Error::Plain("--stall-timeout takes a number of seconds above 0, not '" + o.stall_timeout + "'");
  }
  if (OperatorAuthRequired(o) && o.operator_ca.empty() && o.operator_tokens.empty()) {
    if (!IsLoopbackAddress(o.operator_listen)) {
      return rpc::Error::Plain("operator listener " + o.operator_listen +
                               " is not a loopback address: operators must authenticate there; give "
                               "--operator-ca FILE (client certificates) or --operator-tokens FILE (bearer tokens)");
    }
    return rpc::Error::Plain("--operator-auth needs --operator-ca FILE or --operator-tokens FILE");
  }
  if (!o.registry.empty() && o.registry != "memory") {
    if (!o.registry.starts_with("redis://")) {
      return rpc::Error::Plain("--registry takes memory or redis://HOST:PORT[/DB]");
    }
    if (o.peer_listen.empty()) {
      return rpc::Error::Plain("--registry " + o.registry + " needs --peer-listen ADDR: other gateways pass "
                               "calls for this gateway's robots there");
    }
  }
  if (!o.peer_listen.empty()) {
    if (o.registry.empty() || o.registry == "memory") {
      return rpc::Error::Plain("--peer-listen needs a shared --registry redis://HOST:PORT[/DB]");
    }
    if (o.peer_ca.empty()) {
      return rpc::Error::Plain("--peer-listen needs --peer-ca FILE: peers must present a certificate it issued");
    }
    const bool wildcard = o.peer_listen.starts_with("0.0.0.0:") || o.peer_listen.starts_with("[::]:") ||
                          o.peer_listen.starts_with(":");
    if (wildcard && o.peer_advertise.empty()) {
      return rpc::Error::Plain("--peer-listen " + o.peer_listen +
                               " is a wildcard: give --peer-advertise HOST:PORT, the address other gateways dial");
    }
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
