#include "cli/copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "cli/copy_protocol.h"
#include "cli/exec.h"
#include "cli/remote_shell.h"
#include "cli/status_text.h"
#include "cli/terminal.h"
#include "sys/fd.h"
#include "sys/hex.h"

namespace rpa::cli {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kChunk = 1024 * 1024;  // bytes per input chunk of an upload

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view d) { EVP_DigestUpdate(ctx_, d.data(), d.size()); }
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    return sys::Hex(md, n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// A progress line on standard error when it is a terminal.
class Progress {
 public:
  Progress(std::string name, uint64_t total) : name_(std::move(name)), total_(total), on_(::isatty(2) == 1) {}
  void Update(uint64_t done, bool last = false) {
    if (!on_) return;
    auto now = Clock::now();
    if (!last && now - shown_ < std::chrono::milliseconds(200)) return;
    shown_ = now;
    double secs = std::chrono::duration<double>(now - start_).count();
    double rate = secs > 0 ? static_cast<double>(done) / secs : 0;
    int pct = total_ == 0 ? 100 : static_cast<int>(100.0 * static_cast<double>(done) / static_cast<double>(total_));
    double eta = rate > 0 ? static_cast<double>(total_ - std::min(done, total_)) / rate : 0;
    int bar = pct / 5;
    char b[256];
    std::snprintf(b, sizeof b, "\r\033[K%s [%-20s] %3d%% %.1f MB %.1f MB/s ETA %d:%02d", name_.c_str(),
                  std::string(static_cast<size_t>(bar), '#').c_str(), pct, static_cast<double>(done) / 1e6, rate / 1e6,
                  static_cast<int>(eta) / 60, static_cast<int>(eta) % 60);
    WriteAll(2, b);
    if (last) WriteAll(2, "\n");
  }

 private:
  std::string name_;
  uint64_t total_;
  bool on_;
  Clock::time_point start_ = Clock::now(), shown_{};
};

std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Collects a script's output and hands out lines and byte runs from it.
class OutputReader {
 public:
  explicit OutputReader(RemoteShell& sh) : sh_(sh) {}
  // Reads up to the next '\r' (the end of our control lines: a '\n' at the
  // end of what came may be the start of the end marker, and is held back
  // until more comes); false when the script or the attach ended first.
  bool Line(std::string* line) {
    for (;;) {
      size_t nl = buf_.find('\r');
      if (nl != std::string::npos) {
        *line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return true;
      }
      if (!More()) return false;
    }
  }
  // Up to `max` bytes of what is there or comes next; empty at the end.
  std::string Some(size_t max) {
    if (buf_.empty() && !More()) return "";
    std::string out = buf_.substr(0, max);
    buf_.erase(0, out.size());
    return out;
  }
  // Everything up to the script's end.
  std::string Rest() {
    while (More()) {
    }
    std::string out;
    out.swap(buf_);
    return out;
  }
  // Waits for the script's end; its status (-1 when the attach ended first).
  int End() {
    while (!ended_ && More()) {
    }
    return ended_ ? status_ : -1;
  }
  bool ended() const { return ended_; }

 private:
  bool More() {
    if (ended_) return false;
    RemoteShell::Piece p;
    if (!sh_.Next(&p)) return false;
    if (p.kind == RemoteShell::Piece::Kind::kEnd) {
      ended_ = true;
      status_ = p.status;
      return false;
    }
    buf_ += p.bytes;
    return true;
  }
  RemoteShell& sh_;
  std::string buf_;
  bool ended_ = false;
  int status_ = -1;
};

rpc::Error Download(RemoteShell& sh, Canceller& stop, const CopyEndpoint& src, const std::string& dstArg) {
  std::string dst = dstArg;
  struct stat st {};
  if (::stat(dst.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) dst += "/" + BaseName(src.path);
  if (auto err = sh.RunScript(DownloadScript(sh.Token(), src.path))) return err;
  OutputReader out(sh);
  std::string head;
  if (!out.Line(&head)) return rpc::Error::Plain("no answer from the robot");
  const Reply file = ParseReply(head);
  if (file.kind != Reply::Kind::kFile) return ReplyError(file, src.robot);
  const unsigned mode = file.mode;
  const uint64_t size = file.size;

  std::string tmp = DirName(dst) + "/." + BaseName(dst) + ".rpty-XXXXXX";
  sys::UniqueFd tmp_fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!tmp_fd.valid()) return rpc::Error::Plain("cannot write in " + DirName(dst) + ": " + std::strerror(errno));
  // The temporary file goes unless the copy was kept (renamed over dst).
  struct Cleanup {
    std::string path;
    sys::UniqueFd fd;
    bool keep = false;
    ~Cleanup() {
      fd.Reset();
      if (!keep) ::unlink(path.c_str());
    }
  } cleanup{tmp, std::move(tmp_fd)};
  const int fd = cleanup.fd.get();

  Sha256 sha;
  Progress progress(BaseName(dst), size);
  uint64_t got = 0;
  while (got < size) {
    std::string part = out.Some(static_cast<size_t>(std::min<uint64_t>(size - got, 1 << 20)));
    if (part.empty()) {
      if (stop.stopped()) return rpc::Error::Plain("interrupted");
      return rpc::Error::Plain("the copy ended after " + std::to_string(got) + " of " + std::to_string(size) +
                               " bytes");
    }
    sha.Update(part);
    if (!WriteAll(fd, part)) return rpc::Error::Plain("cannot write " + tmp + ": " + std::strerror(errno));
    got += part.size();
    progress.Update(got);
  }
  std::string remoteHash;
  while (remoteHash.size() < 64) {
    std::string part = out.Some(64 - remoteHash.size());
    if (part.empty()) break;
    remoteHash += part;
  }
  out.End();
  if (remoteHash != sha.Hex())
    return rpc::Error::Plain(
        "SHA-256 of the copy does not match the robot's (the file changed while it was copied?); nothing written");
  if (::fchmod(fd, mode & 0777) != 0 || ::fsync(fd) != 0)
    return rpc::Error::Plain("cannot finish " + tmp + ": " + std::strerror(errno));
  if (::rename(tmp.c_str(), dst.c_str()) != 0)
    return rpc::Error::Plain("cannot rename the copy to " + dst + ": " + std::strerror(errno));
  cleanup.keep = true;
  progress.Update(got, true);
  return {};
}

rpc::Error Upload(RemoteShell& sh, Canceller& stop, const std::string& src, const CopyEndpoint& dst) {
  sys::UniqueFd file(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return rpc::Error::Plain(src + ": " + std::strerror(errno));
  const int fd = file.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return rpc::Error::Plain(src + ": " + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return rpc::Error::Plain(src + " is a directory (copy directories with -r)");
  if (!S_ISREG(st.st_mode)) return rpc::Error::Plain(src + " is not a regular file");
  // Read once, hashed as it is sent (a file that grows meanwhile is copied
  // as it was read): the robot reports the hash of what it received, and
  // the copy is kept only when the two match.
  std::string buf(kChunk, '\0');
  const uint64_t size = static_cast<uint64_t>(st.st_size);  // for the progress line
  if (auto err = sh.RunScript(UploadScript(sh.Token(), dst.path, BaseName(src), static_cast<unsigned>(st.st_mode))))
    return err;
  OutputReader out(sh);
  std::string line;
  if (!out.Line(&line)) return rpc::Error::Plain(stop.stopped() ? "interrupted" : "no answer from the robot");
  if (Reply r = ParseReply(line); r.kind != Reply::Kind::kGo) return ReplyError(r, dst.robot);

  Progress progress(BaseName(src), size);
  Sha256 sha;
  uint64_t sent = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      (void)sh.Send(InputEnd() + InputChunk("X"));  // the robot drops what it has
      return rpc::Error::Plain(src + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    const std::string_view chunk(buf.data(), static_cast<size_t>(n));
    sha.Update(chunk);
    if (auto err = sh.Send(InputChunk(chunk)))
      return rpc::Error::Plain(stop.stopped() ? "interrupted" : "the robot stopped taking the file");
    sent += static_cast<uint64_t>(n);
    progress.Update(sent);
  }
  if (auto err = sh.Send(InputEnd())) return rpc::Error::Plain("the robot stopped taking the file");
  if (!out.Line(&line)) return rpc::Error::Plain(stop.stopped() ? "interrupted" : "no answer from the robot");
  const Reply hash = ParseReply(line);
  if (hash.kind != Reply::Kind::kHash) return ReplyError(hash, dst.robot);
  const bool same = hash.text == sha.Hex();
  if (auto err = sh.Send(InputChunk(same ? "K" : "X"))) return rpc::Error::Plain("the robot stopped taking the file");
  if (!out.Line(&line)) return rpc::Error::Plain(stop.stopped() ? "interrupted" : "no answer from the robot");
  if (Reply r = ParseReply(line); r.kind != Reply::Kind::kOk) return ReplyError(r, dst.robot);
  out.End();
  progress.Update(sent, true);
  return {};
}

// ---- Directories (-r): the tree's directories are made and its regular
// files copied one by one through the single-file paths above, in the same
// session; directories get their modes last (deepest first), so a read-only
// one is still filled. Symbolic links and special files are skipped with a
// warning.

std::string TrimSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

void WarnSkipped(const std::string& path, char type) {
  WriteAll(2, "robot-pty: cp: skipping " + path +
                  (type == 'l' ? ": a symbolic link\n" : ": not a regular file or directory\n"));
}

// Runs a script that answers "K" or "E <text>" and waits for its end.
rpc::Error RunChecked(RemoteShell& sh, Canceller& stop, const std::string& robot, const std::string& command) {
  if (auto err = sh.RunScript(CheckedScript(sh.Token(), command))) return err;
  OutputReader out(sh);
  std::string line;
  if (!out.Line(&line)) return rpc::Error::Plain(stop.stopped() ? "interrupted" : "no answer from the robot");
  out.End();
  if (Reply r = ParseReply(line); r.kind != Reply::Kind::kOk) return ReplyError(r, robot);
  return {};
}

rpc::Error ListLocal(const std::string& dir, const std::string& rel, std::vector<TreeEntry>* out) {
  DIR* d = ::opendir(JoinPath(dir, rel).c_str());
  if (d == nullptr) return rpc::Error::Plain(JoinPath(dir, rel) + ": " + std::strerror(errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  for (const auto& n : names) {
    std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat st {};
    if (::lstat(JoinPath(dir, r).c_str(), &st) != 0)
      return rpc::Error::Plain(JoinPath(dir, r) + ": " + std::strerror(errno));
    char type = S_ISDIR(st.st_mode) ? 'd' : S_ISREG(st.st_mode) ? 'f' : S_ISLNK(st.st_mode) ? 'l' : '?';
    out->push_back({type, static_cast<unsigned>(st.st_mode & 07777), r});
    if (type == 'd')
      if (auto err = ListLocal(dir, r, out)) return err;
  }
  return {};
}

rpc::Error UploadTree(RemoteShell& sh, Canceller& stop, const std::string& srcArg, const CopyEndpoint& dst) {
  const std::string src = TrimSlashes(srcArg);
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) return rpc::Error::Plain(src + ": " + std::strerror(errno));
  std::vector<TreeEntry> tree = {{'d', static_cast<unsigned>(st.st_mode & 07777), ""}};
  if (auto err = ListLocal(src, "", &tree)) return err;

  // As scp: into DST/NAME when DST is a directory, else DST itself.
  std::string d = dst.path.empty() ? "." : TrimSlashes(dst.path);
  if (auto err = sh.RunScript(KindScript(sh.Token(), d))) return err;
  {
    OutputReader out(sh);
    std::string line;
    if (!out.Line(&line)) return rpc::Error::Plain(stop.stopped() ? "interrupted" : "no answer from the robot");
    out.End();
    if (ParseReply(line).kind == Reply::Kind::kDirectory) d = JoinPath(d, BaseName(src));
  }
  if (auto err = RunChecked(sh, stop, dst.robot, MakeDirsCommand(d, tree))) return err;
  for (const auto& e : tree) {
    if (e.type == 'd') continue;
    if (e.type != 'f') {
      WarnSkipped(JoinPath(src, e.rel), e.type);
      continue;
    }
    if (auto err = Upload(sh, stop, JoinPath(src, e.rel), {dst.robot, JoinPath(d, e.rel)})) return err;
  }
  return RunChecked(sh, stop, dst.robot, DirModesCommand(d, tree));
}

// Lists the robot's tree as NUL-ended records "TYPE MODE NAME" (find's own
// type letters; NAME relative, "" for the top); an "X <text>" record when
// find met an error. *isDir is false when SRC is not a directory.
rpc::Error ListRemote(RemoteShell& sh, Canceller& stop, const CopyEndpoint& src, bool* isDir,
                      std::vector<TreeEntry>* tree) {
  if (auto err = sh.RunScript(ListingScript(sh.Token(), src.path))) return err;
  OutputReader out(sh);
  std::string head;
  if (!out.Line(&head)) return rpc::Error::Plain(stop.stopped() ? "interrupted" : "no answer from the robot");
  const Reply kind = ParseReply(head);
  if (kind.kind == Reply::Kind::kNoDirectory) {
    out.End();
    *isDir = false;
    return {};
  }
  if (kind.kind != Reply::Kind::kListing) return rpc::Error::Plain("unexpected answer from the robot: " + kind.line);
  *isDir = true;
  std::string all = out.Rest();
  if (!out.ended())
    return rpc::Error::Plain(stop.stopped() ? "interrupted" : "the listing of " + src.path + " ended early");
  return ParseListing(all, src.robot, src.path, tree);
}

rpc::Error DownloadTree(RemoteShell& sh, Canceller& stop, const CopyEndpoint& srcArg,
                        const std::vector<TreeEntry>& tree, const std::string& dstArg) {
  CopyEndpoint src{srcArg.robot, TrimSlashes(srcArg.path)};
  std::string d = TrimSlashes(dstArg);
  struct stat st {};
  if (::stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) d = JoinPath(d, BaseName(src.path));
  std::vector<const TreeEntry*> dirs;
  for (const auto& e : tree) {
    const std::string local = JoinPath(d, e.rel);
    if (e.type == 'd') {
      if (::mkdir(local.c_str(), 0700) != 0) {
        int e = errno;
        if (e != EEXIST) return rpc::Error::Plain("cannot make " + local + ": " + std::strerror(e));
        if (::stat(local.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
          return rpc::Error::Plain("cannot make " + local + ": a file of that name is in the way");
      }
      dirs.push_back(&e);
    } else if (e.type == 'f') {
      if (auto err = Download(sh, stop, {src.robot, JoinPath(src.path, e.rel)}, local)) return err;
    } else {
      WarnSkipped(src.robot + ":" + JoinPath(src.path, e.rel), e.type);
    }
  }
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    const std::string local = JoinPath(d, (*it)->rel);
    if (::chmod(local.c_str(), (*it)->mode) != 0)
      return rpc::Error::Plain("cannot set the mode of " + local + ": " + std::strerror(errno));
  }
  return {};
}

rpc::Error CopyRecursive(RemoteShell& sh, Canceller& stop, const CopyEndpoint& src, const CopyEndpoint& dst) {
  if (src.robot.empty()) {
    struct stat st {};
    if (::stat(src.path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return Upload(sh, stop, src.path, dst);
    return UploadTree(sh, stop, src.path, dst);
  }
  bool isDir = false;
  std::vector<TreeEntry> tree;
  if (auto err = ListRemote(sh, stop, src, &isDir, &tree)) return err;
  if (!isDir) return Download(sh, stop, src, dst.path);
  return DownloadTree(sh, stop, src, tree, dst.path);
}

}  // namespace

CopyEndpoint ParseCopyEndpoint(const std::string& arg) {
  size_t colon = arg.find(':');
  size_t slash = arg.find('/');
  if (colon == std::string::npos || colon == 0 || (slash != std::string::npos && slash < colon)) return {"", arg};
  return {arg.substr(0, colon), arg.substr(colon + 1)};
}

int RunCopy(GatewayClient& client, const Options& o) {
  CopyEndpoint src = ParseCopyEndpoint(o.src), dst = ParseCopyEndpoint(o.dst);
  auto fail = [](const std::string& m) {
    WriteAll(2, "robot-pty: cp: " + m + "\n");
    return kExitError;
  };
  if (src.robot.empty() == dst.robot.empty())
    return fail("one of SRC and DST must be ROBOT:PATH and the other a local path");
  const std::string& robot = src.robot.empty() ? dst.robot : src.robot;
  if (!ValidMetadataValue(robot)) return fail("\"" + robot + "\" is not a robot name or machine id");
  if (!src.robot.empty() && src.path.empty()) return fail("SRC names no file on " + robot);

  SignalPipe sigs;
  if (auto err = sigs.Install({SIGINT, SIGTERM, SIGHUP})) return fail(err.Text());
  Canceller stop;
  std::atomic<int> signal{0};
  std::thread watcher([&] {
    unsigned char b;
    for (;;) {
      pollfd p{sigs.fd(), POLLIN, 0};
      if (::poll(&p, 1, 200) > 0 && ::read(sigs.fd(), &b, 1) == 1) {
        signal = b;
        stop.Stop();
        return;
      }
      if (signal.load() < 0) return;
    }
  });
  struct Join {
    std::thread& t;
    std::atomic<int>& s;
    ~Join() {
      int zero = 0;
      s.compare_exchange_strong(zero, -1);
      t.join();
    }
  } join{watcher, signal};

  RemoteShellOptions ro;
  ro.env = ExecEnv(nullptr, {});
  ro.env["LC_ALL"] = "C";
  ro.ready_timeout = std::chrono::seconds(o.connect_timeout);
  // For the gateway's recording: what this session transfers (its bytes
  // are counted and hashed there, not kept).
  ro.note = std::string("cp ") + (o.recursive ? "-r " : "") + o.src + " " + o.dst;
  std::unique_ptr<RemoteShell> shell;
  if (auto err = RemoteShell::Open(client, robot, ro, &shell)) {
    const auto* st = err.status();
    return fail(robot + ": " +
                (st != nullptr ? DescribeStatus(st->code, st->message, client.Target(), false) : err.Text()));
  }
  if (!stop.Add(shell.get())) return 128 + signal.load();
  rpc::Error err = o.recursive         ? CopyRecursive(*shell, stop, src, dst)
                   : src.robot.empty() ? Upload(*shell, stop, src.path, dst)
                                       : Download(*shell, stop, src, dst.path);
  stop.Remove(shell.get());
  // A transfer cut short by a lost link says so: its own error tells only
  // what went missing.
  const rpc::Error why = err ? shell->Failure() : rpc::Error();
  // The outcome told is the transfer's; a session whose close failed ends by
  // itself once its runner has been idle two minutes.
  (void)shell->Close();
  if (int s = signal.load(); s > 0) {
    WriteAll(2, "\nrobot-pty: cp: interrupted; nothing written under the destination name\n");
    return 128 + s;
  }
  if (err && LinkLost(why)) {
    const auto* st = why.status();
    return fail(err.Text() + " (" + DescribeStatus(st->code, st->message, client.Target(), true) + ")");
  }
  if (err) return fail(err.Text());
  return kExitOk;
}

}  // namespace rpa::cli
