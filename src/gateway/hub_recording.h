#pragma once
// Recordings of shared sessions: one asciinema v2 cast file per session hub,
// DIR/<robot>/<session>-<start>.cast. The header (size, start time) is
// written with the first event; then one line per event: "o" for terminal
// output, "r" for a window size the hub applied, "i" for operators' input
// when that is asked for (off by default: input holds passwords typed at
// prompts that echo nothing). Event times are seconds since the hub began.
//
// Events are gathered in memory and written to the file when a batch grows
// large and on every Flush; the hub's owner flushes at least twice a second,
// so a crash of the gateway loses at most the last second. Files are made
// 0600 and directories 0700; the robot's directory is named by
// RecordDirName, so that any machine id names one directory right below DIR.
//
// Bulk (a file copied through the terminal, a large output): with an output
// limit, the first `limit` bytes of each direction are kept as events; what
// follows is counted and hashed, not kept, and the recording says so with
// "m" (marker) events: one where keeping stops, one at the end with the
// bytes not kept and their SHA-256. A note (what the client says it
// transfers) is one more marker, marked as the client's word.
//
// Terminal bytes are not always UTF-8 (and a character may be cut between
// two output blocks); a cast holds JSON text, so bytes are decoded as
// UTF-8 across events and what is not UTF-8 becomes U+FFFD.
//
// Threads: none of its own; the owner serialises every call (the hub's lock).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/error.h"

namespace rpa::gateway {

// A machine id or robot name usable as one path component: 1 to 128 of
// A-Z a-z 0-9 . _ -, and not "." or "..".
bool SafePathComponent(std::string_view s);

// The directory name of robot `machine_id`'s recordings, for any id: the id
// itself when SafePathComponent holds; otherwise each byte outside
// A-Z a-z 0-9 _ - (and a leading '.') as %XX; an escaped name over 128
// characters becomes "%sha256-" and the SHA-256 of the id in hex. Distinct
// ids get distinct names.
std::string RecordDirName(std::string_view machine_id);

// Makes DIR (0700) if it is missing and checks that recordings can be
// written there: at start, so that a wrong --record-dir stops the gateway
// rather than every recording.
rpc::Error PrepareRecordDir(const std::string& dir);

// Limits of the record directory: recordings older than `max_age` (by their
// last write) are removed, then the oldest until all of them together take
// at most `max_bytes`. Zero: no such limit.
struct RecordLimits {
  uint64_t max_bytes = 0;
  std::chrono::seconds max_age{0};
};
struct PruneResult {
  size_t removed = 0;
  uint64_t removed_bytes = 0;
  uint64_t kept_bytes = 0;
};
// Applies `limits` to the cast files DIR/<robot>/*.cast (regular files, not
// followed through links), never to those in `open` (recordings being
// written). Errors of single files are skipped; the next run tries again.
PruneResult PruneRecordDir(const std::string& dir, const RecordLimits& limits, const std::vector<std::string>& open,
                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

class CastRecorder {
 public:
  // Creates DIR (if missing), DIR/<robot> (a RecordDirName) and the file. `session` is the
  // session id in text form; `start` (the wall-clock time of `since`)
  // names the file and fills the header; events are timed from `since`.
  static rpc::Error Open(const std::string& dir, const std::string& robot, const std::string& session,
                         std::chrono::system_clock::time_point start, std::unique_ptr<CastRecorder>* out,
                         std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now());
  ~CastRecorder();  // flushes and closes
  CastRecorder(const CastRecorder&) = delete;
  CastRecorder& operator=(const CastRecorder&) = delete;

  const std::string& Path() const { return path_; }

  void Output(std::string_view bytes);
  void Input(std::string_view bytes);
  // Bytes of each direction kept as events; 0: all (the default).
  void SetLimit(uint64_t limit) { limit_ = limit; }
  // A marker event ("m") with `text`.
  void Marker(std::string_view text);
  // The terminal's size now (before the first event: the header's size).
  void Resize(uint32_t rows, uint32_t cols);
  // Writes what is gathered. After an error this file takes nothing more;
  // its owner logs it and may start another (Failure says why). An error
  // of the last write, at close, is logged here.
  void Flush();
  // Why writing failed; empty while it works.
  const std::string& Failure() const { return failure_; }
  // Bytes written to the file so far.
  uint64_t Written() const { return written_; }

 private:
  CastRecorder(int fd, std::string path, std::chrono::system_clock::time_point start,
               std::chrono::steady_clock::time_point since);
  void Event(char kind, std::string_view text);
  void Header();
  // Appends `bytes` as JSON string content, carrying an incomplete UTF-8
  // sequence at the end over in `*carry`.
  static void AppendJson(std::string* out, std::string* carry, std::string_view bytes);

  int fd_;
  const std::string path_;
  const std::chrono::system_clock::time_point start_wall_;
  const std::chrono::steady_clock::time_point start_;
  uint32_t rows_ = 24, cols_ = 80;
  bool header_written_ = false;
  bool failed_ = false;
  std::string failure_;
  uint64_t written_ = 0;
  std::string pending_;               // lines not yet written
  std::string out_carry_, in_carry_;  // cut UTF-8 sequences, per direction
  // Per direction: bytes kept, and those beyond the limit (counted, hashed).
  struct Bulk {
    uint64_t kept = 0;
    uint64_t dropped = 0;
    void* sha = nullptr;  // EVP_MD_CTX, made with the first byte not kept
  };
  // Keeps what fits of `bytes` (returned), counts and hashes the rest.
  std::string_view Limit(Bulk& b, char kind, std::string_view bytes);
  void EndBulk(Bulk& b, const char* what);
  uint64_t limit_ = 0;
  Bulk out_bulk_, in_bulk_;
};

}  // namespace rpa::gateway
