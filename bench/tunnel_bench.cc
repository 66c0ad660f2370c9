// Throughput of the reverse tunnel: messages per second and bytes per second
// that a handler sends with SendMsg through a real loopback gRPC tunnel to a
// peer that reads them, for 1 KiB and 40000-byte messages (the latter cut
// into 16384-byte frames).

#include <benchmark/benchmark.h>
#include <google/protobuf/wrappers.pb.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "grpctunnel/reverse_server.h"

namespace {

namespace gt = rpa::grpctunnel;
namespace v1 = ::grpctunnel::v1;
using google::protobuf::BytesValue;
using PeerStream = grpc::ServerReaderWriter<v1::ClientToServer, v1::ServerToClient>;

constexpr int kMessagesPerIteration = 256;

// bench.Source/Pump: the request holds "count,size"; the handler answers with
// `count` messages of `size` bytes of payload.
const rpa::rpc::ServiceDesc& SourceDesc() {
  static const rpa::rpc::ServiceDesc desc = [] {
    rpa::rpc::ServiceDesc d;
    d.service_name = "bench.Source";
    d.handler_type = "bench.SourceServer";
    d.metadata = "bench/source.proto";
    d.streams.push_back({"Pump",
                         [](void*, rpa::rpc::ServerStream& s) -> rpa::rpc::Error {
                           BytesValue req;
                           if (auto err = s.RecvMsg(&req)) return err;
                           const size_t comma = req.value().find(',');
                           const int count = std::stoi(req.value().substr(0, comma));
                           BytesValue msg;
                           msg.set_value(std::string(std::stoul(req.value().substr(comma + 1)), 'x'));
                           for (int i = 0; i < count; ++i) {
                             if (auto err = s.SendMsg(msg)) return err;
                           }
                           return {};
                         },
                         true, false});
    return d;
  }();
  return desc;
}

// The tunnel server's side: takes jobs from the benchmark thread, opens one
// tunnelled call per job and reads every frame until the call's close.
class TunnelPeer final : public v1::TunnelService::Service {
 public:
  struct Job {
    int count;
    size_t size;
    std::promise<int64_t> bytes;  // message bytes received
  };

  grpc::Status OpenReverseTunnel(grpc::ServerContext*, PeerStream* peer) override {
    int64_t id = 0;
    for (;;) {
      Job* job = Next();
      if (!job) return grpc::Status::OK;
      ++id;
      v1::ClientToServer f;
      f.set_stream_id(id);
      f.mutable_new_stream()->set_method_name("/bench.Source/Pump");
      peer->Write(f);
      BytesValue req;
      req.set_value(std::to_string(job->count) + "," + std::to_string(job->size));
      f.mutable_request_message()->set_size(static_cast<int32_t>(req.ByteSizeLong()));
      f.mutable_request_message()->set_data(req.SerializeAsString());
      peer->Write(f);
      f.mutable_half_close();
      peer->Write(f);
      int64_t bytes = 0;
      v1::ServerToClient in;
      while (peer->Read(&in)) {
        if (in.has_response_message()) bytes += in.response_message().data().size();
        if (in.has_more_response_data()) bytes += in.more_response_data().size();
        if (in.has_close_stream()) break;
      }
      job->bytes.set_value(bytes);
    }
  }

  void Submit(Job* job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(job);
    cv_.notify_all();
  }
  void Finish() {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }

 private:
  Job* Next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return done_ || !jobs_.empty(); });
    if (jobs_.empty()) return nullptr;
    Job* j = jobs_.front();
    jobs_.pop_front();
    return j;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> jobs_;
  bool done_ = false;
};

void BM_TunnelSendMsg(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  TunnelPeer peer;
  grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&peer);
  auto server = b.BuildAndStart();
  auto agent = gt::NewReverseTunnelServer(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  agent->RegisterService(&SourceDesc(), nullptr);
  auto served = std::async(std::launch::async, [&] { return agent->Serve(rpa::rpc::Context::Background()); });

  int64_t bytes = 0;
  for (auto _ : state) {
    TunnelPeer::Job job{kMessagesPerIteration, size, {}};
    auto got = job.bytes.get_future();
    peer.Submit(&job);
    bytes += got.get();
  }
  state.SetItemsProcessed(state.iterations() * kMessagesPerIteration);
  state.SetBytesProcessed(bytes);

  peer.Finish();
  served.wait();
  server->Shutdown();
}
BENCHMARK(BM_TunnelSendMsg)->Arg(1024)->Arg(40000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
