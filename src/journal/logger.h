#pragma once
// The structured logger underneath the journal logger: numbered levels, an
// entry with a field set, hooks per level that run in the order they were
// added, a replaceable formatter and output stream, and an exit action for
// fatal entries.
//
// Threads: any thread may log at any time. `mu_` guards the output stream,
// the formatter and the hook table; it is held while a line is formatted and
// written (so lines never interleave) and while the hooks of a level are
// copied, but NOT while hooks fire: a hook may block (a journal send) or log
// itself without dead-locking the logger. The threshold is atomic.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/error.h"
#include "sync/sync.h"

namespace rpa::journal {

enum class Level : int { kPanic = 0, kFatal = 1, kError = 2, kWarning = 3, kInfo = 4, kDebug = 5, kTrace = 6 };

inline constexpr Level kAllLevels[] = {Level::kPanic, Level::kFatal, Level::kError, Level::kWarning,
                                       Level::kInfo,  Level::kDebug, Level::kTrace};

// "panic", "fatal", "error", "warning", "info", "debug", "trace"; "unknown"
// for any other number.
std::string_view LevelName(Level level);

// Field values are kept in their text form: every producer in this system
// hands over text already, and the journal wants text.
using Fields = std::map<std::string, std::string>;

struct Entry {
  Level level = Level::kInfo;
  std::string message;
  Fields data;
  std::chrono::system_clock::time_point time;
};

class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const = 0;
  // An error skips the hooks after this one for the entry.
  virtual rpc::Error Fire(const Entry& entry) = 0;
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual rpc::Error Format(const Entry& entry, std::string* line) = 0;
};

// The output stream. Write is called with the logger's lock held.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual rpc::Error Write(std::string_view bytes) = 0;
};

// Writes to a file descriptor it does not own, in as few write(2) calls as
// the kernel allows (one for a line that fits the pipe or terminal).
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  rpc::Error Write(std::string_view bytes) override;

 private:
  int fd_;
};

// Throws away everything written to it.
class DiscardWriter : public Writer {
 public:
  rpc::Error Write(std::string_view) override { return {}; }
};

class StructuredLogger;

// An entry under construction: a field set bound to a logger, logged later
// at any level. Cheap to make; the logger is not changed.
class EntryWithFields {
 public:
  EntryWithFields(StructuredLogger* logger, Fields fields) : logger_(logger), fields_(std::move(fields)) {}
  void Log(Level level, std::string message) const;

 private:
  StructuredLogger* logger_;
  Fields fields_;
};

class StructuredLogger {
 public:
  // Output standard error, a plain "LEVEL message" formatter, no hooks,
  // threshold info, exit action _exit() after flushing stdio.
  StructuredLogger();
  virtual ~StructuredLogger() = default;
  StructuredLogger(const StructuredLogger&) = delete;
  StructuredLogger& operator=(const StructuredLogger&) = delete;

  void SetOutput(std::shared_ptr<Writer> out) RPA_EXCLUDES(mu_);
  void SetFormatter(std::shared_ptr<Formatter> formatter) RPA_EXCLUDES(mu_);
  // Adds the hook to each level it reports, after the hooks already there.
  void AddHook(std::shared_ptr<Hook> hook) RPA_EXCLUDES(mu_);
  void SetLevel(Level level) { level_.store(static_cast<int>(level)); }
  Level GetLevel() const { return static_cast<Level>(level_.load()); }
  bool IsLevelEnabled(Level level) const { return static_cast<int>(level) <= level_.load(); }
  void SetExitFunc(std::function<void(int)> exit) { exit_ = std::move(exit); }
  void SetReportCaller(bool on) { report_caller_.store(on); }

  // Logs one entry without fields. A fatal entry ends the process with
  // status 1 through the exit action once it has been handled; a panic
  // entry ends it with status 2 (nothing here recovers from a panic).
  void Log(Level level, std::string message) { LogEntry(level, std::move(message), {}); }
  EntryWithFields WithFields(Fields fields) { return EntryWithFields(this, std::move(fields)); }

  void LogEntry(Level level, std::string message, Fields fields) RPA_EXCLUDES(mu_);
  // The exit action; only a test replaces it.
  [[noreturn]] void Exit(int status);

 private:
  mutable sync::Mutex mu_;
  std::shared_ptr<Writer> out_ RPA_GUARDED_BY(mu_);
  std::shared_ptr<Formatter> formatter_ RPA_GUARDED_BY(mu_);
  std::map<int, std::vector<std::shared_ptr<Hook>>> hooks_ RPA_GUARDED_BY(mu_);
  std::atomic<int> level_{static_cast<int>(Level::kInfo)};
  std::atomic<bool> report_caller_{false};
  std::function<void(int)> exit_;  // set before logging starts
};

}  // namespace rpa::journal
