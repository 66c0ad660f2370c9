#pragma once
// Reading PEM text (OpenSSL): the certificates of a bundle or chain, in
// order, and where a bad block stopped the reading.
//
// No state; usable from any thread. OpenSSL's error queue of the calling
// thread is left empty.

#include <openssl/x509.h>

#include <memory>
#include <string_view>
#include <vector>

namespace rpa::sys {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using UniqueX509 = std::unique_ptr<X509, X509Free>;

struct PemCertificates {
  std::vector<UniqueX509> certs;  // every certificate read, in order
  // The reading stopped at a block that is not a valid certificate (rather
  // than at the end of the text); it is block number certs.size() + 1.
  bool bad_block = false;
};

// The certificates in `pem`, up to the end or the first bad block.
PemCertificates ReadPemCertificates(std::string_view pem);

}  // namespace rpa::sys
