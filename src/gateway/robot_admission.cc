#include "gateway/robot_admission.h"

#include <chrono>

#include "gateway/call_counts.h"
#include "gateway/headers.h"
#include "log/log.h"
#include "sys/metadata.h"

namespace rpa::gateway {
namespace {

using rpc::Code;

constexpr size_t kMaxIdentity = 256;
// The services value is listed with the robot: bounded so that a page of
// ListRobots always holds a good number of robots.
constexpr size_t kMaxServices = 8192;

// Printable ASCII; a machine id holds no blank either.
bool Plain(std::string_view s, bool blanks) {
  return sys::IsPrintableAscii(s) && (blanks || s.find(' ') == std::string_view::npos);
}

size_t MetadataBytes(const rpc::Metadata& md) {
  size_t n = 0;
  for (const auto& [k, values] : md) {
    for (const auto& v : values) n += k.size() + v.size();
  }
  return n;
}

// Why the identity a robot presented cannot be registered; "" when it can.
std::string CheckIdentity(const tunnelclient::AcceptedTunnel& t, size_t max_bytes, Code* code) {
  *code = Code::kInvalidArgument;
  if (const size_t n = MetadataBytes(t.ClientMetadata()); n > max_bytes) {
    *code = Code::kResourceExhausted;
    return "limit --max-identity-bytes (" + std::to_string(max_bytes) + ") exceeded: the tunnel's metadata is " +
           std::to_string(n) + " bytes";
  }
  const std::string id = t.Hostname();
  if (id.empty()) return "no hostname metadata (the machine id)";
  if (id.size() > kMaxIdentity || !Plain(id, false)) return "the hostname metadata is not a plain machine id";
  const std::string name = t.Robotname();
  if (name.size() > kMaxIdentity || !Plain(name, true)) return "the robotname metadata is not a plain host name";
  if (!IsUtf8(t.Services())) return "the services metadata is not UTF-8";
  if (const size_t n = t.Services().size(); n > kMaxServices) {
    *code = Code::kResourceExhausted;
    return "the services metadata is " + std::to_string(n) + " bytes, more than " + std::to_string(kMaxServices);
  }
  return "";
}

}  // namespace

std::string Describe(const RobotInfo& r) { return LogSafe(r.machine_id) + " (" + LogSafe(r.name) + ")"; }

std::optional<RobotRefusal> RobotAdmission::Check(const tunnelclient::AcceptedTunnel& tunnel, RobotInfo* out,
                                                  bool* certified) const {
  const std::string peer = tunnel.Peer();
  Code code;
  if (std::string why = CheckIdentity(tunnel, max_identity_bytes_, &code); !why.empty()) {
    return RobotRefusal{code, "refused: " + why, PeerHost(peer), "refused a robot from " + LogSafe(peer) + ": " + why};
  }
  auto activity = std::make_shared<RobotActivity>();
  activity->Heard();
  const SystemTime now = std::chrono::system_clock::now();
  RobotInfo info{tunnel.Hostname(), tunnel.Robotname(), peer, tunnel.Services(), now, now, activity};
  if (allow_ && !allow_->contains(info.machine_id)) {
    return RobotRefusal{Code::kPermissionDenied, "robot " + info.machine_id + " is not allowed on this gateway",
                        info.machine_id,
                        "refused robot " + Describe(info) + " from " + LogSafe(peer) + ": not in the allow-list"};
  }
  *certified = false;
  if (ca_) {
    std::string proven_name;
    std::string why = ca_->Check(tunnel.PeerCertificates(), info.machine_id, &proven_name);
    if (!why.empty()) {
      return RobotRefusal{Code::kPermissionDenied, "refused: " + why, info.machine_id,
                          "refused robot " + Describe(info) + " from " + LogSafe(peer) + ": " + LogSafe(why)};
    }
    *certified = true;
    info.name_proven = !proven_name.empty() && proven_name == info.name;
    if (!proven_name.empty() && proven_name != info.name) {
      // Its host name changed since the certificate was issued: it is let
      // in by its machine id, and the name it says chooses it for no call.
      log::Printf("robot %s: its certificate names it %s; the name it presents proves nothing", Describe(info),
                  LogSafe(proven_name, 128));
    }
  }
  *out = std::move(info);
  return std::nullopt;
}

}  // namespace rpa::gateway
