#include "gateway/gateway_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace rpa::gateway::testing {
GatewayProcess::GatewayProcess(const rpa::testing::TestTls& tls, const rpa::testing::TempDir& dir,
                               const std::vector<std::string>& args) {
  std::vector<std::string> argv = {std::string(RPA_BUILD_DIR) + "/src/gateway/robot-pty-gateway",
                                   "--cert",
                                   dir.Write("gateway.pem", tls.CertPem()),
                                   "--key",
                                   dir.Write("gateway.key", tls.KeyPem()),
                                   "--robot-listen",
                                   "127.0.0.1:0",
                                   "--operator-listen",
                                   "127.0.0.1:0"};
  argv.insert(argv.end(), args.begin(), args.end());
  proc_ = rpa::testing::StartWithPrivateJournal({}, argv);
  static const std::regex kLines(
      R"(robot listener on (127\.0\.0\.1:(\d+))\noperator listener on (127\.0\.0\.1:\d+)\n)");
  std::smatch m;
  std::string out;
  proc_->proc().WaitForOutput(
      [&](const std::string& o, const std::string&) {
        out = o;
        return std::regex_search(out, m, kLines);
      },
      30s);
  if (std::regex_search(out, m, kLines)) {
    robot_address_ = m[1];
    robot_port_ = std::stoi(m[2]);
    operator_address_ = m[3];
  }
}

GatewayProcess::~GatewayProcess() {
  if (proc_) proc_->Finish();
}

std::string GatewayProcess::Output() const { return proc_->proc().Out() + proc_->proc().Err(); }

rpa::testing::PrivateJournalRun GatewayProcess::Stop() {
  auto run = proc_->Finish();
  proc_.reset();
  return run;
}

namespace {

std::string ReadProc(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The first descendant of `pid` (itself included) whose command name is `comm`.
int FindDescendant(int pid, const std::string& comm, int depth = 0) {
  std::string name = ReadProc("/proc/" + std::to_string(pid) + "/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  if (name == comm) return pid;
  if (depth > 8) return 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream children(ReadProc(task.path().string() + "/children"));
    int child;
    while (children >> child) {
      if (int found = FindDescendant(child, comm, depth + 1)) return found;
    }
  }
  return 0;
}

}  // namespace

bool GatewayProcess::Signal(int sig) const {
  const int pid = FindDescendant(proc_->proc().pid(), "robot-pty-gatew");
  return pid != 0 && ::kill(pid, sig) == 0;
}

int GatewayProcess::Pid() const { return FindDescendant(proc_->proc().pid(), "robot-pty-gatew"); }

bool GatewayProcess::Usage(int* threads, long* rss_kib) const {
  const int pid = FindDescendant(proc_->proc().pid(), "robot-pty-gatew");
  if (pid == 0) return false;
  std::istringstream status(ReadProc("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  *threads = 0;
  *rss_kib = 0;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) *threads = std::stoi(line.substr(8));
    if (line.starts_with("VmRSS:")) *rss_kib = std::stol(line.substr(6));
  }
  return *threads > 0;
}

bool GatewayProcess::CpuSeconds(double* seconds) const {
  const int pid = FindDescendant(proc_->proc().pid(), "robot-pty-gatew");
  if (pid == 0) return false;
  const std::string stat = ReadProc("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return false;
  // After "pid (comm)": state is field 3; utime and stime are 14 and 15.
  std::istringstream fields(stat.substr(paren + 2));
  std::string f;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoll(f);
    if (i == 15) stime = std::stoll(f);
  }
  *seconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return true;
}

AgentProcess::AgentProcess(const rpa::testing::TestTls& tls, const std::string& machine_id, const std::string& hostname,
                           int gateway_port, const std::string& cert_pem, const std::string& key_pem) {
  const std::string conf = dir_.Write("conf", "[tunnel]\nHost = localhost:" + std::to_string(gateway_port) + "\n");
  rpa::testing::PrivateJournalOptions opts;
  opts.binds = {{dir_.Write("ca.pem", tls.CaPem()), "/etc/ssl/certs/ca-certificates.crt"},
                {dir_.Write("machine-id", machine_id + "\n"), "/etc/machine-id"}};
  opts.hostname = hostname;
  std::vector<std::string> command = {std::string(RPA_BUILD_DIR) + "/src/agent/robot-pty-agent", "-c", conf};
  if (!cert_pem.empty()) {
    // The overlay hides the binds above, so they are made again on top.
    const std::string upper = dir_.path() + "/etc-upper", work = dir_.path() + "/etc-work";
    std::filesystem::create_directories(upper + "/robot-pty");
    std::filesystem::create_directories(work);
    std::ofstream(upper + "/robot-pty/robot.crt") << cert_pem;
    std::ofstream(upper + "/robot-pty/robot.key") << key_pem;
    std::string setup = "mount -t overlay overlay -o lowerdir=/etc,upperdir=" + upper + ",workdir=" + work + " /etc";
    for (const auto& [src, dst] : opts.binds) setup += " && mount --bind " + src + " " + dst;
    command.insert(command.begin(), {"/bin/bash", "-c", "{ " + setup + "; } || exit 125\nexec \"$0\" \"$@\""});
  }
  proc_ = rpa::testing::StartWithPrivateJournal(opts, command);
}

AgentProcess::~AgentProcess() {
  if (proc_) proc_->Finish();
}

rpa::testing::PrivateJournalRun AgentProcess::Stop() {
  auto run = proc_->Finish();
  proc_.reset();
  return run;
}

bool AgentProcess::Signal(int sig) const {
  const int pid = proc_ ? FindDescendant(proc_->proc().pid(), "robot-pty-agent") : 0;
  return pid != 0 && ::kill(pid, sig) == 0;
}

BareRobot::BareRobot(const rpa::testing::TestTls& tls, int gateway_port, const std::string& machine_id,
                     const std::string& name, const std::string& cert_pem, const std::string& key_pem) {
  grpc::SslCredentialsOptions o;
  o.pem_root_certs = tls.CaPem();
  o.pem_cert_chain = cert_pem;
  o.pem_private_key = key_pem;
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(gateway_port), grpc::SslCredentials(o));
  stub_ = grpctunnel::v1::TunnelService::NewStub(channel);
  ctx_.AddMetadata("hostname", machine_id);
  ctx_.AddMetadata("robotname", name);
  ctx_.AddMetadata("services", R"({"robot_pty.PtyService":"test"})");
  ctx_.set_deadline(std::chrono::system_clock::now() + 60s);
  stream_ = stub_->OpenReverseTunnel(&ctx_);
  stream_->WaitForInitialMetadata();
}

BareRobot::~BareRobot() {
  if (!finished_) {
    ctx_.TryCancel();
    (void)Wait();
  }
}

grpc::Status BareRobot::Wait() {
  grpctunnel::v1::ClientToServer frame;
  while (stream_->Read(&frame)) {
  }
  finished_ = true;
  grpc::Status st = stream_->Finish();
  stream_.reset();  // as a robot does: its side of the call goes too
  return st;
}

bool BareRobot::WaitForCall(const std::string& method) {
  grpctunnel::v1::ClientToServer frame;
  while (stream_->Read(&frame)) {
    if (frame.has_new_stream() && frame.new_stream().method_name() == method) return true;
  }
  return false;
}

SilentProxy::SilentProxy(int target_port) : target_port_(target_port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    return;
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Run(); });
}

SilentProxy::~SilentProxy() {
  if (thread_.joinable()) {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
  }
  for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void SilentProxy::Silence() { silent_ = true; }

void SilentProxy::Run() {
  struct Pair {
    int a, b;  // client side, target side
  };
  std::vector<Pair> pairs;
  char buf[16384];
  for (;;) {
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const auto& p : pairs) {
      fds.push_back({p.a, POLLIN, 0});
      fds.push_back({p.b, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) break;
    const size_t polled = pairs.size();
    if (fds[1].revents & POLLIN) {
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(target_port_));
        if (::connect(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
          pairs.push_back({c, t});
        } else {
          ::close(c);
          ::close(t);
        }
      }
    }
    std::vector<Pair> kept;
    for (size_t i = polled; i < pairs.size(); ++i) kept.push_back(pairs[i]);
    for (size_t i = 0; i < polled; ++i) {
      bool closed = false;
      for (int side = 0; side < 2; ++side) {
        const pollfd& f = fds[2 + 2 * i + static_cast<size_t>(side)];
        if (!(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const int to = side == 0 ? pairs[i].b : pairs[i].a;
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n <= 0) {
          if (!silent_) closed = true;  // a silent path tells nobody of an end either
          continue;
        }
        if (!silent_) {
          // Blocking write: loopback, and tests move little data here.
          ssize_t off = 0;
          while (off < n) {
            ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
            if (w <= 0) break;
            off += w;
          }
        }
      }
      if (closed) {
        ::close(pairs[i].a);
        ::close(pairs[i].b);
      } else {
        kept.push_back(pairs[i]);
      }
    }
    pairs.swap(kept);
  }
  for (const auto& p : pairs) {
    ::close(p.a);
    ::close(p.b);
  }
}

bool MakeRobotCa(const rpa::testing::TempDir& dir, const std::string& name) {
  const std::string cmd = "cd '" + dir.path() +
                          "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                          "-nodes -keyout " +
                          name + ".key -out " + name + ".pem -days 1 -subj '/CN=" + name + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

std::pair<std::string, std::string> IssueRobotCert(const rpa::testing::TempDir& dir, const std::string& ca_name,
                                                   const std::string& machine_id, const std::string& out,
                                                   const std::string& name) {
  const std::string cmd = std::string(RPA_SOURCE_DIR) + "/scripts/issue-robot-cert --ca-cert '" + dir.path() + "/" +
                          ca_name + ".pem' --ca-key '" + dir.path() + "/" + ca_name + ".key' --machine-id '" +
                          machine_id + "'" + (name.empty() ? "" : " --name '" + name + "'") + " --out '" + dir.path() +
                          "/" + out + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return {};
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  return {read(dir.path() + "/" + out + "/robot.crt"), read(dir.path() + "/" + out + "/robot.key")};
}

std::vector<std::string> Messages(const rpa::testing::PrivateJournalRun& run) {
  std::vector<std::string> out;
  for (const auto& e : run.Native()) {
    auto it = e.find("MESSAGE");
    if (it != e.end()) out.push_back(it->second);
  }
  return out;
}

std::shared_ptr<grpc::Channel> InsecureOperatorChannel(const std::string& address) {
  return grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
}

std::unique_ptr<grpc::ClientContext> RobotContext(const std::string& robot, std::chrono::milliseconds timeout) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  if (!robot.empty()) ctx->AddMetadata("robot", robot);
  ctx->set_deadline(std::chrono::system_clock::now() + timeout);
  return ctx;
}

bool WaitForRobots(pb::Gateway::Stub& stub, const std::function<bool(const pb::ListRobotsResponse&)>& pred,
                   pb::ListRobotsResponse* last) {
  pb::ListRobotsResponse resp;
  const bool seen = rpa::testing::Eventually(
      [&] {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + 5s);
        resp.Clear();
        return stub.ListRobots(&ctx, pb::ListRobotsRequest(), &resp).ok() && pred(resp);
      },
      30s, 20ms);
  if (last) *last = resp;
  return seen;
}

std::function<bool(const pb::ListRobotsResponse&)> RobotsAre(std::vector<std::string> ids) {
  return [ids = std::move(ids)](const pb::ListRobotsResponse& r) {
    std::vector<std::string> got;
    for (const auto& robot : r.robots()) got.push_back(robot.machine_id());
    return got == ids;
  };
}

}  // namespace rpa::gateway::testing
