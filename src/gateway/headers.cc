#include "gateway/headers.h"

#include <grpcpp/grpcpp.h>

#include <array>

#include "sys/metadata.h"

namespace rpa::gateway {
bool IsUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::array<uint32_t, 5> kMin{0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

bool IsReservedKey(std::string_view key) {
  if (key.empty() || key.front() == ':' || key.starts_with("grpc-")) return true;
  static constexpr std::array<std::string_view, 10> kReserved{
      "content-type",      "te",      "user-agent",    "host", "connection", "keep-alive", "proxy-connection",
      "transfer-encoding", "upgrade", "content-length"};
  for (auto r : kReserved) {
    if (key == r) return true;
  }
  return false;
}

rpc::Error RequestHeadersForRobot(const HeaderList& in, rpc::Metadata* out) {
  out->clear();
  for (const auto& [key, value] : in) {
    if (key == kRobotKey || key == kViewOnlyKey || key == "authorization" || IsReservedKey(key)) continue;
    if (!IsUtf8(value) || !sys::IsLegalMetadataKey(key)) {
      return rpc::Error::FromStatus(rpc::Code::kInvalidArgument,
                                    "metadata \"" + LogSafe(key, 64) + "\" cannot be carried to the robot (not UTF-8)");
    }
    (*out)[key].push_back(value);
  }
  return {};
}

HeaderList ResponseMetadataForOperator(const rpc::Metadata& in, std::vector<std::string>* dropped) {
  HeaderList out;
  for (const auto& [key, values] : in) {
    if (IsReservedKey(key) || !sys::IsLegalMetadataKey(key)) {
      if (dropped) dropped->push_back(key);
      continue;
    }
    bool dropped_one = false;
    for (const auto& v : values) {
      if (sys::IsLegalMetadataValue(key, v)) {
        out.emplace_back(key, v);
      } else {
        dropped_one = true;
      }
    }
    if (dropped_one && dropped) dropped->push_back(key);
  }
  return out;
}

size_t MetadataSize(const HeaderList& list) {
  size_t n = 0;
  for (const auto& [key, value] : list) n += EntrySize(key, value);
  return n;
}

size_t MetadataSize(const rpc::Metadata& metadata) {
  size_t n = 0;
  for (const auto& [key, values] : metadata) {
    for (const auto& v : values) n += EntrySize(key, v);
  }
  return n;
}

size_t MetadataSize(const grpc::ServerContextBase& ctx) {
  size_t n = 0;
  for (const auto& [k, v] : ctx.client_metadata()) n += EntrySize({k.data(), k.size()}, {v.data(), v.size()});
  return n;
}

rpc::Error CheckMetadataSize(size_t size, std::string_view what) {
  if (size <= kMaxCallMetadata) return {};
  return rpc::Error::FromStatus(rpc::Code::kResourceExhausted,
                                (what.empty() ? std::string("the call's metadata") : std::string(what)) + " is " +
                                    std::to_string(size) + " bytes, over the gateway's limit of " +
                                    std::to_string(kMaxCallMetadata) +
                                    " bytes of metadata per call (keys and values, plus 32 bytes per entry)");
}

void ApplyTransportMetadataLimit(grpc::ServerBuilder& builder) {
  builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, kTransportMetadataLimit);
}

void ApplyTransportMetadataLimit(grpc::ChannelArguments& args) {
  args.SetInt(GRPC_ARG_MAX_METADATA_SIZE, kTransportMetadataLimit);
}

std::string LogSafe(std::string_view text, size_t max) {
  std::string out;
  const bool cut = text.size() > max;
  if (cut) text = text.substr(0, max);
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  if (cut) out += "...";
  return out;
}

std::string PeerHost(std::string_view peer) {
  const size_t colon = peer.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == peer.size()) return std::string(peer);
  for (char c : peer.substr(colon + 1)) {
    if (c < '0' || c > '9') return std::string(peer);
  }
  return std::string(peer.substr(0, colon));
}

}  // namespace rpa::gateway
