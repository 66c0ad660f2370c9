#include "rpc/metadata.h"

namespace rpa::rpc {

Metadata Merge(const Metadata& a, const Metadata& b) {
  Metadata out = a;
  for (const auto& [key, values] : b) {
    auto& dst = out[key];
    dst.insert(dst.end(), values.begin(), values.end());
  }
  return out;
}

}  // namespace rpa::rpc
