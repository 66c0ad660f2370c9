// The libraries' own log output (gRPC's runtime, protobuf) routed to a
// journal socket of the test's own: error level and above as debug-priority
// entries marked with their source, the rest dropped, nothing on standard
// error.

#include "log/runtime.h"

#include <fcntl.h>
#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "support/private_journal.h"

namespace rpa::log {
namespace {

// A datagram socket standing in for journald's.
class FakeJournal {
 public:
  explicit FakeJournal(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~FakeJournal() { ::close(fd_); }
  // The next entry's payload; empty when none came in time.
  std::string Next(int timeoutMs = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return "";
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Captures what is written to standard error meanwhile.
class StderrCapture {
 public:
  StderrCapture() {
    EXPECT_EQ(::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK), 0);
    saved_ = ::dup(2);
    ::dup2(pipe_[1], 2);
  }
  std::string Stop() {
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(pipe_[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipe_[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(pipe_[0]);
    return out;
  }

 private:
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
};

TEST(RuntimeLogsTest, ErrorsGoToTheJournalAtDebugPriorityMarkedWithTheirSourceAndNothingToStderr) {
  rpa::testing::TempDir dir;
  const std::string path = dir.path() + "/socket";
  FakeJournal journal(path);
  // Lives as long as the process: the routing keeps it.
  static journal::JournalClient* client = new journal::JournalClient(path);
  RouteRuntimeLogs(*client);
  // Everything reaches the routing function; it decides.
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_DEBUG);

  StderrCapture err;
  // Each dropped entry comes before one that is kept: the socket keeps order,
  // so the next datagram shows whether the dropped one got through.
  gpr_log(__FILE__, 101, GPR_LOG_SEVERITY_INFO, "grpc info %d", 1);
  gpr_log(__FILE__, 102, GPR_LOG_SEVERITY_ERROR, "grpc error %d", 2);
  GOOGLE_LOG(WARNING) << "protobuf warning 3";
  GOOGLE_LOG(ERROR) << "protobuf error 4";
  const std::string first = journal.Next(), second = journal.Next();
  EXPECT_EQ(err.Stop(), "");

  EXPECT_NE(first.find("MESSAGE=grpc error 2\n"), std::string::npos) << first;
  EXPECT_NE(first.find("PRIORITY=7\n"), std::string::npos) << first;
  EXPECT_NE(first.find("LOG_SOURCE=grpc\n"), std::string::npos) << first;
  EXPECT_NE(first.find("CODE_LINE=102\n"), std::string::npos) << first;
  EXPECT_NE(second.find("MESSAGE=protobuf error 4\n"), std::string::npos) << second;
  EXPECT_NE(second.find("PRIORITY=7\n"), std::string::npos) << second;
  EXPECT_NE(second.find("LOG_SOURCE=protobuf\n"), std::string::npos) << second;
  EXPECT_EQ(journal.Next(200), "");
}

}  // namespace
}  // namespace rpa::log
