#pragma once
// The enrolment CA: signs robots' certificate requests with the CA key the
// gateway is given (--enrol-ca-cert, --enrol-ca-key), in the form the
// robots' certificate check takes (robot_identity.h): one SAN URI
// robot-pty:machine-id:<id>, client use only, not a CA.
//
// Immutable after Load; Sign may run on any thread (OpenSSL's objects here
// are only read).

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "rpc/error.h"

namespace rpa::gateway {

// A machine id fit for a certificate and the tunnel's metadata: 1 to 128
// letters, digits, '.', '_' or '-'.
bool ValidMachineId(std::string_view id);

struct SignedCertificate {
  std::string pem;  // the robot's certificate
  int64_t not_before_s = 0;
  int64_t not_after_s = 0;
};

class EnrolCa {
 public:
  // Reads both files; the key's file must not be readable or writable by
  // group or others (its mode is checked on the opened file), and the key
  // must belong to the certificate. Errors name the option.
  static rpc::Error Load(const std::string& cert_path, const std::string& key_path, std::unique_ptr<EnrolCa>* out);
  ~EnrolCa();
  EnrolCa(const EnrolCa&) = delete;
  EnrolCa& operator=(const EnrolCa&) = delete;

  // The CA certificate (PEM), for checking renewals' certificates.
  const std::string& CertPem() const { return cert_pem_; }

  // Signs `csr_pem` (PKCS#10, self-signed, EC P-256 key) for `machine_id`,
  // and with `robot_name` (unless empty) the robot's name as a second SAN
  // URI robot-pty:robot-name:<name>: valid from `not_before_s` for
  // `lifetime` (not past the CA's own end). INVALID_ARGUMENT for a request
  // that is not acceptable.
  rpc::Error Sign(std::string_view csr_pem, const std::string& machine_id, int64_t not_before_s,
                  std::chrono::seconds lifetime, SignedCertificate* out, const std::string& robot_name = "") const;

 private:
  EnrolCa() = default;
  X509* cert_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  std::string cert_pem_;
};

}  // namespace rpa::gateway
