#include "gateway/hub.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <deque>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

#include "cloud/robot_pty.pb.h"
#include "gateway/admission.h"
#include "gateway/audit.h"
#include "gateway/headers.h"
#include "gateway/hub_recording.h"
#include "log/log.h"
#include "rpc/grpc_status.h"
#include "rpc/reactor_lifetime.h"
#include "sync/sync.h"
#include "sys/hex.h"
#include "tunnelclient/tunnel.h"

namespace rpa::gateway {
namespace hub {

using robot_pty::PtyMsg;
using rpc::Code;
using rpc::Error;
using SteadyTime = std::chrono::steady_clock::time_point;

// The largest DATA message the hub writes to an operator.
constexpr size_t kMaxWrite = 64 * 1024;

// Bulk output is written to operators in messages of this size or more: a
// block as large as the robot reads at most (kFullBlock) says the terminal
// held more, so the next block is probably on its way; the hub holds such
// output until this much has gathered, a shorter block (the end of a burst,
// a keystroke's echo) comes, or the flusher's next turn (kHoldAtMost), so
// that nothing waits longer than that.
constexpr size_t kFlushAt = 16 * 1024;
// A recording that failed (a full disk) is tried again in a new file this
// often.
constexpr std::chrono::seconds kRecordRetry{5};
constexpr size_t kFullBlock = 1024;
constexpr std::chrono::microseconds kHoldAtMost{1000};

std::string SessionText(std::string_view id) { return sys::UuidText(id); }

std::string Encode(const PtyMsg& m) {
  std::string out;
  m.SerializeToString(&out);
  return out;
}

class Hub;
class Member;

// One operator joined to a hub: a gRPC AttachSession call (Member) or a
// client of another transport (ClientMember). The hub calls it without its
// lock held, except SetHub and the const accessors.
class Viewer {
 public:
  virtual ~Viewer() = default;
  // One DATA block to the operator; the hub hears of its delivery through
  // Hub::WriteDone before it writes the next.
  virtual void Write(std::string data) = 0;
  // The previous input has been taken; the next may come.
  virtual void ReadNext() = 0;
  // Ends the attach (the first end counts).
  virtual void End(grpc::Status status) = 0;
  virtual void SetHub(std::shared_ptr<Hub> hub) = 0;
  virtual const std::string& identity() const = 0;
  virtual const std::string& policy_name() const = 0;
  virtual const std::string& peer() const = 0;
  // What its calls are counted under (OperatorCalls::Key).
  virtual const std::string& operator_key() const = 0;
  virtual bool read_only() const = 0;
  virtual bool may_close() const = 0;
  virtual SystemTime since() const = 0;
  virtual std::weak_ptr<Viewer> WeakViewer() = 0;
  // It asked for the session's scroll-back first.
  virtual bool wants_history() const { return false; }
  // What it says it transfers (a copy's note for the recording), or "".
  virtual const std::string& transfer() const {
    static const std::string kNone;
    return kNone;
  }
};

// How long a new attach to a session waits for the robot to end the
// session's previous attach (Shared::Join).
inline constexpr std::chrono::seconds kDrainWait{5};

struct Shared : std::enable_shared_from_this<Shared> {
  Shared(Registry& r, WorkerPool& p, const OperatorAuth& a, HubOptions o)
      : registry(r), pool(p), auth(a), options(WithCounter(std::move(o))) {}
  static HubOptions WithCounter(HubOptions o) {
    if (!o.operator_calls) o.operator_calls = std::make_shared<OperatorCalls>();
    return o;
  }
  Registry& registry;
  WorkerPool& pool;
  const OperatorAuth& auth;
  const HubOptions options;
  // Every attach is admitted as any operator call is (admission.h).
  const CallAdmission admission{
      registry,
      CallLimits{options.max_calls_per_operator, options.max_calls_per_robot, options.max_calls_per_operator_robot},
      options.operator_calls};

  mutable sync::Mutex mu;
  sync::CondVar cv;
  // Hubs holding bulk output for an operator (Hub::ServeLocked), for the
  // flusher thread, which writes it out after at most kHoldAtMost.
  sync::Mutex flush_mu;
  sync::CondVar flush_cv;
  std::vector<std::weak_ptr<Hub>> holding RPA_GUARDED_BY(flush_mu);
  bool flusher_idle RPA_GUARDED_BY(flush_mu) = false;
  bool flusher_stop RPA_GUARDED_BY(flush_mu) = false;
  void Hold(std::weak_ptr<Hub> hub) RPA_EXCLUDES(flush_mu) {
    sync::MutexLock lock(flush_mu);
    holding.push_back(std::move(hub));
    if (flusher_idle) flush_cv.NotifyAll();  // otherwise it comes round on its own
  }

  // (machine id, session id) -> the hub operators join now.
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Hub>> hubs RPA_GUARDED_BY(mu);
  // Every hub not yet destroyed, for the sweeper.
  std::vector<std::weak_ptr<Hub>> live RPA_GUARDED_BY(mu);
  bool stop RPA_GUARDED_BY(mu) = false;
  // The scroll-back bytes of every hub together (Hub::KeepLocked).
  std::atomic<size_t> scrollback_used{0};

  // Operators dropped for not reading, by (operator key: its name, or an
  // unauthenticated caller's connection; robot; session): each
  // drop doubles the pause before that operator may join the session again
  // (1s, 2s, 4s, ... up to kRejoinPauseMax); a quiet kRejoinPauseMax after
  // the pause forgets it. The lock is taken alone (also under a hub's).
  static constexpr std::chrono::seconds kRejoinPauseMax{300};
  struct Stalled {
    int drops = 0;
    SteadyTime until;
  };
  sync::Mutex stall_mu;
  std::map<std::tuple<std::string, std::string, std::string>, Stalled> stalled RPA_GUARDED_BY(stall_mu);
  void NoteStalled(const std::string& key, const std::string& machine_id, const std::string& session)
      RPA_EXCLUDES(stall_mu) {
    const SteadyTime now = std::chrono::steady_clock::now();
    sync::MutexLock lock(stall_mu);
    for (auto it = stalled.begin(); it != stalled.end();) {
      it = now > it->second.until + kRejoinPauseMax ? stalled.erase(it) : std::next(it);
    }
    Stalled& s = stalled[{key, machine_id, session}];
    s.drops = std::min(s.drops + 1, 16);
    s.until =
        now + std::min<std::chrono::milliseconds>(std::chrono::seconds(1) * (1 << (s.drops - 1)), kRejoinPauseMax);
  }
  // How long operator `key` must still wait before joining the session;
  // zero: it may.
  std::chrono::milliseconds RejoinPause(const std::string& key, const std::string& machine_id,
                                        const std::string& session) RPA_EXCLUDES(stall_mu) {
    const SteadyTime now = std::chrono::steady_clock::now();
    sync::MutexLock lock(stall_mu);
    auto it = stalled.find({key, machine_id, session});
    if (it == stalled.end() || now >= it->second.until) return std::chrono::milliseconds(0);
    return std::chrono::ceil<std::chrono::milliseconds>(it->second.until - now);
  }

  // The hub `member` joins (a new one when there is none, or only one that
  // takes nobody any more); `created` when the caller must open it.
  std::shared_ptr<Hub> Join(const std::string& machine_id, uint64_t tunnel_seq, const std::string& session,
                            const std::shared_ptr<Viewer>& member, bool* created);
  // Takes `hub` out of the table (it takes no one any more).
  void Forget(const Hub* hub);
};

// One operator's AttachSession call. It keeps itself until OnDone
// (rpc::ReactorLifetime); the hub holds it while it is joined.
class Member final : public grpc::ServerGenericBidiReactor, public Viewer, public std::enable_shared_from_this<Member> {
 public:
  // `auth`: the check of the listener the call came in on.
  Member(grpc::GenericCallbackServerContext* ctx, std::shared_ptr<Shared> shared, const OperatorAuth& auth)
      : ctx_(ctx),
        shared_(std::move(shared)),
        auth_(auth),
        peer_(ctx->peer()),
        since_(std::chrono::system_clock::now()),
        deadline_(ctx->deadline()) {}

  static Member* Create(grpc::GenericCallbackServerContext* ctx, std::shared_ptr<Shared> shared,
                        const OperatorAuth& auth) {
    auto m = std::make_shared<Member>(ctx, std::move(shared), auth);
    {
      sync::MutexLock lock(m->mu_);
      m->life_.Keep(m);
    }
    m->Begin();
    return m.get();
  }

  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnCancel() override;
  void OnDone() override;

  // From the hub: one DATA message to the operator.
  void Write(std::string data) override;
  // From the hub: the previous input has been taken; read the next.
  void ReadNext() override {
    Enter([&] { StartRead(&in_); });
  }
  // Ends the call (the first end counts).
  void End(grpc::Status status) override RPA_EXCLUDES(mu_);
  // Gives back its places in its operator's and its robot's counts (once).
  void ReleaseCounts() RPA_EXCLUDES(mu_);
  // From the hub, as it seats this call (under the hub's lock): from here
  // on the hub may write to it, and the completions find their way back.
  void SetHub(std::shared_ptr<Hub> hub) override RPA_EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    hub_ = std::move(hub);
  }

  const std::string& identity() const override { return identity_; }
  const std::string& policy_name() const override { return policy_name_; }
  const std::string& peer() const override { return peer_; }
  // What its calls are counted under (OperatorCalls::Key).
  const std::string& operator_key() const override { return operator_key_; }
  // Decided before the hub seats the call.
  bool read_only() const override { return read_only_.load(std::memory_order_acquire); }
  bool may_close() const override { return may_close_.load(std::memory_order_acquire); }
  SystemTime since() const override { return since_; }
  std::weak_ptr<Viewer> WeakViewer() override { return weak_from_this(); }
  bool wants_history() const override { return history_; }
  const std::string& transfer() const override { return transfer_; }

 private:
  void Begin();
  void First(const std::string& bytes);
  void JoinHub(const HeaderList& headers, const std::string& session);
  std::shared_ptr<Hub> hub() RPA_EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    return hub_;
  }

  // Runs `op` (a Start* call) unless the call is finishing; a Finish asked
  // for meanwhile waits until `op` has returned.
  template <class Op>
  bool Enter(Op op) RPA_EXCLUDES(mu_) {
    return life_.Enter(op, [this](grpc::Status st) { Finish(std::move(st)); });
  }

  grpc::GenericCallbackServerContext* const ctx_;  // valid until OnDone
  const std::shared_ptr<Shared> shared_;
  const OperatorAuth& auth_;
  const std::string peer_;
  const SystemTime since_;
  const SystemTime deadline_;  // the operator's, kept (ctx_ goes at OnDone)
  std::string identity_;       // set before any other thread sees this call
  std::string policy_name_;    // likewise: whose rights it has (access.h)
  std::string operator_key_;   // likewise: what its calls are counted under
  HeaderList headers_;         // likewise
  AdmittedCall admitted_;      // likewise: admitted so far (its places are places_)
  bool history_ = false;       // likewise: the scroll-back is asked for
  std::string transfer_;       // likewise: what its client says it transfers

  std::atomic<bool> read_only_{false};
  std::atomic<bool> may_close_{true};

  grpc::ByteBuffer in_;   // gRPC's between StartRead and OnReadDone
  grpc::ByteBuffer out_;  // gRPC's between StartWrite and OnWriteDone

  sync::Mutex mu_;
  std::shared_ptr<Hub> hub_ RPA_GUARDED_BY(mu_);
  bool first_ RPA_GUARDED_BY(mu_) = true;  // the ATTACH message is still to come
  bool cancelled_ RPA_GUARDED_BY(mu_) = false;
  bool read_eof_ RPA_GUARDED_BY(mu_) = false;  // the operator's reads ended without a cancel seen
  std::string robot_ RPA_GUARDED_BY(mu_) = "-";
  std::string robot_name_ RPA_GUARDED_BY(mu_);
  std::string session_hex_ RPA_GUARDED_BY(mu_);
  std::string right_ RPA_GUARDED_BY(mu_);  // "shell", or "view" for a viewer
  bool denied_ RPA_GUARDED_BY(mu_) = false;
  std::atomic<uint64_t> bytes_in_{0}, bytes_out_{0};  // message bytes from and to the operator
  CallPlaces places_ RPA_GUARDED_BY(mu_);             // in its operator's and its robot's counts
  grpc::StatusCode final_code_ RPA_GUARDED_BY(mu_) = grpc::StatusCode::UNKNOWN;
  // Under mu_ (Enter takes it itself).
  rpc::ReactorLifetime<Member, grpc::Status> life_{mu_};
};

// One shared session: the upstream attach and the operators joined to it.
class Hub final : public std::enable_shared_from_this<Hub> {
 public:
  Hub(std::shared_ptr<Shared> shared, std::string machine_id, uint64_t tunnel_seq, std::string session)
      : shared_(std::move(shared)),
        machine_id_(std::move(machine_id)),
        tunnel_seq_(tunnel_seq),
        session_(std::move(session)) {}

  const std::string& machine_id() const { return machine_id_; }
  const std::string& session() const { return session_; }
  uint64_t tunnel_seq() const { return tunnel_seq_; }

  ~Hub();

  // Seats `member` (with the scroll-back queued for it when it asks for
  // it); false when the hub takes no one any more.
  bool AddSeat(const std::shared_ptr<Viewer>& member) RPA_EXCLUDES(mu_);
  // Starts writing what is queued for `member` (after AddSeat).
  void Serve(Viewer* member) RPA_EXCLUDES(mu_);
  // Open, with nobody attached: kept for its scroll-back.
  bool Detached() const RPA_EXCLUDES(mu_);
  // On the pool: opens the upstream in `tunnel`.
  void Open(const std::shared_ptr<tunnelclient::AcceptedTunnel>& tunnel, const rpc::Metadata& headers);
  std::string RecordingPath() RPA_EXCLUDES(mu_);
  // The recording being written now; empty when none is open.
  std::string OpenRecording() RPA_EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    return recorder_ ? recorder_->Path() : std::string();
  }

  // One message from an operator.
  void Input(Viewer* member, const std::string& bytes) RPA_EXCLUDES(mu_);
  // The operator's call is ending on its own (half-close, cancel).
  void Leave(Viewer* member) RPA_EXCLUDES(mu_);
  void WriteDone(Viewer* member, bool ok) RPA_EXCLUDES(mu_);
  // A CloseSession relayed for this session succeeded.
  void ClosedBy(const std::string& by) RPA_EXCLUDES(mu_);
  // Drops stalled operators, writes the recording.
  void Sweep(SteadyTime now) RPA_EXCLUDES(mu_);
  // Writes out the output held back to gather (the flusher's turn).
  void FlushHeld() RPA_EXCLUDES(mu_);
  SessionView View() const RPA_EXCLUDES(mu_);

 private:
  enum class State {
    kOpen,     // takes operators; the upstream is open or opening
    kLeaving,  // the last operator left: upstream half-closed, drained until it ends
    kClosing,  // CLOSE sent upstream
    kEnded,    // the upstream has ended
  };

  // A seat's live output, taken from the gateway's budget of waiting
  // answers (none: no budget); given back as it is written, and all at once
  // when the seat goes.
  class Charge {
   public:
    Charge() = default;
    explicit Charge(std::shared_ptr<tunnelclient::QueueBudget> budget) : budget_(std::move(budget)) {}
    Charge(Charge&& o) noexcept : budget_(std::move(o.budget_)), bytes_(std::exchange(o.bytes_, 0)) {}
    Charge& operator=(Charge&& o) noexcept {
      Give(bytes_);
      budget_ = std::move(o.budget_);
      bytes_ = std::exchange(o.bytes_, 0);
      return *this;
    }
    ~Charge() { Give(bytes_); }
    bool Take(size_t n, bool force) {
      if (!budget_) return true;
      if (!budget_->Take(n, force)) return false;
      bytes_ += n;
      return true;
    }
    void Give(size_t n) {
      n = std::min(n, bytes_);
      if (budget_ && n > 0) budget_->Give(n);
      bytes_ -= n;
    }

   private:
    std::shared_ptr<tunnelclient::QueueBudget> budget_;
    size_t bytes_ = 0;
  };

  struct Seat {
    std::shared_ptr<Viewer> member;
    Charge charge;
    bool sized = false;
    uint32_t rows = 0, cols = 0;
    std::deque<std::string> out;  // output not yet written to this operator
    size_t out_bytes = 0;
    // The scroll-back at the front of `out` not yet written: it holds no one
    // up (only live output counts against max_buffered).
    size_t history_left = 0;
    size_t live_bytes() const { return out_bytes - history_left; }
    bool writing = false;
    // Since when this operator holds the hub up: its buffer was found full,
    // and has not been emptied to half since.
    std::optional<SteadyTime> full_since;
    std::optional<grpc::Status> final;  // ends the call once `out` is written
  };

  struct Outgoing {
    bool half_close = false;
    std::string bytes;
    std::weak_ptr<Viewer> resume;  // read this operator's next message once sent
  };

  // What to do once the lock is released.
  struct Actions {
    std::vector<std::pair<std::shared_ptr<Viewer>, std::string>> writes;
    std::vector<std::pair<std::shared_ptr<Viewer>, grpc::Status>> ends;
    std::shared_ptr<Viewer> read_next;
    bool send = false;
    bool pump = false;
    bool forget = false;
    bool hold = false;             // list the hub with the flusher
    std::shared_ptr<Hub> release;  // the hub's hold on itself, dropped on the pool
  };

  void Run(Actions& a) RPA_EXCLUDES(mu_);
  void Pump() RPA_EXCLUDES(mu_);
  void SendNext() RPA_EXCLUDES(mu_);
  void Sent(const std::weak_ptr<Viewer>& resume) RPA_EXCLUDES(mu_);

  Seat* FindLocked(const Viewer* m) RPA_REQUIRES(mu_);
  // Starts the seat's next write, or its end once everything is written;
  // bulk output may be held back to gather unless `now`.
  void ServeLocked(Seat& seat, Actions& a, bool now = false) RPA_REQUIRES(mu_);
  // Removes the seat; `status` ends its call.
  void DropLocked(const Viewer* m, std::optional<grpc::Status> status, Actions& a) RPA_REQUIRES(mu_);
  void ApplySizeLocked(Actions& a) RPA_REQUIRES(mu_);
  // The recording, opened with the first event; null when not recorded.
  CastRecorder* RecorderLocked() RPA_REQUIRES(mu_);
  void EndedLocked(const Error& err, Actions& a) RPA_REQUIRES(mu_);
  // The recording failed (`what` for the audit): a new file is tried after
  // kRecordRetry; with record_required everyone attached is let go.
  void RecordFailedLocked(const std::string& what, Actions& a) RPA_REQUIRES(mu_);
  // Adds one block of output to the scroll-back, dropping the oldest beyond
  // the hub's bound or the hubs' total.
  void KeepLocked(const std::string& data) RPA_REQUIRES(mu_);
  void DropScrollbackLocked() RPA_REQUIRES(mu_);

  const std::shared_ptr<Shared> shared_;
  const std::string machine_id_;
  const uint64_t tunnel_seq_;
  const std::string session_;

  mutable sync::Mutex mu_;
  State state_ RPA_GUARDED_BY(mu_) = State::kOpen;
  std::shared_ptr<tunnelclient::Call> call_ RPA_GUARDED_BY(mu_);
  std::vector<Seat> seats_ RPA_GUARDED_BY(mu_);  // in the order they joined
  std::deque<Outgoing> sendq_ RPA_GUARDED_BY(mu_);
  bool sending_ RPA_GUARDED_BY(mu_) = false;
  bool bulk_ RPA_GUARDED_BY(mu_) = false;                                 // the last output block was a full one
  bool holding_ RPA_GUARDED_BY(mu_) = false;                              // listed with the flusher
  uint32_t rows_ RPA_GUARDED_BY(mu_) = 0, cols_ RPA_GUARDED_BY(mu_) = 0;  // applied
  const Viewer* closer_ RPA_GUARDED_BY(mu_) = nullptr;                    // sent CLOSE
  std::string closed_by_ RPA_GUARDED_BY(mu_);
  bool closed_by_call_ RPA_GUARDED_BY(mu_) = false;  // by a relayed CloseSession
  const SystemTime start_wall_ = std::chrono::system_clock::now();
  const SteadyTime start_ = std::chrono::steady_clock::now();
  std::unique_ptr<CastRecorder> recorder_ RPA_GUARDED_BY(mu_);
  std::string recording_ RPA_GUARDED_BY(mu_);     // its path, kept once it is closed
  bool record_done_ RPA_GUARDED_BY(mu_) = false;  // failed to open, or closed: no more
  // Recordings of this hub that failed (a full disk): "PATH (failed: WHY)"
  // each, for the audit; a new file is tried from record_retry_ on.
  std::vector<std::string> record_failures_ RPA_GUARDED_BY(mu_);
  std::optional<SteadyTime> record_retry_ RPA_GUARDED_BY(mu_);
  std::string pending_record_failure_ RPA_GUARDED_BY(mu_);  // a new file failed; for the sweep to note
  std::shared_ptr<Hub> self_ RPA_GUARDED_BY(mu_);           // while the upstream is open
  // The last output blocks, oldest first (at most options.scrollback bytes),
  // and how many bytes of older output were dropped.
  std::deque<std::string> scroll_ RPA_GUARDED_BY(mu_);
  size_t scroll_bytes_ RPA_GUARDED_BY(mu_) = 0;
  uint64_t scroll_dropped_ RPA_GUARDED_BY(mu_) = 0;
  std::vector<std::string> notes_ RPA_GUARDED_BY(mu_);  // markers for the recording, once it opens
};

// ---------------------------------------------------------------- Shared

std::shared_ptr<Hub> Shared::Join(const std::string& machine_id, uint64_t tunnel_seq, const std::string& session,
                                  const std::shared_ptr<Viewer>& member, bool* created) {
  sync::MutexLock lock(mu);
  const auto key = std::make_pair(machine_id, session);
  auto it = hubs.find(key);
  if (it != hubs.end() && it->second->tunnel_seq() == tunnel_seq && it->second->AddSeat(member)) {
    *created = false;
    return it->second;
  }
  if (it != hubs.end() && it->second->tunnel_seq() == tunnel_seq) {
    // Its last operator has left (or it closed the session) and its attach
    // on the robot is still ending. A second attach to the session on the
    // robot meanwhile would race it for the terminal's output (both read
    // it, and what the old one takes is lost), so the new hub waits until
    // the old one is gone; a robot that never ends it costs kDrainWait.
    const Hub* old = it->second.get();
    cv.WaitFor(lock, kDrainWait, [&]() RPA_REQUIRES(mu) {
      auto now = hubs.find(key);
      return now == hubs.end() || now->second.get() != old;
    });
  }
  auto hub = std::make_shared<Hub>(shared_from_this(), machine_id, tunnel_seq, session);
  hub->AddSeat(member);
  hubs[key] = hub;
  live.push_back(hub);
  *created = true;
  return hub;
}

void Shared::Forget(const Hub* hub) {
  sync::MutexLock lock(mu);
  auto it = hubs.find({hub->machine_id(), hub->session()});
  if (it != hubs.end() && it->second.get() == hub) hubs.erase(it);
  cv.NotifyAll();  // a join may wait for it to go (Join)
}

// ---------------------------------------------------------------- Hub

Hub::~Hub() {
  sync::MutexLock lock(mu_);
  DropScrollbackLocked();
}

bool Hub::AddSeat(const std::shared_ptr<Viewer>& member) {
  sync::MutexLock lock(mu_);
  if (state_ != State::kOpen) return false;
  if (seats_.empty() && self_) {
    log::Printf("robot %s session %s: attached again after %zu bytes kept", LogSafe(machine_id_, 128),
                SessionText(session_), scroll_bytes_);
  }
  if (!member->transfer().empty() && !shared_->options.record_dir.empty() && !record_done_) {
    std::string note =
        "transfer by " + LogSafe(member->identity(), 128) + " (as its client says): " + member->transfer();
    if (recorder_) {
      recorder_->Marker(note);
    } else {
      notes_.push_back(std::move(note));  // with the recording's first event
    }
  }
  seats_.push_back(Seat{});
  Seat& seat = seats_.back();
  seat.member = member;
  seat.charge = Charge(shared_->options.budget);
  if (member->wants_history() && (scroll_bytes_ > 0 || scroll_dropped_ > 0)) {
    if (scroll_dropped_ > 0) {
      seat.out.push_back("[robot-pty: " + std::to_string(scroll_dropped_) + " bytes of older output were dropped]\r\n");
      seat.out_bytes += seat.out.back().size();
    }
    for (const auto& block : scroll_) seat.out.push_back(block);
    seat.out_bytes += scroll_bytes_;
    seat.history_left = seat.out_bytes;
  }
  // Before anything is written to it: a write's completion that found no
  // hub would leave the seat "writing" for good, and the operator would see
  // nothing more of the session.
  member->SetHub(shared_from_this());
  return true;
}

void Hub::Serve(Viewer* member) {
  Actions a;
  {
    sync::MutexLock lock(mu_);
    if (Seat* seat = FindLocked(member)) ServeLocked(*seat, a, true);
  }
  Run(a);
}

bool Hub::Detached() const {
  sync::MutexLock lock(mu_);
  return state_ == State::kOpen && seats_.empty() && self_ != nullptr;
}

void Hub::KeepLocked(const std::string& data) {
  const size_t bound = shared_->options.scrollback;
  if (bound == 0) return;
  scroll_.push_back(data);
  scroll_bytes_ += data.size();
  const size_t total = shared_->scrollback_used.fetch_add(data.size()) + data.size();
  size_t over_total = 0;
  if (shared_->options.scrollback_total != 0 && total > shared_->options.scrollback_total) {
    over_total = total - shared_->options.scrollback_total;
  }
  size_t dropped = 0;
  while (!scroll_.empty()) {
    const size_t need =
        std::max(scroll_bytes_ > bound ? scroll_bytes_ - bound : 0, over_total > dropped ? over_total - dropped : 0);
    if (need == 0) break;
    std::string& front = scroll_.front();
    const size_t take = std::min(front.size(), need);
    if (take == front.size()) {
      scroll_.pop_front();
    } else {
      front.erase(0, take);
    }
    scroll_bytes_ -= take;
    dropped += take;
  }
  scroll_dropped_ += dropped;
  shared_->scrollback_used.fetch_sub(dropped);
}

void Hub::DropScrollbackLocked() {
  shared_->scrollback_used.fetch_sub(scroll_bytes_);
  scroll_bytes_ = 0;
  scroll_.clear();
}

std::string Hub::RecordingPath() {
  sync::MutexLock lock(mu_);
  std::string out;
  for (const auto& f : record_failures_) out += f + ", ";
  return out + (recorder_ ? recorder_->Path() : recording_);
}

void Hub::RecordFailedLocked(const std::string& what, Actions& a) {
  record_failures_.push_back(what);
  record_retry_ = std::chrono::steady_clock::now() + kRecordRetry;
  if (!shared_->options.record_required) return;
  // Sessions may not go on unrecorded: everyone attached is let go.
  log::Printf("robot %s session %s: its operators are let go: %s (--record-required)", LogSafe(machine_id_, 128),
              SessionText(session_), what);
  std::vector<std::shared_ptr<Viewer>> all;
  for (const auto& s : seats_) all.push_back(s.member);
  for (const auto& m : all) {
    DropLocked(m.get(), grpc::Status(grpc::StatusCode::UNAVAILABLE, "the session cannot be recorded now: " + what), a);
  }
}

CastRecorder* Hub::RecorderLocked() {
  if (recorder_ || record_done_ || shared_->options.record_dir.empty()) return recorder_.get();
  if (record_retry_ && std::chrono::steady_clock::now() < *record_retry_) return nullptr;
  // Made with the first event: an attach that shows nothing (a session
  // that is not there) leaves no file behind.
  if (Error err = CastRecorder::Open(shared_->options.record_dir, RecordDirName(machine_id_), SessionText(session_),
                                     start_wall_, &recorder_, start_)) {
    if (!record_retry_) {
      log::Printf("robot %s session %s: not recorded: %s (tried again every %llds)", LogSafe(machine_id_, 128),
                  SessionText(session_), err, static_cast<long long>(kRecordRetry.count()));
    }
    recorder_.reset();
    pending_record_failure_ = "(not recorded: " + err.Text() + ")";
    record_retry_ = std::chrono::steady_clock::now() + kRecordRetry;
    return nullptr;
  }
  if (!record_failures_.empty()) {
    log::Printf("robot %s session %s: recording resumed in %s", LogSafe(machine_id_, 128), SessionText(session_),
                recorder_->Path());
    recorder_->Marker("recording resumed: an earlier recording of this session failed (" + record_failures_.back() +
                      "); output in between was not recorded");
  }
  record_retry_.reset();
  recording_ = recorder_->Path();
  recorder_->SetLimit(shared_->options.record_max_output);
  for (const auto& note : notes_) recorder_->Marker(note);
  notes_.clear();
  if (rows_ != 0 || cols_ != 0) recorder_->Resize(rows_, cols_);
  return recorder_.get();
}

void Hub::Open(const std::shared_ptr<tunnelclient::AcceptedTunnel>& tunnel, const rpc::Metadata& headers) {
  std::shared_ptr<tunnelclient::Call> call;
  Error err = tunnel->tunnel().NewCall(kAttachSessionMethod, headers, &call);
  Actions a;
  {
    sync::MutexLock lock(mu_);
    if (err) {
      EndedLocked(err, a);
    } else {
      call_ = call;
      self_ = shared_from_this();
      PtyMsg attach;
      attach.set_type(PtyMsg::ATTACH);
      attach.set_sessionid(session_);
      sendq_.push_front(Outgoing{false, Encode(attach), {}});
      a.send = true;
    }
  }
  if (call) {
    // Runs once at once, then on every change on the robot's side.
    call->SetOnEvent([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Pump();
    });
  }
  Run(a);
}

Hub::Seat* Hub::FindLocked(const Viewer* m) {
  for (auto& s : seats_) {
    if (s.member.get() == m) return &s;
  }
  return nullptr;
}

void Hub::Input(Viewer* member, const std::string& bytes) {
  Actions a;
  {
    sync::MutexLock lock(mu_);
    Seat* seat = FindLocked(member);
    if (seat == nullptr || seat->final || state_ != State::kOpen) return;  // ending: input goes nowhere
    PtyMsg m;
    if (!m.ParseFromString(bytes)) {
      DropLocked(member, grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "not a robot_pty.PtyMsg"), a);
    } else if (member->read_only() && (m.type() == PtyMsg::DATA || m.type() == PtyMsg::WINCH)) {
      // A viewer's keys and window size go nowhere.
      a.read_next = seat->member;
    } else if (m.type() == PtyMsg::CLOSE && !member->may_close()) {
      DropLocked(member, rpc::ToGrpc(Access::Denied(member->policy_name(), Right::kClose, machine_id_)), a);
    } else {
      switch (m.type()) {
        case PtyMsg::DATA:
          if (m.has_data() && !m.data().empty()) {
            if (shared_->options.record_input) {
              if (auto* rec = RecorderLocked()) rec->Input(m.data());
            }
            sendq_.push_back(Outgoing{false, bytes, member->WeakViewer()});
            a.send = true;
          } else {
            a.read_next = seat->member;
          }
          break;
        case PtyMsg::WINCH:
          // As the robot reads it: low 16 bits; no size is 0 x 0.
          seat->sized = true;
          seat->rows = m.has_win() ? (m.win().rows() & 0xFFFF) : 0;
          seat->cols = m.has_win() ? (m.win().cols() & 0xFFFF) : 0;
          {
            const size_t queued = sendq_.size();
            ApplySizeLocked(a);
            // A size to pass on: the next message is read once it has gone
            // (so a stream of WINCH cannot pile up here).
            if (sendq_.size() > queued) {
              sendq_.back().resume = member->WeakViewer();
            } else {
              a.read_next = seat->member;
            }
          }
          break;
        case PtyMsg::CLOSE:
          // Closes the session for everyone; this operator's call ends with
          // the robot's answer, the others' with the name of who closed it.
          state_ = State::kClosing;
          closer_ = member;
          closed_by_ = member->identity();
          sendq_.push_back(Outgoing{false, bytes, {}});
          a.send = true;  // stays listed until the robot has ended it (Join)
          break;
        default:
          // What the robot would say; the others' attach goes on.
          DropLocked(member, grpc::Status(grpc::StatusCode::UNKNOWN, "Input Not Support Type"), a);
          break;
      }
    }
  }
  Run(a);
}

void Hub::ApplySizeLocked(Actions& a) {
  uint32_t rows = 0, cols = 0;
  bool any = false;
  for (const auto& s : seats_) {
    if (!s.sized || s.final) continue;
    rows = any ? std::min(rows, s.rows) : s.rows;
    cols = any ? std::min(cols, s.cols) : s.cols;
    any = true;
  }
  if (!any || (rows == rows_ && cols == cols_) || state_ != State::kOpen) return;
  rows_ = rows;
  cols_ = cols;
  PtyMsg m;
  m.set_type(PtyMsg::WINCH);
  m.mutable_win()->set_rows(rows);
  m.mutable_win()->set_cols(cols);
  sendq_.push_back(Outgoing{false, Encode(m), {}});
  a.send = true;
  if (auto* rec = RecorderLocked()) rec->Resize(rows, cols);
}

void Hub::DropLocked(const Viewer* m, std::optional<grpc::Status> status, Actions& a) {
  auto it = std::find_if(seats_.begin(), seats_.end(), [&](const Seat& s) { return s.member.get() == m; });
  if (it == seats_.end()) return;
  if (status) a.ends.emplace_back(it->member, std::move(*status));
  seats_.erase(it);
  if (state_ != State::kOpen) return;
  ApplySizeLocked(a);
  if (seats_.empty() && shared_->options.scrollback > 0) {
    // The last one has gone: the hub goes on reading the session.
    log::Printf("robot %s session %s: nobody attached; its output is kept (at most %zu bytes)",
                LogSafe(machine_id_, 128), SessionText(session_), shared_->options.scrollback);
    if (recorder_) recorder_->Flush();
    a.pump = true;
    return;
  }
  if (seats_.empty()) {
    // The last one has gone: the upstream ends, the session stays.
    state_ = State::kLeaving;
    sendq_.push_back(Outgoing{true, {}, {}});
    a.send = true;  // stays listed until the robot has ended it (Join)
    a.pump = true;
  }
}

void Hub::Leave(Viewer* member) {
  Actions a;
  {
    sync::MutexLock lock(mu_);
    DropLocked(member, std::nullopt, a);
  }
  Run(a);
}

void Hub::WriteDone(Viewer* member, bool ok) {
  Actions a;
  {
    sync::MutexLock lock(mu_);
    Seat* seat = FindLocked(member);
    if (seat == nullptr) return;
    seat->writing = false;
    if (!ok) {
      DropLocked(member, grpc::Status(grpc::StatusCode::CANCELLED, "operator went away"), a);
    } else {
      ServeLocked(*seat, a);  // may end and remove the seat
    }
  }
  Run(a);
}

void Hub::ServeLocked(Seat& seat, Actions& a, bool now) {
  if (seat.writing) return;
  if (!now && bulk_ && !seat.final && state_ == State::kOpen && !seat.out.empty() && seat.out_bytes < kFlushAt) {
    if (!holding_) {
      holding_ = true;
      a.hold = true;
    }
    return;
  }
  if (seat.out.empty()) {
    if (seat.final) {
      a.ends.emplace_back(seat.member, std::move(*seat.final));
      const Viewer* m = seat.member.get();
      seats_.erase(std::find_if(seats_.begin(), seats_.end(), [&](const Seat& s) { return s.member.get() == m; }));
    }
    return;
  }
  // Blocks queued meanwhile leave as one message.
  std::string data;
  while (!seat.out.empty() && data.size() < kMaxWrite) {
    std::string& front = seat.out.front();
    const size_t take = std::min(front.size(), kMaxWrite - data.size());
    if (take == front.size()) {
      data += front;
      seat.out.pop_front();
    } else {
      data.append(front, 0, take);
      front.erase(0, take);
    }
  }
  seat.out_bytes -= data.size();
  const size_t history = std::min(seat.history_left, data.size());
  seat.history_left -= history;
  seat.charge.Give(data.size() - history);
  seat.writing = true;
  if (seat.live_bytes() <= shared_->options.max_buffered / 2) seat.full_since.reset();
  a.writes.emplace_back(seat.member, std::move(data));
}

void Hub::Pump() {
  Actions a;
  {
    sync::MutexLock lock(mu_);
    if (!call_ || state_ == State::kEnded) return;
    bool any = false;
    for (;;) {
      std::string bytes;
      Error err;
      const tunnelclient::Polled polled = call_->TryRecv(&bytes, &err);
      if (polled == tunnelclient::Polled::kEmpty) break;
      if (polled == tunnelclient::Polled::kReady) {
        PtyMsg m;
        // The robot only ever sends DATA; anything else is not the
        // operators' business.
        if (state_ == State::kLeaving || !m.ParseFromString(bytes) || m.type() != PtyMsg::DATA || !m.has_data() ||
            m.data().empty()) {
          continue;
        }
        if (auto* rec = RecorderLocked()) rec->Output(m.data());
        KeepLocked(m.data());
        bulk_ = m.data().size() >= kFullBlock;
        // The hub never stops reading for one operator: each has its own
        // buffer, and one that lets it overflow is dropped.
        const size_t n = m.data().size();
        std::vector<std::shared_ptr<Viewer>> overflowed;
        for (auto& s : seats_) {
          if (s.final) continue;
          if (s.live_bytes() + n > shared_->options.max_pending ||
              !s.charge.Take(n, /*force=*/s.live_bytes() <= tunnelclient::kBudgetSlack)) {
            overflowed.push_back(s.member);
            continue;
          }
          s.out_bytes += n;
          s.out.push_back(m.data());
          if (s.live_bytes() >= shared_->options.max_buffered && !s.full_since) {
            s.full_since = std::chrono::steady_clock::now();
          }
        }
        for (const auto& o : overflowed) {
          log::Printf(
              "robot %s session %s: operator %s (%s) dropped: stopped reading (more than %zu bytes of "
              "output waiting)",
              LogSafe(machine_id_, 128), SessionText(session_), LogSafe(o->identity(), 128), LogSafe(o->peer(), 128),
              shared_->options.max_pending);
          shared_->NoteStalled(o->operator_key(), machine_id_, session_);
          DropLocked(o.get(),
                     grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                  "operator stopped reading: more than " +
                                      std::to_string(shared_->options.max_pending) + " bytes of output waiting"),
                     a);
        }
        any = true;
        continue;
      }
      EndedLocked(err, a);
      break;
    }
    if (any) {
      for (size_t i = seats_.size(); i-- > 0;) ServeLocked(seats_[i], a);
    }
  }
  Run(a);
}

void Hub::EndedLocked(const Error& err, Actions& a) {
  // The robot's final status as the operators get it (Eof: it ended with
  // success).
  const grpc::Status robot = err.IsEof() ? grpc::Status::OK : rpc::ToGrpc(err);
  const bool closed = closer_ != nullptr || closed_by_call_;
  const std::string by = "session closed by another operator (" + LogSafe(closed_by_, 128) +
                         (closed_by_call_ ? ", with CloseSession" : "") + ")";
  if (closed) {
    log::Printf("robot %s session %s closed by %s%s", LogSafe(machine_id_, 128), SessionText(session_),
                LogSafe(closed_by_, 128), closed_by_call_ ? " (CloseSession)" : "");
  }
  state_ = State::kEnded;
  for (auto& s : seats_) {
    if (s.final) continue;
    s.final = (closed && s.member.get() != closer_) ? grpc::Status(grpc::StatusCode::ABORTED, by) : robot;
  }
  for (size_t i = seats_.size(); i-- > 0;) ServeLocked(seats_[i], a);
  sendq_.clear();
  DropScrollbackLocked();
  recorder_.reset();  // flushes and closes the file
  record_done_ = true;
  a.forget = true;
  a.release = std::move(self_);
}

void Hub::ClosedBy(const std::string& by) {
  Actions a;
  {
    sync::MutexLock lock(mu_);
    if (state_ != State::kOpen) return;
    state_ = State::kClosing;
    closed_by_ = by;
    closed_by_call_ = true;
    PtyMsg m;
    m.set_type(PtyMsg::CLOSE);
    sendq_.push_back(Outgoing{false, Encode(m), {}});
    a.send = true;  // stays listed until the robot has ended it (Join)
  }
  Run(a);
}

void Hub::Sweep(SteadyTime now) {
  Actions a;
  {
    sync::MutexLock lock(mu_);
    std::vector<std::shared_ptr<Viewer>> stalled;
    for (const auto& s : seats_) {
      if (s.full_since && now - *s.full_since >= shared_->options.stall_timeout) stalled.push_back(s.member);
    }
    for (const auto& m : stalled) {
      log::Printf("robot %s session %s: operator %s (%s) dropped: stopped reading", LogSafe(machine_id_, 128),
                  SessionText(session_), LogSafe(m->identity(), 128), LogSafe(m->peer(), 128));
      shared_->NoteStalled(m->operator_key(), machine_id_, session_);
      DropLocked(m.get(), grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "operator stopped reading"), a);
    }
    if (recorder_) {
      recorder_->Flush();
      if (!recorder_->Failure().empty()) {
        const std::string what = recorder_->Path() + " (failed: " + recorder_->Failure() + ")";
        recorder_.reset();
        RecordFailedLocked(what, a);
      }
    } else if (!pending_record_failure_.empty()) {
      // A new file could not be made: noted once per failure.
      RecordFailedLocked(std::exchange(pending_record_failure_, std::string()), a);
    }
  }
  Run(a);
}

void Hub::FlushHeld() {
  Actions a;
  {
    sync::MutexLock lock(mu_);
    holding_ = false;
    for (size_t i = seats_.size(); i-- > 0;) ServeLocked(seats_[i], a, true);
  }
  Run(a);
}

SessionView Hub::View() const {
  SessionView v;
  v.session_id = session_;
  sync::MutexLock lock(mu_);
  if (state_ != State::kOpen) return v;
  v.rows = rows_;
  v.cols = cols_;
  for (const auto& s : seats_) {
    if (s.final) continue;
    v.attachments.push_back({s.member->identity(), s.member->peer(), s.member->since(), s.rows, s.cols});
  }
  return v;
}

void Hub::SendNext() {
  Outgoing item;
  std::shared_ptr<tunnelclient::Call> call;
  {
    sync::MutexLock lock(mu_);
    if (sending_ || !call_ || sendq_.empty()) return;
    item = std::move(sendq_.front());
    sendq_.pop_front();
    sending_ = true;
    call = call_;
  }
  auto self = shared_from_this();
  if (item.half_close) {
    shared_->pool.Post([self, call] {
      (void)call->CloseSend();
      self->Sent({});
    });
    return;
  }
  // An ended call (Eof) or a lost tunnel shows on the robot's side, which
  // ends the operators' calls with its status.
  if (call->SendAsync(item.bytes, [self, resume = item.resume](const Error&) { self->Sent(resume); })) return;
  shared_->pool.Post([self, call, item = std::move(item)] {
    (void)call->Send(item.bytes);
    self->Sent(item.resume);
  });
}

void Hub::Sent(const std::weak_ptr<Viewer>& resume) {
  {
    sync::MutexLock lock(mu_);
    sending_ = false;
  }
  if (auto m = resume.lock()) m->ReadNext();
  SendNext();
}

void Hub::Run(Actions& a) {
  for (auto& [m, data] : a.writes) m->Write(std::move(data));
  for (auto& [m, status] : a.ends) m->End(std::move(status));
  if (a.read_next) a.read_next->ReadNext();
  if (a.forget) shared_->Forget(this);
  if (a.send) SendNext();
  if (a.pump) Pump();
  if (a.hold) shared_->Hold(weak_from_this());
  // Not on the thread that delivers the tunnel's frames.
  if (a.release) shared_->pool.Post([hub = std::move(a.release)] {});
}

// ---------------------------------------------------------------- Member

void Member::Begin() {
  // Admitted as any operator call is; the robot is looked up and the right
  // checked once the ATTACH has come (JoinHub).
  CallRequest request{std::string(kAttachSessionMethod), peer_, ClientMetadata(*ctx_), ctx_, {}, {}};
  Admission a = shared_->admission.Admit(request, auth_, Reach::kRobotLater);
  identity_ = a.facts.identity;
  {
    sync::MutexLock lock(mu_);
    robot_ = a.facts.robot;
  }
  if (!a.ok()) return End(std::move(a.status));
  policy_name_ = a.call.policy_name;
  operator_key_ = a.call.operator_key;
  for (const auto& [key, value] : a.call.headers) {
    if (key == kHistoryKey) {  // the hub's, never for the robot
      history_ = history_ || value == "1";
      continue;
    }
    if (key == kTransferKey) {  // likewise
      transfer_ = LogSafe(value, 512);
      continue;
    }
    headers_.emplace_back(key, value);
  }
  {
    sync::MutexLock lock(mu_);
    places_ = std::move(a.call.places);
  }
  admitted_ = std::move(a.call);
  Enter([&] { StartRead(&in_); });  // the ATTACH message
}

void Member::OnReadDone(bool ok) {
  bool first;
  {
    sync::MutexLock lock(mu_);
    first = first_;
    first_ = false;
  }
  if (!ok) {
    // The operator sends no more: it leaves, as the robot's attach would
    // end on a half-close; a cancel shows in OnCancel too.
    if (auto h = hub()) h->Leave(this);
    if (ctx_->IsCancelled()) return End(OperatorCalls::Cancelled(deadline_));
    {
      sync::MutexLock lock(mu_);
      read_eof_ = true;
    }
    return End(grpc::Status(grpc::StatusCode::UNKNOWN, "EOF"));
  }
  std::string bytes;
  std::vector<grpc::Slice> slices;
  if (in_.Dump(&slices).ok()) {
    for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  in_.Clear();
  bytes_in_.fetch_add(bytes.size(), std::memory_order_relaxed);
  if (first) return First(bytes);
  if (auto h = hub()) h->Input(this, bytes);
}

void Member::First(const std::string& bytes) {
  // Refused as the robot refuses them, before any hub is involved.
  PtyMsg m;
  auto refuse = [&](std::string text) { End(grpc::Status(grpc::StatusCode::UNKNOWN, std::move(text))); };
  if (!m.ParseFromString(bytes)) {
    return End(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "not a robot_pty.PtyMsg"));
  }
  if (m.type() != PtyMsg::ATTACH) return refuse("Not ATTACH TYPE");
  if (!m.has_sessionid()) return refuse("No Sessionid");
  if (m.sessionid().size() != 16) {
    return refuse("invalid UUID (got " + std::to_string(m.sessionid().size()) + " bytes)");
  }
  shared_->pool.Post([self = shared_from_this(), session = m.sessionid()] { self->JoinHub(self->headers_, session); });
}

// On the pool: the rest of the admission (the robot, the right, its
// counts), then join the session's hub or open one.
void Member::JoinHub(const HeaderList& headers, const std::string& session) {
  {
    sync::MutexLock lock(mu_);
    if (cancelled_ || life_.finishing()) return;
  }
  Admission a = shared_->admission.AdmitRobot(admitted_, auth_);
  {
    sync::MutexLock lock(mu_);
    robot_ = a.facts.robot;
    robot_name_ = a.facts.robot_name;
    session_hex_ = SessionText(session);
    if (a.facts.right) right_ = RightName(*a.facts.right);
    denied_ = a.facts.denied;
    // Given back with the others (also when the end came meanwhile: then
    // at OnDone).
    places_.Add(std::move(a.call.places));
  }
  if (!a.ok()) return End(std::move(a.status));
  const RobotInfo& info = a.call.robot;
  std::shared_ptr<tunnelclient::AcceptedTunnel> tunnel = std::move(a.call.tunnel);
  auto fail = [&](const Error& err) { End(rpc::ToGrpc(err)); };
  read_only_.store(a.call.read_only, std::memory_order_release);
  may_close_.store(a.call.may_close, std::memory_order_release);
  if (const auto pause = shared_->RejoinPause(operator_key_, info.machine_id, session); pause.count() > 0) {
    return End(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                            "operator stopped reading: dropped from this session, may join it again in " +
                                std::to_string((pause.count() + 999) / 1000) + "s"));
  }
  rpc::Metadata md;
  if (Error err = RequestHeadersForRobot(headers, &md)) return fail(err);
  bool created = false;
  auto h = shared_->Join(info.machine_id, tunnel->Seq(), session, shared_from_this(), &created);
  if (created) h->Open(tunnel, md);
  tunnel.reset();
  bool cancelled;  // the hub has seated this call (SetHub)
  {
    sync::MutexLock lock(mu_);
    cancelled = cancelled_ || life_.finishing();
  }
  if (cancelled) return h->Leave(this);
  h->Serve(this);  // the scroll-back, when it asked for it
  ReadNext();
}

void Member::Write(std::string data) {
  bytes_out_.fetch_add(data.size(), std::memory_order_relaxed);
  PtyMsg m;
  m.set_type(PtyMsg::DATA);
  m.set_data(std::move(data));
  grpc::Slice slice(Encode(m));
  if (!Enter([&] {
        out_ = grpc::ByteBuffer(&slice, 1);
        StartWrite(&out_);
      })) {
    if (auto h = hub()) h->WriteDone(this, false);
  }
}

void Member::OnWriteDone(bool ok) {
  if (auto h = hub()) h->WriteDone(this, ok);
}

void Member::OnCancel() {
  std::shared_ptr<Hub> h;
  {
    sync::MutexLock lock(mu_);
    cancelled_ = true;
    h = hub_;
  }
  if (h) h->Leave(this);
  const grpc::Status cancelled = OperatorCalls::Cancelled(deadline_);
  End(cancelled);
  // The operator's input may have ended first (some clients half-close just
  // before they reset the call, and a cancel may fail the outstanding read
  // before it shows here): the end that read decided ("EOF") never reached
  // the operator, so the audit names the cancel.
  sync::MutexLock lock(mu_);
  if (read_eof_ && final_code_ == grpc::StatusCode::UNKNOWN) final_code_ = cancelled.error_code();
}

void Member::End(grpc::Status status) {
  std::optional<grpc::Status> now;
  std::shared_ptr<Member> keep;  // until Finish has returned
  {
    sync::MutexLock lock(mu_);
    const grpc::StatusCode code = status.error_code();
    if (!life_.End(std::move(status), &now, &keep)) return;
    final_code_ = code;
  }
  // Not counted from here, before its operator can see it end (as a
  // relayed call).
  ReleaseCounts();
  if (now) Finish(std::move(*now));
}

void Member::ReleaseCounts() {
  CallPlaces held;
  {
    sync::MutexLock lock(mu_);
    held = places_.Take();
  }
  held.Release();
}

void Member::OnDone() {
  std::shared_ptr<Member> self;
  std::shared_ptr<Hub> h = hub();
  const std::string recording = h ? h->RecordingPath() : std::string();
  {
    sync::MutexLock lock(mu_);
    AuditRecord r;
    r.identity = identity_;
    r.robot = robot_;
    r.robot_name = robot_name_;
    r.method = kAttachSessionMethod;
    r.code = final_code_;
    r.source = peer_;
    r.session = session_hex_;
    if (!right_.empty()) r.right = right_;
    r.denied = denied_;
    r.recording = recording;
    r.bytes_in = bytes_in_.load(std::memory_order_relaxed);
    r.bytes_out = bytes_out_.load(std::memory_order_relaxed);
    r.started = since_;
    Audit(r);
    self = life_.Release();
    h = std::move(hub_);
  }
  ReleaseCounts();  // those counted after the end was decided
  // Gone for good (a cancel the hub has not heard of yet).
  if (h) h->Leave(this);
}

// ---------------------------------------------------------------- ClientMember

// An operator of another transport (HubClient). It is admitted as Member
// is (JoinHub) and audited as one attach when it ends.
class ClientMember final : public Viewer, public HubAttachment, public std::enable_shared_from_this<ClientMember> {
 public:
  ClientMember(std::shared_ptr<Shared> shared, HubJoin join, std::weak_ptr<HubClient> client)
      : shared_(std::move(shared)),
        join_(std::move(join)),
        client_(std::move(client)),
        since_(std::chrono::system_clock::now()),
        operator_key_(OperatorCalls::Key(join_.identity, join_.peer)) {}

  // On the pool: the admission, then the hub.
  void Begin();

  void Write(std::string data) override {
    bytes_out_.fetch_add(data.size(), std::memory_order_relaxed);
    if (auto c = client_.lock()) return c->Output(std::move(data));
    if (auto h = hub()) h->WriteDone(this, false);
  }
  void ReadNext() override {
    if (auto c = client_.lock()) c->InputTaken();
  }
  void End(grpc::Status status) override RPA_EXCLUDES(mu_);
  void SetHub(std::shared_ptr<Hub> hub) override RPA_EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    hub_ = std::move(hub);
  }
  const std::string& identity() const override { return join_.identity; }
  const std::string& operator_key() const override { return operator_key_; }
  const std::string& policy_name() const override { return join_.policy_name; }
  const std::string& peer() const override { return join_.peer; }
  bool read_only() const override { return read_only_.load(std::memory_order_acquire); }
  bool may_close() const override { return may_close_.load(std::memory_order_acquire); }
  SystemTime since() const override { return since_; }
  std::weak_ptr<Viewer> WeakViewer() override { return weak_from_this(); }

  void Input(std::string message) override {
    bytes_in_.fetch_add(message.size(), std::memory_order_relaxed);
    if (auto h = hub()) h->Input(this, message);
  }
  void Written(bool ok) override {
    if (auto h = hub()) h->WriteDone(this, ok);
  }
  void Leave() override {
    if (auto h = hub()) h->Leave(this);
    End(grpc::Status(grpc::StatusCode::CANCELLED, "operator went away"));
  }

 private:
  std::shared_ptr<Hub> hub() RPA_EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    return hub_;
  }

  const std::shared_ptr<Shared> shared_;
  const HubJoin join_;
  const std::weak_ptr<HubClient> client_;
  const SystemTime since_;
  const std::string operator_key_;  // what its calls are counted under
  std::atomic<bool> read_only_{false};
  std::atomic<bool> may_close_{true};
  std::atomic<uint64_t> bytes_in_{0}, bytes_out_{0};

  sync::Mutex mu_;
  std::shared_ptr<Hub> hub_ RPA_GUARDED_BY(mu_);
  bool ended_ RPA_GUARDED_BY(mu_) = false;
  std::string robot_ RPA_GUARDED_BY(mu_);
  std::string robot_name_ RPA_GUARDED_BY(mu_);
  std::string right_ RPA_GUARDED_BY(mu_);
  bool denied_ RPA_GUARDED_BY(mu_) = false;
  CallPlaces places_ RPA_GUARDED_BY(mu_);
};

void ClientMember::Begin() {
  {
    sync::MutexLock lock(mu_);
    robot_ = LogSafe(join_.robot, 128);
  }
  if (join_.session.size() != 16) {
    return End(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "a session id is 16 bytes"));
  }
  // Admitted as any operator call is, as the operator the browser's
  // sign-in named.
  CallRequest request{std::string(kAttachSessionMethod),
                      join_.peer,
                      {{std::string(kRobotKey), join_.robot}},
                      nullptr,
                      join_.identity,
                      join_.policy_name};
  if (join_.view_only) request.metadata.emplace_back(kViewOnlyKey, "true");
  Admission a = shared_->admission.Admit(request, shared_->auth, Reach::kRobot);
  {
    sync::MutexLock lock(mu_);
    robot_ = a.facts.robot;
    robot_name_ = a.facts.robot_name;
    if (a.facts.right) right_ = RightName(*a.facts.right);
    denied_ = a.facts.denied;
    places_ = std::move(a.call.places);
  }
  if (!a.ok()) return End(std::move(a.status));
  const RobotInfo& info = a.call.robot;
  std::shared_ptr<tunnelclient::AcceptedTunnel> tunnel = std::move(a.call.tunnel);
  const bool shell = !a.call.read_only;
  read_only_.store(a.call.read_only, std::memory_order_release);
  may_close_.store(a.call.may_close, std::memory_order_release);
  // The pause of one that was dropped from the session for not reading, as
  // for a gRPC attach.
  if (const auto pause = shared_->RejoinPause(operator_key_, info.machine_id, join_.session); pause.count() > 0) {
    return End(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                            "operator stopped reading: dropped from this session, may join it again in " +
                                std::to_string((pause.count() + 999) / 1000) + "s"));
  }
  bool gone;
  {
    sync::MutexLock lock(mu_);
    gone = ended_;
  }
  // The client left while it was being admitted: the places go back.
  if (gone) return End(grpc::Status(grpc::StatusCode::CANCELLED, "operator went away"));
  bool created = false;
  auto h = shared_->Join(info.machine_id, tunnel->Seq(), join_.session, shared_from_this(), &created);
  if (created) h->Open(tunnel, rpc::Metadata{});
  tunnel.reset();
  bool ended;
  {
    sync::MutexLock lock(mu_);
    ended = ended_;
  }
  if (ended) return End(grpc::Status(grpc::StatusCode::CANCELLED, "operator went away"));  // leaves the seat
  if (auto c = client_.lock()) {
    c->Joined(!shell);
    c->InputTaken();
  } else {
    Leave();
  }
}

void ClientMember::End(grpc::Status status) {
  std::shared_ptr<Hub> h;
  CallPlaces held;
  bool first;
  {
    sync::MutexLock lock(mu_);
    first = !ended_;
    ended_ = true;
    // Also on a later call: places taken by an admission that was still
    // running when the client went away.
    held = places_.Take();
    h = std::move(hub_);
  }
  held.Release();
  if (h) h->Leave(this);
  if (!first) return;
  const std::string recording = h ? h->RecordingPath() : std::string();
  const std::string session = SessionText(join_.session);
  {
    sync::MutexLock lock(mu_);
    AuditRecord r;
    r.identity = join_.identity;
    r.robot = robot_;
    r.robot_name = robot_name_;
    r.method = kAttachSessionMethod;
    r.code = status.error_code();
    r.source = join_.peer;
    r.session = session;
    if (!right_.empty()) r.right = right_;
    r.denied = denied_;
    r.recording = recording;
    r.bytes_in = bytes_in_.load(std::memory_order_relaxed);
    r.bytes_out = bytes_out_.load(std::memory_order_relaxed);
    r.started = since_;
    Audit(r);
  }
  if (auto c = client_.lock()) c->Ended(status);
}

}  // namespace hub

// ---------------------------------------------------------------- Hubs

Hubs::Hubs(Registry& registry, WorkerPool& pool, const OperatorAuth& auth, HubOptions options)
    : shared_(std::make_shared<hub::Shared>(registry, pool, auth, std::move(options))) {
  const auto tick = std::clamp<std::chrono::milliseconds>(
      shared_->options.stall_timeout / 4, std::chrono::milliseconds(20), std::chrono::milliseconds(500));
  sweeper_ = std::thread([shared = shared_, tick] {
    auto next_prune = std::chrono::steady_clock::now();
    for (;;) {
      std::vector<std::shared_ptr<hub::Hub>> hubs;
      {
        sync::MutexLock lock(shared->mu);
        if (shared->cv.WaitFor(lock, tick, [&]() RPA_REQUIRES(shared->mu) { return shared->stop; })) return;
        auto& live = shared->live;
        live.erase(std::remove_if(live.begin(), live.end(), [](const auto& w) { return w.expired(); }), live.end());
        for (const auto& w : live) {
          if (auto h = w.lock()) hubs.push_back(std::move(h));
        }
      }
      const auto now = std::chrono::steady_clock::now();
      for (const auto& h : hubs) h->Sweep(now);
      const auto& o = shared->options;
      if (!o.record_dir.empty() && (o.record_limits.max_bytes > 0 || o.record_limits.max_age.count() > 0) &&
          now >= next_prune) {
        next_prune = now + std::chrono::minutes(1);
        std::vector<std::string> open;
        for (const auto& h : hubs) {
          if (std::string p = h->OpenRecording(); !p.empty()) open.push_back(std::move(p));
        }
        const PruneResult r = PruneRecordDir(o.record_dir, o.record_limits, open);
        if (r.removed > 0) {
          log::Printf("recordings: removed %zu of the oldest (%" PRIu64 " bytes); %" PRIu64 " bytes kept", r.removed,
                      r.removed_bytes, r.kept_bytes);
        }
      }
      // Dropped here, not under the lock: the last reference may go.
      hubs.clear();
    }
  });
  // While hubs hold output it runs every kHoldAtMost; otherwise it sleeps
  // until one does.
  flusher_ = std::thread([shared = shared_] {
    for (;;) {
      std::vector<std::weak_ptr<hub::Hub>> due;
      {
        sync::MutexLock lock(shared->flush_mu);
        shared->flusher_idle = true;
        shared->flush_cv.Wait(
            lock, [&]() RPA_REQUIRES(shared->flush_mu) { return shared->flusher_stop || !shared->holding.empty(); });
        shared->flusher_idle = false;
        if (shared->flusher_stop) return;
        if (shared->flush_cv.WaitFor(lock, hub::kHoldAtMost,
                                     [&]() RPA_REQUIRES(shared->flush_mu) { return shared->flusher_stop; })) {
          return;
        }
        due.swap(shared->holding);
      }
      for (const auto& w : due) {
        if (auto h = w.lock()) h->FlushHeld();
      }
      // The last reference of a hub may go here, not under the lock.
    }
  });
}

Hubs::~Hubs() {
  {
    sync::MutexLock lock(shared_->mu);
    shared_->stop = true;
    shared_->cv.NotifyAll();
  }
  {
    sync::MutexLock lock(shared_->flush_mu);
    shared_->flusher_stop = true;
    shared_->flush_cv.NotifyAll();
  }
  sweeper_.join();
  flusher_.join();
}

grpc::ServerGenericBidiReactor* Hubs::CreateReactor(grpc::GenericCallbackServerContext* ctx, const OperatorAuth* auth) {
  return hub::Member::Create(ctx, shared_, auth != nullptr ? *auth : shared_->auth);
}

std::shared_ptr<HubAttachment> Hubs::Attach(HubJoin join, std::weak_ptr<HubClient> client) {
  auto m = std::make_shared<hub::ClientMember>(shared_, std::move(join), std::move(client));
  shared_->pool.Post([m] { m->Begin(); });
  return m;
}

void Hubs::SessionClosed(const std::string& machine_id, std::string_view request, const std::string& by) {
  robot_pty::CloseSessionRequest req;
  if (!req.ParseFromArray(request.data(), static_cast<int>(request.size()))) return;
  std::shared_ptr<hub::Hub> h;
  {
    sync::MutexLock lock(shared_->mu);
    auto it = shared_->hubs.find({machine_id, req.sessionid()});
    if (it == shared_->hubs.end()) return;
    h = it->second;
  }
  h->ClosedBy(by);
}

size_t Hubs::ScrollbackBytes() const { return shared_->scrollback_used.load(); }

size_t Hubs::DetachedHubs() const {
  std::vector<std::shared_ptr<hub::Hub>> hubs;
  {
    sync::MutexLock lock(shared_->mu);
    for (const auto& [key, h] : shared_->hubs) hubs.push_back(h);
  }
  size_t n = 0;
  for (const auto& h : hubs) n += h->Detached() ? 1 : 0;
  return n;
}

std::vector<SessionView> Hubs::List(const std::string& machine_id) const {
  std::vector<std::shared_ptr<hub::Hub>> hubs;
  {
    sync::MutexLock lock(shared_->mu);
    for (auto it = shared_->hubs.lower_bound({machine_id, std::string()});
         it != shared_->hubs.end() && it->first.first == machine_id; ++it) {
      hubs.push_back(it->second);
    }
  }
  std::vector<SessionView> out;
  for (const auto& h : hubs) {
    SessionView v = h->View();
    if (!v.attachments.empty()) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace rpa::gateway
