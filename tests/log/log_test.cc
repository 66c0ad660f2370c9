#include <chrono>
#include <ctime>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.h"
#include "support/private_journal.h"

namespace rpa::log {
namespace {

using namespace std::chrono_literals;

TEST(LogFormat, GoLikeVerbs) {
  struct Case {
    std::string_view format;
    std::initializer_list<std::string_view> args;
    std::string want;
  } cases[] = {
      {"Use config file %s", {"./conf/conf"}, "Use config file ./conf/conf"},
      {"ErrorCode: %d, x '%s': %v",
       {"101300007", "p", "open p: no such file"},
       "ErrorCode: 101300007, x 'p': open p: no such file"},
      {"100%% sure", {}, "100% sure"},
      {"%s and %s", {"one"}, "one and %!s(MISSING)"},
      {"%s", {"one", "two"}, "one%!(EXTRA two)"},
      {"trailing %", {}, "trailing %!(NOVERB)"},
      {"%s", {"100%s"}, "100%s"},  // an argument is never read as a format
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(detail::Format(c.format, c.args), c.want);
  }
}

TEST(LogFormat, JoinPutsExactlyOneBlankBetweenArguments) {
  EXPECT_EQ(detail::Join({"a ", "b"}), "a  b");
  EXPECT_EQ(detail::Join({"x: ", "boom"}), "x:  boom");
  EXPECT_EQ(detail::Join({"one"}), "one");
  EXPECT_EQ(detail::Join({}), "");
  EXPECT_EQ(detail::Join({"", ""}), " ");
}

// The probe's "NAME LINE" lines on standard output.
std::map<std::string, std::string> lines(const std::string& out) {
  std::map<std::string, std::string> m;
  std::istringstream in(out);
  std::string name, line;
  while (in >> name >> line) m[name] = line;
  return m;
}

class FacadeInJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!rpa::testing::PrivateJournalUsable(&why)) GTEST_SKIP() << why;
  }
};

TEST_F(FacadeInJournal, EveryOperationStampsItsCallSite) {
  auto run = rpa::testing::RunWithPrivateJournal({}, {LOG_PROBE});
  ASSERT_EQ(run.result.exitCode, 0) << run.result.err;
  EXPECT_EQ(run.result.err, "");
  auto at = lines(run.result.out);
  auto native = run.Native();
  ASSERT_EQ(native.size(), 5u);

  // Setup: the one entry without a call site, in the short form.
  EXPECT_EQ(native[0]["MESSAGE"], "1 [INFO] Setup journal .. OK\n");
  EXPECT_EQ(native[0].count("CODE_FILE"), 0u);
  EXPECT_EQ(native[0].count("CODE_LINE"), 0u);

  struct Want {
    const char* name;
    const char* message;
    const char* priority;
  } wants[] = {
      {"printf", "2 [INFO] Use config file 42% done 7", "6"},
      {"infof", "3 [INFO] Use config file 42% done 7", "6"},
      {"println", "4 [INFO] two  spaces 3", "6"},
      {"errorln", "5 [ERROR] connection failed:  boom", "3"},
  };
  for (size_t i = 0; i < std::size(wants); ++i) {
    SCOPED_TRACE(wants[i].name);
    auto& e = native[i + 1];
    std::string site = std::string(LOG_PROBE_SOURCE) + ":" + at[wants[i].name];
    EXPECT_EQ(e["MESSAGE"], std::string(wants[i].message) + " " + site + "\n");
    EXPECT_EQ(e["PRIORITY"], wants[i].priority);
    EXPECT_EQ(e["CODE_FILE"], LOG_PROBE_SOURCE);
    EXPECT_EQ(e["CODE_LINE"], at[wants[i].name]);
  }
}

TEST_F(FacadeInJournal, FatalfEndsTheProcessAfterItsEntryIsSent) {
  auto run = rpa::testing::RunWithPrivateJournal({}, {LOG_PROBE, "fatal"});
  EXPECT_TRUE(run.result.exited);
  EXPECT_EQ(run.result.exitCode, 1);
  auto native = run.Native();
  ASSERT_EQ(native.size(), 6u);
  EXPECT_EQ(native[5]["MESSAGE"], "6 [FATAL] ErrorCode: 101300007, the end " + std::string(LOG_PROBE_SOURCE) + ":" +
                                      lines(run.result.out)["fatalf"] + "\n");
  EXPECT_EQ(native[5]["PRIORITY"], "2");
}

TEST_F(FacadeInJournal, WithoutTheJournalTheSameLinesGoToStandardError) {
  rpa::testing::PrivateJournalOptions noJournal;
  noJournal.journald = false;
  auto run = rpa::testing::RunWithPrivateJournal(noJournal, {LOG_PROBE});
  ASSERT_EQ(run.result.exitCode, 0);
  auto at = lines(run.result.out);
  std::string src = LOG_PROBE_SOURCE;
  EXPECT_EQ(run.result.err,
            "Journal not available but user requests we log to it. Ignoring\n"
            "1 [INFO] Setup journal .. OK\n"
            "2 [INFO] Use config file 42% done 7 " +
                src + ":" + at["printf"] +
                "\n"
                "3 [INFO] Use config file 42% done 7 " +
                src + ":" + at["infof"] +
                "\n"
                "4 [INFO] two  spaces 3 " +
                src + ":" + at["println"] +
                "\n"
                "5 [ERROR] connection failed:  boom " +
                src + ":" + at["errorln"] + "\n");
}

// The gateway's lines on standard error carry their time; in the journal
// (which keeps its own) they stay as they are, and so does what came before
// the stamping began.
TEST_F(FacadeInJournal, StampedLinesCarryTheirTimeOnStandardErrorOnly) {
  rpa::testing::PrivateJournalOptions noJournal;
  noJournal.journald = false;
  const auto before = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  auto run = rpa::testing::RunWithPrivateJournal(noJournal, {LOG_PROBE, "stamped"});
  const auto after = std::chrono::system_clock::now();
  ASSERT_EQ(run.result.exitCode, 0);
  std::istringstream err(run.result.err);
  std::vector<std::string> got;
  for (std::string line; std::getline(err, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 6u) << run.result.err;
  EXPECT_EQ(got[0], "Journal not available but user requests we log to it. Ignoring");
  EXPECT_EQ(got[1], "1 [INFO] Setup journal .. OK");
  const std::regex stamped(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})Z (.*))");
  const std::vector<std::string> rest = {"2 [INFO] Use config file 42% done 7 ", "3 [INFO] Use config file 42% done 7 ",
                                         "4 [INFO] two  spaces 3 ", "5 [ERROR] connection failed:  boom "};
  for (size_t i = 0; i < rest.size(); ++i) {
    SCOPED_TRACE(got[i + 2]);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got[i + 2], m, stamped));
    EXPECT_EQ(m[8].str().rfind(rest[i], 0), 0u);
    std::tm tm{};
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    const auto t = std::chrono::system_clock::from_time_t(::timegm(&tm)) + std::chrono::milliseconds(std::stoi(m[7]));
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
  }

  auto journaled = rpa::testing::RunWithPrivateJournal({}, {LOG_PROBE, "stamped"});
  ASSERT_EQ(journaled.result.exitCode, 0);
  EXPECT_EQ(journaled.result.err, "");
  auto native = journaled.Native();
  ASSERT_EQ(native.size(), 5u);
  EXPECT_EQ(native[1]["MESSAGE"].rfind("2 [INFO] Use config file 42% done 7 ", 0), 0u) << native[1]["MESSAGE"];
}

}  // namespace
}  // namespace rpa::log
