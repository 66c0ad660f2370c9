#include "grpctunnel/tunnel_testing.h"

#include <google/rpc/status.pb.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace rpa::grpctunnel::testing {

std::string Encode(const std::string& value) {
  google::protobuf::BytesValue v;
  v.set_value(value);
  return v.SerializeAsString();
}

v1::ClientToServer ReqValue(int64_t id, const std::string& value) {
  std::string data = Encode(value);
  return Req(id, static_cast<int32_t>(data.size()), data);
}

std::string ValueOfEncodedSize(size_t encodedSize) {
  if (encodedSize == 0) return "";
  // tag (1 byte) + varint length + payload
  for (size_t n = encodedSize; n > 0; --n) {
    if (Encode(std::string(n, 'v')).size() == encodedSize) return std::string(n, 'v');
  }
  throw std::logic_error("no value of that encoded size");
}

std::string DescribeMetadata(const v1::Metadata& md) {
  std::vector<std::string> keys;
  for (const auto& [k, _] : md.md()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  std::string out = "{";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ";";
    out += keys[i] + "=";
    const auto& vals = md.md().at(keys[i]).val();
    for (int j = 0; j < vals.size(); ++j) out += (j ? "," : "") + vals[j];
  }
  return out + "}";
}

std::string Describe(const v1::ServerToClient& f) {
  switch (f.frame_case()) {
    case v1::ServerToClient::kResponseHeaders:
      return "headers" + DescribeMetadata(f.response_headers());
    case v1::ServerToClient::kResponseMessage: {
      const auto& m = f.response_message();
      std::string out = "message size=" + std::to_string(m.size());
      google::protobuf::BytesValue v;
      if (m.size() <= 64 && static_cast<int64_t>(m.data().size()) == m.size() && v.ParseFromString(m.data())) {
        return out + " \"" + v.value() + "\"";
      }
      return out + " len=" + std::to_string(m.data().size());
    }
    case v1::ServerToClient::kMoreResponseData:
      return "more len=" + std::to_string(f.more_response_data().size());
    case v1::ServerToClient::kCloseStream: {
      const auto& c = f.close_stream();
      std::string out = "close";
      if (c.has_status()) {
        out += " code=" + std::to_string(c.status().code()) + " \"" + c.status().message() + "\"";
      } else {
        out += " ok";
      }
      if (c.has_response_trailers()) out += " trailers" + DescribeMetadata(c.response_trailers());
      return out;
    }
    case v1::ServerToClient::FRAME_NOT_SET:
      break;
  }
  return "<empty>";
}

// ---- FakeTunnel

rpc::Error FakeTunnel::Recv(v1::ClientToServer* frame) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !in_.empty() || end_; });
  if (in_.empty()) return *end_;
  *frame = std::move(in_.front());
  in_.pop_front();
  ++taken_;
  cv_.notify_all();
  return {};
}

rpc::Error FakeTunnel::Send(const v1::ServerToClient& frame) {
  std::lock_guard lock(mu_);
  out_.push_back(frame);
  closes_ += frame.has_close_stream();
  cv_.notify_all();
  return sendErr_;
}

void FakeTunnel::Push(const v1::ClientToServer& f) {
  std::lock_guard lock(mu_);
  in_.push_back(f);
  cv_.notify_all();
}

void FakeTunnel::Push(const std::vector<v1::ClientToServer>& fs) {
  std::lock_guard lock(mu_);
  in_.insert(in_.end(), fs.begin(), fs.end());
  cv_.notify_all();
}

void FakeTunnel::End(rpc::Error err) {
  std::lock_guard lock(mu_);
  if (!end_) end_ = std::move(err);
  cv_.notify_all();
}

void FakeTunnel::FailSends(rpc::Error err) {
  std::lock_guard lock(mu_);
  sendErr_ = std::move(err);
}

size_t FakeTunnel::Taken() {
  std::lock_guard lock(mu_);
  return taken_;
}

std::vector<v1::ServerToClient> FakeTunnel::Sent() {
  std::lock_guard lock(mu_);
  return out_;
}

std::vector<std::string> FakeTunnel::Described(int64_t id) {
  std::vector<std::string> out;
  for (const auto& f : Sent()) {
    if (f.stream_id() == id) out.push_back(Describe(f));
  }
  return out;
}

bool FakeTunnel::WaitFor(const std::function<bool(const std::vector<v1::ServerToClient>&)>& pred) {
  std::unique_lock lock(mu_);
  return WaitUntil(cv_, lock, [&] { return pred(out_); });
}

bool FakeTunnel::WaitTaken(size_t n) {
  std::unique_lock lock(mu_);
  return WaitUntil(cv_, lock, [&] { return taken_ >= n; });
}

bool FakeTunnel::WaitCloses(size_t n) {
  std::unique_lock lock(mu_);
  return WaitUntil(cv_, lock, [&] { return closes_ >= n; });
}

std::optional<std::vector<std::string>> FakeTunnel::WaitClosed(int64_t id, size_t closes) {
  bool ok = WaitFor([&](const std::vector<v1::ServerToClient>& out) {
    return static_cast<size_t>(std::count_if(out.begin(), out.end(), [&](const v1::ServerToClient& f) {
             return f.stream_id() == id && f.has_close_stream();
           })) >= closes;
  });
  if (!ok) return std::nullopt;
  return Described(id);
}

// ---- TestService

void TestService::Note(std::string note) {
  std::lock_guard lock(mu_);
  notes_.push_back(std::move(note));
  cv_.notify_all();
}

std::vector<std::string> TestService::Notes() {
  std::lock_guard lock(mu_);
  return notes_;
}

bool TestService::WaitNote(const std::string& note) {
  std::unique_lock lock(mu_);
  return WaitUntil(cv_, lock, [&] { return std::find(notes_.begin(), notes_.end(), note) != notes_.end(); });
}

void TestService::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

bool TestService::WaitReleased() {
  std::unique_lock lock(mu_);
  return WaitUntil(cv_, lock, [&] { return released_; });
}

namespace {

using google::protobuf::BytesValue;

TestService* Svc(void* impl) { return static_cast<TestService*>(impl); }

rpc::UnaryResult Respond(const std::string& value) {
  auto r = std::make_unique<BytesValue>();
  r->set_value(value);
  return {std::move(r), {}};
}

std::string JoinValues(const rpc::Metadata* md, const std::string& key) {
  if (!md || !md->contains(key)) return "-";
  std::string out;
  for (const auto& v : md->at(key)) out += (out.empty() ? "" : ",") + v;
  return out;
}

rpc::ServiceDesc MakeDesc() {
  rpc::ServiceDesc d;
  d.service_name = "test.Tunnel";
  d.handler_type = "test.TunnelServer";
  d.metadata = "test/tunnel.proto";
  auto unary = [&](std::string name, rpc::UnaryHandler h) { d.methods.push_back({std::move(name), std::move(h)}); };
  auto stream = [&](std::string name, bool server, bool client, rpc::StreamHandler h) {
    d.streams.push_back({std::move(name), std::move(h), server, client});
  };

  unary("Echo", [](void*, const rpc::ContextPtr&, const rpc::DecodeFunc& decode) -> rpc::UnaryResult {
    BytesValue req;
    if (rpc::Error err = decode(&req)) return {nullptr, err};
    return Respond(req.value());
  });
  unary("Fail", [](void*, const rpc::ContextPtr&, const rpc::DecodeFunc& decode) -> rpc::UnaryResult {
    BytesValue req;
    if (rpc::Error err = decode(&req)) return {nullptr, err};
    return {nullptr, rpc::Error::Plain("it broke")};
  });
  unary("Status", [](void*, const rpc::ContextPtr&, const rpc::DecodeFunc& decode) -> rpc::UnaryResult {
    BytesValue req;
    if (rpc::Error err = decode(&req)) return {nullptr, err};
    google::rpc::Status carried;
    carried.add_details()->set_type_url("type.googleapis.com/google.protobuf.BytesValue");
    return {nullptr,
            rpc::Error::FromStatus(rpc::Status{rpc::Code::kFailedPrecondition, "not now",
                                               std::make_shared<const std::string>(carried.SerializeAsString())})};
  });
  unary("Panic", [](void*, const rpc::ContextPtr&, const rpc::DecodeFunc& decode) -> rpc::UnaryResult {
    BytesValue req;
    (void)decode(&req);
    throw std::runtime_error("boom");
  });
  unary("Nil", [](void*, const rpc::ContextPtr&, const rpc::DecodeFunc& decode) -> rpc::UnaryResult {
    BytesValue req;
    if (rpc::Error err = decode(&req)) return {nullptr, err};
    return {nullptr, {}};
  });
  // Sets headers and trailers through the call's transport stream and
  // answers with what the context carries.
  unary("Meta", [](void*, const rpc::ContextPtr& ctx, const rpc::DecodeFunc& decode) -> rpc::UnaryResult {
    BytesValue req;
    if (rpc::Error err = decode(&req)) return {nullptr, err};
    rpc::ServerTransportStream* ts = ctx->TransportStream();
    if (!ts) return {nullptr, rpc::Error::Plain("no transport stream")};
    (void)ts->SetHeader({{"a", {"1"}}});
    (void)ts->SetHeader({{"a", {"2"}}, {"b", {"x"}}});
    (void)ts->SetTrailer({{"t", {"1"}}});
    (void)ts->SetTrailer({{"t", {"2"}}});
    return Respond(ts->Method() + " in=" + JoinValues(ctx->IncomingMetadata(), "K") +
                   " tun=" + JoinValues(ctx->TunnelMetadata(), "robot"));
  });
  // Notes how its decode ended.
  unary("Block", [](void* impl, const rpc::ContextPtr&, const rpc::DecodeFunc& decode) -> rpc::UnaryResult {
    BytesValue req;
    rpc::Error err = decode(&req);
    Svc(impl)->Note("decode: " + (err ? err.Text() : "ok"));
    if (err) return {nullptr, err};
    return Respond(req.value());
  });

  // Request: comma-separated encoded sizes; sends one message of each (a
  // size written "bN" goes with SendMsgBuffered: another follows at once;
  // "w" waits until the test releases the handler).
  stream("Repeat", true, false, [](void* impl, rpc::ServerStream& s) -> rpc::Error {
    BytesValue req;
    if (rpc::Error err = s.RecvMsg(&req)) return err;
    std::stringstream in(req.value());
    std::string item;
    while (std::getline(in, item, ',')) {
      if (item == "w") {
        if (!Svc(impl)->WaitReleased()) return rpc::Error::Plain("not released");
        continue;
      }
      const bool buffered = item.starts_with('b');
      BytesValue out;
      out.set_value(ValueOfEncodedSize(std::stoul(item.substr(buffered ? 1 : 0))));
      if (rpc::Error err = buffered ? s.SendMsgBuffered(out) : s.SendMsg(out)) return err;
    }
    return {};
  });
  // Counts the requests, then answers twice (the second must fail).
  stream("Collect", false, true, [](void* impl, rpc::ServerStream& s) -> rpc::Error {
    int n = 0;
    for (BytesValue req; !s.RecvMsg(&req);) ++n;
    BytesValue out;
    out.set_value(std::to_string(n));
    if (rpc::Error err = s.SendMsg(out)) return err;
    rpc::Error second = s.SendMsg(out);
    Svc(impl)->Note("second: " + second.Text());
    return second;
  });
  stream("Chat", true, true, [](void*, rpc::ServerStream& s) -> rpc::Error {
    for (;;) {
      BytesValue req;
      rpc::Error err = s.RecvMsg(&req);
      if (err.IsEof()) return {};
      if (err) return err;
      if (rpc::Error e = s.SendMsg(req)) return e;
    }
  });
  stream("Headers", true, true, [](void* impl, rpc::ServerStream& s) -> rpc::Error {
    (void)s.SetHeader({{"h", {"1"}}});
    (void)s.SendHeader({{"h", {"2"}}, {"g", {"3"}}});
    Svc(impl)->Note("set after send: " + s.SetHeader({{"late", {"x"}}}).Text());
    Svc(impl)->Note("send after send: " + s.SendHeader({{"late", {"x"}}}).Text());
    s.SetTrailer({{"t", {"1"}}});
    BytesValue out;
    out.set_value("body");
    (void)s.SendMsg(out);
    s.SetTrailer({{"t", {"2"}}, {"u", {"3"}}});
    return {};
  });
  // Waits for the test, then acts as a handler whose call was cancelled:
  // reads, sets a trailer, sends.
  stream("Gate", true, true, [](void* impl, rpc::ServerStream& s) -> rpc::Error {
    TestService* svc = Svc(impl);
    svc->Note("gate: waiting");
    if (!svc->WaitReleased()) return rpc::Error::Plain("never released");
    for (int i = 0; i < 2; ++i) {
      BytesValue req;
      rpc::Error err = s.RecvMsg(&req);
      svc->Note("recv: " + (err ? err.Text() : req.value()));
    }
    svc->Note("trailer: " + s.Context()->TransportStream()->SetTrailer({{"late", {"x"}}}).Text());
    BytesValue out;
    out.set_value("late");
    rpc::Error err = s.SendMsg(out);
    svc->Note("send: " + (err ? err.Text() : "ok"));
    return rpc::Error::Plain("late error");
  });
  // Returns at once, leaving a task that still uses the stream: it keeps
  // the stream alive with Retain and reads after the call has finished.
  stream("Spawn", true, true, [](void* impl, rpc::ServerStream& s) -> rpc::Error {
    std::thread([svc = Svc(impl), keep = s.Retain(), &s] {
      svc->WaitReleased();
      BytesValue req;
      rpc::Error err = s.RecvMsg(&req);
      svc->Note("spawned recv: " + (err ? err.Text() : req.value()) + (keep ? "" : " (not retained)"));
    }).detach();
    return {};
  });
  // Never reads; returns when released.
  // Takes values starting with "d" on the direct path (noting "d:VALUE"),
  // the rest through RecvMsg ("r:VALUE"); "end" ends it with a message
  // that lists every note of the call in the order taken.
  stream("Direct", true, true, [](void*, rpc::ServerStream& s) -> rpc::Error {
    auto seen = std::make_shared<std::vector<std::string>>();
    auto mu = std::make_shared<std::mutex>();
    s.SetDirectReceiver([seen, mu](std::string& message) {
      BytesValue v;
      if (!v.ParseFromString(message) || !v.value().starts_with('d')) return false;
      std::lock_guard lock(*mu);
      seen->push_back("d:" + v.value());
      return true;
    });
    for (;;) {
      BytesValue req;
      if (rpc::Error err = s.RecvMsg(&req)) return err;
      if (req.value() != "end") {
        std::lock_guard lock(*mu);
        seen->push_back("r:" + req.value());
        continue;
      }
      s.SetDirectReceiver(nullptr);
      std::string all;
      for (const auto& n : *seen) all += (all.empty() ? "" : ",") + n;
      BytesValue out;
      out.set_value(all);
      return s.SendMsg(out);
    }
  });
  stream("Sink", true, true, [](void* impl, rpc::ServerStream&) -> rpc::Error {
    Svc(impl)->Note("sink: waiting");
    Svc(impl)->WaitReleased();
    return {};
  });
  return d;
}

}  // namespace

const rpc::ServiceDesc& TestService::Desc() {
  static const rpc::ServiceDesc desc = MakeDesc();
  return desc;
}

}  // namespace rpa::grpctunnel::testing
