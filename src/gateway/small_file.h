#pragma once
// Reading the gateway's small settings files (policies, labels, lists,
// certificates): a whole file of at most 1 MiB, or an error naming the path.
// Any thread; no state.

#include <string>
#include <string_view>

#include "rpc/error.h"

namespace rpa::gateway {

// Reads a small settings file (at most 1 MiB).
rpc::Error ReadSmallFile(const std::string& path, std::string* out);

// Calls `fn(line_number, line)` for each line of `text` (numbered from 1,
// without its '\n'); the first error `fn` returns ends the walk.
template <class Fn>
rpc::Error ForEachLine(std::string_view text, Fn fn) {
  size_t n = 0;
  while (!text.empty()) {
    ++n;
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (rpc::Error err = fn(n, line)) return err;
  }
  return {};
}

}  // namespace rpa::gateway
