#pragma once
// The escape sequences of an interactive attach, as ssh has them: "~" typed
// at the start of a line (after Enter, or as the very first key) is held
// back and decides with the next key:
//   ~.  detach: end the attach, leave the session running
//   ~~  send one "~"
//   ~?  show the escape help
//   ~x  (anything else) send "~x"
// The scanner keeps its state between reads, so a sequence split across
// reads of the keyboard is still seen. Pure; used by the attach loop only.

#include <cstddef>
#include <string>
#include <string_view>

namespace rpa::cli {

class EscapeScanner {
 public:
  enum class Action { kNone, kDetach, kHelp };

  struct Result {
    std::string send;  // bytes for the remote terminal, in order
    Action action = Action::kNone;
    size_t consumed = 0;  // bytes of the input used; less than its size only after an action
  };

  // Scans `in` up to and including the first escape that asks for an action.
  // The caller sends `send`, acts, and feeds the rest (in.substr(consumed)).
  Result Feed(std::string_view in);

 private:
  bool line_start_ = true;      // the next byte begins a line
  bool pending_tilde_ = false;  // a "~" at the start of a line was held back
};

// The text shown for "~?"; lines end in "\r\n" since the terminal is raw.
std::string EscapeHelpText();

}  // namespace rpa::cli
