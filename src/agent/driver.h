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
// The robot's own certificate and key: presented to the server when both
// exist, read afresh on every pass.
inline constexpr const char* kRobotCertPath = "/etc/robot-pty/robot.crt";
inline constexpr const char* kRobotKeyPath = "/etc/robot-pty/robot.key";
// The version of robot_pty.PtyService announced in the `services` metadata.
inline constexpr const char* kPtyServiceVersion = "20240116140232";

// Reads a PEM bundle and returns only its parsable certificates, re-encoded
// as PEM; "credentials: failed to append certificates" when there is none.
rpc::Error LoadRootCertificates(const std::string& path, std::string* pem);

// The robot's client certificate (PEM, the certificate first, then any
// intermediates) and its private key (PEM). Neither file there: no error and
// both outputs empty (no certificate is presented). Both there: they must
// read, parse and belong together. Only one there, or a failure: an error
// that names the file; the key's content is never part of it.
rpc::Error LoadRobotCertificate(const std::string& certPath, const std::string& keyPath, std::string* certPem,
                                std::string* keyPem);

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
