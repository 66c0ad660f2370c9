#pragma once
// The parts of the shared-session hubs (hub.h) that their three files share:
// one session (Hub: the upstream attach, and the fan-out of its output to
// the operators joined to it, hub_session.cc), what the hub sees of one
// operator (Viewer: a gRPC attach or another transport's client, hub.cc),
// and what all hubs share (Shared: the table of hubs, the flusher's list,
// the rejoin pauses; its threads are in hub_table.cc).
//
// Threads and locks: as hub.h says. Shared::mu guards the table, then a
// hub's mu_, then an operator call's lock; Shared::flush_mu and stall_mu
// are taken alone.

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/robot_pty.pb.h"
#include "gateway/admission.h"
#include "gateway/fanout.h"
#include "gateway/hub.h"
#include "gateway/hub_recording.h"
#include "sync/sync.h"
#include "sys/hex.h"
#include "tunnelclient/tunnel.h"

namespace rpa::gateway::hub {

inline std::string SessionText(std::string_view id) { return sys::UuidText(id); }

inline std::string Encode(const robot_pty::PtyMsg& m) {
  std::string out;
  m.SerializeToString(&out);
  return out;
}

class Hub;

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
  // Hubs holding bulk output for an operator (SessionFanout::Actions::hold),
  // for the flusher thread, which writes it out after at most kHoldAtMost.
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
  // The scroll-back bytes of every hub together (SessionFanout).
  std::atomic<size_t> scrollback_used{0};

  // Operators dropped for not reading, by (operator key: its name, or an
  // unauthenticated caller's connection; robot; session): each drop
  // lengthens the pause before that operator may join the session again
  // (RejoinPauses). The lock is taken alone (also under a hub's).
  sync::Mutex stall_mu;
  RejoinPauses stalled RPA_GUARDED_BY(stall_mu);
  void NoteStalled(const std::string& key, const std::string& machine_id, const std::string& session)
      RPA_EXCLUDES(stall_mu) {
    sync::MutexLock lock(stall_mu);
    stalled.Dropped(key, machine_id, session, std::chrono::steady_clock::now());
  }
  // How long operator `key` must still wait before joining the session;
  // zero: it may.
  std::chrono::milliseconds RejoinPause(const std::string& key, const std::string& machine_id,
                                        const std::string& session) RPA_EXCLUDES(stall_mu) {
    sync::MutexLock lock(stall_mu);
    return stalled.Pause(key, machine_id, session, std::chrono::steady_clock::now());
  }

  // The hub `member` joins (a new one when there is none, or only one that
  // takes nobody any more); `created` when the caller must open it.
  std::shared_ptr<Hub> Join(const std::string& machine_id, uint64_t tunnel_seq, const std::string& session,
                            const std::shared_ptr<Viewer>& member, bool* created);
  // Takes `hub` out of the table (it takes no one any more).
  void Forget(const Hub* hub);
};

// One shared session: the upstream attach and the operators joined to it.
// Who gets which output when, the window size and the drops are the
// SessionFanout's (fanout.h), driven under the hub's lock; the hub carries
// its actions out to the operators' calls and the upstream.
class Hub final : public std::enable_shared_from_this<Hub> {
 public:
  Hub(std::shared_ptr<Shared> shared, std::string machine_id, uint64_t tunnel_seq, std::string session)
      : shared_(std::move(shared)),
        machine_id_(std::move(machine_id)),
        tunnel_seq_(tunnel_seq),
        session_(std::move(session)),
        fanout_(FanoutLimits{shared_->options.max_buffered, shared_->options.max_pending,
                             shared_->options.stall_timeout, shared_->options.budget, shared_->options.scrollback,
                             shared_->options.scrollback_total, &shared_->scrollback_used}) {}

  const std::string& machine_id() const { return machine_id_; }
  const std::string& session() const { return session_; }
  uint64_t tunnel_seq() const { return tunnel_seq_; }

  // Seats `member` (with the scroll-back queued for it when it asks for
  // it); false when the hub takes no one any more.
  bool AddSeat(const std::shared_ptr<Viewer>& member) RPA_EXCLUDES(mu_);
  // Starts writing what is queued for `member` (after AddSeat); with
  // record_required, lets it go instead while the recording fails.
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
  using Phase = SessionFanout::Phase;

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

  static SessionFanout::ViewerId IdOf(const Viewer* m) { return reinterpret_cast<SessionFanout::ViewerId>(m); }

  void Run(Actions& a) RPA_EXCLUDES(mu_);
  void Pump() RPA_EXCLUDES(mu_);
  void SendNext() RPA_EXCLUDES(mu_);
  void Sent(const std::weak_ptr<Viewer>& resume) RPA_EXCLUDES(mu_);

  // Turns what the fan-out decided into the hub's actions (and its sends
  // upstream, its log lines, the recording's size and the rejoin pauses).
  void CarryLocked(SessionFanout::Actions& f, Actions& a) RPA_REQUIRES(mu_);
  std::shared_ptr<Viewer> MemberLocked(const Viewer* m) RPA_REQUIRES(mu_);
  // The recording, opened with the first event; null when not recorded.
  CastRecorder* RecorderLocked() RPA_REQUIRES(mu_);
  void EndedLocked(const rpc::Error& err, Actions& a) RPA_REQUIRES(mu_);
  // The recording failed (`what`, for the audit when `note`): a new file is
  // tried after kRecordRetry; with record_required everyone attached is let go.
  void RecordFailedLocked(const std::string& what, Actions& a, bool note = true) RPA_REQUIRES(mu_);

  const std::shared_ptr<Shared> shared_;
  const std::string machine_id_;
  const uint64_t tunnel_seq_;
  const std::string session_;

  mutable sync::Mutex mu_;
  SessionFanout fanout_ RPA_GUARDED_BY(mu_);
  // The seated operators, by their id in fanout_.
  std::map<SessionFanout::ViewerId, std::shared_ptr<Viewer>> members_ RPA_GUARDED_BY(mu_);
  std::shared_ptr<tunnelclient::Call> call_ RPA_GUARDED_BY(mu_);
  std::deque<Outgoing> sendq_ RPA_GUARDED_BY(mu_);
  bool sending_ RPA_GUARDED_BY(mu_) = false;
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
  std::vector<std::string> notes_ RPA_GUARDED_BY(mu_);      // markers for the recording, once it opens
};

}  // namespace rpa::gateway::hub
