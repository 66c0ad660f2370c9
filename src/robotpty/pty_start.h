#pragma once
// Starting a program in a new pseudo-terminal: command lookup in the agent's
// PATH, the shell's environment list, and the spawn itself.
//
// Stateless; every function may be called from any thread. The spawn does
// no work in the child beyond what posix_spawn does (no code of ours runs
// between fork and exec), so it is safe in this multi-threaded process.

#include <sys/ioctl.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rpc/error.h"
#include "sys/fd.h"

namespace rpa::robotpty {

// Finds `name` (no "/") in the directories of `path_list` (a PATH value; an
// empty element means the current directory). The result names an
// executable regular file. Error: exec: "<name>": executable file not found in $PATH
rpc::Error LookPath(std::string_view name, std::string_view path_list, std::string* out);

// The environment of a session's shell: "HOME=<home>" followed by the
// caller's entries, nothing else. Where a name repeats, the later entry wins
// (it is kept at its own place). A NUL byte in any name or value is refused.
rpc::Error BuildShellEnv(std::string_view home, const std::vector<std::pair<std::string, std::string>>& envs,
                         std::vector<std::string>* out);

// The window-size record applied to a terminal: the low 16 bits of rows and
// columns, no pixel size.
inline winsize MakeWinsize(uint32_t rows, uint32_t cols) {
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows & 0xffff);
  ws.ws_col = static_cast<unsigned short>(cols & 0xffff);
  return ws;
}

struct PtyChild {
  sys::UniqueFd master;  // "/dev/ptmx": read-write, close-on-exec, non-blocking
  pid_t pid = -1;
};

// Opens a new pseudo-terminal of size `ws` and starts `program` (a path)
// with `argv` and exactly `env`, in a new session whose controlling terminal
// is the slave, which is also its fd 0, 1 and 2. The child starts with
// default signal dispositions, an empty signal mask and no descriptor beyond
// 0, 1 and 2. On failure nothing is left open and nothing runs.
rpc::Error StartInPty(const std::string& program, const std::vector<std::string>& argv,
                      const std::vector<std::string>& env, const winsize& ws, PtyChild* out);

}  // namespace rpa::robotpty
