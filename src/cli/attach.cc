#include "cli/attach.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "cli/escape.h"
#include "cli/options.h"
#include "cli/session_id.h"
#include "cli/status_text.h"
#include "cli/terminal.h"
#include "rpc/grpc_status.h"
#include "sys/fd.h"

namespace rpa::cli {
namespace {

using robot_pty::PtyMsg;

// What the helper threads tell the main loop.
struct shared {
  std::atomic<bool> readerDone{false};
  std::atomic<bool> gotMessage{false};  // the robot answered: later UNAVAILABLE means a lost link
  std::atomic<bool> outputBroken{false};
  std::atomic<bool> winch{false};
  EventFd wake;  // main's wake-up
};

PtyMsg dataMsg(std::string_view bytes) {
  PtyMsg m;
  m.set_type(PtyMsg::DATA);
  m.set_data(std::string(bytes));
  return m;
}

PtyMsg winchMsg(WindowSize w) {
  PtyMsg m;
  m.set_type(PtyMsg::WINCH);
  m.mutable_win()->set_rows(w.rows);
  m.mutable_win()->set_cols(w.cols);
  return m;
}

}  // namespace

AttachOutcome RunAttach(GatewayClient& client, const std::string& robot, const std::string& sessionId,
                        const AttachIo& io) {
  AttachOutcome outcome;
  const bool interactive = ::isatty(io.in) == 1;

  SignalPipe sigs;
  if (auto err = sigs.Install({SIGINT, SIGTERM, SIGHUP, SIGWINCH})) {
    outcome.message = err.Text();
    return outcome;
  }
  RawMode raw;  // declared after sigs: restored before the handlers go
  if (interactive) {
    if (auto err = raw.Enter(io.in)) {
      outcome.message = "cannot set the terminal to raw mode: " + err.Text();
      return outcome;
    }
  }

  auto ctx = client.NewContext(robot, false);
  if (io.history) ctx->AddMetadata("robot-pty-history", "1");
  if (io.view) ctx->AddMetadata("view-only", "true");
  auto stream = client.Pty().AttachSession(ctx.get());
  shared sh;

  TerminalModes modes;  // the reader's until it is joined
  std::thread reader([&] {
    PtyMsg m;
    while (stream->Read(&m)) {
      sh.gotMessage = true;
      // The robot sends nothing but DATA; anything else carries no bytes for us.
      if (m.type() != PtyMsg::DATA || !m.has_data()) continue;
      if (interactive) modes.Feed(m.data());
      if (!WriteAll(io.out, m.data())) {
        sh.outputBroken = true;
        ctx->TryCancel();
        break;
      }
    }
    sh.readerDone = true;
    sh.wake.Signal();
  });

  SignalWatch watch(sigs, [&](int sig) {
    if (sig == SIGWINCH) {
      sh.winch = true;
    } else {
      ctx->TryCancel();
    }
    sh.wake.Signal();
  });

  bool writable = true;
  auto send = [&](const PtyMsg& m) {
    if (writable && !stream->Write(m)) writable = false;  // the call is over; the reader will see why
  };

  PtyMsg attach;
  attach.set_type(PtyMsg::ATTACH);
  attach.set_sessionid(sessionId);
  send(attach);
  // Two size changes in a row could reach the program as one signal with
  // the size unchanged; the real size follows after a pause.
  constexpr int kRedrawPauseMs = 150;
  bool redrawPending = false;
  if (auto w = TerminalSize({io.in, io.out})) {
    if (io.redraw) {
      WindowSize shorter = *w;
      shorter.rows = w->rows > 1 ? w->rows - 1 : w->rows + 1;
      send(winchMsg(shorter));
      redrawPending = true;
    } else {
      send(winchMsg(*w));
    }
  }

  EscapeScanner escapes;
  bool detached = false;
  bool inputOpen = true;
  char buf[4096];
  while (!sh.readerDone && watch.signal() == 0 && !detached) {
    pollfd p[2] = {{sh.wake.fd(), POLLIN, 0}, {io.in, POLLIN, 0}};
    // Keys typed during the redraw wait until the real size is sent, so the
    // shell sees both size changes before them.
    int n = ::poll(p, inputOpen && writable && !redrawPending ? 2 : 1, redrawPending ? kRedrawPauseMs : -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      outcome.message = "poll: " + std::string(std::strerror(errno));
      break;
    }
    if (redrawPending && (n == 0 || sh.winch)) {
      redrawPending = false;
      if (n == 0) {
        if (auto w = TerminalSize({io.in, io.out})) send(winchMsg(*w));
        continue;
      }
    }
    if (p[0].revents != 0) sh.wake.Drain();
    if (sh.winch.exchange(false)) {
      if (auto w = TerminalSize({io.in, io.out})) send(winchMsg(*w));
    }
    if (!(inputOpen && writable) || p[1].revents == 0) continue;
    ssize_t got = ::read(io.in, buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      // End of input: stop sending, keep showing output until the session
      // or the link ends (a pipe's "exit" may still be on its way).
      inputOpen = false;
      continue;
    }
    std::string_view in(buf, static_cast<size_t>(got));
    if (!interactive) {
      send(dataMsg(in));
      continue;
    }
    while (!in.empty()) {
      auto r = escapes.Feed(in);
      if (!r.send.empty()) send(dataMsg(r.send));
      in.remove_prefix(r.consumed);
      if (r.action == EscapeScanner::Action::kDetach) {
        detached = true;
        break;
      }
      if (r.action == EscapeScanner::Action::kHelp) WriteAll(io.err, EscapeHelpText());
    }
  }

  // Leaving on our own: cancelling is what leaves the session running (the
  // robot sees the call end, not a CLOSE).
  if (!sh.readerDone) ctx->TryCancel();
  reader.join();
  watch.Stop();
  grpc::Status st = stream->Finish();
  raw.Restore();
  // Whatever a full-screen program left switched on goes off, and our
  // closing line starts on a line of its own.
  if (interactive && !sh.outputBroken) WriteAll(io.out, modes.Reset());

  if (!outcome.message.empty()) return outcome;  // a local failure of the loop
  if (int sig = watch.signal()) {
    outcome.kind = AttachOutcome::Kind::kSignalled;
    outcome.signal = sig;
  } else if (detached) {
    outcome.kind = AttachOutcome::Kind::kDetached;
  } else if (sh.outputBroken) {
    outcome.message = "standard output closed";
  } else if (SessionEndedStatus(rpc::FromGrpc(st.error_code()), st.error_message())) {
    outcome.kind = AttachOutcome::Kind::kEnded;
    outcome.message = st.error_message();
  } else if (SessionClosedByOther(rpc::FromGrpc(st.error_code()), st.error_message())) {
    outcome.kind = AttachOutcome::Kind::kEnded;
    outcome.message = st.error_message();
  } else {
    outcome.message =
        DescribeStatus(rpc::FromGrpc(st.error_code()), st.error_message(), client.Target(), sh.gotMessage.load());
    // A cancel this client did not make is the gateway's: one shutting
    // down cancels the calls it still has.
    outcome.linkLost =
        st.error_code() == grpc::StatusCode::UNAVAILABLE || st.error_code() == grpc::StatusCode::CANCELLED;
  }
  return outcome;
}

int ReportAttach(const AttachOutcome& o, const std::string& robot, const std::string& sessionId, int errFd) {
  std::string hint = "reattach with: robot-pty attach " + robot + " " + ShortSessionId(sessionId);
  switch (o.kind) {
    case AttachOutcome::Kind::kEnded:
      // The gateway names who closed it; the robot's own reasons are noise.
      WriteAll(errFd, o.message.rfind("session closed by", 0) == 0 ? "[" + o.message + "]\n" : "[session ended]\n");
      return kExitOk;
    case AttachOutcome::Kind::kDetached:
      WriteAll(errFd, "[detached from session " + SessionIdText(sessionId) + "; " + hint + "]\n");
      return kExitDetached;
    case AttachOutcome::Kind::kSignalled:
      WriteAll(errFd, "[" + std::string(strsignal(o.signal)) + "; session " + SessionIdText(sessionId) +
                          " left running; " + hint + "]\n");
      return 128 + o.signal;
    case AttachOutcome::Kind::kError:
      break;
  }
  WriteAll(errFd, "robot-pty: " + o.message + "\n");
  return kExitError;
}

}  // namespace rpa::cli
