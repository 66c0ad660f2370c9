#pragma once
// Internal: the service's log lines go through the facade's Printf (info
// level, call site of the line below kept) and, when a tap is set, to it too.

#include <string_view>

#include "log/log.h"
#include "robotpty/robotpty.h"

namespace rpa::robotpty {

template <typename... A>
void ptyLogf(const PtySession::LogTap* tap, log::detail::FormatAt f, const A&... args) {
  log::Printf(f, args...);
  if (tap && *tap) (*tap)(log::detail::Format(f.format, {std::string_view(log::detail::ToText(args))...}));
}

}  // namespace rpa::robotpty
