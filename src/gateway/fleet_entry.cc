#include "gateway/fleet_entry.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <vector>

namespace rpa::gateway {
namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

BioPtr Bio(const std::string& s) { return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size())), BIO_free); }

void Field(std::string* out, const std::string& s) {
  out->append(std::to_string(s.size()));
  out->push_back(':');
  out->append(s);
}

std::string Base64(const unsigned char* p, size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(len < 0 ? 0 : static_cast<size_t>(len));
  return out;
}

bool Unbase64(const std::string& s, std::vector<unsigned char>* out) {
  if (s.empty() || s.size() % 4 != 0 || s.size() > 8192) return false;
  out->assign(s.size() / 4 * 3, 0);
  int len = EVP_DecodeBlock(out->data(), reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (len < 0) return false;
  size_t pad = 0;
  if (s.back() == '=') ++pad;
  if (s.size() >= 2 && s[s.size() - 2] == '=') ++pad;
  out->resize(static_cast<size_t>(len) - pad);
  return true;
}

// Ed25519 and Ed448 sign the message itself; the others a SHA-256 digest.
const EVP_MD* DigestFor(EVP_PKEY* key) {
  const int id = EVP_PKEY_get_base_id(key);
  return id == EVP_PKEY_ED25519 || id == EVP_PKEY_ED448 ? nullptr : EVP_sha256();
}

}  // namespace

std::string SignedBytes(const FleetEntry& e) {
  std::string out = "rpa fleet entry 1\n";
  for (const std::string* s : {&e.id, &e.name, &e.peer, &e.services}) Field(&out, *s);
  Field(&out, std::to_string(e.since_ms));
  Field(&out, e.addr);
  Field(&out, e.owner);
  Field(&out, std::to_string(e.until_ms));
  return out;
}

std::string CertificateIdentity(X509* cert) {
  std::string out;
  if (auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr))) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && out.empty(); ++i) {
      const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
      if (n->type != GEN_DNS) continue;
      const ASN1_IA5STRING* s = n->d.dNSName;
      out.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
    }
    GENERAL_NAMES_free(names);
  }
  if (out.empty()) {
    char cn[256] = {0};
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn) > 0) out = cn;
  }
  return out;
}

rpc::Error EntrySigner::Create(const std::string& cert_pem, const std::string& key_pem,
                               std::unique_ptr<EntrySigner>* out) {
  std::unique_ptr<EntrySigner> s(new EntrySigner());
  auto kb = Bio(key_pem);
  s->key_ = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
  auto cb = Bio(cert_pem);
  X509* leaf = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr);
  ERR_clear_error();
  if (s->key_ == nullptr || leaf == nullptr) {
    X509_free(leaf);
    return rpc::Error::Plain("the gateway's certificate or key cannot be read for signing fleet entries");
  }
  const bool match = X509_check_private_key(leaf, s->key_) == 1;
  s->identity_ = CertificateIdentity(leaf);
  X509_free(leaf);
  ERR_clear_error();
  if (!match) return rpc::Error::Plain("the gateway's key does not belong to its certificate");
  if (s->identity_.empty()) {
    return rpc::Error::Plain("the gateway's certificate names no DNS name or common name for its peers to check");
  }
  s->cert_pem_ = cert_pem;
  *out = std::move(s);
  return {};
}

EntrySigner::~EntrySigner() { EVP_PKEY_free(key_); }

rpc::Error EntrySigner::Sign(FleetEntry* e) const {
  e->owner = identity_;
  e->cert = cert_pem_;
  const std::string msg = SignedBytes(*e);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  std::vector<unsigned char> sig;
  bool ok =
      ctx && EVP_DigestSignInit(ctx.get(), nullptr, DigestFor(key_), nullptr, key_) == 1 &&
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) ==
         1;
  }
  ERR_clear_error();
  if (!ok) return rpc::Error::Plain("signing a fleet entry failed");
  e->sig = Base64(sig.data(), len);
  return {};
}

rpc::Error EntryVerifier::Create(const std::string& ca_pem, std::set<std::string> owners,
                                 std::unique_ptr<EntryVerifier>* out) {
  std::unique_ptr<EntryVerifier> v(new EntryVerifier());
  v->owners_ = std::move(owners);
  v->store_ = X509_STORE_new();
  auto b = Bio(ca_pem);
  int added = 0;
  while (X509* x = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr)) {
    added += X509_STORE_add_cert(v->store_, x) == 1;
    X509_free(x);
  }
  ERR_clear_error();
  if (added == 0) return rpc::Error::Plain("--peer-ca holds no certificate");
  *out = std::move(v);
  return {};
}

EntryVerifier::~EntryVerifier() {
  for (auto& [pem, c] : cache_) X509_free(c.cert);
  X509_STORE_free(store_);
}

rpc::Error EntryVerifier::Chained(const std::string& pem, X509** cert) const {
  constexpr auto kRecheck = std::chrono::minutes(1);
  const auto now = std::chrono::steady_clock::now();
  sync::MutexLock lock(mu_);
  if (auto it = cache_.find(pem); it != cache_.end() && now - it->second.at < kRecheck) {
    if (!it->second.cert) return rpc::Error::Plain(it->second.error);
    X509_up_ref(it->second.cert);
    *cert = it->second.cert;
    return {};
  }
  // A fleet has few gateways; anything else is someone filling the cache.
  if (cache_.size() >= 64) {
    for (auto& [p, c] : cache_) X509_free(c.cert);
    cache_.clear();
  }
  Checked c{nullptr, "", now};
  auto b = Bio(pem);
  X509* leaf = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr);
  STACK_OF(X509)* chain = sk_X509_new_null();
  while (X509* x = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr)) sk_X509_push(chain, x);
  ERR_clear_error();
  if (leaf == nullptr) {
    c.error = "no certificate";
  } else {
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    if (ctx && X509_STORE_CTX_init(ctx, store_, leaf, chain) == 1 && X509_verify_cert(ctx) == 1) {
      c.cert = leaf;
      leaf = nullptr;
    } else {
      c.error = std::string("the certificate does not chain to --peer-ca: ") +
                X509_verify_cert_error_string(ctx ? X509_STORE_CTX_get_error(ctx) : X509_V_ERR_OUT_OF_MEM);
    }
    X509_STORE_CTX_free(ctx);
  }
  X509_free(leaf);
  sk_X509_pop_free(chain, X509_free);
  ERR_clear_error();
  auto [it, _] = cache_.insert_or_assign(pem, c);
  if (!it->second.cert) return rpc::Error::Plain(it->second.error);
  X509_up_ref(it->second.cert);
  *cert = it->second.cert;
  return {};
}

rpc::Error EntryVerifier::Verify(const FleetEntry& e, std::chrono::system_clock::time_point now) const {
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  if (e.id.empty() || e.owner.empty() || e.addr.empty()) return rpc::Error::Plain("fields are missing");
  if (e.until_ms <= now_ms) return rpc::Error::Plain("it expired");
  if (!owners_.empty() && !owners_.contains(e.owner)) {
    return rpc::Error::Plain("its owner \"" + e.owner + "\" is not one of --peer-names");
  }
  std::vector<unsigned char> sig;
  if (!Unbase64(e.sig, &sig)) return rpc::Error::Plain("no signature");
  X509* cert = nullptr;
  if (rpc::Error err = Chained(e.cert, &cert)) return err;
  std::unique_ptr<X509, decltype(&X509_free)> hold(cert, X509_free);
  // The certificate must name the owner the entry states, exactly.
  if (X509_check_host(cert, e.owner.data(), e.owner.size(), X509_CHECK_FLAG_NO_WILDCARDS, nullptr) != 1) {
    ERR_clear_error();
    return rpc::Error::Plain("the signing certificate is not for owner \"" + e.owner + "\"");
  }
  EVP_PKEY* key = X509_get0_pubkey(cert);
  const std::string msg = SignedBytes(e);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const bool ok = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, DigestFor(key), nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  ERR_clear_error();
  if (!ok) return rpc::Error::Plain("the signature does not match");
  return {};
}

}  // namespace rpa::gateway
