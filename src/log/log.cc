// The facade binds to the journal logger once (SetupLogger) and stamps every
// entry with its caller's file and line.
#include "log/log.h"

#include <atomic>
#include <mutex>
#include <string>

#include "journal/journal.h"

namespace rpa::log {
namespace {

std::atomic<journal::Logger*> bound{nullptr};

// Entries logged before SetupLogger (only unit tests of other modules do
// that) go to standard error through a logger of their own, so that they
// neither reach the real journal nor fix the process's journal logger to
// "no journal" before start-up asks for it.
journal::Logger* unboundLogger() {
  static journal::Logger* fallback = [] {
    auto* l = new journal::Logger();
    l->setHook(false);
    return l;
  }();
  return fallback;
}

journal::Logger* logger() {
  journal::Logger* l = bound.load(std::memory_order_acquire);
  return l != nullptr ? l : unboundLogger();
}

journal::Fields callSite(detail::CallSite loc) {
  return {{"CODE_FILE", loc.file}, {"CODE_LINE", std::to_string(loc.line)}};
}

}  // namespace

void SetupLogger() {
  journal::Init(true);
  journal::Logger* expected = nullptr;
  bound.compare_exchange_strong(expected, journal::GetLogger(), std::memory_order_acq_rel);
}

void Setup(int /*level*/, bool /*report_caller*/) {
  // The journal logger keeps its own threshold (info) and records no caller:
  // the arguments are accepted for the caller's sake only.
  logger()->Log(journal::Level::kInfo, "Setup journal .. OK");
}

namespace detail {

void Emit(Level level, std::string message, CallSite loc) {
  logger()->WithFields(callSite(loc)).Log(static_cast<journal::Level>(level), std::move(message));
}

void EmitFields(Level level, std::string message, const std::map<std::string, std::string>& fields, CallSite loc) {
  journal::Fields all = callSite(loc);
  for (const auto& [k, v] : fields) all.emplace(k, v);
  logger()->WithFields(std::move(all)).Log(static_cast<journal::Level>(level), std::move(message));
}

void EmitFatal(std::string message, CallSite loc) {
  journal::Logger* l = logger();
  // Logging at fatal level runs the logger's exit action (status 1).
  l->WithFields(callSite(loc)).Log(journal::Level::kFatal, std::move(message));
  l->Exit(1);
}

std::string Format(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 == format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
    } else if (next != args.end()) {
      // Arguments arrive as text already: every verb prints that text.
      out += *next++;
    } else {
      out += "%!";
      out += verb;
      out += "(MISSING)";
    }
  }
  if (next != args.end()) {
    out += "%!(EXTRA ";
    for (bool first = true; next != args.end(); ++next, first = false) {
      if (!first) out += ", ";
      out += *next;
    }
    out += ')';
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
