// fleet_bench: a swarm of fake robots against one gateway process.
//
// Each robot is what the gateway sees of a real agent: its own TLS
// connection (its own channel, no shared subchannel), one reverse tunnel
// opened with the identity metadata (`hostname` = machine id, `services`,
// `robotname`), answering ListSessions inside the tunnel (and UNIMPLEMENTED
// to anything else), and dialling again at once, on a new connection, when
// its tunnel ends. The program starts the gateway itself (so that it can
// restart it on the same ports) and measures it:
//
//   - time from the start of the ramp until every robot is listed, and the
//     registration rate;
//   - gateway RSS and CPU while the fleet is connected and idle, per tunnel;
//   - an operator's ListSessions to a random robot, p50/p99, while all are
//     connected;
//   - RSS once every robot has left (memory given back);
//   - a gateway restart with `--reconnect` robots connected: time until all
//     are listed again.
//
// Every figure is printed as "figure NAME ours VALUE UNIT" (scripts/bench
// turns those into its table), notes go to standard error.
//
// Threads: the main thread runs the phases and paces the ramp; one dialler
// thread opens the tunnels of robots that lost theirs; gRPC's callback
// threads run every robot's reactor. The generator raises its own
// open-files limit; the gateway it starts gets the soft limit a systemd
// service gets by default (1024) unless --gateway-nofile says otherwise, so
// that the gateway's own raising of the limit is part of what is measured.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>

#include <google/protobuf/empty.pb.h>

#include "cloud/robot_pty.grpc.pb.h"
#include "gateway/v1/gateway.grpc.pb.h"
#include "grpctunnel/v1/tunnel.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using grpctunnel::v1::ClientToServer;
using grpctunnel::v1::ServerToClient;
namespace gw = robot_pty::gateway::v1;

constexpr const char* kServices = R"({"robot_pty.PtyService":"20240116140232"})";
constexpr const char* kListSessions = "/robot_pty.PtyService/ListSessions";
// Every machine id of the fleet starts with this, so ListRobots can count
// them with a prefix.
constexpr const char* kIdPrefix = "f1ee7";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void Figure(const std::string& name, double value, const char* unit) {
  std::printf("figure %s ours %.6g %s\n", name.c_str(), value, unit);
  std::fflush(stdout);
}

void Note(const std::string& s) { std::fprintf(stderr, "fleet_bench: %s\n", s.c_str()); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// VmRSS of a process in KiB; 0 if it cannot be read.
double RssKib(pid_t pid) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
  }
  return 0;
}

// User + system CPU time of a process in seconds.
double CpuSeconds(pid_t pid) {
  std::string s = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  std::vector<std::string> f;
  while (in >> field) f.push_back(field);
  // Fields after the command: state is 3rd overall, utime 14th, stime 15th.
  if (f.size() < 13) return 0;
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double SelfCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Options {
  std::string gateway_bin, cert, key, ca, work = "/tmp";
  int robots = 10000;
  double ramp = 500;  // robots per second
  int calls = 1000;
  double idle_seconds = 10;
  int reconnect = 1000;
  double timeout = 180;  // per phase, seconds
  long gateway_nofile = 1024;
  bool answer = true;
};

// ---------------------------------------------------------------- gateway

class GatewayProc {
 public:
  GatewayProc(const Options& o) : o_(o) {}
  ~GatewayProc() { Stop(); }

  // Starts the gateway on the given addresses ("127.0.0.1:0" the first
  // time) and waits for its listener lines.
  bool Start(const std::string& robot_listen, const std::string& operator_listen) {
    const std::string out = o_.work + "/gateway.out", err = o_.work + "/gateway.err";
    // The listener lines must come from this gateway, not a previous one.
    unlink(out.c_str());
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      // The gateway does not outlive a generator that dies.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      int ofd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int efd = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (ofd >= 0) dup2(ofd, 1);
      if (efd >= 0) dup2(efd, 2);
      rlimit rl{};
      getrlimit(RLIMIT_NOFILE, &rl);
      if (o_.gateway_nofile > 0) rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, static_cast<rlim_t>(o_.gateway_nofile));
      setrlimit(RLIMIT_NOFILE, &rl);
      execl(o_.gateway_bin.c_str(), o_.gateway_bin.c_str(), "--cert", o_.cert.c_str(), "--key", o_.key.c_str(),
            "--robot-listen", robot_listen.c_str(), "--operator-listen", operator_listen.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
      std::string text = ReadFile(out);
      auto r = text.find("robot listener on "), op = text.find("operator listener on ");
      if (r != std::string::npos && op != std::string::npos && text.find('\n', op) != std::string::npos) {
        robot_ = text.substr(r + 18, text.find('\n', r) - r - 18);
        operator_ = text.substr(op + 21, text.find('\n', op) - op - 21);
        return true;
      }
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // SIGTERM and wait; SIGKILL after 10 s.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + 10s;
    int status;
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
      if (Clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
  }

  pid_t pid() const { return pid_; }
  const std::string& robot() const { return robot_; }
  const std::string& op() const { return operator_; }

 private:
  const Options& o_;
  pid_t pid_ = -1;
  std::string robot_, operator_;
};

// ---------------------------------------------------------------- robots

class Fleet;

// One tunnel of one robot: the client end of OpenReverseTunnel, serving
// ListSessions inside it. Hands itself to the fleet in OnDone.
class Pass final : public grpc::ClientBidiReactor<ServerToClient, ClientToServer> {
 public:
  Pass(Fleet* fleet, int index, std::shared_ptr<grpc::Channel> channel);
  void Start();
  void Cancel() { ctx_.TryCancel(); }

  void OnReadInitialMetadataDone(bool ok) override;
  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnDone(const grpc::Status& s) override;

 private:
  void Handle(const ClientToServer& f);
  void Send(ServerToClient f);

  Fleet* fleet_;
  const int index_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<grpctunnel::v1::TunnelService::Stub> stub_;
  grpc::ClientContext ctx_;
  ClientToServer in_;

  std::mutex mu_;
  std::deque<ServerToClient> queue_;  // waiting behind out_
  ServerToClient out_;
  bool writing_ = false;
  bool accepted_ = false;                   // the gateway accepted the tunnel call
  std::map<int64_t, std::string> streams_;  // open tunnelled calls: id -> method
};

class Fleet {
 public:
  Fleet(const Options& o, std::string ca_pem) : o_(o), slots_(static_cast<size_t>(o.robots)) {
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = std::move(ca_pem);
    creds_ = grpc::SslCredentials(tls);
    dialler_ = std::thread([this] { Dialler(); });
  }

  ~Fleet() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    dialler_.join();
  }

  void SetTarget(const std::string& address) {
    std::lock_guard<std::mutex> lock(mu_);
    target_ = address;
  }

  static std::string MachineId(int i) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s%027x", kIdPrefix, i);
    return buf;
  }
  static std::string Name(int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "fleet-%05d", i);
    return buf;
  }

  // Robot `i` wants a tunnel from now on: dials on this thread.
  void Connect(int i) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      slots_[static_cast<size_t>(i)].want = true;
    }
    Dial(i);
  }

  // Every robot from now on stays away; open tunnels are cancelled. Waits
  // until every tunnel has ended.
  void DisconnectAll() {
    std::vector<Pass*> passes;
    {
      std::unique_lock<std::mutex> lock(mu_);
      for (auto& s : slots_) {
        s.want = false;
        if (s.pass) passes.push_back(s.pass);
      }
      for (Pass* p : passes) p->Cancel();  // under mu_: OnDone cannot free them meanwhile
      queue_.clear();
      cv_.wait_for(lock, 60s, [&] { return live_ == 0; });
    }
  }

  // Tunnels whose initial metadata arrived (the gateway accepted the call).
  int Accepted() const { return accepted_.load(); }
  long Passes() const { return passes_.load(); }
  long Answered() const { return answered_.load(); }

  // From the Pass reactors.
  void Accepted(int) { accepted_.fetch_add(1); }
  void Ended(int i, Pass* p, bool was_accepted) {
    if (was_accepted) accepted_.fetch_sub(1);
    std::lock_guard<std::mutex> lock(mu_);
    auto& s = slots_[static_cast<size_t>(i)];
    if (s.pass == p) s.pass = nullptr;
    dead_.push_back(p);
    if (s.want && !stop_) queue_.push_back(i);
    cv_.notify_all();
  }
  void CountAnswer() { answered_.fetch_add(1); }
  bool answer() const { return o_.answer; }

 private:
  struct Slot {
    bool want = false;
    Pass* pass = nullptr;
  };

  void Dial(int i) {
    std::string target;
    {
      std::lock_guard<std::mutex> lock(mu_);
      target = target_;
    }
    grpc::ChannelArguments args;
    // Its own connection, as every robot has: no subchannel shared with
    // the other channels of this process.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel = grpc::CreateCustomChannel(target, creds_, args);
    auto* pass = new Pass(this, i, std::move(channel));
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto& s = slots_[static_cast<size_t>(i)];
      if (!s.want || stop_) {
        delete pass;
        return;
      }
      s.pass = pass;
      ++live_;
    }
    passes_.fetch_add(1);
    pass->Start();
  }

  // Frees ended passes and dials again for robots whose tunnel ended, as an
  // agent's next pass.
  void Dialler() {
    for (;;) {
      int i = -1;
      std::vector<Pass*> dead;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !queue_.empty() || !dead_.empty(); });
        if (stop_ && dead_.empty()) return;
        dead.swap(dead_);
        if (!stop_ && !queue_.empty()) {
          i = queue_.front();
          queue_.pop_front();
          if (!slots_[static_cast<size_t>(i)].want || slots_[static_cast<size_t>(i)].pass) i = -1;
        }
      }
      for (Pass* p : dead) delete p;
      if (!dead.empty()) {
        std::lock_guard<std::mutex> lock(mu_);
        live_ -= static_cast<int>(dead.size());
        cv_.notify_all();
      }
      if (i >= 0) Dial(i);
    }
  }

  const Options& o_;
  std::shared_ptr<grpc::ChannelCredentials> creds_;
  std::atomic<int> accepted_{0};
  std::atomic<long> passes_{0}, answered_{0};

  std::mutex mu_;
  std::condition_variable cv_;
  std::string target_;
  std::vector<Slot> slots_;
  std::deque<int> queue_;
  std::vector<Pass*> dead_;  // ended, to be freed by the dialler
  int live_ = 0;             // passes not yet freed
  bool stop_ = false;
  std::thread dialler_;
};

Pass::Pass(Fleet* fleet, int index, std::shared_ptr<grpc::Channel> channel)
    : fleet_(fleet), index_(index), channel_(std::move(channel)) {
  stub_ = grpctunnel::v1::TunnelService::NewStub(channel_);
  ctx_.AddMetadata("hostname", Fleet::MachineId(index));
  ctx_.AddMetadata("services", kServices);
  ctx_.AddMetadata("robotname", Fleet::Name(index));
  // A blocking dial: the call waits for the connection, through the
  // runtime's reconnect back-off.
  ctx_.set_wait_for_ready(true);
}

void Pass::Start() {
  stub_->async()->OpenReverseTunnel(&ctx_, this);
  StartRead(&in_);
  StartCall();
}

void Pass::OnReadInitialMetadataDone(bool ok) {
  if (!ok) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    accepted_ = true;
  }
  fleet_->Accepted(index_);
}

void Pass::OnReadDone(bool ok) {
  if (!ok) return;
  Handle(in_);
  in_.Clear();
  StartRead(&in_);
}

void Pass::Handle(const ClientToServer& f) {
  const int64_t id = f.stream_id();
  switch (f.frame_case()) {
    case ClientToServer::kNewStream: {
      std::lock_guard<std::mutex> lock(mu_);
      streams_[id] = f.new_stream().method_name();
      return;
    }
    case ClientToServer::kHalfClose: {
      std::string method;
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = streams_.find(id);
        if (it == streams_.end()) return;
        method = it->second;
        streams_.erase(it);
      }
      if (method == kListSessions && fleet_->answer()) {
        ServerToClient h;
        h.set_stream_id(id);
        h.mutable_response_headers();
        Send(std::move(h));
        ServerToClient m;
        m.set_stream_id(id);
        m.mutable_response_message()->set_size(0);  // an empty ListSessionsResponse
        Send(std::move(m));
        ServerToClient c;
        c.set_stream_id(id);
        c.mutable_close_stream();
        Send(std::move(c));
        fleet_->CountAnswer();
      } else {
        ServerToClient c;
        c.set_stream_id(id);
        auto* st = c.mutable_close_stream()->mutable_status();
        st->set_code(static_cast<int>(grpc::StatusCode::UNIMPLEMENTED));
        st->set_message("fleet robot serves only ListSessions");
        Send(std::move(c));
      }
      return;
    }
    case ClientToServer::kCancel: {
      std::lock_guard<std::mutex> lock(mu_);
      streams_.erase(id);
      return;
    }
    default:
      return;  // request data: ListSessions takes an empty message
  }
}

void Pass::Send(ServerToClient f) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (writing_) {
      queue_.push_back(std::move(f));
      return;
    }
    writing_ = true;
    out_ = std::move(f);
  }
  StartWrite(&out_);
}

void Pass::OnWriteDone(bool ok) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!ok) queue_.clear();
    if (queue_.empty()) {
      writing_ = false;
      return;
    }
    out_ = std::move(queue_.front());
    queue_.pop_front();
  }
  StartWrite(&out_);
}

void Pass::OnDone(const grpc::Status&) {
  bool accepted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    accepted = accepted_;
  }
  // The fleet deletes this pass (and with it the channel) on its own
  // thread, not inside gRPC's callback.
  fleet_->Ended(index_, this, accepted);
}

// ---------------------------------------------------------------- operator

class Operator {
 public:
  explicit Operator(const std::string& address) {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(256 << 20);
    channel_ = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
    gateway_ = gw::Gateway::NewStub(channel_);
    pty_ = robot_pty::PtyService::NewStub(channel_);
  }

  // Robots of the fleet the gateway lists now; -1 when the call fails.
  // One small page: `total` counts them all.
  int Listed() {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    gw::ListRobotsRequest req;
    req.set_page_size(1);
    req.set_prefix(kIdPrefix);
    gw::ListRobotsResponse resp;
    if (!gateway_->ListRobots(&ctx, req, &resp).ok()) return -1;
    if (resp.total() > 0 || resp.robots().empty()) return resp.total();
    // A gateway that does not page answers with every robot.
    int n = 0;
    for (const auto& r : resp.robots()) n += r.machine_id().rfind(kIdPrefix, 0) == 0;
    return n;
  }

  // A WatchRobots of the fleet: CONNECTED events until SNAPSHOT_DONE;
  // their count, or -1 when the watch ended first.
  int WatchSnapshot(double* seconds) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    gw::WatchRobotsRequest req;
    req.set_prefix(kIdPrefix);
    auto t0 = Clock::now();
    auto reader = gateway_->WatchRobots(&ctx, req);
    gw::RobotEvent ev;
    int n = 0;
    bool done = false;
    while (reader->Read(&ev)) {
      if (ev.kind() == gw::RobotEvent::SNAPSHOT_DONE) {
        done = true;
        break;
      }
      n += ev.kind() == gw::RobotEvent::CONNECTED;
    }
    *seconds = Seconds(Clock::now() - t0);
    ctx.TryCancel();
    (void)reader->Finish();
    return done ? n : -1;
  }

  // One ListSessions relayed to `robot`; its round trip in ms, or -1.
  double ListSessions(const std::string& robot, std::string* err) {
    grpc::ClientContext ctx;
    ctx.AddMetadata("robot", robot);
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    google::protobuf::Empty req;
    robot_pty::ListSessionsResponse resp;
    auto t0 = Clock::now();
    grpc::Status st = pty_->ListSessions(&ctx, req, &resp);
    if (!st.ok()) {
      *err = st.error_message();
      return -1;
    }
    return Seconds(Clock::now() - t0) * 1e3;
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<gw::Gateway::Stub> gateway_;
  std::unique_ptr<robot_pty::PtyService::Stub> pty_;
};

// Polls until `want` robots are listed or the deadline; the time it was
// first seen (from `t0`) or -1; `last` gets the last count.
double WaitListed(Operator& op, int want, Clock::time_point t0, double timeout, int* last,
                  std::chrono::milliseconds every = 200ms) {
  const auto deadline = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
  int n = -1;
  while (Clock::now() < deadline) {
    n = op.Listed();
    if (n == want) {
      if (last) *last = n;
      return Seconds(Clock::now() - t0);
    }
    std::this_thread::sleep_for(every);
  }
  if (last) *last = n;
  return -1;
}

int Usage() {
  std::fprintf(stderr,
               "usage: fleet_bench --gateway-bin PATH --cert PEM --key PEM --ca PEM [--work DIR]\n"
               "       [--robots N] [--ramp PER_SECOND] [--calls N] [--idle-seconds S] [--reconnect N]\n"
               "       [--timeout S] [--gateway-nofile N] [--answer 0|1]\n");
  return 2;
}

void RaiseNoFile() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  Note("open files limit " + std::to_string(rl.rlim_cur));
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // Debian's Abseil is built without NDEBUG, so every lock of gRPC's
  // mutexes would also go through Abseil's global lock-order graph.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string v = argv[++i];
    if (a == "--gateway-bin")
      o.gateway_bin = v;
    else if (a == "--cert")
      o.cert = v;
    else if (a == "--key")
      o.key = v;
    else if (a == "--ca")
      o.ca = v;
    else if (a == "--work")
      o.work = v;
    else if (a == "--robots")
      o.robots = std::stoi(v);
    else if (a == "--ramp")
      o.ramp = std::stod(v);
    else if (a == "--calls")
      o.calls = std::stoi(v);
    else if (a == "--idle-seconds")
      o.idle_seconds = std::stod(v);
    else if (a == "--reconnect")
      o.reconnect = std::stoi(v);
    else if (a == "--timeout")
      o.timeout = std::stod(v);
    else if (a == "--gateway-nofile")
      o.gateway_nofile = std::stol(v);
    else if (a == "--answer")
      o.answer = v != "0";
    else
      return Usage();
  }
  if (o.gateway_bin.empty() || o.cert.empty() || o.key.empty() || o.ca.empty() || o.robots <= 0) return Usage();
  o.reconnect = std::min(o.reconnect, o.robots);
  RaiseNoFile();
  int failures = 0;

  GatewayProc gateway(o);
  if (!gateway.Start("127.0.0.1:0", "127.0.0.1:0")) {
    Note("the gateway did not start: " + ReadFile(o.work + "/gateway.err"));
    return 1;
  }
  auto fleet = std::make_unique<Fleet>(o, ReadFile(o.ca));
  fleet->SetTarget(gateway.robot());
  auto op = std::make_unique<Operator>(gateway.op());
  if (op->Listed() != 0) Note("the gateway does not answer ListRobots");
  std::this_thread::sleep_for(1s);
  const double rss0 = RssKib(gateway.pid());
  Figure("fleet_robots", o.robots, "robots");
  Figure("gateway_rss_empty", rss0 / 1024, "MiB");

  // The ramp: robot i dials at t0 + i/ramp.
  const double self0 = SelfCpuSeconds(), gw0 = CpuSeconds(gateway.pid());
  const auto t0 = Clock::now();
  std::thread ramp([&] {
    for (int i = 0; i < o.robots; ++i) {
      if (o.ramp > 0)
        std::this_thread::sleep_until(
            t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / o.ramp)));
      fleet->Connect(i);
    }
  });
  int listed = 0;
  double all = WaitListed(*op, o.robots, t0, o.timeout, &listed, 250ms);
  const double ramp_end = Seconds(Clock::now() - t0);
  ramp.join();
  if (all < 0) {
    Note("only " + std::to_string(listed) + " of " + std::to_string(o.robots) + " robots listed after " +
         std::to_string(o.timeout) + " s (" + std::to_string(fleet->Accepted()) + " tunnels accepted, " +
         std::to_string(fleet->Passes()) + " dialled)");
    failures++;
  }
  Figure("fleet_all_listed", all < 0 ? ramp_end : all, "s");
  Figure("fleet_listed", listed, "robots");
  Figure("fleet_register_rate", listed / (all < 0 ? ramp_end : all), "1/s");
  Figure("fleet_accepted", fleet->Accepted(), "tunnels");
  // CPU time spent on the ramp, per robot: TLS handshake, HTTP/2 set-up,
  // the tunnel call and its registration (and the polls of ListRobots).
  Figure("gateway_cpu_per_register", (CpuSeconds(gateway.pid()) - gw0) * 1e3 / std::max(listed, 1), "ms");
  Figure("generator_cpu_per_register", (SelfCpuSeconds() - self0) * 1e3 / std::max(listed, 1), "ms");

  // A watch begun now hears of every robot, however many, then
  // SNAPSHOT_DONE.
  if (listed > 0) {
    double secs = 0;
    const int seen = op->WatchSnapshot(&secs);
    if (seen != listed) {
      Note("WatchRobots' snapshot held " + std::to_string(seen) + " robots of " + std::to_string(listed));
      failures++;
    }
    Figure("fleet_watch_snapshot", seen, "robots");
    Figure("fleet_watch_snapshot_time", secs, "s");
  }

  // Idle: nothing happens but what the gateway does by itself.
  std::this_thread::sleep_for(3s);
  const double rss1 = RssKib(gateway.pid());
  const double c0 = CpuSeconds(gateway.pid()), s0 = SelfCpuSeconds();
  const auto i0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(o.idle_seconds));
  const double idle_wall = Seconds(Clock::now() - i0);
  const double idle_cpu = (CpuSeconds(gateway.pid()) - c0) / idle_wall;
  const double gen_idle_cpu = (SelfCpuSeconds() - s0) / idle_wall;
  const int n = std::max(listed, 1);
  Figure("gateway_rss_fleet", rss1 / 1024, "MiB");
  Figure("gateway_rss_per_tunnel", (rss1 - rss0) / n, "KiB");
  Figure("gateway_cpu_idle", idle_cpu * 100, "%");
  Figure("gateway_cpu_per_tunnel", idle_cpu * 1e6 / n, "us/s");
  Figure("generator_cpu_idle", gen_idle_cpu * 100, "%");

  // An operator's calls to random robots while the fleet is connected.
  if (o.calls > 0 && listed > 0) {
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> pick(0, o.robots - 1);
    std::vector<double> ms;
    int errors = 0;
    std::string err, last_err;
    const long answered0 = fleet->Answered();
    for (int k = 0; k < o.calls; ++k) {
      double t = op->ListSessions(Fleet::MachineId(pick(rng)), &err);
      if (t < 0) {
        ++errors;
        last_err = err;
      } else {
        ms.push_back(t);
      }
    }
    if (errors) Note(std::to_string(errors) + " ListSessions calls failed, the last with: " + last_err);
    Figure("fleet_call_p50", Percentile(ms, 50), "ms");
    Figure("fleet_call_p99", Percentile(ms, 99), "ms");
    Figure("fleet_call_errors", errors, "calls");
    if (fleet->Answered() - answered0 < static_cast<long>(ms.size())) Note("fewer answers than successful calls");
  }

  // Everyone leaves: is the memory given back?
  fleet->DisconnectAll();
  int left = -1;
  double gone = WaitListed(*op, 0, Clock::now(), 60, &left);
  if (gone < 0) {
    Note(std::to_string(left) + " robots still listed 60 s after all left");
    failures++;
  }
  // The gateway looks for memory to give back every 5 s.
  std::this_thread::sleep_for(8s);
  Figure("gateway_rss_after_leave", RssKib(gateway.pid()) / 1024, "MiB");

  // A restart of the gateway with `reconnect` robots connected.
  if (o.reconnect > 0) {
    const auto r0 = Clock::now();
    for (int i = 0; i < o.reconnect; ++i) fleet->Connect(i);
    if (WaitListed(*op, o.reconnect, r0, o.timeout, &left) < 0) {
      Note("only " + std::to_string(left) + " of " + std::to_string(o.reconnect) + " listed before the restart");
      failures++;
    } else {
      const std::string robot_addr = gateway.robot(), op_addr = gateway.op();
      const auto k0 = Clock::now();
      gateway.Stop();
      const double stop_s = Seconds(Clock::now() - k0);
      if (!gateway.Start(robot_addr, op_addr)) {
        Note("the gateway did not start again: " + ReadFile(o.work + "/gateway.err"));
        return 1;
      }
      const double start_s = Seconds(Clock::now() - k0);
      op = std::make_unique<Operator>(gateway.op());
      double back = WaitListed(*op, o.reconnect, k0, o.timeout, &left, 100ms);
      if (back < 0) {
        Note("only " + std::to_string(left) + " of " + std::to_string(o.reconnect) + " listed after the restart");
        failures++;
      }
      Note("restart: stop took " + std::to_string(stop_s) + " s, listening again after " + std::to_string(start_s) +
           " s");
      Figure("fleet_reconnect_robots", o.reconnect, "robots");
      Figure("fleet_reconnect_all_listed", back < 0 ? o.timeout : back, "s");
      Figure("fleet_reconnect_after_start", back < 0 ? o.timeout : back - start_s, "s");
    }
    fleet->DisconnectAll();
  }
  Figure("generator_cpu", SelfCpuSeconds() - self0, "s");
  fleet.reset();
  gateway.Stop();
  return failures ? 1 : 0;
}
