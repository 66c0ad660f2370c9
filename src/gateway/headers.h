#pragma once
// Which metadata crosses the gateway, in each direction, how much of it a
// call may carry, and how outside text is made safe for a log line.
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

namespace grpc {
class ChannelArguments;
class ServerBuilder;
class ServerContextBase;
}  // namespace grpc

namespace rpa::gateway {

// The robots' methods the gateway itself takes part in: an attach goes
// through the session hubs (hub.h), and a CloseSession that succeeds ends
// the session's hub.
inline constexpr std::string_view kAttachSessionMethod = "/robot_pty.PtyService/AttachSession";
inline constexpr std::string_view kCloseSessionMethod = "/robot_pty.PtyService/CloseSession";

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
// --- How much metadata a call may carry ---
//
// gRPC 1.51's HTTP/2 transport checks each header list it receives against
// one limit per connection, GRPC_ARG_MAX_METADATA_SIZE, which it also
// advertises as SETTINGS_MAX_HEADER_LIST_SIZE (8 KiB unless set; a value
// is clamped to at most 16 MiB). A list over it is a connection error, not
// a stream error: the HPACK decoder stops inside the block, the
// connection's header table can no longer be trusted, and the transport
// closes the connection, without GOAWAY, with every call on it. The limit
// in force is the one the peer has acknowledged: until a peer acknowledges
// the gateway's SETTINGS it is gRPC's initial value, 16 MiB, whatever is
// configured. There is no per-stream limit to set.
//
// So every listener of the gateway (and its channels to other gateways)
// gives the transport that most, kTransportMetadataLimit: nothing under it
// ends a connection, and a client could send as much already by not
// acknowledging. The gateway's own limit, kMaxCallMetadata, is checked
// per call where each call is taken (CheckCallMetadata), and a call over
// it alone is refused with RESOURCE_EXHAUSTED naming the limit. A header
// list over 16 MiB still closes its connection: gRPC 1.51 has no way to
// end only its stream.
inline constexpr int kTransportMetadataLimit = 16 << 20;

// The metadata one call may carry: its keys and values (binary values
// decoded) plus 32 bytes per entry, as HTTP/2 counts a header list, over
// the call's own keys (the transport's pseudo-headers and the keys gRPC
// keeps for itself, such as grpc-timeout and content-type, not counted).
inline constexpr size_t kMaxCallMetadata = 8192;

inline size_t EntrySize(std::string_view key, std::string_view value) { return key.size() + value.size() + 32; }
size_t MetadataSize(const HeaderList& list);
size_t MetadataSize(const rpc::Metadata& metadata);
size_t MetadataSize(const grpc::ServerContextBase& ctx);  // the call's request metadata

// RESOURCE_EXHAUSTED naming the limit when `size` is over kMaxCallMetadata;
// `what` says whose metadata ("" for the caller's own).
rpc::Error CheckMetadataSize(size_t size, std::string_view what = {});
inline rpc::Error CheckCallMetadata(const grpc::ServerContextBase& ctx) { return CheckMetadataSize(MetadataSize(ctx)); }

// The transport's limit (above) for a listener and for a channel.
void ApplyTransportMetadataLimit(grpc::ServerBuilder& builder);
void ApplyTransportMetadataLimit(grpc::ChannelArguments& args);

// Outside text for a log line: non-printable bytes (and backslashes) as
// \xNN, cut at `max` bytes with "...".
std::string LogSafe(std::string_view text, size_t max = 256);

}  // namespace rpa::gateway
