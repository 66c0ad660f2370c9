// The escape keys of an attach (~ . detaches, ~ ? helps), scanned across
// separate reads of the keyboard.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "cli/escape.h"

namespace rpa::cli {
namespace {

// Feeds the chunks one after the other, as separate reads of the keyboard,
// and collects what would be sent and which actions fired.
struct Scan {
  std::string sent;
  std::string actions;       // 'D' detach, 'H' help
  std::string after_detach;  // input left unread after a detach
};

Scan ScanChunks(const std::vector<std::string>& chunks) {
  EscapeScanner s;
  Scan out;
  for (const auto& chunk : chunks) {
    std::string_view in = chunk;
    while (!in.empty()) {
      auto r = s.Feed(in);
      out.sent += r.send;
      in.remove_prefix(r.consumed);
      if (r.action == EscapeScanner::Action::kHelp) out.actions += 'H';
      if (r.action == EscapeScanner::Action::kDetach) {
        out.actions += 'D';
        out.after_detach = std::string(in);
        return out;
      }
    }
  }
  return out;
}

TEST(EscapeScanner, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string sent, actions, after_detach;
  };
  const std::vector<Case> cases = {
      {"plain text", {"ls -l\r"}, "ls -l\r", "", ""},
      {"detach as the first keys", {"~."}, "", "D", ""},
      {"detach after Enter", {"ls\r~."}, "ls\r", "D", ""},
      {"detach after newline", {"x\n~."}, "x\n", "D", ""},
      {"detach split across reads", {"ls\r", "~", "."}, "ls\r", "D", ""},
      {"tilde held across reads then plain", {"\r~", "x"}, "\r~x", "", ""},
      {"rest after detach stays unread", {"\r~.more"}, "\r", "D", "more"},
      {"tilde mid-line is plain", {"a~.b"}, "a~.b", "", ""},
      {"double tilde sends one", {"~~"}, "~", "", ""},
      {"double tilde then dot is not a detach", {"~~."}, "~.", "", ""},
      {"help keeps the line start", {"~?~."}, "", "HD", ""},
      {"tilde then Enter keeps line start", {"~\r~."}, "~\r", "D", ""},
      {"other byte after tilde", {"~a~."}, "~a~.", "", ""},
      {"control bytes pass", {"\x03\x04"}, "\x03\x04", "", ""},
      {"binary nul passes", {std::string("a\0b", 3)}, std::string("a\0b", 3), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scan s = ScanChunks(c.chunks);
    EXPECT_EQ(s.sent, c.sent);
    EXPECT_EQ(s.actions, c.actions);
    EXPECT_EQ(s.after_detach, c.after_detach);
  }
}

}  // namespace
}  // namespace rpa::cli
