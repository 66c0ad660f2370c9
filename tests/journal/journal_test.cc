#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "journal/journal.h"
#include "support/eventually.h"
#include "support/private_journal.h"

namespace rpa::journal {
namespace {

using namespace std::chrono_literals;
using rpa::testing::PrivateJournalOptions;
using rpa::testing::RunWithPrivateJournal;
using ::testing::HasSubstr;

class CaptureWriter : public Writer {
 public:
  rpc::Error Write(std::string_view b) override {
    lines.emplace_back(b);
    return {};
  }
  std::vector<std::string> lines;
};

// A journal logger without the journal, writing into `out`.
struct StreamLogger {
  StreamLogger() {
    logger.setHook(false);
    logger.SetOutput(out);
  }
  Logger logger;
  std::shared_ptr<CaptureWriter> out = std::make_shared<CaptureWriter>();
};

TEST(JournalLogger, LinesAreNumberedFromOneAndSkipDroppedLevels) {
  StreamLogger s;
  Fields site = {{"CODE_FILE", "/src/a/b.cc"}, {"CODE_LINE", "57"}};
  s.logger.WithFields(site).Log(Level::kInfo, "one");
  s.logger.Log(Level::kDebug, "dropped");
  s.logger.Log(Level::kTrace, "dropped too");
  s.logger.Log(Level::kWarning, "careful");
  s.logger.WithFields({{"CODE_FILE", "/src/x.cc"}}).Log(Level::kError, "file only");
  s.logger.WithFields({{"CODE_LINE", "3"}}).Log(Level::kInfo, "line only");
  s.logger.WithFields({{"CODE_FILE", "/p.cc"}, {"CODE_LINE", "1"}, {"request-id", "r"}}).Log(Level::kInfo, "fields");
  EXPECT_EQ(s.out->lines, (std::vector<std::string>{
                              "1 [INFO] one /src/a/b.cc:57\n",
                              "2 [WARN] careful\n",
                              "3 [ERROR] file only\n",
                              "4 [INFO] line only\n",
                              "5 [INFO] fields /p.cc:1\n",
                          }));
  EXPECT_EQ(s.logger.counterHook->Count(), 5);
}

TEST(JournalLogger, LevelTextsInTheLine) {
  auto counter = std::make_shared<LogCounterHook>();
  CustomFormatter f(counter);
  struct Case {
    int level;
    const char* text;
  } cases[] = {{0, "PANIC"}, {1, "FATAL"}, {2, "ERROR"},   {3, "WARN"},    {4, "INFO"},
               {5, "DEBUG"}, {6, "TRACE"}, {9, "UNKNOWN"}, {-1, "UNKNOWN"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    Entry e{static_cast<Level>(c.level), "m", {}, {}};
    EXPECT_EQ(f.FormatLine(e), std::string("0 [") + c.text + "] m\n");
  }
}

TEST(JournalLogger, CounterCountsInfoAndMoreSevereOnly) {
  LogCounterHook counter;
  for (Level l : kAllLevels) EXPECT_OK(counter.Fire(Entry{l, "", {}, {}}));
  EXPECT_EQ(counter.Count(), 5);
}

TEST(JournalLogger, ConcurrentEntriesAreAllCountedAndWrittenWhole) {
  StreamLogger s;
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&s, t] {
      for (int i = 0; i < kEach; ++i) {
        s.logger.WithFields({{"CODE_FILE", "/t.cc"}, {"CODE_LINE", std::to_string(t)}}).Log(Level::kInfo, "m");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(s.logger.counterHook->Count(), kThreads * kEach);
  ASSERT_EQ(s.out->lines.size(), static_cast<size_t>(kThreads * kEach));
  std::regex whole("[0-9]+ \\[INFO\\] m /t\\.cc:[0-7]\n");
  for (const auto& line : s.out->lines) ASSERT_TRUE(std::regex_match(line, whole)) << line;
  // The last line written has seen every increment.
  EXPECT_EQ(s.out->lines.back().substr(0, 5), std::to_string(kThreads * kEach) + " ");
}

class RecordingHook : public Hook {
 public:
  RecordingHook(std::string name, std::vector<std::string>* log, rpc::Error result = {})
      : name_(std::move(name)), log_(log), result_(std::move(result)) {}
  std::vector<Level> Levels() const override { return {Level::kInfo, Level::kError}; }
  rpc::Error Fire(const Entry& e) override {
    log_->push_back(name_ + ":" + e.message);
    return result_;
  }

 private:
  std::string name_;
  std::vector<std::string>* log_;
  rpc::Error result_;
};

TEST(JournalLogger, HooksRunInOrderAndAFailureSkipsTheRest) {
  StreamLogger s;
  std::vector<std::string> fired;
  s.logger.AddHook(std::make_shared<RecordingHook>("a", &fired));
  s.logger.AddHook(std::make_shared<RecordingHook>("b", &fired, rpc::Error::Plain("boom")));
  s.logger.AddHook(std::make_shared<RecordingHook>("c", &fired));

  ::testing::internal::CaptureStderr();
  s.logger.Log(Level::kInfo, "x");
  s.logger.Log(Level::kWarning, "no hooks for warning");
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(fired, (std::vector<std::string>{"a:x", "b:x"}));
  EXPECT_EQ(err, "Failed to fire hook: boom\n");
  // The failure neither stops the line nor uncounts the entry.
  EXPECT_EQ(s.out->lines, (std::vector<std::string>{"1 [INFO] x\n", "2 [WARN] no hooks for warning\n"}));
}

// A hook that logs: would dead-lock if hooks ran under the logger's lock.
class ReentrantHook : public Hook {
 public:
  explicit ReentrantHook(StructuredLogger* l) : logger_(l) {}
  std::vector<Level> Levels() const override { return {Level::kError}; }
  rpc::Error Fire(const Entry&) override {
    logger_->Log(Level::kInfo, "from the hook");
    return {};
  }

 private:
  StructuredLogger* logger_;
};

TEST(JournalLogger, HooksRunOutsideTheLoggerLock) {
  StreamLogger s;
  s.logger.AddHook(std::make_shared<ReentrantHook>(&s.logger));
  s.logger.Log(Level::kError, "outer");
  EXPECT_EQ(s.out->lines, (std::vector<std::string>{"2 [INFO] from the hook\n", "2 [ERROR] outer\n"}));
}

TEST(JournalFields, KeysInJournalForm) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"request-id", "REQUEST_ID"},
      {"_private", "PRIVATE"},
      {"__x", "_X"},
      {"", ""},
      {"CODE_FILE", "CODE_FILE"},
      {"a.b c9", "A_B_C9"},
      {"h\xc3\xa9llo", "H_LLO"},  // é is one character
      {"\xe2\x82\xac", ""},       // a lone multi-byte character becomes one '_', then dropped
      {"\xff", ""},
      {"x\xffy", "X_Y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(stringifyKey(c.in), c.out);
  }
  auto vars = stringifyEntries({{"code-line", "7"}, {"path", "/x"}});
  EXPECT_EQ(vars, (std::map<std::string, std::string>{{"CODE_LINE", "7"}, {"PATH", "/x"}}));
  EXPECT_EQ(stringifyEntries({{"a-b", "1"}, {"a_b", "2"}}).size(), 1u);
}

TEST(JournalFields, PriorityTable) {
  std::map<Level, int> want = {{Level::kPanic, 0},   {Level::kFatal, 2}, {Level::kError, 3},
                               {Level::kWarning, 4}, {Level::kInfo, 6},  {Level::kDebug, 7}};
  EXPECT_EQ(PriorityTable(), want);
  auto levels = JournalHook(std::make_shared<LogCounterHook>()).Levels();
  EXPECT_EQ(levels.size(), 6u);
  EXPECT_EQ(std::count(levels.begin(), levels.end(), Level::kTrace), 0);
}

// ---- the native-protocol client against a socket of the test's own ----

std::string le64(uint64_t n) {
  std::string s;
  for (int i = 0; i < 8; ++i) s += static_cast<char>((n >> (8 * i)) & 0xff);
  return s;
}

class FakeJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() + "/socket";
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    int big = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    timeval tv{10, 0};  // a receive that finds nothing fails instead of hanging
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void TearDown() override { ::close(fd_); }

  // One datagram; a passed descriptor is read in full instead.
  std::string Receive(bool* viaFd) {
    std::string buf(1 << 20, '\0');
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0) return "<nothing received>";
    *viaFd = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        *viaFd = true;
        std::string content;
        char b[65536];
        ssize_t r;
        while ((r = ::pread(fd, b, sizeof b, static_cast<off_t>(content.size()))) > 0) content.append(b, r);
        ::close(fd);
        return content;
      }
    }
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  rpa::testing::TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

TEST_F(FakeJournal, PriorityFirstMessageSecondInBinaryForm) {
  JournalClient client(path_);
  std::string line = "1 [INFO] hi /a.cc:3\n";
  ASSERT_FALSE(client.Send(line, 6, {{"CODE_FILE", "/a.cc"}, {"CODE_LINE", "3"}, {"MULTI", "a\nb"}}));
  bool viaFd = true;
  EXPECT_EQ(Receive(&viaFd),
            "PRIORITY=6\n"
            "MESSAGE\n" +
                le64(line.size()) + line +
                "\n"
                "CODE_FILE=/a.cc\n"
                "CODE_LINE=3\n"
                "MULTI\n" +
                le64(3) + "a\nb\n");
  EXPECT_FALSE(viaFd);
}

TEST_F(FakeJournal, LargeEntryTravelsAsAPassedFile) {
  JournalClient client(path_);
  std::string line = std::string(300 * 1024, 'x') + "\n";
  ASSERT_FALSE(client.Send(line, 3, {{"CODE_LINE", "9"}}));
  bool viaFd = false;
  std::string got = Receive(&viaFd);
  EXPECT_TRUE(viaFd);
  EXPECT_EQ(got.size(), JournalClient::Encode(line, 3, {{"CODE_LINE", "9"}}).size());
  EXPECT_TRUE(got == JournalClient::Encode(line, 3, {{"CODE_LINE", "9"}}));
}

TEST_F(FakeJournal, BadFieldNamesAreReportedAndSentAnyway) {
  JournalClient client(path_);
  ::testing::internal::CaptureStderr();
  rpc::Error err = client.Send("m", 6, {{"", "e"}, {"_X", "u"}, {"lower", "l"}, {"OK_1", "k"}, {"A=B", "never"}});
  std::string stderrText = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(stderrText,
            "variable name  contains invalid character, ignoring\n"
            "variable name A=B contains invalid character, ignoring\n"
            "variable name _X contains invalid character, ignoring\n"
            "variable name lower contains invalid character, ignoring\n");
  bool viaFd;
  // A name with '=' cannot be encoded without changing the entry: left out.
  EXPECT_EQ(Receive(&viaFd), "PRIORITY=6\nMESSAGE=m\n=e\nOK_1=k\n_X=u\nlower=l\n");
}

TEST_F(FakeJournal, AvailabilityAndSendErrors) {
  EXPECT_TRUE(JournalClient(path_).Enabled());
  JournalClient gone(dir_.path() + "/missing");
  EXPECT_FALSE(gone.Enabled());
  rpc::Error err = gone.Send("m", 6, {});
  EXPECT_THAT(err.Text(), HasSubstr("no such file or directory"));
}

// ---- against a real systemd-journald ----

class RealJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!rpa::testing::PrivateJournalUsable(&why)) GTEST_SKIP() << why;
  }
  static std::vector<std::string> probe(std::vector<std::string> steps) {
    steps.insert(steps.begin(), JOURNAL_PROBE);
    return steps;
  }
  static std::vector<std::string> messages(const rpa::testing::PrivateJournalRun& run) {
    std::vector<std::string> out;
    for (auto& e : run.Native()) out.push_back(e.at("MESSAGE"));
    return out;
  }
};

TEST_F(RealJournal, EntriesCarryTheLinePriorityAndFields) {
  auto run = RunWithPrivateJournal(
      {}, probe({"init=1", "field=CODE_FILE=/src/conf/conf.cc", "field=CODE_LINE=57", "field=request-id=abc",
                 "field=_private=p", "log=4:hello", "log=5:debug is dropped", "log=3:careful", "log=2:bad",
                 "log=1:the end", "log=4:never"}));
  EXPECT_TRUE(run.result.exited && run.result.exitCode == 1) << run.result.err;
  EXPECT_EQ(run.result.err, "");  // with the journal, nothing on standard error
  EXPECT_EQ(run.result.out, "");
  auto native = run.Native();
  ASSERT_EQ(native.size(), 4u) << ::testing::PrintToString(messages(run));
  EXPECT_EQ(native[0]["MESSAGE"], "1 [INFO] hello /src/conf/conf.cc:57\n");
  EXPECT_EQ(native[0]["PRIORITY"], "6");
  EXPECT_EQ(native[0]["CODE_FILE"], "/src/conf/conf.cc");
  EXPECT_EQ(native[0]["CODE_LINE"], "57");
  EXPECT_EQ(native[0]["REQUEST_ID"], "abc");
  EXPECT_EQ(native[0]["PRIVATE"], "p");
  EXPECT_EQ(native[1]["MESSAGE"], "2 [WARN] careful\n");
  EXPECT_EQ(native[1]["PRIORITY"], "4");
  EXPECT_EQ(native[1].count("CODE_FILE"), 0u);
  EXPECT_EQ(native[2]["MESSAGE"], "3 [ERROR] bad\n");
  EXPECT_EQ(native[2]["PRIORITY"], "3");
  EXPECT_EQ(native[3]["MESSAGE"], "4 [FATAL] the end\n");
  EXPECT_EQ(native[3]["PRIORITY"], "2");
}

TEST_F(RealJournal, InvalidFieldNamesAreReportedAndTheEntryStillArrives) {
  auto run = RunWithPrivateJournal({}, probe({"init=1", "field=__x=1", "field==2", "field=ok=3", "log=4:m"}));
  EXPECT_EQ(run.result.exitCode, 0);
  EXPECT_EQ(run.result.err,
            "variable name  contains invalid character, ignoring\n"
            "variable name _X contains invalid character, ignoring\n");
  auto native = run.Native();
  ASSERT_EQ(native.size(), 1u);
  EXPECT_EQ(native[0]["MESSAGE"], "1 [INFO] m\n");
  EXPECT_EQ(native[0]["OK"], "3");
}

TEST_F(RealJournal, WithoutAJournalLinesGoToStandardError) {
  PrivateJournalOptions noJournal;
  noJournal.journald = false;
  auto run = RunWithPrivateJournal(noJournal, probe({"init=1", "field=CODE_FILE=/f.cc", "field=CODE_LINE=2",
                                                     "log=4:hello", "log=5:dropped", "log=3:w", "log=1:bye"}));
  EXPECT_TRUE(run.result.exited && run.result.exitCode == 1);
  EXPECT_EQ(run.result.err,
            "Journal not available but user requests we log to it. Ignoring\n"
            "1 [INFO] hello /f.cc:2\n"
            "2 [WARN] w\n"
            "3 [FATAL] bye\n");
}

TEST_F(RealJournal, JournalThatGoesAwayAndComesBack) {
  std::string ctl = rpa::testing::PrivateJournalScript();
  auto run = RunWithPrivateJournal({}, probe({"init=1", "log=4:before", "sh=" + ctl + " --journald-stop",
                                              "log=4:during", "sh=" + ctl + " --journald-start", "log=4:after"}));
  EXPECT_EQ(run.result.exitCode, 0) << run.result.err;
  // The lost entry is reported, counted, and written nowhere else.
  EXPECT_THAT(run.result.err, ::testing::MatchesRegex("Failed to fire hook: [^\n]+\n"));
  EXPECT_EQ(messages(run), (std::vector<std::string>{"1 [INFO] before\n", "3 [INFO] after\n"}));
}

TEST_F(RealJournal, LargeMessageArrivesWhole) {
  constexpr size_t kSize = 300 * 1024;
  auto run = RunWithPrivateJournal({}, probe({"init=1", "big=4:" + std::to_string(kSize), "log=4:next"}));
  EXPECT_EQ(run.result.exitCode, 0) << run.result.err;
  auto msgs = messages(run);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].size(), std::string("1 [INFO] \n").size() + kSize);
  EXPECT_EQ(msgs[0].substr(0, 12), "1 [INFO] BIG");
  EXPECT_EQ(msgs[0].substr(msgs[0].size() - 4), "END\n");
  EXPECT_EQ(msgs[1], "2 [INFO] next\n");
}

TEST_F(RealJournal, InitActsOnlyOnce) {
  auto run = RunWithPrivateJournal({}, probe({"init=1", "init=0", "log=4:still the journal"}));
  EXPECT_EQ(run.result.err, "");
  EXPECT_EQ(messages(run), std::vector<std::string>{"1 [INFO] still the journal\n"});
}

TEST(JournalInit, GetLoggerBeforeInitStopsTheProcess) {
  auto r = rpa::testing::RunProcess({JOURNAL_PROBE, "getlogger"}, {}, 30s);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Not initialized before use. Please call Init() function first.\n");
}

}  // namespace
}  // namespace rpa::journal
