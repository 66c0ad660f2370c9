// The one admission step of operator calls, on what needs no robot: who the
// caller is, its operator's limit, the robot metadata, and that a call's
// places in the counts go back with it (a refused call holds none).

#include "gateway/admission.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gateway/registry.h"

namespace rpa::gateway {
namespace {

class AdmissionTest : public ::testing::Test {
 protected:
  // An operator named already (as the browser's sign-in names one).
  static CallRequest Named(std::string identity, HeaderList metadata, std::string peer = "ipv4:127.0.0.1:5000") {
    CallRequest r;
    r.method = "/robot_pty.PtyService/ListSessions";
    r.peer = std::move(peer);
    r.metadata = std::move(metadata);
    r.identity = identity;
    r.policy_name = identity;
    return r;
  }

  Registry registry_{std::nullopt};
  OperatorAuth auth_;  // every right
  std::shared_ptr<OperatorCalls> calls_ = std::make_shared<OperatorCalls>();
};

TEST_F(AdmissionTest, RefusesWhatItMustAndSaysWhatItKnew) {
  struct Case {
    const char* what;
    HeaderList metadata;
    Reach reach;
    grpc::StatusCode code;
    std::string text;   // in the refusal's message
    std::string robot;  // for the audit
    std::string selector;
  };
  const std::vector<Case> cases = {
      {"no robot", {{"x-trace", "1"}}, Reach::kRobot, grpc::StatusCode::INVALID_ARGUMENT, "no robot named", "-", ""},
      {"two robots",
       {{"robot", "a"}, {"robot", "b"}},
       Reach::kRobot,
       grpc::StatusCode::INVALID_ARGUMENT,
       "more than one",
       "-",
       ""},
      {"the fleet's keys name no robot",
       {{"rpa-relayed-for", "robot"}},
       Reach::kRobot,
       grpc::StatusCode::INVALID_ARGUMENT,
       "no robot named",
       "-",
       ""},
      {"a robot nobody holds",
       {{"robot", "lab-9"}},
       Reach::kRobot,
       grpc::StatusCode::NOT_FOUND,
       "lab-9",
       "lab-9",
       "lab-9"},
      {"unsafe text stays out of the audit",
       {{"robot", "a\nb"}},
       Reach::kRobot,
       grpc::StatusCode::NOT_FOUND,
       "",
       "a\\x0ab",
       "a\nb"},
      {"the gateway's own: no robot needed", {}, Reach::kGateway, grpc::StatusCode::OK, "", "-", ""},
      {"held elsewhere: admitted here without a lookup",
       {{"robot", "far-1"}},
       Reach::kElsewhere,
       grpc::StatusCode::OK,
       "",
       "far-1",
       "far-1"},
  };
  CallAdmission admission(registry_, CallLimits{}, calls_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Admission a = admission.Admit(Named("token:alice", c.metadata), auth_, c.reach);
    EXPECT_EQ(a.status.error_code(), c.code) << a.status.error_message();
    EXPECT_NE(a.status.error_message().find(c.text), std::string::npos) << a.status.error_message();
    EXPECT_EQ(a.facts.identity, "token:alice");
    EXPECT_EQ(a.facts.robot, c.robot);
    EXPECT_FALSE(a.facts.denied);
    if (a.ok()) {
      EXPECT_EQ(a.call.selector, c.selector);
      EXPECT_EQ(a.call.operator_key, "token:alice");
      for (const auto& [k, v] : a.call.headers) EXPECT_FALSE(IsFleetKey(k)) << k;
    }
  }
}

TEST_F(AdmissionTest, APlaceIsHeldWhileTheCallLivesAndARefusalHoldsNone) {
  CallAdmission admission(registry_, CallLimits{.per_operator = 2}, calls_);
  auto admit = [&](HeaderList md, Reach reach) {
    return admission.Admit(Named("token:bob", std::move(md)), auth_, reach);
  };
  std::optional<Admission> first = admit({}, Reach::kGateway);
  ASSERT_TRUE(first->ok());
  // Refused after its operator's place was taken (no robot found): it
  // gives that place back at once, before its caller sees it end.
  for (int i = 0; i < 3; ++i) {
    Admission refused = admit({{"robot", "gone"}}, Reach::kRobot);
    ASSERT_EQ(refused.status.error_code(), grpc::StatusCode::NOT_FOUND);
  }
  std::optional<Admission> second = admit({{"robot", "far-1"}}, Reach::kElsewhere);
  ASSERT_TRUE(second->ok());
  Admission over = admit({}, Reach::kGateway);
  EXPECT_EQ(over.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_NE(over.status.error_message().find("--max-calls-per-operator (2)"), std::string::npos);

  // The same operator counted together, whichever way it came in; others
  // apart.
  EXPECT_TRUE(admission.Admit(Named("token:carol", {}), auth_, Reach::kGateway).ok());

  // A call that goes gives its place back; one handed on (moved) keeps it.
  Admission moved = std::move(*second);
  second.reset();
  EXPECT_FALSE(admit({}, Reach::kGateway).ok()) << "the moved call still holds its place";
  first.reset();
  EXPECT_TRUE(admit({}, Reach::kGateway).ok());
}

TEST_F(AdmissionTest, UnauthenticatedCallersAreCountedByConnection) {
  CallAdmission admission(registry_, CallLimits{.per_operator = 1}, calls_);
  Admission a = admission.Admit(Named("local", {}, "ipv4:127.0.0.1:1000"), auth_, Reach::kGateway);
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(admission.Admit(Named("local", {}, "ipv4:127.0.0.1:1001"), auth_, Reach::kGateway).ok());
  EXPECT_EQ(admission.Admit(Named("local", {}, "ipv4:127.0.0.1:1000"), auth_, Reach::kGateway).status.error_code(),
            grpc::StatusCode::RESOURCE_EXHAUSTED);
}

}  // namespace
}  // namespace rpa::gateway
