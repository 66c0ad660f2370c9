#pragma once
// Reading the gateway's small settings files (policies, labels, lists,
// certificates): a whole file of at most 1 MiB, or an error naming the path.
// Any thread; no state.

#include <string>

#include "rpc/error.h"

namespace rpa::gateway {

// Reads a small settings file (at most 1 MiB).
rpc::Error ReadSmallFile(const std::string& path, std::string* out);

}  // namespace rpa::gateway
