#pragma once
// Test helper: run a command with a systemd journal of its own (in private
// mount and PID namespaces, see private-journal.sh next to this file) and
// read back what reached the journal.
//
//   rpa::testing::TempDir tmp;
//   auto run = rpa::testing::RunWithPrivateJournal({}, {agent, "-c", conf}, {}, 30s);
//   for (auto& e : run.Native()) ... e["MESSAGE"], e["PRIORITY"], e["CODE_FILE"]
//
// For a long-lived command: StartWithPrivateJournal(...), wait for output
// through proc(), then Finish(): SIGTERM to the script, which ends the
// command, writes the journal out, stops journald and exits.
//
// Needs root; PrivateJournalUsable() says why not otherwise (tests skip).

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/process.h"

namespace rpa::testing {

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file in the directory and returns its path.
  std::string Write(const std::string& name, std::string_view content) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);

// One journal entry as journalctl -o json shows it: field -> value. A binary
// value (a JSON array of bytes) is turned back into its bytes; a field that
// occurs several times keeps its last value.
using JournalEntry = std::map<std::string, std::string>;

std::vector<JournalEntry> ParseJournalJson(std::string_view text);

struct PrivateJournalOptions {
  std::vector<std::pair<std::string, std::string>> binds;  // file SRC bind-mounted over DST
  std::string hostname;                                    // non-empty: own UTS namespace
  bool journald = true;                                    // false: no journal at all
};

std::string PrivateJournalScript();
bool PrivateJournalUsable(std::string* why);

struct PrivateJournalRun {
  ProcessResult result;
  std::vector<JournalEntry> entries;  // everything, journald's own entries included
  // Entries sent over the native protocol, i.e. by the command, in order.
  std::vector<JournalEntry> Native() const;
};

class PrivateJournalProcess {
 public:
  PrivateJournalProcess(std::unique_ptr<Process> proc, std::unique_ptr<TempDir> dir, std::string out)
      : proc_(std::move(proc)), dir_(std::move(dir)), out_(std::move(out)) {}
  Process& proc() { return *proc_; }
  // SIGTERM (unless the command has ended already), then the results.
  PrivateJournalRun Finish(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The journal as it stands while the command runs (journalctl inside the
  // namespace, after a sync); empty when the namespace is gone. For polling
  // until an entry has arrived. `last`: only the last so many entries (0:
  // all), for a command that logs a lot.
  PrivateJournalRun Current(int last = 0);

 private:
  std::unique_ptr<Process> proc_;
  std::unique_ptr<TempDir> dir_;
  std::string out_;
};

std::unique_ptr<PrivateJournalProcess> StartWithPrivateJournal(const PrivateJournalOptions& options,
                                                               const std::vector<std::string>& command,
                                                               const ProcessOptions& processOptions = {});

PrivateJournalRun RunWithPrivateJournal(const PrivateJournalOptions& options, const std::vector<std::string>& command,
                                        const ProcessOptions& processOptions = {},
                                        std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace rpa::testing
