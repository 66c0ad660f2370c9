#pragma once
// Splits a line of robot-pty's tables the documented way: at runs of two or
// more blanks.

#include <string>
#include <vector>

namespace rpa::cli::testing {

inline std::vector<std::string> Columns(const std::string& line) {
  std::vector<std::string> cols;
  size_t i = 0;
  while (i < line.size()) {
    size_t sep = line.find("  ", i);
    if (sep == std::string::npos) sep = line.size();
    cols.push_back(line.substr(i, sep - i));
    i = line.find_first_not_of(' ', sep);
    if (i == std::string::npos) break;
  }
  return cols;
}

}  // namespace rpa::cli::testing
