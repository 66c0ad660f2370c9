#pragma once
// The connection driver: the agent's endless connect-and-serve loop and the
// identity the robot presents on every tunnel.
//
// Runs on the main thread only. Each pass (TunnelServer) dials the configured
// host over TLS, opens one reverse tunnel carrying the identity metadata and
// serves the terminal service and reflection through it until it ends. The
// process-wide PtySession and reflection objects outlive every pass.

#include <string>

#include "conf/conf.h"
#include "rpc/error.h"

namespace rpa::agent {

// The trusted roots: read afresh on every pass.
inline constexpr const char* kCertBundlePath = "/etc/ssl/certs/ca-certificates.crt";
inline constexpr const char* kMachineIDPath = "/etc/machine-id";
// The version of robot_pty.PtyService announced in the `services` metadata.
inline constexpr const char* kPtyServiceVersion = "20240116140232";

// Reads a PEM bundle and returns only its parsable certificates, re-encoded
// as PEM; "credentials: failed to append certificates" when there is none.
rpc::Error LoadRootCertificates(const std::string& path, std::string* pem);

// The machine identifier: the file's content with one trailing newline
// removed; empty text (and an info line "read err : ...") when unreadable.
std::string GetMachineID(const std::string& path = kMachineIDPath);

// Metadata values travel as HTTP/2 header values, which carry only visible
// ASCII and blanks; anything else would make gRPC abort the process.
rpc::Error CheckMetadataValue(const std::string& key, const std::string& value);

// One pass: dial, open the tunnel, serve until it ends. No error when the
// server ended the tunnel in an orderly way.
rpc::Error TunnelServer(const conf::Config& config);

// The program's main loop after start-up; never returns.
[[noreturn]] void Run(const conf::Config& config);

}  // namespace rpa::agent
