// Memory follows what arrives, never what the peer announces: an envelope
// that claims a 2 GiB message must not make the agent reserve 2 GiB.
// Watches the largest single allocation through a replaced operator new, so
// this binary is built without sanitizers.

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <new>
#include <thread>

#include "grpctunnel/tunnel_server.h"
#include "grpctunnel/tunnel_testing.h"

namespace {
std::atomic<size_t> g_largest{0};
}

void* operator new(size_t n) {
  size_t seen = g_largest.load(std::memory_order_relaxed);
  while (n > seen && !g_largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace rpa::grpctunnel {
namespace {

using namespace testing;

TEST(AllocTest, AnnouncedSizeReservesNothing) {
  auto services = std::make_shared<HandlerMap>();
  TestService svc;
  services->emplace("test.Tunnel", ServiceEntry{&TestService::Desc(), &svc});
  auto tunnel = std::make_shared<FakeTunnel>();
  auto server = std::make_shared<tunnelServer>(tunnel, services, nullptr);
  std::thread serving([&] { (void)server->serve({}); });

  std::vector<v1::ClientToServer> in{NewStream(1, "/test.Tunnel/Chat"), Req(1, INT32_MAX, std::string(1000, 'a'))};
  for (int i = 0; i < 64; ++i) in.push_back(More(1, std::string(16384, 'b')));
  g_largest = 0;
  tunnel->Push(in);
  ASSERT_TRUE(tunnel->WaitTaken(in.size()));
  tunnel->Push(Cancel(1));
  ASSERT_TRUE(tunnel->WaitClosed(1));
  // 1 MiB arrived; nothing near the announced 2 GiB was ever asked for.
  EXPECT_LT(g_largest.load(), size_t{16} << 20);

  tunnel->End();
  serving.join();
  EXPECT_TRUE(Eventually([] { return LiveHandlerTasks() == 0; }));
}

}  // namespace
}  // namespace rpa::grpctunnel
