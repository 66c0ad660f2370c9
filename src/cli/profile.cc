#include "cli/profile.h"

#include <ini.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace rpa::cli {
namespace {

struct Parsed {
  std::string default_profile;
  std::map<std::string, std::map<std::string, std::string>> sections;
  std::string error;
};

int OnEntry(void* user, const char* section, const char* name, const char* value) {
  auto* p = static_cast<Parsed*>(user);
  std::string s = section, n = name, v = value;
  if (s.empty()) {
    if (n != "default") {
      p->error = "\"" + n + "\" outside a [profile] section (only \"default\" goes there)";
      return 0;
    }
    p->default_profile = v;
    return 1;
  }
  static const char* const kKeys[] = {"gateway", "ca", "cert", "key", "token-file"};
  bool known = false;
  for (const char* k : kKeys) known = known || n == k;
  if (!known) {
    p->error = "unknown key \"" + n + "\" in [" + s + "] (gateway, ca, cert, key, token-file)";
    return 0;
  }
  p->sections[s][n] = v;
  return 1;
}

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// "~/x" from the home directory, a relative path from the file's directory.
std::string ResolvePath(const std::string& v, const std::string& base, const char* home) {
  if (v.rfind("~/", 0) == 0 && home != nullptr && *home != '\0') return std::string(home) + v.substr(1);
  if (!v.empty() && v[0] != '/') return base + "/" + v;
  return v;
}

}  // namespace

std::string ConfigPath(const char* xdgConfigHome, const char* home) {
  if (xdgConfigHome != nullptr && xdgConfigHome[0] == '/') return std::string(xdgConfigHome) + "/robot-pty/config";
  if (home != nullptr && *home != '\0') return std::string(home) + "/.config/robot-pty/config";
  return "";
}

rpc::Error ApplyProfile(const std::string& path, const char* envProfile, const char* home, Options* o) {
  std::string wanted = o->profile;
  if (wanted.empty() && envProfile != nullptr) wanted = envProfile;
  if (path.empty()) {
    if (!wanted.empty())
      return rpc::Error::Plain("profile \"" + wanted + "\" asked for, but there is no config file (HOME unset)");
    return {};
  }
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) {
    int e = errno;
    if (e == ENOENT && wanted.empty()) return {};
    return rpc::Error::Plain("config file " + path + ": " + std::strerror(e) +
                             (wanted.empty() ? "" : " (profile \"" + wanted + "\" asked for)"));
  }
  Parsed p;
  int line = ::ini_parse_file(f, OnEntry, &p);
  std::fclose(f);
  if (line != 0) {
    if (line < 0) return rpc::Error::Plain("config file " + path + ": cannot read it");
    return rpc::Error::Plain("config file " + path + " line " + std::to_string(line) + ": " +
                             (p.error.empty() ? "not INI (NAME = VALUE in [sections])" : p.error));
  }
  if (wanted.empty()) wanted = p.default_profile;
  if (wanted.empty()) return {};
  auto it = p.sections.find(wanted);
  if (it == p.sections.end()) {
    std::string names;
    for (const auto& [n, _] : p.sections) names += (names.empty() ? "" : ", ") + n;
    return rpc::Error::Plain("config file " + path + " has no profile \"" + wanted + "\"" +
                             (names.empty() ? "" : " (it has: " + names + ")"));
  }
  const auto& kv = it->second;
  const std::string base = DirOf(path);
  auto get = [&](const char* k) {
    auto f = kv.find(k);
    return f == kv.end() ? std::string() : f->second;
  };
  if (!o->gateway_set && !get("gateway").empty()) o->gateway = get("gateway");
  // Credentials come as a set: a command line naming any of them uses its own.
  bool flagsGiveTls = !o->ca_file.empty() || !o->cert_file.empty() || !o->key_file.empty();
  if (!flagsGiveTls) {
    if (!get("ca").empty()) o->ca_file = ResolvePath(get("ca"), base, home);
    if (!get("cert").empty()) o->cert_file = ResolvePath(get("cert"), base, home);
    if (!get("key").empty()) o->key_file = ResolvePath(get("key"), base, home);
  }
  if (o->token_file.empty() && !get("token-file").empty()) o->token_file = ResolvePath(get("token-file"), base, home);
  if (o->cert_file.empty() != o->key_file.empty())
    return rpc::Error::Plain("profile \"" + wanted + "\" in " + path + ": cert and key go together");
  o->profile = wanted;
  return {};
}

}  // namespace rpa::cli
