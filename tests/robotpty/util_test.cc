// Identifiers, command lookup, the shell environment and the result slots.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "robotpty/pty_start.h"
#include "robotpty/robotpty.h"
#include "robotpty/uuid.h"

namespace rpa::robotpty {
namespace {

namespace fs = std::filesystem;

TEST(SessionIDTest, TextFormAndRandomVersion4) {
  SessionID id{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  EXPECT_EQ(SessionIDText(id), "00112233-4455-6677-8899-aabbccddeeff");

  std::set<SessionID> seen;
  for (int i = 0; i < 200; ++i) {
    SessionID r;
    ASSERT_FALSE(NewSessionID(&r));
    EXPECT_EQ(r[6] >> 4, 4);
    EXPECT_EQ(r[8] >> 6, 2);
    seen.insert(r);
  }
  EXPECT_EQ(seen.size(), 200u);

  SessionID out{};
  EXPECT_EQ(SessionIDFromBytes(std::string(16, '\xff'), &out).Text(), "");
  EXPECT_EQ(SessionIDText(out), "ffffffff-ffff-ffff-ffff-ffffffffffff");
}

class LookPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("lookpath-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "plain");
    fs::create_directories(root_ / "exec");
    fs::create_directories(root_ / "dir" / "bash");
    std::ofstream(root_ / "plain" / "bash") << "#!/bin/sh\n";
    std::ofstream(root_ / "exec" / "bash") << "#!/bin/sh\n";
    fs::permissions(root_ / "exec" / "bash", fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string Dir(const char* name) { return (root_ / name).string(); }
  fs::path root_;
};

TEST_F(LookPathTest, SearchesInOrderForAnExecutableFile) {
  struct Case {
    const char* name;
    std::string path;
    std::string want;  // empty: not found
  } cases[] = {
      {"found", Dir("exec"), Dir("exec") + "/bash"},
      {"skips a file without execute bits and a directory", Dir("plain") + ":" + Dir("dir") + ":" + Dir("exec"),
       Dir("exec") + "/bash"},
      {"first match wins", Dir("exec") + ":/usr/bin:/bin", Dir("exec") + "/bash"},
      {"missing directories are skipped", "/nonexistent::" + Dir("exec"), Dir("exec") + "/bash"},
      {"not there", Dir("plain") + ":" + Dir("dir"), ""},
      {"empty PATH searches nothing", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    rpc::Error err = LookPath("bash", c.path, &got);
    if (c.want.empty()) {
      EXPECT_EQ(err.Text(), "exec: \"bash\": executable file not found in $PATH");
    } else {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(ShellEnvTest, HomeFirstLaterNamesWinNulRefused) {
  using Envs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::string home;
    Envs envs;
    std::vector<std::string> want;
    bool fails = false;
  } cases[] = {
      {"home only", "/root", {}, {"HOME=/root"}},
      {"empty home", "", {}, {"HOME="}},
      {"entries follow home", "/root", {{"A", "1"}, {"B", "x=y"}}, {"HOME=/root", "A=1", "B=x=y"}},
      {"HOME from envs replaces the agent's", "/root", {{"A", "1"}, {"HOME", "/tmp"}}, {"A=1", "HOME=/tmp"}},
      {"empty value kept", "/h", {{"E", ""}}, {"HOME=/h", "E="}},
      {"NUL in a value", "/h", {{"A", std::string("x\0y", 3)}}, {}, true},
      {"NUL in a name", "/h", {{std::string("A\0B", 3), "1"}}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    rpc::Error err = BuildShellEnv(c.home, c.envs, &got);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.Text();
    if (!c.fails) {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(WaitForChannelsTest, FirstResultWinsEndedSlotsAreDropped) {
  enum Step { kInResult, kInEnd, kOutResult, kOutEnd };
  struct Case {
    const char* name;
    std::vector<Step> steps;  // done before the wait
    std::string want_err;
    bool want_close;
  } cases[] = {
      {"input result", {kInResult}, "in", false},
      {"output result", {kOutResult}, "out", true},
      {"ended input, then output result", {kInEnd, kOutResult}, "out", true},
      {"both ended without result", {kInEnd, kOutEnd}, "", false},
      {"a result stays readable after its task ended", {kOutResult, kOutEnd, kInEnd}, "out", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sig = std::make_shared<SlotSignal>();
    auto in = std::make_shared<ResultSlot>(sig), out = std::make_shared<ResultSlot>(sig);
    for (Step s : c.steps) {
      switch (s) {
        case kInResult:
          in->Put({rpc::Error::Plain("in"), false});
          break;
        case kInEnd:
          in->End();
          break;
        case kOutResult:
          out->Put({rpc::Error::Plain("out"), true});
          break;
        case kOutEnd:
          out->End();
          break;
      }
    }
    GoRoutineResult r = waitForChannels({in, out});
    EXPECT_EQ(r.Err.Text(), c.want_err);
    EXPECT_EQ(r.CloseSession, c.want_close);
  }
}

TEST(WaitForChannelsTest, WaitsForALateResult) {
  auto sig = std::make_shared<SlotSignal>();
  auto in = std::make_shared<ResultSlot>(sig), out = std::make_shared<ResultSlot>(sig);
  std::thread late([out] {
    out->Put({rpc::Error::Eof(), true});
    out->Put({rpc::Error::Plain("second"), false});  // dropped, never blocks
    out->End();
  });
  GoRoutineResult r = waitForChannels({in, out});
  late.join();
  EXPECT_TRUE(r.Err.IsEof());
  EXPECT_TRUE(r.CloseSession);
}

}  // namespace
}  // namespace rpa::robotpty
