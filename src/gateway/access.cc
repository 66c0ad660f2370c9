#include "gateway/access.h"

#include <fcntl.h>
#include <grpc/grpc_security_constants.h>
#include <grpcpp/grpcpp.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "gateway/headers.h"
#include "rpc/grpc_status.h"
#include "sys/file.h"

namespace rpa::gateway {
namespace {

using rpc::Code;
using rpc::Error;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool Visible(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return !s.empty();
}

std::array<unsigned char, 32> Digest(std::string_view s) {
  std::array<unsigned char, 32> d{};
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
  return d;
}

Error Unauthenticated(std::string text) { return Error::FromStatus(Code::kUnauthenticated, std::move(text)); }

}  // namespace

Error ParseAllowList(std::string_view text, std::set<std::string>* out) {
  out->clear();
  return ForEachLine(text, [&](size_t n, std::string_view line) -> Error {
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = Trim(line);
    if (line.empty()) return {};
    if (!Visible(line)) {
      return Error::Plain("line " + std::to_string(n) + ": a machine id is one word of visible characters");
    }
    out->emplace(line);
    return {};
  });
}

Error TokenSet::Parse(std::string_view text, TokenSet* out) {
  out->entries_.clear();
  Error err = ForEachLine(text, [&](size_t n, std::string_view line) -> Error {
    line = Trim(line);
    if (line.empty() || line.front() == '#') return {};
    std::vector<std::string_view> fields;
    while (!line.empty()) {
      size_t end = line.find_first_of(" \t");
      fields.push_back(line.substr(0, end));
      line = end == std::string_view::npos ? std::string_view() : Trim(line.substr(end));
    }
    const std::string where = "line " + std::to_string(n);
    if (fields.size() > 2) return Error::Plain(where + ": want 'NAME TOKEN' or 'TOKEN'");
    const std::string_view token = fields.back();
    if (!Visible(token)) return Error::Plain(where + ": a token is visible ASCII characters only");
    if (const double bits = EntropyBits(token); bits < kMinTokenBits) {
      return Error::Plain(where + ": the token is too short to be hard to guess (" + std::to_string(token.size()) +
                          " characters hold at most " + std::to_string(static_cast<int>(bits)) +
                          " bits; at least 128 are needed: e.g. 32 hexadecimal digits, from 'openssl rand -hex "
                          "32')");
    }
    std::string name = fields.size() == 2 ? std::string(fields[0]) : "token-" + std::to_string(n);
    if (!Visible(name)) return Error::Plain(where + ": a token name is visible ASCII characters only");
    out->entries_.push_back(Entry{std::move(name), Digest(token)});
    return {};
  });
  if (err) return err;
  if (out->entries_.empty()) return Error::Plain("no tokens in the file");
  return {};
}

std::optional<std::string> TokenSet::Match(std::string_view token) const {
  const auto digest = Digest(token);
  const Entry* found = nullptr;
  for (const auto& e : entries_) {
    // No early exit: how long this takes does not depend on which entry, if
    // any, matches.
    const bool same = CRYPTO_memcmp(e.digest.data(), digest.data(), digest.size()) == 0;
    if (same && found == nullptr) found = &e;
  }
  if (found == nullptr) return std::nullopt;
  return found->name;
}

double TokenSet::EntropyBits(std::string_view token) {
  bool lower = false, upper = false, hex_letter = false, other_letter_digit = false, b64 = false, other = false;
  for (unsigned char c : token) {
    if (c >= '0' && c <= '9') continue;
    if (c >= 'a' && c <= 'f') {
      lower = hex_letter = true;
    } else if (c >= 'A' && c <= 'F') {
      upper = hex_letter = true;
    } else if (c >= 'a' && c <= 'z') {
      lower = other_letter_digit = true;
    } else if (c >= 'A' && c <= 'Z') {
      upper = other_letter_digit = true;
    } else if (c == '+' || c == '/' || c == '-' || c == '_' || c == '=') {
      b64 = true;
    } else {
      other = true;
    }
  }
  double alphabet = 10;
  if (other) {
    alphabet = 94;
  } else if (b64) {
    alphabet = 64;
  } else if (lower && upper) {
    alphabet = 62;
  } else if (other_letter_digit) {
    alphabet = 36;
  } else if (hex_letter) {
    alphabet = 16;
  }
  return static_cast<double>(token.size()) * std::log2(alphabet);
}

OperatorAuth OperatorAuth::FleetPeers() {
  OperatorAuth a;
  a.fleet_peers_ = true;
  return a;
}

grpc::Status AuthRefusal(const rpc::Error& err) {
  if (err.status() != nullptr) return rpc::ToGrpc(err);
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, err.Text());
}

Error OperatorAuth::Decide(std::string_view cert_subject, const std::vector<std::string>& authorization,
                           std::string* identity) const {
  if (!required_) {
    *identity = "local";
    return {};
  }
  if (client_certs_ && !cert_subject.empty()) {
    *identity = std::string(cert_subject);
    return {};
  }
  if (tokens_) {
    if (authorization.empty()) {
      return Unauthenticated(client_certs_ ? "a client certificate or 'authorization: Bearer <token>' is required"
                                           : "'authorization: Bearer <token>' is required");
    }
    if (authorization.size() > 1) return Unauthenticated("more than one authorization header");
    std::string_view v = authorization.front();
    constexpr std::string_view kScheme = "bearer ";
    if (v.size() <= kScheme.size() || strncasecmp(v.data(), kScheme.data(), kScheme.size()) != 0) {
      return Unauthenticated("authorization must be 'Bearer <token>'");
    }
    if (auto name = tokens_->Match(Trim(v.substr(kScheme.size())))) {
      *identity = "token:" + *name;
      return {};
    }
    return Unauthenticated("unknown bearer token");
  }
  return Unauthenticated("a client certificate from the operators' CA is required");
}

bool OperatorAuth::Holds(std::string_view policy_name, std::string_view machine_id, std::string_view name,
                         Right right) const {
  if (!access_ || !access_->HasPolicy()) return true;
  return access_->Allows(policy_name, access_->Facts(machine_id, name), right);
}

Error OperatorAuth::Authorize(std::string_view policy_name, std::string_view machine_id, std::string_view name,
                              Right right) const {
  if (Holds(policy_name, machine_id, name, right)) return {};
  return Access::Denied(policy_name, right, machine_id);
}

Error OperatorAuth::Authenticate(const grpc::ServerContextBase& ctx, std::string* identity,
                                 std::string* policy_name) const {
  if (policy_name != nullptr) policy_name->clear();
  Error err = Identify(ctx, identity, policy_name);
  if (!err && policy_name != nullptr && policy_name->empty()) *policy_name = *identity;
  return err;
}

Error OperatorAuth::Identify(const grpc::ServerContextBase& ctx, std::string* identity,
                             std::string* policy_name) const {
  const auto& md = ctx.client_metadata();
  if (fleet_peers_) {
    // TLS on the peer listener has verified the relaying gateway's
    // certificate; its identity names the gateway in the audit.
    std::string gateway = "?";
    if (auto auth = ctx.auth_context(); auth && auth->IsPeerAuthenticated()) {
      for (const auto& id : auth->GetPeerIdentity()) {
        gateway.assign(id.data(), id.size());
        break;
      }
    }
    std::string op = "?";
    if (auto it = md.find(std::string(kRelayedForKey)); it != md.end()) op.assign(it->second.data(), it->second.size());
    *identity = LogSafe(op, 256) + " via " + LogSafe(gateway, 256);
    // The relaying gateway authenticated the operator; its rights are
    // the ones the policy gives that name.
    if (policy_name != nullptr) *policy_name = op;
    return {};
  }
  for (const auto& [k, v] : md) {
    const std::string_view key(k.data(), k.size());
    if (IsFleetKey(key)) {
      return Error::FromStatus(Code::kInvalidArgument, "metadata key " + LogSafe(key, 64) +
                                                           " is kept for the gateways of a fleet; an operator's call "
                                                           "may not carry it");
    }
  }
  if (!required_) {
    *identity = "local";
    return {};
  }
  const std::string address = PeerHost(ctx.peer());
  if (failures_) {
    if (auto wait = failures_->Wait(address); wait.count() > 0) {
      const std::string why =
          "too many failed authentications from this address: try again in " + std::to_string(wait.count()) + "ms";
      failures_->Failed(address, why, false);
      return Unauthenticated(why);
    }
  }
  std::string subject;
  if (required_ && client_certs_) {
    auto auth = ctx.auth_context();
    if (auth && auth->IsPeerAuthenticated()) {
      auto values = auth->FindPropertyValues(GRPC_X509_SUBJECT_PROPERTY_NAME);
      if (values.empty()) values = auth->FindPropertyValues(GRPC_X509_CN_PROPERTY_NAME);
      if (!values.empty()) subject.assign(values.front().data(), values.front().size());
      if (subject.empty()) subject = "(certificate without subject)";
    }
  }
  std::vector<std::string> authorization;
  auto range = ctx.client_metadata().equal_range("authorization");
  for (auto it = range.first; it != range.second; ++it)
    authorization.emplace_back(it->second.data(), it->second.size());
  Error err = Decide(subject, authorization, identity);
  if (failures_) {
    if (!err) {
      failures_->Succeeded(address);
    } else {
      failures_->Failed(address, err.status() ? err.status()->message : err.Text(), !authorization.empty());
    }
  }
  return err;
}

}  // namespace rpa::gateway
