// The agent's files that cannot be read: every pass says why instead of
// going on as if the file were empty. A directory stands in the way of each
// path (a plain read of a directory fails with EISDIR), set up by a prelude
// inside the agent's own mount namespace.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "support/eventually.h"

namespace rpa::e2e {
namespace {

using ReadErrorE2ETest = AgentTest;

int CountMessages(const std::vector<rpa::testing::JournalEntry>& entries, const std::string& text) {
  int n = 0;
  for (const auto& e : entries) {
    auto m = e.find("MESSAGE");
    if (m != e.end() && m->second.find(text) != std::string::npos) ++n;
  }
  return n;
}

TEST_F(ReadErrorE2ETest, ADirectoryAtTheMachineIDPathIsAReadErrorOnEveryPass) {
  // /etc seen through an overlay whose upper layer has a directory named
  // machine-id and the test CA as the bundle. It is mounted in a mount
  // namespace of the agent's own, so the journal's tools keep the real /etc.
  namespace fs = std::filesystem;
  const std::string upper = dir_.path() + "/upper", work = dir_.path() + "/work";
  fs::create_directories(upper + "/machine-id");
  fs::create_directories(upper + "/ssl/certs");
  fs::create_directories(work);
  dir_.Write("upper/ssl/certs/ca-certificates.crt", tls_.CaPem());
  AgentOptions o;
  o.prelude =
      "exec unshare -m --propagation private /bin/bash -c 'mount -t overlay overlay -o lowerdir=/etc,upperdir=" +
      upper + ",workdir=" + work + " /etc && exec \"$0\" \"$@\"' \"$0\" \"$@\"";
  StartAgent(o);

  // The pass goes on with an empty identity, as it does for a missing file.
  auto first = WaitTunnel(1);
  ASSERT_NE(first, nullptr) << agent_->proc().Err();
  EXPECT_EQ(first->ClientMetadata().at("hostname"), std::vector<std::string>{""});
  first->End({rpc::Code::kOk, "", nullptr});
  auto second = WaitTunnel(first->Seq() + 1);
  ASSERT_NE(second, nullptr);

  // Read again on every pass, and said so every time.
  const std::string line = "read err : read /etc/machine-id: Is a directory";
  EXPECT_TRUE(
      rpa::testing::Eventually([&] { return CountMessages(agent_->Current().Native(), line) >= 2; }, 20s, 50ms));
  EXPECT_GE(CountMessages(StopAgent(), line), 2);
}

TEST_F(ReadErrorE2ETest, ADirectoryAtTheBundlePathFailsEveryPassWithTheReadError) {
  // A directory over /etc/ssl/certs in which ca-certificates.crt is a directory.
  namespace fs = std::filesystem;
  const std::string certs = dir_.path() + "/certs";
  fs::create_directories(certs + "/ca-certificates.crt");
  AgentOptions o;
  o.prelude = "mount --bind " + certs + " /etc/ssl/certs || exit 125";
  StartAgent(o);

  // The agent dials again at once after each failed pass and logs a lot:
  // look at the latest entries only.
  const std::string line = "TunnelServer error:  read /etc/ssl/certs/ca-certificates.crt: Is a directory";
  EXPECT_TRUE(
      rpa::testing::Eventually([&] { return CountMessages(agent_->Current(20).Native(), line) >= 2; }, 20s, 50ms));
  EXPECT_EQ(server_->acceptor().Accepted(), 0u);
  const auto entries = agent_->Current(200).Native();
  EXPECT_GE(CountMessages(entries, line), 2);
  EXPECT_EQ(CountMessages(entries, "credentials: failed to append certificates"), 0);
}

}  // namespace
}  // namespace rpa::e2e
