#include "reflection/reflection.h"

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <deque>

#include "cloud/robot_pty.pb.h"
#include "grpc/reflection/v1/reflection.pb.h"
#include "grpctunnel/v1/tunnel.pb.h"

namespace rpa::reflection {
namespace {

namespace v1 = ::grpc::reflection::v1;

// Feeds scripted requests and records the responses.
class ScriptedStream : public rpc::ServerStream {
 public:
  explicit ScriptedStream(std::vector<v1::ServerReflectionRequest> reqs) {
    for (auto& r : reqs) requests_.push_back(r.SerializeAsString());
  }
  rpc::ContextPtr Context() override { return rpc::Context::Background(); }
  rpc::Error SetHeader(const rpc::Metadata&) override { return {}; }
  rpc::Error SendHeader(const rpc::Metadata&) override { return {}; }
  void SetTrailer(const rpc::Metadata&) override {}
  rpc::Error SendMsg(const google::protobuf::MessageLite& msg) override {
    v1::ServerReflectionResponse resp;
    resp.ParseFromString(msg.SerializeAsString());
    responses.push_back(resp);
    return {};
  }
  rpc::Error RecvMsg(google::protobuf::MessageLite* msg) override {
    if (requests_.empty()) return rpc::Error::Eof();
    msg->ParseFromString(requests_.front());
    requests_.pop_front();
    return {};
  }
  std::vector<v1::ServerReflectionResponse> responses;

 private:
  std::deque<std::string> requests_;
};

v1::ServerReflectionRequest Symbol(const std::string& s) {
  v1::ServerReflectionRequest r;
  r.set_host("robot");
  r.set_file_containing_symbol(s);
  return r;
}

std::vector<std::string> FileNames(const v1::ServerReflectionResponse& resp) {
  std::vector<std::string> names;
  for (const auto& bytes : resp.file_descriptor_response().file_descriptor_proto()) {
    google::protobuf::FileDescriptorProto fd;
    EXPECT_TRUE(fd.ParseFromString(bytes));
    names.push_back(fd.name());
  }
  return names;
}

class ReflectionTest : public ::testing::Test {
 protected:
  ReflectionTest() {
    // Touch the generated types so their files are linked and registered.
    robot_pty::PtyMsg m;
    grpctunnel::v1::ClientToServer f;
    refl_.SetServices({{"robot_pty.PtyService", {}}, {"grpc.reflection.v1.ServerReflection", {}}});
  }
  std::vector<v1::ServerReflectionResponse> Run(std::vector<v1::ServerReflectionRequest> reqs,
                                                rpc::Error* err = nullptr) {
    ScriptedStream stream(std::move(reqs));
    rpc::Error e = refl_.ServerReflectionInfo(stream);
    if (err)
      *err = e;
    else
      EXPECT_TRUE(e.ok()) << e.Text();
    return stream.responses;
  }
  ServerReflection refl_;
};

TEST_F(ReflectionTest, ListsExactlyTheServedServices) {
  v1::ServerReflectionRequest req;
  req.set_list_services("*");
  auto out = Run({req});
  ASSERT_EQ(out.size(), 1u);
  std::vector<std::string> names;
  for (const auto& s : out[0].list_services_response().service()) names.push_back(s.name());
  EXPECT_EQ(names, (std::vector<std::string>{"grpc.reflection.v1.ServerReflection", "robot_pty.PtyService"}));
  EXPECT_EQ(out[0].original_request().list_services(), "*");
}

TEST_F(ReflectionTest, SendsEachDependencyOncePerStream) {
  auto out =
      Run({Symbol("robot_pty.PtyService"), Symbol("robot_pty.PtyMsg.MsgType"), Symbol("grpctunnel.v1.ClientToServer")});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(FileNames(out[0]), (std::vector<std::string>{"cloud/robot_pty.proto", "google/protobuf/timestamp.proto",
                                                         "google/protobuf/empty.proto"}));
  EXPECT_EQ(out[0].valid_host(), "robot");
  // The requested file again, but none of the dependencies already sent.
  EXPECT_EQ(FileNames(out[1]), (std::vector<std::string>{"cloud/robot_pty.proto"}));
  EXPECT_EQ(FileNames(out[2]), (std::vector<std::string>{"grpctunnel/v1/tunnel.proto", "google/rpc/status.proto",
                                                         "google/protobuf/any.proto"}));
}

TEST_F(ReflectionTest, AnswersEveryRequestKind) {
  struct Case {
    const char* name;
    v1::ServerReflectionRequest req;
    int error_code;  // 0: a regular answer
  };
  auto by_file = [](const std::string& f) {
    v1::ServerReflectionRequest r;
    r.set_file_by_filename(f);
    return r;
  };
  auto ext = [](const std::string& type, int n) {
    v1::ServerReflectionRequest r;
    r.mutable_file_containing_extension()->set_containing_type(type);
    r.mutable_file_containing_extension()->set_extension_number(n);
    return r;
  };
  auto all_ext = [](const std::string& type) {
    v1::ServerReflectionRequest r;
    r.set_all_extension_numbers_of_type(type);
    return r;
  };
  std::vector<Case> cases = {
      {"file by name", by_file("grpc/reflection/v1/reflection.proto"), 0},
      {"unknown file", by_file("nope.proto"), 5},
      {"service symbol", Symbol("grpc.reflection.v1.ServerReflection"), 0},
      {"method symbol", Symbol("robot_pty.PtyService.AttachSession"), 0},
      {"unknown symbol", Symbol("robot_pty.Nope"), 5},
      {"unknown extension", ext("robot_pty.PtyMsg", 100), 5},
      {"extension of unknown type", ext("nope.Nope", 1), 5},
      {"extension numbers", all_ext("robot_pty.PtyMsg"), 0},
      {"extension numbers of unknown type", all_ext("nope.Nope"), 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Run({c.req});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].error_response().error_code(), c.error_code) << out[0].error_response().error_message();
    if (c.error_code == 0) {
      EXPECT_NE(out[0].message_response_case(), v1::ServerReflectionResponse::kErrorResponse);
    }
  }
}

TEST_F(ReflectionTest, EmptyRequestEndsTheStreamWithInvalidArgument) {
  rpc::Error err;
  auto out = Run({v1::ServerReflectionRequest()}, &err);
  EXPECT_TRUE(out.empty());
  ASSERT_NE(err.status(), nullptr);
  EXPECT_EQ(err.status()->code, rpc::Code::kInvalidArgument);
}

TEST(ReflectionDescTest, DescribesOneBidiStream) {
  const auto& d = ServerReflectionServiceDesc();
  EXPECT_EQ(d.service_name, "grpc.reflection.v1.ServerReflection");
  ASSERT_EQ(d.streams.size(), 1u);
  EXPECT_EQ(d.streams[0].stream_name, "ServerReflectionInfo");
  EXPECT_TRUE(d.streams[0].client_streams);
  EXPECT_TRUE(d.streams[0].server_streams);
  EXPECT_TRUE(d.methods.empty());
}

}  // namespace
}  // namespace rpa::reflection
