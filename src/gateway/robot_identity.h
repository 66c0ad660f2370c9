#pragma once
// Robots' client certificates: which machine id a certificate proves.
//
// A robot's certificate is issued by the robots' CA (--robot-ca) and names
// the machine id in a subjectAltName URI "robot-pty:machine-id:<id>"
// (exactly one such URI), and may name the robot's name (its host name) in
// a second, "robot-pty:robot-name:<name>" (at most one). A name that the
// certificate proves is one the robot may be called by; one it does not
// prove is shown but never chooses a robot (registry.h). The gateway's TLS layer asks robots for a
// certificate without checking it, so that a robot without one, or with a
// wrong one, gets an answer it can log (a paced PERMISSION_DENIED naming the
// reason) rather than a failed handshake; the check is made here, with
// OpenSSL, on the chain the robot presented (TLS has already proven that the
// robot holds the certificate's key).
//
// Immutable after Load (and SetRevocations, before serving); Check may run
// on any thread.

#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/error.h"

namespace rpa::gateway {

inline constexpr std::string_view kMachineIdUriPrefix = "robot-pty:machine-id:";
inline constexpr std::string_view kRobotNameUriPrefix = "robot-pty:robot-name:";

class RobotCa {
 public:
  // `pem`: one or more CA certificates.
  static rpc::Error Load(const std::string& pem, std::unique_ptr<RobotCa>* out);
  ~RobotCa();
  RobotCa(const RobotCa&) = delete;
  RobotCa& operator=(const RobotCa&) = delete;

  // Whether the presented chain (PEM, leaf first; empty when the robot sent
  // none) is valid now, chains to the CA, and names `machine_id`. Empty
  // when it does; else the reason, for the refusal and the log. With
  // `name`: the robot name the certificate proves ("" when it names none).
  std::string Check(std::string_view chain_pem, std::string_view machine_id, std::string* name = nullptr) const;

  // Revoked robots (enrolment.h): `revoked_at(id)` is the time, in seconds
  // since the epoch, up to which certificates of machine id `id` are
  // refused (those whose notBefore is at or before it); 0 when none. It is
  // called on Check's thread and must not block. Set before serving.
  void SetRevocations(std::function<int64_t(std::string_view)> revoked_at) { revoked_at_ = std::move(revoked_at); }

 private:
  RobotCa() = default;
  X509_STORE* store_ = nullptr;
  std::function<int64_t(std::string_view)> revoked_at_;
};

// The notBefore of the first certificate in `chain_pem`, in seconds since
// the epoch; 0 when there is none.
int64_t LeafNotBefore(std::string_view chain_pem);

// The values of a certificate's SAN URIs that start with `prefix` (the
// prefix taken off): its machine ids, or its robot names.
std::vector<std::string> SanUrisOf(X509* cert, std::string_view prefix);

}  // namespace rpa::gateway
