#include "cli/terminal_loop.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/escape.h"

namespace rpa::cli {

TerminalLoopEnd RunTerminalLoop(const TerminalLoop& loop) {
  TerminalLoopEnd end;
  EscapeScanner escapes;
  bool redraw_pending = loop.redraw_pause.count() > 0;
  bool input_open = true;
  bool writable = true;
  const auto resize = [&] {
    if (auto w = TerminalSize(loop.size_fds)) loop.resize(*w);
  };
  char buf[4096];
  while (!loop.over() && !end.detached) {
    pollfd p[2] = {{loop.wake->fd(), POLLIN, 0}, {loop.in, POLLIN, 0}};
    const bool reading = input_open && writable && !redraw_pending;
    int n = ::poll(p, reading ? 2 : 1, redraw_pending ? static_cast<int>(loop.redraw_pause.count()) : -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      end.error = "poll: " + std::string(std::strerror(errno));
      break;
    }
    if (redraw_pending && (n == 0 || loop.winch->load())) {
      redraw_pending = false;
      if (n == 0) {
        resize();
        continue;
      }
    }
    if (p[0].revents != 0) loop.wake->Drain();
    if (loop.winch->exchange(false)) resize();
    if (!reading || p[1].revents == 0) continue;
    ssize_t got = ::read(loop.in, buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      input_open = false;
      continue;
    }
    std::string_view in(buf, static_cast<size_t>(got));
    if (!loop.interactive) {
      writable = loop.send(in);
      continue;
    }
    while (!in.empty()) {
      auto r = escapes.Feed(in);
      if (!r.send.empty() && writable) writable = loop.send(r.send);
      in.remove_prefix(r.consumed);
      if (r.action == EscapeScanner::Action::kDetach) {
        end.detached = true;
        break;
      }
      if (r.action == EscapeScanner::Action::kHelp) WriteAll(loop.err, EscapeHelpText());
    }
  }
  return end;
}

}  // namespace rpa::cli
