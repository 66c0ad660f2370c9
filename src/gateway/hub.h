#pragma once
// Shared sessions: every operator AttachSession to one session of one robot
// goes through one hub, which holds the only attach to the robot.
//
// - The first operator attach to a session opens the hub's attach to the
//   robot (the upstream); later attaches to the same session join it. Each
//   output block of the upstream goes to every joined operator, in order;
//   blocks queued for one operator are merged into DATA messages of up to
//   64 KiB. Bulk output (blocks as large as the robot reads) is held back
//   for at most a millisecond to gather 16 KiB or more per message; a
//   shorter block (an echo, the end of a burst) goes out at once with
//   whatever is held. Input from any operator goes upstream in the order the hub
//   takes it.
// - Window size: the smallest rows and the smallest columns among the
//   operators that sent one, applied again whenever that changes (a WINCH,
//   one leaving).
// - Scroll-back (`scrollback` above 0): the hub keeps the last `scrollback`
//   bytes of the session's output (all hubs together at most
//   `scrollback_total`: a hub that finds the total over it drops its own
//   oldest output). When the last operator leaves, the upstream stays open
//   and the hub goes on reading the robot's output into the scroll-back, so
//   that a job left running detached is never held up by a terminal nobody
//   reads (the robot reads a terminal only while an attach is open). An
//   operator whose attach carries the metadata "robot-pty-history: 1" (never
//   passed to the robot) gets the scroll-back first, led by a line that says
//   how much older output was dropped, if any. The kept hub ends as any hub
//   does: the shell exits, the session is closed, the robot's tunnel ends.
//   A gateway that restarts keeps nothing: output then waits on the robot
//   until the next attach.
// - Without scroll-back, the last operator to leave half-closes the upstream
//   (the session stays on the robot). An operator who attaches to the session before that
//   upstream has ended waits for it (up to kDrainWait, 5 s) and then gets a
//   new hub: two attaches to one session on the robot would race for the
//   terminal's output, and what the ending one took would be lost. A CLOSE from any operator, or a CloseSession relayed
//   through this gateway, sends CLOSE upstream: the robot closes the
//   session and hangs its terminal up, and every operator's call ends
//   (ABORTED "session closed by another operator (NAME)" for the others;
//   the closer gets the robot's own status).
// - Any other end of the upstream (the shell exited, the session was not
//   found, the tunnel ended) ends every operator's call with that status,
//   after the output that came before it.
// - Flow control and memory: the hub reads the robot's output as it comes
//   and never stops for one operator. Each operator has a buffer of its own:
//   once it holds `max_buffered` bytes of live output the stall clock runs,
//   and an operator that holds that much for `stall_timeout` (not emptied
//   to half since) is dropped with RESOURCE_EXHAUSTED "operator stopped
//   reading"; one whose buffer would pass `max_pending` (or that holds more
//   than 64 KiB while the gateway's `budget` is spent) is dropped at once.
//   The other operators, and the robot's other calls, never notice. An
//   operator so dropped waits a pause before it may join that session
//   again (1s, doubling with each drop up to 5 minutes), so that re-joining
//   does not get round the rule.
// - With a record directory, each hub records the session as a cast file
//   (hub_recording.h); the audit entry of each attach names it. The sweeper
//   applies `record_limits` to the directory once a minute, sparing the
//   recordings open now; an attach's "robot-pty-transfer" metadata (what a
//   copy says it moves) becomes a marker of the recording.
//
// Who gets which output when, the window size, the drops and how the calls
// end are the rules of SessionFanout (fanout.h), plain logic each hub drives
// under its lock; the hub carries its actions out to the calls and the
// upstream.
//
// Threads: gRPC's callback threads (operators' calls), the tunnelled call's
// event hook (the robot's output), the WorkerPool (opening the upstream,
// sends that may block), one sweeper thread of Hubs (stalled operators,
// flushing and pruning recordings) and one flusher thread (output held back
// to gather). The hubs' scroll-back total is an atomic of Shared, changed
// under each hub's own lock.
// Locks: Hubs' table lock, then a hub's lock, then an operator call's lock
// (the flusher's list lock is taken alone); nothing of gRPC or of the tunnel is called with a
// hub's lock held except the upstream's non-blocking receive.

#include <grpcpp/generic/async_generic_service.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gateway/access.h"
#include "gateway/call_counts.h"
#include "gateway/headers.h"
#include "gateway/hub_recording.h"
#include "gateway/pool.h"
#include "gateway/registry.h"
#include "tunnelclient/tunnel.h"

namespace rpa::gateway {

// Metadata of an operator's attach asking for the session's scroll-back.
inline constexpr std::string_view kHistoryKey = "robot-pty-history";
// Metadata of an operator's attach saying what it transfers (cp); written
// into the recording as the client's word, never passed to the robot.
inline constexpr std::string_view kTransferKey = "robot-pty-transfer";

struct HubOptions {
  std::chrono::milliseconds stall_timeout = std::chrono::seconds(10);
  std::string record_dir;     // empty: no recordings
  bool record_input = false;  // also record what operators type
  // A recording that fails (a full disk) is marked failed in the audit and
  // tried again in a new file every 5 s; meanwhile the session goes on
  // unrecorded, or (record_required) everyone attached is let go with
  // UNAVAILABLE.
  bool record_required = false;
  RecordLimits record_limits;      // applied to record_dir once a minute (by the sweeper)
  uint64_t record_max_output = 0;  // bytes of each direction kept per recording; 0: all
  // Live output waiting for one operator: from max_buffered on, the stall
  // clock runs (stall_timeout); past max_pending it is dropped at once.
  size_t max_buffered = size_t{1} << 20;
  size_t max_pending = size_t{4} << 20;
  // All operators' waiting output together, shared with the robots'
  // tunnels (null: no bound but max_pending).
  std::shared_ptr<tunnelclient::QueueBudget> budget;
  size_t scrollback = 0;        // per session; 0: none, a detached session is not read
  size_t scrollback_total = 0;  // all sessions' together; 0: `scrollback` alone bounds it
  // Each attach counts as an open call of its operator (in `operator_calls`,
  // shared with the relay; null: a count of the hubs' own) and of its robot.
  std::shared_ptr<OperatorCalls> operator_calls;
  size_t max_calls_per_operator = 256;
  size_t max_calls_per_robot = 128;
  size_t max_calls_per_operator_robot = 32;  // one operator's share of a robot's calls
};

// Who is attached to one session (for ListAttachments).
struct AttachmentView {
  std::string identity;
  std::string peer;
  SystemTime since;
  uint32_t rows = 0, cols = 0;  // the size its client asked for; 0: none
};
struct SessionView {
  std::string session_id;  // 16 bytes
  std::vector<AttachmentView> attachments;
  uint32_t rows = 0, cols = 0;  // the size applied; 0: none yet
};

// An operator joined to a shared session by another transport than gRPC
// (the browser's WebSocket, web/): the hub's side of it. Every call comes
// from the hub's threads without any of its locks held, and must not block.
class HubClient {
 public:
  virtual ~HubClient() = default;
  // Admitted and seated; `read_only`: its keys and window size go nowhere.
  virtual void Joined(bool read_only) = 0;
  // Output of the session, in order. The next comes only after
  // HubAttachment::Written: until then output gathers in the hub, bounded
  // by the stall rule as for any operator that reads slowly.
  virtual void Output(std::string data) = 0;
  // The last Input has been taken; the next may be sent.
  virtual void InputTaken() = 0;
  // The attach has ended with `status` (after all its output); once, last.
  virtual void Ended(const grpc::Status& status) = 0;
};

// The client's side of its attach (Hubs::Attach); any thread.
class HubAttachment {
 public:
  virtual ~HubAttachment() = default;
  // One robot_pty.PtyMsg, encoded (DATA, WINCH or CLOSE), as an
  // AttachSession call sends it; one at a time (HubClient::InputTaken).
  virtual void Input(std::string message) = 0;
  // The last Output has been delivered (`ok`), or could not be.
  virtual void Written(bool ok) = 0;
  // The client goes away: its seat is given up (the session stays).
  virtual void Leave() = 0;
};

struct HubJoin {
  std::string identity;     // as OperatorAuth names it
  std::string policy_name;  // whose rights it has
  std::string peer;         // where it comes from (audit, ListAttachments)
  std::string robot;        // machine id or name
  std::string session;      // the session id, 16 bytes
  bool view_only = false;   // asked to join read-only
};

namespace hub {
struct Shared;
}

class Hubs {
 public:
  // All three must outlive the server the hubs serve calls of.
  Hubs(Registry& registry, WorkerPool& pool, const OperatorAuth& auth, HubOptions options);
  ~Hubs();
  Hubs(const Hubs&) = delete;
  Hubs& operator=(const Hubs&) = delete;

  // The reactor of one operator's AttachSession call, checked by `auth`
  // (the listener's: the operators' own, or the peer listener's for an
  // attach another gateway of the fleet relayed; null: the hubs' own).
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx,
                                                const OperatorAuth* auth = nullptr);

  // Joins `join.session` with the admission of an AttachSession call (the
  // operator's and the robot's call limits, the robot looked up, the view
  // or shell right), its audit entry and its recording; a refusal comes as
  // `client->Ended`. The hub holds `client` weakly: the caller keeps it.
  std::shared_ptr<HubAttachment> Attach(HubJoin join, std::weak_ptr<HubClient> client);

  // A CloseSession relayed to robot `machine_id` succeeded: the session's
  // hub, if it has one, sends CLOSE upstream and ends every operator's
  // call. `request` is the call's request message as the operator sent it.
  void SessionClosed(const std::string& machine_id, std::string_view request, const std::string& by);

  // The sessions of a robot that operators are attached to now, by id.
  std::vector<SessionView> List(const std::string& machine_id) const;

  // The scroll-back bytes all hubs keep now, and how many hubs are kept
  // with nobody attached (for tests and benchmarks).
  size_t ScrollbackBytes() const;
  size_t DetachedHubs() const;

 private:
  std::shared_ptr<hub::Shared> shared_;
  std::thread sweeper_;
  std::thread flusher_;  // writes out bulk output held back to gather
};

}  // namespace rpa::gateway
