// relay_floor: what a relay shaped like the gateway costs in gRPC itself,
// with none of the gateway's own work. One process (the relay) serves two
// bidi calls over TLS on loopback: a "robot" call that sends 1 KiB messages
// (as a robot's tunnel carries a terminal's output) and an "operator" call
// that gets them gathered into messages of 16 to 64 KiB (as the gateway's
// shared sessions write a flood). The relay runs
// on one of two APIs:
//   --api callback   callback reactors on gRPC's own threads (the gateway)
//   --api async      the asynchronous generic service, every completion of
//                    both calls on one completion-queue thread of its own
// The robot and the operator are async clients in this program's own
// process, each on a thread of its own (the robot with gRPC's buffer hint
// on 15 of 16 writes, as the agent's tunnel sends a flood).
//
//   relay_floor --cert CERT --key KEY [--ca CA] [--api callback|async] [--mb 100] [--runs 3]
//
// CERT and KEY are the relay's, for "localhost"; CA is what the clients
// trust (CERT itself by default). Prints each run on stderr ("relay API run
// N mbps=… relay_ms_per_mb=… switches_per_msg=…") and the medians on stdout
// as scripts/bench's figure lines: relay_API_rate (MB/s at the operator),
// relay_API_cpu_per_mb (the relay process's CPU, all its threads, per MB
// carried) and relay_API_switches (its context switches per robot
// message).
//
// The robot and operator clients are not part of the figure; the relay is
// forked before gRPC starts in either process.

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <absl/synchronization/mutex.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

namespace {

constexpr char kRobot[] = "/floor.Relay/Robot";
constexpr char kOperator[] = "/floor.Relay/Operator";
constexpr size_t kMsg = 1024;
constexpr size_t kMaxWrite = 64 * 1024;
constexpr size_t kFlushAt = 16 * 1024;
constexpr size_t kReadAhead = 1 << 20;  // the relay stops reading the robot beyond this much queued

[[noreturn]] void Die(const std::string& s) {
  std::fprintf(stderr, "relay_floor: %s\n", s.c_str());
  std::exit(1);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  if (!f) Die("cannot read " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

grpc::ByteBuffer Buffer(const std::string& s) {
  grpc::Slice slice(s);
  return grpc::ByteBuffer(&slice, 1);
}

size_t AppendTo(std::string* out, const grpc::ByteBuffer& b) {
  std::vector<grpc::Slice> slices;
  (void)b.Dump(&slices);
  size_t n = 0;
  for (const auto& s : slices) {
    out->append(reinterpret_cast<const char*>(s.begin()), s.size());
    n += s.size();
  }
  return n;
}

// ---- the relay's forwarding rule, shared by both APIs: what the robot sent
// is queued; with no write out, all that is queued (up to kMaxWrite) leaves
// as one message.
struct Forward {
  std::string queued;  // from `head` on
  size_t head = 0;
  bool writing = false;
  bool robot_done = false;
  bool op_finished = false;
  size_t size() const { return queued.size() - head; }
  void Drop() {
    queued.clear();
    head = 0;
  }
  void Append(const grpc::ByteBuffer& b) {
    if (head > 0 && head >= queued.size() / 2) {
      queued.erase(0, head);
      head = 0;
    }
    AppendTo(&queued, b);
  }
  // The next write, or empty when none may start. Under a flood the
  // gateway writes bulk output in messages of at least 16 KiB (it holds a
  // full block back for more); so does this, until the robot's end.
  std::string Take() {
    if (writing || size() == 0 || (size() < kFlushAt && !robot_done)) return {};
    const size_t n = std::min(size(), kMaxWrite);
    std::string out = queued.substr(head, n);
    head += n;
    if (head == queued.size()) {
      queued.clear();
      head = 0;
    }
    writing = true;
    return out;
  }
};

// ---- callback relay
class CallbackRelay final : public grpc::CallbackGenericService {
 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    if (ctx->method() == kOperator) return new Operator(this);
    if (ctx->method() == kRobot) return new Robot(this);
    return CallbackGenericService::CreateReactor(ctx);
  }

 private:
  class Operator final : public grpc::ServerGenericBidiReactor {
   public:
    explicit Operator(CallbackRelay* r) : r_(r) {
      {
        std::lock_guard<std::mutex> l(r_->mu_);
        r_->op_ = this;
        r_->fwd_ = Forward{};
      }
      StartSendInitialMetadata();
    }
    void OnWriteDone(bool ok) override {
      std::string next;
      bool finish = false, resume = false;
      {
        std::lock_guard<std::mutex> l(r_->mu_);
        r_->fwd_.writing = false;
        if (!ok) r_->fwd_.Drop();
        next = r_->fwd_.Take();
        finish = next.empty() && r_->fwd_.robot_done && !r_->fwd_.writing && !r_->fwd_.op_finished;
        if (finish) r_->fwd_.op_finished = true;
        resume = r_->robot_waiting_ && r_->fwd_.size() < kReadAhead;
        if (resume) r_->robot_waiting_ = false;
      }
      if (!next.empty()) Write(std::move(next));
      if (finish) Finish(grpc::Status::OK);
      if (resume) r_->robot_->Resume();
    }
    void Write(std::string data) {
      out_ = Buffer(data);
      StartWrite(&out_);
    }
    void OnDone() override {
      {
        std::lock_guard<std::mutex> l(r_->mu_);
        if (r_->op_ == this) r_->op_ = nullptr;
      }
      delete this;
    }

   private:
    CallbackRelay* r_;
    grpc::ByteBuffer out_;
  };

  class Robot final : public grpc::ServerGenericBidiReactor {
   public:
    explicit Robot(CallbackRelay* r) : r_(r) {
      {
        std::lock_guard<std::mutex> l(r_->mu_);
        r_->robot_ = this;
      }
      StartRead(&in_);
    }
    void Resume() { StartRead(&in_); }
    void OnReadDone(bool ok) override {
      std::string next;
      Operator* op = nullptr;
      bool finish_op = false, read = false;
      {
        std::lock_guard<std::mutex> l(r_->mu_);
        op = r_->op_;
        if (ok) {
          r_->fwd_.Append(in_);
          read = r_->fwd_.size() < kReadAhead;
          r_->robot_waiting_ = !read;
        } else {
          r_->fwd_.robot_done = true;
        }
        if (op != nullptr) next = r_->fwd_.Take();
        finish_op = !ok && op != nullptr && !r_->fwd_.writing && !r_->fwd_.op_finished;
        if (finish_op) r_->fwd_.op_finished = true;
      }
      if (!next.empty()) op->Write(std::move(next));
      if (finish_op) op->Finish(grpc::Status::OK);
      if (read) StartRead(&in_);
      if (!ok) Finish(grpc::Status::OK);
    }
    void OnDone() override {
      {
        std::lock_guard<std::mutex> l(r_->mu_);
        if (r_->robot_ == this) r_->robot_ = nullptr;
      }
      delete this;
    }

   private:
    CallbackRelay* r_;
    grpc::ByteBuffer in_;
  };

  std::mutex mu_;
  Operator* op_ = nullptr;
  Robot* robot_ = nullptr;
  bool robot_waiting_ = false;
  Forward fwd_;
};

// ---- async relay: one thread, one completion queue, no locks.
class AsyncRelay {
 public:
  AsyncRelay(grpc::AsyncGenericService* service, grpc::ServerCompletionQueue* cq) : service_(service), cq_(cq) {}

  void Run() {
    Accept();
    void* tag = nullptr;
    bool ok = false;
    while (cq_->Next(&tag, &ok)) Handle(static_cast<Op*>(tag), ok);
  }

 private:
  struct Call;
  struct Op {
    enum Kind { kAccept, kMetadata, kRead, kWrite, kFinish } kind;
    Call* call;
  };
  struct Call {
    grpc::GenericServerContext ctx;
    grpc::GenericServerAsyncReaderWriter stream{&ctx};
    grpc::ByteBuffer buf;
    bool robot = false;
    Op accept{Op::kAccept, this}, metadata{Op::kMetadata, this}, read{Op::kRead, this}, write{Op::kWrite, this},
        finish{Op::kFinish, this};
  };

  void Accept() {
    auto* c = new Call;
    service_->RequestCall(&c->ctx, &c->stream, cq_, cq_, &c->accept);
  }

  void WriteNext() {
    if (op_ == nullptr) return;
    std::string next = fwd_.Take();
    if (!next.empty()) {
      op_->buf = Buffer(next);
      op_->stream.Write(op_->buf, &op_->write);
    } else if (fwd_.robot_done && !fwd_.writing && !fwd_.op_finished) {
      fwd_.op_finished = true;
      op_->stream.Finish(grpc::Status::OK, &op_->finish);
    }
    if (robot_waiting_ && robot_ != nullptr && fwd_.size() < kReadAhead) {
      robot_waiting_ = false;
      robot_->stream.Read(&robot_->buf, &robot_->read);
    }
  }

  void Handle(Op* op, bool ok) {
    Call* c = op->call;
    switch (op->kind) {
      case Op::kAccept:
        if (!ok) {
          delete c;
          return;
        }
        Accept();
        if (c->ctx.method() == kOperator) {
          op_ = c;
          fwd_ = Forward{};
          c->stream.SendInitialMetadata(&c->metadata);
        } else if (c->ctx.method() == kRobot) {
          c->robot = true;
          robot_ = c;
          c->stream.Read(&c->buf, &c->read);
        } else {
          c->stream.Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""), &c->finish);
        }
        return;
      case Op::kMetadata:
        return;
      case Op::kRead:
        if (ok) {
          fwd_.Append(c->buf);
          if (fwd_.size() < kReadAhead) {
            c->stream.Read(&c->buf, &c->read);
          } else {
            robot_waiting_ = true;
          }
        } else {
          fwd_.robot_done = true;
          c->stream.Finish(grpc::Status::OK, &c->finish);
        }
        WriteNext();
        return;
      case Op::kWrite:
        fwd_.writing = false;
        if (!ok) fwd_.Drop();
        WriteNext();
        return;
      case Op::kFinish:
        if (c == op_) op_ = nullptr;
        if (c == robot_) robot_ = nullptr;
        delete c;
        return;
    }
  }

  grpc::AsyncGenericService* service_;
  grpc::ServerCompletionQueue* cq_;
  Call* op_ = nullptr;
  Call* robot_ = nullptr;
  bool robot_waiting_ = false;
  Forward fwd_;
};

int Serve(const std::string& api, const std::string& cert, const std::string& key, int port_fd) {
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  grpc::SslServerCredentialsOptions opts;
  opts.pem_key_cert_pairs.push_back({ReadFile(key), ReadFile(cert)});
  grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(opts), &port);
  CallbackRelay callback;
  grpc::AsyncGenericService async;
  std::unique_ptr<grpc::ServerCompletionQueue> cq;
  if (api == "callback") {
    b.RegisterCallbackGenericService(&callback);
  } else {
    b.RegisterAsyncGenericService(&async);
    cq = b.AddCompletionQueue();
  }
  std::unique_ptr<grpc::Server> server = b.BuildAndStart();
  if (!server) Die("cannot start the relay");
  if (::write(port_fd, &port, sizeof port) != sizeof port) Die("cannot report the port");
  ::close(port_fd);
  if (cq) {
    AsyncRelay relay(&async, cq.get());
    relay.Run();
  } else {
    server->Wait();
  }
  return 0;
}

// ---- the clients

struct Totals {
  double seconds = 0;
  size_t bytes = 0;
};

// Calls fn with the path of each thread's directory of `pid`.
template <typename Fn>
void ForEachThread(pid_t pid, Fn fn) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') fn(dir + "/" + e->d_name);
  }
  closedir(d);
}

// CPU time of every thread of `pid`, from the scheduler's counters (in
// nanoseconds; the clock ticks of /proc/PID/stat are too coarse for a short
// run).
double CpuSeconds(pid_t pid) {
  unsigned long long ns = 0;
  ForEachThread(pid, [&](const std::string& task) {
    std::ifstream f(task + "/schedstat");
    unsigned long long t = 0;
    if (f >> t) ns += t;
  });
  return double(ns) / 1e9;
}

// Voluntary and involuntary context switches of every thread of `pid`.
unsigned long long Switches(pid_t pid) {
  unsigned long long n = 0;
  ForEachThread(pid, [&](const std::string& task) {
    std::ifstream f(task + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        n += std::stoull(line.substr(line.find(':') + 1));
      }
    }
  });
  return n;
}

void* Tag(int n) { return reinterpret_cast<void*>(static_cast<intptr_t>(n)); }

bool Wait(grpc::CompletionQueue& cq) {
  void* tag = nullptr;
  bool ok = false;
  return cq.Next(&tag, &ok) && ok;
}

Totals Run(const std::shared_ptr<grpc::Channel>& channel, size_t total) {
  grpc::GenericStub stub(channel);
  // The operator first: the relay forwards to the operator it has.
  grpc::CompletionQueue ocq;
  grpc::ClientContext octx;
  auto op = stub.PrepareCall(&octx, kOperator, &ocq);
  op->StartCall(Tag(1));
  if (!Wait(ocq)) Die("operator call did not start");
  op->ReadInitialMetadata(Tag(2));
  if (!Wait(ocq)) Die("operator call got no metadata");
  Totals t;
  std::chrono::steady_clock::time_point first{}, last{};
  std::thread reader([&] {
    grpc::ByteBuffer b;
    for (;;) {
      op->Read(&b, Tag(3));
      if (!Wait(ocq)) break;
      if (t.bytes == 0) first = std::chrono::steady_clock::now();
      t.bytes += b.Length();
      last = std::chrono::steady_clock::now();
    }
    grpc::Status st;
    op->Finish(&st, Tag(4));
    Wait(ocq);
  });

  grpc::CompletionQueue rcq;
  grpc::ClientContext rctx;
  auto robot = stub.PrepareCall(&rctx, kRobot, &rcq);
  robot->StartCall(Tag(1));
  if (!Wait(rcq)) Die("robot call did not start");
  std::string payload(kMsg, '\0');
  for (size_t sent = 0, i = 0; sent < total; sent += kMsg, ++i) {
    for (size_t k = 0; k < kMsg; k += 8) payload[k] = static_cast<char>(i + k);  // fresh bytes per message
    grpc::WriteOptions wo;
    if (i % 16 != 15 && sent + kMsg < total) wo.set_buffer_hint();
    robot->Write(Buffer(payload), wo, Tag(2));
    if (!Wait(rcq)) Die("robot write failed");
  }
  robot->WritesDone(Tag(3));
  Wait(rcq);
  grpc::Status st;
  robot->Finish(&st, Tag(4));
  Wait(rcq);
  reader.join();
  t.seconds = std::chrono::duration<double>(last - first).count();
  ocq.Shutdown();
  rcq.Shutdown();
  void* tag;
  bool ok;
  while (ocq.Next(&tag, &ok)) {
  }
  while (rcq.Next(&tag, &ok)) {
  }
  return t;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string api = "callback", cert, key, ca;
  double mb = 100;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--api")
      api = v;
    else if (a == "--cert")
      cert = v;
    else if (a == "--key")
      key = v;
    else if (a == "--ca")
      ca = v;
    else if (a == "--mb")
      mb = std::stod(v);
    else if (a == "--runs")
      runs = std::stoi(v);
    else
      Die("unknown argument " + a);
  }
  if (cert.empty() || key.empty() || (api != "callback" && api != "async")) {
    Die("usage: relay_floor --cert CERT --key KEY [--ca CA] [--api callback|async] [--mb 100] [--runs 3]");
  }
  signal(SIGPIPE, SIG_IGN);
  int fds[2];
  if (pipe(fds) != 0) Die("pipe");
  const pid_t parent = getpid();
  const pid_t relay = fork();
  if (relay < 0) Die("fork");
  if (relay == 0) {
    // The relay goes with this process, however it ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    ::close(fds[0]);
    return Serve(api, cert, key, fds[1]);
  }
  ::close(fds[1]);
  int port = 0;
  if (::read(fds[0], &port, sizeof port) != sizeof port) Die("the relay did not start");
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  grpc::SslCredentialsOptions copts;
  copts.pem_root_certs = ReadFile(ca.empty() ? cert : ca);
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::SslCredentials(copts), args);
  const size_t total = static_cast<size_t>(mb * 1e6) / kMsg * kMsg;  // whole messages
  std::vector<double> rates, cpu, switches;
  for (int r = 0; r < runs; ++r) {
    const double c0 = CpuSeconds(relay);
    const unsigned long long s0 = Switches(relay);
    Totals t = Run(channel, total);
    const double c1 = CpuSeconds(relay);
    const unsigned long long s1 = Switches(relay);
    if (t.bytes != total) Die("the operator got " + std::to_string(t.bytes) + " of " + std::to_string(total));
    rates.push_back(t.bytes / 1e6 / t.seconds);
    cpu.push_back((c1 - c0) * 1e3 / (t.bytes / 1e6));
    switches.push_back(double(s1 - s0) / (double(total) / kMsg));
    std::fprintf(stderr, "relay %s run %d mbps=%.1f relay_ms_per_mb=%.2f switches_per_msg=%.3f\n", api.c_str(), r + 1,
                 rates.back(), cpu.back(), switches.back());
  }
  std::printf("figure relay_%s_rate ours %.6g MB/s\n", api.c_str(), Median(rates));
  std::printf("figure relay_%s_cpu_per_mb ours %.6g ms\n", api.c_str(), Median(cpu));
  std::printf("figure relay_%s_switches ours %.6g 1/msg\n", api.c_str(), Median(switches));
  kill(relay, SIGKILL);
  waitpid(relay, nullptr, 0);
  return 0;
}
