// The operator attach helper against a scripted terminal service over real
// gRPC and TLS on loopback: what it sends, and how its waits read output
// split across messages, long outputs, a call that ends first, and
// messages that break the rules.

#include "support/operator_attach.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/test_tls.h"
#include "sync/sync.h"

namespace rpa::testing {
namespace {

using robot_pty::PtyMsg;
using namespace std::chrono_literals;

// What the service sends to the attach that names a session.
struct Script {
  std::vector<PtyMsg> replies;
  grpc::Status status;
  // Reads on until the caller half-closes or cancels before it ends.
  bool read_to_end = false;
};

PtyMsg Data(const std::string& data) {
  PtyMsg m;
  m.set_type(PtyMsg::DATA);
  m.set_data(data);
  return m;
}

// A terminal service that plays one Script per session id and keeps what
// each call sent (called on gRPC's threads; mu_ guards the record).
class ScriptedPty final : public robot_pty::PtyService::Service {
 public:
  explicit ScriptedPty(std::map<std::string, Script> scripts) : scripts_(std::move(scripts)) {}

  grpc::Status AttachSession(grpc::ServerContext* ctx, grpc::ServerReaderWriter<PtyMsg, PtyMsg>* stream) override {
    PtyMsg first;
    if (!stream->Read(&first)) return {grpc::StatusCode::INVALID_ARGUMENT, "no first message"};
    std::vector<PtyMsg> got{first};
    const auto it = scripts_.find(first.sessionid());
    if (it == scripts_.end()) return {grpc::StatusCode::NOT_FOUND, "no script"};
    for (const auto& m : it->second.replies) stream->Write(m);
    if (it->second.read_to_end) {
      PtyMsg m;
      while (stream->Read(&m)) got.push_back(m);
    }
    sync::MutexLock lock(mu_);
    auto& call = calls_[first.sessionid()];
    call.got = std::move(got);
    call.cancelled = ctx->IsCancelled();
    for (const auto& [k, v] : ctx->client_metadata())
      call.metadata[std::string(k.data(), k.size())] = std::string(v.data(), v.size());
    return it->second.status;
  }

  struct Call {
    std::vector<PtyMsg> got;
    std::map<std::string, std::string> metadata;
    bool cancelled = false;
  };
  // The record of the call for `id`, once it has returned (empty before).
  Call Seen(const std::string& id) {
    sync::MutexLock lock(mu_);
    const auto it = calls_.find(id);
    return it == calls_.end() ? Call{} : it->second;
  }

 private:
  const std::map<std::string, Script> scripts_;
  sync::Mutex mu_;
  std::map<std::string, Call> calls_ RPA_GUARDED_BY(mu_);
};

class OperatorAttachTest : public ::testing::Test {
 protected:
  void Serve(std::map<std::string, Script> scripts) {
    ASSERT_EQ(tls_.Error(), "");
    service_ = std::make_unique<ScriptedPty>(std::move(scripts));
    grpc::SslServerCredentialsOptions opts;
    opts.pem_key_cert_pairs.push_back({tls_.KeyPem(), tls_.CertPem()});
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(opts), &port);
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = tls_.CaPem();
    stub_ = robot_pty::PtyService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::SslCredentials(o)));
  }
  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 5s);
  }

  TestTls tls_;
  std::unique_ptr<ScriptedPty> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<robot_pty::PtyService::Stub> stub_;
};

TEST_F(OperatorAttachTest, WaitsFindOutputSplitAcrossMessagesAfterLongOutputAndFromAnOffset) {
  // Far more output before the match than the margin searched again.
  std::vector<PtyMsg> long_then_split;
  for (int i = 0; i < 300; ++i) long_then_split.push_back(Data(std::string(1000, 'x')));
  long_then_split.push_back(Data("do"));
  long_then_split.push_back(Data("ne-4"));
  long_then_split.push_back(Data("2\r\n"));
  const grpc::Status ended(grpc::StatusCode::ABORTED, "gone");
  struct Case {
    std::string name;
    std::vector<PtyMsg> replies;
    bool regex;  // WaitFor, else WaitForText
    std::string pattern;
    size_t from;
    bool found;
  };
  const std::vector<Case> cases = {
      {"regex split over three messages", long_then_split, true, "done-\\d+\r", 0, true},
      {"text split over three messages", long_then_split, false, "done-42\r", 0, true},
      {"a match before `from` does not count", {Data("seen-1 "), Data("seen-1")}, true, "seen-1", 7, true},
      {"only a match before `from`: the call's end", {Data("seen-1 ")}, true, "seen-1", 7, false},
      {"the call ends first", {Data("abc")}, true, "never", 0, false},
      {"the call ends first, text", {Data("abc")}, false, "never", 0, false},
  };
  std::map<std::string, Script> scripts;
  for (const auto& c : cases) scripts[c.name] = Script{c.replies, ended};
  Serve(scripts);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OperatorAttach a(*stub_, "r1", c.name);
    EXPECT_EQ(c.regex ? a.WaitFor(c.pattern, c.from) : a.WaitForText(c.pattern), c.found) << a.Why().substr(0, 300);
    const grpc::Status st = a.End();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::ABORTED);
    std::string all;
    for (const auto& m : c.replies) all += m.data();
    EXPECT_TRUE(a.output == all) << "the output is every message's data, in order";
    if (!c.found) {
      EXPECT_NE(a.Why().find("; call ended 10 gone"), std::string::npos) << a.Why();
    }
  }
}

TEST_F(OperatorAttachTest, AMessageThatBreaksTheRulesIsATestFailure) {
  PtyMsg closed;
  closed.set_type(PtyMsg::CLOSE_RESPONSE);
  Serve({{"typed", Script{{closed, Data("done")}, grpc::Status::OK}},
         {"too big", Script{{Data(std::string(2000, 'y')), Data("done")}, grpc::Status::OK}}});
  {
    OperatorAttach a(*stub_, "r1", "typed");
    EXPECT_NONFATAL_FAILURE(EXPECT_TRUE(a.WaitFor("done")), "CLOSE_RESPONSE");
  }
  {
    OperatorAttach a(*stub_, "r1", "too big", {}, 60s, 1024);
    EXPECT_NONFATAL_FAILURE(EXPECT_TRUE(a.WaitForText("done")), "1024");
  }
  {
    // Unbounded unless asked.
    OperatorAttach a(*stub_, "r1", "too big");
    EXPECT_TRUE(a.WaitForText("done"));
  }
}

TEST_F(OperatorAttachTest, SendsAttachMetadataTypingAndSizesThenHalfClosesOrDetaches) {
  Serve({{"finished", Script{{}, grpc::Status::OK, true}},
         {"detached", Script{{Data("hello")}, grpc::Status::OK, true}}});
  {
    OperatorAttach a(*stub_, "r1", "finished", {{"authorization", "Bearer t"}});
    EXPECT_TRUE(a.Type("ls\n"));
    EXPECT_TRUE(a.Resize(33, 111));
    EXPECT_TRUE(a.Close());
    EXPECT_TRUE(a.Finish().ok()) << a.Why();
    EXPECT_TRUE(a.Finish().ok()) << "once ended, the same status";
    auto seen = service_->Seen("finished");
    ASSERT_EQ(seen.got.size(), 4u);
    EXPECT_EQ(seen.got[0].type(), PtyMsg::ATTACH);
    EXPECT_EQ(seen.got[0].sessionid(), "finished");
    EXPECT_EQ(seen.got[1].type(), PtyMsg::DATA);
    EXPECT_EQ(seen.got[1].data(), "ls\n");
    EXPECT_EQ(seen.got[2].type(), PtyMsg::WINCH);
    EXPECT_EQ(seen.got[2].win().rows(), 33u);
    EXPECT_EQ(seen.got[2].win().cols(), 111u);
    EXPECT_EQ(seen.got[3].type(), PtyMsg::CLOSE);
    EXPECT_EQ(seen.metadata.at("robot"), "r1");
    EXPECT_EQ(seen.metadata.at("authorization"), "Bearer t");
  }
  {
    OperatorAttach a(*stub_, "", "detached");
    ASSERT_TRUE(a.WaitForText("hello"));
    EXPECT_EQ(a.Detach().error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_NE(a.Why().find("call ended 1 "), std::string::npos) << a.Why();
    EXPECT_FALSE(a.WaitFor("more")) << "an ended call has nothing more";
    EXPECT_TRUE(Eventually([&] { return !service_->Seen("detached").got.empty(); }, 10s));
    auto seen = service_->Seen("detached");
    EXPECT_TRUE(seen.cancelled);
    EXPECT_EQ(seen.metadata.count("robot"), 0u);
  }
}

}  // namespace
}  // namespace rpa::testing
