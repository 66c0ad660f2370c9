#pragma once
// gRPC server reflection, protocol v1 (grpc.reflection.v1.ServerReflection),
// servable on anything that takes an rpc::ServiceDesc (the reverse tunnel).
//
// Answers come from a descriptor pool (the process's generated pool by
// default, which holds every schema compiled into the program). The list of
// services is the snapshot last given to SetServices(): only services that
// are really served are listed, while any compiled file can be fetched.
//
// Thread-safety: one object serves any number of concurrent reflection
// streams; SetServices() may be called at any time (a mutex guards the list).

#include <google/protobuf/descriptor.h>

#include <set>
#include <string>
#include <unordered_set>

#include "grpc/reflection/v1/reflection.pb.h"

#include "rpc/service.h"
#include "sync/sync.h"

namespace rpa::reflection {

class ServerReflection {
 public:
  explicit ServerReflection(
      const google::protobuf::DescriptorPool* pool = google::protobuf::DescriptorPool::generated_pool());

  // Replaces the list of served services reported by list_services.
  void SetServices(const rpc::ServiceInfoMap& services);

  // The handler of the bidirectional ServerReflectionInfo stream: one
  // response per request until the caller half-closes.
  rpc::Error ServerReflectionInfo(rpc::ServerStream& stream);

  // The answer to one request of such a stream; `sent` is the stream's
  // record of the files it has sent. INVALID_ARGUMENT for an empty request
  // (which ends the stream).
  rpc::Error Respond(const grpc::reflection::v1::ServerReflectionRequest& req, std::unordered_set<std::string>* sent,
                     grpc::reflection::v1::ServerReflectionResponse* resp);

 private:
  const google::protobuf::DescriptorPool* pool_;
  sync::Mutex mu_;
  std::set<std::string> services_ RPA_GUARDED_BY(mu_);
};

// The service description of grpc.reflection.v1.ServerReflection.
const rpc::ServiceDesc& ServerReflectionServiceDesc();

// Registers `impl` on `registrar`; `impl` must outlive every call served.
void RegisterServerReflection(rpc::ServiceRegistrar& registrar, ServerReflection* impl);

}  // namespace rpa::reflection
