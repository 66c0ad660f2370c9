// Enrolment's parts without a gateway: the token rules, the local store and
// its files, the CA's signing and key checks, the revocation hook of the
// robots' certificate check, the per-address pacer, the robot program's
// and the client's command lines.

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cli/enrol_commands.h"
#include "enrol/enrol.h"
#include "gateway/enrol_ca.h"
#include "gateway/enrol_store.h"
#include "gateway/enrolment.h"
#include "gateway/robot_identity.h"
#include "support/eventually.h"
#include "support/private_journal.h"

namespace rpa::gateway {
namespace {

using namespace std::chrono_literals;
using rpa::testing::TempDir;

TokenDigest Digest(const std::string& s) {
  TokenDigest d{};
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
  return d;
}

TokenRecord Token(const std::string& id, const std::string& text, int64_t expires, int64_t uses,
                  const std::string& pattern = "") {
  TokenRecord r;
  r.id = id;
  r.digest = Digest(text);
  r.creator = "token:alice";
  r.created_ms = 1000;
  r.expires_ms = expires;
  r.uses_left = uses;
  r.name_pattern = pattern;
  return r;
}

TEST(TokenRules, EveryConditionMustHold) {
  const TokenRecord t = Token("id", "id.secret", 5000, 1, "lab-*");
  struct Case {
    const char* name;
    TokenDigest digest;
    int64_t now;
    std::string host;
    int64_t uses;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"all good", Digest("id.secret"), 4999, "lab-3", 1, true},
      {"other secret", Digest("id.secreT"), 4999, "lab-3", 1, false},
      {"at expiry", Digest("id.secret"), 5000, "lab-3", 1, false},
      {"used up", Digest("id.secret"), 4999, "lab-3", 0, false},
      {"other name", Digest("id.secret"), 4999, "field-3", 1, false},
      {"name only prefixed", Digest("id.secret"), 4999, "xlab-3", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenRecord r = t;
    r.uses_left = c.uses;
    EXPECT_EQ(TokenAccepts(r, c.digest, c.now, c.host), c.accepted);
  }
  TokenRecord any = t;
  any.name_pattern.clear();
  EXPECT_TRUE(TokenAccepts(any, Digest("id.secret"), 0, "whatever"));
}

TEST(LocalStore, KeepsDigestsAndRevocationsAcrossReopening) {
  TempDir dir;
  {
    std::unique_ptr<LocalStore> s;
    ASSERT_OK(LocalStore::Open(dir.path(), &s));
    EXPECT_TRUE(s->Durable());
    ASSERT_OK(s->AddToken(Token("t1", "t1.sekrit", 1'000'000'000'000'000, 2)));
    ASSERT_OK(s->AddToken(Token("t2", "t2.sekrit", 10, 1)));  // expired
    TokenRecord got;
    bool taken = false;
    ASSERT_OK(s->TakeToken("t1", Digest("t1.sekrit"), 100, "h", &got, &taken));
    EXPECT_TRUE(taken);
    EXPECT_EQ(got.uses_left, 1);
    ASSERT_OK(s->TakeToken("t1", Digest("t1.wrong"), 100, "h", &got, &taken));
    EXPECT_FALSE(taken);
    ASSERT_OK(s->AddRevocation("m1", 500));
    ASSERT_OK(s->AddRevocation("m1", 400));  // never moves back
    ASSERT_OK(s->NoteEnrolled({"m2", "lab-2", "t1", "ipv4:127.0.0.1", 1, 99}));
  }
  for (const char* f : {"tokens", "revoked", "enrolled"}) {
    struct stat st;
    ASSERT_EQ(::stat((dir.path() + "/" + f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    EXPECT_EQ(rpa::testing::ReadFile(dir.path() + "/" + f).find("sekrit"), std::string::npos) << f;
  }
  std::unique_ptr<LocalStore> s;
  ASSERT_OK(LocalStore::Open(dir.path(), &s));
  std::vector<TokenRecord> live;
  ASSERT_OK(s->ListTokens(100, &live));
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].id, "t1");
  EXPECT_EQ(live[0].uses_left, 1);
  EXPECT_EQ(live[0].creator, "token:alice");
  TokenRecord got;
  bool taken = false;
  ASSERT_OK(s->TakeToken("t1", Digest("t1.sekrit"), 100, "h", &got, &taken));
  EXPECT_TRUE(taken);
  ASSERT_OK(s->TakeToken("t1", Digest("t1.sekrit"), 100, "h", &got, &taken));
  EXPECT_FALSE(taken);  // used up
  std::map<std::string, int64_t> revoked;
  uint64_t version = 0;
  ASSERT_OK(s->Revocations(&revoked, &version));
  EXPECT_EQ(revoked, (std::map<std::string, int64_t>{{"m1", 500}}));
  EnrolledRecord e;
  bool found = false;
  ASSERT_OK(s->Enrolled("m2", &e, &found));
  EXPECT_TRUE(found);
  EXPECT_EQ(e.not_after_s, 99);
  bool removed = false;
  ASSERT_OK(s->RemoveToken("t1", &removed));
  EXPECT_TRUE(removed);
  ASSERT_OK(s->RemoveToken("t1", &removed));
  EXPECT_FALSE(removed);
}

TEST(LocalStore, ABrokenFileIsAnErrorNamingItsLine) {
  TempDir dir;
  dir.Write("revoked", "{\"machine_id\":\"m1\",\"at\":5}\nnot json\n");
  std::unique_ptr<LocalStore> s;
  rpc::Error err = LocalStore::Open(dir.path(), &s);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Text().find("revoked: line 2"), std::string::npos) << err.Text();
  std::unique_ptr<LocalStore> memory;
  ASSERT_OK(LocalStore::Open("", &memory));
  EXPECT_FALSE(memory->Durable());
}

// A record's numbers are integers that fit: a float or one beyond int64
// (once converted by a plain cast, undefined behaviour) makes the record
// unreadable, as any other broken line.
TEST(StoreRecords, NumbersMustBeIntegersThatFit) {
  const std::string digest(64, 'a');
  struct Case {
    std::string expires_ms;
    bool reads;
  };
  const std::vector<Case> cases = {
      {"1798761600000", true}, {"-5", true},      {"9223372036854775807", true}, {"9223372036854775808", false},
      {"1.5", false},          {"6.6e73", false}, {"\"1798761600000\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_ms);
    TokenRecord r;
    EXPECT_EQ(
        TokenFromJson(
            "{\"id\":\"t\",\"sha256\":\"" + digest + "\",\"expires_ms\":" + c.expires_ms + ",\"uses_left\":1}", &r),
        c.reads);
    EnrolledRecord e;
    EXPECT_EQ(EnrolledFromJson("{\"machine_id\":\"m\",\"at_ms\":" + c.expires_ms + "}", &e), c.reads);
  }
}

TEST(EnrolDuration, Units) {
  std::chrono::milliseconds d;
  ASSERT_TRUE(ParseEnrolDuration("30d", &d));
  EXPECT_EQ(d, std::chrono::hours(24 * 30));
  ASSERT_TRUE(ParseEnrolDuration("250ms", &d));
  EXPECT_EQ(d, 250ms);
  ASSERT_TRUE(ParseEnrolDuration("2m", &d));
  EXPECT_EQ(d, 2min);
  ASSERT_TRUE(ParseEnrolDuration("7", &d));
  EXPECT_EQ(d, 7s);
  for (const char* bad : {"", "d", "1w", "-1s", "1.5h", "99999999999d"})
    EXPECT_FALSE(ParseEnrolDuration(bad, &d)) << bad;
}

// A CA in a temporary directory, made with the openssl command line.
class EnrolCaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string cmd = "cd '" + dir_.path() +
                            "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                            "-keyout ca.key -out ca.pem -days 2 -subj '/CN=enrol test' && "
                            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                            "-keyout other.key -out other.pem -days 2 -subj '/CN=other' && "
                            "openssl req -new -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.csr -subj '/CN=r' && "
                            "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:secp384r1 -nodes -keyout p384.key "
                            "-out p384.csr -subj '/CN=p' && chmod 600 ca.key other.key";
    ASSERT_EQ(std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()), 0);
  }
  std::string Path(const char* name) const { return dir_.path() + "/" + name; }
  TempDir dir_;
};

TEST_F(EnrolCaTest, KeyFileMustBeOwnerOnlyAndMatch) {
  std::unique_ptr<EnrolCa> ca;
  ASSERT_OK(EnrolCa::Load(Path("ca.pem"), Path("ca.key"), &ca));
  ASSERT_EQ(::chmod(Path("ca.key").c_str(), 0640), 0);
  rpc::Error err = EnrolCa::Load(Path("ca.pem"), Path("ca.key"), &ca);
  EXPECT_NE(err.Text().find("mode 0640"), std::string::npos) << err.Text();
  err = EnrolCa::Load(Path("ca.pem"), Path("other.key"), &ca);
  EXPECT_NE(err.Text().find("does not belong"), std::string::npos) << err.Text();
  err = EnrolCa::Load(Path("ca.pem"), Path("missing.key"), &ca);
  EXPECT_NE(err.Text().find("--enrol-ca-key"), std::string::npos) << err.Text();
}

TEST_F(EnrolCaTest, SignsWhatTheRobotCheckTakesAndRefusesTheRest) {
  std::unique_ptr<EnrolCa> ca;
  ASSERT_OK(EnrolCa::Load(Path("ca.pem"), Path("ca.key"), &ca));
  std::string key, csr;
  ASSERT_OK(enrol::MakeKeyAndRequest("lab-1", &key, &csr));
  const int64_t now = std::time(nullptr);
  SignedCertificate cert;
  ASSERT_OK(ca->Sign(csr, "m-1", now, std::chrono::hours(24 * 365), &cert));
  EXPECT_EQ(cert.not_before_s, now);
  EXPECT_LT(cert.not_after_s, now + 3 * 86400);  // not past the CA's own end
  std::unique_ptr<RobotCa> robots;
  ASSERT_OK(RobotCa::Load(ca->CertPem(), &robots));
  EXPECT_EQ(robots->Check(cert.pem, "m-1"), "");
  EXPECT_NE(robots->Check(cert.pem, "m-2"), "");

  // Revoked at or after the certificate's start: refused; before: not.
  int64_t revoked_at = now;
  robots->SetRevocations([&](std::string_view id) { return id == "m-1" ? revoked_at : 0; });
  EXPECT_NE(robots->Check(cert.pem, "m-1").find("was revoked"), std::string::npos);
  revoked_at = now - 1;
  EXPECT_EQ(robots->Check(cert.pem, "m-1"), "");

  struct Case {
    const char* name;
    std::string csr;
    std::string id;
    std::string says;
  };
  const std::vector<Case> refused = {
      {"RSA key", rpa::testing::ReadFile(Path("rsa.csr")), "m-1", "not EC P-256"},
      {"P-384 key", rpa::testing::ReadFile(Path("p384.csr")), "m-1", "not EC P-256"},
      {"not a request", "-----BEGIN CERTIFICATE REQUEST-----\nAAAA\n-----END CERTIFICATE REQUEST-----\n", "m-1",
       "no PEM certificate request"},
      {"id with a comma", csr, "m-1,URI:robot-pty:machine-id:m-2", "machine id"},
      {"empty id", csr, "", "machine id"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    rpc::Error err = ca->Sign(c.csr, c.id, now, std::chrono::hours(1), &cert);
    ASSERT_NE(err.status(), nullptr);
    EXPECT_EQ(err.status()->code, rpc::Code::kInvalidArgument);
    EXPECT_NE(err.Text().find(c.says), std::string::npos) << err.Text();
  }
  // A request whose signature is not its key's.
  std::string tampered = csr;
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(ca->Sign(tampered, "m-1", now, std::chrono::hours(1), &cert).ok());
}

TEST(EnrolPacer, RefusalsKeepThePaceAndWaitersAreBounded) {
  EnrolPacer pacer(200ms, 2, 100);
  const auto deadline = std::chrono::system_clock::now() + 30s;
  // A refused attempt holds the address's turn for the pace.
  const auto start = std::chrono::steady_clock::now();
  grpc::Status st = pacer.Run("a", deadline, [](bool* refused) {
    *refused = true;
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no");
  });
  EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  // Success: no hold.
  EXPECT_TRUE(pacer.Run("a", deadline, [](bool*) { return grpc::Status::OK; }).ok());

  // While one attempt of "a" runs, two may wait; a third is turned away
  // at once; another address is not held up.
  std::atomic<bool> release{false}, inside{false};
  std::thread holder([&] {
    pacer.Run("a", deadline, [&](bool*) {
      inside = true;
      while (!release) std::this_thread::sleep_for(1ms);
      return grpc::Status::OK;
    });
  });
  ASSERT_TRUE(rpa::testing::Eventually([&] { return inside.load(); }));
  std::vector<std::thread> waiters;
  std::atomic<int> waited{0};
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      if (pacer.Run("a", deadline, [](bool*) { return grpc::Status::OK; }).ok()) ++waited;
    });
  }
  ASSERT_TRUE(rpa::testing::Eventually([&] { return pacer.Waiting() == 2; }));
  EXPECT_EQ(pacer.Run("a", deadline, [](bool*) { return grpc::Status::OK; }).error_code(),
            grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_TRUE(pacer.Run("b", deadline, [](bool*) { return grpc::Status::OK; }).ok());
  release = true;
  holder.join();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(waited.load(), 2);
}

TEST(EnrolProgram, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // "" for accepted
  };
  const std::vector<Case> cases = {
      {{"--token", "a.b"}, ""},
      {{"--token=a.b", "--gateway", "gw:8443", "--dir", "/tmp/x"}, ""},
      {{"--renew"}, ""},
      {{"--renew", "--force"}, ""},
      {{"--token-file", "/tmp/t"}, ""},
      {{}, "give a join token"},
      {{"--renew", "--token", "a.b"}, "give a join token"},
      {{"--token", "a.b", "--token-file", "f"}, "one of them"},
      {{"--token", "a.b", "--force"}, "--force goes with --renew"},
      {{"--token"}, "needs a value"},
      {{"--bogus"}, "unknown argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    enrol::Options o;
    rpc::Error err = enrol::ParseArgs(c.args, &o);
    if (c.error.empty()) {
      EXPECT_OK(err);
    } else {
      EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
    }
  }
}

TEST(EnrolProgram, RenewalDueInTheLastThird) {
  EXPECT_FALSE(enrol::RenewalDue(0, 3000, 0));
  EXPECT_FALSE(enrol::RenewalDue(0, 3000, 2000));
  EXPECT_TRUE(enrol::RenewalDue(0, 3000, 2001));
  EXPECT_TRUE(enrol::RenewalDue(0, 3000, 4000));
}

TEST(EnrolProgram, InstallReplacesBothFilesWithTheirModes) {
  TempDir dir;
  const std::string d = dir.path() + "/robot-pty";
  ASSERT_OK(enrol::Install(d, "cert one", "key one"));
  ASSERT_OK(enrol::Install(d, "cert two", "key two"));
  EXPECT_EQ(rpa::testing::ReadFile(d + "/robot.crt"), "cert two");
  EXPECT_EQ(rpa::testing::ReadFile(d + "/robot.key"), "key two");
  struct stat st;
  ASSERT_EQ(::stat((d + "/robot.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((d + "/robot.crt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(d)) files += e.is_regular_file();
  EXPECT_EQ(files, 2u);  // no temporary left
}

TEST(EnrolClient, CommandLine) {
  using K = cli::EnrolCommand::Kind;
  struct Case {
    std::vector<std::string> args;
    K kind;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"robots"}, K::kNone, ""},
      {{"robots", "lab-*"}, K::kNone, ""},
      {{"--gateway", "tokens", "robots"}, K::kNone, ""},  // "tokens" is --gateway's value
      {{"tokens", "create", "--ttl", "2h", "--uses", "3", "--name-pattern", "lab-*"}, K::kCreate, ""},
      {{"--gateway", "gw:9443", "tokens", "list", "--json"}, K::kList, ""},
      {{"tokens", "revoke", "abc"}, K::kRevokeToken, ""},
      {{"robots", "revoke", "lab-3", "--ca", "ca.pem"}, K::kRevokeRobot, ""},
      {{"tokens"}, K::kList, "create, list or revoke"},
      {{"tokens", "frobnicate"}, K::kList, "not \"frobnicate\""},
      {{"tokens", "list", "--uses", "2"}, K::kList, "go with tokens create"},
      {{"tokens", "revoke"}, K::kRevokeToken, "takes ID"},
      {{"robots", "revoke"}, K::kRevokeRobot, "takes ROBOT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    cli::EnrolCommand cmd;
    rpc::Error err = cli::ParseEnrolCommand(c.args, &cmd);
    if (c.error.empty()) {
      EXPECT_OK(err);
      EXPECT_EQ(cmd.kind, c.kind);
    } else {
      EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
    }
  }
  cli::EnrolCommand cmd;
  ASSERT_OK(cli::ParseEnrolCommand({"--gateway", "gw:1", "tokens", "create", "--ttl=30m"}, &cmd));
  EXPECT_EQ(cmd.ttl, "30m");
  EXPECT_EQ(cmd.rest, (std::vector<std::string>{"--gateway", "gw:1"}));
  long long s = 0;
  EXPECT_TRUE(cli::ParseTtl("90m", &s));
  EXPECT_EQ(s, 5400);
  EXPECT_FALSE(cli::ParseTtl("0", &s));
  EXPECT_FALSE(cli::ParseTtl("1w", &s));
}

}  // namespace
}  // namespace rpa::gateway
