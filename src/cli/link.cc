#include "cli/link.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "cli/status_text.h"
#include "cli/terminal.h"

namespace rpa::cli {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr size_t kReadSize = 64 * 1024;  // bytes read from the local side at a time
constexpr size_t kSaidLimit = 4096;      // of bash's message on a failed connect

bool HostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_' || c == ':' || c == '%';
}

bool Contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

// "Session ... Not Found": the agent closed the session itself already.
bool SessionGone(const rpc::Error& err) {
  const auto* st = err.status();
  return st != nullptr && st->code == rpc::Code::kUnknown && Contains(st->message, "Not Found");
}

std::string Describe(const rpc::Error& err, const GatewayClient& client) {
  if (const auto* st = err.status()) return DescribeStatus(st->code, st->message, client.Target(), false);
  return err.Text();
}

}  // namespace

std::string LinkTarget::Text() const {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

rpc::Error ParseTarget(const std::string& hostArg, const std::string& port, LinkTarget* out) {
  std::string host = hostArg;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return rpc::Error::Plain("HOST must not be empty");
  for (char c : host)
    if (!HostChar(c))
      return rpc::Error::Plain("\"" + hostArg + "\" is not a host name or address (letters, digits and .-_:% only)");
  if (host.front() == '-') return rpc::Error::Plain("\"" + hostArg + "\" is not a host name or address");
  long n = 0;
  for (char c : port) n = (c >= '0' && c <= '9' && n <= 65535) ? n * 10 + (c - '0') : 100000;
  if (port.empty() || n < 1 || n > 65535) return rpc::Error::Plain("\"" + port + "\" is not a port (1 to 65535)");
  out->host = host;
  out->port = std::to_string(n);
  return {};
}

std::string RelayScript(const std::string& token, const LinkTarget& target) {
  // The connect's error message goes to the terminal (the caller reads it
  // before the end marker with status 1). After the connect, standard
  // error is dropped: an interactive bash reports each background job it
  // starts there. The watchdog polls the window size (see link.h); it
  // holds neither the connection nor the terminal, so that a hang-up or
  // the end of both `cat`s closes them. `exec true` ends the shell without
  // logout scripts or a "logout" line.
  return "rpty_h=" + ShellQuote(target.host) + " rpty_p=" + ShellQuote(target.port) +
         "\n"
         "if exec 3<>\"/dev/tcp/$rpty_h/$rpty_p\"; then\n"
         "  exec 2>/dev/null 4<&0\n"
         "  " +
         EndMarkerCommand(token, "0", false) +
         "\n"
         "  cat <&3 & rpty_r=$!\n"
         "  cat <&4 >&3 & rpty_w=$!\n"
         "  ( exec 3>&- 4<&- </dev/null >/dev/null; rpty_z=; rpty_i=0\n"
         "    while [ \"$rpty_i\" -lt 12 ] && sleep 5; do\n"
         "      rpty_s=$(stty size </dev/tty) || break\n"
         "      if [ \"$rpty_s\" = \"$rpty_z\" ]; then rpty_i=$((rpty_i + 1)); else rpty_z=$rpty_s rpty_i=0; fi\n"
         "    done\n"
         "    kill \"$rpty_r\" ) & rpty_d=$!\n"
         "  while kill -0 \"$rpty_r\"; do wait \"$rpty_r\"; done\n"
         "  kill \"$rpty_w\"; kill -KILL \"$rpty_d\"; wait\n"
         "else\n"
         "  exec 2>/dev/null\n"
         "  " +
         EndMarkerCommand(token, "1", false) +
         "\n"
         "fi\n"
         "exec true\n";
}

std::string ConnectFailureText(std::string_view said) {
  struct Known {
    const char* text;
    const char* reason;
  };
  static const Known kKnown[] = {
      {"Connection refused", "connection refused"},
      {"No route to host", "no route to host"},
      {"Network is unreachable", "network unreachable"},
      {"Connection timed out", "connection timed out"},
      {"Name or service not known", "unknown host"},
      {"host unknown", "unknown host"},
      {"No address associated with hostname", "unknown host"},
      {"Temporary failure in name resolution", "unknown host (the robot's name resolution failed)"},
      {"Servname not supported", "unknown port"},
      {"Cannot assign requested address", "cannot assign the requested address"},
      {"Permission denied", "permission denied"},
  };
  for (const auto& k : kKnown)
    if (Contains(said, k.text)) return k.reason;
  // A bash built without network redirections takes /dev/tcp for a file.
  if (Contains(said, "/dev/tcp/") && Contains(said, "No such file or directory"))
    return "the robot's bash cannot open TCP connections (it was built without /dev/tcp support)";
  // Otherwise bash's last line, without its "bash: " prefix.
  std::string line;
  size_t end = said.find_last_not_of("\r\n ");
  if (end != std::string_view::npos) {
    size_t start = said.find_last_of("\r\n", end);
    line = std::string(said.substr(start == std::string_view::npos ? 0 : start + 1,
                                   end + 1 - (start == std::string_view::npos ? 0 : start + 1)));
  }
  if (line.rfind("bash: ", 0) == 0) line = line.substr(6);
  std::string clean;
  for (char c : line) clean += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  if (clean.size() > 200) clean = clean.substr(0, 200);
  return clean.empty() ? "the robot's shell could not connect" : clean;
}

// ---- Link

Link::Link(GatewayClient& client, Canceller& stop, std::unique_ptr<RemoteShell> shell)
    : client_(client), stop_(stop), shell_(std::move(shell)) {}

Link::~Link() {
  if (shell_) {
    stop_.Remove(shell_.get());
    (void)shell_->Close();  // nobody to tell in a destructor; an unclosed runner ends after two idle minutes
  }
}

rpc::Error Link::Open(GatewayClient& client, const std::string& robot, const LinkTarget& target,
                      std::chrono::milliseconds timeout, Canceller& stop, std::unique_ptr<Link>* out) {
  const auto start = Clock::now();
  RemoteShellOptions ro;
  ro.env = ExecEnv(nullptr, {});
  ro.env["LC_ALL"] = "C";  // bash's messages as ConnectFailureText knows them
  ro.win = WindowSize{kLinkRows, kLinkCols};
  ro.ready_timeout = timeout;
  std::unique_ptr<RemoteShell> sh;
  if (auto err = RemoteShell::Open(client, robot, ro, &sh)) return rpc::Error::Plain(Describe(err, client));
  auto fail = [&](std::string why) {
    stop.Remove(sh.get());
    (void)sh->Close();  // `why` is what the caller is told; an unclosed runner ends after two idle minutes
    return rpc::Error::Plain(std::move(why));
  };
  if (!stop.Add(sh.get())) return fail("interrupted");
  sh->PassThroughAfterNextEnd();
  if (sh->RunScript(RelayScript(sh->Token(), target))) {
    rpc::Error why = sh->Failure();
    return fail(why ? why.Text() : "the attach ended before the connection was made");
  }
  std::string said;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timeout - (Clock::now() - start));
    if (left.count() < 1) left = std::chrono::milliseconds(1);
    RemoteShell::Piece p;
    bool timedOut = false;
    if (!sh->Next(&p, left, &timedOut)) {
      if (timedOut)
        return fail("no connection to " + target.Text() + " within " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + " s");
      if (stop.stopped()) return fail("interrupted");
      rpc::Error why = sh->Failure();
      return fail(why ? why.Text() : "the attach ended before the connection was made");
    }
    if (p.kind == RemoteShell::Piece::Kind::kOutput) {
      if (said.size() < kSaidLimit) said += p.bytes.substr(0, kSaidLimit - said.size());
      continue;
    }
    if (p.kind != RemoteShell::Piece::Kind::kEnd) continue;
    if (p.status == 0) break;
    return fail("cannot connect to " + target.Text() + ": " + ConnectFailureText(said));
  }
  out->reset(new Link(client, stop, std::move(sh)));
  return {};
}

void Link::SendLoop(int in, int wake, uint64_t* sent, std::atomic<bool>* inputEnded) {
  std::string buf(kReadSize, '\0');
  bool inOpen = true, tall = false;
  auto next = Clock::now() + kKeepAliveEvery;
  for (;;) {
    const auto now = Clock::now();
    if (now >= next) {
      tall = !tall;
      if (shell_->SendWinch({tall ? kLinkRows + 1 : kLinkRows, kLinkCols})) return;
      next = now + kKeepAliveEvery;
      continue;
    }
    pollfd p[2] = {{wake, POLLIN, 0}, {inOpen ? in : -1, POLLIN, 0}};
    const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()) + 1;
    if (::poll(p, 2, ms) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[0].revents != 0) return;
    if (!inOpen || p[1].revents == 0) continue;
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      // The end of the local input (or a read error: nothing more will
      // come): bash has no half-close, so only the sending stops.
      inOpen = false;
      *inputEnded = true;
      continue;
    }
    if (shell_->Send(std::string_view(buf.data(), static_cast<size_t>(n)))) return;
    *sent += static_cast<uint64_t>(n);
  }
}

LinkOutcome Link::Run(int in, int out, std::chrono::milliseconds quietAfterInputEnd) {
  LinkOutcome res;
  res.session_id = shell_->SessionId();
  EventFd wake;
  uint64_t sent = 0;
  std::atomic<bool> inputEnded{false};
  std::thread sender([&] { SendLoop(in, wake.fd(), &sent, &inputEnded); });
  bool localEnded = false;
  auto heard = Clock::now();
  bool quietFromEnd = false;
  const auto step = quietAfterInputEnd.count() > 0 ? std::min<std::chrono::milliseconds>(quietAfterInputEnd, 1s)
                                                   : std::chrono::milliseconds(24h);
  for (;;) {
    RemoteShell::Piece p;
    bool timedOut = false;
    if (!shell_->Next(&p, step, &timedOut)) {
      if (!timedOut) break;
      if (inputEnded && !quietFromEnd) {
        quietFromEnd = true;  // quiet counts from the end of the input at the earliest
        heard = std::max(heard, Clock::now());
      }
      if (quietAfterInputEnd.count() > 0 && quietFromEnd && Clock::now() - heard >= quietAfterInputEnd) {
        localEnded = true;
        break;
      }
      continue;
    }
    if (p.kind != RemoteShell::Piece::Kind::kOutput) continue;
    heard = Clock::now();
    if (!WriteAll(out, p.bytes)) {
      localEnded = true;
      break;
    }
    res.received += p.bytes.size();
  }
  if (localEnded) shell_->Cancel();
  // The attach is over (or cancelled): a Send under way returns.
  wake.Signal();
  sender.join();
  res.sent = sent;
  bool sessionEnded = false;
  rpc::Error why = localEnded ? rpc::Error{} : shell_->Failure(&sessionEnded);
  if (localEnded) {
    res.kind = LinkOutcome::Kind::kLocalEnded;
  } else if (sessionEnded) {
    res.kind = LinkOutcome::Kind::kEnded;
  } else if (why) {
    res.kind = LinkOutcome::Kind::kLost;
    res.error = why.Text();
  } else {
    res.kind = LinkOutcome::Kind::kCancelled;
  }
  stop_.Remove(shell_.get());
  rpc::Error closed = shell_->Close();
  if (closed && !SessionGone(closed)) {
    res.session_left = true;
    res.close_error = Describe(closed, client_);
  }
  shell_.reset();
  return res;
}

}  // namespace rpa::cli
