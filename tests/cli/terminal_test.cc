// What leaving an attach switches back off in the operator's terminal.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/terminal.h"

namespace rpa::cli {
namespace {

TEST(TerminalModes, ResetsWhatWasSwitchedOnAndNothingElse) {
  struct Case {
    std::string name;
    std::vector<std::string> writes;  // as they arrive, split anywhere
    std::string reset;
  };
  const std::vector<Case> cases = {
      {"plain prompt", {"$ ls\r\nfile\r\n"}, ""},
      {"prompt without newline", {"\033[01;32mroot\033[00m$ "}, "\r\n"},
      {"colour left on", {"\033[31mred"}, "\033[0m\r\n"},
      {"vim",
       {"\033[?1049h\033[?1h\033=\033[?2004h\033[?1000;1006h\033[?2", "5l text"},
       "\033[?1049l\033[?1l\033[?2004l\033[?1000l\033[?1006l\033[?25h\033>\r\n"},
      {"vim that left cleanly", {"\033[?1049h\033[?1h\033=", "\033[?1l\033>\033[?1049l$ ", "\n"}, ""},
      {"split escape", {"\033", "[", "?", "2004", "h", "\n"}, "\033[?2004l\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalModes m;
    for (const auto& w : c.writes) m.Feed(w);
    EXPECT_EQ(m.Reset(), c.reset);
  }
}

}  // namespace
}  // namespace rpa::cli
