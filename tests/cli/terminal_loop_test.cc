// The keyboard side of attach and exec -t on real descriptors: a pipe for
// what is typed and one for the escapes' help, a pseudo-terminal for the
// window size.

#include "cli/terminal_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "sys/fd.h"

namespace rpa::cli {
namespace {

// The loop over a pipe: the test types into it; what the loop sends is
// recorded in order ("data:..." and "size:ROWSxCOLS") and read once the
// loop has returned.
class TerminalLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    events_.clear();
    sent_bytes_ = 0;
    end_after_bytes_ = 0;
    over_ = false;
    winch_ = false;
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    in_ = sys::UniqueFd(p[0]);
    keys_ = sys::UniqueFd(p[1]);
    ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    help_in_ = sys::UniqueFd(p[0]);
    help_ = sys::UniqueFd(p[1]);
    loop_.in = in_.get();
    loop_.err = help_.get();
    loop_.wake = &wake_;
    loop_.winch = &winch_;
    loop_.over = [this] { return over_.load(); };
    loop_.send = [this](std::string_view b) {
      events_.push_back("data:" + std::string(b));
      sent_bytes_ += b.size();
      if (end_after_bytes_ != 0 && sent_bytes_ >= end_after_bytes_) over_ = true;
      return true;
    };
    loop_.resize = [this](WindowSize w) {
      events_.push_back("size:" + std::to_string(w.rows) + "x" + std::to_string(w.cols));
    };
  }

  void Type(std::string_view s) { ASSERT_TRUE(WriteAll(keys_.get(), s)); }
  // Runs the loop on a thread of its own; once `bytes` were sent, the
  // session ends (from this thread, as a reader thread would end it).
  TerminalLoopEnd RunUntilSent(size_t bytes) {
    TerminalLoopEnd end;
    std::atomic<bool> over_at_return{false};
    std::thread t([&] {
      end = RunTerminalLoop(loop_);
      over_at_return = over_.load();
    });
    EXPECT_TRUE(rpa::testing::Eventually([&] { return sent_bytes_.load() >= bytes; }));
    over_ = true;
    wake_.Signal();
    t.join();
    EXPECT_TRUE(over_at_return.load()) << "the loop ended before the session did";
    return end;
  }
  std::string Help() {
    char b[4096];
    ssize_t n = ::read(help_in_.get(), b, sizeof b);
    return n > 0 ? std::string(b, static_cast<size_t>(n)) : "";
  }
  std::string Sent() const {
    std::string s;
    for (const auto& e : events_) {
      if (e.rfind("data:", 0) == 0) s += e.substr(5);
    }
    return s;
  }

  sys::UniqueFd in_, keys_, help_in_, help_;
  EventFd wake_;
  std::atomic<bool> winch_{false}, over_{false};
  std::atomic<size_t> sent_bytes_{0};
  size_t end_after_bytes_ = 0;       // nonzero: the session ends once this many bytes were sent
  std::vector<std::string> events_;  // the loop's
  TerminalLoop loop_;
};

TEST_F(TerminalLoopTest, WithoutATerminalEveryByteGoesAsTypedAndTheEndOfInputWaitsForTheSession) {
  loop_.interactive = false;
  Type("ls\r~.\r~?x");
  keys_.Reset();  // end of input: the output goes on until the session ends
  EXPECT_FALSE(RunUntilSent(9).detached);
  EXPECT_EQ(Sent(), "ls\r~.\r~?x");
  EXPECT_EQ(Help(), "");
}

TEST_F(TerminalLoopTest, EscapesOnATerminal) {
  struct Case {
    std::string name, typed, sent;
    bool detached, help;
  };
  const std::vector<Case> cases = {
      {"detach after Enter", "ls\r~.rest", "ls\r", true, false},
      {"detach as the first keys", "~.", "", true, false},
      {"help, then on", "a\r~?b\r~.", "a\rb\r", true, true},
      {"~~ sends one ~", "\r~~.", "\r~.", false, false},
      {"a tilde inside a line is typed", "a~.b", "a~.b", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // fresh pipes and records for each case
    loop_.interactive = true;
    Type(c.typed);
    if (c.detached) {
      EXPECT_TRUE(RunTerminalLoop(loop_).detached);
    } else {
      EXPECT_FALSE(RunUntilSent(c.sent.size()).detached);
    }
    EXPECT_EQ(Sent(), c.sent);
    EXPECT_EQ(Help().find("~.") != std::string::npos, c.help);
  }
}

// A pseudo-terminal of 30 rows and 100 columns for the size.
class TerminalLoopSizeTest : public TerminalLoopTest {
 protected:
  void SetUp() override {
    TerminalLoopTest::SetUp();
    winsize ws{};
    ws.ws_row = 30;
    ws.ws_col = 100;
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
    master_ = sys::UniqueFd(master);
    slave_ = sys::UniqueFd(slave);
    loop_.size_fds = {slave_.get()};
    end_after_bytes_ = 1;
  }
  sys::UniqueFd master_, slave_;
};

TEST_F(TerminalLoopSizeTest, AWinchSendsTheSize) {
  winch_ = true;
  wake_.Signal();
  Type("y");
  RunTerminalLoop(loop_);
  EXPECT_EQ(events_, (std::vector<std::string>{"size:30x100", "data:y"}));
}

TEST_F(TerminalLoopSizeTest, KeysTypedDuringARedrawWaitForTheRealSize) {
  loop_.redraw_pause = std::chrono::milliseconds(20);
  Type("x");  // already waiting when the loop starts
  RunTerminalLoop(loop_);
  EXPECT_EQ(events_, (std::vector<std::string>{"size:30x100", "data:x"}));
}

}  // namespace
}  // namespace rpa::cli
