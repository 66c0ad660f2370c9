// pty_bench: measures the terminal service end to end, through a running
// gateway and agent, side by side with an OpenSSH session on the same machine.
// scripts/bench starts the gateway, the agent and a private sshd and runs this.
//
// Every figure is printed as one line "figure NAME SIDE VALUE UNIT" (SIDE is
// "ours" or "ssh"); scripts/bench turns those into the table. The shell work
// is the same for both sides: a login shell in a pseudo-terminal on the far
// end, driven by the text this program types into it.
//
// Threads: the main thread runs one measurement at a time; the scale run and
// the session-start rate use a few worker threads, each with its own streams.
// A watchdog cancels a stream (or kills an ssh) that stays silent too long, so
// a broken far end ends a measurement with an error instead of a hang.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include <google/protobuf/empty.pb.h>

#include "cloud/robot_pty.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void Figure(const std::string& name, const char* side, double value, const char* unit) {
  std::printf("figure %s %s %.6g %s\n", name.c_str(), side, value, unit);
  std::fflush(stdout);
}

void Note(const std::string& s) { std::fprintf(stderr, "pty_bench: %s\n", s.c_str()); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p / 100.0 * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// A byte stream to a shell on the far end.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual bool Write(std::string_view bytes) = 0;
  // Appends what arrives next to `out`; false once the stream has ended.
  virtual bool Read(std::string* out) = 0;
  // Ends a Read under way from another thread (watchdog).
  virtual void Abort() = 0;
};

// Cancels `conn` unless Done() is called within the time given.
class Watchdog {
 public:
  Watchdog(Conn* conn, Clock::duration limit)
      : thread_([this, conn, limit] {
          std::unique_lock lk(mu_);
          if (!cv_.wait_for(lk, limit, [this] { return done_; })) {
            fired_ = true;
            conn->Abort();
          }
        }) {}
  ~Watchdog() { Done(); }
  void Done() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool Fired() const { return fired_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

// Reads until `needle` is in `buf`; returns the position just past it.
// Bytes after the needle stay in `buf`.
bool WaitFor(Conn& c, std::string& buf, std::string_view needle, size_t* after = nullptr) {
  size_t from = 0;
  for (;;) {
    size_t pos = buf.find(needle, from);
    if (pos != std::string::npos) {
      if (after) *after = pos + needle.size();
      return true;
    }
    from = buf.size() >= needle.size() ? buf.size() - needle.size() + 1 : 0;
    if (!c.Read(&buf)) return false;
  }
}

// ---- ours: a session through the gateway ----

class Gateway {
 public:
  Gateway(const std::string& addr, std::string robot) : robot_(std::move(robot)) {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(-1);
    channel_ = grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), args);
    stub_ = robot_pty::PtyService::NewStub(channel_);
  }
  std::unique_ptr<grpc::ClientContext> Context(bool deadline) const {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->AddMetadata("robot", robot_);
    if (deadline) ctx->set_deadline(std::chrono::system_clock::now() + 30s);
    return ctx;
  }
  // The new session's id, or an empty string with `err` set.
  std::string Create(std::string* err, int rows = 24, int cols = 80) {
    auto ctx = Context(true);
    robot_pty::CreateSessionsRequest req;
    req.mutable_win()->set_rows(rows);
    req.mutable_win()->set_cols(cols);
    req.mutable_envs()->insert({"TERM", "xterm"});
    robot_pty::CreateSessionsResponse resp;
    grpc::Status st = stub_->CreateSession(ctx.get(), req, &resp);
    if (!st.ok()) {
      *err = "CreateSession: " + st.error_message();
      return {};
    }
    if (resp.result() != robot_pty::SUCCESS || resp.sessionid().size() != 16) {
      *err = "CreateSession: no session";
      return {};
    }
    return resp.sessionid();
  }
  bool List() {
    auto ctx = Context(true);
    google::protobuf::Empty req;
    robot_pty::ListSessionsResponse resp;
    return stub_->ListSessions(ctx.get(), req, &resp).ok();
  }
  bool Close(const std::string& id) {
    auto ctx = Context(true);
    robot_pty::CloseSessionRequest req;
    req.set_sessionid(id);
    robot_pty::CloseSessionResponse resp;
    return stub_->CloseSession(ctx.get(), req, &resp).ok();
  }
  robot_pty::PtyService::Stub& Stub() { return *stub_; }

 private:
  std::string robot_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<robot_pty::PtyService::Stub> stub_;
};

class OursConn : public Conn {
 public:
  OursConn(Gateway& gw, const std::string& id) : ctx_(gw.Context(false)) {
    stream_ = gw.Stub().AttachSession(ctx_.get());
    robot_pty::PtyMsg m;
    m.set_type(robot_pty::PtyMsg::ATTACH);
    m.set_sessionid(id);
    ok_ = stream_->Write(m);
  }
  ~OursConn() override {
    if (!finished_) {
      // CLOSE ends the session on the robot; the call then ends by itself.
      robot_pty::PtyMsg m;
      m.set_type(robot_pty::PtyMsg::CLOSE);
      if (!stream_->Write(m)) ctx_->TryCancel();
      stream_->WritesDone();
      robot_pty::PtyMsg sink;
      while (stream_->Read(&sink)) {
      }
      stream_->Finish();
    }
  }
  bool ok() const { return ok_; }
  bool Write(std::string_view bytes) override {
    robot_pty::PtyMsg m;
    m.set_type(robot_pty::PtyMsg::DATA);
    m.set_data(std::string(bytes));
    return stream_->Write(m);
  }
  bool Read(std::string* out) override {
    if (!stream_->Read(&msg_)) return false;
    out->append(msg_.data());
    return true;
  }
  // Counting read for bulk output: hands the bytes over without keeping them.
  bool ReadView(std::string_view* view) {
    if (!stream_->Read(&msg_)) return false;
    *view = msg_.data();
    return true;
  }
  void Abort() override { ctx_->TryCancel(); }

 private:
  std::unique_ptr<grpc::ClientContext> ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<robot_pty::PtyMsg, robot_pty::PtyMsg>> stream_;
  robot_pty::PtyMsg msg_;
  bool ok_ = false;
  bool finished_ = false;
};

// ---- ssh: a child ssh client with -tt ----

class SshConn : public Conn {
 public:
  // With `pty` the client runs in a local pseudo-terminal (as a person would
  // use it); otherwise its standard input and output are pipes.
  SshConn(const std::vector<std::string>& argv, bool pty) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (pty) {
      struct winsize ws {};
      ws.ws_row = 24;
      ws.ws_col = 80;
      int master = -1;
      pid_ = forkpty(&master, nullptr, nullptr, &ws);
      if (pid_ == 0) {
        execvp(args[0], args.data());
        _exit(127);
      }
      in_ = out_ = master;
    } else {
      int toChild[2], fromChild[2];
      if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return;
      pid_ = fork();
      if (pid_ == 0) {
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        execvp(args[0], args.data());
        _exit(127);
      }
      close(toChild[0]);
      close(fromChild[1]);
      in_ = toChild[1];
      out_ = fromChild[0];
    }
    buf_.resize(65536);
  }
  ~SshConn() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) close(in_);
    if (out_ >= 0 && out_ != in_) close(out_);
  }
  bool ok() const { return pid_ > 0 && out_ >= 0; }
  pid_t pid() const { return pid_; }
  bool Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = write(in_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(n);
    }
    return true;
  }
  bool Read(std::string* out) override {
    std::string_view v;
    if (!ReadView(&v)) return false;
    out->append(v);
    return true;
  }
  bool ReadView(std::string_view* view) {
    for (;;) {
      if (aborted_) return false;
      ssize_t n = read(out_, buf_.data(), buf_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      *view = std::string_view(buf_.data(), n);
      return true;
    }
  }
  void Abort() override {
    aborted_ = true;
    if (pid_ > 0) kill(pid_, SIGKILL);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
  std::atomic<bool> aborted_{false};
};

// ---- a link with delay ----

// CPU time spent by the relay's threads, which run in this process but are
// part of the link, not of the client.
std::atomic<long long> g_relayCpuNs{0};

long long ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Adds the calling thread's CPU time since the last call to the relay's.
struct RelayCpu {
  long long last = ThreadCpuNs();
  void Count() {
    long long now = ThreadCpuNs();
    g_relayCpuNs += now - last;
    last = now;
  }
};

// A TCP relay on loopback that holds every chunk it reads for a fixed time
// before passing it on, in each direction: a link with that much added delay
// each way, for both sides alike (the kernel here has no netem). Order is
// kept; each direction has a reader and a writer thread. Lives until the
// process ends.
class DelayRelay {
 public:
  DelayRelay(std::string host, int port, Clock::duration oneWay)
      : host_(std::move(host)), port_(port), delay_(oneWay) {}

  // Starts listening; the relay's port, or 0 when it cannot listen.
  int Start() {
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (lfd_ < 0 || bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd_, 64) != 0 ||
        getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return 0;
    std::thread([this] { AcceptLoop(); }).detach();
    return ntohs(a.sin_port);
  }

 private:
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<Clock::time_point, std::string>> q;
    bool eof = false;
  };

  void AcceptLoop() {
    for (;;) {
      int c = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port_));
      inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
      if (t < 0 || connect(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(c);
        if (t >= 0) close(t);
        continue;
      }
      int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      setsockopt(t, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Pipe(c, t);
      Pipe(t, c);
    }
  }

  void Pipe(int from, int to) {
    auto q = std::make_shared<Queue>();
    Clock::duration delay = delay_;
    std::thread([q, from, delay] {
      std::vector<char> buf(65536);
      RelayCpu cpu;
      for (;;) {
        cpu.Count();
        ssize_t n = read(from, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lk(q->mu);
        if (n <= 0) {
          q->eof = true;
          q->cv.notify_one();
          return;
        }
        q->q.emplace_back(Clock::now() + delay, std::string(buf.data(), static_cast<size_t>(n)));
        q->cv.notify_one();
      }
    }).detach();
    std::thread([q, to] {
      RelayCpu cpu;
      for (;;) {
        cpu.Count();
        std::pair<Clock::time_point, std::string> item;
        {
          std::unique_lock lk(q->mu);
          q->cv.wait(lk, [&] { return !q->q.empty() || q->eof; });
          if (q->q.empty()) break;
          item = std::move(q->q.front());
          q->q.pop_front();
        }
        std::this_thread::sleep_until(item.first);
        std::string_view v = item.second;
        while (!v.empty()) {
          ssize_t n = write(to, v.data(), v.size());
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {
            shutdown(to, SHUT_RDWR);
            return;
          }
          v.remove_prefix(static_cast<size_t>(n));
        }
      }
      shutdown(to, SHUT_WR);
    }).detach();
  }

  const std::string host_;
  const int port_;
  const Clock::duration delay_;
  int lfd_ = -1;
};

// Puts a delay relay in front of "HOST:PORT" and returns the relay's address
// (the same address when no relay could start).
std::string Delayed(const std::string& addr, double roundTripMs) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return addr;
  std::string host = addr.substr(0, colon);
  if (host == "localhost") host = "127.0.0.1";
  auto oneWay = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(roundTripMs / 2));
  auto* relay = new DelayRelay(host, std::stoi(addr.substr(colon + 1)), oneWay);  // lives until exit
  int port = relay->Start();
  return port ? "127.0.0.1:" + std::to_string(port) : addr;
}

struct Options {
  std::string gateway, robot;
  std::vector<std::string> ssh;  // ssh argv without -tt
  pid_t agentPid = 0;
  pid_t gatewayPid = 0;
  pid_t sshdPid = 0;   // the listening sshd; its per-connection children are measured
  double delayMs = 0;  // added to every round trip (half each way), 0 for none
  long long bytes = 200000000;
  int runs = 3;
  int keys = 2000;
  int idleSessions = 100;
  int idleSeconds = 10;
  int attachedIdle = 10;
  int starts = 300;
  int promptRuns = 5;
  int scaleSessions = 200;
  int scaleLines = 20000;
  std::string only;  // comma-separated list of measurements, empty for all
  std::string cli;   // the robot-pty binary, for cp
  long long cpBytes = 50000000;
};

std::vector<std::string> SshArgv(const Options& o) {
  std::vector<std::string> a = o.ssh;
  a.insert(a.begin() + 1, "-tt");
  return a;
}

// Types the set-up line and waits for its marker. The markers are split by
// quotes in what is typed, so the terminal's echo of the line never matches.
bool Prepare(Conn& c, std::string& buf, bool echoOff) {
  std::string line = echoOff ? "stty -echo; PS1=; PS2=; echo RE''ADY\n" : "PS1='$ '; echo RE''ADY\n";
  if (!c.Write(line)) return false;
  size_t after = 0;
  if (!WaitFor(c, buf, "READY\r\n", &after)) return false;
  buf.erase(0, after);
  return true;
}

// ---- output throughput ----

// Time for the whole output of one command: `bytes` times 'Z', then END.
// 'Z' comes from tr's octal escape, so the command line itself holds none.
template <typename C>
bool Throughput(C& c, long long bytes, double* mbps, std::string* err) {
  std::string buf;
  if (!Prepare(c, buf, true)) {
    *err = "no READY";
    return false;
  }
  std::string cmd = "head -c " + std::to_string(bytes) + " /dev/zero | tr '\\0' '\\132'; echo EN''D\n";
  long long zs = std::count(buf.begin(), buf.end(), 'Z');
  std::string tail = buf;
  auto t0 = Clock::now();
  if (!c.Write(cmd)) {
    *err = "write failed";
    return false;
  }
  for (;;) {
    if (tail.find("END\r\n") != std::string::npos) break;
    std::string_view v;
    if (!c.ReadView(&v)) {
      *err = "stream ended after " + std::to_string(zs) + " bytes";
      return false;
    }
    zs += std::count(v.begin(), v.end(), 'Z');
    // Keep only what a marker split across reads needs.
    if (tail.size() > 64) tail.erase(0, tail.size() - 8);
    tail.append(v.size() > 64 ? v.substr(v.size() - 64) : v);
  }
  double s = Seconds(Clock::now() - t0);
  if (zs != bytes) {
    *err = "received " + std::to_string(zs) + " of " + std::to_string(bytes) + " bytes";
    return false;
  }
  *mbps = bytes / s / 1e6;
  return true;
}

// ---- keystroke echo ----

// Alternates 'x' and DEL so the line stays short; each key is sent once the
// previous one's echo ('x', or the backspace that starts readline's erase)
// has arrived.
bool Echo(Conn& c, int keys, std::vector<double>* rtt, std::string* err) {
  std::string buf;
  if (!Prepare(c, buf, false) || !WaitFor(c, buf, "$ ")) {
    *err = "no prompt";
    return false;
  }
  buf.clear();
  for (int i = 0; i < keys; ++i) {
    bool x = i % 2 == 0;
    auto t0 = Clock::now();
    if (!c.Write(x ? "x" : "\x7f")) {
      *err = "write failed";
      return false;
    }
    if (!WaitFor(c, buf, x ? "x" : "\b")) {
      *err = "stream ended at key " + std::to_string(i);
      return false;
    }
    rtt->push_back(Seconds(Clock::now() - t0) * 1e6);
    // Drop only up to the echo: the rest of a DEL's erase may still come.
    size_t pos = buf.find(x ? 'x' : '\b');
    buf.erase(0, pos + 1);
  }
  c.Write(
      "\x15"
      "exit\n");
  return true;
}

// ---- agent cost ----

long RssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Memory only this process uses (private pages, anonymous or file-backed):
// the resident size without the shared libraries' pages, which any other
// process linked against the same libraries shares.
long PrivateKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long v = 0, total = 0;
  std::getline(f, key);  // the mapping line
  while (f >> key >> v) {
    if (key == "Private_Clean:" || key == "Private_Dirty:") total += v;
    f.ignore(1 << 20, '\n');
  }
  return total;
}

// CPU time of every thread of `pid`, in seconds, from the schedulers' own
// nanosecond counters (the tick counts of /proc/PID/stat are too coarse for
// an idle process over ten seconds).
double CpuSeconds(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  double total = 0;
  std::unique_ptr<FILE, int (*)(FILE*)> ls(popen(("ls " + dir).c_str(), "r"), pclose);
  if (!ls) return -1;
  char tid[64];
  while (std::fscanf(ls.get(), "%63s", tid) == 1) {
    std::ifstream f(dir + "/" + tid + "/schedstat");
    unsigned long long ns = 0;
    if (f >> ns) total += ns / 1e9;
  }
  return total;
}

// The sum of two adjacent clock-tick fields of /proc/PID/stat (numbered from
// 1, as proc(5) does), in seconds; -1 when the process cannot be read.
double StatTicksSeconds(pid_t pid, int first) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t paren = all.rfind(')');
  if (paren == std::string::npos) return -1;
  std::stringstream ss(all.substr(paren + 2));
  std::string field;
  unsigned long long sum = 0;
  // Fields from the state (3rd) on.
  for (int i = 3; i <= first + 1 && ss >> field; ++i) {
    if (i >= first) sum += std::stoull(field);
  }
  return double(sum) / sysconf(_SC_CLK_TCK);
}

// CPU time of the whole process in clock ticks' resolution, threads that have
// ended included (per-call threads come and go during a transfer): utime
// and stime.
double ProcCpuSeconds(pid_t pid) { return StatTicksSeconds(pid, 14); }

// CPU time of the process's children that it has waited for (the shells of
// closed sessions, for the agent), in clock ticks' resolution: cutime and
// cstime.
double ReapedChildrenCpuSeconds(pid_t pid) { return StatTicksSeconds(pid, 16); }

// CPU time of a single-threaded process in nanoseconds' resolution (its main
// thread's scheduler counter): sshd's and ssh's processes have one thread, and
// the clock ticks of /proc/PID/stat are too coarse for their share of a
// keystroke.
double MainThreadCpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/schedstat");
  unsigned long long ns = 0;
  if (!(f >> ns)) return -1;  // it has ended
  return ns / 1e9;
}

// CPU time of every sshd process below `master` (the listener itself
// included), by process: with privilege separation each connection has two, the monitor
// and the session's process; the shell and its children are not counted,
// as on our side.
// A process as /proc names it over time: its id and its start time (an id
// may be reused).
using ProcKey = std::pair<pid_t, unsigned long long>;

std::map<ProcKey, double> SshdCpuSeconds(pid_t master) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> comm;
  std::map<pid_t, unsigned long long> started;
  std::map<ProcKey, double> total;
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir("/proc"), closedir);
  if (!d) return total;
  while (dirent* e = readdir(d.get())) {
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t open = all.find('('), close = all.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    comm[pid] = all.substr(open + 1, close - open - 1);
    std::stringstream ss(all.substr(close + 2));
    std::string field;
    // Fields from the state (3rd) on: the parent is the 4th, the start time the 22nd.
    for (int i = 3; i <= 22 && ss >> field; ++i) {
      if (i == 4) parent[pid] = std::stoi(field);
      if (i == 22) started[pid] = std::stoull(field);
    }
  }
  for (const auto& [pid, name] : comm) {
    if (name.rfind("sshd", 0) != 0) continue;
    for (pid_t p = pid; p > 1; p = parent.count(p) ? parent[p] : 0) {
      if (p == master) {
        // A process that ends while it is looked at is left out, like one
        // that has ended before.
        if (double cpu = MainThreadCpuSeconds(pid); cpu >= 0) total[{pid, started[pid]}] = cpu;
        break;
      }
    }
  }
  return total;
}

// CPU time of the processes on each side of a transfer, taken before and
// after it. Ours: agent, gateway and the client (this program, whose own
// work besides the gRPC client is counting bytes). ssh: the sshd processes
// of the connection and the ssh client.
struct CpuSample {
  double agent = 0, gateway = 0, client = 0, sshd = 0, ssh = 0;
  std::map<ProcKey, double> sshdByPid;
  static CpuSample Take(const Options& o, pid_t sshPid) {
    CpuSample c;
    if (o.agentPid) c.agent = ProcCpuSeconds(o.agentPid);
    if (o.gatewayPid) c.gateway = ProcCpuSeconds(o.gatewayPid);
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    c.client = ts.tv_sec + ts.tv_nsec / 1e9 - g_relayCpuNs.load() / 1e9;
    if (o.sshdPid) c.sshdByPid = SshdCpuSeconds(o.sshdPid);
    if (sshPid > 0) c.ssh = std::max(0.0, MainThreadCpuSeconds(sshPid));
    return c;
  }
  // sshd: what the processes alive at the end used since the start (or since
  // they began); processes of an earlier connection that ended meanwhile do
  // not count.
  CpuSample operator-(const CpuSample& b) const {
    CpuSample d{agent - b.agent, gateway - b.gateway, client - b.client, 0, ssh - b.ssh, {}};
    for (const auto& [pid, cpu] : sshdByPid) {
      auto it = b.sshdByPid.find(pid);
      d.sshd += cpu - (it == b.sshdByPid.end() ? 0 : it->second);
    }
    return d;
  }
};

int ThreadCount(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Waits until the agent's memory stops growing (sessions set up lazily).
long SettledRss(pid_t pid) {
  long last = RssKiB(pid);
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(100ms);  // sampling interval, not synchronisation
    long now = RssKiB(pid);
    if (now == last) return now;
    last = now;
  }
  return last;
}

bool Cost(Gateway& gw, const Options& o, std::string* err) {
  pid_t pid = o.agentPid;
  long idle = SettledRss(pid);
  Figure("agent_rss_idle", "ours", idle / 1024.0, "MiB");
  Figure("agent_private_idle", "ours", PrivateKiB(pid) / 1024.0, "MiB");
  Note("agent threads idle: " + std::to_string(ThreadCount(pid)));

  double c0 = CpuSeconds(pid);
  std::this_thread::sleep_for(std::chrono::seconds(o.idleSeconds));  // the measured idle interval
  double c1 = CpuSeconds(pid);
  Figure("agent_cpu_idle", "ours", (c1 - c0) / o.idleSeconds * 100, "%");

  std::vector<std::string> ids;
  for (int i = 0; i < o.idleSessions; ++i) {
    std::string id = gw.Create(err);
    if (id.empty()) return false;
    ids.push_back(id);
  }
  long with = SettledRss(pid);
  Figure("agent_rss_per_session", "ours", double(with - idle) / o.idleSessions, "KiB");
  Note("agent RSS with " + std::to_string(o.idleSessions) + " sessions: " + std::to_string(with) + " KiB, threads " +
       std::to_string(ThreadCount(pid)));

  {
    std::vector<std::unique_ptr<OursConn>> attached;
    for (int i = 0; i < o.attachedIdle && i < int(ids.size()); ++i) {
      auto c = std::make_unique<OursConn>(gw, ids[i]);
      std::string buf;
      // Attached and past the first prompt: from here on nothing moves.
      if (!c->ok() || !Prepare(*c, buf, false)) {
        *err = "attach for the idle CPU figure failed";
        return false;
      }
      attached.push_back(std::move(c));
    }
    std::this_thread::sleep_for(500ms);  // let the prompt's output drain
    double a0 = CpuSeconds(pid);
    std::this_thread::sleep_for(std::chrono::seconds(o.idleSeconds));  // the measured idle interval
    double a1 = CpuSeconds(pid);
    Figure("agent_cpu_idle_attached", "ours", (a1 - a0) / o.idleSeconds * 100, "%");
    Note("agent threads with " + std::to_string(attached.size()) + " attached: " + std::to_string(ThreadCount(pid)));
    // Leaving the scope sends CLOSE on each and closes those sessions.
  }
  for (size_t i = o.attachedIdle; i < ids.size(); ++i) gw.Close(ids[i]);
  return true;
}

// ---- session start ----

bool Starts(Gateway& gw, const Options& o, std::string* err) {
  // CreateSession calls per second, a few callers at once as an operator
  // console would have.
  const int callers = 4;
  std::vector<std::vector<std::string>> made(callers);
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::string firstErr;
  std::mutex errMu;
  const double agent0 = o.agentPid ? ProcCpuSeconds(o.agentPid) : 0;
  const double gateway0 = o.gatewayPid ? ProcCpuSeconds(o.gatewayPid) : 0;
  const double shells0 = o.agentPid ? ReapedChildrenCpuSeconds(o.agentPid) : 0;
  auto t0 = Clock::now();
  std::vector<std::thread> th;
  for (int t = 0; t < callers; ++t)
    th.emplace_back([&, t] {
      while (next.fetch_add(1) < o.starts && !failed) {
        std::string e;
        std::string id = gw.Create(&e);
        if (id.empty()) {
          std::lock_guard lk(errMu);
          if (!failed.exchange(true)) firstErr = e;
          return;
        }
        made[t].push_back(id);
      }
    });
  for (auto& t : th) t.join();
  double s = Seconds(Clock::now() - t0);
  for (auto& v : made)
    for (auto& id : v) gw.Close(id);
  if (failed) {
    *err = firstErr;
    return false;
  }
  Figure("session_starts", "ours", o.starts / s, "1/s");
  if (o.agentPid) {
    // What a session start costs beyond its shell: the agent's and the
    // gateway's own CPU per CreateSession (its CloseSession included), beside
    // the CPU of one `bash --login` from start to hang-up, read once the
    // agent has reaped the closed sessions' shells (their figure settles).
    double shells = ReapedChildrenCpuSeconds(o.agentPid);
    for (auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const double now = ReapedChildrenCpuSeconds(o.agentPid);
      if (now == shells && now > shells0) break;
      shells = now;
    }
    Figure("start_agent_cpu", "ours", (ProcCpuSeconds(o.agentPid) - agent0) * 1e6 / o.starts, "us");
    if (o.gatewayPid) {
      Figure("start_gateway_cpu", "ours", (ProcCpuSeconds(o.gatewayPid) - gateway0) * 1e6 / o.starts, "us");
    }
    Figure("start_shell_cpu", "ours", (shells - shells0) * 1e3 / o.starts, "ms");
  }

  // The same callers with ListSessions: the round trip through gateway and
  // tunnel alone, without a shell to start (tells the two costs apart).
  next = 0;
  th.clear();
  t0 = Clock::now();
  for (int t = 0; t < callers; ++t)
    th.emplace_back([&] {
      while (next.fetch_add(1) < o.starts)
        if (!gw.List()) failed = true;
    });
  for (auto& t : th) t.join();
  s = Seconds(Clock::now() - t0);
  if (failed) {
    *err = "ListSessions failed";
    return false;
  }
  Figure("unary_calls", "ours", o.starts / s, "1/s");

  // Time to first prompt: create, attach, first byte of the shell's output.
  std::vector<double> ours;
  for (int i = 0; i < o.promptRuns; ++i) {
    auto a = Clock::now();
    std::string id = gw.Create(err);
    if (id.empty()) return false;
    OursConn c(gw, id);
    std::string buf;
    Watchdog wd(&c, 30s);
    if (!c.ok() || !WaitFor(c, buf, "# ")) {
      *err = "no prompt";
      return false;
    }
    ours.push_back(Seconds(Clock::now() - a) * 1e3);
  }
  Figure("first_prompt", "ours", Median(ours), "ms");

  if (!o.ssh.empty()) {
    std::vector<double> ssh;
    for (int i = 0; i < o.promptRuns; ++i) {
      auto a = Clock::now();
      SshConn c(SshArgv(o), false);
      std::string buf;
      Watchdog wd(&c, 30s);
      if (!c.ok() || !WaitFor(c, buf, "# ")) {
        *err = "ssh: no prompt";
        return false;
      }
      ssh.push_back(Seconds(Clock::now() - a) * 1e3);
    }
    Figure("first_prompt", "ssh", Median(ssh), "ms");
  }
  return true;
}

// ---- scale ----

// The text `seq 1 n` prints through a terminal (ONLCR turns \n into \r\n).
std::string SeqText(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += std::to_string(i) + "\r\n";
  return s;
}

bool Scale(Gateway& gw, const Options& o, std::string* err) {
  int n = o.scaleSessions;
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    std::string id = gw.Create(err, 24, 80);
    if (id.empty()) return false;
    ids.push_back(id);
  }
  std::vector<std::unique_ptr<OursConn>> conns;
  for (auto& id : ids) {
    conns.push_back(std::make_unique<OursConn>(gw, id));
    if (!conns.back()->ok()) {
      *err = "attach failed";
      return false;
    }
  }
  const std::string expected = SeqText(o.scaleLines);
  std::atomic<int> intact{0};
  std::vector<std::string> why(n);
  // All attached before any prints; then every shell prints at once.
  auto t0 = Clock::now();
  std::vector<std::thread> th;
  for (int i = 0; i < n; ++i)
    th.emplace_back([&, i] {
      OursConn& c = *conns[i];
      Watchdog wd(&c, 300s);
      std::string buf;
      std::string cmd = "stty -echo; echo RE''ADY; seq 1 " + std::to_string(o.scaleLines) + "; echo EN''D\n";
      size_t start = 0, end = 0;
      if (!c.Write(cmd) || !WaitFor(c, buf, "READY\r\n", &start) || !WaitFor(c, buf, "END\r\n", &end)) {
        why[i] = "stream ended";
        return;
      }
      std::string_view got(buf.data() + start, end - 5 - start);
      if (got == expected)
        intact++;
      else
        why[i] = "output differs (" + std::to_string(got.size()) + " of " + std::to_string(expected.size()) + " bytes)";
    });
  for (auto& t : th) t.join();
  double s = Seconds(Clock::now() - t0);
  conns.clear();  // CLOSE ends each session
  for (int i = 0; i < n; ++i)
    if (!why[i].empty()) {
      Note("scale session " + std::to_string(i) + ": " + why[i]);
      break;
    }
  Figure("scale_intact", "ours", intact.load(), "sessions");
  Figure("scale_time", "ours", s, "s");
  Figure("scale_throughput", "ours", double(expected.size()) * n / s / 1e6, "MB/s");
  if (intact != n) *err = std::to_string(n - intact) + " of " + std::to_string(n) + " sessions lost output";
  return intact == n;
}

// Runs argv (standard input from `in` unless empty) and waits; its exit status.
int RunWait(const std::vector<std::string>& argv, const std::string& in = "") {
  pid_t pid = fork();
  if (pid == 0) {
    if (!in.empty()) {
      int fd = open(in.c_str(), O_RDONLY);
      dup2(fd, 0);
    }
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execvp(a[0], a.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// robot-pty cp of one random file up and down the whole path (client,
// gateway, tunnel, agent, the robot's shell); ssh side: the same bytes
// through `ssh HOST 'cat > FILE'` and `ssh HOST cat FILE`.
bool CopyRate(const Options& o, std::string* err) {
  char dir[] = "/tmp/pty-bench-cp-XXXXXX";
  if (!mkdtemp(dir)) {
    *err = "mkdtemp failed";
    return false;
  }
  const std::string src = std::string(dir) + "/src", up = std::string(dir) + "/up", down = std::string(dir) + "/down";
  {
    std::ifstream rnd("/dev/urandom", std::ios::binary);
    std::ofstream out(src, std::ios::binary);
    std::string buf(1 << 20, '\0');
    for (long long left = o.cpBytes; left > 0; left -= static_cast<long long>(buf.size())) {
      rnd.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      out.write(buf.data(), std::min<long long>(left, static_cast<long long>(buf.size())));
    }
  }
  auto timed = [&](const std::vector<std::string>& argv, const std::string& in, double* mbps) {
    auto t0 = std::chrono::steady_clock::now();
    int rc = RunWait(argv, in);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    *mbps = static_cast<double>(o.cpBytes) / secs / 1e6;
    return rc == 0;
  };
  double upRate = 0, downRate = 0;
  bool ok = timed({o.cli, "--gateway", o.gateway, "cp", src, o.robot + ":" + up}, "", &upRate) &&
            timed({o.cli, "--gateway", o.gateway, "cp", o.robot + ":" + up, down}, "", &downRate);
  ok = ok && RunWait({"cmp", "-s", src, down}) == 0;
  if (ok) {
    Figure("cp_upload", "ours", upRate, "MB/s");
    Figure("cp_download", "ours", downRate, "MB/s");
  } else {
    *err = "robot-pty cp failed or the copy differs";
  }
  if (ok && !o.ssh.empty()) {
    std::vector<std::string> put = o.ssh, get = o.ssh;
    put.push_back("cat > " + up + ".ssh");
    get.push_back("cat " + up + ".ssh");
    if (timed(put, src, &upRate)) Figure("cp_upload", "ssh", upRate, "MB/s");
    if (timed(get, "", &downRate)) Figure("cp_download", "ssh", downRate, "MB/s");
  }
  RunWait({"rm", "-rf", dir});
  return ok;
}

// The terminal alone: the throughput run's flood, printed by a shell into a
// local pseudo-terminal and read with the agent's own loop (non-blocking
// reads of at most `block` bytes, a poll only when the terminal is empty),
// with nothing sent anywhere. Its CPU per MB is what the reads cost the
// agent before a single message leaves; with 16 KiB blocks it is what a
// reader such as sshd, which takes what the terminal has, pays.
bool TerminalRead(const Options& o, size_t block, double* mbps, double* cpuPerMb, std::string* err) {
  // Built before the fork: this process has gRPC's threads by now, so the
  // child allocates nothing before exec.
  const std::string cmd = "head -c " + std::to_string(o.bytes) + " /dev/zero | tr '\\0' '\\132'";
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) {
    *err = std::string("forkpty: ") + std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    execl("/bin/bash", "bash", "--norc", "--noprofile", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  std::vector<char> buf(block);
  long long got = 0;
  timespec c0{}, c1{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
  Clock::time_point first{};
  for (;;) {
    ssize_t n = ::read(master, buf.data(), buf.size());
    if (n > 0) {
      if (got == 0) first = Clock::now();
      got += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 60000) == 0) break;  // a shell that stopped writing
      continue;
    }
    break;  // EIO once the shell has gone and its output was read
  }
  Clock::time_point end = Clock::now();
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
  ::close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  if (got < o.bytes) {
    *err = "terminal gave " + std::to_string(got) + " of " + std::to_string(o.bytes) + " bytes";
    return false;
  }
  double cpu = double(c1.tv_sec - c0.tv_sec) + double(c1.tv_nsec - c0.tv_nsec) / 1e9;
  *mbps = double(got) / 1e6 / Seconds(end - first);
  *cpuPerMb = cpu * 1e3 / (double(got) / 1e6);
  return true;
}

bool Wanted(const Options& o, const std::string& name) {
  if (o.only.empty()) return true;
  std::stringstream ss(o.only);
  std::string item;
  while (std::getline(ss, item, ','))
    if (item == name) return true;
  return false;
}

int Usage() {
  std::fprintf(stderr,
               "usage: pty_bench --gateway ADDR --robot NAME [--agent-pid PID] [--gateway-pid PID] [--sshd-pid PID]\n"
               "  [--ssh 'ssh ARGS... -p PORT HOST'] [--delay-ms MS]\n"
               "  [--bytes N] [--runs N] [--keys N] [--idle-sessions N] [--idle-seconds N] [--attached-idle N]\n"
               "  [--starts N] [--prompt-runs N] [--scale-sessions N] [--scale-lines N]\n"
               "  [--cli PATH] [--cp-bytes N] [--only throughput,terminal,echo,cost,start,scale,cp]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string v = argv[++i];
    if (a == "--gateway")
      o.gateway = v;
    else if (a == "--robot")
      o.robot = v;
    else if (a == "--agent-pid")
      o.agentPid = std::stoi(v);
    else if (a == "--gateway-pid")
      o.gatewayPid = std::stoi(v);
    else if (a == "--sshd-pid")
      o.sshdPid = std::stoi(v);
    else if (a == "--delay-ms")
      o.delayMs = std::stod(v);
    else if (a == "--ssh") {
      std::stringstream ss(v);
      std::string w;
      while (ss >> w) o.ssh.push_back(w);
    } else if (a == "--bytes")
      o.bytes = std::stoll(v);
    else if (a == "--runs")
      o.runs = std::stoi(v);
    else if (a == "--keys")
      o.keys = std::stoi(v);
    else if (a == "--idle-sessions")
      o.idleSessions = std::stoi(v);
    else if (a == "--idle-seconds")
      o.idleSeconds = std::stoi(v);
    else if (a == "--attached-idle")
      o.attachedIdle = std::stoi(v);
    else if (a == "--starts")
      o.starts = std::stoi(v);
    else if (a == "--prompt-runs")
      o.promptRuns = std::stoi(v);
    else if (a == "--scale-sessions")
      o.scaleSessions = std::stoi(v);
    else if (a == "--scale-lines")
      o.scaleLines = std::stoi(v);
    else if (a == "--only")
      o.only = v;
    else if (a == "--cli")
      o.cli = v;
    else if (a == "--cp-bytes")
      o.cpBytes = std::stoll(v);
    else
      return Usage();
  }
  if (o.gateway.empty() || o.robot.empty()) return Usage();
  if (o.delayMs > 0) {
    // Every connection this program makes, to the gateway and to sshd,
    // goes through a relay that adds the delay.
    o.gateway = Delayed(o.gateway, o.delayMs);
    for (size_t i = 0; i + 1 < o.ssh.size(); ++i) {
      if (o.ssh[i] != "-p") continue;
      std::string relay = Delayed("127.0.0.1:" + o.ssh[i + 1], o.delayMs);
      o.ssh[i + 1] = relay.substr(relay.rfind(':') + 1);
    }
    Note("every connection has " + std::to_string(o.delayMs) + " ms added to its round trip");
  }
  Gateway gw(o.gateway, o.robot);
  int failures = 0;
  auto fail = [&](const std::string& what, const std::string& err) {
    Note(what + " failed: " + err);
    failures++;
  };
  std::string err;

  // Cost first, while the agent has done nothing yet.
  if (Wanted(o, "cost") && o.agentPid > 0 && !Cost(gw, o, &err)) fail("cost", err);

  if (Wanted(o, "cp") && !o.cli.empty() && !CopyRate(o, &err)) fail("cp", err);

  if (Wanted(o, "terminal")) {
    for (size_t block : {size_t{1024}, size_t{16384}}) {
      std::vector<double> rate, cpu;
      for (int r = 0; r < o.runs; ++r) {
        double mbps = 0, ms = 0;
        if (!TerminalRead(o, block, &mbps, &ms, &err)) {
          fail("terminal", err);
          break;
        }
        rate.push_back(mbps);
        cpu.push_back(ms);
      }
      std::string name = block == 1024 ? "terminal_1k" : "terminal_16k";
      if (!rate.empty()) Figure(name + "_rate", "ours", Median(rate), "MB/s");
      if (!cpu.empty()) Figure(name + "_cpu_per_mb", "ours", Median(cpu), "ms");
    }
  }

  if (Wanted(o, "throughput")) {
    std::vector<double> ours, ssh, agentCpu, gatewayCpu, clientCpu, oursCpu, sshdCpu, sshClientCpu, sshCpu;
    const double mb = o.bytes / 1e6;
    for (int r = 0; r < o.runs; ++r) {
      std::string id = gw.Create(&err);
      if (id.empty()) {
        fail("throughput", err);
        break;
      }
      OursConn c(gw, id);
      Watchdog wd(&c, 600s);
      // CPU time per megabyte moved: unlike the rate, it hardly depends on
      // what else the machine is running.
      CpuSample before = CpuSample::Take(o, 0);
      double mbps = 0;
      if (!c.ok() || !Throughput(c, o.bytes, &mbps, &err)) {
        fail("throughput (ours)", err);
        break;
      }
      CpuSample used = CpuSample::Take(o, 0) - before;
      ours.push_back(mbps);
      if (o.agentPid) agentCpu.push_back(used.agent * 1e3 / mb);
      if (o.gatewayPid) gatewayCpu.push_back(used.gateway * 1e3 / mb);
      clientCpu.push_back(used.client * 1e3 / mb);
      oursCpu.push_back((used.agent + used.gateway + used.client) * 1e3 / mb);
      Note("throughput ours run " + std::to_string(r + 1) + ": " + std::to_string(mbps) + " MB/s, CPU per MB " +
           std::to_string(oursCpu.back()) + " ms");
    }
    for (int r = 0; r < o.runs && !o.ssh.empty(); ++r) {
      SshConn c(SshArgv(o), false);
      Watchdog wd(&c, 600s);
      double mbps = 0;
      std::string buf;
      // The connection is up once the shell answers; its set-up is not counted.
      if (!c.ok() || !Prepare(c, buf, false)) {
        fail("throughput (ssh)", "no READY");
        break;
      }
      CpuSample before = CpuSample::Take(o, c.pid());
      if (!Throughput(c, o.bytes, &mbps, &err)) {
        fail("throughput (ssh)", err);
        break;
      }
      CpuSample used = CpuSample::Take(o, c.pid()) - before;
      ssh.push_back(mbps);
      if (o.sshdPid) sshdCpu.push_back(used.sshd * 1e3 / mb);
      sshClientCpu.push_back(used.ssh * 1e3 / mb);
      sshCpu.push_back((used.sshd + used.ssh) * 1e3 / mb);
      Note("throughput ssh run " + std::to_string(r + 1) + ": " + std::to_string(mbps) + " MB/s, CPU per MB " +
           std::to_string(sshCpu.back()) + " ms");
    }
    if (!ours.empty()) Figure("throughput", "ours", Median(ours), "MB/s");
    if (!ssh.empty()) Figure("throughput", "ssh", Median(ssh), "MB/s");
    if (!oursCpu.empty()) Figure("cpu_per_mb", "ours", Median(oursCpu), "ms");
    if (!sshCpu.empty() && o.sshdPid) Figure("cpu_per_mb", "ssh", Median(sshCpu), "ms");
    if (!agentCpu.empty()) Figure("agent_cpu_per_mb", "ours", Median(agentCpu), "ms");
    if (!gatewayCpu.empty()) Figure("gateway_cpu_per_mb", "ours", Median(gatewayCpu), "ms");
    if (!sshdCpu.empty()) Figure("sshd_cpu_per_mb", "ssh", Median(sshdCpu), "ms");
    if (!clientCpu.empty()) Figure("client_cpu_per_mb", "ours", Median(clientCpu), "ms");
    if (!sshClientCpu.empty()) Figure("client_cpu_per_mb", "ssh", Median(sshClientCpu), "ms");
  }

  if (Wanted(o, "echo")) {
    std::vector<double> ours, ssh, oursCpu, sshCpu;
    for (int r = 0; r < o.runs; ++r) {
      std::string id = gw.Create(&err);
      if (id.empty()) {
        fail("echo", err);
        break;
      }
      OursConn c(gw, id);
      Watchdog wd(&c, 300s);
      CpuSample before = CpuSample::Take(o, 0);
      if (!c.ok() || !Echo(c, o.keys, &ours, &err)) {
        fail("echo (ours)", err);
        break;
      }
      CpuSample used = CpuSample::Take(o, 0) - before;
      oursCpu.push_back((used.agent + used.gateway + used.client) * 1e6 / o.keys);
      Note("echo ours run " + std::to_string(r + 1) + ": CPU per key " + std::to_string(used.agent * 1e6 / o.keys) +
           " us agent, " + std::to_string(used.gateway * 1e6 / o.keys) + " us gateway, " +
           std::to_string(used.client * 1e6 / o.keys) + " us client");
    }
    for (int r = 0; r < o.runs && !o.ssh.empty(); ++r) {
      SshConn c(SshArgv(o), true);
      Watchdog wd(&c, 300s);
      std::string buf;
      if (!c.ok() || !Prepare(c, buf, false)) {
        fail("echo (ssh)", "no READY");
        break;
      }
      CpuSample before = CpuSample::Take(o, c.pid());
      if (!Echo(c, o.keys, &ssh, &err)) {
        fail("echo (ssh)", err);
        break;
      }
      CpuSample used = CpuSample::Take(o, c.pid()) - before;
      sshCpu.push_back((used.sshd + used.ssh) * 1e6 / o.keys);
      Note("echo ssh run " + std::to_string(r + 1) + ": CPU per key " + std::to_string(used.sshd * 1e6 / o.keys) +
           " us sshd, " + std::to_string(used.ssh * 1e6 / o.keys) + " us ssh");
    }
    // Percentiles over every key of every run.
    if (!ours.empty()) Figure("echo_p50", "ours", Percentile(ours, 50), "us");
    if (!ssh.empty()) Figure("echo_p50", "ssh", Percentile(ssh, 50), "us");
    if (!ours.empty()) Figure("echo_p99", "ours", Percentile(ours, 99), "us");
    if (!ssh.empty()) Figure("echo_p99", "ssh", Percentile(ssh, 99), "us");
    if (!oursCpu.empty()) Figure("echo_cpu_per_key", "ours", Median(oursCpu), "us");
    if (!sshCpu.empty() && o.sshdPid) Figure("echo_cpu_per_key", "ssh", Median(sshCpu), "us");
  }

  if (Wanted(o, "start") && !Starts(gw, o, &err)) fail("session start", err);
  if (Wanted(o, "scale") && !Scale(gw, o, &err)) fail("scale", err);
  return failures ? 1 : 0;
}
