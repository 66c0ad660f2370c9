#pragma once
// A stand-in for the gateway in robot-pty's end-to-end tests: one gRPC
// server on 127.0.0.1:0 that serves robot_pty.gateway.v1.Gateway and, for
// the one robot it knows ("robot-1"), robot_pty.PtyService backed by the
// real terminal service (real bash in real pseudo-terminals). Calls for any
// other robot end with NOT_FOUND, as the gateway answers them.
//
// It records what the client sent: the metadata of each call, the
// environment asked for in CreateSession and every WINCH size. Unary calls
// run on gRPC's sync threads; each attach runs the service's AttachSession
// on a thread of its own, joined by Stop(). Guarded by mu_.

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/robot_pty.grpc.pb.h"
#include "gateway/v1/gateway.grpc.pb.h"
#include "robotpty/robotpty.h"

namespace rpa::cli::testing {

struct Winch {
  unsigned rows = 0, cols = 0;
  bool operator==(const Winch&) const = default;
};

class FakeGateway {
 public:
  FakeGateway();
  ~FakeGateway();
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  void Stop();

  // Snapshots of what was recorded.
  std::vector<Winch> Winches();
  std::map<std::string, std::string> LastEnv();
  std::vector<std::multimap<std::string, std::string>> CallMetadata();
  int AttachesEnded();

  robotpty::PtySession& Pty() { return *pty_; }
  std::vector<robot_pty::Session> Sessions();

  // Internal, for the services.
  void RecordMetadata(const std::multimap<grpc::string_ref, grpc::string_ref>& md);
  void RecordWinch(const robot_pty::PtyMsg& m);
  void RecordEnv(std::map<std::string, std::string> env);
  void AddThread(std::thread t);
  void AttachEnded();

 private:
  class PtySvc;
  class GatewaySvc;
  std::unique_ptr<robotpty::PtySession> pty_;
  std::unique_ptr<PtySvc> pty_svc_;
  std::unique_ptr<GatewaySvc> gw_svc_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Winch> winches_;
  std::map<std::string, std::string> env_;
  std::vector<std::multimap<std::string, std::string>> metadata_;
  std::vector<std::thread> threads_;
  int attaches_ended_ = 0;
  bool stopped_ = false;
};

}  // namespace rpa::cli::testing
