#pragma once
// Who may use the gateway: the robots' allow-list of machine ids, operators'
// bearer tokens, and the per-call operator check (client certificate,
// token, or nothing on an open loopback listener; on the peer listener, the
// gateway of the fleet that relayed the call and the operator it names).
//
// Loaded once at start; afterwards every object here is immutable and may be
// used from any thread without a lock (failed authentications are counted
// in an AuthFailures, which locks for itself). Tokens are kept only as
// SHA-256 digests and never appear in an error text or a log entry.

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/support/status.h>

#include <memory>

#include "gateway/auth_failures.h"
#include "gateway/policy.h"
#include "gateway/small_file.h"
#include "rpc/error.h"

namespace grpc {
class ServerContextBase;
}

namespace rpa::gateway {

// Machine ids, one per line; '#' starts a comment; blanks around an id are
// ignored. Errors name the line (an id with blanks inside, a non-printable
// character).
rpc::Error ParseAllowList(std::string_view text, std::set<std::string>* out);

class TokenSet {
 public:
  // One token per line as "NAME TOKEN" or just "TOKEN" (named "token-LINE"
  // then); blank lines and '#' comment lines are skipped. Errors name the
  // line, never its content. An empty set is an error, and so is a token
  // that can hold less than kMinTokenBits of entropy (EntropyBits).
  static rpc::Error Parse(std::string_view text, TokenSet* out);

  // The name of the token, if it is one of the set. Every entry is
  // compared, each in constant time over equal-length digests.
  std::optional<std::string> Match(std::string_view token) const;
  size_t size() const { return entries_.size(); }

  static constexpr double kMinTokenBits = 128;
  // What a token of this length and alphabet can hold at most: its length
  // times log2 of the smallest usual alphabet it is written in (decimal
  // digits, hexadecimal, lower- or upper-case letters and digits, letters
  // and digits, base64, or any visible character).
  static double EntropyBits(std::string_view token);

 private:
  struct Entry {
    std::string name;
    std::array<unsigned char, 32> digest;
  };
  std::vector<Entry> entries_;
};

// The operator check of one listener.
class OperatorAuth {
 public:
  // Nothing required: every caller is "local".
  OperatorAuth() = default;
  // `client_certs`: a verified client certificate authenticates (its
  // subject names the operator); `tokens`: a matching bearer token does.
  // With `failures`, wrong credentials are paced and audited per address.
  OperatorAuth(bool client_certs, std::optional<TokenSet> tokens, std::shared_ptr<AuthFailures> failures = nullptr)
      : required_(true), client_certs_(client_certs), tokens_(std::move(tokens)), failures_(std::move(failures)) {}
  // The peer listener's check: its callers are gateways of the fleet (TLS
  // has verified their certificates); a call is the operator's that the
  // relaying gateway names, "OPERATOR via GATEWAY".
  static OperatorAuth FleetPeers();

  // The rights operators hold (policy.h); unset: every right. Set before
  // serving.
  void SetAccess(std::shared_ptr<Access> access) { access_ = std::move(access); }
  const std::shared_ptr<Access>& access() const { return access_; }

  bool required() const { return required_; }
  // The pacing of wrong credentials (null: none), for other sign-ins.
  const std::shared_ptr<AuthFailures>& failures() const { return failures_; }

  // The operator's identity ("local", the token's name, the certificate's
  // subject, or on the peer listener "OPERATOR via GATEWAY"), or the
  // refusal: UNAUTHENTICATED with the reason, or INVALID_ARGUMENT for an
  // operator's call that carries the fleet's own metadata (headers.h).
  // With `policy_name`: the name the operator holds its rights under (the
  // identity; for a call relayed by another gateway, the operator it names).
  rpc::Error Authenticate(const grpc::ServerContextBase& ctx, std::string* identity,
                          std::string* policy_name = nullptr) const;

  // Whether the operator `policy_name` holds `right` on the robot; the
  // refusal is PERMISSION_DENIED naming the right.
  bool Holds(std::string_view policy_name, std::string_view machine_id, std::string_view name, Right right) const;
  rpc::Error Authorize(std::string_view policy_name, std::string_view machine_id, std::string_view name,
                       Right right) const;
  // The credential check alone, from its parts (for callers without a gRPC
  // context): `cert_subject` empty when no verified certificate was
  // presented, `authorization` the values of that header.
  rpc::Error Decide(std::string_view cert_subject, const std::vector<std::string>& authorization,
                    std::string* identity) const;

 private:
  rpc::Error Identify(const grpc::ServerContextBase& ctx, std::string* identity, std::string* policy_name) const;

  bool required_ = false;
  bool client_certs_ = false;
  bool fleet_peers_ = false;
  std::optional<TokenSet> tokens_;
  std::shared_ptr<AuthFailures> failures_;
  std::shared_ptr<Access> access_;
};

// The status an operator's call ends with when Authenticate refused it.
grpc::Status AuthRefusal(const rpc::Error& err);

}  // namespace rpa::gateway
