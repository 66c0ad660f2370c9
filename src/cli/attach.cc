#include "cli/attach.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "cli/options.h"
#include "cli/session_id.h"
#include "cli/status_text.h"
#include "cli/terminal.h"
#include "cli/terminal_loop.h"
#include "rpc/grpc_status.h"
#include "sys/fd.h"

namespace rpa::cli {
namespace {

using robot_pty::PtyMsg;

// What the helper threads tell the main loop.
struct Shared {
  std::atomic<bool> reader_done{false};
  std::atomic<bool> got_message{false};  // the robot answered: later UNAVAILABLE means a lost link
  std::atomic<bool> output_broken{false};
  std::atomic<bool> winch{false};
  EventFd wake;  // main's wake-up
};

PtyMsg DataMsg(std::string_view bytes) {
  PtyMsg m;
  m.set_type(PtyMsg::DATA);
  m.set_data(std::string(bytes));
  return m;
}

PtyMsg WinchMsg(WindowSize w) {
  PtyMsg m;
  m.set_type(PtyMsg::WINCH);
  m.mutable_win()->set_rows(w.rows);
  m.mutable_win()->set_cols(w.cols);
  return m;
}

}  // namespace

AttachOutcome RunAttach(GatewayClient& client, const std::string& robot, const std::string& session_id,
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
  Shared sh;

  TerminalModes modes;  // the reader's until it is joined
  std::thread reader([&] {
    PtyMsg m;
    while (stream->Read(&m)) {
      sh.got_message = true;
      // The robot sends nothing but DATA; anything else carries no bytes for us.
      if (m.type() != PtyMsg::DATA || !m.has_data()) continue;
      if (interactive) modes.Feed(m.data());
      if (!WriteAll(io.out, m.data())) {
        sh.output_broken = true;
        ctx->TryCancel();
        break;
      }
    }
    sh.reader_done = true;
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
  attach.set_sessionid(session_id);
  send(attach);
  // Two size changes in a row could reach the program as one signal with
  // the size unchanged; the real size follows after a pause.
  constexpr std::chrono::milliseconds kRedrawPause(150);
  TerminalLoop loop;
  if (auto w = TerminalSize({io.in, io.out})) {
    if (io.redraw) {
      WindowSize shorter = *w;
      shorter.rows = w->rows > 1 ? w->rows - 1 : w->rows + 1;
      send(WinchMsg(shorter));
      loop.redraw_pause = kRedrawPause;
    } else {
      send(WinchMsg(*w));
    }
  }

  loop.in = io.in;
  loop.size_fds = {io.in, io.out};
  loop.err = io.err;
  loop.interactive = interactive;
  loop.wake = &sh.wake;
  loop.winch = &sh.winch;
  loop.over = [&] { return sh.reader_done.load() || watch.signal() != 0; };
  loop.send = [&](std::string_view bytes) {
    send(DataMsg(bytes));
    return writable;
  };
  loop.resize = [&](WindowSize w) { send(WinchMsg(w)); };
  const TerminalLoopEnd end = RunTerminalLoop(loop);
  const bool detached = end.detached;
  outcome.message = end.error;

  // Leaving on our own: cancelling is what leaves the session running (the
  // robot sees the call end, not a CLOSE).
  if (!sh.reader_done) ctx->TryCancel();
  reader.join();
  watch.Stop();
  grpc::Status st = stream->Finish();
  raw.Restore();
  // Whatever a full-screen program left switched on goes off, and our
  // closing line starts on a line of its own.
  if (interactive && !sh.output_broken) WriteAll(io.out, modes.Reset());

  if (!outcome.message.empty()) return outcome;  // a local failure of the loop
  if (int sig = watch.signal()) {
    outcome.kind = AttachOutcome::Kind::kSignalled;
    outcome.signal = sig;
  } else if (detached) {
    outcome.kind = AttachOutcome::Kind::kDetached;
  } else if (sh.output_broken) {
    outcome.message = "standard output closed";
  } else if (SessionEndedStatus(rpc::FromGrpc(st.error_code()), st.error_message())) {
    outcome.kind = AttachOutcome::Kind::kEnded;
    outcome.message = st.error_message();
  } else if (SessionClosedByOther(rpc::FromGrpc(st.error_code()), st.error_message())) {
    outcome.kind = AttachOutcome::Kind::kEnded;
    outcome.message = st.error_message();
  } else {
    outcome.message =
        DescribeStatus(rpc::FromGrpc(st.error_code()), st.error_message(), client.Target(), sh.got_message.load());
    // This client cancels only on its way out (handled above): a cancel
    // here is the gateway's.
    outcome.link_lost = LinkLost(rpc::FromGrpc(st.error_code()));
  }
  return outcome;
}

int ReportAttach(const AttachOutcome& o, const std::string& robot, const std::string& session_id, int errFd) {
  std::string hint = "reattach with: robot-pty attach " + robot + " " + ShortSessionId(session_id);
  switch (o.kind) {
    case AttachOutcome::Kind::kEnded:
      // The gateway names who closed it; the robot's own reasons are noise.
      WriteAll(errFd, o.message.rfind("session closed by", 0) == 0 ? "[" + o.message + "]\n" : "[session ended]\n");
      return kExitOk;
    case AttachOutcome::Kind::kDetached:
      WriteAll(errFd, "[detached from session " + SessionIdText(session_id) + "; " + hint + "]\n");
      return kExitDetached;
    case AttachOutcome::Kind::kSignalled:
      WriteAll(errFd, "[" + std::string(strsignal(o.signal)) + "; session " + SessionIdText(session_id) +
                          " left running; " + hint + "]\n");
      return 128 + o.signal;
    case AttachOutcome::Kind::kError:
      break;
  }
  WriteAll(errFd, "robot-pty: " + o.message + "\n");
  return kExitError;
}

}  // namespace rpa::cli
