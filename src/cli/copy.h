#pragma once
// robot-pty cp: files to and from a robot through its terminal (RemoteShell).
//
// Download: the robot sends the file's mode and size, its bytes as they are
// and the SHA-256 of those bytes; the client writes a temporary file next
// to the destination, compares the hash, sets the mode and renames it.
// Upload: the robot makes a temporary file next to the destination; the
// client sends the bytes as input chunks, hashing them as it goes; the robot
// reports the SHA-256 of what it received, and keeps the file (mode set,
// renamed) only when the client, having compared, says so. An interrupted
// copy leaves nothing under the destination name on either side. The
// robot's side and its answers: copy_protocol.h.
//
// Runs on robot-pty's main thread; a thread of its own watches the signals
// and cancels the session's attach (Canceller).

#include <string>

#include "cli/copy_protocol.h"
#include "cli/gateway_client.h"
#include "cli/options.h"

namespace rpa::cli {

struct CopyEndpoint {
  std::string robot;  // empty: a local path
  std::string path;
};

// "ROBOT:PATH" (a ':' before any '/') or a local path. A path with a ':'
// can be written ./a:b.
CopyEndpoint ParseCopyEndpoint(const std::string& arg);

int RunCopy(GatewayClient& client, const Options& o);

}  // namespace rpa::cli
