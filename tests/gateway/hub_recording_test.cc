// The cast files of shared sessions: where they go, who may read them, and
// that asciinema replays exactly the terminal's bytes.

#include "gateway/hub_recording.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "gateway/hub_replay.h"
#include "support/private_journal.h"

namespace rpa::gateway {
namespace {

const auto kStart = std::chrono::system_clock::from_time_t(1700000000);  // 2023-11-14T22:13:20Z

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(HubRecording, PathsStayBelowTheDirectory) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"0123456789abcdef0123456789abcdef", true},
      {"robot-7.lab_A", true},
      {"", false},
      {".", false},
      {"..", false},
      {"../etc", false},
      {"a/b", false},
      {"a b", false},
      {"a\nb", false},
      {"\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SafePathComponent(c.name), c.ok);
  }
  EXPECT_FALSE(SafePathComponent(std::string(129, 'a')));

  rpa::testing::TempDir dir;
  const std::string top = dir.path() + "/casts";
  std::unique_ptr<CastRecorder> rec;
  EXPECT_TRUE(CastRecorder::Open(top, "..", "s", kStart, &rec));  // never a RecordDirName
  EXPECT_TRUE(CastRecorder::Open(top, "r", "../s", kStart, &rec));
  // A robot directory that is a link elsewhere is not followed.
  ASSERT_EQ(::mkdir(top.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(dir.path().c_str(), (top + "/linked").c_str()), 0);
  EXPECT_TRUE(CastRecorder::Open(top, "linked", "s", kStart, &rec));
  EXPECT_EQ(rec, nullptr);

  ASSERT_FALSE(CastRecorder::Open(top, "robot", "sess", kStart, &rec));
  EXPECT_EQ(rec->Path(), top + "/robot/sess-20231114T221320Z.cast");
  std::unique_ptr<CastRecorder> again;
  ASSERT_FALSE(CastRecorder::Open(top, "robot", "sess", kStart, &again));
  EXPECT_EQ(again->Path(), top + "/robot/sess-20231114T221320Z-2.cast");
  struct stat st {};
  ASSERT_EQ(::stat((top + "/robot").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(rec->Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Any machine id the gateway accepts gets a directory of its own right below
// DIR: escaped, or hashed when long; distinct ids never share one.
TEST(HubRecording, EveryMachineIdGetsADirectoryOfItsOwn) {
  struct Case {
    std::string id;
    std::string dir;  // empty: hashed
  };
  const std::vector<Case> cases = {
      {"robot-1.a_b", "robot-1.a_b"},
      {"a/b", "a%2Fb"},
      {"..", "%2E."},
      {".hidden", ".hidden"},
      {"50%", "50%25"},
      {"a\\b", "a%5Cb"},
      {"it's", "it%27s"},
      {"a%2Fb", "a%252Fb"},
      {std::string(129, 'a'), ""},
      {std::string(100, '/'), ""},
  };
  rpa::testing::TempDir dir;
  std::set<std::string> names;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.substr(0, 20));
    const std::string name = RecordDirName(c.id);
    if (c.dir.empty()) {
      EXPECT_EQ(name.rfind("%sha256-", 0), 0u) << name;
      EXPECT_EQ(name.size(), 8u + 64u);
    } else {
      EXPECT_EQ(name, c.dir);
    }
    names.insert(name);
    std::unique_ptr<CastRecorder> rec;
    ASSERT_FALSE(CastRecorder::Open(dir.path(), name, "sess", kStart, &rec));
    EXPECT_EQ(rec->Path(), dir.path() + "/" + name + "/sess-20231114T221320Z.cast");
  }
  EXPECT_EQ(names.size(), cases.size());
}

TEST(HubRecording, TheDirectoryIsCheckedAtStart) {
  rpa::testing::TempDir dir;
  const std::string made = dir.path() + "/new";
  ASSERT_FALSE(PrepareRecordDir(made));
  struct stat st {};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(PrepareRecordDir(made));  // there already
  const std::string file = dir.Write("file", "x");
  EXPECT_TRUE(PrepareRecordDir(file));
  EXPECT_TRUE(PrepareRecordDir(dir.path() + "/missing/below"));
}

TEST(HubRecording, AsciinemaReplaysTheTerminalBytes) {
  rpa::testing::TempDir dir;
  std::unique_ptr<CastRecorder> rec;
  ASSERT_FALSE(CastRecorder::Open(dir.path(), "robot", "sess", kStart, &rec));
  const std::string path = rec->Path();
  rec->Resize(30, 100);  // before the first event: the header's size
  // A character cut between two blocks, quotes, backslashes, controls.
  rec->Output("caf\xc3");
  rec->Output("\xa9 \xe2\x82\xac \"q\" back\\slash\ttab\r\n\x1b[1mbold\x1b[0m\x07\r\n");
  rec->Input("secret\r");
  rec->Resize(25, 90);
  rec->Output("end\r\n");
  rec->Flush();
  // Flushed as it goes: readable before the recording ends.
  const std::string early = Slurp(path);
  EXPECT_EQ(early.substr(0, early.find('\n')),
            R"({"version": 2, "width": 100, "height": 30, "timestamp": 1700000000})");
  EXPECT_NE(early.find(R"(\r\n\u001b[1mbold\u001b[0m\u0007\r\n"])"), std::string::npos) << early;
  EXPECT_NE(early.find(R"(, "i", "secret\r"])"), std::string::npos) << early;
  EXPECT_NE(early.find(R"(, "r", "90x25"])"), std::string::npos) << early;
  rec.reset();

  std::string out, err;
  ASSERT_TRUE(testing::ReplayCast(path, &out, &err)) << err;
  EXPECT_EQ(out, "caf\xc3\xa9 \xe2\x82\xac \"q\" back\\slash\ttab\r\n\x1b[1mbold\x1b[0m\x07\r\nend\r\n");
}

// A write that fails (here a file-size limit stands in for a full disk)
// stops that file and says why; a new file starts afresh once writes
// succeed again.
TEST(HubRecording, AFailedWriteIsReportedAndANewFileWorks) {
  rpa::testing::TempDir dir;
  std::unique_ptr<CastRecorder> rec;
  ASSERT_FALSE(CastRecorder::Open(dir.path(), "robot", "sess", kStart, &rec));
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct sigaction ignore {
  }, prev{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &prev), 0);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  rec->Output(std::string(20000, 'x'));
  rec->Flush();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &prev, nullptr), 0);
  EXPECT_NE(rec->Failure(), "");
  rec->Output("after\r\n");  // taken, and dropped
  rec->Flush();
  const std::string first = rec->Path();
  std::unique_ptr<CastRecorder> next;
  ASSERT_FALSE(CastRecorder::Open(dir.path(), "robot", "sess", kStart, &next));
  EXPECT_NE(next->Path(), first);
  next->Output("resumed\r\n");
  next->Flush();
  EXPECT_EQ(next->Failure(), "");
  EXPECT_NE(Slurp(next->Path()).find("resumed"), std::string::npos);
}

TEST(HubRecording, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  rpa::testing::TempDir dir;
  std::unique_ptr<CastRecorder> rec;
  ASSERT_FALSE(CastRecorder::Open(dir.path(), "robot", "sess", kStart, &rec));
  const std::string path = rec->Path();
  rec->Output(
      "a\xff"
      "b\xc0\xaf"
      "c\xed\xa0\x80"
      "d");  // invalid, overlong, surrogate
  rec.reset();
  std::string out, err;
  ASSERT_TRUE(testing::ReplayCast(path, &out, &err)) << err;
  const std::string fffd = "\xef\xbf\xbd";
  EXPECT_EQ(out, "a" + fffd + "b" + fffd + fffd + "c" + fffd + fffd + fffd + "d");
}

}  // namespace
}  // namespace rpa::gateway

namespace rpa::gateway {
namespace {

// The record directory's limits: too old first, then the oldest until the
// rest fits (recordings being written count, and stay); links and other
// files stay.
TEST(HubRecording, PruningKeepsTheDirectoryWithinItsLimits) {
  const auto now = std::chrono::system_clock::from_time_t(1700000000);
  struct File {
    const char* path;
    size_t size;
    int age_s;  // since its last write
  };
  const std::vector<File> files = {
      {"r1/a.cast", 100, 10 * 86400}, {"r1/b.cast", 100, 3 * 86400},     {"r2/c.cast", 100, 2 * 86400},
      {"r2/d.cast", 100, 3600},       {"r2/open.cast", 100, 20 * 86400}, {"r2/notes.txt", 100, 20 * 86400},
  };
  struct Case {
    const char* name;
    RecordLimits limits;
    std::vector<std::string> left;  // of the .cast files
  };
  const std::vector<Case> cases = {
      {"no limits", {}, {"r1/a.cast", "r1/b.cast", "r2/c.cast", "r2/d.cast", "r2/open.cast"}},
      {"age", {0, std::chrono::hours(24 * 5)}, {"r1/b.cast", "r2/c.cast", "r2/d.cast", "r2/open.cast"}},
      {"bytes", {350, {}}, {"r2/c.cast", "r2/d.cast", "r2/open.cast"}},
      {"both", {250, std::chrono::hours(24 * 5)}, {"r2/d.cast", "r2/open.cast"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rpa::testing::TempDir dir;
    for (const auto& f : files) {
      const std::string p = dir.path() + "/" + f.path;
      std::filesystem::create_directories(std::filesystem::path(p).parent_path());
      std::ofstream(p) << std::string(f.size, 'x');
      const auto t = std::chrono::system_clock::to_time_t(now) - f.age_s;
      struct timespec times[2] = {{t, 0}, {t, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }
    // A link to a file outside is never followed nor removed.
    rpa::testing::TempDir outside;
    std::ofstream(outside.path() + "/target.cast") << "keep";
    std::filesystem::create_symlink(outside.path() + "/target.cast", dir.path() + "/r1/link.cast");
    const PruneResult r = PruneRecordDir(dir.path(), c.limits, {dir.path() + "/r2/open.cast"}, now);
    std::vector<std::string> left;
    for (const auto& f : files) {
      if (std::string(f.path).ends_with(".cast") && std::filesystem::exists(dir.path() + "/" + f.path))
        left.push_back(f.path);
    }
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(r.removed, 5 - c.left.size());
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/r2/notes.txt"));
    EXPECT_TRUE(std::filesystem::exists(outside.path() + "/target.cast"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.path() + "/r1/link.cast"));
  }
}

}  // namespace
}  // namespace rpa::gateway

namespace rpa::gateway {
namespace {

// Bulk beyond the limit is counted and hashed, not kept, and the recording
// says so; the other direction has a limit of its own; notes are markers.
TEST(HubRecording, BulkBeyondTheLimitIsCountedAndHashed) {
  rpa::testing::TempDir dir;
  std::unique_ptr<CastRecorder> rec;
  ASSERT_FALSE(CastRecorder::Open(dir.path(), "robot", "sess", kStart, &rec));
  const std::string path = rec->Path();
  rec->SetLimit(10);
  rec->Marker("transfer by op (as its client says): cp r:/f .");
  rec->Output("0123456789abcdef");
  rec->Output("xyz");
  rec->Input("typed");
  rec.reset();
  const std::string cast = Slurp(path);
  EXPECT_NE(cast.find(R"(, "m", "transfer by op (as its client says): cp r:/f ."])"), std::string::npos) << cast;
  EXPECT_NE(cast.find(R"(, "o", "0123456789"])"), std::string::npos) << cast;
  EXPECT_NE(cast.find(R"(, "m", "output beyond 10 bytes: counted and hashed, not kept"])"), std::string::npos);
  EXPECT_NE(cast.find(R"(, "m", "output not kept: 9 bytes, SHA-256 )"
                      "40c2de6f40213db1919daa8da35376be620ee7b127e1b2a76562150955644964\"]"),
            std::string::npos)
      << cast;
  EXPECT_EQ(cast.find("abcdef"), std::string::npos);
  EXPECT_NE(cast.find(R"(, "i", "typed"])"), std::string::npos) << cast;
  EXPECT_EQ(cast.find("input not kept"), std::string::npos);
  std::string out, err;
  EXPECT_TRUE(testing::ReplayCast(path, &out, &err)) << err;
}

}  // namespace
}  // namespace rpa::gateway
