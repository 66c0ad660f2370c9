// Enrolment's handling of what robots send and what it reads back: the
// certificate request and machine id of an enrolment (EnrolCa::Sign with a
// CA made at start), and the store's records (tokens, enrolments) as read
// from its files or Redis. The first byte picks which; then records.
//
// Properties beyond "no crash, no leak":
//   - a certificate is signed only for a machine id of the allowed form,
//     and what is signed passes the robots' certificate check for exactly
//     that id, starting at the given time;
//   - a refused request is INVALID_ARGUMENT (the robot's fault), never
//     another code;
//   - a token or enrolment record that reads, written back, reads the same.
#include <openssl/err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "enrol/enrol.h"
#include "fuzz_input.h"
#include "gateway/enrol_ca.h"
#include "gateway/enrol_store.h"
#include "gateway/robot_identity.h"

namespace {

using rpa::gateway::EnrolCa;
using rpa::gateway::RobotCa;

constexpr int64_t kNotBefore = 1798761600;  // 2027-01-01

const EnrolCa* ca = nullptr;
const RobotCa* robots = nullptr;

bool SameToken(const rpa::gateway::TokenRecord& a, const rpa::gateway::TokenRecord& b) {
  return a.id == b.id && a.digest == b.digest && a.creator == b.creator && a.created_ms == b.created_ms &&
         a.expires_ms == b.expires_ms && a.uses_left == b.uses_left && a.name_pattern == b.name_pattern;
}

void Sign(rpa::fuzz::Input& in) {
  const std::string id(in.Record());
  const std::string csr(in.Rest());
  rpa::gateway::SignedCertificate cert;
  rpa::rpc::Error err = ca->Sign(csr, id, kNotBefore, std::chrono::hours(1), &cert);
  ERR_clear_error();
  if (err) {
    RPA_FUZZ_CHECK(err.status() != nullptr && err.status()->code == rpa::rpc::Code::kInvalidArgument, err.Text());
    return;
  }
  RPA_FUZZ_CHECK(rpa::gateway::ValidMachineId(id), id);
  RPA_FUZZ_CHECK(rpa::gateway::LeafNotBefore(cert.pem) == kNotBefore);
  // Valid now only if the CA is; the chain and the id are what is checked.
  const std::string why = robots->Check(cert.pem, id);
  RPA_FUZZ_CHECK(
      why.empty() || why.find("not yet valid") != std::string::npos || why.find("expired") != std::string::npos, why);
  RPA_FUZZ_CHECK(!robots->Check(cert.pem, id + "x").empty(), id);
}

void Records(rpa::fuzz::Input& in, bool token) {
  const std::string text(in.Rest());
  if (token) {
    rpa::gateway::TokenRecord r, back;
    if (!rpa::gateway::TokenFromJson(text, &r)) return;
    RPA_FUZZ_CHECK(rpa::gateway::TokenFromJson(rpa::gateway::TokenToJson(r), &back), text);
    RPA_FUZZ_CHECK(SameToken(r, back), text);
  } else {
    rpa::gateway::EnrolledRecord r, back;
    if (!rpa::gateway::EnrolledFromJson(text, &r)) return;
    RPA_FUZZ_CHECK(rpa::gateway::EnrolledFromJson(rpa::gateway::EnrolledToJson(r), &back), text);
    RPA_FUZZ_CHECK(back.machine_id == r.machine_id && back.hostname == r.hostname && back.token_id == r.token_id &&
                       back.peer == r.peer && back.at_ms == r.at_ms && back.not_after_s == r.not_after_s,
                   text);
  }
}

std::vector<std::pair<std::string, std::string>> seeds() {
  std::string key, csr;
  (void)rpa::enrol::MakeKeyAndRequest("lab-1", &key, &csr);
  return {
      {"sign", std::string(1, '\0') + rpa::fuzz::MakeRecord("0a1b2c3d4e5f") + csr},
      {"sign-bad-id", std::string(1, '\0') + rpa::fuzz::MakeRecord("a,URI:x") + csr},
      {"token", std::string(1, '\1') + R"({"id":"5a7a9f5b8cd14181","sha256":")" + std::string(64, 'a') +
                    R"(","creator":"local","created_ms":1,"expires_ms":2,"uses_left":3,"name_pattern":"lab-*"})"},
      {"enrolled",
       std::string(1, '\2') +
           R"({"machine_id":"m","hostname":"h","token":"t","peer":"ipv4:1.2.3.4","at_ms":5,"not_after":6})"},
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rpa::fuzz::Input in(data, size);
  switch (in.U8() % 3) {
    case 0:
      Sign(in);
      break;
    case 1:
      Records(in, true);
      break;
    default:
      Records(in, false);
      break;
  }
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rpa::fuzz::Init(seeds);
  // The CA, made once with the openssl command line in a directory that is
  // removed again.
  char dir[] = "/tmp/rpa-enrol-fuzz-XXXXXX";
  if (!mkdtemp(dir)) std::abort();
  const std::string d = dir;
  const std::string cmd = "cd '" + d +
                          "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                          "-keyout ca.key -out ca.pem -days 3650 -subj '/CN=fuzz' >/dev/null 2>&1 && chmod 600 ca.key";
  if (std::system(cmd.c_str()) != 0) std::abort();
  std::unique_ptr<EnrolCa> c;
  if (EnrolCa::Load(d + "/ca.pem", d + "/ca.key", &c)) std::abort();
  std::unique_ptr<RobotCa> r;
  if (RobotCa::Load(c->CertPem(), &r)) std::abort();
  std::system(("rm -rf '" + d + "'").c_str());
  ca = c.release();
  robots = r.release();
  return 0;
}
