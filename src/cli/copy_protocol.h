#pragma once
// The robot's side of cp and the parsing of its answers: the scripts that
// cp runs in a session's script runner (RemoteShell), and the readers of
// what they send back. Pure functions: the transfer itself (hashing,
// temporary files, progress, the order of the steps) is copy.cc's.
//
// What the scripts send, in the runner's output (the terminal is raw:
// every byte passes unchanged). Control lines end in '\r', not '\n': a '\n'
// at the end of what came may be the start of the end marker.
//
//   DownloadScript  "F <mode> <size>\r", the file's bytes, the SHA-256 of
//                   those bytes (64 hex digits); or "E <text>\r"
//   UploadScript    "G\r" (it reads input chunks into a temporary file),
//                   then "H <sha256>\r" of what it received; it then reads
//                   one chunk, "K" to keep the file or anything else to
//                   drop it; then "K\r"; or "E <text>\r" at any step
//   KindScript      "D\r" for a directory, "N\r" for anything else
//   ListingScript   "L\r" and NUL-ended records "<type> <mode> <name>"
//                   (find's type letters, the name relative to the top,
//                   "" for the top itself), an "X <text>" record when find
//                   met an error; or "N\r" when the path is no directory
//   CheckedScript   "K\r", or "E <text>\r" with the command's error text
//
// Every script ends with the runner's end marker (status 0).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/error.h"

namespace rpa::cli {

// The word for the robot's shell that names `path` ("~/x" from its home).
std::string RemotePathWord(const std::string& path);

// A name from the robot's listing of a tree (cp -r) that stays inside the
// destination: relative, no empty, "." or ".." components.
bool SafeListedName(const std::string& rel);

// The last component of a path ("" for "/").
std::string BaseName(const std::string& path);

// `dir`/`rel`, or `dir` for an empty `rel`.
std::string JoinPath(const std::string& dir, const std::string& rel);

std::string DownloadScript(const std::string& token, const std::string& path);
// Into `dst` on the robot, or into `dst`/`name` when `dst` is a directory
// there; the file gets `mode`.
std::string UploadScript(const std::string& token, const std::string& dst, const std::string& name, unsigned mode);
std::string KindScript(const std::string& token, const std::string& path);
std::string ListingScript(const std::string& token, const std::string& path);
// Runs `command` (shell text), its error output caught for the answer.
std::string CheckedScript(const std::string& token, const std::string& command);

// One entry of a tree, from the local file system or the robot's listing.
struct TreeEntry {
  char type;  // 'd' directory, 'f' regular file, 'l' symbolic link, anything else: skipped
  unsigned mode;
  std::string rel;  // "" for the top directory
};

// The commands that make the directories of `tree` under `top` on the
// robot (private while they are filled), and that give them their modes
// afterwards, deepest first (a read-only directory is filled before it
// becomes read-only).
std::string MakeDirsCommand(const std::string& top, const std::vector<TreeEntry>& tree);
std::string DirModesCommand(const std::string& top, const std::vector<TreeEntry>& tree);

// One control line of an answer, without its '\r'.
struct Reply {
  enum class Kind {
    kError,        // "E <text>": text
    kFile,         // "F <mode> <size>": mode, size
    kGo,           // "G"
    kHash,         // "H <64 hex digits>": text
    kOk,           // "K"
    kDirectory,    // "D"
    kNoDirectory,  // "N"
    kListing,      // "L"
    kUnexpected,   // anything else
  };
  Kind kind = Kind::kUnexpected;
  std::string text;
  std::string line;   // the line's first 80 bytes, for messages
  unsigned mode = 0;  // at most 07777
  uint64_t size = 0;
};
Reply ParseReply(std::string_view line);

// The error for an answer that is not what the step expects: the robot's
// own text for kError ("ROBOT: <text>"), else "unexpected answer from the
// robot: <line>".
rpc::Error ReplyError(const Reply& reply, const std::string& robot);

// The records of a ListingScript after its "L" (everything up to the end
// marker) into `tree`, the top directory first; an error naming `robot`
// and `path` for an error of find, a truncated or malformed listing, or a
// name that would leave the destination.
rpc::Error ParseListing(std::string_view listing, const std::string& robot, const std::string& path,
                        std::vector<TreeEntry>* tree);

}  // namespace rpa::cli
