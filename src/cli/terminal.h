#pragma once
// The operator's local terminal during an attach: raw mode with a guaranteed
// restore, the window size, and signals turned into bytes on a pipe so that
// nothing but a write(2) runs in a signal handler.
//
// All of it is used by the main thread of robot-pty; the signal handler may
// run on any thread and only writes the signal number to the pipe.

#include <signal.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cli/gateway_client.h"
#include "rpc/error.h"
#include "sys/fd.h"
#include "sys/file.h"

namespace rpa::cli {

// Puts a terminal into raw mode (cfmakeraw) and restores the saved settings
// on Restore() or destruction, whichever comes first.
class RawMode {
 public:
  RawMode() = default;
  ~RawMode() { Restore(); }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

  rpc::Error Enter(int fd);
  void Restore();
  bool active() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  termios saved_{};
};

// The window size of the first of `fds` that is a terminal.
std::optional<WindowSize> TerminalSize(const std::vector<int>& fds);

// A wake-up between the client's threads: Signal makes fd() readable until
// Drain. Non-blocking; a failed eventfd leaves an invalid descriptor that
// never wakes anyone.
class EventFd {
 public:
  EventFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  int fd() const { return fd_.get(); }
  void Signal() const {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
  }
  void Drain() const {
    uint64_t v;
    [[maybe_unused]] ssize_t n = ::read(fd_.get(), &v, sizeof v);
  }

 private:
  sys::UniqueFd fd_;
};

// Catches the given signals while it lives: each delivery writes the signal
// number as one byte to a non-blocking pipe (a full pipe drops the byte; the
// signal is pending already). Only one may exist at a time. The previous
// dispositions come back on destruction.
class SignalPipe {
 public:
  SignalPipe() = default;
  ~SignalPipe();
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;

  rpc::Error Install(const std::vector<int>& signals);
  int fd() const { return read_fd_.get(); }  // readable when a signal came

 private:
  sys::UniqueFd read_fd_;
  sys::UniqueFd write_fd_;
  std::vector<std::pair<int, struct sigaction>> saved_;
};

// Reads a SignalPipe on a thread of its own until Stop (or destruction).
// The first signal other than SIGWINCH is kept (signal()); `OnSignal` runs
// on that thread for every signal, after it is kept.
class SignalWatch {
 public:
  SignalWatch(const SignalPipe& sigs, std::function<void(int)> OnSignal);
  ~SignalWatch() { Stop(); }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Ends the thread and waits for it; no OnSignal runs after.
  void Stop();
  int signal() const { return signal_; }

 private:
  EventFd done_;
  std::atomic<int> signal_{0};
  std::thread thread_;
};

// Follows what a full-screen program switched on in the operator's
// terminal (the alternate screen, keypad and cursor-key modes, mouse
// reporting, bracketed paste, a hidden cursor, colours) from the bytes sent
// to it, so that leaving can switch exactly that back off. Escape sequences
// split across writes are followed. Used by one thread.
class TerminalModes {
 public:
  void Feed(std::string_view bytes);
  // What puts the terminal back: empty when nothing needs it. Ends with
  // "\r\n" when the last byte shown did not end a line, so that a message
  // printed next starts on a fresh line.
  std::string Reset() const;

 private:
  void Sequence(std::string_view seq);
  std::string esc_;                          // an escape sequence being read
  std::vector<std::pair<int, bool>> modes_;  // DEC private modes, last set state
  bool keypad_ = false, attrs_ = false, at_line_start_ = true;
};

// Writes all of `data` to `fd`, retrying after EINTR and waiting on EAGAIN.
inline bool WriteAll(int fd, std::string_view data) { return sys::WriteAll(fd, data) == 0; }

}  // namespace rpa::cli
