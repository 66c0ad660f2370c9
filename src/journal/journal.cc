#include "journal/journal.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include <fmt/format.h>

namespace rpa::journal {

std::vector<Level> LogCounterHook::Levels() const { return {std::begin(kAllLevels), std::end(kAllLevels)}; }

rpc::Error LogCounterHook::Fire(const Entry& entry) {
  sync::MutexLock lock(mu);
  if (static_cast<int>(entry.level) <= static_cast<int>(Level::kInfo)) ++InfoLevelCount;
  return {};
}

int64_t LogCounterHook::Count() const {
  sync::MutexLock lock(mu);
  return InfoLevelCount;
}

std::string CustomFormatter::FormatLine(const Entry& entry) const {
  std::string level;
  if (entry.level == Level::kWarning) {
    level = "WARN";
  } else {
    level = LevelName(entry.level);
    for (char& c : level) c = static_cast<char>(c - 'a' + 'A');
  }
  int64_t n = counterHook->Count();
  auto file = entry.data.find("CODE_FILE");
  auto line = entry.data.find("CODE_LINE");
  if (file != entry.data.end() && line != entry.data.end()) {
    return fmt::format("{} [{}] {} {}:{}\n", n, level, entry.message, file->second, line->second);
  }
  return fmt::format("{} [{}] {}\n", n, level, entry.message);
}

rpc::Error CustomFormatter::Format(const Entry& entry, std::string* line) {
  *line = FormatLine(entry);
  return {};
}

void Logger::setHook(bool journal, const JournalClient& client) {
  counterHook = std::make_shared<LogCounterHook>();
  AddHook(counterHook);
  SetFormatter(std::make_shared<CustomFormatter>(counterHook));
  if (!journal) return;
  if (!client.Enabled()) {
    // Standard error is the last place to complain: a failure there has nowhere to go.
    (void)FdWriter(STDERR_FILENO).Write("Journal not available but user requests we log to it. Ignoring\n");
    return;
  }
  AddHook(std::make_shared<JournalHook>(counterHook, client));
  SetOutput(std::make_shared<DiscardWriter>());
  journaled = true;
}

namespace {
std::once_flag init_once;
std::atomic<Logger*> the_logger{nullptr};
}  // namespace

void Init(bool journal) {
  std::call_once(init_once, [journal] {
    // Lives for the whole process: threads may log while it exits.
    auto* logger = new Logger();
    logger->setHook(journal);
    the_logger.store(logger);
  });
}

Logger* GetLogger() {
  Logger* logger = the_logger.load();
  if (logger == nullptr) {
    // Standard error is the last place to complain: a failure there has nowhere to go.
    (void)FdWriter(STDERR_FILENO).Write("Not initialized before use. Please call Init() function first.\n");
    std::fflush(nullptr);
    ::_exit(1);
  }
  return logger;
}

}  // namespace rpa::journal
