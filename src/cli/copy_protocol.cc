#include "cli/copy_protocol.h"

#include <cstdio>

#include "cli/remote_shell.h"

namespace rpa::cli {
namespace {

std::string EndOfScript(const std::string& token) { return EndMarkerCommand(token, "0", false) + "\n"; }

std::string Octal(unsigned mode) {
  char b[8];
  std::snprintf(b, sizeof b, "%o", mode & 07777);
  return b;
}

// `cmd` run with its error text caught: "K" or "E <text>".
std::string CheckedCommand(const std::string& cmd) {
  return "if rpty_e=$( { " + cmd +
         "; } 2>&1); then printf 'K\\r'; else printf 'E %s\\r' \"$(printf %s \"$rpty_e\" | tr '\\r\\n' '  ')\"; fi\n";
}

// Digits of `base` (8 or 10) only, without overflow past `max`.
bool ParseNumber(std::string_view s, unsigned base, uint64_t max, uint64_t* out) {
  if (s.empty()) return false;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c >= static_cast<char>('0' + base)) return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (max - d) / base) return false;
    n = n * base + d;
  }
  *out = n;
  return true;
}

}  // namespace

std::string RemotePathWord(const std::string& path) {
  if (path == "~") return "\"$HOME\"";
  if (path.rfind("~/", 0) == 0) return "\"$HOME\"/" + ShellQuote(path.substr(2));
  return ShellQuote(path);
}

bool SafeListedName(const std::string& rel) {
  if (rel.empty() || rel.front() == '/') return false;
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    std::string part = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

std::string BaseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string JoinPath(const std::string& dir, const std::string& rel) {
  if (rel.empty()) return dir;
  if (!dir.empty() && dir.back() == '/') return dir + rel;
  return dir + "/" + rel;
}

std::string DownloadScript(const std::string& token, const std::string& path) {
  const std::string p = RemotePathWord(path);
  return "rpty_f=" + p + "\nif [ -d \"$rpty_f\" ]; then printf 'E %s is a directory (copy directories with -r)\\r' " +
         ShellQuote(path) +
         "\nelif [ -e \"$rpty_f\" ] && ! [ -r \"$rpty_f\" ]; then printf 'E %s: permission denied\\r' " +
         ShellQuote(path) +
         "\nelif rpty_m=$(LC_ALL=C stat -L -c '%a %s' -- \"$rpty_f\" 2>&1); then\n"
         // The hash covers the bytes sent, read once: a file that grows
         // meanwhile (a busy log) is copied as it was read.
         "  if [ -f \"$rpty_f\" ]; then printf 'F %s\\r' \"$rpty_m\"; exec 4>&1; rpty_h=$(head -c "
         "\"${rpty_m#* }\" -- \"$rpty_f\" 2>/dev/null | tee /dev/fd/4 | sha256sum); exec 4>&-; "
         "printf %s \"${rpty_h:0:64}\"; "
         "else printf 'E %s is not a regular file\\r' " +
         ShellQuote(path) +
         "; fi\n"
         "else printf 'E %s\\r' \"$(printf %s \"$rpty_m\" | tr '\\r\\n' '  ')\"; fi\n" +
         EndOfScript(token);
}

std::string UploadScript(const std::string& token, const std::string& dst, const std::string& name, unsigned mode) {
  const std::string d = dst.empty() ? "." : dst;
  char m[8];
  std::snprintf(m, sizeof m, "%o", mode & 0777);
  return "rpty_d=" + RemotePathWord(d) + "\nif [ -d \"$rpty_d\" ]; then rpty_d=\"${rpty_d%/}\"/" + ShellQuote(name) +
         "; fi\n"
         "if rpty_t=$(mktemp -- \"$(dirname -- \"$rpty_d\")/.$(basename -- \"$rpty_d\").rpty-XXXXXX\" 2>&1); then\n"
         "  trap 'rm -f -- \"$rpty_t\"; exit 129' HUP TERM\n"
         "  printf 'G\\r'\n  " +
         InputDecoder() +
         " > \"$rpty_t\"\n"
         "  rpty_h=$(sha256sum < \"$rpty_t\")\n"
         "  printf 'H %s\\r' \"${rpty_h:0:64}\"\n"
         // The client's word on it: K keeps the copy.
         "  rpty_n=$(head -c 10); rpty_a=$(head -c \"$rpty_n\" 2>/dev/null)\n"
         "  if [ \"$rpty_a\" = K ]; then\n"
         "    if rpty_e=$( { chmod " +
         m +
         " -- \"$rpty_t\" && mv -f -- \"$rpty_t\" \"$rpty_d\"; } 2>&1); then printf 'K\\r';\n"
         "    else rm -f -- \"$rpty_t\"; printf 'E %s\\r' \"$(printf %s \"$rpty_e\" | tr '\\r\\n' '  ')\"; fi\n"
         "  else rm -f -- \"$rpty_t\"; printf 'E the SHA-256 on the robot does not match what was sent; nothing "
         "written\\r'; fi\n"
         "  trap - HUP TERM\n"
         "else printf 'E %s\\r' \"$(printf %s \"$rpty_t\" | tr '\\r\\n' '  ')\"; fi\n" +
         EndOfScript(token);
}

std::string KindScript(const std::string& token, const std::string& path) {
  return "if [ -d " + RemotePathWord(path) + " ]; then printf 'D\\r'; else printf 'N\\r'; fi\n" + EndOfScript(token);
}

std::string ListingScript(const std::string& token, const std::string& path) {
  std::string p = path;
  if (!p.empty() && p.front() == '-') p = "./" + p;  // not an option of find
  return "rpty_r=" + RemotePathWord(p) +
         "\nif [ -d \"$rpty_r\" ]; then printf 'L\\r'\n"
         // find's listing to the terminal (fd 3) through a pipe (find writes
         // '?' for unprintable bytes on a terminal), its errors into rpty_e.
         "  { rpty_e=$( { LC_ALL=C find -H \"$rpty_r\" -printf '%y %m %P\\0' 2>&4 | cat >&3; exit "
         "\"${PIPESTATUS[0]}\"; } "
         "4>&1 )\n"
         "    rpty_st=$?; } 3>&1\n"
         "  [ \"$rpty_st\" = 0 ] || printf 'X %s\\0' \"$(printf %s \"$rpty_e\" | head -c 300 | tr '\\r\\n' '  ')\"\n"
         "else printf 'N\\r'; fi\n" +
         EndOfScript(token);
}

std::string CheckedScript(const std::string& token, const std::string& command) {
  return CheckedCommand(command) + EndOfScript(token);
}

std::string MakeDirsCommand(const std::string& top, const std::vector<TreeEntry>& tree) {
  std::string mk;
  for (const auto& e : tree) {
    if (e.type != 'd') continue;
    if (!mk.empty()) mk += " && ";
    mk += "mkdir -p -m 700 -- " + RemotePathWord(JoinPath(top, e.rel));
  }
  return mk;
}

std::string DirModesCommand(const std::string& top, const std::vector<TreeEntry>& tree) {
  std::string modes;
  for (const auto& e : tree) {
    if (e.type != 'd') continue;
    modes = "chmod " + Octal(e.mode) + " -- " + RemotePathWord(JoinPath(top, e.rel)) + (modes.empty() ? "" : " && ") +
            modes;
  }
  return modes;
}

Reply ParseReply(std::string_view line) {
  Reply r;
  r.line = std::string(line.substr(0, 80));
  if (line.size() == 1) {
    switch (line[0]) {
      case 'G':
        r.kind = Reply::Kind::kGo;
        break;
      case 'K':
        r.kind = Reply::Kind::kOk;
        break;
      case 'D':
        r.kind = Reply::Kind::kDirectory;
        break;
      case 'N':
        r.kind = Reply::Kind::kNoDirectory;
        break;
      case 'L':
        r.kind = Reply::Kind::kListing;
        break;
    }
    return r;
  }
  if (line.rfind("E ", 0) == 0) {
    r.kind = Reply::Kind::kError;
    r.text = std::string(line.substr(2));
  } else if (line.rfind("H ", 0) == 0) {
    r.kind = Reply::Kind::kHash;
    r.text = std::string(line.substr(2));
  } else if (line.rfind("F ", 0) == 0) {
    // "F <mode in octal> <size in decimal>", as stat -c '%a %s' writes them.
    const std::string_view rest = line.substr(2);
    const size_t sp = rest.find(' ');
    uint64_t mode = 0, size = 0;
    if (sp != std::string_view::npos && ParseNumber(rest.substr(0, sp), 8, 07777, &mode) &&
        ParseNumber(rest.substr(sp + 1), 10, UINT64_MAX, &size)) {
      r.kind = Reply::Kind::kFile;
      r.mode = static_cast<unsigned>(mode);
      r.size = size;
    }
  }
  return r;
}

rpc::Error ReplyError(const Reply& reply, const std::string& robot) {
  if (reply.kind == Reply::Kind::kError) return rpc::Error::Plain(robot + ": " + reply.text);
  return rpc::Error::Plain("unexpected answer from the robot: " + reply.line);
}

rpc::Error ParseListing(std::string_view all, const std::string& robot, const std::string& path,
                        std::vector<TreeEntry>* tree) {
  size_t at = 0;
  while (at < all.size()) {
    size_t nul = all.find('\0', at);
    if (nul == std::string::npos) return rpc::Error::Plain("the listing of " + path + " ended early");
    std::string rec(all.substr(at, nul - at));
    at = nul + 1;
    if (rec.rfind("X ", 0) == 0) return rpc::Error::Plain(robot + ": cannot list " + path + ": " + rec.substr(2));
    size_t sp = rec.find(' ', 2);
    uint64_t mode = 0;
    if (rec.size() < 4 || rec[1] != ' ' || sp == std::string::npos ||
        !ParseNumber(std::string_view(rec).substr(2, sp - 2), 8, UINT32_MAX, &mode))
      return rpc::Error::Plain("unexpected listing from the robot: " + rec.substr(0, 80));
    TreeEntry e{rec[0], static_cast<unsigned>(mode) & 07777, rec.substr(sp + 1)};
    if (tree->empty() ? !e.rel.empty() || e.type != 'd' : !SafeListedName(e.rel))
      return rpc::Error::Plain("unsafe name in the robot's listing: " + e.rel.substr(0, 80));
    tree->push_back(std::move(e));
  }
  if (tree->empty()) return rpc::Error::Plain("the listing of " + path + " is empty");
  return {};
}

}  // namespace rpa::cli
