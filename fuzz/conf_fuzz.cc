// The start-up parsers on arbitrary input: the INI reader (ParseIni) and the
// command line (ParseCommandLine), both pure functions, and what SetConfig
// does with a file that reads: mapTo onto the record and the record's dump.
// The first byte picks the parser; the rest is the file text, or the
// arguments separated by NUL bytes.
//
// Properties beyond "no crash, no leak":
//   - the INI reader is deterministic and leaves its output alone on error;
//   - what it read, written back out as plain INI (values in double quotes),
//     reads back to the same sections, keys and values;
//   - mapTo takes the key "Host" of the section (exact case) and nothing
//     else, leaving the field alone without it; the dump is six lines and
//     shows the host quoted;
//   - section and key names are non-empty and carry no surrounding blanks;
//     keys hold no delimiter;
//   - Quote, used for the dump and for error excerpts, gives a quoted text
//     without raw control bytes, for any bytes;
//   - the command line either runs with a path taken from the arguments (or
//     the default), or exits 0 with the usage, or exits 2 with an error
//     followed by the usage.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "conf/conf.h"
#include "fuzz_input.h"

namespace {

using rpa::conf::IniFile;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
bool trimmed(std::string_view s) { return !s.empty() && !blank(s.front()) && !blank(s.back()); }

void checkQuote(std::string_view s) {
  const std::string q = rpa::conf::Quote(s);
  RPA_FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"', q);
  for (size_t i = 1; i + 1 < q.size(); ++i) {
    const auto c = static_cast<unsigned char>(q[i]);
    RPA_FUZZ_CHECK(c >= 0x20 && c != 0x7f, q);
    // Every inner double quote is escaped.
    if (c == '"') RPA_FUZZ_CHECK(q[i - 1] == '\\', q);
  }
}

// Writes the file back out in the simplest form the reader accepts.
std::string render(const IniFile& f) {
  std::string out;
  for (const auto& [name, keys] : f.sections) {
    out += "[" + name + "]\n";
    for (const auto& [k, v] : keys) out += k + " = \"" + v + "\"\n";
  }
  return out;
}

void checkMapTo(const IniFile& f, const std::string& section) {
  const std::string unset = "\x01unset";
  rpa::conf::TunnelConf rec{unset};
  rpa::conf::mapTo(f, section, &rec);
  std::string want = unset;
  if (auto s = f.sections.find(section); s != f.sections.end()) {
    if (auto k = s->second.find("Host"); k != s->second.end()) want = k->second;
  }
  RPA_FUZZ_CHECK(rec.Host == want, rpa::conf::Quote(section) + ": " + rpa::conf::Quote(rec.Host));

  rpa::conf::Config c;
  c.Tunnel->Host = rec.Host;
  const std::string dump = rpa::conf::Dump(c);
  RPA_FUZZ_CHECK(std::count(dump.begin(), dump.end(), '\n') == 6 && dump.ends_with("\n"), dump);
  const std::string hostLine = rec.Host.empty() ? "  Host: (string) \"\"\n"
                                                : "  Host: (string) (len=" + std::to_string(rec.Host.size()) + ") " +
                                                      rpa::conf::Quote(rec.Host) + "\n";
  RPA_FUZZ_CHECK(dump.find(hostLine) != std::string::npos, dump);
}

void fuzzIni(std::string_view text) {
  IniFile a;
  a.sections["untouched"]["k"] = "v";
  const IniFile before = a;
  rpa::rpc::Error err = rpa::conf::ParseIni(text, &a);

  IniFile again;
  rpa::rpc::Error err2 = rpa::conf::ParseIni(text, &again);
  RPA_FUZZ_CHECK(err.Text() == err2.Text(), "parse is not deterministic");
  if (err) {
    RPA_FUZZ_CHECK(!err.Text().empty());
    RPA_FUZZ_CHECK(a.sections == before.sections, "output changed on error");
    // The excerpt of an offending line is bounded, whatever the line.
    RPA_FUZZ_CHECK(err.Text().size() <= 400, err.Text());
    return;
  }
  RPA_FUZZ_CHECK(a.sections == again.sections, "parse is not deterministic");

  for (const auto& [name, keys] : a.sections) {
    RPA_FUZZ_CHECK(trimmed(name), rpa::conf::Quote(name));
    RPA_FUZZ_CHECK(name.find(']') == std::string::npos, rpa::conf::Quote(name));
    for (const auto& [k, v] : keys) {
      RPA_FUZZ_CHECK(trimmed(k), rpa::conf::Quote(k));
      RPA_FUZZ_CHECK(k.find_first_of("=:\n") == std::string::npos, rpa::conf::Quote(k));
      RPA_FUZZ_CHECK(v.find('\n') == std::string::npos, rpa::conf::Quote(v));
    }
  }

  checkMapTo(a, "tunnel");
  if (!a.sections.empty()) checkMapTo(a, a.sections.rbegin()->first);

  const std::string out = render(a);
  IniFile b;
  rpa::rpc::Error rerr = rpa::conf::ParseIni(out, &b);
  RPA_FUZZ_CHECK(!rerr, rerr.Text() + " in " + rpa::conf::Quote(out));
  RPA_FUZZ_CHECK(a.sections == b.sections, "written back, it reads differently: " + rpa::conf::Quote(out));
}

void fuzzCommandLine(std::string_view rest) {
  std::vector<std::string> args;
  while (!rest.empty() && args.size() < 64) {
    size_t nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
  }
  const std::string usage = rpa::conf::Usage("agent");
  const rpa::conf::CommandLine cl = rpa::conf::ParseCommandLine("agent", args);
  if (!cl.exit) {
    RPA_FUZZ_CHECK(cl.err.empty(), cl.err);
    bool fromArgs = cl.configPath == rpa::conf::kDefaultConfigPath;
    for (const auto& a : args) {
      if (a == cl.configPath || (a.size() > cl.configPath.size() && a.ends_with("=" + cl.configPath))) fromArgs = true;
    }
    RPA_FUZZ_CHECK(fromArgs, "path from nowhere: " + rpa::conf::Quote(cl.configPath));
    return;
  }
  if (cl.status == 0) {
    RPA_FUZZ_CHECK(cl.err == usage, cl.err);
    return;
  }
  RPA_FUZZ_CHECK(cl.status == 2, std::to_string(cl.status));
  RPA_FUZZ_CHECK(cl.err.size() > usage.size() && cl.err.ends_with("\n" + usage), cl.err);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rpa::fuzz::Input in(data, size);
  const uint8_t mode = in.U8();
  const std::string_view rest = in.Rest();
  switch (mode % 3) {
    case 0:
      fuzzIni(rest);
      break;
    case 1:
      fuzzCommandLine(rest);
      break;
    case 2:
      checkQuote(rest);
      break;
  }
  return 0;
}

namespace {

std::string args(std::initializer_list<std::string> as) {
  std::string out(1, '\x01');
  bool first = true;
  for (const auto& a : as) {
    if (!first) out += '\0';
    out += a;
    first = false;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> seeds() {
  return {
      {"ini_tunnel", std::string(1, '\0') + "[tunnel]\nHost =   gateway.example.org:8443  \n"},
      {"ini_dialect", std::string(1, '\0') +
                          "\xef\xbb\xbf; comment\r\n# another\ntop=level\n[ other ]\nkey: v # cut\n"
                          "q = \"a # kept\"\ns='single'\n[tunnel]\nhost = lower\nHost = 'x:1' ; c\nHOST=upper\n"},
      {"ini_errors", std::string(1, '\0') + "[tunnel\nHost=x\n"},
      {"ini_no_delim", std::string(1, '\0') + "[tunnel]\njust a line\n"},
      {"ini_empty_key", std::string(1, '\0') + "[a]\n= v\n[]\n"},
      {"args_c", args({"-c", "/etc/robot-pty/conf"})},
      {"args_forms", args({"--c=/x", "-c", "-dash", "rest", "-c", "ignored"})},
      {"args_help", args({"-help"})},
      {"args_undefined", args({"-x", "1"})},
      {"args_missing_value", args({"-c"})},
      {"args_double_dash", args({"--", "-c", "x"})},
      {"quote",
       std::string(1, '\x02') + "tab\there \"q\" \\ \x01 \x7f \xc3\xa9 \xe2\x80\xa8 \xff\xfe \xf4\x90\x80\x80"},
  };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rpa::fuzz::Init(seeds);
  return 0;
}
