// Fuzz target for the tunnel's wire codec on its own: any sequence of
// envelope, more-data and close steps into a message assembler (with the
// serving side's options or the calling side's), and any message through
// the chunker and back.
//
// Properties checked beyond crashes and leaks:
//   - every message the assembler completes has exactly the size its
//     envelope announced and is the concatenation of the data given;
//   - after a fault nothing is under way, and the fault has a text;
//   - a step is refused exactly when the frames break the protocol (a
//     reference model of the rules decides independently);
//   - chunks of any message are at most kChunkSize bytes, all but the last
//     full, and join back to the message.
//
// Input: one byte picks the options, then steps of one byte each: 0 an
// envelope (signed 32-bit size folded into a small range, then a record of
// data), 1 more data (a record), 2 close, 3 chunk a record.

#include <cstdint>
#include <map>
#include <string>

#include "fuzz_input.h"
#include "tunnelwire/wire.h"

namespace tw = rpa::tunnelwire;

namespace {

constexpr std::size_t kMax = 40000;

int32_t FoldSize(uint16_t raw) {
  // Mostly small sizes that data can reach, some negative, some past the limit.
  if (raw >= 0xff00) return -static_cast<int32_t>(raw - 0xff00);
  if (raw >= 0xfe00) return static_cast<int32_t>(kMax) + (raw - 0xfe00);
  return raw;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rpa::fuzz::Input in(data, size);
  const bool client = in.U8() & 1;
  tw::Assembler::Options opts;
  if (client) opts = {.noun = "response", .max_size = kMax, .negative_size_fault = true};
  tw::Assembler a(opts);

  // The reference model.
  bool assembling = false;
  int64_t expected = 0;
  std::string partial;

  while (!in.empty()) {
    const uint8_t op = in.U8() % 4;
    tw::Assembler::Step step = tw::Assembler::Step::kMore;
    bool wantFault = false;
    bool wantMessage = false;
    switch (op) {
      case 0: {
        const int32_t sz = FoldSize(in.U16());
        std::string bytes(in.Record());
        const std::string given = bytes;
        if (assembling) {
          wantFault = true;
        } else if (sz < 0 && client) {
          wantFault = true;
        } else if (sz > 0 && static_cast<std::size_t>(sz) > opts.max_size) {
          wantFault = true;
        } else if (static_cast<int64_t>(given.size()) > sz) {
          wantFault = true;
        } else {
          assembling = true;
          expected = sz;
          partial = given;
          wantMessage = static_cast<int64_t>(partial.size()) == expected;
        }
        step = a.Envelope(sz, &bytes);
        break;
      }
      case 1: {
        const std::string bytes(in.Record());
        if (!assembling || static_cast<int64_t>(partial.size() + bytes.size()) > expected) {
          wantFault = true;
        } else {
          partial += bytes;
          wantMessage = static_cast<int64_t>(partial.size()) == expected;
        }
        step = a.More(bytes);
        break;
      }
      case 2:
        wantFault = assembling;
        step = a.Close();
        break;
      case 3: {
        const std::string msg(in.Record());
        std::string joined;
        const std::size_t n = tw::ChunkCount(msg.size());
        RPA_FUZZ_CHECK(n >= 1);
        for (std::size_t i = 0; i < n; ++i) {
          const std::string_view c = tw::Chunk(msg, i);
          RPA_FUZZ_CHECK(c.size() <= tw::kChunkSize);
          RPA_FUZZ_CHECK(i + 1 == n || c.size() == tw::kChunkSize, "a short chunk before the last");
          joined += c;
        }
        RPA_FUZZ_CHECK(joined == msg, "chunks do not join back to the message");
        continue;
      }
    }
    if (wantFault) {
      RPA_FUZZ_CHECK(step == tw::Assembler::Step::kFault, "a protocol break was accepted");
      RPA_FUZZ_CHECK(!a.FaultText().empty());
      RPA_FUZZ_CHECK(!a.assembling(), "still assembling after a fault");
      assembling = false;
      partial.clear();
      continue;
    }
    RPA_FUZZ_CHECK(step != tw::Assembler::Step::kFault, "refused: " + a.FaultText());
    if (wantMessage) {
      RPA_FUZZ_CHECK(step == tw::Assembler::Step::kMessage, "a whole message was not completed");
      const std::string got = a.Take();
      RPA_FUZZ_CHECK(got == partial, "the message differs from the data given");
      RPA_FUZZ_CHECK(static_cast<int64_t>(got.size()) == expected);
      assembling = false;
      partial.clear();
    } else {
      RPA_FUZZ_CHECK(step == tw::Assembler::Step::kMore);
      RPA_FUZZ_CHECK(a.assembling() == assembling);
    }
  }
  return 0;
}

namespace {

std::string Op(uint8_t op) { return std::string(1, static_cast<char>(op)); }
std::string Size(uint16_t s) { return std::string{static_cast<char>(s & 0xff), static_cast<char>(s >> 8)}; }

std::map<std::string, std::string> seeds() {
  using rpa::fuzz::MakeRecord;
  return {
      {"whole", Op(0) + Op(0) + Size(3) + MakeRecord("abc") + Op(0) + Size(0) + MakeRecord("")},
      {"chunked", Op(1) + Op(0) + Size(5) + MakeRecord("ab") + Op(1) + MakeRecord("c") + Op(1) + MakeRecord("de")},
      {"faults", Op(1) + Op(1) + MakeRecord("x") + Op(0) + Size(2) + MakeRecord("abc") + Op(0) + Size(0xff01) +
                     MakeRecord("") + Op(0) + Size(9) + MakeRecord("a") + Op(2)},
      {"chunks", Op(0) + Op(3) + MakeRecord(std::string(40000, 'z'))},
  };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rpa::fuzz::Init(seeds);
  return 0;
}
