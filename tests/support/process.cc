#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace rpa::testing {
namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::unique_ptr<Process> Process::Start(const std::vector<std::string>& argv, const ProcessOptions& options) {
  std::unique_ptr<Process> p(new Process());
  if (argv.empty()) {
    p->startError_ = "empty argv";
    p->done_ = true;
    return p;
  }
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv = *e;
    bool replaced = false;
    for (const auto& add : options.env) {
      auto name = add.substr(0, add.find('='));
      if (kv.substr(0, kv.find('=')) == name) replaced = true;
    }
    if (!replaced) envStore.emplace_back(kv);
  }
  for (const auto& add : options.env) envStore.push_back(add);
  std::vector<char*> envp, args;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore = argv;
  for (auto& a : argStore) args.push_back(a.data());
  args.push_back(nullptr);
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();

  int in[2], out[2], err[2], ex[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC) || ::pipe2(ex, O_CLOEXEC)) {
    p->startError_ = std::string("pipe: ") + std::strerror(errno);
    p->done_ = true;
    return p;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // A test runner may have blocked or ignored signals; the child starts clean.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    if (cwd != nullptr && ::chdir(cwd) != 0) {
      int e = errno;
      ::write(ex[1], &e, sizeof e);
      ::_exit(127);
    }
    ::execve(args[0], args.data(), envp.data());
    int e = errno;
    ::write(ex[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::close(ex[1]);
  if (pid < 0) {
    p->startError_ = std::string("fork: ") + std::strerror(errno);
    ::close(in[1]), ::close(out[0]), ::close(err[0]), ::close(ex[0]);
    p->done_ = true;
    return p;
  }
  int childErrno = 0;
  ssize_t n;
  do {
    n = ::read(ex[0], &childErrno, sizeof childErrno);
  } while (n < 0 && errno == EINTR);
  ::close(ex[0]);
  p->pid_ = pid;
  if (n == sizeof childErrno) p->startError_ = "exec " + argv[0] + ": " + std::strerror(childErrno);
  int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  p->monitor_ = std::thread(&Process::monitor, p.get(), out[0], err[0], in[1], pidFd, options.input);
  return p;
}

void Process::monitor(int outFd, int errFd, int inFd, int pidFd, std::string input) {
  size_t written = 0;
  if (input.empty()) closeFd(inFd);
  if (inFd >= 0) ::fcntl(inFd, F_SETFL, O_NONBLOCK);
  bool reaped = false;
  int status = 0;
  while (!(outFd < 0 && errFd < 0 && reaped)) {
    pollfd fds[4];
    int nfds = 0;
    int iOut = -1, iErr = -1, iIn = -1, iPid = -1;
    if (outFd >= 0) iOut = nfds, fds[nfds++] = {outFd, POLLIN, 0};
    if (errFd >= 0) iErr = nfds, fds[nfds++] = {errFd, POLLIN, 0};
    if (inFd >= 0) iIn = nfds, fds[nfds++] = {inFd, POLLOUT, 0};
    if (!reaped && pidFd >= 0) iPid = nfds, fds[nfds++] = {pidFd, POLLIN, 0};
    // Without a pidfd, look for the child's end every 50 ms.
    int rc = ::poll(fds, nfds, pidFd >= 0 ? -1 : 50);
    if (rc < 0 && errno != EINTR) break;
    auto drain = [&](int& fd, std::string& into, bool all) {
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
          std::lock_guard lock(mu_);
          into.append(buf, static_cast<size_t>(n));
          cv_.notify_all();
          if (all) continue;
          return;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        closeFd(fd);  // EOF or error
        return;
      }
    };
    if (iOut >= 0 && fds[iOut].revents) drain(outFd, out_, false);
    if (iErr >= 0 && fds[iErr].revents) drain(errFd, err_, false);
    if (iIn >= 0 && fds[iIn].revents) {
      ssize_t n = ::write(inFd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) closeFd(inFd);
    }
    if (!reaped && (pidFd < 0 || (iPid >= 0 && fds[iPid].revents))) {
      pid_t w = ::waitpid(pid_, &status, pidFd < 0 ? WNOHANG : 0);
      if (w == pid_ || (w < 0 && errno == ECHILD)) {
        reaped = true;
        closeFd(inFd);
        // What the child wrote is in the pipes now; a grandchild that kept
        // them open must not keep us waiting.
        for (int* fd : {&outFd, &errFd}) {
          if (*fd >= 0) {
            ::fcntl(*fd, F_SETFL, O_NONBLOCK);
            drain(*fd, fd == &outFd ? out_ : err_, true);
            closeFd(*fd);
          }
        }
      }
    }
  }
  closeFd(outFd);
  closeFd(errFd);
  closeFd(inFd);
  closeFd(pidFd);
  std::lock_guard lock(mu_);
  status_ = status;
  done_ = true;
  cv_.notify_all();
}

bool Process::WaitForOutput(const std::function<bool(const std::string&, const std::string&)>& pred,
                            std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  bool ok = false;
  cv_.wait_for(lock, timeout, [&] { return (ok = pred(out_, err_)) || done_; });
  return ok;
}

std::string Process::Out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Process::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool Process::Running() const {
  std::lock_guard lock(mu_);
  return !done_;
}

void Process::Signal(int sig) {
  std::lock_guard lock(mu_);
  // Only while not reaped: the id may belong to someone else afterwards.
  if (!done_ && pid_ > 0) ::kill(pid_, sig);
}

ProcessResult Process::Wait(std::chrono::milliseconds timeout) {
  ProcessResult r;
  {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return done_; })) {
      timedOut_ = true;
      if (pid_ > 0) ::kill(pid_, SIGKILL);
      cv_.wait(lock, [&] { return done_; });
    }
  }
  if (monitor_.joinable()) monitor_.join();
  std::lock_guard lock(mu_);
  r.started = pid_ > 0 && startError_.empty();
  r.timedOut = timedOut_;
  r.out = out_;
  r.err = startError_.empty() ? err_ : startError_ + "\n" + err_;
  if (pid_ > 0) {
    if (WIFEXITED(status_)) {
      r.exited = true;
      r.exitCode = WEXITSTATUS(status_);
    } else if (WIFSIGNALED(status_)) {
      r.signal = WTERMSIG(status_);
    }
  }
  return r;
}

Process::~Process() {
  if (Running()) {
    Signal(SIGTERM);
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return done_; })) {
      ::kill(pid_, SIGKILL);
      cv_.wait(lock, [&] { return done_; });
    }
  }
  if (monitor_.joinable()) monitor_.join();
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options,
                         std::chrono::milliseconds timeout) {
  return Process::Start(argv, options)->Wait(timeout);
}

}  // namespace rpa::testing
