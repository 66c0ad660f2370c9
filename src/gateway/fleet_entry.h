#pragma once
// Signed entries of the fleet registry. A gateway signs each entry it
// writes with the private key of its peer certificate (--cert/--key, which
// chains to --peer-ca) and puts the certificate in the entry; a reader
// believes an entry only when the certificate chains to --peer-ca, names
// the entry's owner, and the signature covers every field. A writer to
// Redis without a gateway's key can delete entries but not make one that
// is believed, nor move a robot to another address or owner.
//
// The owner of an entry is the identity of the gateway's certificate (its
// first DNS name, else its common name); the address is where that
// gateway's peer listener is dialled, and a relay there must be answered by
// a certificate for that identity (peer.h).
//
// EntrySigner is immutable after Create and safe from any thread;
// EntryVerifier guards its cache of verified certificates with `mu_`.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "rpc/error.h"
#include "sync/sync.h"

namespace rpa::gateway {

struct FleetEntry {
  std::string id, name, peer, services;
  int64_t since_ms = 0;  // when the robot connected (ms since the epoch)
  std::string addr;      // the owner's peer listener
  std::string owner;     // the owner's certificate identity
  int64_t until_ms = 0;  // not believed after this (ms since the epoch)
  std::string cert;      // the owner's certificate (chain), PEM
  std::string sig;       // base64 signature over the fields above but cert
};

// The bytes signed: every field but cert and sig, each length-prefixed.
std::string SignedBytes(const FleetEntry& e);

class EntrySigner {
 public:
  static rpc::Error Create(const std::string& cert_pem, const std::string& key_pem, std::unique_ptr<EntrySigner>* out);
  ~EntrySigner();
  // Fills e->owner, e->cert and e->sig.
  rpc::Error Sign(FleetEntry* e) const;
  const std::string& identity() const { return identity_; }
  const std::string& cert_pem() const { return cert_pem_; }

 private:
  EntrySigner() = default;
  EVP_PKEY* key_ = nullptr;
  std::string cert_pem_;
  std::string identity_;
};

// The identity a certificate gives its gateway: its first DNS name, else
// its common name; "" when it has neither.
std::string CertificateIdentity(X509* cert);

class EntryVerifier {
 public:
  // `owners`: the identities an entry may name as its owner (empty: any
  // that a certificate from the CA shows).
  static rpc::Error Create(const std::string& ca_pem, std::set<std::string> owners,
                           std::unique_ptr<EntryVerifier>* out);
  ~EntryVerifier();
  // Whether `e` is to be believed now; the error says why not.
  rpc::Error Verify(const FleetEntry& e, std::chrono::system_clock::time_point now) const;

 private:
  struct Checked {
    X509* cert = nullptr;  // owned; null when the chain failed
    std::string error;
    std::chrono::steady_clock::time_point at;
  };
  EntryVerifier() = default;
  // The certificate of `pem` if it chains to the CA (cached for a while).
  rpc::Error Chained(const std::string& pem, X509** cert) const;

  X509_STORE* store_ = nullptr;
  std::set<std::string> owners_;
  mutable sync::Mutex mu_;
  mutable std::map<std::string, Checked> cache_ RPA_GUARDED_BY(mu_);  // by PEM
};

}  // namespace rpa::gateway
