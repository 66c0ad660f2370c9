// Decoding of every terminal-service request through the real service
// description and method handlers, with a fake implementation in place of
// the session table (no shell is started). The fake applies the real pure
// steps the implementation takes on a request: the session identifier from
// raw bytes, the shell's environment list and the window size.
//
// Input: the first byte picks the method by its index in the description
// (unary methods, then streams); for a unary method the rest is the
// request's bytes; for AttachSession the rest is records (16-bit length,
// then a PtyMsg's bytes), received one by one.
//
// Properties beyond "no crash, no leak":
//   - a request that does not decode never reaches the implementation, and
//     the handler returns the decoding error with no response;
//   - one that decodes reaches it once, as the message the bytes decode to;
//   - what the implementation returns is what the handler returns;
//   - identifiers: exactly 16 bytes are accepted, any other length is
//     refused with "invalid UUID (got N bytes)"; the text form is 36
//     lower-case characters in groups 8-4-4-4-12;
//   - the environment starts with HOME=, keeps one entry per name, the last
//     one given, and refuses NUL bytes;
//   - an attach stream hands over exactly the messages that were sent and
//     then the end of the stream.
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cloud/robot_pty.pb.h"
#include "fuzz_input.h"
#include "robotpty/pty_service.h"
#include "robotpty/pty_start.h"
#include "robotpty/uuid.h"
#include "rpc/context.h"
#include "rpc/error.h"
#include "rpc/service.h"

namespace {

using rpa::fuzz::Fail;

using rpa::robotpty::Reply;
using rpa::rpc::Error;

// Map entries serialize in no fixed order; this form compares.
std::string canonical(const google::protobuf::MessageLite& m) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream raw(&out);
    google::protobuf::io::CodedOutputStream coded(&raw);
    coded.SetSerializationDeterministic(true);
    m.SerializeToCodedStream(&coded);
  }
  return out;
}

void checkSessionID(const std::string& bytes) {
  rpa::robotpty::SessionID id{};
  Error err = rpa::robotpty::SessionIDFromBytes(bytes, &id);
  if (bytes.size() != 16) {
    RPA_FUZZ_CHECK(err.Text() == "invalid UUID (got " + std::to_string(bytes.size()) + " bytes)", err.Text());
    return;
  }
  RPA_FUZZ_CHECK(!err, err.Text());
  RPA_FUZZ_CHECK(rpa::robotpty::SessionIDBytes(id) == bytes);
  const std::string text = rpa::robotpty::SessionIDText(id);
  RPA_FUZZ_CHECK(text.size() == 36, text);
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    RPA_FUZZ_CHECK(dash ? c == '-' : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')), text);
  }
}

void checkEnv(const robot_pty::CreateSessionsRequest& req) {
  std::vector<std::pair<std::string, std::string>> envs(req.envs().begin(), req.envs().end());
  std::vector<std::string> env;
  Error err = rpa::robotpty::BuildShellEnv("/home/fuzz", envs, &env);
  bool nul = false;
  for (const auto& [k, v] : envs) nul |= k.find('\0') != std::string::npos || v.find('\0') != std::string::npos;
  if (nul) {
    RPA_FUZZ_CHECK(err, "a NUL byte reached the environment");
    return;
  }
  RPA_FUZZ_CHECK(!err, err.Text());
  RPA_FUZZ_CHECK(!env.empty() && env.size() <= envs.size() + 1);
  std::set<std::string> names;
  for (const auto& e : env) {
    const std::string name = e.substr(0, e.find('='));
    RPA_FUZZ_CHECK(e.find('=') != std::string::npos, e);
    RPA_FUZZ_CHECK(names.insert(name).second, "name twice: " + name);
  }
  // Each name keeps the last value given for it.
  for (const auto& [k, v] : envs) {
    const std::string name = (k + "=").substr(0, (k + "=").find('='));
    std::string last;
    for (const auto& [k2, v2] : envs) {
      if ((k2 + "=").substr(0, (k2 + "=").find('=')) == name) last = k2 + "=" + v2;
    }
    bool found = false;
    for (const auto& e : env) found |= e == last;
    RPA_FUZZ_CHECK(found, "lost " + last);
  }
  if (!names.contains("HOME")) Fail("no HOME");
  // The agent's HOME comes first unless the caller gave one of its own.
  bool callerHome = false;
  for (const auto& [k, v] : envs) callerHome |= (k + "=").starts_with("HOME=");
  if (!callerHome) RPA_FUZZ_CHECK(env[0] == "HOME=/home/fuzz", env[0]);
}

// Records the calls; answers from the request.
class FakePty final : public rpa::robotpty::PtyServiceServer {
 public:
  int calls = 0;
  std::string lastRequest;  // serialized as received
  std::vector<std::string> attached;

  Error AttachSession(std::shared_ptr<rpa::robotpty::PtyService_AttachSessionServer> stream) override {
    ++calls;
    for (;;) {
      Reply<robot_pty::PtyMsg> r = stream->Recv();
      if (r.err) {
        RPA_FUZZ_CHECK(!r.msg, "a message with an error");
        return r.err.IsEof() ? Error() : r.err;
      }
      RPA_FUZZ_CHECK(r.msg != nullptr);
      const robot_pty::PtyMsg& m = *r.msg;
      attached.push_back(m.SerializeAsString());
      if (m.type() == robot_pty::PtyMsg::ATTACH && m.msg_case() == robot_pty::PtyMsg::kSessionid) {
        checkSessionID(m.sessionid());
      } else if (m.type() == robot_pty::PtyMsg::WINCH && m.has_win()) {
        const winsize ws = rpa::robotpty::MakeWinsize(m.win().rows(), m.win().cols());
        RPA_FUZZ_CHECK(ws.ws_row == (m.win().rows() & 0xffff) && ws.ws_col == (m.win().cols() & 0xffff));
        RPA_FUZZ_CHECK(ws.ws_xpixel == 0 && ws.ws_ypixel == 0);
      } else if (m.type() == robot_pty::PtyMsg::DATA) {
        robot_pty::PtyMsg out;
        out.set_type(robot_pty::PtyMsg::DATA);
        out.set_data(m.data());
        if (Error err = stream->Send(out)) return err;
      }
    }
  }
  Reply<robot_pty::CloseSessionResponse> CloseSession(const rpa::rpc::ContextPtr&,
                                                      const robot_pty::CloseSessionRequest& req) override {
    ++calls;
    lastRequest = canonical(req);
    checkSessionID(req.sessionid());
    if (req.sessionid().size() != 16) return {nullptr, Error::Plain("refused")};
    return {std::make_unique<robot_pty::CloseSessionResponse>(), {}};
  }
  Reply<robot_pty::CreateSessionsResponse> CreateSession(const rpa::rpc::ContextPtr&,
                                                         const robot_pty::CreateSessionsRequest& req) override {
    ++calls;
    lastRequest = canonical(req);
    checkEnv(req);
    if (!req.has_win()) RPA_FUZZ_CHECK(req.win().rows() == 0 && req.win().cols() == 0);
    auto resp = std::make_unique<robot_pty::CreateSessionsResponse>();
    resp->set_sessionid(std::string(16, '\x42'));
    return {std::move(resp), {}};
  }
  Reply<robot_pty::ListSessionsResponse> ListSessions(const rpa::rpc::ContextPtr&,
                                                      const google::protobuf::Empty& req) override {
    ++calls;
    lastRequest = canonical(req);
    return {nullptr, Error::Plain("list refused")};
  }
};

// An attach call's stream in memory: hands out the given messages, then EOF.
class MemStream final : public rpa::rpc::ServerStream {
 public:
  explicit MemStream(std::deque<std::string> in) : in_(std::move(in)) {}
  rpa::rpc::ContextPtr Context() override { return ctx_; }
  Error SetHeader(const rpa::rpc::Metadata&) override { return {}; }
  Error SendHeader(const rpa::rpc::Metadata&) override { return {}; }
  void SetTrailer(const rpa::rpc::Metadata&) override {}
  Error SendMsg(const google::protobuf::MessageLite& msg) override {
    sent.push_back(msg.SerializeAsString());
    return {};
  }
  Error RecvMsg(google::protobuf::MessageLite* msg) override {
    if (in_.empty()) return Error::Eof();
    std::string bytes = std::move(in_.front());
    in_.pop_front();
    if (!msg->ParseFromString(bytes)) return Error::Plain("cannot parse " + msg->GetTypeName());
    return {};
  }
  std::vector<std::string> sent;

 private:
  rpa::rpc::ContextPtr ctx_ = rpa::rpc::Context::Background();
  std::deque<std::string> in_;
};

// The request type a unary method decodes into, for the expectation.
std::unique_ptr<google::protobuf::MessageLite> requestOf(const std::string& method) {
  if (method == "CreateSession") return std::make_unique<robot_pty::CreateSessionsRequest>();
  if (method == "ListSessions") return std::make_unique<google::protobuf::Empty>();
  if (method == "CloseSession") return std::make_unique<robot_pty::CloseSessionRequest>();
  Fail("unknown unary method", method);
}

void fuzzUnary(const rpa::rpc::MethodDesc& m, std::string_view bytes) {
  FakePty impl;
  auto expected = requestOf(m.method_name);
  const bool decodes = expected->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  int decodeCalls = 0;
  rpa::rpc::DecodeFunc decode = [&](google::protobuf::MessageLite* msg) -> Error {
    ++decodeCalls;
    if (!msg->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
      return Error::Plain("cannot parse " + msg->GetTypeName());
    }
    return {};
  };
  rpa::rpc::UnaryResult r =
      m.handler(static_cast<rpa::robotpty::PtyServiceServer*>(&impl), rpa::rpc::Context::Background(), decode);
  RPA_FUZZ_CHECK(decodeCalls == 1, std::to_string(decodeCalls));
  if (!decodes) {
    RPA_FUZZ_CHECK(impl.calls == 0, "an undecodable request reached the implementation");
    RPA_FUZZ_CHECK(r.err && !r.response);
    RPA_FUZZ_CHECK(r.err.Text().starts_with("cannot parse"), r.err.Text());
    return;
  }
  RPA_FUZZ_CHECK(impl.calls == 1, m.method_name);
  RPA_FUZZ_CHECK(impl.lastRequest == canonical(*expected), m.method_name + ": request changed");
  if (m.method_name == "ListSessions") {
    RPA_FUZZ_CHECK(r.err.Text() == "list refused" && !r.response);
  } else if (m.method_name == "CloseSession") {
    RPA_FUZZ_CHECK(bool(r.err) != bool(r.response));
  } else {
    RPA_FUZZ_CHECK(!r.err && r.response, r.err.Text());
  }
}

void fuzzAttach(const rpa::rpc::StreamDesc& s, rpa::fuzz::Input& in) {
  RPA_FUZZ_CHECK(s.client_streams && s.server_streams);
  std::deque<std::string> msgs;
  while (!in.empty() && msgs.size() < 256) msgs.emplace_back(in.Record());
  const size_t n = msgs.size();
  std::vector<std::string> decoded;
  size_t firstBad = n;
  for (size_t i = 0; i < n; ++i) {
    robot_pty::PtyMsg m;
    if (!m.ParseFromString(msgs[i])) {
      firstBad = i;
      break;
    }
    decoded.push_back(m.SerializeAsString());
  }
  FakePty impl;
  MemStream stream(std::move(msgs));
  Error err = s.handler(static_cast<rpa::robotpty::PtyServiceServer*>(&impl), stream);
  RPA_FUZZ_CHECK(impl.calls == 1);
  RPA_FUZZ_CHECK(impl.attached == decoded, "the attach stream changed the messages");
  RPA_FUZZ_CHECK(bool(err) == (firstBad < n), err.Text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const rpa::rpc::ServiceDesc& desc = rpa::robotpty::PtyServiceDesc();
  RPA_FUZZ_CHECK(desc.service_name == "robot_pty.PtyService" && desc.methods.size() == 3 && desc.streams.size() == 1);
  rpa::fuzz::Input in(data, size);
  const size_t pick = in.U8() % (desc.methods.size() + desc.streams.size());
  if (pick < desc.methods.size()) {
    fuzzUnary(desc.methods[pick], in.Rest());
  } else {
    fuzzAttach(desc.streams[pick - desc.methods.size()], in);
  }
  return 0;
}

namespace {

std::string pick(size_t i, const std::string& rest) { return std::string(1, static_cast<char>(i)) + rest; }

robot_pty::PtyMsg ptyMsg(robot_pty::PtyMsg::MsgType t) {
  robot_pty::PtyMsg m;
  m.set_type(t);
  return m;
}

std::vector<std::pair<std::string, std::string>> seeds() {
  const std::string id(16, '\x11');
  robot_pty::CreateSessionsRequest create;
  (*create.mutable_envs())["TERM"] = "xterm-256color";
  (*create.mutable_envs())["LANG"] = "C.UTF-8";
  create.mutable_win()->set_rows(40);
  create.mutable_win()->set_cols(120);
  robot_pty::CreateSessionsRequest createHome;
  (*createHome.mutable_envs())["HOME"] = "/root";
  (*createHome.mutable_envs())["A=B"] = "c";
  (*createHome.mutable_envs())["A"] = "d";
  createHome.mutable_win()->set_rows(0x10018);
  robot_pty::CloseSessionRequest close;
  close.set_sessionid(id);
  robot_pty::CloseSessionRequest closeShort;
  closeShort.set_sessionid("abc");

  robot_pty::PtyMsg attach = ptyMsg(robot_pty::PtyMsg::ATTACH);
  attach.set_sessionid(id);
  robot_pty::PtyMsg data = ptyMsg(robot_pty::PtyMsg::DATA);
  data.set_data("ls -l\r");
  robot_pty::PtyMsg winch = ptyMsg(robot_pty::PtyMsg::WINCH);
  winch.mutable_win()->set_rows(24);
  winch.mutable_win()->set_cols(80);
  robot_pty::PtyMsg emptyId = ptyMsg(robot_pty::PtyMsg::ATTACH);
  emptyId.set_sessionid("");
  robot_pty::PtyMsg odd;
  odd.set_type(static_cast<robot_pty::PtyMsg::MsgType>(9));
  auto records = [](std::initializer_list<robot_pty::PtyMsg> ms) {
    std::string out;
    for (const auto& m : ms) out += rpa::fuzz::MakeRecord(m.SerializeAsString());
    return out;
  };
  return {
      {"create", pick(0, create.SerializeAsString())},
      {"create_home_override", pick(0, createHome.SerializeAsString())},
      {"create_empty", pick(0, "")},
      {"list", pick(1, "")},
      {"list_unknown_field", pick(1, "\x08\x01")},
      {"close", pick(2, close.SerializeAsString())},
      {"close_short_id", pick(2, closeShort.SerializeAsString())},
      {"close_undecodable", pick(2,
                                 "\x0a\x05"
                                 "ab")},
      {"attach", pick(3, records({attach, data, winch, ptyMsg(robot_pty::PtyMsg::CLOSE)}))},
      {"attach_odd", pick(3, records({emptyId, odd, robot_pty::PtyMsg()}) + rpa::fuzz::MakeRecord("\xff"))},
  };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rpa::fuzz::Init(seeds);
  return 0;
}
