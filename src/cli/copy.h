#pragma once
// robot-pty cp: files to and from a robot through its terminal (RemoteShell).
//
// Download: the robot's shell sends "F <mode> <size>\n", the file's bytes
// as they are (the terminal is raw: every byte passes unchanged) and the
// SHA-256 of the file; the client writes a temporary file next to the
// destination, compares the hash, sets the mode and renames it.
// Upload: the robot's shell makes a temporary file next to the destination
// and says "G\n"; the client sends the bytes as input chunks; the robot
// compares the SHA-256 the client computed beforehand, sets the mode and
// renames it ("K\n"). Failures come back as "E <text>\n". An interrupted
// copy leaves nothing under the destination name on either side.

#include <string>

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

// The word for the robot's shell that names `path` ("~/x" from its home).
std::string RemotePathWord(const std::string& path);

// A name from the robot's listing of a tree (cp -r) that stays inside the
// destination: relative, no empty, "." or ".." components.
bool SafeListedName(const std::string& rel);

// The last component of a path ("" for "/").
std::string BaseName(const std::string& path);

int RunCopy(GatewayClient& client, const Options& o);

}  // namespace rpa::cli
