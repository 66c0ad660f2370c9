#include "gateway/hub_session.h"

#include <unistd.h>

#include <algorithm>

#include "gateway/access.h"
#include "gateway/headers.h"
#include "log/log.h"
#include "rpc/grpc_status.h"

namespace rpa::gateway::hub {

using robot_pty::PtyMsg;
using rpc::Code;
using rpc::Error;

// A recording that failed (a full disk) is tried again in a new file this
// often.
constexpr std::chrono::seconds kRecordRetry{5};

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

namespace {

// A status as the fan-out carries it.
rpc::Status StatusOf(const Error& err) {
  std::optional<rpc::Status> st = rpc::ToStatus(err);
  if (!st) return rpc::Status{};
  return *st;
}

}  // namespace

bool Hub::AddSeat(const std::shared_ptr<Viewer>& member) {
  sync::MutexLock lock(mu_);
  if (fanout_.phase() != Phase::kOpen) return false;
  if (fanout_.seated() == 0 && self_) {
    log::Printf("robot %s session %s: attached again after %zu bytes kept", LogSafe(machine_id_, 128),
                SessionText(session_), fanout_.scrollback_bytes());
  }
  if (!fanout_.Seat(IdOf(member.get()), member->wants_history())) return false;
  members_[IdOf(member.get())] = member;
  if (!member->transfer().empty() && !shared_->options.record_dir.empty() && !record_done_) {
    std::string note =
        "transfer by " + LogSafe(member->identity(), 128) + " (as its client says): " + member->transfer();
    if (recorder_) {
      recorder_->Marker(note);
    } else {
      notes_.push_back(std::move(note));  // with the recording's first event
    }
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
    SessionFanout::Actions f;
    // With record_required, one who joins while a failed recording waits
    // for its next try would be served unrecorded: let go as the others were.
    if (shared_->options.record_required && !recorder_ && record_retry_ &&
        std::chrono::steady_clock::now() < *record_retry_) {
      const std::string what = record_failures_.empty() ? pending_record_failure_ : record_failures_.back();
      fanout_.Remove(IdOf(member),
                     rpc::Status{Code::kUnavailable, "the session cannot be recorded now: " + what, nullptr}, f);
    } else {
      fanout_.Serve(IdOf(member), f);
    }
    CarryLocked(f, a);
  }
  Run(a);
}

bool Hub::Detached() const {
  sync::MutexLock lock(mu_);
  return fanout_.phase() == Phase::kOpen && fanout_.seated() == 0 && self_ != nullptr;
}

std::shared_ptr<Viewer> Hub::MemberLocked(const Viewer* m) {
  auto it = members_.find(IdOf(m));
  return it == members_.end() ? nullptr : it->second;
}

void Hub::CarryLocked(SessionFanout::Actions& f, Actions& a) {
  for (auto& w : f.writes) {
    auto it = members_.find(w.viewer);
    if (it != members_.end()) a.writes.emplace_back(it->second, std::move(w.data));
  }
  for (auto& r : f.removed) {
    auto it = members_.find(r.viewer);
    if (it == members_.end()) continue;
    std::shared_ptr<Viewer> m = std::move(it->second);
    members_.erase(it);
    if (r.why == SessionFanout::Why::kOverflow) {
      log::Printf(
          "robot %s session %s: operator %s (%s) dropped: stopped reading (more than %zu bytes of "
          "output waiting)",
          LogSafe(machine_id_, 128), SessionText(session_), LogSafe(m->identity(), 128), LogSafe(m->peer(), 128),
          shared_->options.max_pending);
    } else if (r.why == SessionFanout::Why::kStalled) {
      log::Printf("robot %s session %s: operator %s (%s) dropped: stopped reading", LogSafe(machine_id_, 128),
                  SessionText(session_), LogSafe(m->identity(), 128), LogSafe(m->peer(), 128));
    }
    if (r.stalled()) shared_->NoteStalled(m->operator_key(), machine_id_, session_);
    if (r.status) a.ends.emplace_back(std::move(m), rpc::ToGrpc(*r.status));
  }
  if (f.resize) {
    const auto [rows, cols] = *f.resize;
    PtyMsg m;
    m.set_type(PtyMsg::WINCH);
    m.mutable_win()->set_rows(rows);
    m.mutable_win()->set_cols(cols);
    sendq_.push_back(Outgoing{false, Encode(m), {}});
    a.send = true;
    if (auto* rec = RecorderLocked()) rec->Resize(rows, cols);
  }
  if (f.detached) {
    // The last one has gone: the hub goes on reading the session.
    log::Printf("robot %s session %s: nobody attached; its output is kept (at most %zu bytes)",
                LogSafe(machine_id_, 128), SessionText(session_), shared_->options.scrollback);
    if (recorder_) recorder_->Flush();
    a.pump = true;
  }
  if (f.half_close) {
    // The last one has gone: the upstream ends, the session stays.
    sendq_.push_back(Outgoing{true, {}, {}});
    a.send = true;  // stays listed until the robot has ended it (Join)
    a.pump = true;
  }
  if (f.hold) a.hold = true;
  f = SessionFanout::Actions{};
}

std::string Hub::RecordingPath() {
  sync::MutexLock lock(mu_);
  std::string out;
  for (const auto& f : record_failures_) out += (out.empty() ? "" : ", ") + f;
  const std::string& now = recorder_ ? recorder_->Path() : recording_;
  if (!now.empty()) out += (out.empty() ? "" : ", ") + now;
  return out;
}

void Hub::RecordFailedLocked(const std::string& what, Actions& a, bool note) {
  if (note) record_failures_.push_back(what);
  record_retry_ = std::chrono::steady_clock::now() + kRecordRetry;
  if (!shared_->options.record_required) return;
  // Sessions may not go on unrecorded: everyone attached is let go.
  log::Printf("robot %s session %s: its operators are let go: %s (--record-required)", LogSafe(machine_id_, 128),
              SessionText(session_), what);
  SessionFanout::Actions f;
  fanout_.RemoveAll(rpc::Status{Code::kUnavailable, "the session cannot be recorded now: " + what, nullptr}, f);
  CarryLocked(f, a);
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
  if (fanout_.rows() != 0 || fanout_.cols() != 0) recorder_->Resize(fanout_.rows(), fanout_.cols());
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

void Hub::Input(Viewer* member, const std::string& bytes) {
  Actions a;
  {
    sync::MutexLock lock(mu_);
    const SessionFanout::ViewerId id = IdOf(member);
    std::shared_ptr<Viewer> seated = MemberLocked(member);
    if (!seated || fanout_.phase() != Phase::kOpen) return;  // ending: input goes nowhere
    SessionFanout::Actions f;
    PtyMsg m;
    if (!m.ParseFromString(bytes)) {
      fanout_.Remove(id, rpc::Status{Code::kInvalidArgument, "not a robot_pty.PtyMsg", nullptr}, f);
    } else if (member->read_only() && (m.type() == PtyMsg::DATA || m.type() == PtyMsg::WINCH)) {
      // A viewer's keys and window size go nowhere.
      a.read_next = seated;
    } else if (m.type() == PtyMsg::CLOSE && !member->may_close()) {
      fanout_.Remove(id, StatusOf(Access::Denied(member->policy_name(), Right::kClose, machine_id_)), f);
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
            a.read_next = seated;
          }
          break;
        case PtyMsg::WINCH: {
          // As the robot reads it: low 16 bits; no size is 0 x 0.
          const uint32_t rows = m.has_win() ? (m.win().rows() & 0xFFFF) : 0;
          const uint32_t cols = m.has_win() ? (m.win().cols() & 0xFFFF) : 0;
          const size_t queued = sendq_.size();
          fanout_.Size(id, rows, cols, f);
          CarryLocked(f, a);
          // A size to pass on: the next message is read once it has gone
          // (so a stream of WINCH cannot pile up here).
          if (sendq_.size() > queued) {
            sendq_.back().resume = member->WeakViewer();
          } else {
            a.read_next = seated;
          }
          break;
        }
        case PtyMsg::CLOSE:
          // Closes the session for everyone; this operator's call ends with
          // the robot's answer, the others' with the name of who closed it.
          fanout_.Close(id, LogSafe(member->identity(), 128), false);
          sendq_.push_back(Outgoing{false, bytes, {}});
          a.send = true;  // stays listed until the robot has ended it (Join)
          break;
        default:
          // What the robot would say; the others' attach goes on.
          fanout_.Remove(id, rpc::Status{Code::kUnknown, "Input Not Support Type", nullptr}, f);
          break;
      }
    }
    CarryLocked(f, a);
  }
  Run(a);
}

void Hub::Leave(Viewer* member) {
  Actions a;
  {
    sync::MutexLock lock(mu_);
    SessionFanout::Actions f;
    fanout_.Remove(IdOf(member), std::nullopt, f);
    CarryLocked(f, a);
  }
  Run(a);
}

void Hub::WriteDone(Viewer* member, bool ok) {
  Actions a;
  {
    sync::MutexLock lock(mu_);
    SessionFanout::Actions f;
    fanout_.WriteDone(IdOf(member), ok, f);  // may end and remove the seat
    CarryLocked(f, a);
  }
  Run(a);
}

void Hub::Pump() {
  Actions a;
  {
    sync::MutexLock lock(mu_);
    if (!call_ || fanout_.phase() == Phase::kEnded) return;
    const SteadyTime now = std::chrono::steady_clock::now();
    SessionFanout::Actions f;
    for (;;) {
      std::string bytes;
      Error err;
      const tunnelclient::Polled polled = call_->TryRecv(&bytes, &err);
      if (polled == tunnelclient::Polled::kEmpty) break;
      if (polled == tunnelclient::Polled::kReady) {
        PtyMsg m;
        // The robot only ever sends DATA; anything else is not the
        // operators' business.
        if (fanout_.phase() == Phase::kLeaving || !m.ParseFromString(bytes) || m.type() != PtyMsg::DATA ||
            !m.has_data() || m.data().empty()) {
          continue;
        }
        if (auto* rec = RecorderLocked()) rec->Output(m.data());
        fanout_.Output(m.data(), now, f);
        CarryLocked(f, a);
        continue;
      }
      EndedLocked(err, a);
      break;
    }
    fanout_.Deliver(f);
    CarryLocked(f, a);
  }
  Run(a);
}

void Hub::EndedLocked(const Error& err, Actions& a) {
  // The robot's final status as the operators get it (Eof: it ended with
  // success).
  rpc::Status robot;
  if (!err.IsEof()) {
    robot = StatusOf(err);
    if (robot.code == Code::kOk) robot.code = Code::kUnknown;
  }
  if (fanout_.phase() == Phase::kClosing) {
    log::Printf("robot %s session %s closed by %s%s", LogSafe(machine_id_, 128), SessionText(session_),
                fanout_.closed_by(), fanout_.closed_by_call() ? " (CloseSession)" : "");
  }
  SessionFanout::Actions f;
  fanout_.UpstreamEnded(robot, f);
  CarryLocked(f, a);
  sendq_.clear();
  recorder_.reset();  // flushes and closes the file
  record_done_ = true;
  a.forget = true;
  a.release = std::move(self_);
}

void Hub::ClosedBy(const std::string& by) {
  Actions a;
  {
    sync::MutexLock lock(mu_);
    if (!fanout_.Close(0, LogSafe(by, 128), true)) return;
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
    SessionFanout::Actions f;
    fanout_.Tick(now, f);
    CarryLocked(f, a);
    if (recorder_) {
      recorder_->Flush();
      if (!recorder_->Failure().empty()) {
        const std::string path = recorder_->Path();
        const std::string what = path + " (failed: " + recorder_->Failure() + ")";
        // A new file tried while the disk is still full holds nothing: it
        // goes again, and the audit keeps naming the failure before it (one
        // entry per failed try would grow without bound on a disk that
        // stays full).
        const bool empty_retry = !record_failures_.empty() && recorder_->Written() == 0;
        if (!empty_retry) {
          log::Printf("robot %s session %s: recording %s stopped: %s (a new file is tried every %llds)",
                      LogSafe(machine_id_, 128), SessionText(session_), path, recorder_->Failure(),
                      static_cast<long long>(kRecordRetry.count()));
        }
        recorder_.reset();
        recording_.clear();  // named as failed, or gone
        if (empty_retry) ::unlink(path.c_str());
        RecordFailedLocked(what, a, !empty_retry);
      }
    } else if (!pending_record_failure_.empty()) {
      // A new file could not be made: noted once while it fails alike.
      std::string what = std::exchange(pending_record_failure_, std::string());
      const bool note = record_failures_.empty() || record_failures_.back() != what;
      RecordFailedLocked(what, a, note);
    }
  }
  Run(a);
}

void Hub::FlushHeld() {
  Actions a;
  {
    sync::MutexLock lock(mu_);
    SessionFanout::Actions f;
    fanout_.FlushHeld(f);
    CarryLocked(f, a);
  }
  Run(a);
}

SessionView Hub::View() const {
  SessionView v;
  v.session_id = session_;
  sync::MutexLock lock(mu_);
  if (fanout_.phase() != Phase::kOpen) return v;
  v.rows = fanout_.rows();
  v.cols = fanout_.cols();
  for (const auto& s : fanout_.Seats()) {
    auto it = members_.find(s.viewer);
    if (it == members_.end()) continue;
    const Viewer& m = *it->second;
    v.attachments.push_back({m.identity(), m.peer(), m.since(), s.rows, s.cols});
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

}  // namespace rpa::gateway::hub
