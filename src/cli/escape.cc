#include "cli/escape.h"

namespace rpa::cli {
namespace {
bool EndsLine(char c) { return c == '\r' || c == '\n'; }
}  // namespace

EscapeScanner::Result EscapeScanner::Feed(std::string_view in) {
  Result r;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (pending_tilde_) {
      pending_tilde_ = false;
      if (c == '.') {
        r.action = Action::kDetach;
        r.consumed = i + 1;
        return r;
      }
      if (c == '?') {
        // Still at the start of a line: "~." may follow the help.
        r.action = Action::kHelp;
        r.consumed = i + 1;
        return r;
      }
      if (c == '~') {
        r.send += '~';
        line_start_ = false;
        continue;
      }
      r.send += '~';
      r.send += c;
      line_start_ = EndsLine(c);
      continue;
    }
    if (line_start_ && c == '~') {
      pending_tilde_ = true;
      continue;
    }
    r.send += c;
    line_start_ = EndsLine(c);
  }
  r.consumed = in.size();
  return r;
}

std::string EscapeHelpText() {
  return "\r\nSupported escape sequences (after Enter):\r\n"
         "  ~.  detach; the session keeps running\r\n"
         "  ~~  send one ~\r\n"
         "  ~?  this help\r\n";
}

}  // namespace rpa::cli
