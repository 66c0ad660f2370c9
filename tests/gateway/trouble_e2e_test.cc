// The gateway when things go wrong, with the real gateway binary, real
// agents and the real client: a record directory whose disk fills up (a
// small tmpfs mounted over it in the gateway's own mount namespace), machine
// ids that are no safe file names, a robot whose identity is too large to
// register, a robot that stops answering; and the gateway's own lines when
// it has no journal.

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "cloud/robot_pty.grpc.pb.h"
#include "gateway/gateway_fixture.h"
#include "gateway/hub_recording.h"
#include "support/eventually.h"
#include "support/process.h"
#include "sys/fd.h"
#include "sys/hex.h"

namespace rpa::gateway::testing {
namespace {

namespace fs = std::filesystem;
using rpa::testing::Eventually;

constexpr const char* kRobot = "eeeeeeeeeeeeeeeeeeeeeeeeeeeeee05";

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The cast files of one robot's directory: path -> content.
std::map<std::string, std::string> Casts(const std::string& robot_dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(robot_dir, ec)) {
    if (e.path().extension() == ".cast") out[e.path().filename().string()] = Slurp(e.path());
  }
  return out;
}

class TroubleE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!rpa::testing::PrivateJournalUsable(&why)) GTEST_SKIP() << why;
    ASSERT_EQ(tls_.Error(), "");
  }

  void StartGateway(const std::vector<std::string>& args) {
    gateway_ = std::make_unique<GatewayProcess>(tls_, dir_, args);
    ASSERT_TRUE(gateway_->ok()) << gateway_->Output();
    auto channel = InsecureOperatorChannel(gateway_->OperatorAddress());
    gw_ = pb::Gateway::NewStub(channel);
    pty_ = robot_pty::PtyService::NewStub(channel);
  }

  std::string CreateSession(const std::string& robot) {
    robot_pty::CreateSessionsRequest req;
    (*req.mutable_envs())["TERM"] = "dumb";
    req.mutable_win()->set_rows(24);
    req.mutable_win()->set_cols(200);
    robot_pty::CreateSessionsResponse resp;
    auto ctx = RobotContext(robot);
    grpc::Status st = pty_->CreateSession(ctx.get(), req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp.sessionid();
  }

  // Once kRobot is listed: a new session on it (its id in `*id`) and the
  // real client attached to it by a prefix of that id, as an operator types
  // it; null when the robot never came.
  std::unique_ptr<rpa::testing::Process> AttachedClient(std::string* id) {
    if (!WaitForRobots(*gw_, RobotsAre({kRobot}))) return nullptr;
    *id = CreateSession(kRobot);
    return rpa::testing::Process::Start({std::string(RPA_BUILD_DIR) + "/src/cli/robot-pty", "--gateway",
                                         gateway_->OperatorAddress(), "attach", kRobot,
                                         rpa::sys::Hex(std::string_view(*id).substr(0, 4))});
  }

  // Polls ListAttachments until session `id` of kRobot has `n` operators.
  bool WaitForAttached(const std::string& id, int n) {
    return Eventually(
        [&] {
          pb::ListAttachmentsRequest req;
          req.set_robot(kRobot);
          pb::ListAttachmentsResponse resp;
          grpc::ClientContext ctx;
          ctx.set_deadline(std::chrono::system_clock::now() + 5s);
          if (!gw_->ListAttachments(&ctx, req, &resp).ok()) return false;
          for (const auto& s : resp.sessions())
            if (s.session_id() == id) return s.attachments_size() == n;
          return false;
        },
        20s, 50ms);
  }

  // The gateway's journal messages so far that hold `text`.
  std::vector<std::string> LogLines(const std::string& text) {
    std::vector<std::string> out;
    for (auto& line : Messages(gateway_->Current())) {
      if (line.find(text) != std::string::npos) out.push_back(std::move(line));
    }
    return out;
  }

  rpa::testing::TestTls tls_;
  rpa::testing::TempDir dir_;
  std::unique_ptr<GatewayProcess> gateway_;
  std::unique_ptr<pb::Gateway::Stub> gw_;
  std::unique_ptr<robot_pty::PtyService::Stub> pty_;
};

// A gateway whose record directory is a 1 MiB tmpfs, seen by the gateway
// alone (mounted in its mount namespace after it checked the directory);
// the test reaches it through /proc/PID/root.
class FullDiskTest : public TroubleE2ETest {
 protected:
  void Start(std::vector<std::string> args) {
    args.insert(args.begin(), {"--record-dir", rec_});
    StartGateway(args);
    if (HasFatalFailure()) return;
    const int pid = gateway_->Pid();
    ASSERT_NE(pid, 0);
    const auto mount = rpa::testing::RunProcess({"/usr/bin/nsenter", "-t", std::to_string(pid), "-m", "/bin/mount",
                                                 "-t", "tmpfs", "-o", "size=1m,mode=0700", "rpa-rec", rec_});
    ASSERT_EQ(mount.exitCode, 0) << mount.err;
    seen_ = "/proc/" + std::to_string(pid) + "/root" + rec_;
    agent_ = std::make_unique<AgentProcess>(tls_, kRobot, "robot-e", gateway_->RobotPort());
    ASSERT_TRUE(WaitForRobots(*gw_, RobotsAre({kRobot})));
  }

  // Fills the disk: a file that takes every block left.
  void Fill() {
    const std::string filler = seen_ + "/filler";
    sys::UniqueFd fd(::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid()) << filler << ": " << std::strerror(errno);
    const std::string block(4096, 'f');
    while (::write(fd.get(), block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
  }
  void Free() { ASSERT_EQ(::unlink((seen_ + "/filler").c_str()), 0) << std::strerror(errno); }

  std::string RobotDir() const { return seen_ + "/" + kRobot; }

  const std::string rec_ = dir_.path() + "/rec";
  std::string seen_;  // rec_ as the gateway sees it
  std::unique_ptr<AgentProcess> agent_;
};

// Without --record-required the session goes on unrecorded while the disk
// is full; the audit marks the failed file; once space is back a new file
// takes the recording on, and says so.
TEST_F(FullDiskTest, ASessionOutlivesAFullDiskAndItsRecordingResumesInANewFile) {
  Start({});
  ASSERT_FALSE(HasFatalFailure());
  const std::string id = CreateSession(kRobot);
  OperatorAttach op(*pty_, kRobot, id);
  op.Type("echo before-$((1+1))\n");
  ASSERT_TRUE(op.WaitFor("before-2\r")) << op.output;
  ASSERT_TRUE(Eventually([&] {
    for (const auto& [name, text] : Casts(RobotDir()))
      if (text.find("before-2") != std::string::npos) return true;
    return false;
  }));
  const std::string first = Casts(RobotDir()).begin()->first;

  Fill();
  ASSERT_FALSE(HasFatalFailure());
  // The operator is served while nothing can be written.
  op.Type("seq 1 4000; echo full-$((2+1))\n");
  ASSERT_TRUE(op.WaitFor("full-3\r")) << op.output.substr(op.output.size() - 300);
  ASSERT_TRUE(Eventually(
      [&] { return !LogLines("recording " + rec_ + "/" + kRobot + "/" + first + " stopped").empty(); }, 20s, 200ms));
  const auto failed_at = std::chrono::steady_clock::now();

  // Output goes on; a new file is tried every 5 s. One tried while the disk
  // is still full (the disk stays full past the first try) leaves nothing
  // behind; with space back, the next holds the session from then on, with
  // a marker saying what came before.
  op.Type("for i in $(seq 1 150); do echo tick-$i; sleep 0.2; done\n");
  std::string resumed;
  bool freed = false;
  for (int i = 1; i <= 150 && resumed.empty(); ++i) {
    ASSERT_TRUE(op.WaitFor("tick-" + std::to_string(i) + "\r"));
    if (!freed && std::chrono::steady_clock::now() - failed_at > 6s) {
      Free();
      ASSERT_FALSE(HasFatalFailure());
      freed = true;
    }
    for (const auto& [name, text] : Casts(RobotDir())) {
      if (name != first && text.find("tick-") != std::string::npos) resumed = name;
    }
  }
  ASSERT_FALSE(resumed.empty()) << "no new recording while the session went on";
  EXPECT_TRUE(freed) << "recording resumed on a full disk";
  op.Type("\x03");
  op.Type("echo after-$((3+1))\n");
  ASSERT_TRUE(op.WaitFor("after-4\r"));
  ASSERT_TRUE(Eventually([&] { return Casts(RobotDir())[resumed].find("after-4") != std::string::npos; }));
  const std::string text = Casts(RobotDir())[resumed];
  EXPECT_NE(text.find(R"(, "m", "recording resumed: an earlier recording of this session failed ()"), std::string::npos)
      << text.substr(0, 600);
  EXPECT_NE(text.find("space left on device"), std::string::npos) << text.substr(0, 600);
  // The first file holds what was written before the disk filled; the try
  // on the full disk left no file.
  EXPECT_NE(Casts(RobotDir())[first].find("before-2"), std::string::npos);
  EXPECT_EQ(Casts(RobotDir()).size(), 2u);

  // The attach's audit names the failed file as failed, then the new one.
  op.Finish();
  std::vector<std::string> audit;
  ASSERT_TRUE(Eventually([&] { return !(audit = LogLines("method=/robot_pty.PtyService/AttachSession")).empty(); }, 20s,
                         200ms));
  ASSERT_EQ(audit.size(), 1u);
  const std::string dir = rec_ + "/" + kRobot + "/";
  const size_t at = audit[0].find("recording=");
  ASSERT_NE(at, std::string::npos) << audit[0];
  const std::string named = audit[0].substr(at + 10, audit[0].find(' ', audit[0].find(dir + resumed)) - at - 10);
  EXPECT_TRUE(std::regex_match(
      named, std::regex(dir + first + R"( \(failed: [^()]*space left on device\), )" + dir + resumed + "\\s*")))
      << audit[0];
}

// With --record-required nobody goes on unrecorded: the attached operators
// are let go with UNAVAILABLE and the reason, an attach while recording
// still fails is refused alike, and once space is back operators may
// attach again and are recorded.
TEST_F(FullDiskTest, RecordRequiredLetsTheOperatorsGoWhileRecordingFails) {
  Start({"--record-required"});
  ASSERT_FALSE(HasFatalFailure());
  const std::string id = CreateSession(kRobot);
  auto op = std::make_unique<OperatorAttach>(*pty_, kRobot, id);
  op->Type("echo before-$((1+1))\n");
  ASSERT_TRUE(op->WaitFor("before-2\r")) << op->output;
  ASSERT_TRUE(Eventually([&] { return !Casts(RobotDir()).empty(); }));

  Fill();
  ASSERT_FALSE(HasFatalFailure());
  op->Type("seq 1 4000; echo full-$((2+1))\n");
  while (op->WaitFor("never-printed")) {
  }
  grpc::Status st = op->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message().rfind("the session cannot be recorded now: " + rec_ + "/" + kRobot + "/", 0), 0u)
      << st.error_message();
  EXPECT_NE(st.error_message().find("(failed: "), std::string::npos) << st.error_message();
  EXPECT_NE(st.error_message().find("space left on device"), std::string::npos) << st.error_message();

  // At once again, with the disk still full: refused, not served unrecorded.
  {
    OperatorAttach again(*pty_, kRobot, id);
    again.Type("echo unrecorded-$((5+5))\n");
    const bool shown = again.WaitFor("unrecorded-10\r");
    const grpc::Status end = again.Finish();
    EXPECT_FALSE(shown) << again.output;
    EXPECT_EQ(end.error_code(), grpc::StatusCode::UNAVAILABLE) << end.error_message();
    EXPECT_EQ(end.error_message().rfind("the session cannot be recorded now: ", 0), 0u) << end.error_message();
  }

  Free();
  ASSERT_FALSE(HasFatalFailure());
  // With space back an attach is served and recorded.
  ASSERT_TRUE(Eventually(
      [&] {
        OperatorAttach retry(*pty_, kRobot, id);
        retry.Type("echo recorded-$((6+6))\n");
        const bool shown = retry.WaitFor("recorded-12\r");
        retry.Finish();
        return shown;
      },
      30s, 500ms));
  ASSERT_TRUE(Eventually([&] {
    for (const auto& [name, text] : Casts(RobotDir()))
      if (text.find("recorded-12") != std::string::npos) return true;
    return false;
  }));
}

// Machine ids that are no safe file name are recorded all the same, each in
// a directory of its own right below the record directory.
TEST_F(TroubleE2ETest, OddMachineIdsAreRecordedEachInItsOwnDirectory) {
  const std::string rec = dir_.path() + "/rec";
  StartGateway({"--record-dir", rec});
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<std::string> ids = {"/",    "..",        "50%off",    "back\\slash",
                                        "it's", "say\"so\"", "a/../../b", std::string(200, 'c')};
  std::vector<std::unique_ptr<AgentProcess>> agents;
  for (size_t i = 0; i < ids.size(); ++i) {
    agents.push_back(std::make_unique<AgentProcess>(tls_, ids[i], "odd-" + std::to_string(i), gateway_->RobotPort()));
  }
  pb::ListRobotsResponse listed;
  std::vector<std::string> sorted = ids;  // as ListRobots orders them
  std::sort(sorted.begin(), sorted.end());
  ASSERT_TRUE(WaitForRobots(*gw_, RobotsAre(sorted), &listed)) << listed.DebugString();
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    const std::string robot = "odd-" + std::to_string(i);
    OperatorAttach op(*pty_, robot, CreateSession(robot));
    op.Type("echo mark-$((" + std::to_string(i) + "+100))\n");
    EXPECT_TRUE(op.WaitFor("mark-" + std::to_string(i + 100) + "\r")) << op.output;
    op.Finish();
  }
  // Each robot's recording, in its own directory right below `rec`; and
  // nothing beside `rec` was made.
  std::set<std::string> dirs;
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    const std::string name = RecordDirName(ids[i]);
    EXPECT_TRUE(name.find('/') == std::string::npos && name != "." && name != ".." && name.size() <= 255) << name;
    dirs.insert(name);
    EXPECT_TRUE(Eventually([&] {
      for (const auto& [file, text] : Casts(rec + "/" + name))
        if (text.find("mark-" + std::to_string(i + 100)) != std::string::npos) return true;
      return false;
    })) << name;
  }
  std::set<std::string> made;
  for (const auto& e : fs::directory_iterator(rec)) made.insert(e.path().filename().string());
  EXPECT_EQ(made, dirs);
  std::set<std::string> beside;
  for (const auto& e : fs::directory_iterator(dir_.path())) beside.insert(e.path().filename().string());
  EXPECT_EQ(beside.count("b"), 0u);
  EXPECT_EQ(fs::exists(dir_.path() + "/../b"), false);

  // The audit of every attach names its recording.
  const auto audit = LogLines("method=/robot_pty.PtyService/AttachSession");
  EXPECT_EQ(audit.size(), ids.size());
  for (const auto& line : audit) EXPECT_NE(line.find("recording=" + rec + "/"), std::string::npos) << line;
}

// A robot's services value is capped at registration: at the cap it is
// listed, one byte over it is refused with a clear status.
TEST_F(TroubleE2ETest, AServicesValueOverTheCapIsRefusedAtRegistration) {
  StartGateway({"--refusal-hold", "200ms", "--max-identity-bytes", "65536"});
  ASSERT_FALSE(HasFatalFailure());
  struct Case {
    const char* machine_id;
    size_t bytes;
    bool listed;
  } cases[] = {
      {"ffffffffffffffffffffffffffffff01", 8192, true},
      {"ffffffffffffffffffffffffffffff02", 8193, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = tls_.CaPem();
    auto stub = grpctunnel::v1::TunnelService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(gateway_->RobotPort()), grpc::SslCredentials(o)));
    grpc::ClientContext ctx;
    ctx.AddMetadata("hostname", c.machine_id);
    // JSON as a robot sends it, padded to the size wanted.
    std::string services = R"({"robot_pty.PtyService":")";
    services += std::string(c.bytes - services.size() - 2, 'v') + "\"}";
    ASSERT_EQ(services.size(), c.bytes);
    ctx.AddMetadata("services", services);
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    auto stream = stub->OpenReverseTunnel(&ctx);
    if (c.listed) {
      pb::ListRobotsResponse last;
      EXPECT_TRUE(WaitForRobots(
          *gw_,
          [&](const pb::ListRobotsResponse& r) {
            for (const auto& robot : r.robots())
              if (robot.machine_id() == c.machine_id) return robot.services() == services;
            return false;
          },
          &last))
          << last.DebugString().substr(0, 500);
      ctx.TryCancel();
      grpctunnel::v1::ClientToServer frame;
      while (stream->Read(&frame)) {
      }
      stream->Finish();
      continue;
    }
    grpctunnel::v1::ClientToServer frame;
    while (stream->Read(&frame)) {
    }
    const grpc::Status st = stream->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(st.error_message(), "refused: the services metadata is 8193 bytes, more than 8192") << st.error_message();
  }
}

// An agent that stops (SIGSTOP) stops answering its connection's keep-alive:
// the attached client is told that the robot stopped answering, not that it
// closed its tunnel, nor a raw transport error.
TEST_F(TroubleE2ETest, AStoppedRobotIsToldAsOneThatStoppedAnswering) {
  StartGateway({"--keepalive-time", "1s", "--keepalive-timeout", "1s"});
  ASSERT_FALSE(HasFatalFailure());
  AgentProcess agent(tls_, kRobot, "robot-e", gateway_->RobotPort());
  std::string id;
  auto cli = AttachedClient(&id);
  ASSERT_NE(cli, nullptr);
  ASSERT_TRUE(WaitForAttached(id, 1));

  ASSERT_TRUE(agent.Signal(SIGSTOP));
  // The client says why, then waits for the robot to come back.
  const bool told = cli->WaitForOutput(
      [](const std::string&, const std::string& err) { return err.find("reconnecting") != std::string::npos; }, 30s);
  agent.Signal(SIGCONT);
  const std::string err = cli->Err();
  EXPECT_TRUE(told) << err;
  EXPECT_NE(err.find("[the robot stopped answering"), std::string::npos) << err;
  EXPECT_NE(err.find("keep-alive"), std::string::npos) << err;
  EXPECT_EQ(err.find("closed"), std::string::npos) << err;
  EXPECT_EQ(err.find("reset by peer"), std::string::npos) << err;
  cli->Signal(SIGTERM);
  cli->Wait(20s);
}

// An operator whose client stops reading (stopped with SIGSTOP) while its
// session floods is dropped by the gateway; once it runs again it is told
// that, not that its connection was lost.
TEST_F(TroubleE2ETest, AnOperatorDroppedForNotReadingIsToldSo) {
  StartGateway({"--operator-stall", "1s"});
  ASSERT_FALSE(HasFatalFailure());
  AgentProcess agent(tls_, kRobot, "robot-e", gateway_->RobotPort());
  std::string id;
  auto cli = AttachedClient(&id);
  ASSERT_NE(cli, nullptr);
  OperatorAttach flood(*pty_, kRobot, id);
  ASSERT_TRUE(WaitForAttached(id, 2));
  cli->Signal(SIGSTOP);
  flood.Type("while :; do seq 1 100000; done\n");
  // Neither reads, so both are dropped: the stopped client and the typist
  // (which reads nothing, and gets no more messages in once dropped).
  ASSERT_TRUE(Eventually([&] { return LogLines("dropped: stopped reading").size() >= 2; }, 60s, 200ms));
  cli->Signal(SIGCONT);
  const auto end = cli->Wait(30s);
  EXPECT_FALSE(end.timedOut);
  EXPECT_NE(end.err.find("did not read"), std::string::npos) << end.err;
  EXPECT_EQ(end.err.find("reset by peer"), std::string::npos) << end.err;
  EXPECT_EQ(end.err.find("lost"), std::string::npos) << end.err;
  EXPECT_EQ(flood.End().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
}

// Without a journal the gateway's lines go to standard error, each with its
// time in front.
TEST_F(TroubleE2ETest, TheGatewaysLinesOnStandardErrorCarryTheirTime) {
  rpa::testing::PrivateJournalOptions no_journal;
  no_journal.journald = false;
  const auto run = rpa::testing::RunWithPrivateJournal(
      no_journal,
      {std::string(RPA_BUILD_DIR) + "/src/gateway/robot-pty-gateway", "--cert", dir_.path() + "/none.pem", "--key",
       dir_.path() + "/none.key", "--robot-listen", "127.0.0.1:0", "--operator-listen", "127.0.0.1:0"});
  EXPECT_NE(run.result.exitCode, 0);
  std::istringstream err(run.result.err);
  int logged = 0;
  for (std::string line; std::getline(err, line);) {
    if (line.find(" [ERROR] ") == std::string::npos && line.find(" [INFO] ") == std::string::npos) continue;
    ++logged;
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \d+ \[[A-Z]+\] .*)")))
        << line;
  }
  EXPECT_GT(logged, 0) << run.result.err;
}

}  // namespace
}  // namespace rpa::gateway::testing
