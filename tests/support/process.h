#pragma once
// Test helper: run a process with a deadline and capture its exit status,
// standard output and standard error.
//
//   auto r = rpa::testing::RunProcess({"/bin/echo", "hi"}, {}, 10s);
//   EXPECT_EQ(r.exitCode, 0); EXPECT_EQ(r.out, "hi\n");
//
// Or keep it running, wait for output, then end it by its id:
//
//   auto p = rpa::testing::Process::Start({agent, "-c", conf});
//   ASSERT_TRUE(p->WaitForOutput([](auto& out, auto& err) { return out.find("})") != npos; }, 10s));
//   p->Signal(SIGTERM);
//   auto r = p->Wait(10s);
//
// A monitor thread per process drains both pipes (so the child never blocks
// on a full pipe), feeds standard input, and reaps the child through a
// pidfd. Buffers are guarded by the Process's mutex. The destructor ends a
// child that is still running (SIGTERM, then SIGKILL after a grace period).

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rpa::testing {

struct ProcessOptions {
  std::string input{};             // written to standard input, which is then closed
  std::vector<std::string> env{};  // "NAME=value" added to (or replacing in) the test's environment
  std::string cwd{};               // working directory; empty: the test's
};

struct ProcessResult {
  bool started = false;  // false: fork/exec failed (see err)
  bool exited = false;   // ended with exit(); exitCode holds the status
  int exitCode = -1;
  int signal = 0;         // the signal that ended it, when it did not exit
  bool timedOut = false;  // the deadline passed and the process was killed
  std::string out;
  std::string err;
};

class Process {
 public:
  static std::unique_ptr<Process> Start(const std::vector<std::string>& argv, const ProcessOptions& options = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }

  // Waits until pred(stdout so far, stderr so far) holds or the process has
  // ended or the timeout passed; returns pred's last answer.
  bool WaitForOutput(const std::function<bool(const std::string& out, const std::string& err)>& pred,
                     std::chrono::milliseconds timeout);
  std::string Out() const;
  std::string Err() const;
  bool Running() const;

  void Signal(int sig);
  // Waits for the end; past the timeout, kills it (SIGKILL) and marks the
  // result as timed out.
  ProcessResult Wait(std::chrono::milliseconds timeout);

 private:
  Process() = default;
  void monitor(int outFd, int errFd, int inFd, int pidFd, std::string input);

  pid_t pid_ = -1;
  std::thread monitor_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;  // guarded by mu_
  bool done_ = false;      // guarded by mu_: reaped and pipes drained
  int status_ = 0;         // guarded by mu_: wait status once done_
  bool timedOut_ = false;  // guarded by mu_
  std::string startError_;
};

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace rpa::testing
