#pragma once
// Shared helpers for the terminal-service tests: calls through the service
// description (as the tunnel makes them), an attach driven through a
// FakeStream on its own thread, the service's log lines, and a look at the
// process's descriptors and children in /proc.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/robot_pty.pb.h"
#include "robotpty/fake_stream.h"
#include "robotpty/robotpty.h"
#include "robotpty/uuid.h"

namespace rpa::robotpty::testing {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Sanitizer builds start shells and threads several times slower.
inline std::chrono::milliseconds Patience() { return 20s; }

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = Patience()) {
  auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);  // polling a condition, not synchronising on time
  }
  return true;
}

// The service's log lines, as the tap hands them over.
class LogLines {
 public:
  PtySession::LogTap Tap() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
      cv_.notify_all();
    };
  }
  bool WaitFor(const std::string& line, std::chrono::milliseconds limit = Patience()) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
  }
  std::vector<std::string> Snapshot() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Lines that mention `id` (text form), in order.
  std::vector<std::string> For(const std::string& id) {
    std::vector<std::string> out;
    for (auto& l : Snapshot())
      if (l.find(id) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

inline rpc::DecodeFunc DecodeFrom(std::string bytes) {
  return [bytes](google::protobuf::MessageLite* m) -> rpc::Error {
    if (!m->ParseFromString(bytes)) return rpc::Error::Plain("proto: cannot parse invalid wire-format data");
    return {};
  };
}

// A unary call through the service description, by method name.
template <typename Resp>
std::pair<std::unique_ptr<Resp>, rpc::Error> CallUnary(PtyServiceServer* impl, const std::string& method,
                                                       const std::string& request_bytes) {
  for (const auto& m : PtyServiceDesc().methods) {
    if (m.method_name != method) continue;
    rpc::UnaryResult r = m.handler(static_cast<void*>(impl), rpc::Context::Background(), DecodeFrom(request_bytes));
    std::unique_ptr<Resp> typed;
    if (r.response) {
      typed = std::make_unique<Resp>();
      typed->ParseFromString(r.response->SerializeAsString());
    }
    return {std::move(typed), r.err};
  }
  ADD_FAILURE() << "no method " << method;
  return {nullptr, rpc::Error::Plain("no method")};
}

inline robot_pty::PtyMsg Attach(const std::string& id_bytes) {
  robot_pty::PtyMsg m;
  m.set_type(robot_pty::PtyMsg::ATTACH);
  m.set_sessionid(id_bytes);
  return m;
}
inline robot_pty::PtyMsg Data(const std::string& bytes) {
  robot_pty::PtyMsg m;
  m.set_type(robot_pty::PtyMsg::DATA);
  m.set_data(bytes);
  return m;
}
inline robot_pty::PtyMsg OfType(int type) {
  robot_pty::PtyMsg m;
  m.set_type(static_cast<robot_pty::PtyMsg::MsgType>(type));
  return m;
}

// One AttachSession call, its handler on a thread of its own as the tunnel
// runs it. The destructor ends the call if it is still running and waits
// until the service's tasks have let go of the stream.
class AttachCall {
 public:
  explicit AttachCall(PtySession& pty) : stream_(std::make_shared<FakeStream>()) {
    auto s = stream_;
    thread_ = std::thread([this, &pty, s] {
      rpc::Error err =
          PtyServiceDesc().streams.at(0).handler(static_cast<void*>(static_cast<PtyServiceServer*>(&pty)), *s);
      {
        std::lock_guard<std::mutex> lock(mu_);
        result_ = err;
        done_ = true;
        cv_.notify_all();
      }
      s->EndCall(err);
    });
  }
  ~AttachCall() {
    if (!Done()) stream_->Cancel();
    thread_.join();
    std::weak_ptr<FakeStream> weak = stream_;
    stream_.reset();
    EXPECT_TRUE(WaitUntil([&] { return weak.expired(); })) << "an attach task still holds the stream";
  }

  FakeStream& stream() { return *stream_; }
  void Send(const robot_pty::PtyMsg& m) { stream_->ClientSend(m); }
  void Type(const std::string& text) { Send(Data(text)); }

  bool Done() {
    std::lock_guard<std::mutex> lock(mu_);
    return done_;
  }
  // The call's error once it has returned; fails the test on timeout.
  rpc::Error Result(std::chrono::milliseconds limit = Patience()) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return done_; })) {
      ADD_FAILURE() << "attach did not end";
      return rpc::Error::Plain("<still running>");
    }
    return result_;
  }

  // Collects DATA messages until the output holds `pattern`; returns the output.
  std::string ReadUntil(const std::regex& pattern, std::chrono::milliseconds limit = Patience()) {
    auto deadline = Clock::now() + limit;
    while (!std::regex_search(output_, pattern)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) {
        ADD_FAILURE() << "output never matched; got: " << output_;
        break;
      }
      auto raw = stream_->ClientRecv(left);
      if (!raw) continue;
      robot_pty::PtyMsg m;
      EXPECT_TRUE(m.ParseFromString(*raw));
      EXPECT_EQ(m.type(), robot_pty::PtyMsg::DATA);
      EXPECT_EQ(m.msg_case(), robot_pty::PtyMsg::kData);
      EXPECT_GE(m.data().size(), 1u);
      EXPECT_LE(m.data().size(), 1024u);
      ++messages_;
      output_ += m.data();
    }
    return output_;
  }
  // Runs `cmd` in the shell and returns the text its `echo` marker closes;
  // the arithmetic keeps the typed line itself from matching.
  std::string Run(const std::string& cmd) {
    std::string n = std::to_string(++markers_);
    Type("echo B" + n + "$((1))Q; " + cmd + "; echo E" + n + "$((1))Q\n");
    std::string begin = "B" + n + "1Q\r\n", end = "E" + n + "1Q\r\n";
    std::string out = ReadUntil(std::regex(end));
    size_t b = out.rfind(begin);
    size_t e = out.rfind(end);
    output_.clear();
    if (b == std::string::npos || e < b) return "";
    return out.substr(b + begin.size(), e - b - begin.size());
  }
  // Takes whatever output has arrived, without waiting.
  std::string Poll() {
    while (auto raw = stream_->ClientRecv(0ms)) {
      robot_pty::PtyMsg m;
      EXPECT_TRUE(m.ParseFromString(*raw));
      ++messages_;
      output_ += m.data();
    }
    return output_;
  }
  int ShellPid() { return std::stoi(Run("echo $$")); }
  void ClearOutput() { output_.clear(); }
  int Messages() const { return messages_; }

 private:
  std::shared_ptr<FakeStream> stream_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  rpc::Error result_;
  std::string output_;
  int messages_ = 0;
  int markers_ = 0;
};

// --- the process as /proc shows it ---

inline int OpenFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n - 1;  // the directory stream's own descriptor
}

struct Children {
  int all = 0;
  int zombies = 0;
};
inline Children ChildrenOfThisProcess() {
  Children c;
  DIR* d = ::opendir("/proc");
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    // Through the stream, which turns a failed read into a failed stream:
    // any process may end while it is read (ESRCH).
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    std::getline(f, stat);
    size_t p = stat.rfind(')');
    if (p == std::string::npos) continue;
    std::istringstream rest(stat.substr(p + 2));
    char state;
    int ppid;
    rest >> state >> ppid;
    if (ppid != ::getpid()) continue;
    ++c.all;
    if (state == 'Z') ++c.zombies;
  }
  ::closedir(d);
  return c;
}

// True once `pid` is gone for good: exited and reaped.
inline bool ProcessGone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The environment a process was started with.
inline std::vector<std::string> StartEnv(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> env;
  std::string entry;
  while (std::getline(f, entry, '\0')) env.push_back(entry);
  return env;
}

}  // namespace rpa::robotpty::testing
