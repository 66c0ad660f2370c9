#pragma once
// gRPC metadata: a map from key to the key's values in order. Keys are kept
// exactly as they came (no case folding).

#include <map>
#include <string>
#include <vector>

namespace rpa::rpc {

using Metadata = std::map<std::string, std::vector<std::string>>;

// A new map in which each key has the values of `a` followed by those of `b`.
Metadata Merge(const Metadata& a, const Metadata& b);

}  // namespace rpa::rpc
