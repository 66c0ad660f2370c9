#pragma once
// The Gateway service on the operator listener: ListRobots answers from the
// registry a page at a time (ordered by machine id, optionally only robots
// whose machine id or name starts with a prefix, with the count of all that
// match); WatchRobots streams one CONNECTED event per robot connected now,
// then SNAPSHOT_DONE, then every change. Each call is authenticated like a
// relayed one and ends with an audit entry. With an operator policy, an
// operator lists and watches only the robots it holds a right on; each
// robot comes with the labels of the gateway's label rules, and a request
// may ask for robots with given labels only.
//
// Threads: gRPC's callback threads; the watch is fed by the registry (see
// registry.h) and writes one event at a time. A watcher that falls more than
// kMaxQueuedEvents behind is ended with RESOURCE_EXHAUSTED rather than
// buffered without bound. A watch counts as one of its operator's open calls
// (--max-calls-per-operator), as a relayed call does.

#include <cstddef>

#include "gateway/access.h"
#include "gateway/call_counts.h"
#include "gateway/hub.h"
#include "gateway/registry.h"
#include "gateway/timestamp.h"
#include "gateway/v1/gateway.grpc.pb.h"

namespace rpa::gateway {

inline constexpr size_t kMaxQueuedEvents = 1024;
// Robots per ListRobots page when the caller asks for none, and at most.
inline constexpr size_t kDefaultPageSize = 1000;
inline constexpr size_t kMaxPageSize = 1000;
// Longest machine id a page token holds, and prefix accepted (machine ids
// are shorter). Tokens are opaque to callers and checked.
inline constexpr size_t kMaxPageToken = 1024;
// A ListRobots page ends before its robots pass this many bytes, well under
// the 4 MiB a gRPC client takes by default.
inline constexpr size_t kMaxPageBytes = size_t{1} << 20;

// The registry's view of a robot as the schema has it.
void ToProto(const RobotInfo& info, robot_pty::gateway::v1::Robot* out);

// ListRobots takes its request as bytes and decodes it itself: a request
// that does not decode is INVALID_ARGUMENT (gRPC's own decoding would answer
// UNIMPLEMENTED, as if the method were not there).
using GatewayCallbackBase = robot_pty::gateway::v1::Gateway::WithRawCallbackMethod_ListRobots<
    robot_pty::gateway::v1::Gateway::WithCallbackMethod_WatchRobots<
        robot_pty::gateway::v1::Gateway::WithCallbackMethod_ListAttachments<robot_pty::gateway::v1::Gateway::Service>>>;

class GatewayService final : public GatewayCallbackBase {
 public:
  // Both must outlive the server the service is registered on.
  GatewayService(Registry& registry, const OperatorAuth& auth) : registry_(registry), auth_(auth) {}

  grpc::ServerUnaryReactor* ListRobots(grpc::CallbackServerContext* ctx, const grpc::ByteBuffer* request,
                                       grpc::ByteBuffer* response) override;
  grpc::ServerWriteReactor<robot_pty::gateway::v1::RobotEvent>* WatchRobots(
      grpc::CallbackServerContext* ctx, const robot_pty::gateway::v1::WatchRobotsRequest* request) override;
  // In hub_service.cc: who is attached to a robot's sessions (from `hubs`).
  grpc::ServerUnaryReactor* ListAttachments(grpc::CallbackServerContext* ctx,
                                            const robot_pty::gateway::v1::ListAttachmentsRequest* request,
                                            robot_pty::gateway::v1::ListAttachmentsResponse* response) override;
  void SetHubs(const Hubs* hubs) { hubs_ = hubs; }
  // Each watch counts as one of its operator's open calls (with the relay's
  // and the hubs' in `calls`). Set before serving.
  void SetOperatorCalls(std::shared_ptr<OperatorCalls> calls, size_t limit) {
    operator_calls_ = std::move(calls);
    max_calls_per_operator_ = limit;
  }

 private:
  grpc::Status ListPage(const robot_pty::gateway::v1::ListRobotsRequest& request, const std::string& policy_name,
                        robot_pty::gateway::v1::ListRobotsResponse* response) const;

  Registry& registry_;
  const OperatorAuth& auth_;
  const Hubs* hubs_ = nullptr;
  std::shared_ptr<OperatorCalls> operator_calls_;
  size_t max_calls_per_operator_ = 0;
};

}  // namespace rpa::gateway
