// How a watch of the registry hears of other gateways' robots.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>

#include "gateway/directory.h"
#include "gateway/registry.h"

namespace rpa::gateway {
namespace {

// A fleet directory whose changes the test makes and announces itself, so
// that a watch can subscribe between the two, as it can while a real
// directory's reading thread is on its way to tell the registry.
class ScriptedFleet final : public FleetDirectory {
 public:
  void Publish(const RobotInfo&) override {}
  void Unpublish(const RobotInfo&) override {}
  std::vector<FleetRecord> Remote(uint64_t* changes = nullptr) const override {
    std::lock_guard lock(mu_);
    if (changes) *changes = changes_;
    std::vector<FleetRecord> out;
    for (const auto& [id, r] : robots_) out.push_back(r);
    return out;
  }
  bool Partial(std::string*) const override { return false; }
  void SetListener(std::function<void(const RobotEvent&)> listener) override { listener_ = std::move(listener); }

  // Changes the list and returns the event a directory would then tell.
  RobotEvent Change(RobotEvent::Kind kind, const RobotInfo& robot) {
    std::lock_guard lock(mu_);
    if (kind == RobotEvent::Kind::kConnected) {
      robots_[robot.machine_id] = FleetRecord{robot, "127.0.0.1:7001", "localhost", SystemTime::max()};
    } else {
      robots_.erase(robot.machine_id);
    }
    return RobotEvent{kind, robot, std::chrono::system_clock::now(), ++changes_};
  }
  void Tell(const RobotEvent& event) const { listener_(event); }

 private:
  mutable std::mutex mu_;
  std::map<std::string, FleetRecord> robots_;
  uint64_t changes_ = 0;
  std::function<void(const RobotEvent&)> listener_;
};

class RecordingWatcher final : public RobotWatcher {
 public:
  void Enqueue(const RobotEvent& event) override {
    heard.push_back(event.kind == RobotEvent::Kind::kSnapshotDone ? "done"
                    : event.kind == RobotEvent::Kind::kConnected  ? "+" + event.robot.name
                                                                  : "-" + event.robot.name);
  }
  void Flush() override {}
  void Close() override {}
  std::vector<std::string> heard;
};

// A change among other gateways' robots reaches every watch once: a watch
// that subscribed after the directory had the change, but before the
// registry was told of it, has it in its snapshot and is not told again.
TEST(GatewayRegistry, AWatchHearsOfEachChangeElsewhereOnce) {
  ScriptedFleet fleet;
  Registry registry(std::nullopt);
  registry.SetFleet(&fleet);
  const RobotInfo x{"0123456789abcdef0123456789abcdef", "x", "10.0.0.9:4000", "",
                    std::chrono::system_clock::now(),   {},  nullptr};

  auto early = std::make_shared<RecordingWatcher>();
  registry.Subscribe(early);
  const RobotEvent up = fleet.Change(RobotEvent::Kind::kConnected, x);
  auto late = std::make_shared<RecordingWatcher>();
  registry.Subscribe(late);
  fleet.Tell(up);
  const RobotEvent down = fleet.Change(RobotEvent::Kind::kDisconnected, x);
  auto last = std::make_shared<RecordingWatcher>();
  registry.Subscribe(last);
  fleet.Tell(down);

  EXPECT_EQ(early->heard, (std::vector<std::string>{"done", "+x", "-x"}));
  EXPECT_EQ(late->heard, (std::vector<std::string>{"+x", "done", "-x"}));
  EXPECT_EQ(last->heard, (std::vector<std::string>{"done"}));
  for (const auto* w : {early.get(), late.get(), last.get()}) registry.Unsubscribe(w);
  registry.SetFleet(nullptr);
}

}  // namespace
}  // namespace rpa::gateway
