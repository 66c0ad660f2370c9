#pragma once
// The browser pages' files (web/ in the source tree, and the JavaScript
// libraries they use), embedded into the gateway at build time by
// cmake/EmbedAssets.cmake. Immutable; any thread.

#include <string_view>

namespace rpa::gateway::web {

struct Asset {
  std::string_view name;  // "term.js", "xterm.css", ...
  std::string_view content_type;
  std::string_view data;
};

// The asset of that name, or null.
const Asset* FindAsset(std::string_view name);

}  // namespace rpa::gateway::web
