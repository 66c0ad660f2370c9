// The reconnect policy against a scripted world: a clock that moves only
// while waiting, the robot's answers to the session list, and the outcomes
// of attaching again.

#include "cli/reconnect.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "cli/options.h"

namespace rpa::cli {
namespace {

using rpc::Code;
using Kind = AttachOutcome::Kind;

const std::string kId(16, '\x07');

AttachOutcome Lost(std::string message = "connection to gateway at gw:1 lost") {
  return AttachOutcome{Kind::kError, 0, std::move(message), true};
}

class ScriptedWorld : public ReconnectWorld {
 public:
  // Answers of ListSessions in turn; once used up, `sessions`.
  std::deque<rpc::Error> list_errors;
  std::vector<std::string> sessions = {kId};
  std::deque<AttachOutcome> reattaches;  // in turn; once used up, an ended session
  std::deque<AwayOutcome> keys;          // what each second away brings; once used up, nothing

  std::string said;
  std::vector<int> waits;  // seconds away before each look at the session list
  int attached = 0;
  std::vector<AttachOutcome> reported;

  Clock::time_point Now() override { return now_; }
  AwayOutcome Away(std::chrono::milliseconds wait) override {
    now_ += wait;
    away_ += static_cast<int>(wait.count() / 1000);
    if (keys.empty()) return {};
    AwayOutcome k = keys.front();
    keys.pop_front();
    return k;
  }
  rpc::Error ListSessions(std::vector<std::string>* ids) override {
    waits.push_back(away_);
    away_ = 0;
    if (!list_errors.empty()) {
      rpc::Error e = list_errors.front();
      list_errors.pop_front();
      return e;
    }
    *ids = sessions;
    return {};
  }
  std::string Describe(const rpc::Error& err) override { return "described: " + err.Text(); }
  AttachOutcome Reattach() override {
    ++attached;
    if (reattaches.empty()) return AttachOutcome{Kind::kEnded, 0, "EOF", false};
    AttachOutcome o = reattaches.front();
    reattaches.pop_front();
    return o;
  }
  void Say(const std::string& text) override { said += text; }
  int Report(const AttachOutcome& o) override {
    reported.push_back(o);
    return o.kind == Kind::kEnded ? kExitOk : o.kind == Kind::kDetached ? kExitDetached : kExitError;
  }
  bool Tty() override { return false; }

 private:
  Clock::time_point now_{};
  int away_ = 0;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Reconnect, ReportsAtOnceWhatIsNotALostLink) {
  const std::vector<AttachOutcome> cases = {
      {Kind::kEnded, 0, "EOF", false},
      {Kind::kDetached, 0, "", false},
      {Kind::kSignalled, 15, "", false},
      {Kind::kError, 0, "permission denied", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message + " " + std::to_string(static_cast<int>(c.kind)));
    ScriptedWorld w;
    Reconnect(w, {"r1", kId, 600}, c);
    ASSERT_EQ(w.reported.size(), 1u);
    EXPECT_EQ(w.reported[0].kind, c.kind);
    EXPECT_TRUE(w.waits.empty());
    EXPECT_EQ(w.attached, 0);
    EXPECT_EQ(w.said, "");
  }
  ScriptedWorld never;  // a limit of 0: a lost link is reported as it is
  Reconnect(never, {"r1", kId, 0}, Lost());
  ASSERT_EQ(never.reported.size(), 1u);
  EXPECT_TRUE(never.reported[0].link_lost);
  EXPECT_EQ(never.attached, 0);
}

TEST(Reconnect, WaitsLongerEachTryUntilTheRobotIsBackThenAttachesAgain) {
  ScriptedWorld w;
  // The gateway is away, then the robot's tunnel is not back yet.
  w.list_errors = {rpc::Error::FromStatus(Code::kUnavailable, "connection refused"),
                   rpc::Error::FromStatus(Code::kNotFound, "no robot"),
                   rpc::Error::FromStatus(Code::kDeadlineExceeded, "slow")};
  EXPECT_EQ(Reconnect(w, {"r1", kId, 600}, Lost("link gone")), kExitOk);
  EXPECT_EQ(w.waits, (std::vector<int>{1, 2, 4, 8}));
  EXPECT_EQ(w.attached, 1);
  ASSERT_EQ(w.reported.size(), 1u);
  EXPECT_EQ(w.reported[0].kind, Kind::kEnded);
  EXPECT_EQ(Count(w.said, "[link gone]"), 1u) << w.said;  // told once, not at every try
  EXPECT_EQ(Count(w.said, "[reconnected to r1]"), 1u) << w.said;
}

TEST(Reconnect, EachLossAfterAReattachStartsOverFromOneSecond) {
  ScriptedWorld w;
  w.list_errors = {rpc::Error::FromStatus(Code::kUnavailable, "down")};
  w.reattaches = {Lost("lost again")};
  Reconnect(w, {"r1", kId, 600}, Lost("lost"));
  EXPECT_EQ(w.waits, (std::vector<int>{1, 2, 1}));
  EXPECT_EQ(w.attached, 2);
  EXPECT_NE(w.said.find("[lost again]"), std::string::npos) << w.said;
}

TEST(Reconnect, GivesUpAfterTheLimitWithTheWayBack) {
  ScriptedWorld w;
  for (int i = 0; i < 100; ++i) w.list_errors.push_back(rpc::Error::FromStatus(Code::kUnavailable, "down"));
  EXPECT_EQ(Reconnect(w, {"r1", kId, 30}, Lost()), kExitError);
  EXPECT_EQ(w.waits, (std::vector<int>{1, 2, 4, 8, 10, 10}));  // at most 10 s apart
  EXPECT_EQ(w.attached, 0);
  EXPECT_TRUE(w.reported.empty());
  EXPECT_NE(w.said.find("gave up reconnecting after 30 s; the session may live on: robot-pty attach r1 "),
            std::string::npos)
      << w.said;
}

TEST(Reconnect, StopsOnAnAnswerThatIsNotALostLinkOrASessionThatIsGone) {
  ScriptedWorld refused;  // the gateway answers, and refuses: said as it is
  refused.list_errors = {rpc::Error::FromStatus(Code::kPermissionDenied, "not yours")};
  EXPECT_EQ(Reconnect(refused, {"r1", kId, 600}, Lost()), kExitError);
  ASSERT_EQ(refused.reported.size(), 1u);
  EXPECT_FALSE(refused.reported[0].link_lost);
  EXPECT_NE(refused.reported[0].message.find("described: "), std::string::npos);
  EXPECT_NE(refused.reported[0].message.find("not yours"), std::string::npos);

  ScriptedWorld gone;  // the robot is back without the session (its agent restarted)
  gone.sessions = {std::string(16, '\x01')};
  EXPECT_EQ(Reconnect(gone, {"r1", kId, 600}, Lost()), kExitError);
  EXPECT_EQ(gone.attached, 0);
  EXPECT_TRUE(gone.reported.empty());
  EXPECT_NE(gone.said.find(" is gone: the robot no longer has it"), std::string::npos) << gone.said;
}

TEST(Reconnect, KeysWhileAwayAreDroppedSaidOnceAndEnterTildeDotDetaches) {
  ScriptedWorld w;
  w.list_errors = {rpc::Error::FromStatus(Code::kUnavailable, "down"),
                   rpc::Error::FromStatus(Code::kUnavailable, "down")};
  w.keys = {{false, true}, {false, true}, {false, true}, {true, false}};
  EXPECT_EQ(Reconnect(w, {"r1", kId, 600}, Lost()), kExitDetached);
  ASSERT_EQ(w.reported.size(), 1u);
  EXPECT_EQ(w.reported[0].kind, Kind::kDetached);
  EXPECT_EQ(w.attached, 0);
  EXPECT_EQ(Count(w.said, "[typed while away: dropped, not sent; Enter ~ . detaches]"), 1u) << w.said;
}

}  // namespace
}  // namespace rpa::cli
