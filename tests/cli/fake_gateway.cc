#include "cli/fake_gateway.h"

#include <grpcpp/support/server_callback.h>

#include "rpc/context.h"
#include "rpc/grpc_status.h"

namespace rpa::cli::testing {
namespace {

using robot_pty::PtyMsg;

constexpr const char* kRobot = "robot-1";

bool ForKnownRobot(const grpc::ServerContextBase& ctx) {
  auto it = ctx.client_metadata().find("robot");
  return it != ctx.client_metadata().end() && it->second == kRobot;
}

// One AttachSession call: a callback reactor that the terminal service sees
// as a blocking server stream. One read and one write may be outstanding;
// RecvMsg and SendMsg wait for their completion. gRPC ends a server call
// (OnDone) only after Finish, which the service's thread calls once no
// operation is being started any more.
class AttachCall final : public grpc::ServerBidiReactor<PtyMsg, PtyMsg>,
                         public rpc::ServerStream,
                         public std::enable_shared_from_this<AttachCall> {
 public:
  explicit AttachCall(FakeGateway* gw) : gw_(gw) {}

  void Start() {
    self_ = shared_from_this();  // released in OnDone
    auto keep = self_;
    gw_->AddThread(std::thread([this, keep] {
      auto stream = std::make_shared<robotpty::PtyService_AttachSessionServer>(*this, keep);
      rpc::Error err = gw_->Pty().AttachSession(stream);
      FinishWhenIdle(rpc::ToGrpc(err));
      gw_->AttachEnded();
    }));
  }

  // rpc::ServerStream
  rpc::ContextPtr Context() override { return rpc::Context::Background(); }
  rpc::Error SetHeader(const rpc::Metadata&) override { return {}; }
  rpc::Error SendHeader(const rpc::Metadata&) override { return {}; }
  void SetTrailer(const rpc::Metadata&) override {}
  std::shared_ptr<void> Retain() override { return shared_from_this(); }

  rpc::Error SendMsg(const google::protobuf::MessageLite& msg) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !writing_ || finished_; });
    if (finished_) return rpc::Error::FromStatus(rpc::Code::kCanceled, "call ended");
    out_.Clear();
    out_.CheckTypeAndMergeFrom(msg);
    writing_ = true;
    lk.unlock();
    StartWrite(&out_);
    lk.lock();
    cv_.wait(lk, [&] { return !writing_; });
    if (!write_ok_) return rpc::Error::FromStatus(rpc::Code::kCanceled, "write failed");
    return {};
  }

  rpc::Error RecvMsg(google::protobuf::MessageLite* msg) override {
    std::unique_lock lk(mu_);
    if (finished_ || read_ended_) return rpc::Error::Eof();
    reading_ = true;
    starting_ = true;
    lk.unlock();
    StartRead(&in_);
    lk.lock();
    starting_ = false;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !reading_; });
    if (read_ended_) return rpc::Error::Eof();
    gw_->RecordWinch(in_);
    msg->Clear();
    msg->CheckTypeAndMergeFrom(in_);
    return {};
  }

  // grpc reactions
  void OnReadDone(bool ok) override {
    {
      std::lock_guard lk(mu_);
      reading_ = false;
      if (!ok) read_ended_ = true;
      cv_.notify_all();
    }
  }
  void OnWriteDone(bool ok) override {
    std::lock_guard lk(mu_);
    writing_ = false;
    write_ok_ = ok;
    cv_.notify_all();
  }
  void OnDone() override {
    std::shared_ptr<AttachCall> self;
    std::lock_guard lk(mu_);
    self = std::move(self_);  // may drop the last reference after the lock is released
  }

 private:
  void FinishWhenIdle(grpc::Status st) {
    std::unique_lock lk(mu_);
    finished_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !writing_ && !starting_; });
    lk.unlock();
    Finish(st);
  }

  FakeGateway* gw_;
  std::mutex mu_;
  std::condition_variable cv_;
  PtyMsg in_, out_;
  bool reading_ = false, read_ended_ = false;  // guarded by mu_
  bool writing_ = false, write_ok_ = true;     // guarded by mu_
  bool starting_ = false;                      // guarded by mu_: a StartRead is under way
  bool finished_ = false;                      // guarded by mu_: Finish is (about to be) called
  std::shared_ptr<AttachCall> self_;           // guarded by mu_
};

}  // namespace

class FakeGateway::PtySvc final
    : public robot_pty::PtyService::WithCallbackMethod_AttachSession<robot_pty::PtyService::Service> {
 public:
  explicit PtySvc(FakeGateway* gw) : gw_(gw) {}

  grpc::Status CreateSession(grpc::ServerContext* ctx, const robot_pty::CreateSessionsRequest* req,
                             robot_pty::CreateSessionsResponse* resp) override {
    gw_->RecordMetadata(ctx->client_metadata());
    if (!ForKnownRobot(*ctx)) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no robot by that name");
    gw_->RecordEnv({req->envs().begin(), req->envs().end()});
    if (req->has_win())
      gw_->RecordWinch([&] {
        PtyMsg m;
        m.set_type(PtyMsg::WINCH);
        *m.mutable_win() = req->win();
        return m;
      }());
    auto r = gw_->Pty().CreateSession(rpc::Context::Background(), *req);
    if (r.err) return rpc::ToGrpc(r.err);
    *resp = *r.msg;
    return grpc::Status::OK;
  }
  grpc::Status ListSessions(grpc::ServerContext* ctx, const google::protobuf::Empty* req,
                            robot_pty::ListSessionsResponse* resp) override {
    gw_->RecordMetadata(ctx->client_metadata());
    if (!ForKnownRobot(*ctx)) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no robot by that name");
    auto r = gw_->Pty().ListSessions(rpc::Context::Background(), *req);
    if (r.err) return rpc::ToGrpc(r.err);
    *resp = *r.msg;
    return grpc::Status::OK;
  }
  grpc::Status CloseSession(grpc::ServerContext* ctx, const robot_pty::CloseSessionRequest* req,
                            robot_pty::CloseSessionResponse* resp) override {
    gw_->RecordMetadata(ctx->client_metadata());
    if (!ForKnownRobot(*ctx)) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no robot by that name");
    auto r = gw_->Pty().CloseSession(rpc::Context::Background(), *req);
    if (r.err) return rpc::ToGrpc(r.err);
    *resp = *r.msg;
    return grpc::Status::OK;
  }
  grpc::ServerBidiReactor<PtyMsg, PtyMsg>* AttachSession(grpc::CallbackServerContext* ctx) override {
    gw_->RecordMetadata(ctx->client_metadata());
    if (!ForKnownRobot(*ctx)) {
      class Refuse : public grpc::ServerBidiReactor<PtyMsg, PtyMsg> {
       public:
        Refuse() { Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "no robot by that name")); }
        void OnDone() override { delete this; }
      };
      return new Refuse();
    }
    auto call = std::make_shared<AttachCall>(gw_);
    call->Start();
    return call.get();
  }

 private:
  FakeGateway* gw_;
};

class FakeGateway::GatewaySvc final : public robot_pty::gateway::v1::Gateway::Service {
 public:
  explicit GatewaySvc(FakeGateway* gw) : gw_(gw) {}
  grpc::Status ListRobots(grpc::ServerContext* ctx, const robot_pty::gateway::v1::ListRobotsRequest*,
                          robot_pty::gateway::v1::ListRobotsResponse* resp) override {
    gw_->RecordMetadata(ctx->client_metadata());
    auto* r = resp->add_robots();
    r->set_machine_id("0123456789abcdef0123456789abcdef");
    r->set_name(kRobot);
    r->set_peer("ipv4:127.0.0.1:40000");
    r->mutable_connected_at()->set_seconds(1704067200);
    auto* r2 = resp->add_robots();
    r2->set_machine_id("fedcba9876543210fedcba9876543210");
    r2->set_name("bad\x1b[2Jname");  // a hostile name must not reach the terminal raw
    return grpc::Status::OK;
  }

 private:
  FakeGateway* gw_;
};

FakeGateway::FakeGateway() : pty_(std::make_unique<robotpty::PtySession>()) {
  pty_svc_ = std::make_unique<PtySvc>(this);
  gw_svc_ = std::make_unique<GatewaySvc>(this);
  grpc::ServerBuilder b;
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  b.RegisterService(pty_svc_.get());
  b.RegisterService(gw_svc_.get());
  server_ = b.BuildAndStart();
}

FakeGateway::~FakeGateway() { Stop(); }

void FakeGateway::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  // Hang up every shell so that attaches still pumping end.
  for (const auto& s : Sessions()) {
    robot_pty::CloseSessionRequest req;
    req.set_sessionid(s.sessionid());
    pty_->CloseSession(rpc::Context::Background(), req);
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  if (server_) server_->Wait();
}

std::vector<robot_pty::Session> FakeGateway::Sessions() {
  auto r = pty_->ListSessions(rpc::Context::Background(), {});
  if (!r.msg) return {};
  return {r.msg->activesessions().begin(), r.msg->activesessions().end()};
}

void FakeGateway::RecordMetadata(const std::multimap<grpc::string_ref, grpc::string_ref>& md) {
  std::multimap<std::string, std::string> copy;
  for (const auto& [k, v] : md) copy.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  std::lock_guard lk(mu_);
  metadata_.push_back(std::move(copy));
}

void FakeGateway::RecordWinch(const robot_pty::PtyMsg& m) {
  if (m.type() != PtyMsg::WINCH) return;
  std::lock_guard lk(mu_);
  winches_.push_back({m.win().rows(), m.win().cols()});
}

void FakeGateway::RecordEnv(std::map<std::string, std::string> env) {
  std::lock_guard lk(mu_);
  env_ = std::move(env);
}

void FakeGateway::AddThread(std::thread t) {
  std::lock_guard lk(mu_);
  threads_.push_back(std::move(t));
}

void FakeGateway::AttachEnded() {
  std::lock_guard lk(mu_);
  ++attaches_ended_;
}

std::vector<Winch> FakeGateway::Winches() {
  std::lock_guard lk(mu_);
  return winches_;
}
std::map<std::string, std::string> FakeGateway::LastEnv() {
  std::lock_guard lk(mu_);
  return env_;
}
std::vector<std::multimap<std::string, std::string>> FakeGateway::CallMetadata() {
  std::lock_guard lk(mu_);
  return metadata_;
}
int FakeGateway::AttachesEnded() {
  std::lock_guard lk(mu_);
  return attaches_ended_;
}

}  // namespace rpa::cli::testing
