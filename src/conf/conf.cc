#include "conf/conf.h"
#include "sys/file.h"

#include <unistd.h>

#include <fmt/format.h>

#include "log/log.h"

namespace rpa::conf {
namespace {

// Each field of TunnelConf by its name, letter for letter.
rpc::Error mapSection(const IniSection& section, TunnelConf* record) {
  if (auto it = section.find("Host"); it != section.end()) record->Host = it->second;
  return {};
}

std::string dumpString(std::string_view s) {
  if (s.empty()) return "(string) \"\"";
  return fmt::format("(string) (len={}) {}", s.size(), Quote(s));
}

}  // namespace

Config& GetConfig() {
  // Made before first use and never destroyed: other threads read it until
  // the process ends.
  static Config* config = new Config();
  return *config;
}

void mapTo(const IniFile& file, std::string_view section, TunnelConf* record) {
  static const IniSection kEmpty;
  const IniSection* s = file.Find(section);
  if (rpc::Error err = mapSection(s != nullptr ? *s : kEmpty, record)) {
    log::Fatalf("ErrorCode: %d, Cfg.MapTo %s err: %v", kErrConfig, section, err);
  }
}

std::string Dump(const Config& c) {
  return fmt::format(
      "(*conf.Config)({})({{\n"
      " filePath: {},\n"
      " Tunnel: (*conf.TunnelConf)({})({{\n"
      "  Host: {}\n"
      " }})\n"
      "}})\n",
      fmt::ptr(&c), dumpString(c.filePath), fmt::ptr(c.Tunnel.get()), dumpString(c.Tunnel->Host));
}

void SetConfig(std::string_view path) {
  Config& config = GetConfig();
  config.filePath = std::string(path);
  log::Infof("Use config file %s", path);

  IniFile file;
  if (rpc::Error err = LoadIni(config.filePath, &file)) {
    log::Fatalf("ErrorCode: %d, config Setup, fail to parse '%s': %v", kErrConfig, path, err);
  }
  mapTo(file, "tunnel", config.Tunnel.get());

  (void)sys::WriteAll(STDOUT_FILENO, Dump(config));
}

}  // namespace rpa::conf
