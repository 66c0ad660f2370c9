// The service description and its handlers, with a recording implementation.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "robotpty/fake_stream.h"
#include "robotpty/pty_fixture.h"
#include "robotpty/pty_service.h"
#include "robotpty/robotpty.h"

namespace rpa::robotpty::testing {
namespace {

class RecordingServer : public PtyServiceServer {
 public:
  rpc::Error AttachSession(std::shared_ptr<PtyService_AttachSessionServer> stream) override {
    kept = stream;
    Reply<robot_pty::PtyMsg> first = stream->Recv();
    if (first.err) return first.err;
    robot_pty::PtyMsg echo = *first.msg;
    echo.set_type(robot_pty::PtyMsg::DATA);
    if (rpc::Error err = stream->Send(echo)) return err;
    return rpc::Error::Plain("attach returned");
  }
  Reply<robot_pty::CloseSessionResponse> CloseSession(const rpc::ContextPtr&,
                                                      const robot_pty::CloseSessionRequest& req) override {
    calls++;
    last_bytes = req.sessionid();
    auto r = std::make_unique<robot_pty::CloseSessionResponse>();
    r->set_result(robot_pty::FAIL);
    return {std::move(r), rpc::Error::Plain("close failed")};
  }
  Reply<robot_pty::CreateSessionsResponse> CreateSession(const rpc::ContextPtr&,
                                                         const robot_pty::CreateSessionsRequest& req) override {
    calls++;
    last_bytes = req.envs().count("K") ? req.envs().at("K") : "";
    auto r = std::make_unique<robot_pty::CreateSessionsResponse>();
    r->set_sessionid("sixteen-bytes-id");
    return {std::move(r), {}};
  }
  Reply<robot_pty::ListSessionsResponse> ListSessions(const rpc::ContextPtr&, const google::protobuf::Empty&) override {
    calls++;
    return {std::make_unique<robot_pty::ListSessionsResponse>(), {}};
  }

  std::atomic<int> calls{0};
  std::string last_bytes;
  std::shared_ptr<PtyService_AttachSessionServer> kept;
};

TEST(PtyServiceDescTest, DescribesTheService) {
  const rpc::ServiceDesc& d = PtyServiceDesc();
  EXPECT_EQ(d.service_name, "robot_pty.PtyService");
  EXPECT_EQ(d.handler_type, "robot_pty.PtyServiceServer");
  EXPECT_EQ(d.metadata, "cloud/robot_pty.proto");
  ASSERT_EQ(d.methods.size(), 3u);
  EXPECT_EQ(d.methods[0].method_name, "CreateSession");
  EXPECT_EQ(d.methods[1].method_name, "ListSessions");
  EXPECT_EQ(d.methods[2].method_name, "CloseSession");
  ASSERT_EQ(d.streams.size(), 1u);
  EXPECT_EQ(d.streams[0].stream_name, "AttachSession");
  EXPECT_TRUE(d.streams[0].client_streams);
  EXPECT_TRUE(d.streams[0].server_streams);
  // Every name resolves in the process's descriptor pool, which the
  // reflection service answers from.
  const auto* svc = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(d.service_name);
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(svc->file()->name(), d.metadata);
  for (const auto& m : d.methods) EXPECT_NE(svc->FindMethodByName(m.method_name), nullptr) << m.method_name;
}

TEST(PtyServiceDescTest, UnaryHandlersDecodeThenCall) {
  robot_pty::CreateSessionsRequest create;
  (*create.mutable_envs())["K"] = "v";
  robot_pty::CloseSessionRequest close;
  close.set_sessionid("abc");
  struct Case {
    const char* method;
    std::string body;
    bool reaches_impl;
    std::string want_err;
    std::string want_seen;
  } cases[] = {
      {"CreateSession", create.SerializeAsString(), true, "", "v"},
      {"ListSessions", "", true, "", ""},  // an empty body is an empty Empty
      {"CloseSession", close.SerializeAsString(), true, "close failed", "abc"},
      {"CreateSession", "\xff\xff", false, "proto: cannot parse invalid wire-format data", ""},
      {"ListSessions", "\x0a", false, "proto: cannot parse invalid wire-format data", ""},
      {"CloseSession",
       "\x0a\x05"
       "ab",
       false, "proto: cannot parse invalid wire-format data", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + (c.reaches_impl ? " good" : " bad"));
    RecordingServer impl;
    const rpc::MethodDesc* m = nullptr;
    for (const auto& md : PtyServiceDesc().methods)
      if (md.method_name == c.method) m = &md;
    ASSERT_NE(m, nullptr);
    rpc::UnaryResult r = m->handler(static_cast<void*>(static_cast<PtyServiceServer*>(&impl)),
                                    rpc::Context::Background(), DecodeFrom(c.body));
    EXPECT_EQ(impl.calls.load(), c.reaches_impl ? 1 : 0);
    EXPECT_EQ(r.err.Text(), c.want_err);
    EXPECT_EQ(impl.last_bytes, c.want_seen);
    // The implementation's response and error come back as they are.
    EXPECT_EQ(r.response != nullptr, c.reaches_impl);
  }
}

TEST(PtyServiceDescTest, StreamHandlerWrapsTheStreamAndKeepsItAlive) {
  RecordingServer impl;
  auto stream = std::make_shared<FakeStream>();
  robot_pty::PtyMsg first;
  first.set_type(robot_pty::PtyMsg::ATTACH);
  first.set_sessionid("");  // present but empty
  stream->ClientSend(first);
  rpc::Error err =
      PtyServiceDesc().streams[0].handler(static_cast<void*>(static_cast<PtyServiceServer*>(&impl)), *stream);
  EXPECT_EQ(err.Text(), "attach returned");
  auto sent = stream->ClientRecv(0ms);
  ASSERT_TRUE(sent);
  robot_pty::PtyMsg echo;
  ASSERT_TRUE(echo.ParseFromString(*sent));
  EXPECT_EQ(echo.type(), robot_pty::PtyMsg::DATA);
  EXPECT_EQ(echo.msg_case(), robot_pty::PtyMsg::kSessionid) << "an empty member stays set";

  // Tasks that hold the attach stream keep the server stream alive.
  std::weak_ptr<FakeStream> weak = stream;
  stream.reset();
  EXPECT_FALSE(weak.expired());
  stream = weak.lock();
  stream->ClientHalfClose();
  Reply<robot_pty::PtyMsg> r = impl.kept->Recv();
  EXPECT_FALSE(r.msg);
  EXPECT_TRUE(r.err.IsEof());
  stream.reset();
  impl.kept.reset();
  EXPECT_TRUE(weak.expired());
}

class RecordingRegistrar : public rpc::ServiceRegistrar {
 public:
  void RegisterService(const rpc::ServiceDesc* desc, void* impl) override { got.emplace_back(desc, impl); }
  std::vector<std::pair<const rpc::ServiceDesc*, void*>> got;
};

TEST(PtyServiceDescTest, RegisterPtyTunnelServiceAnnouncesVersion) {
  RecordingRegistrar reg;
  std::map<std::string, std::string> services{{"other", "1"}};
  PtySession pty;
  RegisterPtyTunnelService(reg, services, pty);
  ASSERT_EQ(reg.got.size(), 1u);
  EXPECT_EQ(reg.got[0].first, &PtyServiceDesc());
  EXPECT_EQ(reg.got[0].second, static_cast<void*>(static_cast<PtyServiceServer*>(&pty)));
  EXPECT_EQ(services, (std::map<std::string, std::string>{{"other", "1"}, {"robot_pty.PtyService", "20240116140232"}}));

  // The default registers the process's one session table, the same every time.
  RecordingRegistrar reg2;
  RegisterPtyTunnelService(reg2, services);
  RegisterPtyTunnelService(reg2, services);
  ASSERT_EQ(reg2.got.size(), 2u);
  EXPECT_EQ(reg2.got[0].second, reg2.got[1].second);
  EXPECT_EQ(reg2.got[0].second, static_cast<void*>(static_cast<PtyServiceServer*>(&ProcessPtySession())));
}

}  // namespace
}  // namespace rpa::robotpty::testing
