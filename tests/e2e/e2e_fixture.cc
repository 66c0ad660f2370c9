#include "e2e/e2e_fixture.h"

#include <dirent.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "cloud/robot_pty.pb.h"
#include "google/protobuf/empty.pb.h"

namespace rpa::e2e {

std::string AgentBinary() { return std::string(RPA_BUILD_DIR) + "/src/agent/robot-pty-agent"; }

// ---- TestTunnelServer

TestTunnelServer::TestTunnelServer(const rpa::testing::TestTls& tls, tunnelclient::AcceptorOptions options)
    : acceptor_(std::move(options), tunnels_.Taker()) {
  grpc::SslServerCredentialsOptions opts;
  opts.pem_key_cert_pairs.push_back({tls.KeyPem(), tls.CertPem()});
  grpc::ServerBuilder b;
  b.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(opts), &port_);
  b.RegisterService(&acceptor_);
  server_ = b.BuildAndStart();
}

TestTunnelServer::~TestTunnelServer() {
  tunnels_.EndAll({rpc::Code::kUnavailable, "test over", nullptr});
  server_->Shutdown(std::chrono::system_clock::now() + 2s);
}

// ---- AgentTest

void AgentTest::SetUp() {
  std::string why;
  if (!rpa::testing::PrivateJournalUsable(&why)) GTEST_SKIP() << why;
  ASSERT_EQ(tls_.Error(), "");
  server_ = std::make_unique<TestTunnelServer>(tls_);
}

void AgentTest::TearDown() {
  // The agent goes before the server, so that it is not left dialling.
  if (agent_) agent_->Finish();
  agent_.reset();
}

void AgentTest::StartAgent(const std::string& bundle, const std::string& machineID) {
  AgentOptions o;
  o.bundle = bundle;
  o.machine_id = machineID;
  StartAgent(std::move(o));
}

void AgentTest::StartAgent(AgentOptions o) {
  const int port = o.port != 0 ? o.port : server_->port();
  const std::string conf = dir_.Write("conf", "[tunnel]\nHost = localhost:" + std::to_string(port) + "\n");
  rpa::testing::PrivateJournalOptions opts;
  opts.binds = {
      {dir_.Write("ca.pem", o.bundle.empty() ? tls_.CaPem() : o.bundle), "/etc/ssl/certs/ca-certificates.crt"},
      {dir_.Write("machine-id", o.machine_id), "/etc/machine-id"}};
  opts.hostname = "test-robot";
  std::vector<std::string> command = {AgentBinary(), "-c", conf};
  std::string prelude = o.prelude;
  if (!o.etc_files.empty() || !o.etc_dirs.empty()) {
    // The overlay's upper layer holds the test's files; the binds above are
    // below the overlay then, so they are made again on top of it.
    // Fresh layers for every agent a test starts.
    static int started = 0;
    const std::string layers = dir_.path() + "/etc-" + std::to_string(++started);
    const std::string upper = layers + "/upper", work = layers + "/work";
    std::filesystem::create_directories(upper);
    std::filesystem::create_directories(work);
    for (const auto& d : o.etc_dirs) std::filesystem::create_directories(upper + "/" + d);
    for (const auto& [path, content] : o.etc_files) {
      std::filesystem::create_directories(std::filesystem::path(upper + "/" + path).parent_path());
      std::ofstream(upper + "/" + path, std::ios::binary) << content;
    }
    std::string setup = "mount -t overlay overlay -o lowerdir=/etc,upperdir=" + upper + ",workdir=" + work + " /etc";
    for (const auto& [src, dst] : opts.binds) setup += " && mount --bind " + src + " " + dst;
    prelude = "{ " + setup + "; } || exit 125\n" + prelude;
  }
  if (!prelude.empty()) {
    command.insert(command.begin(), {"/bin/bash", "-c", prelude + "\nexec \"$0\" \"$@\""});
  }
  rpa::testing::ProcessOptions popts;
  popts.env = o.env;
  agent_ = rpa::testing::StartWithPrivateJournal(opts, command, popts);
  ASSERT_TRUE(agent_->proc().started());
}

rpa::testing::PrivateJournalRun AgentTest::FinishAgent() {
  auto run = agent_->Finish();
  agent_.reset();
  return run;
}

std::vector<rpa::testing::JournalEntry> AgentTest::StopAgent() { return FinishAgent().Native(); }

std::shared_ptr<AcceptedTunnel> AgentTest::WaitTunnel(uint64_t min_seq) {
  return server_->tunnels().WaitForTunnel(min_seq, In(30s));
}

pid_t AgentTest::AgentPid(std::chrono::milliseconds timeout) {
  if (!agent_) return -1;
  pid_t pid = -1;
  Eventually(
      [&] {
        pid = FindDescendant(agent_->proc().pid(), "robot-pty-agent");
        return pid > 0;
      },
      timeout);
  return pid;
}

int AgentTest::InAgentNamespace(const std::string& shellCommand) {
  const pid_t pid = AgentPid();
  if (pid <= 0) return -1;
  rpa::testing::ProcessOptions o;
  o.env = {"PRIVATE_JOURNAL=1"};
  auto r = rpa::testing::RunProcess(
      {"/usr/bin/nsenter", "-t", std::to_string(pid), "-m", "-p", "--", "/bin/bash", "-c", shellCommand}, o, 30s);
  if (!r.exited) return -1;
  if (r.exitCode != 0) ADD_FAILURE() << shellCommand << ": " << r.err;
  return r.exitCode;
}

// ---- calls

std::string CreateSession(tunnelclient::Tunnel& t, uint32_t rows, uint32_t cols,
                          const std::map<std::string, std::string>& envs) {
  robot_pty::CreateSessionsRequest req;
  for (const auto& [k, v] : envs) (*req.mutable_envs())[k] = v;
  req.mutable_win()->set_rows(rows);
  req.mutable_win()->set_cols(cols);
  robot_pty::CreateSessionsResponse resp;
  rpc::Error err = tunnelclient::Invoke(t, "/robot_pty.PtyService/CreateSession", req, &resp, {}, In(20s));
  EXPECT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(resp.sessionid().size(), 16u);
  return resp.sessionid();
}

std::vector<std::string> ListSessions(tunnelclient::Tunnel& t) {
  google::protobuf::Empty req;
  robot_pty::ListSessionsResponse resp;
  rpc::Error err = tunnelclient::Invoke(t, "/robot_pty.PtyService/ListSessions", req, &resp, {}, In(20s));
  EXPECT_TRUE(err.ok()) << err.Text();
  std::vector<std::string> ids;
  for (const auto& s : resp.activesessions()) ids.push_back(s.sessionid());
  return ids;
}

rpc::Error CloseSession(tunnelclient::Tunnel& t, const std::string& id) {
  robot_pty::CloseSessionRequest req;
  req.set_sessionid(id);
  robot_pty::CloseSessionResponse resp;
  return tunnelclient::Invoke(t, "/robot_pty.PtyService/CloseSession", req, &resp, {}, In(20s));
}

Attach::Attach(tunnelclient::Tunnel& t, const std::string& id) {
  rpc::Error err = t.NewCall("/robot_pty.PtyService/AttachSession", {}, &call_);
  EXPECT_TRUE(err.ok()) << err.Text();
  robot_pty::PtyMsg m;
  m.set_type(robot_pty::PtyMsg::ATTACH);
  m.set_sessionid(id);
  EXPECT_TRUE(call_->SendMsg(m).ok());
}

void Attach::Type(const std::string& text) {
  robot_pty::PtyMsg m;
  m.set_type(robot_pty::PtyMsg::DATA);
  m.set_data(text);
  EXPECT_TRUE(call_->SendMsg(m).ok());
}

void Attach::Resize(uint32_t rows, uint32_t cols) {
  robot_pty::PtyMsg m;
  m.set_type(robot_pty::PtyMsg::WINCH);
  m.mutable_win()->set_rows(rows);
  m.mutable_win()->set_cols(cols);
  EXPECT_TRUE(call_->SendMsg(m).ok());
}

void Attach::Close() {
  robot_pty::PtyMsg m;
  m.set_type(robot_pty::PtyMsg::CLOSE);
  EXPECT_TRUE(call_->SendMsg(m).ok());
}

bool Attach::WaitFor(const std::string& re, std::chrono::milliseconds timeout) {
  const std::regex pattern(re);
  const auto deadline = In(timeout);
  // Only new output, with a margin for a match across messages, is searched.
  size_t from = 0;
  while (!std::regex_search(output.begin() + static_cast<std::ptrdiff_t>(from), output.end(), pattern)) {
    from = output.size() > 512 ? output.size() - 512 : 0;
    robot_pty::PtyMsg m;
    if (call_->RecvMsg(&m, deadline)) return false;
    EXPECT_EQ(m.type(), robot_pty::PtyMsg::DATA);
    EXPECT_LE(m.data().size(), 1024u);
    output += m.data();
  }
  return true;
}

bool Attach::Drain(size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = In(timeout);
  size_t got = 0;
  while (got < n) {
    robot_pty::PtyMsg m;
    if (call_->RecvMsg(&m, deadline)) return false;
    got += m.data().size();
  }
  return true;
}

// ---- /proc

namespace {

// Parent of `pid` from /proc/PID/stat; -1 if it is gone.
pid_t parentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The command name in parentheses may hold blanks: read after the last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  pid_t ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

std::vector<pid_t> allPids() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long v = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0') out.push_back(static_cast<pid_t>(v));
  }
  ::closedir(d);
  return out;
}

int countEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace

std::vector<pid_t> Descendants(pid_t root) {
  std::multimap<pid_t, pid_t> kids;
  for (pid_t p : allPids()) kids.emplace(parentOf(p), p);
  std::vector<pid_t> out, todo = {root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    auto [b, e] = kids.equal_range(p);
    for (auto it = b; it != e; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

pid_t FindDescendant(pid_t root, const std::string& exe) {
  for (pid_t p : Descendants(root)) {
    char buf[4096];
    ssize_t n = ::readlink(("/proc/" + std::to_string(p) + "/exe").c_str(), buf, sizeof buf - 1);
    if (n <= 0) continue;
    std::string path(buf, static_cast<size_t>(n));
    if (path.substr(path.rfind('/') + 1) == exe) return p;
  }
  return -1;
}

std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> out;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(base.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(base + "/" + e->d_name + "/children");
    pid_t c;
    while (in >> c) out.push_back(c);
  }
  ::closedir(d);
  return out;
}

Usage UsageOf(pid_t pid) {
  Usage u;
  const std::string base = "/proc/" + std::to_string(pid);
  u.fds = countEntries(base + "/fd");
  u.threads = countEntries(base + "/task");
  u.children = static_cast<int>(Children(pid).size());
  std::ifstream status(base + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) u.rss_kb = std::stol(line.substr(6));
  }
  return u;
}

std::ostream& operator<<(std::ostream& os, const Usage& u) {
  return os << "fds=" << u.fds << " threads=" << u.threads << " children=" << u.children << " rss=" << u.rss_kb << "kB";
}

}  // namespace rpa::e2e
