#pragma once
// Reading a fuzz input as a sequence of small records, shared by the fuzz
// targets. Reads past the end give zeros and empty strings, so every input
// decodes to something and a run always ends.

#include <google/protobuf/stubs/logging.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace rpa::fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  bool empty() const { return rest_.empty(); }
  size_t size() const { return rest_.size(); }

  uint8_t U8() {
    if (rest_.empty()) return 0;
    auto v = static_cast<uint8_t>(rest_[0]);
    rest_.remove_prefix(1);
    return v;
  }
  // Little-endian.
  uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
  std::string_view Bytes(size_t n) {
    n = std::min(n, rest_.size());
    std::string_view out = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return out;
  }
  // A record: a 16-bit length, then that many bytes (fewer at the end).
  std::string_view Record() { return Bytes(U16()); }
  std::string_view Rest() { return Bytes(rest_.size()); }

 private:
  std::string_view rest_;
};

// Writes a record as Input::Record reads it (for the seed generator).
inline std::string MakeRecord(std::string_view bytes) {
  std::string out;
  out += static_cast<char>(bytes.size() & 0xff);
  out += static_cast<char>((bytes.size() >> 8) & 0xff);
  out += bytes;
  return out;
}

// A broken property: report it and abort, which libFuzzer records as a
// crash with the input that caused it.
[[noreturn]] inline void Fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "FUZZ PROPERTY BROKEN: %s %s\n", what, detail.c_str());
  std::abort();
}
#define RPA_FUZZ_CHECK(cond, ...)                         \
  do {                                                    \
    if (!(cond)) ::rpa::fuzz::Fail(#cond, ##__VA_ARGS__); \
  } while (0)

// Waits for a condition that has no notification of its own, with a
// deadline well below libFuzzer's -timeout, so a hang reports as a broken
// property naming what never happened.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds deadline = std::chrono::milliseconds(5000)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

// Start-up of every target: protobuf's complaints about the malformed input
// it is fed are expected and would drown libFuzzer's output. With
// RPA_FUZZ_SEEDS=<dir> in the environment the target instead writes its
// seed corpus into <dir> (one file per seed, named after it) and exits.
template <typename Seeds>
void Init(Seeds seeds) {
  google::protobuf::SetLogHandler(nullptr);
  const char* dir = std::getenv("RPA_FUZZ_SEEDS");
  if (!dir) return;
  for (const auto& [name, bytes] : seeds()) {
    std::ofstream(std::string(dir) + "/" + name, std::ios::binary) << bytes;
  }
  std::exit(0);
}

}  // namespace rpa::fuzz
