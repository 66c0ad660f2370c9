// robot-pty's tables: cells that are safe to print and parse, local times,
// and the robots and sessions tables.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "cli/raw_id.h"
#include "cli/table.h"
#include "cli/table_columns.h"

namespace rpa::cli {
namespace {

using rpa::cli::testing::Columns;
using rpa::cli::testing::RawId;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t nl = text.find('\n', i);
    out.push_back(text.substr(i, nl - i));
    i = nl + 1;
  }
  return out;
}

class TableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    if (old) old_tz_ = old;
    had_tz_ = old != nullptr;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  void TearDown() override {
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::string old_tz_;
  bool had_tz_ = false;
};

TEST_F(TableTest, CellsAreSafeToPrintAndParse) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"robot-1", "robot-1"},
      {"", "-"},
      {"a  b", "a b"},
      {"  padded\t", "padded"},
      {"evil\x1b]0;title\x07", "evil?]0;title?"},
      {"two\nlines", "two?lines"},
  };
  for (const auto& c : cases) EXPECT_EQ(CellText(c.in), c.out) << c.in;
}

TEST_F(TableTest, LocalIsoTime) {
  EXPECT_EQ(LocalIsoTime(1714564989), "2024-05-01T14:03:09+02:00");  // summer time
  EXPECT_EQ(LocalIsoTime(1704067200), "2024-01-01T01:00:00+01:00");
}

TEST_F(TableTest, RobotsTableParsesBack) {
  std::vector<robot_pty::gateway::v1::Robot> robots(2);
  robots[0].set_machine_id("4f1c0ddc0ffee0000000000000000001");
  robots[0].set_name("arm  one");
  robots[0].set_peer("ipv4:10.1.2.3:40000");
  robots[0].mutable_connected_at()->set_seconds(1714564989);
  robots[1].set_machine_id("m2");
  std::string out = FormatRobots(robots);
  auto ls = Lines(out);
  ASSERT_EQ(ls.size(), 3u) << out;
  EXPECT_EQ(Columns(ls[0]), (std::vector<std::string>{"MACHINE ID", "NAME", "PEER", "CONNECTED SINCE"}));
  EXPECT_EQ(Columns(ls[1]), (std::vector<std::string>{"4f1c0ddc0ffee0000000000000000001", "arm one",
                                                      "ipv4:10.1.2.3:40000", "2024-05-01T14:03:09+02:00"}));
  EXPECT_EQ(Columns(ls[2]), (std::vector<std::string>{"m2", "-", "-", "-"}));
  // Aligned: every column starts at the same offset on each line.
  EXPECT_EQ(ls[0].find("NAME"), ls[1].find("arm one"));
  EXPECT_EQ(ls[0].find("CONNECTED"), ls[2].rfind("-"));
}

TEST_F(TableTest, SessionsOldestFirst) {
  std::vector<robot_pty::Session> sessions(3);
  sessions[0].set_sessionid(RawId("22222222222222222222222222222222"));
  sessions[0].mutable_create_time()->set_seconds(1704067300);
  sessions[1].set_sessionid(RawId("11111111111111111111111111111111"));
  sessions[1].mutable_create_time()->set_seconds(1704067200);
  sessions[2].set_sessionid(RawId("33333333333333333333333333333333"));  // no time: sorts first
  auto ls = Lines(FormatSessions(sessions));
  ASSERT_EQ(ls.size(), 4u);
  EXPECT_EQ(Columns(ls[0]), (std::vector<std::string>{"SESSION", "CREATED"}));
  EXPECT_EQ(Columns(ls[1]), (std::vector<std::string>{"33333333-3333-3333-3333-333333333333", "-"}));
  EXPECT_EQ(Columns(ls[2]),
            (std::vector<std::string>{"11111111-1111-1111-1111-111111111111", "2024-01-01T01:00:00+01:00"}));
  EXPECT_EQ(Columns(ls[3]),
            (std::vector<std::string>{"22222222-2222-2222-2222-222222222222", "2024-01-01T01:01:40+01:00"}));
  EXPECT_EQ(Lines(FormatSessions({})), (std::vector<std::string>{"SESSION  CREATED"}));
}

TEST_F(TableTest, SessionsWithTheOperatorsAttachedThroughTheGateway) {
  std::vector<robot_pty::Session> sessions(2);
  sessions[0].set_sessionid(RawId("11111111111111111111111111111111"));
  sessions[0].mutable_create_time()->set_seconds(1704067200);
  sessions[1].set_sessionid(RawId("22222222222222222222222222222222"));
  sessions[1].mutable_create_time()->set_seconds(1704067300);
  robot_pty::gateway::v1::ListAttachmentsResponse attached;
  auto* s = attached.add_sessions();
  s->set_session_id(RawId("11111111111111111111111111111111"));
  for (const char* name : {"alice", "bob  two"}) {
    auto* a = s->add_attachments();
    a->set_operator_name(name);
    a->mutable_attached_at()->set_seconds(1704067260);
  }
  auto ls = Lines(FormatSessions(sessions, &attached));
  ASSERT_EQ(ls.size(), 3u);
  EXPECT_EQ(Columns(ls[0]), (std::vector<std::string>{"SESSION", "CREATED", "ATTACHED"}));
  EXPECT_EQ(Columns(ls[1]),
            (std::vector<std::string>{"11111111-1111-1111-1111-111111111111", "2024-01-01T01:00:00+01:00",
                                      "alice since 2024-01-01T01:01:00+01:00, bob two since "
                                      "2024-01-01T01:01:00+01:00"}));
  EXPECT_EQ(Columns(ls[2]),
            (std::vector<std::string>{"22222222-2222-2222-2222-222222222222", "2024-01-01T01:01:40+01:00", "-"}));
}

}  // namespace
}  // namespace rpa::cli
