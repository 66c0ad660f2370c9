// Provisional binding: lines on standard error until the journal logger lands.
#include "log/log.h"

#include <cstdio>
#include <cstdlib>

namespace rpa::log {

void SetupLogger() {}
void Setup(int, bool) {}

namespace detail {

void Emit(Level level, std::string message, const std::source_location& loc) {
  std::fprintf(stderr, "[%d] %s %s:%u\n", level, message.c_str(), loc.file_name(), loc.line());
}

void EmitFatal(std::string message, const std::source_location& loc) {
  Emit(kFatal, std::move(message), loc);
  std::exit(1);
}

std::string Format(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
    } else if (next != args.end()) {
      out += *next++;
    } else {
      out += "%!";
      out += verb;
      out += "(MISSING)";
    }
  }
  return out;
}

std::string Join(std::initializer_list<std::string_view> args) {
  std::string out;
  bool first = true;
  for (auto a : args) {
    if (!first) out += ' ';
    out += a;
    first = false;
  }
  return out;
}

}  // namespace detail
}  // namespace rpa::log
