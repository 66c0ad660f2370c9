#include "cli/remote_shell.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/status_text.h"
#include "rpc/grpc_status.h"
#include "sys/random_bytes.h"

namespace rpa::cli {
namespace {

using robot_pty::PtyMsg;

constexpr size_t kMaxMessage = 32 * 1024;        // bytes per DATA message we send
constexpr size_t kQueueLimit = 4 * 1024 * 1024;  // output held for a slow consumer

// The markers are written by printf from two arguments, so the echo of the
// bootstrap line (which holds them apart) never reads as a marker.
constexpr const char* kReadyWord = "RPTY-READY";
constexpr const char* kEndWord = "RPTY-END";
constexpr const char* kErrWord = "RPTY-ERR";

}  // namespace

std::string ShellQuote(std::string_view arg) {
  std::string q = "'";
  for (char c : arg) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  q += '\'';
  return q;
}

std::string ShellCommand(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) {
    if (!s.empty()) s += ' ';
    s += ShellQuote(a);
  }
  return s;
}

rpc::Error RandomToken(std::string* out) {
  if (rpc::Error err = sys::RandomHex(16, out))
    return rpc::Error::Plain("no random token for the markers: " + err.Text());
  return {};
}

std::string BootstrapLine(const std::string& token) {
  // No job control: every process of a script stays in the terminal's
  // foreground group, so a reader of the terminal (the input decoder runs
  // beside the command) is never stopped or overtaken by the shell. The
  // history of this shell is not kept; the terminal settings are saved
  // for scripts that want the terminal back (exec -t); raw without echo and
  // without the extended input characters passes every byte through.
  return std::string("set +m; unset HISTFILE; rpty_s=$(stty -g); stty raw -echo -iexten; printf '%s-%s\\n' ") +
         kReadyWord + " " + token +
         "; while rpty_n=$(timeout --foreground 120 head -c 10) && [ \"$rpty_n\" -gt 0 ] 2>/dev/null; do eval \"$(head "
         "-c "
         "\"$rpty_n\")\"; done; exit\n";
}

std::string LengthHeader(size_t n) {
  char b[16];
  std::snprintf(b, sizeof b, "%010zu", n);
  return b;
}

std::string ScriptPacket(std::string_view script) { return LengthHeader(script.size()) + std::string(script); }

std::string InputChunk(std::string_view bytes) { return LengthHeader(bytes.size()) + std::string(bytes); }

std::string InputDecoder() {
  return "while rpty_c=$(head -c 10) && [ \"$rpty_c\" -gt 0 ] 2>/dev/null; do head -c \"$rpty_c\"; done";
}

std::string EndMarkerCommand(const std::string& token, const std::string& status, bool bare) {
  return std::string(bare ? "printf '%s-%s %d\\n' " : "printf '\\n%s-%s %d\\n' ") + kEndWord + " " + token + " " +
         status;
}

std::string ExecCommandLine(const std::vector<std::string>& argv, bool exact) {
  if (exact) return ShellCommand(argv);
  std::string s;
  for (const auto& a : argv) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

std::string ExecScript(const std::string& token, const std::string& command, bool input, bool tty) {
  // As ssh: from the login directory (the session starts where the agent
  // runs), and with the login's name and shell in the environment.
  const std::string home =
      "cd ~ 2>/dev/null; export USER=\"${USER:-$(id -un)}\" LOGNAME=\"${LOGNAME:-$(id -un)}\" "
      "SHELL=\"${SHELL:-/bin/bash}\"; ";
  // The command is shell text: eval runs it with our redirections around
  // it, whatever it holds (its own redirections, ';', a trailing '&').
  const std::string run = "eval -- " + ShellQuote(command);
  std::string in = input ? " < <(" + InputDecoder() + ")" : " </dev/null";
  if (tty) {
    // A trapped SIGINT (not an ignored one: the command gets the default)
    // keeps Ctrl-C in the command from ending the runner's loop too.
    // In a subshell: an "exit" of the command ends the command, not the runner.
    return home + "trap : INT; stty \"$rpty_s\"; (" + run + "); rpty_rc=$?; trap - INT; " +
           EndMarkerCommand(token, "\"$rpty_rc\"", true) + "\n";
  }
  // Standard output goes to cat by fd 3; standard error through a reader
  // that frames each line. Both reach cat through one pipe, a framed line
  // in one write (whole up to PIPE_BUF), so lines of the two never mix.
  // The end marker follows once both are done.
  const std::string frame = "rpty_e() { local l; while IFS= read -r l || [ -n \"$l\" ]; do printf '%s-%s %s\\n' " +
                            std::string(kErrWord) + " " + token + " \"$l\"; done; }; ";
  return home + frame + "{ " + run + in + " 2>&1 1>&3 3>&- | rpty_e; " +
         EndMarkerCommand(token, "\"${PIPESTATUS[0]}\"", true) + "; } 3>&1 | cat\n";
}

// ---- MarkerScanner

MarkerScanner::MarkerScanner(std::string token, bool tty)
    : ready_(std::string(kReadyWord) + "-" + token),
      end_((tty ? "" : "\n") + std::string(kEndWord) + "-" + token + " "),
      err_(std::string(kErrWord) + "-" + token + " ") {}

void MarkerScanner::Emit(std::string bytes, std::vector<Piece>* out) {
  if (bytes.empty()) return;
  if (!out->empty() && out->back().kind == Piece::Kind::kOutput) {
    out->back().bytes += bytes;
    return;
  }
  Piece p;
  p.kind = Piece::Kind::kOutput;
  p.bytes = std::move(bytes);
  out->push_back(std::move(p));
}

void MarkerScanner::Feed(std::string_view data, std::vector<Piece>* out) {
  pending_.append(data);
  for (;;) {
    switch (state_) {
      case State::kBeforeReady: {
        size_t at = pending_.find(ready_);
        if (at == std::string::npos) {
          if (pending_.size() >= ready_.size()) pending_.erase(0, pending_.size() - (ready_.size() - 1));
          return;
        }
        pending_.erase(0, at + ready_.size());
        state_ = State::kAfterReadyMarker;
        Piece p;
        p.kind = Piece::Kind::kReady;
        out->push_back(std::move(p));
        continue;
      }
      case State::kAfterReadyMarker: {
        size_t nl = pending_.find('\n');
        if (nl == std::string::npos) {
          pending_.clear();
          return;
        }
        pending_.erase(0, nl + 1);
        state_ = State::kRunning;
        continue;
      }
      case State::kRunning: {
        const size_t at = pending_.find(end_);
        const size_t err = pending_.find(err_);
        if (err != std::string::npos && (at == std::string::npos || err < at)) {
          Emit(pending_.substr(0, err), out);
          pending_.erase(0, err + err_.size());
          state_ = State::kErrorLine;
          continue;
        }
        if (at != std::string::npos) {
          Emit(pending_.substr(0, at), out);
          pending_.erase(0, at + end_.size());
          status_.clear();
          state_ = State::kEndStatus;
          continue;
        }
        // Hold back the longest tail that may begin a marker.
        auto mayBegin = [&](const std::string& marker) {
          size_t keep = std::min(pending_.size(), marker.size() - 1);
          while (keep > 0 && pending_.compare(pending_.size() - keep, keep, marker, 0, keep) != 0) --keep;
          return keep;
        };
        const size_t keep = std::max(mayBegin(end_), mayBegin(err_));
        Emit(pending_.substr(0, pending_.size() - keep), out);
        pending_.erase(0, pending_.size() - keep);
        return;
      }
      case State::kErrorLine: {
        const size_t nl = pending_.find('\n');
        if (nl == std::string::npos) return;  // the rest of the line is on its way
        Piece p;
        p.kind = Piece::Kind::kError;
        p.bytes = pending_.substr(0, nl + 1);
        out->push_back(std::move(p));
        pending_.erase(0, nl + 1);
        state_ = State::kRunning;
        continue;
      }
      case State::kEndStatus: {
        size_t nl = pending_.find('\n');
        std::string_view head(pending_.data(), nl == std::string::npos ? pending_.size() : nl);
        for (char c : head)
          if (c >= '0' && c <= '9' && status_.size() < 4) status_ += c;
        if (nl == std::string::npos) {
          pending_.clear();
          return;
        }
        pending_.erase(0, nl + 1);
        Piece p;
        p.kind = Piece::Kind::kEnd;
        p.status = status_.empty() ? 255 : std::stoi(status_);
        out->push_back(std::move(p));
        state_ = pass_after_end_ ? State::kPassThrough : State::kRunning;
        continue;
      }
      case State::kPassThrough:
        Emit(std::move(pending_), out);
        pending_.clear();
        return;
    }
  }
}

// ---- RemoteShell

RemoteShell::RemoteShell(GatewayClient& client, std::string robot, std::string token, bool tty)
    : client_(client), robot_(std::move(robot)), token_(std::move(token)), scanner_(token_, tty) {}

rpc::Error RemoteShell::Open(GatewayClient& client, const std::string& robot, const RemoteShellOptions& options,
                             std::unique_ptr<RemoteShell>* out) {
  // Without a token drawn at random the markers could repeat (and output
  // could end a script early): no session is made then.
  std::string token;
  if (rpc::Error err = RandomToken(&token)) return err;
  std::unique_ptr<RemoteShell> sh(new RemoteShell(client, robot, std::move(token), options.tty || options.bare_end));
  if (auto err = client.CreateSession(robot, options.env, options.win, &sh->session_id_)) return err;
  sh->ctx_ = client.NewContext(robot, false);
  if (!options.note.empty()) {
    std::string note = options.note.substr(0, 400);
    for (char& c : note) {
      if (c < 0x20 || c > 0x7e) c = '?';
    }
    while (!note.empty() && note.back() == ' ') note.pop_back();
    if (!note.empty() && note.front() != ' ') sh->ctx_->AddMetadata("robot-pty-transfer", note);
  }
  sh->stream_ = client.Pty().AttachSession(sh->ctx_.get());
  PtyMsg attach;
  attach.set_type(PtyMsg::ATTACH);
  attach.set_sessionid(sh->session_id_);
  bool ok = sh->stream_->Write(attach);
  if (ok && options.win) {
    PtyMsg w;
    w.set_type(PtyMsg::WINCH);
    w.mutable_win()->set_rows(options.win->rows);
    w.mutable_win()->set_cols(options.win->cols);
    ok = sh->stream_->Write(w);
  }
  sh->reader_ = std::thread([s = sh.get()] { s->ReadLoop(); });
  if (ok) ok = !sh->Send(BootstrapLine(sh->token_));
  if (ok) {
    bool ready = false;
    {
      RemoteShell* s = sh.get();
      sync::MutexLock lock(s->mu_);
      ready = s->cv_.WaitFor(lock, options.ready_timeout, [s]() RPA_REQUIRES(s->mu_) {
        return s->scanner_.ready() || s->reader_done_ || s->cancelled_;
      });
      ok = ready && s->scanner_.ready();
    }
    if (!ready) {
      (void)sh->Close();  // the timeout is what is told; an unclosed runner ends after two idle minutes
      return rpc::Error::Plain("the robot's shell did not start the command runner within " +
                               std::to_string(options.ready_timeout.count() / 1000) + " s");
    }
  }
  if (!ok) {
    rpc::Error why = sh->Failure();
    (void)sh->Close();  // `why` is what is told; an unclosed runner ends after two idle minutes
    return why ? why : rpc::Error::Plain("the attach to the new session ended before its shell was ready");
  }
  *out = std::move(sh);
  return {};
}

// Nobody to tell in a destructor; a session left open ends by itself once
// its runner has been idle two minutes.
RemoteShell::~RemoteShell() { (void)Close(); }

void RemoteShell::ReadLoop() {
  PtyMsg m;
  std::vector<Piece> pieces;
  while (stream_->Read(&m)) {
    if (m.type() != PtyMsg::DATA || !m.has_data()) continue;
    pieces.clear();
    {
      sync::MutexLock lock(mu_);
      got_data_ = true;
      scanner_.Feed(m.data(), &pieces);
    }
    sync::MutexLock lock(mu_);
    for (auto& p : pieces) {
      if (p.kind == Piece::Kind::kReady) continue;
      cv_.Wait(lock, [&]() RPA_REQUIRES(mu_) { return queued_bytes_ < kQueueLimit || cancelled_; });
      if (cancelled_) break;
      queued_bytes_ += p.bytes.size();
      queue_.push_back(std::move(p));
    }
    cv_.NotifyAll();
  }
  sync::MutexLock lock(mu_);
  reader_done_ = true;
  cv_.NotifyAll();
}

rpc::Error RemoteShell::Send(std::string_view bytes) {
  sync::MutexLock write_lock(write_mu_);
  if (finished_) return rpc::Error::Plain("the attach is over");
  while (!bytes.empty()) {
    size_t n = std::min(bytes.size(), kMaxMessage);
    PtyMsg m;
    m.set_type(PtyMsg::DATA);
    m.set_data(std::string(bytes.substr(0, n)));
    if (!stream_->Write(m)) return rpc::Error::Plain("the attach is over");
    bytes.remove_prefix(n);
  }
  return {};
}

rpc::Error RemoteShell::SendWinch(WindowSize w) {
  sync::MutexLock write_lock(write_mu_);
  if (finished_) return rpc::Error::Plain("the attach is over");
  PtyMsg m;
  m.set_type(PtyMsg::WINCH);
  m.mutable_win()->set_rows(w.rows);
  m.mutable_win()->set_cols(w.cols);
  if (!stream_->Write(m)) return rpc::Error::Plain("the attach is over");
  return {};
}

bool RemoteShell::Next(Piece* p, std::chrono::milliseconds timeout, bool* timedOut) {
  sync::MutexLock lock(mu_);
  bool any =
      cv_.WaitFor(lock, timeout, [&]() RPA_REQUIRES(mu_) { return !queue_.empty() || reader_done_ || cancelled_; });
  if (timedOut) *timedOut = !any;
  if (!any || queue_.empty()) return false;
  *p = std::move(queue_.front());
  queue_.pop_front();
  queued_bytes_ -= p->bytes.size();
  cv_.NotifyAll();
  return true;
}

void RemoteShell::PassThroughAfterNextEnd() {
  sync::MutexLock lock(mu_);
  scanner_.PassThroughAfterNextEnd();
}

rpc::Error RemoteShell::Failure(bool* sessionEnded) {
  if (sessionEnded) *sessionEnded = false;
  {
    sync::MutexLock lock(mu_);
    if (cancelled_ || !reader_done_) return {};
  }
  sync::MutexLock write_lock(write_mu_);
  if (!finished_) {
    if (reader_.joinable()) reader_.join();
    grpc::Status st = stream_->Finish();
    finished_ = true;
    sync::MutexLock lock(mu_);
    final_ = st;
  }
  sync::MutexLock lock(mu_);
  const rpc::Code code = rpc::FromGrpc(final_.error_code());
  if (SessionEndedStatus(code, final_.error_message())) {
    if (sessionEnded) *sessionEnded = true;
    return rpc::Error::Plain("the session on the robot ended (its shell exited or was closed)");
  }
  return rpc::Error::Plain(DescribeStatus(code, final_.error_message(), client_.Target(), got_data_));
}

void RemoteShell::Cancel() {
  {
    sync::MutexLock lock(mu_);
    cancelled_ = true;
    cv_.NotifyAll();
  }
  if (ctx_) ctx_->TryCancel();
}

rpc::Error RemoteShell::Close() {
  if (closed_) return {};
  closed_ = true;
  Cancel();
  if (reader_.joinable()) reader_.join();
  {
    sync::MutexLock write_lock(write_mu_);
    if (stream_ && !finished_) {
      stream_->Finish();
      finished_ = true;
    }
  }
  if (session_id_.empty()) return {};
  return client_.CloseSession(robot_, session_id_);
}

}  // namespace rpa::cli
