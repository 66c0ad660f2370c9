// Enrolment end to end: the real gateway with an enrolment CA, the real
// robot-pty-enrol and agent in namespaces of their own (machine id, host
// name, trusted roots), real TLS; tokens made through the operator
// listener; a real redis-server shared by two gateways.

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "enrol/enrol.h"
#include "enrol/v1/enrol.grpc.pb.h"
#include "gateway/gateway_fixture.h"
#include "gateway/multi_support.h"
#include "gateway/robot_identity.h"
#include "support/eventually.h"

namespace rpa::gateway::testing {
namespace {

namespace epb = robot_pty::enrol::v1;
using rpa::testing::Eventually;
using rpa::testing::ReadFile;
using rpa::testing::TempDir;

constexpr const char* kRefused = "enrolment refused: token not valid for this robot";
constexpr const char* kRobotA = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
constexpr const char* kRobotB = "f9e8d7c6b5a4938271605f4e3d2c1b0a";

struct CertInfo {
  std::string serial;
  long long not_before = 0;
  std::string san;
};

CertInfo Inspect(const std::string& pem) {
  CertInfo info;
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  if (cert == nullptr) return info;
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  char* hex = BN_bn2hex(bn);
  info.serial = hex;
  OPENSSL_free(hex);
  BN_free(bn);
  struct tm tm {};
  ASN1_TIME_to_tm(X509_get0_notBefore(cert), &tm);
  info.not_before = timegm(&tm);
  const auto ids = SanUrisOf(cert, kMachineIdUriPrefix);
  info.san = ids.size() == 1 ? ids.front() : "";
  X509_free(cert);
  return info;
}

// The enrolment CA (also the robots' CA) and one gateway's settings.
class EnrolE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!rpa::testing::PrivateJournalUsable(&why)) GTEST_SKIP() << why;
    ASSERT_EQ(tls_.Error(), "");
    ASSERT_TRUE(MakeRobotCa(dir_, "enrol-ca"));
    ca_cert_ = dir_.path() + "/enrol-ca.pem";
    ca_key_ = dir_.path() + "/enrol-ca.key";
    ASSERT_EQ(::chmod(ca_key_.c_str(), 0600), 0);
    state_ = dir_.path() + "/state";
    std::filesystem::create_directories(state_);
    bundle_ = dir_.Write("bundle.pem", tls_.CaPem());
    // One request for every call made here (several threads make calls).
    ASSERT_OK(rpa::enrol::MakeKeyAndRequest("test", &key_pem_, &csr_pem_));
  }

  std::vector<std::string> EnrolArgs(const std::string& pace, const std::string& state) {
    return {"--robot-ca",   ca_cert_, "--enrol-ca-cert", ca_cert_, "--enrol-ca-key", ca_key_,
            "--enrol-pace", pace,     "--state-dir",     state,    "--refusal-hold", "200ms"};
  }

  std::unique_ptr<GatewayProcess> Start(const std::vector<std::string>& args, const TempDir& dir) {
    auto g = std::make_unique<GatewayProcess>(tls_, dir, args);
    EXPECT_TRUE(g->ok()) << g->Output();
    return g;
  }

  static std::unique_ptr<epb::EnrolmentAdmin::Stub> Admin(const GatewayProcess& g) {
    return epb::EnrolmentAdmin::NewStub(InsecureOperatorChannel(g.OperatorAddress()));
  }

  static std::string CreateToken(epb::EnrolmentAdmin::Stub& admin, int ttl = 3600, int uses = 1,
                                 const std::string& pattern = "", std::string* id = nullptr) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    epb::CreateTokenRequest req;
    req.set_ttl_seconds(ttl);
    req.set_uses(uses);
    req.set_name_pattern(pattern);
    epb::CreateTokenResponse resp;
    grpc::Status st = admin.CreateToken(&ctx, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    if (id != nullptr) *id = resp.info().id();
    return resp.token();
  }

  // robot-pty-enrol in a namespace with the robot's machine id, host name
  // and the test CA as its trusted roots; the files go to `robot_dir`.
  rpa::testing::ProcessResult RunEnrol(int port, const std::string& machine_id, const std::string& hostname,
                                       const std::string& robot_dir, std::vector<std::string> args) {
    TempDir tmp;
    rpa::testing::PrivateJournalOptions opts;
    opts.binds = {{bundle_, "/etc/ssl/certs/ca-certificates.crt"},
                  {tmp.Write("machine-id", machine_id + "\n"), "/etc/machine-id"}};
    opts.hostname = hostname;
    opts.journald = false;
    std::vector<std::string> cmd = {std::string(RPA_BUILD_DIR) + "/src/enrol/robot-pty-enrol", "--gateway",
                                    "localhost:" + std::to_string(port), "--dir", robot_dir};
    cmd.insert(cmd.end(), args.begin(), args.end());
    return rpa::testing::RunWithPrivateJournal(opts, cmd, {}, 90s).result;
  }

  // One Enrol call made here (test CA as roots); its status and how long
  // the gateway took.
  grpc::Status EnrolCall(int port, const std::string& token, const std::string& machine_id, const std::string& hostname,
                         std::chrono::milliseconds* took = nullptr, epb::CertificateResponse* out = nullptr) {
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = tls_.CaPem();
    auto stub =
        epb::Enrolment::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::SslCredentials(o)));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    epb::EnrolRequest req;
    req.set_token(token);
    req.set_machine_id(machine_id);
    req.set_hostname(hostname);
    req.set_csr_pem(csr_pem_);
    epb::CertificateResponse resp;
    const auto start = std::chrono::steady_clock::now();
    grpc::Status st = stub->Enrol(&ctx, req, &resp);
    if (took) *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (out) *out = resp;
    return st;
  }

  rpa::testing::TestTls tls_;
  TempDir dir_;
  std::string ca_cert_, ca_key_, state_, bundle_;
  std::string key_pem_, csr_pem_;
};

// Whatever is wrong with a token, the robot reads the same refusal after
// the same pace; a good token gives a certificate the gateway's robot
// check accepts, and the agent registers with it.
TEST_F(EnrolE2ETest, TokensRefusedAlikeAndAGoodOneEnrolsTheAgent) {
  constexpr auto kPace = 700ms;
  TempDir gdir;
  auto gw = Start(EnrolArgs("700ms", state_), gdir);
  ASSERT_TRUE(gw->ok());
  auto admin = Admin(*gw);
  const int port = gw->RobotPort();

  // Tokens in each state of refusal.
  const std::string used = CreateToken(*admin);
  ASSERT_TRUE(EnrolCall(port, used, kRobotB, "lab-2").ok());
  std::string expired_id;
  const std::string expired = CreateToken(*admin, 1, 1, "", &expired_id);
  std::string revoked_id;
  const std::string revoked = CreateToken(*admin, 3600, 1, "", &revoked_id);
  {
    grpc::ClientContext ctx;
    epb::RevokeTokenRequest req;
    req.set_id(revoked_id);
    epb::RevokeTokenResponse resp;
    ASSERT_TRUE(admin->RevokeToken(&ctx, req, &resp).ok());
  }
  const std::string lab_only = CreateToken(*admin, 3600, 5, "lab-*");
  const std::string wrong_secret = lab_only.substr(0, lab_only.find('.') + 1) + std::string(32, '0');
  // The expired token is no longer listed once its time is over.
  ASSERT_TRUE(Eventually(
      [&] {
        grpc::ClientContext ctx;
        epb::ListTokensResponse list;
        if (!admin->ListTokens(&ctx, {}, &list).ok()) return false;
        for (const auto& t : list.tokens())
          if (t.id() == expired_id) return false;
        return true;
      },
      10s, 50ms));

  struct Case {
    const char* name;
    std::string token;
    std::string hostname;
  };
  const std::vector<Case> cases = {
      {"used up", used, "lab-1"},
      {"expired", expired, "lab-1"},
      {"revoked", revoked, "lab-1"},
      {"wrong secret", wrong_secret, "lab-1"},
      {"no such token", "0123456789abcdef.0123456789abcdef0123456789abcdef", "lab-1"},
      {"not a token at all", "hunter2", "lab-1"},
      {"name pattern not matched", lab_only, "field-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::chrono::milliseconds took{};
    grpc::Status st = EnrolCall(port, c.token, kRobotA, c.hostname, &took);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(st.error_message(), kRefused);
    EXPECT_GE(took, kPace);
  }

  // The real program: a refusal, then the token that fits.
  const std::string robot_dir = dir_.path() + "/robot-a";
  auto refused = RunEnrol(port, kRobotA, "field-1", robot_dir, {"--token", lab_only});
  EXPECT_EQ(refused.exitCode, 1) << refused.err;
  EXPECT_NE(refused.err.find(kRefused), std::string::npos) << refused.err;
  EXPECT_FALSE(std::filesystem::exists(robot_dir + "/robot.crt"));

  auto ok = RunEnrol(port, kRobotA, "lab-1", robot_dir, {"--token", lab_only});
  ASSERT_EQ(ok.exitCode, 0) << ok.out << ok.err;
  struct stat st;
  ASSERT_EQ(::stat((robot_dir + "/robot.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string cert = ReadFile(robot_dir + "/robot.crt");
  EXPECT_EQ(Inspect(cert).san, kRobotA);
  {
    grpc::ClientContext ctx;
    epb::ListTokensResponse list;
    ASSERT_TRUE(admin->ListTokens(&ctx, {}, &list).ok());
    bool found = false;
    for (const auto& t : list.tokens()) {
      if (lab_only.rfind(t.id() + ".", 0) == 0) {
        found = true;
        EXPECT_EQ(t.uses_left(), 4);
        EXPECT_EQ(t.creator(), "local");
      }
    }
    EXPECT_TRUE(found);
  }
  // Nothing of any token in the state files but digests.
  for (const char* f : {"/tokens", "/enrolled", "/revoked"}) {
    const std::string text = ReadFile(state_ + f);
    for (const auto& t : {used, expired, revoked, lab_only}) {
      EXPECT_EQ(text.find(t.substr(t.find('.') + 1)), std::string::npos) << f;
    }
  }

  // With the CA after its own certificate (as a chain with intermediates
  // reads): the robot's certificate is still the one checked.
  AgentProcess agent(tls_, kRobotA, "lab-1", port, cert + ReadFile(ca_cert_), ReadFile(robot_dir + "/robot.key"));
  auto gwstub = pb::Gateway::NewStub(InsecureOperatorChannel(gw->OperatorAddress()));
  EXPECT_TRUE(WaitForRobots(*gwstub, RobotsAre({kRobotA})));
  agent.Stop();

  // Audited: every refusal and the enrolment, never a token's secret.
  auto log = gw->Stop();
  std::string all;
  for (const auto& m : Messages(log)) all += m + "\n";
  EXPECT_NE(all.find("audit: enrol machine_id=" + std::string(kRobotA) + " hostname=lab-1 token="), std::string::npos);
  EXPECT_NE(all.find("code=PermissionDenied reason=token not valid"), std::string::npos);
  for (const auto& t : {used, expired, revoked, lab_only}) {
    EXPECT_EQ(all.find(t.substr(t.find('.') + 1)), std::string::npos);
  }
}

// Renewal keeps the machine id and the registered robot; revocation ends
// its tunnel, keeps it out with its old certificate (also after a restart
// of the gateway) and out of renewal; a new token lets it back in.
TEST_F(EnrolE2ETest, RenewalAndRevocation) {
  TempDir gdir;
  auto gw = Start(EnrolArgs("100ms", state_), gdir);
  ASSERT_TRUE(gw->ok());
  auto admin = Admin(*gw);
  auto gwstub = pb::Gateway::NewStub(InsecureOperatorChannel(gw->OperatorAddress()));
  const int port = gw->RobotPort();
  const std::string robot_dir = dir_.path() + "/robot-a";

  auto enrolled = RunEnrol(port, kRobotA, "lab-1", robot_dir, {"--token", CreateToken(*admin)});
  ASSERT_EQ(enrolled.exitCode, 0) << enrolled.err;
  const std::string first = ReadFile(robot_dir + "/robot.crt");
  // Another token does not take over an enrolled machine id.
  auto takeover = RunEnrol(port, kRobotA, "lab-1", dir_.path() + "/intruder", {"--token", CreateToken(*admin)});
  EXPECT_EQ(takeover.exitCode, 1) << takeover.err;
  EXPECT_NE(takeover.err.find("is enrolled already"), std::string::npos) << takeover.err;
  auto agent = std::make_unique<AgentProcess>(tls_, kRobotA, "lab-1", port, first, ReadFile(robot_dir + "/robot.key"));
  pb::ListRobotsResponse before;
  ASSERT_TRUE(WaitForRobots(*gwstub, RobotsAre({kRobotA}), &before));

  // Not due yet: nothing changes. Forced: a new certificate, same id.
  auto not_due = RunEnrol(port, kRobotA, "lab-1", robot_dir, {"--renew"});
  EXPECT_EQ(not_due.exitCode, 0) << not_due.err;
  EXPECT_NE(not_due.out.find("renewal due from"), std::string::npos) << not_due.out;
  EXPECT_EQ(ReadFile(robot_dir + "/robot.crt"), first);
  auto renewed = RunEnrol(port, kRobotA, "lab-1", robot_dir, {"--renew", "--force"});
  ASSERT_EQ(renewed.exitCode, 0) << renewed.err;
  const std::string second = ReadFile(robot_dir + "/robot.crt");
  EXPECT_EQ(Inspect(second).san, kRobotA);
  EXPECT_NE(Inspect(second).serial, Inspect(first).serial);
  EXPECT_GE(Inspect(second).not_before, Inspect(first).not_before);
  // The robot stayed registered through it, on the same tunnel.
  pb::ListRobotsResponse after;
  ASSERT_TRUE(WaitForRobots(*gwstub, RobotsAre({kRobotA}), &after));
  EXPECT_EQ(after.robots(0).connected_at().seconds(), before.robots(0).connected_at().seconds());
  EXPECT_EQ(after.robots(0).peer(), before.robots(0).peer());
  // Its next connection uses the new pair, which the gateway accepts.
  agent = std::make_unique<AgentProcess>(tls_, kRobotA, "lab-1", port, second, ReadFile(robot_dir + "/robot.key"));
  ASSERT_TRUE(WaitForRobots(*gwstub, [&](const pb::ListRobotsResponse& r) {
    return r.robots_size() == 1 && r.robots(0).peer() != before.robots(0).peer();
  }));

  // Revoked: the tunnel ends, and the agent's redials with the same
  // certificate are refused.
  {
    grpc::ClientContext ctx;
    epb::RevokeRobotRequest req;
    req.set_robot("lab-1");  // by name
    epb::RevokeRobotResponse resp;
    grpc::Status st = admin->RevokeRobot(&ctx, req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.machine_id(), kRobotA);
    EXPECT_TRUE(resp.tunnel_ended());
  }
  ASSERT_TRUE(WaitForRobots(*gwstub, RobotsAre({})));
  {
    BareRobot old(tls_, port, kRobotA, "lab-1", second, ReadFile(robot_dir + "/robot.key"));
    grpc::Status st = old.Wait();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_NE(st.error_message().find("was revoked"), std::string::npos) << st.error_message();
  }
  agent.reset();
  EXPECT_TRUE(WaitForRobots(*gwstub, RobotsAre({})));
  auto renew_revoked = RunEnrol(port, kRobotA, "lab-1", robot_dir, {"--renew", "--force"});
  EXPECT_EQ(renew_revoked.exitCode, 1) << renew_revoked.err;
  EXPECT_NE(renew_revoked.err.find("renewal refused"), std::string::npos) << renew_revoked.err;

  // The list survives a restart.
  gw->Stop();
  TempDir gdir2;
  gw = Start(EnrolArgs("100ms", state_), gdir2);
  ASSERT_TRUE(gw->ok());
  admin = Admin(*gw);
  gwstub = pb::Gateway::NewStub(InsecureOperatorChannel(gw->OperatorAddress()));
  {
    BareRobot old(tls_, gw->RobotPort(), kRobotA, "lab-1", second, ReadFile(robot_dir + "/robot.key"));
    grpc::Status st = old.Wait();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED) << st.error_message();
  }
  // A new token: enrolled again, accepted again.
  auto again = RunEnrol(gw->RobotPort(), kRobotA, "lab-1", robot_dir, {"--token", CreateToken(*admin)});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  BareRobot back(tls_, gw->RobotPort(), kRobotA, "lab-1", ReadFile(robot_dir + "/robot.crt"),
                 ReadFile(robot_dir + "/robot.key"));
  EXPECT_TRUE(WaitForRobots(*gwstub, RobotsAre({kRobotA})));

  auto log = gw->Stop();
  std::string all;
  for (const auto& m : Messages(log)) all += m + "\n";
  EXPECT_NE(all.find("audit: enrol machine_id=" + std::string(kRobotA)), std::string::npos);
}

// On a listener that authenticates operators, the enrolment calls do too,
// and a token records who made it.
TEST_F(EnrolE2ETest, AdministrationNeedsAnAuthenticatedOperator) {
  const std::string tokens = dir_.Write("operators", "alice s3cret-operator-token-0123456789\n");
  auto args = EnrolArgs("100ms", state_);
  // Each case may follow a refused one at once: no pace.
  args.insert(args.end(), {"--operator-auth", "--operator-tokens", tokens, "--auth-pace", "0ms"});
  TempDir gdir;
  auto gw = Start(args, gdir);
  ASSERT_TRUE(gw->ok());
  grpc::SslCredentialsOptions o;
  o.pem_root_certs = tls_.CaPem();
  auto admin = epb::EnrolmentAdmin::NewStub(grpc::CreateChannel(gw->OperatorAddress(), grpc::SslCredentials(o)));
  struct Case {
    const char* name;
    std::string authorization;
    grpc::StatusCode code;
  };
  const std::vector<Case> cases = {
      {"no credentials", "", grpc::StatusCode::UNAUTHENTICATED},
      {"unknown token", "Bearer nope", grpc::StatusCode::UNAUTHENTICATED},
      {"operator", "Bearer s3cret-operator-token-0123456789", grpc::StatusCode::OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = [&](auto fn) {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 20s);
      if (!c.authorization.empty()) ctx.AddMetadata("authorization", c.authorization);
      return fn(&ctx);
    };
    epb::CreateTokenResponse made;
    EXPECT_EQ(call([&](grpc::ClientContext* ctx) { return admin->CreateToken(ctx, {}, &made); }).error_code(), c.code);
    epb::ListTokensResponse list;
    EXPECT_EQ(call([&](grpc::ClientContext* ctx) { return admin->ListTokens(ctx, {}, &list); }).error_code(), c.code);
    epb::RevokeRobotRequest revoke;
    revoke.set_robot(kRobotA);
    epb::RevokeRobotResponse revoked;
    EXPECT_EQ(call([&](grpc::ClientContext* ctx) { return admin->RevokeRobot(ctx, revoke, &revoked); }).error_code(),
              c.code);
    if (c.code == grpc::StatusCode::OK) {
      ASSERT_EQ(list.tokens_size(), 1);
      EXPECT_EQ(list.tokens(0).creator(), "token:alice");
    } else {
      EXPECT_EQ(list.tokens_size(), 0);
    }
  }
  auto log = gw->Stop();
  std::string all;
  for (const auto& m : Messages(log)) all += m + "\n";
  EXPECT_NE(all.find("audit: operator=token:alice robot=-"), std::string::npos);
  // Refused operators are audited by their address (one line a minute).
  EXPECT_NE(all.find("audit: failed operator authentication from ipv4:127.0.0.1"), std::string::npos);
  EXPECT_EQ(all.find("s3cret-operator-token-0123456789"), std::string::npos);
}

// Guessing from one address: every wrong token waits its turn and the
// pace, none succeeds, and a good token still works afterwards.
TEST_F(EnrolE2ETest, GuessesFromOneAddressArePaced) {
  constexpr int kGuesses = 200;
  constexpr auto kPace = 10ms;
  TempDir gdir;
  auto gw = Start(EnrolArgs("10ms", state_), gdir);
  ASSERT_TRUE(gw->ok());
  auto admin = Admin(*gw);
  const std::string token = CreateToken(*admin);
  const std::string id = token.substr(0, token.find('.'));

  std::atomic<int> succeeded{0}, refused{0};
  std::atomic<int> next{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = next++; i < kGuesses; i = next++) {
        char secret[40];
        std::snprintf(secret, sizeof secret, "%032x", i);
        grpc::Status st = EnrolCall(gw->RobotPort(), id + "." + secret, kRobotA, "lab-1");
        if (st.ok()) ++succeeded;
        if (st.error_code() == grpc::StatusCode::PERMISSION_DENIED && st.error_message() == kRefused) ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(succeeded.load(), 0);
  EXPECT_EQ(refused.load(), kGuesses);
  EXPECT_GE(took, kGuesses * kPace);
  EXPECT_TRUE(EnrolCall(gw->RobotPort(), token, kRobotA, "lab-1").ok());
}

// A token made on gateway A enrols a robot through gateway B; a robot
// revoked on A loses its tunnel on B (shared Redis).
TEST_F(EnrolE2ETest, TokensAndRevocationsAcrossGateways) {
  RedisServer redis;
  ASSERT_TRUE(redis.ok());
  const std::string peer_ca = dir_.Write("peer-ca.pem", tls_.CaPem());
  auto args = [&] {
    auto a = EnrolArgs("100ms", "");
    a.erase(a.begin() + 8, a.begin() + 10);  // no --state-dir: Redis keeps the state
    a.insert(a.end(), {"--registry", redis.Url(), "--peer-listen", "127.0.0.1:0", "--peer-ca", peer_ca});
    return a;
  };
  TempDir da, db;
  auto a = Start(args(), da);
  auto b = Start(args(), db);
  ASSERT_TRUE(a->ok() && b->ok());
  auto admin_a = Admin(*a);
  auto admin_b = Admin(*b);
  std::string id;
  const std::string token = CreateToken(*admin_a, 3600, 1, "", &id);
  {
    grpc::ClientContext ctx;
    epb::ListTokensResponse list;
    ASSERT_TRUE(admin_b->ListTokens(&ctx, {}, &list).ok());
    ASSERT_EQ(list.tokens_size(), 1);
    EXPECT_EQ(list.tokens(0).id(), id);
  }
  const std::string robot_dir = dir_.path() + "/robot-b";
  auto enrolled = RunEnrol(b->RobotPort(), kRobotB, "lab-9", robot_dir, {"--token", token});
  ASSERT_EQ(enrolled.exitCode, 0) << enrolled.err;
  // Used up everywhere.
  EXPECT_EQ(EnrolCall(a->RobotPort(), token, kRobotA, "lab-1").error_message(), kRefused);

  BareRobot robot(tls_, b->RobotPort(), kRobotB, "lab-9", ReadFile(robot_dir + "/robot.crt"),
                  ReadFile(robot_dir + "/robot.key"));
  auto gw_a = pb::Gateway::NewStub(InsecureOperatorChannel(a->OperatorAddress()));
  ASSERT_TRUE(WaitForRobots(*gw_a, RobotsAre({kRobotB})));
  {
    grpc::ClientContext ctx;
    epb::RevokeRobotRequest req;
    req.set_robot(kRobotB);
    epb::RevokeRobotResponse resp;
    grpc::Status st = admin_a->RevokeRobot(&ctx, req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_FALSE(resp.tunnel_ended());  // held by B
  }
  grpc::Status ended = robot.Wait();
  EXPECT_EQ(ended.error_code(), grpc::StatusCode::PERMISSION_DENIED) << ended.error_message();
  ASSERT_TRUE(WaitForRobots(*gw_a, RobotsAre({})));
  BareRobot again(tls_, b->RobotPort(), kRobotB, "lab-9", ReadFile(robot_dir + "/robot.crt"),
                  ReadFile(robot_dir + "/robot.key"));
  EXPECT_EQ(again.Wait().error_code(), grpc::StatusCode::PERMISSION_DENIED);
}

// Behind a TLS Redis (rediss://) too, the gateways keep tokens in Redis,
// where each sees those the other made.
TEST_F(EnrolE2ETest, TokensAreSharedThroughATlsRedisToo) {
  rpa::testing::TestTls redis_tls;  // Redis's certificate, from a CA of its own
  ASSERT_EQ(redis_tls.Error(), "");
  RedisServer redis(RedisProtection{"", "", "", redis_tls.CertPem(), redis_tls.KeyPem(), redis_tls.CaPem()});
  ASSERT_TRUE(redis.ok());
  ASSERT_TRUE(redis.Url().starts_with("rediss://"));
  const std::string peer_ca = dir_.Write("peer-ca.pem", tls_.CaPem());
  const std::string redis_ca = dir_.Write("redis-ca.pem", redis_tls.CaPem());
  auto args = [&] {
    auto a = EnrolArgs("100ms", "");
    a.erase(a.begin() + 8, a.begin() + 10);  // no --state-dir: Redis keeps the state
    a.insert(a.end(), {"--registry", redis.Url(), "--registry-ca", redis_ca, "--peer-listen", "127.0.0.1:0",
                       "--peer-ca", peer_ca});
    return a;
  };
  TempDir da, db;
  auto a = Start(args(), da);
  auto b = Start(args(), db);
  ASSERT_TRUE(a->ok() && b->ok());
  std::string id;
  CreateToken(*Admin(*a), 3600, 1, "", &id);
  grpc::ClientContext ctx;
  epb::ListTokensResponse list;
  ASSERT_TRUE(Admin(*b)->ListTokens(&ctx, {}, &list).ok());
  ASSERT_EQ(list.tokens_size(), 1);
  EXPECT_EQ(list.tokens(0).id(), id);
}

}  // namespace
}  // namespace rpa::gateway::testing
