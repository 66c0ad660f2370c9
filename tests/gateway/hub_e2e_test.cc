// Shared sessions at the gateway, with the real gateway binary and a real
// agent: several operators on one session see the same output, type into
// the same shell, share the smallest window; one closing closes it for all;
// one that stops reading is dropped; sessions are recorded.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "cloud/robot_pty.grpc.pb.h"
#include "gateway/gateway_fixture.h"
#include "gateway/hub_replay.h"
#include "support/eventually.h"
#include "support/process.h"

namespace rpa::gateway::testing {
namespace {

constexpr const char* kRobot = "dddddddddddddddddddddddddddddd04";

using robot_pty::PtyMsg;
using robot_pty::PtyService;

// An operator's own connection: gRPC would otherwise share one between
// channels with the same arguments, and one operator that stops reading
// must not hold up another's connection.
std::shared_ptr<grpc::Channel> OwnChannel(const std::string& address) {
  static std::atomic<int> n{0};
  grpc::ChannelArguments args;
  args.SetInt("rpa.test.operator", n++);
  // No window growth: a caller that stops reading stops the sender soon.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

// The stub an Operator calls through, made before the call it holds.
struct OwnStub {
  std::unique_ptr<PtyService::Stub> stub;
};

// One operator attached through the gateway with generated stubs, as any
// gRPC client would, on a connection of its own; `rows` (unless 0) and
// `cols` are sent at once. The gateway's messages to it stay within 64 KiB.
class Operator : private OwnStub, public rpa::testing::OperatorAttach {
 public:
  Operator(const std::string& address, const std::string& id, uint32_t rows = 0, uint32_t cols = 0,
           bool history = false)
      : OwnStub{PtyService::NewStub(OwnChannel(address))},
        OperatorAttach(*stub, kRobot, id, history ? Metadata{{"robot-pty-history", "1"}} : Metadata{},
                       std::chrono::seconds(120), 64 * 1024) {
    if (rows != 0) Resize(rows, cols);
  }
};

class HubE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!rpa::testing::PrivateJournalUsable(&why)) GTEST_SKIP() << why;
    ASSERT_EQ(tls_.Error(), "");
  }

  void Start(const std::vector<std::string>& args = {}) {
    gateway_ = std::make_unique<GatewayProcess>(tls_, dir_, args);
    ASSERT_TRUE(gateway_->ok()) << gateway_->Output();
    auto channel = InsecureOperatorChannel(gateway_->OperatorAddress());
    gw_ = pb::Gateway::NewStub(channel);
    pty_ = PtyService::NewStub(channel);
    agent_ = std::make_unique<AgentProcess>(tls_, kRobot, "robot-d", gateway_->RobotPort());
    ASSERT_TRUE(WaitForRobots(*gw_, RobotsAre({kRobot})));
  }

  std::string CreateSession() {
    robot_pty::CreateSessionsRequest req;
    (*req.mutable_envs())["TERM"] = "dumb";
    req.mutable_win()->set_rows(24);
    req.mutable_win()->set_cols(200);
    robot_pty::CreateSessionsResponse resp;
    auto ctx = RobotContext(kRobot);
    EXPECT_TRUE(pty_->CreateSession(ctx.get(), req, &resp).ok());
    return resp.sessionid();
  }

  pb::ListAttachmentsResponse Attachments() {
    pb::ListAttachmentsRequest req;
    req.set_robot("robot-d");
    pb::ListAttachmentsResponse resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    grpc::Status st = gw_->ListAttachments(&ctx, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp;
  }

  // Polls ListAttachments until the session has `n` operators.
  bool WaitForAttached(const std::string& id, int n) {
    return rpa::testing::Eventually(
        [&] {
          int have = 0;
          const auto list = Attachments();
          for (const auto& s : list.sessions()) {
            if (s.session_id() == id) have = s.attachments_size();
          }
          return have == n;
        },
        30s, 20ms);
  }

  // Polls ListAttachments until the session's applied size is rows x cols.
  bool WaitForSize(const std::string& id, uint32_t rows, uint32_t cols) {
    return rpa::testing::Eventually(
        [&] {
          const auto list = Attachments();
          for (const auto& s : list.sessions()) {
            if (s.session_id() == id && s.rows() == rows && s.cols() == cols) return true;
          }
          return false;
        },
        30s, 20ms);
  }

  // The shell of pid `pid` (as the robot sees it) has ended: asked through
  // a session of its own.
  void ExpectShellGone(const std::string& pid) {
    Operator probe(gateway_->OperatorAddress(), CreateSession());
    // Typed at the prompt: what is typed while the login scripts run may be
    // read by one of them.
    ASSERT_TRUE(probe.WaitFor("[#$] ")) << probe.output;
    probe.Type("while kill -0 " + pid + " 2>/dev/null; do sleep 0.05; done; echo gone-$((" + pid + "+0))\n");
    EXPECT_TRUE(probe.WaitFor("gone-" + pid + "\r")) << probe.output;
    probe.Close();
    probe.End();
  }

  std::vector<std::string> StopGateway() {
    agent_.reset();
    auto run = gateway_->Stop();
    return Messages(run);
  }

  rpa::testing::TestTls tls_;
  rpa::testing::TempDir dir_;
  std::unique_ptr<GatewayProcess> gateway_;
  std::unique_ptr<AgentProcess> agent_;
  std::unique_ptr<pb::Gateway::Stub> gw_;
  std::unique_ptr<PtyService::Stub> pty_;
};

std::string Hex(const std::string& bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// "1\r\n2\r\n...n\r\n": what `seq 1 n` shows on a terminal.
std::string SeqOutput(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += std::to_string(i) + "\r\n";
  return out;
}

// The output between the line `begin` and the line `end`.
std::string Between(const std::string& out, const std::string& begin, const std::string& end) {
  const size_t b = out.find("\n" + begin + "\r\n");
  const size_t e = out.find("\n" + end + "\r\n", b == std::string::npos ? 0 : b);
  if (b == std::string::npos || e == std::string::npos) return "<missing>";
  return out.substr(b + begin.size() + 3, e + 1 - (b + begin.size() + 3));
}

TEST_F(HubE2ETest, OperatorsShareOneSessionAndOneCloseEndsItForAll) {
  Start();
  const std::string id = CreateSession();
  const std::string address = gateway_->OperatorAddress();

  // One after the other: the list shows them in the order they joined.
  Operator a(address, id, 30, 100);
  ASSERT_TRUE(WaitForAttached(id, 1));
  Operator b(address, id, 20, 120);
  ASSERT_TRUE(WaitForAttached(id, 2));
  Operator c(address, id, 40, 90);
  ASSERT_TRUE(WaitForAttached(id, 3));
  // The robot-pty client joins too (no terminal here, so it asks for no size).
  auto cli = rpa::testing::Process::Start({std::string(RPA_BUILD_DIR) + "/src/cli/robot-pty", "--gateway", address,
                                           "attach", kRobot, Hex(id).substr(0, 8)});
  ASSERT_TRUE(WaitForAttached(id, 4));
  {
    const auto list = Attachments();
    EXPECT_EQ(list.machine_id(), kRobot);
    ASSERT_EQ(list.sessions_size(), 1);
    const auto& s = list.sessions(0);
    EXPECT_EQ(s.session_id(), id);
    EXPECT_EQ(s.rows(), 20u);
    EXPECT_EQ(s.cols(), 90u);
    ASSERT_EQ(s.attachments_size(), 4);
    EXPECT_EQ(s.attachments(0).operator_name(), "local");
    EXPECT_EQ(s.attachments(0).rows(), 30u);
    EXPECT_EQ(s.attachments(3).rows(), 0u);
    EXPECT_GT(s.attachments(0).attached_at().seconds(), 0);
    EXPECT_TRUE(s.attachments(0).peer().starts_with("ipv4:127.0.0.1:")) << s.attachments(0).peer();
  }

  // The client's session list shows who is attached.
  {
    auto ls = rpa::testing::RunProcess(
        {std::string(RPA_BUILD_DIR) + "/src/cli/robot-pty", "--gateway", address, "sessions", kRobot});
    EXPECT_EQ(ls.exitCode, 0) << ls.err;
    EXPECT_NE(ls.out.find("ATTACHED"), std::string::npos) << ls.out;
    EXPECT_TRUE(std::regex_search(ls.out, std::regex("(local since \\S+(, )?){4}\n"))) << ls.out;
  }

  // Input from each arrives; every operator sees each answer.
  a.Type("echo from-a-$((1+1))\n");
  b.Type("echo from-b-$((2+2))\n");
  c.Type("echo from-c-$((3+3)) pid-$$\n");
  for (Operator* op : {&a, &b, &c}) {
    EXPECT_TRUE(op->WaitFor("from-a-2\r")) << op->output;
    EXPECT_TRUE(op->WaitFor("from-b-4\r")) << op->output;
    EXPECT_TRUE(op->WaitFor("from-c-6 pid-\\d+\r")) << op->output;
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_search(c.output, m, std::regex("from-c-6 pid-(\\d+)\r")));
  const std::string pid = m[1];

  // The smallest rows and columns rule; a smaller one joining shrinks the
  // window, and its leaving restores it.
  ASSERT_TRUE(WaitForSize(id, 20, 90));
  a.Type("stty size | sed 's/^/size-/'\n");
  for (Operator* op : {&a, &b, &c}) EXPECT_TRUE(op->WaitFor("size-20 90\r")) << op->output;
  {
    Operator d(address, id, 10, 50);
    ASSERT_TRUE(WaitForSize(id, 10, 50));
    const size_t from = a.output.size();
    a.Type("stty size | sed 's/^/size-/'\n");
    EXPECT_TRUE(a.WaitFor("size-10 50\r", from)) << a.output.substr(from);
    d.Cancel();
    EXPECT_EQ(d.End().error_code(), grpc::StatusCode::CANCELLED);
  }
  ASSERT_TRUE(WaitForSize(id, 20, 90));
  {
    const size_t from = a.output.size();
    a.Type("stty size | sed 's/^/size-/'\n");
    EXPECT_TRUE(a.WaitFor("size-20 90\r", from)) << a.output.substr(from);
  }

  // Every byte to every operator.
  constexpr int kLines = 100000;
  b.Type("echo BE''GIN; seq 1 " + std::to_string(kLines) + "; echo DO''NE\n");
  const std::string want = SeqOutput(kLines);
  {
    // Each reads at its own pace (one left unread for long would be dropped).
    std::vector<std::thread> readers;
    bool done[3] = {false, false, false};
    Operator* ops[3] = {&a, &b, &c};
    for (int i = 0; i < 3; ++i) readers.emplace_back([&, i] { done[i] = ops[i]->WaitFor("\nDONE\r"); });
    for (auto& t : readers) t.join();
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(done[i]) << ops[i]->output.substr(ops[i]->output.size() > 300 ? ops[i]->output.size() - 300 : 0);
      const std::string got = Between(ops[i]->output, "BEGIN", "DONE");
      EXPECT_EQ(got.size(), want.size());
      EXPECT_TRUE(got == want);
    }
  }
  EXPECT_TRUE(cli->WaitForOutput(
      [](const std::string& out, const std::string&) { return out.find("\nDONE\r") != std::string::npos; }, 30s));
  EXPECT_TRUE(Between(cli->Out(), "BEGIN", "DONE") == want);

  // One closes: the shell ends, every call ends and says why.
  a.Close();
  const grpc::Status sa = a.End();
  EXPECT_EQ(sa.error_code(), grpc::StatusCode::UNKNOWN);  // the robot's answer to the closer
  EXPECT_EQ(sa.error_message(), "EOF");
  for (Operator* op : {&b, &c}) {
    const grpc::Status st = op->End();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::ABORTED);
    EXPECT_EQ(st.error_message(), "session closed by another operator (local)");
  }
  const auto cli_run = cli->Wait(30s);
  EXPECT_NE(cli_run.err.find("session closed by another operator"), std::string::npos) << cli_run.err;
  ExpectShellGone(pid);
  {
    auto ctx = RobotContext(kRobot);
    robot_pty::ListSessionsResponse resp;
    ASSERT_TRUE(pty_->ListSessions(ctx.get(), {}, &resp).ok());
    for (const auto& s : resp.activesessions()) EXPECT_NE(s.sessionid(), id);
  }
  EXPECT_EQ(Attachments().sessions_size(), 0);
}

TEST_F(HubE2ETest, AnOperatorThatStopsReadingIsDroppedWithoutHoldingUpTheOthers) {
  Start({"--operator-stall", "2s"});
  const std::string id = CreateSession();
  const std::string address = gateway_->OperatorAddress();
  Operator a(address, id);
  Operator b(address, id);
  Operator stalled(address, id);
  ASSERT_TRUE(WaitForAttached(id, 3));

  // Far more than the stalled operator's connection and buffer take.
  constexpr int kLines = 250000;
  a.Type("echo BE''GIN; seq 1 " + std::to_string(kLines) + "; echo DO''NE\n");
  const std::string want = SeqOutput(kLines);
  // Both read at once, each at its own pace.
  bool b_done = false;
  std::thread reader([&] { b_done = b.WaitFor("\nDONE\r"); });
  const bool a_done = a.WaitFor("\nDONE\r");
  reader.join();
  if (!a_done) ADD_FAILURE() << "a: " << a.End().error_message() << " " << a.output.size();
  if (!b_done) ADD_FAILURE() << "b: " << b.End().error_message() << " " << b.output.size();
  ASSERT_TRUE(a_done && b_done);
  for (Operator* op : {&a, &b}) EXPECT_TRUE(Between(op->output, "BEGIN", "DONE") == want);
  ASSERT_TRUE(WaitForAttached(id, 2));
  const grpc::Status st = stalled.End();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(st.error_message(), "operator stopped reading");
  // What it did get is the start of the same stream (it joined after the
  // shell's first prompt may have gone out).
  {
    const size_t sb = stalled.output.find("\nBEGIN\r\n"), ab = a.output.find("\nBEGIN\r\n");
    ASSERT_NE(sb, std::string::npos);
    const std::string got = stalled.output.substr(sb), seen = a.output.substr(ab);
    EXPECT_LT(got.size(), seen.size());
    EXPECT_TRUE(seen.starts_with(got));
  }

  // Asking about a robot that is not there.
  {
    pb::ListAttachmentsRequest req;
    req.set_robot("no-such-robot");
    pb::ListAttachmentsResponse resp;
    grpc::ClientContext ctx;
    EXPECT_EQ(gw_->ListAttachments(&ctx, req, &resp).error_code(), grpc::StatusCode::NOT_FOUND);
  }

  // The others go on.
  b.Type("echo still-$((7*6))\n");
  EXPECT_TRUE(a.WaitFor("still-42\r")) << a.output.substr(a.output.size() - 200);
  const auto log = StopGateway();
  EXPECT_EQ(a.End().error_code(), grpc::StatusCode::UNAVAILABLE);
  bool dropped = false;
  for (const auto& line : log) {
    if (line.find("dropped: stopped reading") != std::string::npos) dropped = true;
  }
  EXPECT_TRUE(dropped);
}

TEST_F(HubE2ETest, OperatorsComingAndGoingLeaveTheOthersStreamWhole) {
  // Without scroll-back, so that the last one leaving ends the robot's attach.
  Start({"--scrollback", "0"});
  const std::string id = CreateSession();
  const std::string address = gateway_->OperatorAddress();
  Operator a(address, id, 24, 120);
  ASSERT_TRUE(WaitForAttached(id, 1));
  constexpr int kLines = 100000;
  a.Type("echo BE''GIN; seq 1 " + std::to_string(kLines) + "; echo DO''NE\n");
  bool done = false;
  std::thread reader([&] { done = a.WaitFor("\nDONE\r"); });
  // Meanwhile others join and leave every way there is: cancelled at once
  // or once seated, by half-close, by a message the hub refuses.
  for (int i = 0; i < 12; ++i) {
    Operator o(address, id, static_cast<uint32_t>(10 + i), static_cast<uint32_t>(40 + i));
    switch (i % 4) {
      case 0:
        o.Cancel();
        EXPECT_EQ(o.End().error_code(), grpc::StatusCode::CANCELLED);
        break;
      case 1:
        EXPECT_TRUE(WaitForAttached(id, 2));
        o.Cancel();
        o.End();
        break;
      case 2: {
        EXPECT_TRUE(WaitForAttached(id, 2));
        const grpc::Status st = o.Finish();
        EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
        EXPECT_EQ(st.error_message(), "EOF");
        break;
      }
      case 3: {
        o.Send(PtyMsg::ATTACH);
        const grpc::Status st = o.End();
        EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
        EXPECT_EQ(st.error_message(), "Input Not Support Type");
        break;
      }
    }
  }
  reader.join();
  ASSERT_TRUE(done);
  EXPECT_TRUE(Between(a.output, "BEGIN", "DONE") == SeqOutput(kLines));
  // Only the first is left, and the window is its own again.
  ASSERT_TRUE(WaitForAttached(id, 1));
  ASSERT_TRUE(WaitForSize(id, 24, 120));
  a.Type("stty size | sed 's/^/size-/'\n");
  EXPECT_TRUE(a.WaitFor("size-24 120\r")) << a.output.substr(a.output.size() - 200);

  // The last one leaving ends the robot's attach with a half-close: the
  // session stays, and the next attach finds its shell.
  a.Type("echo pid-$$\n");
  std::smatch m;
  ASSERT_TRUE(a.WaitFor("pid-\\d+\r"));
  ASSERT_TRUE(std::regex_search(a.output, m, std::regex("pid-(\\d+)\r")));
  a.Cancel();
  EXPECT_EQ(a.End().error_code(), grpc::StatusCode::CANCELLED);
  ASSERT_TRUE(WaitForAttached(id, 0));
  Operator again(address, id);
  again.Type("echo back-in-$$\n");
  EXPECT_TRUE(again.WaitFor("back-in-" + m[1].str() + "\r")) << again.output;
  again.Cancel();
  again.End();
  auto agent_log = agent_->Stop();
  int half_closed = 0;
  for (const auto& line : Messages(agent_log)) {
    if (line.find("Input read fail: EOF") != std::string::npos) ++half_closed;
  }
  // The first hub's end, which went into the tunnel before the second
  // hub's attach answered (the last one may not have been logged yet).
  EXPECT_GE(half_closed, 1);
}

// Bulk output is held back briefly to leave in larger messages; output that
// ends on a whole block of the robot's reads, with nothing after it, still
// reaches every operator at once rather than when more comes.
TEST_F(HubE2ETest, BulkOutputEndingOnAWholeBlockReachesEveryOperatorWithoutMore) {
  Start();
  for (const size_t n : {size_t{1024}, size_t{4096}, size_t{8192}, size_t{64} * 1024}) {
    SCOPED_TRACE(n);
    const std::string id = CreateSession();
    // Seated one after the other: the shell's first prompt goes to whoever
    // is seated first, and it is `a` that waits for it.
    Operator a(gateway_->OperatorAddress(), id);
    ASSERT_TRUE(WaitForAttached(id, 1));
    Operator b(gateway_->OperatorAddress(), id);
    ASSERT_TRUE(WaitForAttached(id, 2));
    ASSERT_TRUE(a.WaitFor("[#$] $")) << a.output;
    // Whole blocks once the echo of the command line has been read, then a
    // silence longer than the operators' calls last (their deadline ends
    // the wait if the tail were held for more output).
    a.Type("sleep 0.5; head -c " + std::to_string(n) + " /dev/zero | tr '\\0' x; sleep 600\n");
    const std::string all(n, 'x');
    ASSERT_TRUE(a.WaitForText(all)) << a.output.size();
    ASSERT_TRUE(b.WaitForText(all)) << b.output.size();
    a.Close();
    a.End();
    b.End();
  }
}

TEST_F(HubE2ETest, ASessionIsRecordedAndACloseSessionEndsItsAttaches) {
  const std::string rec = dir_.path() + "/rec";
  Start({"--record-dir", rec});
  const std::string id = CreateSession();
  // The first operator's attach opens the hub (and its recording): the
  // replay below is compared with everything it saw.
  Operator a(gateway_->OperatorAddress(), id, 30, 100);
  ASSERT_TRUE(WaitForAttached(id, 1));
  Operator b(gateway_->OperatorAddress(), id);
  ASSERT_TRUE(WaitForAttached(id, 2));
  a.Type(
      "echo pid-$$; printf 'caf\\303\\251 \\342\\202\\254 tab\\there \"q\" back\\\\slash\\n'; seq 1 2000; "
      "echo rec-$((2*3))\n");
  ASSERT_TRUE(a.WaitFor("rec-6\r")) << a.output;
  ASSERT_TRUE(b.WaitFor("rec-6\r")) << b.output;
  a.Resize(25, 90);
  // Written as it goes: the output is in the file while the session runs.
  {
    const std::string robot_dir = rec + "/" + kRobot;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(robot_dir, ec)) {
        std::ifstream in(e.path());
        std::stringstream text;
        text << in.rdbuf();
        if (text.str().find("rec-6") != std::string::npos) seen = true;
      }
      if (!seen) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(seen);
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_search(a.output, m, std::regex("pid-(\\d+)\r")));
  const std::string pid = m[1];

  // CloseSession through the gateway closes the session for real.
  {
    robot_pty::CloseSessionRequest req;
    req.set_sessionid(id);
    robot_pty::CloseSessionResponse resp;
    auto ctx = RobotContext(kRobot);
    ASSERT_TRUE(pty_->CloseSession(ctx.get(), req, &resp).ok());
  }
  for (Operator* op : {&a, &b}) {
    const grpc::Status st = op->End();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::ABORTED);
    EXPECT_EQ(st.error_message(), "session closed by another operator (local, with CloseSession)");
  }
  ExpectShellGone(pid);
  // An attach to a session that is not there gets the robot's answer, and
  // leaves no recording behind.
  {
    Operator lost(gateway_->OperatorAddress(), std::string(16, '\x42'));
    const grpc::Status st = lost.End();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), "Session 42424242-4242-4242-4242-424242424242 Not Found");
  }

  // One recording per hub that showed something: the closed session's and
  // the probe's.
  const std::string robot_dir = rec + "/" + kRobot;
  struct stat st {};
  ASSERT_EQ(::stat(robot_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string cast;
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(robot_dir)) {
    ++files;
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
    std::ifstream in(e.path());
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find("rec-6") != std::string::npos) cast = e.path();
  }
  ASSERT_FALSE(cast.empty());
  EXPECT_EQ(files, 2);
  std::ifstream in(cast);
  std::string header;
  std::getline(in, header);
  std::smatch size;
  ASSERT_TRUE(std::regex_search(header, size,
                                std::regex(R"(^\{"version": 2, "width": (\d+), "height": (\d+), "timestamp": \d+\}$)")))
      << header;
  std::stringstream events;
  events << in.rdbuf();
  // The window the operators asked for is the one the output was shown in:
  // from the start, or from a resize before the command's output (the
  // shell's prompt may come before the first operator's size is applied).
  if (size[1] != "100" || size[2] != "30") {
    const size_t resized = events.str().find(R"(, "r", "100x30"])");
    EXPECT_LT(resized, events.str().find("rec-6")) << header << "\n" << events.str().substr(0, 2000);
  }
  EXPECT_NE(events.str().find(R"(, "r", "90x25"])"), std::string::npos);
  EXPECT_EQ(events.str().find(R"(, "i", )"), std::string::npos);  // input is not recorded unless asked

  // The replayed output is what the operator saw.
  std::string replayed, err;
  ASSERT_TRUE(ReplayCast(cast, &replayed, &err)) << err;
  EXPECT_TRUE(replayed == a.output)
      << replayed.size() << " vs " << a.output.size() << "\nreplayed ends "
      << ::testing::PrintToString(replayed.substr(replayed.size() - std::min<size_t>(300, replayed.size())))
      << "\noperator's ends "
      << ::testing::PrintToString(a.output.substr(a.output.size() - std::min<size_t>(300, a.output.size())));

  const auto log = StopGateway();
  int named = 0;
  for (const auto& line : log) {
    if (line.find("method=/robot_pty.PtyService/AttachSession code=Aborted recording=" + cast) != std::string::npos) {
      ++named;
    }
  }
  EXPECT_EQ(named, 2);
}

TEST_F(HubE2ETest, RecordInputAddsWhatOperatorsType) {
  const std::string rec = dir_.path() + "/rec";
  Start({"--record-dir", rec, "--record-input"});
  const std::string id = CreateSession();
  Operator a(gateway_->OperatorAddress(), id);
  a.Type("echo typed-$((4*4))\n");
  ASSERT_TRUE(a.WaitFor("typed-16\r")) << a.output;
  a.Close();
  a.End();
  std::string text;
  for (const auto& e : std::filesystem::directory_iterator(rec + "/" + kRobot)) {
    std::ifstream in(e.path());
    std::stringstream s;
    s << in.rdbuf();
    text += s.str();
  }
  EXPECT_NE(text.find(R"(, "i", "echo typed-$((4*4))\n"])"), std::string::npos) << text;
}

}  // namespace
}  // namespace rpa::gateway::testing

namespace rpa::gateway::testing {
namespace {

// A copy through the gateway is recorded as what was sent: the client's
// note, the bytes beyond the limit counted and hashed; the cast stays small.
TEST_F(HubE2ETest, ACopyIsRecordedAsWhatWasSentNotItsBytes) {
  const std::string rec = dir_.path() + "/rec";
  Start({"--record-dir", rec, "--record-max-output", "65536"});
  const std::string file = dir_.path() + "/big.bin", copy = dir_.path() + "/copy.bin";
  std::ofstream(file) << std::string(3000000, 'z');
  auto cp = rpa::testing::RunProcess(
      {std::string(RPA_BUILD_DIR) + "/src/cli/robot-pty", "--gateway", gateway_->OperatorAddress(), "cp",
       "--connect-timeout", "120", std::string(kRobot) + ":" + file, copy},
      {}, 150s);
  ASSERT_EQ(cp.exitCode, 0) << cp.err;
  std::string cast;
  ASSERT_TRUE(rpa::testing::Eventually([&] {
    for (const auto& d : std::filesystem::recursive_directory_iterator(rec)) {
      if (d.is_regular_file()) {
        std::ifstream in(d.path());
        std::stringstream ss;
        ss << in.rdbuf();
        cast = ss.str();
      }
    }
    return cast.find("output not kept") != std::string::npos;
  })) << cast.substr(0, 500);
  EXPECT_LT(cast.size(), 200000u);
  EXPECT_NE(cast.find("(as its client says): cp " + std::string(kRobot) + ":" + file + " " + copy), std::string::npos)
      << cast.substr(0, 2000);
  EXPECT_TRUE(std::regex_search(cast, std::regex(R"("output not kept: \d+ bytes, SHA-256 [0-9a-f]{64}")"))) << cast;
}

// A job left running with nobody attached runs to its end: the gateway
// goes on reading the session, and the scroll-back holds its last lines
// (older ones dropped, with a line that says so) for an attach that asks
// for it; an attach that does not ask sees only what comes next.
TEST_F(HubE2ETest, ADetachedJobRunsToItsEndAndTheScrollBackHoldsItsLastLines) {
  Start({"--scrollback", "65536"});
  const std::string id = CreateSession();
  const std::string address = gateway_->OperatorAddress();
  {
    Operator a(address, id);
    ASSERT_TRUE(a.WaitFor("[#$] ")) << a.output;
    // Far more than the terminal and the tunnel hold while nobody reads;
    // it starts once this operator has gone (the probe below says when).
    a.Type(
        "until [ -e ~/go ]; do sleep 0.05; done; seq 1 300000 | tee ~/detached.out | cat; echo job-$((40+2))-done\n");
    ASSERT_TRUE(a.WaitForText("-done\r\n")) << a.output;
    EXPECT_EQ(a.Finish().error_code(), grpc::StatusCode::UNKNOWN);
  }
  ASSERT_TRUE(WaitForAttached(id, 0));
  {
    // Watched from another session, never attaching to the first: the
    // file reaches its last line.
    Operator probe(address, CreateSession());
    ASSERT_TRUE(probe.WaitFor("[#$] ")) << probe.output;
    probe.Type(
        "touch ~/go; until [ \"$(tail -n 1 ~/detached.out 2>/dev/null)\" = 300000 ]; do sleep 0.1; done; echo "
        "file-$((1+1))-whole\n");
    EXPECT_TRUE(probe.WaitForText("file-2-whole"))
        << probe.output.substr(probe.output.size() > 2000 ? probe.output.size() - 2000 : 0);
    probe.Close();
    probe.End();
  }
  {
    Operator h(address, id, 0, 0, true);
    ASSERT_TRUE(h.WaitForText("job-42-done")) << h.output.substr(0, 2000);
    // The job may still be writing its last lines to the terminal (the file
    // is whole first): what the hub had read comes as scroll-back, the rest
    // as it comes.
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(h.output, m, std::regex("^\\[robot-pty: (\\d+) bytes of older output were dropped\\]\r\n")))
        << h.output.substr(0, 200);
    EXPECT_GT(std::stoul(m[1].str()), 500000u);
    EXPECT_NE(h.output.find("\r\n299999\r\n300000\r\njob-42-done"), std::string::npos);
    EXPECT_EQ(h.output.find("\r\n1000\r\n"), std::string::npos) << "older lines are dropped";
    h.Finish();
  }
  {
    Operator plain(address, id);
    plain.Type("echo again-$((3*3))\n");
    ASSERT_TRUE(plain.WaitForText("again-9")) << plain.output;
    EXPECT_EQ(plain.output.find("job-42-done"), std::string::npos) << plain.output;
    plain.Close();
    plain.End();
  }
}

// A scroll-back larger than an operator's buffer holds no one up: an
// operator that takes its time reading it is not dropped as stalled.
TEST_F(HubE2ETest, AScrollBackLargerThanTheBufferIsNoStall) {
  Start({"--scrollback", "4194304", "--operator-stall", "500ms"});
  const std::string id = CreateSession();
  const std::string address = gateway_->OperatorAddress();
  const std::string done = dir_.path() + "/big-done";
  {
    Operator a(address, id);
    ASSERT_TRUE(a.WaitFor("[#$] ")) << a.output;
    a.Type("sleep 1; head -c 3000000 /dev/zero | tr '\\0' x; echo; echo big-$((1+1)); touch " + done + "\n");
    ASSERT_TRUE(a.WaitForText("touch ")) << a.output;
    a.Finish();
  }
  ASSERT_TRUE(rpa::testing::Eventually([&] { return std::filesystem::exists(done); }, 60s));
  {
    // Read at once, to the end: from here on the hub has read it all, and
    // nothing live is on its way.
    Operator quick(address, id, 0, 0, true);
    ASSERT_TRUE(quick.WaitForText("big-2"));
    quick.Finish();
  }
  Operator h(address, id, 0, 0, true);
  ASSERT_TRUE(WaitForAttached(id, 1));
  // Live output meanwhile, for another operator, who gets it at once.
  Operator typer(address, id);
  ASSERT_TRUE(WaitForAttached(id, 2));
  typer.Type("echo live-$((2+5))\n");
  ASSERT_TRUE(typer.WaitForText("live-7")) << typer.output;
  std::this_thread::sleep_for(2s);  // h not reading: far beyond --operator-stall
  if (!h.WaitForText("big-2")) {
    const grpc::Status st = h.End();
    FAIL() << h.output.size() << " " << st.error_code() << " " << st.error_message();
  }
  EXPECT_GE(std::count(h.output.begin(), h.output.end(), 'x'), 3000000);
  EXPECT_TRUE(h.WaitForText("live-7"));
  typer.Finish();
  h.Close();
  h.End();
}

}  // namespace
}  // namespace rpa::gateway::testing
