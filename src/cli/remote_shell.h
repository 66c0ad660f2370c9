#pragma once
// Running commands on a robot through nothing but its terminal service: a
// fresh session's login shell is put in raw mode without echo and turned
// into a small script runner; each script's output comes back between
// markers made of a random token, so the echo, prompts and escapes of the
// shell's set-up never reach the caller, and its exit status comes back
// with the end marker.
//
// The protocol on the terminal (every byte after the first line is raw):
//
//   client -> robot   the bootstrap line (typed, echoed, as a person would)
//   robot  -> client  RPTY-READY-<token>\n                 the runner is ready
//   client -> robot   <length><script>                      one script
//   client -> robot   <length><bytes> ... <0>                its standard input, when it has one
//   robot  -> client  <output>\nRPTY-END-<token> <status>\n   (no leading \n with a terminal or for exec)
//   robot  -> client  RPTY-ERR-<token> <line>\n              one line of exec's standard error,
//                                                           anywhere in the output
//   ...               further scripts; a length 0 or two idle minutes end the shell
//
// A length is 10 decimal digits read by `head -c 10`: bash's own `read`
// takes a terminal in blocks (a line-ended header could swallow script
// bytes) and, with -N, races with bytes already waiting; `head -c N` reads
// exactly what is its own.
// Everything before the ready marker (login messages, the echo of the
// bootstrap line, prompts) is dropped. The robot side needs bash, and stty,
// head and timeout from coreutils, which every target has.
//
// The marker scanner (MarkerScanner) is pure; RemoteShell does the I/O: a
// reader thread of its own feeds the scanner and queues the pieces under
// mu_; write_mu_ keeps one writer on the stream at a time.

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/gateway_client.h"
#include "rpc/error.h"
#include "sync/sync.h"

namespace rpa::cli {

// A word for the robot's shell that stands for exactly `arg`, whatever bytes
// it holds (blanks, quotes, $(...), newlines, bytes that are not UTF-8, a
// leading dash): single quotes, with each ' written as '\''.
std::string ShellQuote(std::string_view arg);

// The words of `argv`, each quoted, joined by blanks.
std::string ShellCommand(const std::vector<std::string>& argv);

// 32 lower-case hex digits from the system's random source; fails when the
// kernel gives no random bytes.
rpc::Error RandomToken(std::string* out);

// The line typed into a fresh shell to start the runner.
std::string BootstrapLine(const std::string& token);

// "0000000042": a length as the runner reads it.
std::string LengthHeader(size_t n);

// One script as sent to the runner: "<length><script>".
std::string ScriptPacket(std::string_view script);

// One chunk of a script's standard input ("<length><bytes>"); the end of
// the input is an empty chunk (InputEnd()).
std::string InputChunk(std::string_view bytes);
inline std::string InputEnd() { return LengthHeader(0); }

// The shell code that feeds a script's standard input from the chunks.
std::string InputDecoder();

// The shell command that ends a script's output: the end marker with
// `status` (shell text: a number or a quoted "$variable"), on a line of its
// own unless `bare` (the marker then follows the output directly). Every
// script's end is written by this one command.
std::string EndMarkerCommand(const std::string& token, const std::string& status, bool bare);

// The command line exec runs, as ssh makes it: the arguments joined by
// blanks, for the robot's shell to split and expand; with `exact`, each
// argument quoted so that the program gets it unchanged.
std::string ExecCommandLine(const std::vector<std::string>& argv, bool exact);

// The script of `robot-pty exec`: runs `command` (shell text, see
// ExecCommandLine) in the login directory, with its standard output into a
// pipe (programs see no terminal: no pager, no colours) and its standard
// error into another, each line of which comes back framed as RPTY-ERR;
// its standard input from the chunks (`input`) or /dev/null; then reports
// its status right after its output (no newline of ours before the marker,
// so a line is passed on as soon as it is written). With `tty`, it runs on
// the terminal as it was before the runner started (cooked, echo on, one
// stream), for interactive programs.
std::string ExecScript(const std::string& token, const std::string& command, bool input, bool tty);

// Splits the terminal's output into what the scripts wrote and their ends.
class MarkerScanner {
 public:
  struct Piece {
    enum class Kind { kReady, kOutput, kError, kEnd };
    Kind kind = Kind::kOutput;
    std::string bytes;  // kOutput; kError: one line of standard error, with its newline
    int status = 0;     // kEnd
  };

  // `tty`: the end marker follows the output directly (a terminal's output,
  // or exec's, is not framed by a newline of ours).
  MarkerScanner(std::string token, bool tty);

  // Feeds output as it arrives; appends what it completes to `out`. Bytes
  // that may be the start of a marker are held until the next call.
  void Feed(std::string_view data, std::vector<Piece>* out);
  bool ready() const { return state_ != State::kBeforeReady; }
  // After the next end marker, every byte is output as it comes (nothing is
  // held back, no marker is looked for): for a script whose end marker says
  // that it now relays a byte stream until the session ends.
  void PassThroughAfterNextEnd() { pass_after_end_ = true; }

 private:
  enum class State { kBeforeReady, kAfterReadyMarker, kRunning, kEndStatus, kErrorLine, kPassThrough };
  void Emit(std::string bytes, std::vector<Piece>* out);

  std::string ready_, end_, err_;
  State state_ = State::kBeforeReady;
  std::string pending_;
  std::string status_;
  bool pass_after_end_ = false;
};

struct RemoteShellOptions {
  std::map<std::string, std::string> env;  // of the new shell
  std::optional<WindowSize> win;
  bool tty = false;  // scripts run on the terminal (exec -t)
  // The end marker follows the output directly (exec's scripts).
  bool bare_end = false;
  // What the session is for, told to the gateway for its recording (cp);
  // bytes that gRPC cannot carry become '?'.
  std::string note;
  std::chrono::milliseconds ready_timeout = std::chrono::seconds(30);
};

// A session on a robot running the script runner. Open and the calls that
// send are for one thread at a time; Next is for one (possibly another)
// thread; Cancel is for any thread (a signal watcher). The destructor ends
// the attach and closes the session, whatever happened before.
class RemoteShell {
 public:
  using Piece = MarkerScanner::Piece;

  static rpc::Error Open(GatewayClient& client, const std::string& robot, const RemoteShellOptions& options,
                         std::unique_ptr<RemoteShell>* out);
  ~RemoteShell();
  RemoteShell(const RemoteShell&) = delete;
  RemoteShell& operator=(const RemoteShell&) = delete;

  const std::string& SessionId() const { return session_id_; }
  const std::string& Token() const { return token_; }

  rpc::Error Send(std::string_view bytes);  // raw bytes to the terminal
  rpc::Error RunScript(std::string_view script) { return Send(ScriptPacket(script)); }
  // The scanner's PassThroughAfterNextEnd; call before running the script.
  void PassThroughAfterNextEnd();
  rpc::Error SendWinch(WindowSize w);

  // The next piece of output or end (never kReady); false once the attach
  // is over and everything before was taken (Failure() says why), or when
  // `timeout` passes (then *timedOut is set).
  bool Next(Piece* p, std::chrono::milliseconds timeout, bool* timedOut = nullptr);
  bool Next(Piece* p) { return Next(p, std::chrono::hours(24 * 365)); }

  // Why the attach is over: empty while it runs or after a cancel.
  // *sessionEnded (when given) tells whether it ended because the session
  // did (its shell exited or it was closed), not because of the link.
  rpc::Error Failure(bool* sessionEnded = nullptr);

  void Cancel();       // ends the attach; Next and a blocked Send return
  rpc::Error Close();  // ends the attach and closes the session (once)

 private:
  RemoteShell(GatewayClient& client, std::string robot, std::string token, bool tty);
  void ReadLoop();

  GatewayClient& client_;
  const std::string robot_;
  const std::string token_;
  std::string session_id_;
  std::unique_ptr<grpc::ClientContext> ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<robot_pty::PtyMsg, robot_pty::PtyMsg>> stream_;
  std::thread reader_;
  bool closed_ = false;  // the caller's thread (Close)

  sync::Mutex write_mu_;                             // one writer at a time
  bool finished_ RPA_GUARDED_BY(write_mu_) = false;  // the stream's Finish was called

  sync::Mutex mu_;
  sync::CondVar cv_;
  // Fed by the reader thread only; its state (ready()) is read by Open.
  MarkerScanner scanner_ RPA_GUARDED_BY(mu_);
  std::deque<Piece> queue_ RPA_GUARDED_BY(mu_);
  size_t queued_bytes_ RPA_GUARDED_BY(mu_) = 0;
  bool reader_done_ RPA_GUARDED_BY(mu_) = false;
  bool cancelled_ RPA_GUARDED_BY(mu_) = false;
  bool got_data_ RPA_GUARDED_BY(mu_) = false;
  grpc::Status final_ RPA_GUARDED_BY(mu_);  // set when reader_done_
};

}  // namespace rpa::cli
