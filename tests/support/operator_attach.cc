#include "support/operator_attach.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

namespace rpa::testing {

namespace {

// How far back a new search starts into output searched before, so that a
// match split across two messages is found.
constexpr std::size_t kMargin = 256;

}  // namespace

OperatorAttach::OperatorAttach(robot_pty::PtyService::Stub& stub, const std::string& robot, const std::string& id,
                               const Metadata& metadata, std::chrono::seconds deadline, std::size_t max_message)
    : max_message_(max_message), ctx_(std::make_unique<grpc::ClientContext>()) {
  if (!robot.empty()) ctx_->AddMetadata("robot", robot);
  for (const auto& [k, v] : metadata) ctx_->AddMetadata(k, v);
  ctx_->set_deadline(std::chrono::system_clock::now() + deadline);
  stream_ = stub.AttachSession(ctx_.get());
  robot_pty::PtyMsg m;
  m.set_type(robot_pty::PtyMsg::ATTACH);
  m.set_sessionid(id);
  Write(m);
}

bool OperatorAttach::Write(const robot_pty::PtyMsg& m) {
  const bool ok = stream_->Write(m);
  EXPECT_TRUE(ok) << "the call took no " << robot_pty::PtyMsg::MsgType_Name(m.type()) << " message";
  return ok;
}

bool OperatorAttach::Type(const std::string& text) {
  robot_pty::PtyMsg m;
  m.set_type(robot_pty::PtyMsg::DATA);
  m.set_data(text);
  return Write(m);
}

bool OperatorAttach::Resize(uint32_t rows, uint32_t cols) {
  robot_pty::PtyMsg m;
  m.set_type(robot_pty::PtyMsg::WINCH);
  m.mutable_win()->set_rows(rows);
  m.mutable_win()->set_cols(cols);
  return Write(m);
}

bool OperatorAttach::Close() { return Send(robot_pty::PtyMsg::CLOSE); }

bool OperatorAttach::Send(robot_pty::PtyMsg::MsgType type) {
  robot_pty::PtyMsg m;
  m.set_type(type);
  return Write(m);
}

bool OperatorAttach::ReadChecked() {
  if (ended_) return false;
  robot_pty::PtyMsg m;
  if (!stream_->Read(&m)) {
    // The call has ended: its status, for Why() and the callers to come.
    status_ = stream_->Finish();
    ended_ = true;
    return false;
  }
  EXPECT_EQ(m.type(), robot_pty::PtyMsg::DATA) << robot_pty::PtyMsg::MsgType_Name(m.type());
  if (max_message_ != 0) {
    EXPECT_LE(m.data().size(), max_message_);
  }
  output += m.data();
  return true;
}

bool OperatorAttach::WaitFor(const std::string& re, std::size_t from) {
  const std::regex pattern(re);
  std::size_t scan = from;
  for (;;) {
    const auto begin = output.begin() + static_cast<std::ptrdiff_t>(std::min(scan, output.size()));
    if (std::regex_search(begin, output.end(), pattern)) return true;
    scan = std::max(from, output.size() > kMargin ? output.size() - kMargin : 0);
    if (!ReadChecked()) return false;
  }
}

bool OperatorAttach::WaitForText(const std::string& text) {
  std::size_t scan = 0;
  while (output.find(text, scan) == std::string::npos) {
    // A match may begin in the last text.size() - 1 bytes already searched.
    scan = output.size() >= text.size() ? output.size() - text.size() + 1 : 0;
    if (!ReadChecked()) return false;
  }
  return true;
}

void OperatorAttach::Cancel() { ctx_->TryCancel(); }

grpc::Status OperatorAttach::Detach() {
  Cancel();
  return End();
}

grpc::Status OperatorAttach::Finish() {
  if (!ended_) stream_->WritesDone();
  return End();
}

grpc::Status OperatorAttach::End() {
  robot_pty::PtyMsg m;
  while (!ended_ && stream_->Read(&m)) output += m.data();
  if (!ended_) {
    status_ = stream_->Finish();
    ended_ = true;
  }
  return status_;
}

std::string OperatorAttach::Why() const {
  std::string why = "output: \"" + output + "\"";
  if (ended_) why += "; call ended " + std::to_string(status_.error_code()) + " " + status_.error_message();
  return why;
}

}  // namespace rpa::testing
