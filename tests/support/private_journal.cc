#include "support/private_journal.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#ifndef RPA_TEST_SUPPORT_DIR
#error "RPA_TEST_SUPPORT_DIR must name tests/support"
#endif

namespace rpa::testing {

TempDir::TempDir() {
  char tmpl[] = "/tmp/rpa-test.XXXXXX";
  if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, std::string_view content) const {
  std::string p = path_ + "/" + name;
  std::ofstream(p, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
  return p;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<JournalEntry> ParseJournalJson(std::string_view text) {
  std::vector<JournalEntry> entries;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object()) continue;
    JournalEntry e;
    for (auto& [key, v] : j.items()) {
      auto text = [](const nlohmann::json& x) -> std::string {
        if (x.is_string()) return x.get<std::string>();
        if (x.is_array()) {  // binary value: an array of byte values
          std::string bytes;
          for (auto& b : x) {
            if (b.is_number_integer()) bytes += static_cast<char>(b.get<int>());
          }
          return bytes;
        }
        return x.dump();
      };
      // A repeated field is an array of its values (strings or byte arrays).
      if (v.is_array() && !v.empty() && !v[0].is_number_integer()) {
        e[key] = text(v.back());
      } else {
        e[key] = text(v);
      }
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

std::string PrivateJournalScript() { return std::string(RPA_TEST_SUPPORT_DIR) + "/private-journal.sh"; }

bool PrivateJournalUsable(std::string* why) {
  if (::geteuid() != 0) {
    *why = "needs root for mount namespaces";
    return false;
  }
  if (::access("/lib/systemd/systemd-journald", X_OK) != 0) {
    *why = "no /lib/systemd/systemd-journald";
    return false;
  }
  return true;
}

std::vector<JournalEntry> PrivateJournalRun::Native() const {
  std::vector<JournalEntry> out;
  for (const auto& e : entries) {
    auto t = e.find("_TRANSPORT");
    if (t != e.end() && t->second == "journal") out.push_back(e);
  }
  return out;
}

namespace {

std::vector<std::string> scriptArgv(const PrivateJournalOptions& options, const std::string& out,
                                    const std::vector<std::string>& command) {
  std::vector<std::string> argv = {"/bin/bash", PrivateJournalScript(), "--journal-out", out};
  for (const auto& [src, dst] : options.binds) {
    argv.push_back("--bind");
    argv.push_back(src + ":" + dst);
  }
  if (!options.hostname.empty()) {
    argv.push_back("--hostname");
    argv.push_back(options.hostname);
  }
  if (!options.journald) argv.push_back("--no-journald");
  argv.push_back("--");
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

}  // namespace

std::unique_ptr<PrivateJournalProcess> StartWithPrivateJournal(const PrivateJournalOptions& options,
                                                               const std::vector<std::string>& command,
                                                               const ProcessOptions& processOptions) {
  auto dir = std::make_unique<TempDir>();
  std::string out = dir->path() + "/journal.json";
  auto proc = Process::Start(scriptArgv(options, out, command), processOptions);
  return std::make_unique<PrivateJournalProcess>(std::move(proc), std::move(dir), out);
}

PrivateJournalRun PrivateJournalProcess::Finish(std::chrono::milliseconds timeout) {
  proc_->Signal(SIGTERM);
  PrivateJournalRun run;
  run.result = proc_->Wait(timeout);
  run.entries = ParseJournalJson(ReadFile(out_));
  return run;
}

namespace {

// The first child of `pid`, or -1.
pid_t firstChild(pid_t pid) {
  std::string kids = ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  if (kids.empty()) return -1;
  return static_cast<pid_t>(std::atol(kids.c_str()));
}

}  // namespace

PrivateJournalRun PrivateJournalProcess::Current(int last) {
  PrivateJournalRun run;
  // The script's child is unshare, whose child is the namespace's first process.
  const pid_t unshare = firstChild(proc_->pid());
  const pid_t inner = unshare > 0 ? firstChild(unshare) : -1;
  if (inner <= 0) return run;
  run.result = RunProcess({"/usr/bin/nsenter", "-t", std::to_string(inner), "-m", "--", "/bin/sh", "-c",
                           "journalctl --sync; exec journalctl -o json --all --no-pager" +
                               (last > 0 ? " -n " + std::to_string(last) : std::string())},
                          {}, std::chrono::seconds(30));
  run.entries = ParseJournalJson(run.result.out);
  return run;
}

PrivateJournalRun RunWithPrivateJournal(const PrivateJournalOptions& options, const std::vector<std::string>& command,
                                        const ProcessOptions& processOptions, std::chrono::milliseconds timeout) {
  TempDir dir;
  std::string out = dir.path() + "/journal.json";
  PrivateJournalRun run;
  run.result = RunProcess(scriptArgv(options, out, command), processOptions, timeout);
  run.entries = ParseJournalJson(ReadFile(out));
  return run;
}

}  // namespace rpa::testing
