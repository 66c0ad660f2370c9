#include "sys/pem.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace rpa::sys {

PemCertificates ReadPemCertificates(std::string_view pem) {
  PemCertificates out;
  if (pem.empty()) return out;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) {
    ERR_clear_error();
    return out;
  }
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.certs.emplace_back(x);
  // The loop ends at the end of the text (no further start line) or at a
  // bad block.
  const unsigned long e = ERR_peek_last_error();
  out.bad_block = e != 0 && ERR_GET_REASON(e) != PEM_R_NO_START_LINE;
  ERR_clear_error();
  return out;
}

}  // namespace rpa::sys
