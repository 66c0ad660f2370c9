#pragma once
// The operator's connection to a gateway: one gRPC channel (plaintext, or TLS
// with the given CA and client certificate), the per-call metadata
// (`authorization: Bearer <token>`, and `robot` for calls that the gateway
// forwards into a robot's tunnel), and the unary calls of robot-pty.
//
// Used from the main thread; NewContext and the stubs are safe from any
// thread (gRPC's own). The token is kept in memory only and never printed.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "cli/options.h"
#include "cloud/robot_pty.grpc.pb.h"
#include "gateway/v1/gateway.grpc.pb.h"
#include "rpc/error.h"

namespace rpa::cli {

// True for a dial target on this machine: localhost, 127.0.0.0/8, ::1, or a
// unix socket. A bearer token may travel in clear text only to those.
bool IsLoopbackTarget(std::string_view target);

// The dial target for --gateway: a host without a port gets the default
// port 9000 ("127.0.0.1" -> "127.0.0.1:9000", "[::1]" -> "[::1]:9000");
// targets with a scheme are left as they are.
std::string WithDefaultPort(const std::string& target);

// Whether the client speaks TLS to the gateway: when --ca, --cert or --key
// is given, and always to a gateway that is not on this machine (with the
// system's trusted roots unless --ca names others), so that a token never
// travels in clear text.
bool GatewayTls(const Options& opts);

// True when gRPC can carry `v` as a metadata value as it is: printable ASCII
// without leading or trailing blanks. gRPC aborts the process on anything
// else, so every value from outside is checked first.
bool ValidMetadataValue(std::string_view v);

// The token in a token file's content: surrounding whitespace dropped;
// empty when it is not a usable token (empty, or not printable ASCII).
std::string TokenFromFile(std::string_view content);

struct WindowSize {
  unsigned rows = 0;
  unsigned cols = 0;
};

class GatewayClient {
 public:
  // Reads the token and certificate files and makes the channel (which
  // connects lazily). Errors name the file or option at fault.
  static rpc::Error Open(const Options& opts, std::unique_ptr<GatewayClient>* out);

  const std::string& Target() const { return target_; }
  // The deadline of unary calls (default 30 s).
  void SetCallTimeout(std::chrono::milliseconds t) { call_timeout_ = t; }

  // A context carrying the operator's credentials and, unless empty, the
  // `robot` metadata. `robot` must pass ValidMetadataValue.
  std::unique_ptr<grpc::ClientContext> NewContext(std::string_view robot, bool withDeadline) const;

  // Failed calls return an error carrying the call's status.
  // Every robot (all pages); `prefix` as the gateway filters; `total` the
  // gateway's count (or the number listed, when it tells none); `labels`:
  // only robots with every one of these labels.
  rpc::Error ListRobots(std::vector<robot_pty::gateway::v1::Robot>* out, const std::string& prefix = "",
                        int* total = nullptr, const std::map<std::string, std::string>& labels = {});
  robot_pty::gateway::v1::Gateway::Stub& Gw() { return *gw_; }
  rpc::Error ListSessions(const std::string& robot, std::vector<robot_pty::Session>* out);
  rpc::Error CreateSession(const std::string& robot, const std::map<std::string, std::string>& env,
                           std::optional<WindowSize> win, std::string* session_id);
  rpc::Error CloseSession(const std::string& robot, const std::string& session_id);
  // Who is attached to the robot's sessions through the gateway.
  rpc::Error ListAttachments(const std::string& robot, robot_pty::gateway::v1::ListAttachmentsResponse* out);

  robot_pty::PtyService::Stub& Pty() { return *pty_; }
  // The channel, for the stubs of other services (enrol_commands.h).
  const std::shared_ptr<grpc::Channel>& Channel() const { return channel_; }

 private:
  std::string target_;
  std::string token_;
  std::chrono::milliseconds call_timeout_ = std::chrono::seconds(30);
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<robot_pty::PtyService::Stub> pty_;
  std::unique_ptr<robot_pty::gateway::v1::Gateway::Stub> gw_;
};

// The error of a finished call; success for an OK status.
rpc::Error StatusError(const grpc::Status& st);

}  // namespace rpa::cli
