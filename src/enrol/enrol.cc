#include "enrol/enrol.h"

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <thread>

#include "agent/driver.h"
#include "conf/conf.h"
#include "enrol/v1/enrol.grpc.pb.h"
#include "sys/fd.h"
#include "sys/file.h"

namespace rpa::enrol {
namespace {

namespace pb = robot_pty::enrol::v1;
using rpc::Error;

constexpr const char* kMachineIdPrefix = "robot-pty:machine-id:";

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string IsoTime(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

int64_t TimeOf(const ASN1_TIME* t) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return static_cast<int64_t>(timegm(&tm));
}

struct CertFacts {
  int64_t not_before = 0, not_after = 0;
  std::vector<std::string> machine_ids;
};

Error Facts(const std::string& pem, CertFacts* out) {
  Bio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) {
    ERR_clear_error();
    return Error::Plain("no PEM certificate");
  }
  out->not_before = TimeOf(X509_get0_notBefore(cert.get()));
  out->not_after = TimeOf(X509_get0_notAfter(cert.get()));
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type != GEN_URI) continue;
    std::string v(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.uniformResourceIdentifier)),
                  static_cast<size_t>(ASN1_STRING_length(n->d.uniformResourceIdentifier)));
    if (v.rfind(kMachineIdPrefix, 0) == 0) out->machine_ids.push_back(v.substr(std::strlen(kMachineIdPrefix)));
  }
  GENERAL_NAMES_free(names);
  return {};
}

// Whether the certificate (first in `cert_pem`) belongs to `key_pem`.
bool Matches(const std::string& cert_pem, const std::string& key_pem) {
  Bio cin(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  Bio kin(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(cin.get(), nullptr, nullptr, nullptr), X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(kin.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  const bool ok = cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
  ERR_clear_error();
  return ok;
}

Error WriteTemp(const std::string& dir, const std::string& name, const std::string& text, mode_t mode,
                std::string* tmp) {
  *tmp = dir + "/." + name + ".new";
  ::unlink(tmp->c_str());
  sys::UniqueFd fd(::open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd.valid()) return Error::Errno("open " + *tmp, errno);
  if (::fchmod(fd.get(), mode) != 0) return Error::Errno("chmod " + *tmp, errno);
  if (int e = sys::WriteAll(fd.get(), text); e != 0) return Error::Errno("write " + *tmp, e);
  if (::fsync(fd.get()) != 0) return Error::Errno("fsync " + *tmp, errno);
  return {};
}

std::string Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string DescribeStatus(const grpc::Status& st) {
  switch (st.error_code()) {
    case grpc::StatusCode::UNAVAILABLE:
      return "gateway unreachable: " + st.error_message();
    case grpc::StatusCode::UNIMPLEMENTED:
      return "the gateway does not offer enrolment (it was started without --enrol-ca-cert)";
    default:
      return st.error_message();
  }
}

// UNAVAILABLE and RESOURCE_EXHAUSTED are retried a few times (the gateway
// may be restarting, or paces this address).
template <class Call>
grpc::Status WithRetries(Call call) {
  grpc::Status st;
  for (int attempt = 0;; ++attempt) {
    st = call();
    const bool again =
        st.error_code() == grpc::StatusCode::UNAVAILABLE || st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED;
    if (!again || attempt == 3) return st;
    std::cerr << "robot-pty-enrol: " << DescribeStatus(st) << "; trying again in " << (1 << attempt) << " s\n";
    std::this_thread::sleep_for(std::chrono::seconds(1 << attempt));
  }
}

}  // namespace

std::string Usage() {
  return "Usage: robot-pty-enrol [--gateway HOST:PORT] (--token TOKEN | --token-file FILE)\n"
         "       robot-pty-enrol [--gateway HOST:PORT] --renew [--force]\n"
         "\n"
         "Gets this robot's client certificate from the gateway: with a join token the first time, then with\n"
         "the certificate itself (--renew, due when less than a third of its lifetime is left). The key is\n"
         "made here and never leaves the robot. Writes robot.crt and robot.key (0600) in --dir; the agent\n"
         "uses them from its next connection.\n"
         "\n"
         "  --gateway HOST:PORT  the gateway's robot address (default: Host in [tunnel] of --config)\n"
         "  --config FILE        the agent's configuration (default /etc/robot-pty/conf)\n"
         "  --token TOKEN        the join token an operator made (robot-pty tokens create)\n"
         "  --token-file FILE    the token read from a file (keeps it out of the process list)\n"
         "  --renew              renew the current certificate (no token)\n"
         "  --force              with --renew: renew even when not due\n"
         "  --dir DIR            where robot.crt and robot.key are (default /etc/robot-pty)\n"
         "  -h, --help           this help\n"
         "\n"
         "The gateway's certificate is checked against /etc/ssl/certs/ca-certificates.crt, as the agent does.\n"
         "Exit status: 0 done (or no renewal due), 1 failed, 2 bad command line.\n";
}

Error ParseArgs(const std::vector<std::string>& args, Options* out) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i], value;
    bool has_value = false;
    if (size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto take = [&](std::string* field) -> Error {
      if (!has_value) {
        if (i + 1 >= args.size()) return Error::Plain(name + " needs a value");
        value = args[++i];
      }
      if (value.empty()) return Error::Plain(name + " needs a value");
      *field = value;
      return {};
    };
    auto flag = [&](bool* field) -> Error {
      if (has_value) return Error::Plain(name + " takes no value");
      *field = true;
      return {};
    };
    Error err;
    if (name == "--gateway") {
      err = take(&out->gateway);
    } else if (name == "--config" || name == "-c") {
      err = take(&out->config);
    } else if (name == "--token") {
      err = take(&out->token);
    } else if (name == "--token-file") {
      err = take(&out->token_file);
    } else if (name == "--dir") {
      err = take(&out->dir);
    } else if (name == "--renew") {
      err = flag(&out->renew);
    } else if (name == "--force") {
      err = flag(&out->force);
    } else if (name == "-h" || name == "--help") {
      out->help = true;
    } else {
      return Error::Plain("unknown argument '" + args[i] + "'");
    }
    if (err) return err;
  }
  if (out->help) return {};
  const bool token = !out->token.empty() || !out->token_file.empty();
  if (!out->token.empty() && !out->token_file.empty()) return Error::Plain("--token and --token-file: one of them");
  if (out->renew == token) return Error::Plain("give a join token (--token or --token-file), or --renew");
  if (out->force && !out->renew) return Error::Plain("--force goes with --renew");
  return {};
}

bool RenewalDue(int64_t not_before, int64_t not_after, int64_t now) {
  const int64_t lifetime = not_after - not_before;
  return not_after - now < lifetime / 3;
}

Error MakeKeyAndRequest(const std::string& common_name, std::string* key_pem, std::string* csr_pem) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  bool ok = key && req && X509_REQ_set_version(req.get(), 0) == 1;
  X509_NAME* name = ok ? X509_REQ_get_subject_name(req.get()) : nullptr;
  // The common name is informational only (the gateway names the
  // certificate itself); a host name too long for it is cut.
  const std::string cn = common_name.substr(0, 64).empty() ? "robot" : common_name.substr(0, 64);
  ok = ok && name != nullptr &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                  0) == 1;
  ok = ok && X509_REQ_set_pubkey(req.get(), key.get()) == 1 && X509_REQ_sign(req.get(), key.get(), EVP_sha256()) > 0;
  Bio kout(BIO_new(BIO_s_mem())), rout(BIO_new(BIO_s_mem()));
  ok = ok && kout && rout &&
       PEM_write_bio_PrivateKey(kout.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
       PEM_write_bio_X509_REQ(rout.get(), req.get()) == 1;
  if (!ok) {
    ERR_clear_error();
    return Error::Plain("making the key and certificate request failed");
  }
  *key_pem = BioText(kout.get());
  *csr_pem = BioText(rout.get());
  return {};
}

Error Install(const std::string& dir, const std::string& cert_pem, const std::string& key_pem) {
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Error::Errno("mkdir " + dir, errno);
  std::string key_tmp, cert_tmp;
  Error err = WriteTemp(dir, "robot.key", key_pem, 0600, &key_tmp);
  if (!err) err = WriteTemp(dir, "robot.crt", cert_pem, 0644, &cert_tmp);
  if (!err && ::rename(key_tmp.c_str(), (dir + "/robot.key").c_str()) != 0)
    err = Error::Errno("rename " + key_tmp, errno);
  if (!err && ::rename(cert_tmp.c_str(), (dir + "/robot.crt").c_str()) != 0)
    err = Error::Errno("rename " + cert_tmp, errno);
  if (err) {
    if (!key_tmp.empty()) ::unlink(key_tmp.c_str());
    if (!cert_tmp.empty()) ::unlink(cert_tmp.c_str());
    return err;
  }
  sys::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.valid()) (void)::fsync(d.get());
  return {};
}

int Run(const Options& o) {
  auto fail = [](const std::string& msg) {
    std::cerr << "robot-pty-enrol: " << msg << "\n";
    return 1;
  };
  std::string gateway = o.gateway;
  if (gateway.empty()) {
    conf::IniFile ini;
    if (Error err = conf::LoadIni(o.config, &ini)) return fail(err.Text() + " (or give --gateway HOST:PORT)");
    conf::TunnelConf t;
    conf::mapTo(ini, "tunnel", &t);
    if (t.Host.empty()) return fail(o.config + " names no Host in [tunnel] (or give --gateway HOST:PORT)");
    gateway = t.Host;
  }
  std::string token = o.token;
  if (!o.token_file.empty()) {
    if (sys::ReadFailure f = sys::ReadFile(o.token_file, &token, {.max_size = 4096}))
      return fail(f.too_large ? o.token_file + ": larger than 4 KiB"
                              : std::string(f.op) + " " + o.token_file + ": " + sys::ErrnoText(f.errnum));
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) token.pop_back();
  }

  grpc::SslCredentialsOptions tls;
  if (Error err = agent::LoadRootCertificates(agent::kCertBundlePath, &tls.pem_root_certs)) return fail(err.Text());
  const std::string cert_path = o.dir + "/robot.crt", key_path = o.dir + "/robot.key";
  std::string machine_id;
  if (o.renew) {
    if (Error err = agent::LoadRobotCertificate(cert_path, key_path, &tls.pem_cert_chain, &tls.pem_private_key))
      return fail(err.Text());
    if (tls.pem_cert_chain.empty()) return fail("no certificate to renew in " + o.dir + ": enrol with a token first");
    CertFacts facts;
    if (Error err = Facts(tls.pem_cert_chain, &facts)) return fail(cert_path + ": " + err.Text());
    const int64_t now = std::time(nullptr);
    if (facts.not_after <= now) {
      return fail(cert_path + " expired at " + IsoTime(facts.not_after) +
                  ": an expired certificate cannot be renewed; enrol again with a new token");
    }
    if (!o.force && !RenewalDue(facts.not_before, facts.not_after, now)) {
      const int64_t due = facts.not_after - (facts.not_after - facts.not_before) / 3;
      std::cout << cert_path << ": valid until " << IsoTime(facts.not_after) << "; renewal due from " << IsoTime(due)
                << "\n";
      return 0;
    }
    if (facts.machine_ids.size() == 1) machine_id = facts.machine_ids.front();
  } else {
    machine_id = agent::GetMachineID();
    if (machine_id.empty()) return fail("cannot read the machine id from " + std::string(agent::kMachineIDPath));
  }

  std::string key_pem, csr_pem;
  if (Error err = MakeKeyAndRequest(Hostname(), &key_pem, &csr_pem)) return fail(err.Text());
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = grpc::CreateCustomChannel(gateway, grpc::SslCredentials(tls), args);
  OPENSSL_cleanse(tls.pem_private_key.data(), tls.pem_private_key.size());
  auto stub = pb::Enrolment::NewStub(channel);
  pb::CertificateResponse resp;
  grpc::Status st = WithRetries([&] {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    resp.Clear();
    if (o.renew) {
      pb::RenewRequest req;
      req.set_csr_pem(csr_pem);
      return stub->Renew(&ctx, req, &resp);
    }
    pb::EnrolRequest req;
    req.set_token(token);
    req.set_machine_id(machine_id);
    req.set_hostname(Hostname());
    req.set_csr_pem(csr_pem);
    return stub->Enrol(&ctx, req, &resp);
  });
  OPENSSL_cleanse(token.data(), token.size());
  if (!st.ok()) return fail(DescribeStatus(st));

  // What came back must be for this key and this machine id.
  CertFacts facts;
  if (Error err = Facts(resp.certificate_pem(), &facts)) return fail("the gateway's answer: " + err.Text());
  if (!Matches(resp.certificate_pem(), key_pem)) return fail("the gateway's certificate is not for the key made here");
  if (facts.machine_ids.size() != 1 || facts.machine_ids.front() != machine_id) {
    return fail("the gateway's certificate does not name machine id " + machine_id);
  }
  Error err = Install(o.dir, resp.certificate_pem(), key_pem);
  OPENSSL_cleanse(key_pem.data(), key_pem.size());
  if (err) return fail(err.Text());
  std::cout << cert_path << ": machine id " << machine_id << ", valid until " << IsoTime(facts.not_after)
            << (o.renew ? " (renewed)" : "") << "; the agent uses it from its next connection\n";
  return 0;
}

}  // namespace rpa::enrol
