#include "gateway/enrol_ca.h"

#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "gateway/robot_identity.h"
#include "sys/fd.h"

namespace rpa::gateway {
namespace {

using rpc::Code;
using rpc::Error;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};

Error Invalid(std::string text) { return Error::FromStatus(Code::kInvalidArgument, std::move(text)); }

Error ReadFd(int fd, const std::string& path, std::string* out) {
  out->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::Errno("read " + path, errno);
    if (n == 0) return {};
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > (1u << 20)) return Error::Plain(path + ": larger than 1 MiB");
  }
}

// Adds an extension given in OpenSSL's configuration syntax. Only fixed
// texts come here: the machine id goes into the SAN as a built name.
bool AddExt(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Appends one SAN URI to `names`.
bool AddUri(GENERAL_NAMES* names, const std::string& text) {
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_IA5STRING* uri = ASN1_IA5STRING_new();
  bool ok = name && uri && ASN1_STRING_set(uri, text.data(), static_cast<int>(text.size())) == 1;
  if (ok) {
    GENERAL_NAME_set0_value(name, GEN_URI, uri);
    uri = nullptr;
    ok = sk_GENERAL_NAME_push(names, name) > 0;
    if (ok) name = nullptr;
  }
  ASN1_IA5STRING_free(uri);
  GENERAL_NAME_free(name);
  return ok;
}

bool AddMachineIdSan(X509* cert, const std::string& machine_id, const std::string& robot_name) {
  GENERAL_NAMES* names = GENERAL_NAMES_new();
  bool ok = names && AddUri(names, std::string(kMachineIdUriPrefix) + machine_id);
  if (ok && !robot_name.empty()) ok = AddUri(names, std::string(kRobotNameUriPrefix) + robot_name);
  ok = ok && X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
  GENERAL_NAMES_free(names);
  return ok;
}

std::string Pem(X509* cert) {
  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), cert) != 1) return "";
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

int64_t TimeOf(const ASN1_TIME* t) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return static_cast<int64_t>(timegm(&tm));
}

}  // namespace

bool ValidMachineId(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Error EnrolCa::Load(const std::string& cert_path, const std::string& key_path, std::unique_ptr<EnrolCa>* out) {
  std::unique_ptr<EnrolCa> ca(new EnrolCa());
  {
    sys::UniqueFd fd(::open(cert_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return Error::Errno("--enrol-ca-cert: open " + cert_path, errno);
    if (Error err = ReadFd(fd.get(), cert_path, &ca->cert_pem_)) return Error::Wrap(err, "--enrol-ca-cert");
  }
  std::unique_ptr<BIO, BioFree> cin(BIO_new_mem_buf(ca->cert_pem_.data(), static_cast<int>(ca->cert_pem_.size())));
  ca->cert_ = PEM_read_bio_X509(cin.get(), nullptr, nullptr, nullptr);
  if (ca->cert_ == nullptr) {
    ERR_clear_error();
    return Error::Plain("--enrol-ca-cert " + cert_path + ": no PEM certificate in it");
  }
  if (X509_check_ca(ca->cert_) == 0) return Error::Plain("--enrol-ca-cert " + cert_path + ": not a CA certificate");
  // Only the first certificate is the CA; the chain sent to robots is it alone.
  ca->cert_pem_ = Pem(ca->cert_);

  std::string key;
  {
    sys::UniqueFd fd(::open(key_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return Error::Errno("--enrol-ca-key: open " + key_path, errno);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return Error::Errno("--enrol-ca-key: stat " + key_path, errno);
    if ((st.st_mode & 077) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      return Error::Plain("--enrol-ca-key " + key_path + ": mode " + mode +
                          " lets group or others at the CA key; make it 0600 (owner only)");
    }
    if (Error err = ReadFd(fd.get(), key_path, &key)) return Error::Wrap(err, "--enrol-ca-key");
  }
  std::unique_ptr<BIO, BioFree> kin(BIO_new_mem_buf(key.data(), static_cast<int>(key.size())));
  ca->key_ = PEM_read_bio_PrivateKey(
      kin.get(), nullptr, [](char*, int, int, void*) { return -1; }, nullptr);
  OPENSSL_cleanse(key.data(), key.size());
  if (ca->key_ == nullptr) {
    ERR_clear_error();
    return Error::Plain("--enrol-ca-key " + key_path + ": no unencrypted PEM private key in it");
  }
  if (X509_check_private_key(ca->cert_, ca->key_) != 1) {
    ERR_clear_error();
    return Error::Plain("--enrol-ca-key " + key_path + ": the key does not belong to --enrol-ca-cert " + cert_path);
  }
  *out = std::move(ca);
  return {};
}

EnrolCa::~EnrolCa() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

Error EnrolCa::Sign(std::string_view csr_pem, const std::string& machine_id, int64_t not_before_s,
                    std::chrono::seconds lifetime, SignedCertificate* out, const std::string& robot_name) const {
  if (!ValidMachineId(machine_id)) {
    return Invalid("machine id: 1 to 128 letters, digits, '.', '_' or '-'");
  }
  if (!robot_name.empty() && !ValidMachineId(robot_name)) {
    return Invalid("robot name: 1 to 128 letters, digits, '.', '_' or '-'");
  }
  if (csr_pem.size() > 16384) return Invalid("certificate request larger than 16 KiB");
  std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size())));
  std::unique_ptr<X509_REQ, ReqFree> req(PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr));
  if (!req) {
    ERR_clear_error();
    return Invalid("no PEM certificate request (PKCS#10)");
  }
  std::unique_ptr<EVP_PKEY, PkeyFree> pub(X509_REQ_get_pubkey(req.get()));
  if (!pub || X509_REQ_verify(req.get(), pub.get()) != 1) {
    ERR_clear_error();
    return Invalid("the certificate request's signature does not verify");
  }
  char group[64] = {};
  size_t glen = 0;
  if (EVP_PKEY_get_base_id(pub.get()) != EVP_PKEY_EC ||
      EVP_PKEY_get_utf8_string_param(pub.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen) != 1 ||
      std::strcmp(group, "prime256v1") != 0) {
    ERR_clear_error();
    return Invalid("the certificate request's key is not EC P-256");
  }

  std::unique_ptr<X509, X509Free> cert(X509_new());
  bool ok = cert && X509_set_version(cert.get(), 2) == 1;
  {
    // 128 random bits, positive.
    unsigned char serial[16];
    ok = ok && RAND_bytes(serial, sizeof serial) == 1;
    serial[0] &= 0x7f;
    serial[0] |= 0x01;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    ok = ok && bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
    BN_free(bn);
  }
  X509_NAME* subject = X509_NAME_new();
  const std::string cn = "robot " + machine_id;
  ok = ok && subject != nullptr &&
       X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                  -1, 0) == 1 &&
       X509_set_subject_name(cert.get(), subject) == 1;
  X509_NAME_free(subject);
  ok = ok && X509_set_issuer_name(cert.get(), X509_get_subject_name(cert_)) == 1;
  int64_t not_after_s = not_before_s + lifetime.count();
  if (const int64_t ca_end = TimeOf(X509_get0_notAfter(cert_)); ca_end > 0 && ca_end < not_after_s) {
    not_after_s = ca_end;
  }
  ok = ok && ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(not_before_s)) != nullptr &&
       ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(not_after_s)) != nullptr;
  ok = ok && X509_set_pubkey(cert.get(), pub.get()) == 1;
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert_, cert.get(), nullptr, nullptr, 0);
  ok = ok && AddExt(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE") &&
       AddExt(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature") &&
       AddExt(cert.get(), &ctx, NID_ext_key_usage, "clientAuth") &&
       AddExt(cert.get(), &ctx, NID_subject_key_identifier, "hash") &&
       AddExt(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always") &&
       AddMachineIdSan(cert.get(), machine_id, robot_name);
  ok = ok && X509_sign(cert.get(), key_, EVP_sha256()) > 0;
  if (!ok) {
    ERR_clear_error();
    return Error::FromStatus(Code::kInternal, "the certificate could not be made");
  }
  out->pem = Pem(cert.get());
  out->not_before_s = not_before_s;
  out->not_after_s = not_after_s;
  return {};
}

}  // namespace rpa::gateway
