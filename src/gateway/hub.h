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
// - The last operator to leave half-closes the upstream (the session stays
//   on the robot). An operator who attaches to the session before that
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
// - Flow control and memory: each operator has a buffer of at most
//   `max_buffered` bytes. While one is full the hub reads nothing more from
//   the robot (and the robot's tunnel, which has no flow control per call,
//   holds up its other calls too). An operator that holds the hub up so for
//   `stall_timeout` (its buffer found full and not emptied to half since)
//   is dropped with RESOURCE_EXHAUSTED "operator stopped reading": a slow
//   one that keeps up with the output stays; one that stopped reading, or
//   reads slower than the session writes, holds the others up for that
//   long at most.
// - With a record directory, each hub records the session as a cast file
//   (hub_recording.h); the audit entry of each attach names it.
//
// Threads: gRPC's callback threads (operators' calls), the tunnelled call's
// event hook (the robot's output), the WorkerPool (opening the upstream,
// sends that may block), one sweeper thread of Hubs (stalled operators,
// flushing recordings) and one flusher thread (output held back to gather).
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
#include "gateway/operator_calls.h"
#include "gateway/pool.h"
#include "gateway/registry.h"

namespace rpa::gateway {

inline constexpr std::string_view kAttachSessionMethod = "/robot_pty.PtyService/AttachSession";
inline constexpr std::string_view kCloseSessionMethod = "/robot_pty.PtyService/CloseSession";

struct HubOptions {
  std::chrono::milliseconds stall_timeout = std::chrono::seconds(10);
  std::string record_dir;                 // empty: no recordings
  bool record_input = false;              // also record what operators type
  size_t max_buffered = size_t{1} << 20;  // per operator
  // Each attach counts as an open call of its operator (in `operator_calls`,
  // shared with the relay; null: a count of the hubs' own) and of its robot.
  std::shared_ptr<OperatorCalls> operator_calls;
  size_t max_calls_per_operator = 256;
  size_t max_calls_per_robot = 128;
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

  // The reactor of one operator's AttachSession call.
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx);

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

 private:
  std::shared_ptr<hub::Shared> shared_;
  std::thread sweeper_;
  std::thread flusher_;  // writes out bulk output held back to gather
};

}  // namespace rpa::gateway
