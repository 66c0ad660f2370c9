#pragma once
// The log output of the libraries underneath (the gRPC runtime and
// protobuf), kept apart from the system's own lines.
//
// Left alone, both write to standard error: a "Handshake failed ..." line per
// dial attempt while a server's certificate does not verify, say. Under the
// service manager those lines would reach the journal looking like the
// agent's own, unnumbered. Once routed, entries below error level are
// dropped, and the rest go to the journal as debug-priority entries whose
// LOG_SOURCE field names the library (grpc, protobuf), with the library's
// CODE_FILE and CODE_LINE. They never go to standard error, and the journal
// logger's line numbers do not count them. Without a journal they are
// dropped.
//
// Threads: the libraries call the routing function from any thread; it only
// sends one datagram per entry through the client, which is safe to share.

#include "journal/client.h"

namespace rpa::log {

// The journal priority of runtime entries (debug).
inline constexpr int kRuntimePriority = 7;

// Installs the routing for the whole process; call once at start-up, before
// any gRPC or protobuf use. `client` must live as long as the process.
void RouteRuntimeLogs(const journal::JournalClient& client = journal::JournalClient::Default());

}  // namespace rpa::log
