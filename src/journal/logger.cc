#include "journal/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "sys/file.h"

namespace rpa::journal {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "unknown";
}

rpc::Error FdWriter::Write(std::string_view bytes) {
  if (int errnum = sys::WriteAll(fd_, bytes, /*wait_for_room=*/false))
    return rpc::Error::Errno(fmt::format("write fd {}", fd_), errnum);
  return {};
}

namespace {

// Standard error without buffering, for the logger's own complaints.
// A failure there has nowhere to go.
void complain(const std::string& text) { (void)FdWriter(STDERR_FILENO).Write(text); }

class PlainFormatter : public Formatter {
 public:
  rpc::Error Format(const Entry& e, std::string* line) override {
    *line = fmt::format("{} {}\n", LevelName(e.level), e.message);
    return {};
  }
};

}  // namespace

void EntryWithFields::Log(Level level, std::string message) const {
  logger_->LogEntry(level, std::move(message), fields_);
}

StructuredLogger::StructuredLogger()
    : out_(std::make_shared<FdWriter>(STDERR_FILENO)), formatter_(std::make_shared<PlainFormatter>()) {
  exit_ = [](int status) {
    std::fflush(nullptr);
    // No static destructors: other threads may still be logging or serving.
    ::_exit(status);
  };
}

void StructuredLogger::SetOutput(std::shared_ptr<Writer> out) {
  sync::MutexLock lock(mu_);
  out_ = std::move(out);
}

void StructuredLogger::SetFormatter(std::shared_ptr<Formatter> formatter) {
  sync::MutexLock lock(mu_);
  formatter_ = std::move(formatter);
}

void StructuredLogger::AddHook(std::shared_ptr<Hook> hook) {
  sync::MutexLock lock(mu_);
  for (Level l : hook->Levels()) hooks_[static_cast<int>(l)].push_back(hook);
}

void StructuredLogger::Exit(int status) {
  if (exit_) exit_(status);
  std::fflush(nullptr);
  ::_exit(status);
}

void StructuredLogger::LogEntry(Level level, std::string message, Fields fields) {
  if (IsLevelEnabled(level)) {
    Entry entry{level, std::move(message), std::move(fields), std::chrono::system_clock::now()};

    std::vector<std::shared_ptr<Hook>> hooks;
    {
      sync::MutexLock lock(mu_);
      auto it = hooks_.find(static_cast<int>(level));
      if (it != hooks_.end()) hooks = it->second;
    }
    for (const auto& hook : hooks) {
      if (rpc::Error err = hook->Fire(entry)) {
        complain(fmt::format("Failed to fire hook: {}\n", err.Text()));
        break;
      }
    }

    sync::MutexLock lock(mu_);
    std::string line;
    if (rpc::Error err = formatter_->Format(entry, &line)) {
      complain(fmt::format("Failed to obtain reader, {}\n", err.Text()));
    } else if (rpc::Error err = out_->Write(line)) {
      complain(fmt::format("Failed to write to log, {}\n", err.Text()));
    }
  }
  if (level == Level::kFatal) Exit(1);
  if (level == Level::kPanic) Exit(2);
}

}  // namespace rpa::journal
