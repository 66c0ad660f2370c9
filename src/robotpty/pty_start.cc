#include "robotpty/pty_start.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <unordered_set>

namespace rpa::robotpty {
namespace {

bool isExecutableFile(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return false;
  return ::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0;
}

std::vector<char*> cArgs(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Owns the posix_spawn attribute objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool have_actions = false, have_attr = false;
  ~SpawnSetup() {
    if (have_actions) posix_spawn_file_actions_destroy(&actions);
    if (have_attr) posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

rpc::Error LookPath(std::string_view name, std::string_view path_list, std::string* out) {
  size_t start = 0;
  while (!path_list.empty()) {
    size_t end = path_list.find(':', start);
    if (end == std::string_view::npos) end = path_list.size();
    const std::string_view dir = path_list.substr(start, end - start);
    std::string file(dir.empty() ? std::string_view(".") : dir);
    file += '/';
    file += name;
    if (isExecutableFile(file)) {
      *out = std::move(file);
      return {};
    }
    if (end == path_list.size()) break;
    start = end + 1;
  }
  return rpc::Error::Plain("exec: \"" + std::string(name) + "\": executable file not found in $PATH");
}

rpc::Error BuildShellEnv(std::string_view home, const std::vector<std::pair<std::string, std::string>>& envs,
                         std::vector<std::string>* out) {
  std::vector<std::string> all;
  all.reserve(envs.size() + 1);
  all.push_back("HOME=" + std::string(home));
  for (const auto& [k, v] : envs) {
    if (k.find('\0') != std::string::npos || v.find('\0') != std::string::npos) {
      return rpc::Error::Plain("exec: environment variable contains a NUL byte");
    }
    all.push_back(k + "=" + v);
  }
  // Walk from the end so the last entry of each name survives, then restore order.
  std::unordered_set<std::string> seen;
  std::vector<std::string> kept;
  kept.reserve(all.size());
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (seen.insert(it->substr(0, it->find('='))).second) kept.push_back(std::move(*it));
  }
  out->assign(std::make_move_iterator(kept.rbegin()), std::make_move_iterator(kept.rend()));
  return {};
}

rpc::Error StartInPty(const std::string& program, const std::vector<std::string>& argv,
                      const std::vector<std::string>& env, const winsize& ws, PtyChild* out) {
  // The agent only ever waits for the master with poll(), so it is opened
  // non-blocking; the flag lives on the master's own open file and never
  // reaches the shell, which uses the slave.
  sys::UniqueFd master(::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!master.valid()) return sys::PathError("open", "/dev/ptmx", errno);
  if (::unlockpt(master.get()) != 0) return sys::PathError("unlockpt", "/dev/ptmx", errno);
  char name[PATH_MAX];
  if (int e = ::ptsname_r(master.get(), name, sizeof name); e != 0) return sys::PathError("ptsname", "/dev/ptmx", e);
  if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0) return sys::PathError("ioctl", "/dev/ptmx", errno);
  // Held open until the child has its own copies, so the terminal is never
  // without a slave in between.
  sys::UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave.valid()) return sys::PathError("open", name, errno);

  SpawnSetup s;
  if (int e = posix_spawn_file_actions_init(&s.actions); e != 0) return sys::PathError("fork/exec", program, e);
  s.have_actions = true;
  if (int e = posix_spawnattr_init(&s.attr); e != 0) return sys::PathError("fork/exec", program, e);
  s.have_attr = true;
  // In the new session (POSIX_SPAWN_SETSID) the child opens the slave
  // without O_NOCTTY as fd 0: that makes it the controlling terminal.
  int e = posix_spawn_file_actions_addopen(&s.actions, 0, name, O_RDWR, 0);
  if (e == 0) e = posix_spawn_file_actions_adddup2(&s.actions, 0, 1);
  if (e == 0) e = posix_spawn_file_actions_adddup2(&s.actions, 0, 2);
  // Belt and braces: descriptors opened by libraries without close-on-exec
  // must not reach a shell either.
  if (e == 0) e = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // The agent's own signal set-up (an ignored SIGPIPE or SIGHUP, say) must
  // not leak into the shell: a hung-up terminal has to end it.
  if (e == 0) e = posix_spawnattr_setsigdefault(&s.attr, &all);
  if (e == 0) e = posix_spawnattr_setsigmask(&s.attr, &none);
  if (e == 0)
    e = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (e != 0) return sys::PathError("fork/exec", program, e);

  auto cargv = cArgs(argv);
  auto cenv = cArgs(env);
  pid_t pid = -1;
  e = ::posix_spawn(&pid, program.c_str(), &s.actions, &s.attr, cargv.data(), cenv.data());
  if (e != 0) return sys::PathError("fork/exec", program, e);
  out->master = std::move(master);
  out->pid = pid;
  return {};
}

}  // namespace rpa::robotpty
