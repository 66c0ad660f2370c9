#pragma once
// An operator's attach to a terminal session over gRPC, for the end-to-end
// tests: one AttachSession call through a PtyService stub (the gateway's
// operator port), which sends ATTACH, types, resizes, waits for output,
// and ends by a detach (cancel), a half-close or by the far end.
//
// It owns the call's context and stream, and `output`: the data of every
// message read so far, in order. Failures of a write or of a message read
// while waiting are test failures (gtest EXPECTs) as well as results.
//
// Threads: no lock is held here; as gRPC allows one reader and one writer
// on a stream, one thread may read (the waits, Detach, Finish, End, and
// `output` and Why() meanwhile) while one other writes (Type, Resize,
// Close, Send). Cancel may be called from any thread. A test that reads on
// a thread of its own joins it before it looks at `output`.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cloud/robot_pty.grpc.pb.h"

namespace rpa::testing {

class OperatorAttach {
 public:
  using Metadata = std::vector<std::pair<std::string, std::string>>;

  // `metadata` goes on the call besides `robot` (left out when empty). The
  // call's deadline, `deadline` from now, bounds every wait. When
  // `max_message` is not 0, a message read while waiting that carries more
  // data than that is a test failure.
  OperatorAttach(robot_pty::PtyService::Stub& stub, const std::string& robot, const std::string& id,
                 const Metadata& metadata = {}, std::chrono::seconds deadline = std::chrono::seconds(60),
                 std::size_t max_message = 0);
  OperatorAttach(const OperatorAttach&) = delete;
  OperatorAttach& operator=(const OperatorAttach&) = delete;

  // Each sends one message; false (and a test failure) when the call no
  // longer takes messages.
  bool Type(const std::string& text);
  bool Resize(uint32_t rows, uint32_t cols);
  bool Close();
  // A message of `type` with nothing else set.
  bool Send(robot_pty::PtyMsg::MsgType type);

  // Reads until `re` matches the output after offset `from`; false when the
  // call ends first. Only output not searched before (and a margin for a
  // match across messages) is searched again, so long outputs stay linear.
  // Every message read must be DATA (and within `max_message`).
  bool WaitFor(const std::string& re, std::size_t from = 0);
  // The same for plain text.
  bool WaitForText(const std::string& text);

  // Cancels the call (a detach: the session stays); it may be read on.
  void Cancel();
  // Cancels the call, reads it to its end and returns its status.
  grpc::Status Detach();
  // Half-closes, reads the call to its end and returns its status.
  grpc::Status Finish();
  // Reads the call to its end (it must end by itself, or by its deadline)
  // and returns its status. Once ended, each of these returns that status.
  grpc::Status End();

  // The output so far and, once the call has ended, its status: the text a
  // failed assertion prints.
  std::string Why() const;

  std::string output;

 private:
  bool Write(const robot_pty::PtyMsg& m);
  // One more message into `output`; false when the call has ended.
  bool ReadChecked();

  std::size_t max_message_;
  std::unique_ptr<grpc::ClientContext> ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<robot_pty::PtyMsg, robot_pty::PtyMsg>> stream_;
  bool ended_ = false;
  grpc::Status status_;
};

}  // namespace rpa::testing
