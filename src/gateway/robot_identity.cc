#include "gateway/robot_identity.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <vector>

#include "sys/pem.h"

namespace rpa::gateway {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct CtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};

// Every certificate in `pem`, in order.
std::vector<std::unique_ptr<X509, X509Free>> ReadAll(std::string_view pem) {
  std::vector<std::unique_ptr<X509, X509Free>> out;
  for (sys::UniqueX509& x : sys::ReadPemCertificates(pem).certs) out.emplace_back(x.release());
  return out;
}

int64_t NotBefore(X509* cert) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(X509_get0_notBefore(cert), &tm) != 1) return 0;
  return static_cast<int64_t>(timegm(&tm));
}

}  // namespace

int64_t LeafNotBefore(std::string_view chain_pem) {
  auto chain = ReadAll(chain_pem);
  return chain.empty() ? 0 : NotBefore(chain[0].get());
}

std::vector<std::string> SanUrisOf(X509* cert, std::string_view prefix) {
  std::vector<std::string> ids;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return ids;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type != GEN_URI) continue;
    const ASN1_IA5STRING* uri = n->d.uniformResourceIdentifier;
    std::string_view v(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                       static_cast<size_t>(ASN1_STRING_length(uri)));
    if (v.starts_with(prefix)) ids.emplace_back(v.substr(prefix.size()));
  }
  GENERAL_NAMES_free(names);
  return ids;
}

rpc::Error RobotCa::Load(const std::string& pem, std::unique_ptr<RobotCa>* out) {
  auto certs = ReadAll(pem);
  if (certs.empty()) return rpc::Error::Plain("no PEM certificate in it");
  std::unique_ptr<RobotCa> ca(new RobotCa());
  ca->store_ = X509_STORE_new();
  if (ca->store_ == nullptr) return rpc::Error::Plain("out of memory");
  for (auto& c : certs) {
    if (X509_STORE_add_cert(ca->store_, c.get()) != 1) {
      ERR_clear_error();
      return rpc::Error::Plain("a certificate in it cannot be used as a CA");
    }
  }
  *out = std::move(ca);
  return {};
}

RobotCa::~RobotCa() {
  if (store_ != nullptr) X509_STORE_free(store_);
}

std::string RobotCa::Check(std::string_view chain_pem, std::string_view machine_id, std::string* name) const {
  auto chain = ReadAll(chain_pem);
  if (chain.empty()) return "no client certificate (this gateway requires robot certificates)";
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  for (size_t i = 1; i < chain.size(); ++i) {
    if (X509_up_ref(chain[i].get()) == 1) sk_X509_push(untrusted.get(), chain[i].get());
  }
  std::unique_ptr<X509_STORE_CTX, CtxFree> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store_, chain[0].get(), untrusted.get()) != 1) {
    ERR_clear_error();
    return "the client certificate could not be checked";
  }
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT);
  if (X509_verify_cert(ctx.get()) != 1) {
    const int e = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return std::string("the client certificate is not valid for robots here: ") + X509_verify_cert_error_string(e);
  }
  const auto ids = SanUrisOf(chain[0].get(), kMachineIdUriPrefix);
  if (ids.empty()) {
    return "the client certificate names no machine id (SAN URI " + std::string(kMachineIdUriPrefix) + "ID)";
  }
  if (ids.size() > 1) return "the client certificate names more than one machine id";
  if (ids.front() != machine_id) return "the client certificate is for machine id " + ids.front() + ", not this one";
  if (revoked_at_) {
    const int64_t at = revoked_at_(machine_id);
    if (at > 0 && NotBefore(chain[0].get()) <= at) {
      return "the client certificate of machine id " + ids.front() +
             " was revoked (certificates issued until then are refused; enrol again with a new token)";
    }
  }
  const auto names = SanUrisOf(chain[0].get(), kRobotNameUriPrefix);
  if (names.size() > 1) return "the client certificate names more than one robot name";
  if (name != nullptr) *name = names.empty() ? "" : names.front();
  return "";
}

}  // namespace rpa::gateway
