#pragma once
// The logging facade: the only door through which the system writes log
// entries. Every operation stamps its entry with the caller's file and line
// (fields CODE_FILE and CODE_LINE) and hands it to the journal logger at a
// fixed level.
//
//   Printf / Infof (format, args...)   info   printf-style: %s %d %v, %% a percent sign
//   PrintfFields (fields, format, ...) info   the same, with journal fields of the caller's
//   Println(args...)                   info   arguments joined with one blank
//   Errorln(args...)                   error  joined
//   Fatalf(format, args...)            fatal  formatted; then the process exits with status 1
//
// Arguments may be texts, numbers, booleans, rpc::Error values and anything
// with a `Text()` or `what()`.
//
// Thread-safety: every operation may be called from any thread once
// SetupLogger() has run. The facade holds no lock of its own; the binding is
// an atomic pointer written once. Entries logged before SetupLogger (unit
// tests of other modules) go to standard error without the journal.

#include <concepts>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>

namespace rpa::log {

// Initialises the journal logger with the journal requested and binds the
// facade to it. Later calls have no effect.
void SetupLogger();

// For the gateway: when entries go to standard error (no journal), each
// line from now on starts with the time it was logged, in ISO-8601 (UTC,
// milliseconds) and a blank; the journal keeps its own times, so its
// entries stay as they were. Call after SetupLogger, from one thread, before
// others log. The agent never calls it: its lines keep their fixed form.
void StampStderrLines();

// Writes the one entry without call site ("Setup <library> .. OK"). The
// arguments have no effect on what the system logs.
void Setup(int level, bool report_caller);

namespace detail {

// The file and line of a facade call, taken where the call is written. Built
// on the compiler's __builtin_FILE/__builtin_LINE rather than
// std::source_location, which clang before 15 cannot compile with
// libstdc++: the fuzzing and thread-safety builds use clang.
struct CallSite {
  static constexpr CallSite Here(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    return CallSite{file, line};
  }
  const char* file;
  unsigned line;
};

enum Level : int { kPanic = 0, kFatal = 1, kError = 2, kWarning = 3, kInfo = 4, kDebug = 5, kTrace = 6 };

// Hands one entry with call-site fields to the bound logger.
void Emit(Level level, std::string message, CallSite loc);
// The same with more fields (journal field names; the call site's win).
void EmitFields(Level level, std::string message, const std::map<std::string, std::string>& fields, CallSite loc);
[[noreturn]] void EmitFatal(std::string message, CallSite loc);

// printf-style formatting with the facade's verbs; arguments are already text.
std::string Format(std::string_view format, std::initializer_list<std::string_view> args);
// The arguments joined with exactly one blank between every two.
std::string Join(std::initializer_list<std::string_view> args);

template <typename T>
std::string ToText(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_integral_v<T> || std::is_floating_point_v<T>) {
    return std::to_string(v);
  } else if constexpr (requires { v.Text(); }) {
    return std::string(v.Text());
  } else if constexpr (requires { v.what(); }) {
    return std::string(v.what());
  } else {
    static_assert(sizeof(T) == 0, "no text form for this argument type");
  }
}

// A format text together with the call site of the facade call.
struct FormatAt {
  template <typename S>
  requires std::is_convertible_v<const S&, std::string_view> FormatAt(const S& f, CallSite l = CallSite::Here())
      : format(f), loc(l) {}
  std::string_view format;
  CallSite loc;
};

}  // namespace detail

template <typename... A>
void Printf(detail::FormatAt f, const A&... args) {
  detail::Emit(detail::kInfo, detail::Format(f.format, {std::string_view(detail::ToText(args))...}), f.loc);
}

// Printf whose entry also carries `fields` (NAME=value, names in capitals
// as the journal wants them), for entries that tools select by field.
template <typename... A>
void PrintfFields(const std::map<std::string, std::string>& fields, detail::FormatAt f, const A&... args) {
  detail::EmitFields(detail::kInfo, detail::Format(f.format, {std::string_view(detail::ToText(args))...}), fields,
                     f.loc);
}

template <typename... A>
void Infof(detail::FormatAt f, const A&... args) {
  detail::Emit(detail::kInfo, detail::Format(f.format, {std::string_view(detail::ToText(args))...}), f.loc);
}

template <typename... A>
[[noreturn]] void Fatalf(detail::FormatAt f, const A&... args) {
  detail::EmitFatal(detail::Format(f.format, {std::string_view(detail::ToText(args))...}), f.loc);
}

// Println(a, b, ...) and Errorln(a, b, ...): class templates so that the
// call site can follow the variadic arguments as a defaulted parameter.
template <typename... A>
struct Println {
  explicit Println(const A&... args, detail::CallSite loc = detail::CallSite::Here()) {
    detail::Emit(detail::kInfo, detail::Join({std::string_view(detail::ToText(args))...}), loc);
  }
};
template <typename... A>
Println(const A&...) -> Println<A...>;

template <typename... A>
struct Errorln {
  explicit Errorln(const A&... args, detail::CallSite loc = detail::CallSite::Here()) {
    detail::Emit(detail::kError, detail::Join({std::string_view(detail::ToText(args))...}), loc);
  }
};
template <typename... A>
Errorln(const A&...) -> Errorln<A...>;

}  // namespace rpa::log
