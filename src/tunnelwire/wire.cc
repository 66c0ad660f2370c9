#include "tunnelwire/wire.h"

#include <utility>

namespace rpa::tunnelwire {

// ---- Assembler

Assembler::Step Assembler::Fail(Fault f, int64_t size) {
  fault_ = f;
  fault_size_ = size;
  Reset();
  return Step::kFault;
}

Assembler::Step Assembler::Check() {
  const auto have = static_cast<int64_t>(partial_.size());
  if (have > expected_) return Fail(Fault::kOverflow);
  if (have < expected_) return Step::kMore;
  assembling_ = false;
  ready_ = true;
  return Step::kMessage;
}

Assembler::Step Assembler::Envelope(int32_t size, std::string* data) {
  if (assembling_) return Fail(Fault::kRedundantEnvelope);
  if (size < 0 && options_.negative_size_fault) return Fail(Fault::kNegativeSize, size);
  if (size > 0 && static_cast<std::size_t>(size) > options_.max_size) return Fail(Fault::kTooLarge, size);
  assembling_ = true;
  ready_ = false;
  expected_ = size;
  partial_.clear();
  partial_.swap(*data);
  return Check();
}

Assembler::Step Assembler::More(std::string_view data) {
  if (!assembling_) return Fail(Fault::kNoEnvelope);
  // Checked before appending: an overflowing frame costs no memory.
  if (static_cast<int64_t>(data.size()) > expected_ - static_cast<int64_t>(partial_.size())) {
    return Fail(Fault::kOverflow);
  }
  partial_.append(data);
  return Check();
}

Assembler::Step Assembler::Close() {
  if (assembling_) return Fail(Fault::kTruncated);
  return Step::kMore;
}

std::string Assembler::Take() {
  std::string out;
  if (ready_) out.swap(partial_);
  ready_ = false;
  return out;
}

void Assembler::Reset() {
  assembling_ = false;
  ready_ = false;
  expected_ = 0;
  std::string().swap(partial_);
}

std::string Assembler::FaultText() const {
  const std::string noun(options_.noun);
  switch (fault_) {
    case Fault::kNone:
      return "";
    case Fault::kRedundantEnvelope:
      return "received redundant " + noun + " message envelope";
    case Fault::kNoEnvelope:
      return "never received envelope for " + noun + " message";
    case Fault::kOverflow:
      return "received more data than indicated by " + noun + " message envelope";
    case Fault::kNegativeSize:
      return "received " + noun + " message envelope with negative size " + std::to_string(fault_size_);
    case Fault::kTooLarge:
      return "received message larger than max (" + std::to_string(fault_size_) + " vs. " +
             std::to_string(options_.max_size) + ")";
    case Fault::kTruncated:
      return "stream closed in the middle of a " + noun + " message";
  }
  return "";
}

// ---- metadata and status

v1::Metadata MetadataToWire(const rpc::Metadata& md) {
  v1::Metadata out;
  auto* map = out.mutable_md();
  for (const auto& [key, values] : md) {
    auto* vals = (*map)[key].mutable_val();
    vals->Reserve(static_cast<int>(values.size()));
    for (const auto& v : values) vals->Add(std::string(v));
  }
  return out;
}

rpc::Metadata MetadataFromWire(const v1::Metadata& md) {
  rpc::Metadata out;
  for (const auto& [key, values] : md.md()) out[key].assign(values.val().begin(), values.val().end());
  return out;
}

void StatusToWire(const rpc::Status& st, google::rpc::Status* out) {
  out->set_code(static_cast<int32_t>(st.code));
  out->set_message(st.message);
  if (st.details && !st.details->empty()) {
    google::rpc::Status carried;
    if (carried.ParseFromString(*st.details)) out->mutable_details()->Swap(carried.mutable_details());
  }
}

rpc::Status StatusFromWire(const google::rpc::Status& st) {
  // Any number is carried, also one outside rpc::Code's names.
  rpc::Status out{static_cast<rpc::Code>(st.code()), st.message(), nullptr};
  if (st.details_size() > 0) out.details = std::make_shared<const std::string>(st.SerializeAsString());
  return out;
}

// ---- frames

v1::ClientToServer NewStreamFrame(int64_t id, std::string_view method, const rpc::Metadata* headers) {
  v1::ClientToServer f;
  f.set_stream_id(id);
  auto* ns = f.mutable_new_stream();
  ns->set_method_name(std::string(method));
  if (headers) *ns->mutable_request_headers() = MetadataToWire(*headers);
  return f;
}

v1::ClientToServer RequestEnvelopeFrame(int64_t id, int32_t size, std::string_view data) {
  v1::ClientToServer f;
  f.set_stream_id(id);
  auto* env = f.mutable_request_message();
  env->set_size(size);
  env->set_data(data.data(), data.size());
  return f;
}

v1::ClientToServer MoreRequestDataFrame(int64_t id, std::string_view data) {
  v1::ClientToServer f;
  f.set_stream_id(id);
  f.set_more_request_data(data.data(), data.size());
  return f;
}

v1::ClientToServer HalfCloseFrame(int64_t id) {
  v1::ClientToServer f;
  f.set_stream_id(id);
  f.mutable_half_close();
  return f;
}

v1::ClientToServer CancelFrame(int64_t id) {
  v1::ClientToServer f;
  f.set_stream_id(id);
  f.mutable_cancel();
  return f;
}

v1::ServerToClient ResponseHeadersFrame(int64_t id, const rpc::Metadata* headers) {
  v1::ServerToClient f;
  f.set_stream_id(id);
  auto* h = f.mutable_response_headers();
  if (headers) *h = MetadataToWire(*headers);
  return f;
}

v1::ServerToClient ResponseEnvelopeFrame(int64_t id, int32_t size, std::string_view data) {
  v1::ServerToClient f;
  f.set_stream_id(id);
  auto* env = f.mutable_response_message();
  env->set_size(size);
  env->set_data(data.data(), data.size());
  return f;
}

v1::ServerToClient MoreResponseDataFrame(int64_t id, std::string_view data) {
  v1::ServerToClient f;
  f.set_stream_id(id);
  f.set_more_response_data(data.data(), data.size());
  return f;
}

v1::ServerToClient CloseStreamFrame(int64_t id, const rpc::Metadata* trailers, const rpc::Status* status) {
  v1::ServerToClient f;
  f.set_stream_id(id);
  auto* close = f.mutable_close_stream();
  if (trailers) *close->mutable_response_trailers() = MetadataToWire(*trailers);
  if (status) StatusToWire(*status, close->mutable_status());
  return f;
}

}  // namespace rpa::tunnelwire
