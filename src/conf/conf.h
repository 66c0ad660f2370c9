#pragma once
// Start-up configuration: the command line (-c), the INI configuration file
// and the process's one configuration record.
//
// Everything here runs once on the start-up thread, before any other thread
// exists: ParseFlags, then (after the logging facade's SetupLogger)
// SetConfig. Afterwards the record is only read, by any thread, without a
// lock. Fatal conditions go through the logging facade's Fatalf (exit 1).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/error.h"

namespace rpa::conf {

using ErrorCode = uint32_t;
// The code at the head of every fatal configuration message.
inline constexpr ErrorCode kErrConfig = 101300007;

inline constexpr std::string_view kDefaultConfigPath = "./conf/conf";
// A configuration file is a few lines; anything bigger is refused rather
// than read into memory.
inline constexpr size_t kMaxConfigSize = 4u << 20;

// The section [tunnel].
struct TunnelConf {
  std::string Host;  // the tunnel server's gRPC dial target, passed on unchanged
};

class Config {
 public:
  // Never null.
  std::shared_ptr<TunnelConf> Tunnel = std::make_shared<TunnelConf>();
  const std::string& FilePath() const { return filePath; }

 private:
  friend void SetConfig(std::string_view path);
  friend std::string Dump(const Config& config);
  std::string filePath;
};

// The process's one configuration record: empty until SetConfig.
Config& GetConfig();

// ---- command line ----

// What the command line asks for: run with a configuration path, or exit
// with a status after printing `err` on standard error.
struct CommandLine {
  bool exit = false;
  int status = 0;
  std::string configPath = std::string(kDefaultConfigPath);
  std::string err;
};

// Parses the arguments after the program name the way Go's flag package
// does: "-c x", "-c=x", "--c x"; "--" ends the options; the first argument
// that is not an option ends parsing and it and the rest are ignored;
// -h/-help/--help print the usage (status 0); anything else undefined, or
// -c without a value, prints the error and the usage (status 2).
CommandLine ParseCommandLine(std::string_view program, const std::vector<std::string>& args);
std::string Usage(std::string_view program);
// ParseCommandLine on argv; prints and exits where it says so. Returns the
// configuration path.
std::string ParseFlags(int argc, char** argv);

// ---- configuration file ----

using IniSection = std::map<std::string, std::string>;

// A loaded INI file: sections by name, keys by name, both case-sensitive.
// Keys before the first section header land in the section "DEFAULT".
struct IniFile {
  std::map<std::string, IniSection> sections;
  const IniSection* Find(std::string_view name) const;
};

// The INI dialect: "[name]" headers (name trimmed); "key = value" or
// "key: value" (first '=' or ':' splits; key and value trimmed); whole-line
// comments starting with '#' or ';'; in a value, a '#' or ';' starts a
// comment unless the value is wholly enclosed in single or double quotes;
// surrounding quotes are removed; a later key overrides an earlier one; a
// UTF-8 byte-order mark and CR line ends are accepted. A line that is none
// of these is an error naming the line.
rpc::Error ParseIni(std::string_view text, IniFile* out);
// Reads the file (at most kMaxConfigSize bytes) and parses it. Error texts
// read like "open ./conf/conf: no such file or directory".
rpc::Error LoadIni(const std::string& path, IniFile* out);

// Maps the keys of one section onto the record by field name ("Host").
// A missing section or key leaves the field as it is. Ends the process on a
// mapping failure.
void mapTo(const IniFile& file, std::string_view section, TunnelConf* record);

// Stores the path, logs "Use config file %s", loads the file, maps the
// section "tunnel" onto the record and dumps the record on standard output.
// Ends the process (status 1) when the file cannot be loaded.
void SetConfig(std::string_view path);

// The record in the value dumper's layout (six lines, each ending in '\n').
std::string Dump(const Config& config);
// A text in double quotes with Go's backslash escapes (%q).
std::string Quote(std::string_view text);

}  // namespace rpa::conf
