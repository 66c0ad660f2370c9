#pragma once
// The journal logger: the one logger of the process. A structured logger
// with three pieces of its own: a counter that numbers entries at info level
// or more severe, the line format "N [LEVEL] message file:line\n", and, when
// the systemd journal is requested and reachable, a hook that sends every
// entry to the journal (the stream output is then discarded). Without the
// journal, lines go to standard error.
//
// Init() runs once per process (std::call_once); GetLogger() is valid after.
// Only the logging facade (src/log) calls them.
//
// Threads: any thread may log. The counter has its own lock `mu`; the
// increment (a hook, outside the logger's lock) and the formatter's read
// (inside it) each take it on their own, so a line may show a number that
// already includes other threads' entries. That is accepted: numbers are a
// rough order, not an identity.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "journal/client.h"
#include "journal/logger.h"
#include "sync/sync.h"

namespace rpa::journal {

// Counts the entries at info level or more severe that pass the hooks.
class LogCounterHook : public Hook {
 public:
  std::vector<Level> Levels() const override;
  rpc::Error Fire(const Entry& entry) override;
  int64_t Count() const;

 private:
  mutable sync::Mutex mu;
  int64_t InfoLevelCount RPA_GUARDED_BY(mu) = 0;  // only grows
};

// "%d [%s] %s %v:%v\n" with the count, the level (WARN for warning), the
// message and CODE_FILE:CODE_LINE; "%d [%s] %s\n" when either is missing.
class CustomFormatter : public Formatter {
 public:
  explicit CustomFormatter(std::shared_ptr<LogCounterHook> counter) : counterHook(std::move(counter)) {}
  rpc::Error Format(const Entry& entry, std::string* line) override;
  std::string FormatLine(const Entry& entry) const;

 private:
  std::shared_ptr<LogCounterHook> counterHook;
};

// Journal priority of a level: panic 0, fatal 2, error 3, warning 4, info 6,
// debug 7. Trace has none (the journal hook does not take trace entries).
const std::map<Level, int>& PriorityTable();

// Sends each entry to the journal: MESSAGE is the same line the stream
// would get (with its line feed), PRIORITY from the table, and the entry's
// fields with journal-style names.
class JournalHook : public Hook {
 public:
  JournalHook(std::shared_ptr<LogCounterHook> counter, const JournalClient& client = JournalClient::Default())
      : counterHook(std::move(counter)), client_(client) {}
  std::vector<Level> Levels() const override;
  rpc::Error Fire(const Entry& entry) override;

 private:
  std::shared_ptr<LogCounterHook> counterHook;
  const JournalClient& client_;
};

// A-Z, 0-9 and '_' stay; a-z become upper case; any other character
// (a multi-byte UTF-8 character counts as one) becomes one '_'.
std::string stringifyOp(char32_t c);
// stringifyOp over every character, then one leading '_' removed.
std::string stringifyKey(std::string_view key);
// Field set -> journal variables. Two names that map to the same key: the
// one that sorts last wins.
std::map<std::string, std::string> stringifyEntries(const Fields& fields);

// The journal logger: the structured logger plus the shared counter.
class Logger : public StructuredLogger {
 public:
  // Counter first, then the custom formatter; with `journal` requested and
  // reachable through `client`, the journal hook and a discarding output.
  // Reports "Journal not available but user requests we log to it. Ignoring"
  // on standard error when the journal is requested but not reachable.
  void setHook(bool journal, const JournalClient& client = JournalClient::Default());
  std::shared_ptr<LogCounterHook> counterHook;
  // Set by setHook when entries go to the journal (not to the stream).
  bool journaled = false;
};

// Creates the process's journal logger on the first call; later calls (any
// flag) do nothing. Concurrent callers wait until the first has finished.
void Init(bool journal);

// The journal logger. Before Init, reports "Not initialized before use.
// Please call Init() function first." on standard error and exits with 1.
Logger* GetLogger();

}  // namespace rpa::journal
