// The attach pump: joins one AttachSession call to a session's terminal.
//
// The call duplicates the session's master (under the table lock) and runs
// two detached tasks beside itself. The output task waits in poll() on the
// duplicate and on the attach's eventfd, reads at most 1024 bytes and sends
// each read as one DATA message; Send blocks while the caller is slow, which
// holds back the reading, so a flooding shell never grows our memory. The
// input task receives messages and writes, resizes or ends. The first task
// to hand over a result decides how the attach ends.
//
// Keystrokes take a shorter way while the input task is idle: the tunnel's
// reading thread hands a DATA message to directInput, which writes it to the
// terminal itself when the terminal takes all of it at once (no blocking, no
// hand-off to the input task). Anything else, and whatever part of the data
// the terminal did not take, goes to the input task as before, in order.
//
// Ownership: the call and the output task hold the duplicate strongly; the
// input task holds it weakly and only takes it for a write or a resize, so
// an input task still blocked in a receive after the call has ended does not
// keep the terminal from hanging up.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include "robotpty/pty_start.h"
#include "robotpty/ptylog.h"
#include "robotpty/robotpty.h"

namespace rpa::robotpty {
namespace {

constexpr std::string_view kPtmx = "/dev/ptmx";

// State of one attach, shared by the call and its two tasks.
struct attachState {
  std::string idText;
  std::shared_ptr<const PtySession::LogTap> tap;
  std::atomic<bool> exit{false};
  sys::UniqueFd wake;  // eventfd, signalled once when the attach ends
  std::shared_ptr<SlotSignal> sig = std::make_shared<SlotSignal>();
  std::shared_ptr<ResultSlot> out = std::make_shared<ResultSlot>(sig);
  std::shared_ptr<ResultSlot> in = std::make_shared<ResultSlot>(sig);

  template <typename... A>
  void logf(log::detail::FormatAt f, const A&... args) const {
    ptyLogf(tap.get(), f, idText, args...);
  }
};

// Marks a task's slot ended on every way out.
struct slotEnder {
  ResultSlot& slot;
  ~slotEnder() { slot.End(); }
};

enum class waitFor { kRead, kWrite };

// Waits until `fd` is ready or the attach has ended. Returns false when the
// attach has ended; errno-style failure leaves *err set.
bool waitReady(int fd, waitFor what, int wake, int* err) {
  pollfd p[2] = {{fd, static_cast<short>(what == waitFor::kRead ? POLLIN : POLLOUT), 0}, {wake, POLLIN, 0}};
  for (;;) {
    if (::poll(p, 2, -1) >= 0) break;
    if (errno != EINTR) {
      *err = errno;
      return true;
    }
  }
  *err = 0;
  return p[1].revents == 0;
}

void outputTask(std::shared_ptr<attachState> st, std::shared_ptr<sys::UniqueFd> dup,
                std::shared_ptr<PtyService_AttachSessionServer> stream) {
  slotEnder ender{*st->out};
  std::array<char, 1024> buf;
  robot_pty::PtyMsg msg;
  msg.set_type(robot_pty::PtyMsg::DATA);
  // A block is sent once the next read has been tried: when that read gets
  // more, the block may wait in the transport to leave with the next one;
  // when the terminal is empty, it leaves at once. No byte waits when no
  // more is ready, and the next read tells it without asking the terminal
  // separately. Short blocks wait for that read too: under a flood the
  // terminal often has more right behind a short read (its buffer is
  // refilled while it is read), and an echo costs the same reads either way
  // (the read after it finds the terminal empty and sends it).
  bool pending = false;  // msg holds a block not yet sent
  auto send = [&](bool more) {
    pending = false;
    if (rpc::Error serr = more ? stream->SendBuffered(msg) : stream->Send(msg)) {
      st->logf("PTY(%s) Output write fail: %s", serr);
      st->out->Put({serr, false});
      return false;
    }
    return true;
  };
  for (;;) {
    if (st->exit.load()) break;
    // The master is non-blocking: read first and wait only when it has
    // nothing, so a shell that keeps writing costs one read per block
    // rather than a poll and a read.
    rpc::Error err;
    ssize_t n = ::read(dup->get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {  // nothing yet, or another attach took the bytes
      if (pending && !send(false)) return;
      int perr = 0;
      if (!waitReady(dup->get(), waitFor::kRead, st->wake.get(), &perr)) continue;  // flag re-checked above
      if (perr == 0) continue;                                                      // ready: read next turn
      err = sys::PathError("read", kPtmx, perr);
    } else if (n < 0) {
      err = sys::PathError("read", kPtmx, errno);
    } else if (n == 0) {
      err = rpc::Error::Eof();
    }
    if (err) {
      // What was read before the end is sent first.
      if (pending && !st->exit.load() && !send(false)) return;
      st->logf("PTY(%s) Output read fail: %s", err);
      st->out->Put({err, true});
      return;
    }
    if (st->exit.load()) break;
    if (pending && !send(true)) return;
    msg.set_data(buf.data(), static_cast<size_t>(n));
    pending = true;
  }
  st->logf("PTY(%s) Output exit");
}

// Writes all of `data`; false when the attach ended while the terminal took
// no input.
bool writeAll(int fd, std::string_view data, int wake, rpc::Error* err) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      *err = sys::PathError("write", kPtmx, errno);
      return true;
    }
    int perr = 0;
    if (!waitReady(fd, waitFor::kWrite, wake, &perr)) return false;
    if (perr != 0) {
      *err = sys::PathError("write", kPtmx, perr);
      return true;
    }
  }
  return true;
}

void inputTask(std::shared_ptr<attachState> st, std::weak_ptr<sys::UniqueFd> weakDup,
               std::shared_ptr<PtyService_AttachSessionServer> stream) {
  slotEnder ender{*st->in};
  for (;;) {
    if (st->exit.load()) break;
    robot_pty::PtyMsg msg;
    if (rpc::Error err = stream->RecvMsg(&msg)) {
      st->logf("PTY(%s) Input read fail: %s", err);
      st->in->Put({err, false});
      return;
    }
    if (st->exit.load()) break;
    switch (msg.type()) {
      case robot_pty::PtyMsg::DATA: {
        if (msg.msg_case() != robot_pty::PtyMsg::kData) break;
        auto dup = weakDup.lock();
        if (!dup) goto exitPath;  // the attach has ended
        rpc::Error err;
        if (!writeAll(dup->get(), msg.data(), st->wake.get(), &err)) goto exitPath;
        if (err) {
          st->logf("PTY(%s) Input write fail: %s", err);
          st->in->Put({err, true});
          return;
        }
        break;
      }
      case robot_pty::PtyMsg::WINCH: {
        winsize ws = msg.msg_case() == robot_pty::PtyMsg::kWin ? MakeWinsize(msg.win().rows(), msg.win().cols())
                                                               : MakeWinsize(0, 0);
        auto dup = weakDup.lock();
        if (!dup) goto exitPath;
        if (::ioctl(dup->get(), TIOCSWINSZ, &ws) != 0) {
          rpc::Error err = sys::PathError("ioctl", kPtmx, errno);
          st->logf("PTY(%s) Input resize fail: %s", err);
          st->in->Put({err, true});
          return;
        }
        break;
      }
      case robot_pty::PtyMsg::CLOSE:
        st->logf("PTY(%s) Input read end");
        st->in->Put({rpc::Error::Eof(), true});
        return;
      default:
        st->logf("PTY(%s) Input Not Support Type");
        st->in->Put({rpc::Error::Plain("Input Not Support Type"), false});
        return;
    }
  }
exitPath:
  st->logf("PTY(%s) Input exit");
}

// The direct receiver of an attach (see rpc::ServerStream::SetDirectReceiver):
// true when the message was DATA and the terminal took all of it.
bool directInput(const attachState& st, const std::weak_ptr<sys::UniqueFd>& weakDup, std::string& message) {
  if (st.exit.load()) return false;
  robot_pty::PtyMsg msg;
  if (!msg.ParseFromString(message)) return false;  // the input task reports it
  if (msg.type() != robot_pty::PtyMsg::DATA || msg.msg_case() != robot_pty::PtyMsg::kData) return false;
  auto dup = weakDup.lock();
  if (!dup) return false;
  const std::string& data = msg.data();
  ssize_t n;
  do {
    n = ::write(dup->get(), data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(data.size())) return true;
  if (n <= 0) return false;  // a full terminal or an error: the input task waits or reports
  // The terminal took a part: the rest goes the usual way.
  msg.mutable_data()->erase(0, static_cast<size_t>(n));
  message = msg.SerializeAsString();
  return false;
}

}  // namespace

void ResultSlot::Put(GoRoutineResult r) {
  sync::MutexLock lock(sig_->mu);
  if (result_ || ended_) return;
  result_ = std::move(r);
  sig_->cv.NotifyAll();
}

void ResultSlot::End() {
  sync::MutexLock lock(sig_->mu);
  ended_ = true;
  sig_->cv.NotifyAll();
}

// Every slot's state is guarded by its own sig_->mu, and all of them share
// `sig`, so the one lock taken here covers them all; the analysis cannot tell
// that the slots' signals are the same object.
GoRoutineResult waitForChannels(std::vector<std::shared_ptr<ResultSlot>> slots) RPA_NO_THREAD_SAFETY_ANALYSIS {
  if (slots.empty()) return {};
  std::shared_ptr<SlotSignal> sig = slots.front()->sig_;
  sync::MutexLock lock(sig->mu);
  for (;;) {
    for (size_t i = 0; i < slots.size();) {
      ResultSlot& s = *slots[i];
      if (s.result_) return *s.result_;
      if (s.ended_) {
        slots.erase(slots.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      ++i;
    }
    if (slots.empty()) return {};
    sig->cv.Wait(lock);
  }
}

rpc::Error PtySession::AttachSession(std::shared_ptr<PtyService_AttachSessionServer> stream) {
  Reply<robot_pty::PtyMsg> first = stream->Recv();
  if (first.err) return first.err;
  const robot_pty::PtyMsg& m = *first.msg;
  if (m.type() != robot_pty::PtyMsg::ATTACH) return rpc::Error::Plain("Not ATTACH TYPE");
  if (m.msg_case() != robot_pty::PtyMsg::kSessionid) return rpc::Error::Plain("No Sessionid");
  SessionID id;
  if (rpc::Error err = SessionIDFromBytes(m.sessionid(), &id)) return err;

  std::shared_ptr<sys::UniqueFd> dup;
  {
    sync::MutexLock lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return rpc::Error::Plain("Session " + SessionIDText(id) + " Not Found");
    int fd = ::fcntl(it->second.ptmx.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return sys::PathError("dup", kPtmx, errno);
    dup = std::make_shared<sys::UniqueFd>(fd);
  }

  auto st = std::make_shared<attachState>();
  st->idText = SessionIDText(id);
  st->tap = tap_;
  st->wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!st->wake.valid()) return rpc::Error::Plain("eventfd: " + sys::ErrnoText(errno));

  auto signalEnd = [&st] {
    st->exit.store(true);
    uint64_t one = 1;
    (void)!::write(st->wake.get(), &one, sizeof one);
  };
  try {
    std::thread(outputTask, st, dup, stream).detach();
  } catch (const std::system_error& e) {
    return rpc::Error::Plain(std::string("start output task: ") + e.what());
  }
  try {
    std::thread(inputTask, st, std::weak_ptr<sys::UniqueFd>(dup), stream).detach();
  } catch (const std::system_error& e) {
    signalEnd();
    return rpc::Error::Plain(std::string("start input task: ") + e.what());
  }

  stream->SetDirectReceiver([st, weakDup = std::weak_ptr<sys::UniqueFd>(dup)](std::string& message) {
    return directInput(*st, weakDup, message);
  });

  GoRoutineResult r = waitForChannels({st->in, st->out});
  signalEnd();
  stream->SetDirectReceiver(nullptr);
  if (r.Err) st->logf("PTY(%s) Input or Output exit: %s", r.Err);
  if (r.CloseSession) {
    if (rpc::Error err = closeSession(id)) st->logf("PTY(%s) CloseSession fail: %s", err);
  }
  dup.reset();
  return r.Err;
}

}  // namespace rpa::robotpty
