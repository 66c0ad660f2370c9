// The tunnel's wire codec: chunking, reassembly with its faults, metadata
// and statuses through the wire.

#include "tunnelwire/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tunnelwire/frames.h"

namespace rpa::tunnelwire {
namespace {

std::string Bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

TEST(Chunks, CutAMessageIntoFramesThatJoinBackToIt) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kChunkSize - 1, kChunkSize, kChunkSize + 1, 3 * kChunkSize,
                           3 * kChunkSize + 7}) {
    SCOPED_TRACE(size);
    const std::string msg = Bytes(size);
    const std::size_t n = ChunkCount(size);
    EXPECT_EQ(n, size == 0 ? 1 : (size + kChunkSize - 1) / kChunkSize);
    std::string joined;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string_view c = Chunk(msg, i);
      EXPECT_LE(c.size(), kChunkSize);
      if (i + 1 < n) {
        EXPECT_EQ(c.size(), kChunkSize);
      }
      joined += c;
    }
    EXPECT_EQ(joined, msg);
  }
}

// One step of a stream's frames into an assembler.
struct Frame {
  bool envelope;
  int32_t size;  // envelopes only
  std::string data;
};
Frame Env(int32_t size, std::string data) { return {true, size, std::move(data)}; }
Frame More(std::string data) { return {false, 0, std::move(data)}; }

TEST(Assembler, ReassemblesMessagesAndNamesEachFault) {
  using Step = Assembler::Step;
  struct Case {
    std::string name;
    Assembler::Options opts;
    std::vector<Frame> frames;
    std::vector<std::string> messages;  // completed, in order
    std::string fault;                  // text of the fault the last frame raises, or ""
  };
  const Assembler::Options server{.noun = "request"};
  const Assembler::Options client{.noun = "response", .max_size = 100, .negative_size_fault = true};
  const std::vector<Case> cases = {
      {"one frame", server, {Env(3, "abc")}, {"abc"}, ""},
      {"empty message", server, {Env(0, "")}, {""}, ""},
      {"chunks", server, {Env(5, "ab"), More("c"), More("de")}, {"abcde"}, ""},
      {"two messages", client, {Env(2, "ab"), Env(1, "c")}, {"ab", "c"}, ""},
      {"more than announced in the envelope",
       server,
       {Env(2, "abc")},
       {},
       "received more data than indicated by request message envelope"},
      {"more than announced later",
       client,
       {Env(3, "ab"), More("cd")},
       {},
       "received more data than indicated by response message envelope"},
      {"data without envelope", server, {More("x")}, {}, "never received envelope for request message"},
      {"redundant envelope", client, {Env(10, "ab"), Env(1, "c")}, {}, "received redundant response message envelope"},
      // The serving side compares signed sizes: any data overflows a
      // negative size, even none.
      {"negative size, serving side",
       server,
       {Env(-1, "")},
       {},
       "received more data than indicated by request message envelope"},
      {"negative size, calling side",
       client,
       {Env(-1, "")},
       {},
       "received response message envelope with negative size -1"},
      {"over the limit", client, {Env(101, "x")}, {}, "received message larger than max (101 vs. 100)"},
      {"at the limit", client, {Env(100, Bytes(100))}, {Bytes(100)}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Assembler a(c.opts);
    std::vector<std::string> got;
    Step last = Step::kMore;
    for (const auto& f : c.frames) {
      std::string data = f.data;
      last = f.envelope ? a.Envelope(f.size, &data) : a.More(data);
      if (last == Step::kMessage) got.push_back(a.Take());
      if (last == Step::kFault) break;
    }
    EXPECT_EQ(got, c.messages);
    if (c.fault.empty()) {
      EXPECT_NE(last, Step::kFault) << a.FaultText();
    } else {
      EXPECT_EQ(last, Step::kFault);
      EXPECT_EQ(a.FaultText(), c.fault);
      EXPECT_FALSE(a.assembling());
    }
  }
}

TEST(Assembler, AStreamClosedMidMessageIsTruncated) {
  Assembler a({.noun = "response"});
  EXPECT_EQ(a.Close(), Assembler::Step::kMore);  // nothing under way
  std::string data = "ab";
  EXPECT_EQ(a.Envelope(10, &data), Assembler::Step::kMore);
  EXPECT_TRUE(data.empty());  // taken, not copied
  EXPECT_EQ(a.Close(), Assembler::Step::kFault);
  EXPECT_EQ(a.fault(), Assembler::Fault::kTruncated);
  EXPECT_EQ(a.FaultText(), "stream closed in the middle of a response message");
}

TEST(Wire, MetadataAndStatusRoundTrip) {
  const rpc::Metadata md{{"Key", {"two", "one"}}, {"k", {"x"}}, {"empty", {}}};
  v1::Metadata wire;
  ASSERT_TRUE(wire.ParseFromString(MetadataToWire(md).SerializeAsString()));
  EXPECT_EQ(MetadataFromWire(wire), md);

  // Details travel as the serialized google.rpc.Status that carries them.
  google::rpc::Status withDetails;
  withDetails.set_code(9);
  withDetails.set_message("m");
  withDetails.add_details()->set_type_url("type.googleapis.com/x");
  const rpc::Status st = StatusFromWire(withDetails);
  EXPECT_EQ(st.code, rpc::Code::kFailedPrecondition);
  EXPECT_EQ(st.message, "m");
  ASSERT_NE(st.details, nullptr);
  google::rpc::Status back;
  StatusToWire(st, &back);
  EXPECT_EQ(back.SerializeAsString(), withDetails.SerializeAsString());

  google::rpc::Status plain;
  plain.set_code(2);
  EXPECT_EQ(StatusFromWire(plain).details, nullptr);

  // A code with no name here is carried as it came, shown by its number,
  // and goes back out unchanged.
  for (const int32_t n : {17, 1000, -5}) {
    SCOPED_TRACE(n);
    google::rpc::Status odd;
    odd.set_code(n);
    odd.set_message("odd");
    const rpc::Status got = StatusFromWire(odd);
    EXPECT_EQ(rpc::Error::FromStatus(got).Text(), "rpc error: code = Code(" + std::to_string(n) + ") desc = odd");
    google::rpc::Status out;
    StatusToWire(got, &out);
    EXPECT_EQ(out.code(), n);
  }
}

TEST(Wire, FramesCarryWhatTheyAreGiven) {
  const rpc::Metadata md{{"a", {"1"}}};
  auto ns = NewStreamFrame(3, "/s.S/M", &md);
  EXPECT_EQ(ns.stream_id(), 3);
  EXPECT_EQ(ns.new_stream().method_name(), "/s.S/M");
  EXPECT_EQ(MetadataFromWire(ns.new_stream().request_headers()), md);
  EXPECT_FALSE(NewStreamFrame(3, "/s.S/M").new_stream().has_request_headers());

  // A refusal carries a status and no trailers; a close carries both.
  const rpc::Status st{rpc::Code::kUnimplemented, "nope", nullptr};
  auto refusal = CloseStreamFrame(4, nullptr, &st);
  EXPECT_FALSE(refusal.close_stream().has_response_trailers());
  EXPECT_EQ(refusal.close_stream().status().code(), 12);
  auto ok = testing::Close(4);
  EXPECT_TRUE(ok.close_stream().has_response_trailers());
  EXPECT_FALSE(ok.close_stream().has_status());
  EXPECT_TRUE(ResponseHeadersFrame(5).has_response_headers());
}

}  // namespace
}  // namespace rpa::tunnelwire
