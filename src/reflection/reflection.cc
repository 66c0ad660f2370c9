#include "reflection/reflection.h"

#include <google/protobuf/descriptor.pb.h>

#include <deque>
#include <unordered_set>
#include <vector>

#include "grpc/reflection/v1/reflection.pb.h"

namespace rpa::reflection {
namespace {

namespace v1 = ::grpc::reflection::v1;
using google::protobuf::FileDescriptor;

constexpr int kNotFound = 5;

void SetError(v1::ServerReflectionResponse* resp, int code, const std::string& message) {
  auto* err = resp->mutable_error_response();
  err->set_error_code(code);
  err->set_error_message(message);
}

// Serializes `fd` and the files it depends on, breadth first. The requested
// file is always sent; a dependency only if this stream has not sent it yet,
// so a client that caches by file name never gets one twice.
void AddFileWithDependencies(const FileDescriptor* fd, std::unordered_set<std::string>& sent,
                             v1::ServerReflectionResponse* resp) {
  auto* out = resp->mutable_file_descriptor_response();
  std::deque<const FileDescriptor*> queue{fd};
  bool first = true;
  while (!queue.empty()) {
    const FileDescriptor* cur = queue.front();
    queue.pop_front();
    if (first || !sent.contains(cur->name())) {
      sent.insert(cur->name());
      google::protobuf::FileDescriptorProto proto;
      cur->CopyTo(&proto);
      proto.SerializeToString(out->add_file_descriptor_proto());
    }
    first = false;
    for (int i = 0; i < cur->dependency_count(); ++i) queue.push_back(cur->dependency(i));
  }
}

}  // namespace

ServerReflection::ServerReflection(const google::protobuf::DescriptorPool* pool) : pool_(pool) {}

void ServerReflection::SetServices(const rpc::ServiceInfoMap& services) {
  sync::MutexLock lock(mu_);
  services_.clear();
  for (const auto& [name, info] : services) services_.insert(name);
}

rpc::Error ServerReflection::ServerReflectionInfo(rpc::ServerStream& stream) {
  std::unordered_set<std::string> sent;
  for (;;) {
    v1::ServerReflectionRequest req;
    rpc::Error err = stream.RecvMsg(&req);
    if (err.IsEof()) return {};
    if (err) return err;
    v1::ServerReflectionResponse resp;
    if (rpc::Error bad = Respond(req, &sent, &resp)) return bad;
    if (rpc::Error send = stream.SendMsg(resp)) return send;
  }
}

rpc::Error ServerReflection::Respond(const v1::ServerReflectionRequest& req,
                                     std::unordered_set<std::string>* sent_files,
                                     v1::ServerReflectionResponse* response) {
  std::unordered_set<std::string>& sent = *sent_files;
  v1::ServerReflectionResponse& resp = *response;
  resp.set_valid_host(req.host());
  *resp.mutable_original_request() = req;
  switch (req.message_request_case()) {
    case v1::ServerReflectionRequest::kFileByFilename: {
      const FileDescriptor* fd = pool_->FindFileByName(req.file_by_filename());
      if (fd) {
        AddFileWithDependencies(fd, sent, &resp);
      } else {
        SetError(&resp, kNotFound, "file not found: " + req.file_by_filename());
      }
      break;
    }
    case v1::ServerReflectionRequest::kFileContainingSymbol: {
      const FileDescriptor* fd = pool_->FindFileContainingSymbol(req.file_containing_symbol());
      if (fd) {
        AddFileWithDependencies(fd, sent, &resp);
      } else {
        SetError(&resp, kNotFound, "symbol not found: " + req.file_containing_symbol());
      }
      break;
    }
    case v1::ServerReflectionRequest::kFileContainingExtension: {
      const auto& ext = req.file_containing_extension();
      const auto* type = pool_->FindMessageTypeByName(ext.containing_type());
      const auto* field = type ? pool_->FindExtensionByNumber(type, ext.extension_number()) : nullptr;
      if (field) {
        AddFileWithDependencies(field->file(), sent, &resp);
      } else {
        SetError(&resp, kNotFound,
                 "extension not found: " + ext.containing_type() + " " + std::to_string(ext.extension_number()));
      }
      break;
    }
    case v1::ServerReflectionRequest::kAllExtensionNumbersOfType: {
      const auto* type = pool_->FindMessageTypeByName(req.all_extension_numbers_of_type());
      if (type) {
        std::vector<const google::protobuf::FieldDescriptor*> exts;
        pool_->FindAllExtensions(type, &exts);
        auto* out = resp.mutable_all_extension_numbers_response();
        out->set_base_type_name(type->full_name());
        for (const auto* f : exts) out->add_extension_number(f->number());
      } else {
        SetError(&resp, kNotFound, "type not found: " + req.all_extension_numbers_of_type());
      }
      break;
    }
    case v1::ServerReflectionRequest::kListServices: {
      auto* out = resp.mutable_list_services_response();
      sync::MutexLock lock(mu_);
      for (const auto& name : services_) out->add_service()->set_name(name);
      break;
    }
    default:
      return rpc::Error::FromStatus(rpc::Code::kInvalidArgument, "invalid MessageRequest: empty request");
  }
  return {};
}

const rpc::ServiceDesc& ServerReflectionServiceDesc() {
  static const rpc::ServiceDesc desc{
      .service_name = "grpc.reflection.v1.ServerReflection",
      .handler_type = "grpc.reflection.v1.ServerReflectionServer",
      .methods = {},
      .streams = {{
          .stream_name = "ServerReflectionInfo",
          .handler =
              [](void* impl, rpc::ServerStream& stream) {
                return static_cast<ServerReflection*>(impl)->ServerReflectionInfo(stream);
              },
          .server_streams = true,
          .client_streams = true,
      }},
      .metadata = "grpc/reflection/v1/reflection.proto",
  };
  return desc;
}

void RegisterServerReflection(rpc::ServiceRegistrar& registrar, ServerReflection* impl) {
  registrar.RegisterService(&ServerReflectionServiceDesc(), impl);
}

}  // namespace rpa::reflection
