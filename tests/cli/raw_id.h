#pragma once
// A session id's raw bytes from its 32 hex digits, as the robot sends them.

#include <string>

namespace rpa::cli::testing {

inline std::string RawId(const std::string& hex32) {
  std::string out;
  for (size_t i = 0; i < hex32.size(); i += 2) out += static_cast<char>(std::stoi(hex32.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace rpa::cli::testing
