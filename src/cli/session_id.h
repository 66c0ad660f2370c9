#pragma once
// Session identifiers as the operator types and reads them: the 16 raw
// bytes of the wire, the 36-character lower-case UUID text, and the match of
// a typed prefix against the sessions a robot has. Pure functions.

#include <string>
#include <string_view>
#include <vector>

namespace rpa::cli {

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" for 16 bytes; any other length is
// shown as lower-case hex of what there is (a robot's bad id stays readable).
std::string SessionIdText(std::string_view raw);

struct SessionMatch {
  std::string id;     // the raw 16 bytes of the one session matched
  std::string error;  // empty on a match
};

// Finds the one session among `ids` (raw bytes) whose text form starts with
// `prefix`. Case and dashes in the prefix do not matter. Errors: a prefix
// with other characters than hex digits and dashes, no match, more than one.
SessionMatch MatchSessionPrefix(const std::vector<std::string>& ids, std::string_view prefix);

// The prefix shown in the reattach hint: the first 8 hex digits.
std::string ShortSessionId(std::string_view raw);

}  // namespace rpa::cli
