#pragma once
// Which metadata crosses the gateway, in each direction, and how outside
// text is made safe for a log line.
//
// gRPC C++ aborts the whole process when a metadata value that an HTTP/2
// header cannot carry is added to a call, and a robot's tunnel frames carry
// metadata as proto strings (UTF-8). So every value that comes from outside
// is checked here before it is added anywhere. Pure functions; no locks.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rpc/error.h"
#include "rpc/metadata.h"

namespace rpa::gateway {

// The metadata key that names the robot a call is for.
inline constexpr std::string_view kRobotKey = "robot";
// An attach that carries it ("true") joins the shared session read-only,
// whatever rights its operator holds. For the gateway only.
inline constexpr std::string_view kViewOnlyKey = "view-only";

// Keys the gateways of one fleet add to a call one of them relays to
// another (peer.h): the hop marker (the relaying gateway's address) and the
// operator the call is for. They mean something only on the peer listener,
// whose callers TLS has proven to be gateways of the fleet; an operator's
// call that carries one is refused, and neither ever reaches a robot.
inline constexpr std::string_view kHopKey = "rpa-relayed-by";
inline constexpr std::string_view kRelayedForKey = "rpa-relayed-for";
inline bool IsFleetKey(std::string_view key) { return key.starts_with("rpa-relayed-"); }

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Keys that belong to the transport or to gRPC itself (":path", "grpc-*",
// "content-type", "te", "user-agent", ...): never copied from one call to
// another.
bool IsReservedKey(std::string_view key);

// The operator's request headers as the robot will see them: without
// `robot`, `authorization` and reserved keys. A value that cannot travel
// in the tunnel (a "-bin" value that is not UTF-8) refuses the call with
// INVALID_ARGUMENT naming the key.
rpc::Error RequestHeadersForRobot(const HeaderList& in, rpc::Metadata* out);

// The robot's headers or trailers, as they may be handed to the operator's
// call: reserved keys and anything gRPC would not accept are left out; the
// keys left out are added to `dropped`.
HeaderList ResponseMetadataForOperator(const rpc::Metadata& in, std::vector<std::string>* dropped);

bool IsUtf8(std::string_view text);

// The host part of a gRPC peer address, the party that pacing and limits
// count by: "ipv4:10.1.2.3:40512" -> "ipv4:10.1.2.3",
// "ipv6:[::1]:40512" -> "ipv6:[::1]"; anything else as it is.
std::string PeerHost(std::string_view peer);

// Outside text for a log line: non-printable bytes (and backslashes) as
// \xNN, cut at `max` bytes with "...".
std::string LogSafe(std::string_view text, size_t max = 256);

}  // namespace rpa::gateway
