// The facade binds to the journal logger once (SetupLogger) and stamps every
// entry with its caller's file and line.
#include "log/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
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

// The journal logger's line with the entry's time in front: "2027-01-01T04:20:21.042Z 3 [INFO] ...".
class StampedFormatter : public journal::Formatter {
 public:
  explicit StampedFormatter(std::shared_ptr<journal::CustomFormatter> line) : line_(std::move(line)) {}
  rpc::Error Format(const journal::Entry& entry, std::string* line) override {
    using namespace std::chrono;
    const std::time_t secs = system_clock::to_time_t(entry.time);
    const auto ms = duration_cast<milliseconds>(entry.time.time_since_epoch()).count() % 1000;
    std::tm utc{};
    ::gmtime_r(&secs, &utc);
    char stamp[40];
    const size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(stamp + n, sizeof stamp - n, ".%03dZ ", static_cast<int>(ms < 0 ? ms + 1000 : ms));
    *line = stamp + line_->FormatLine(entry);
    return {};
  }

 private:
  std::shared_ptr<journal::CustomFormatter> line_;
};

}  // namespace

void StampStderrLines() {
  journal::Logger* l = bound.load(std::memory_order_acquire);
  if (l == nullptr || l->journaled) return;
  l->SetFormatter(std::make_shared<StampedFormatter>(std::make_shared<journal::CustomFormatter>(l->counterHook)));
}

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
