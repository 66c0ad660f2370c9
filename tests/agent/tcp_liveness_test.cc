// The tunnel socket's keep-alive and user timeout, set through a real gRPC
// channel's socket mutator and read back from the socket it connected.

#include "agent/tcp_liveness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace rpa::agent {
namespace {

using namespace std::chrono_literals;

struct Options {
  int keepalive = -1, idle = -1, interval = -1, count = -1, userTimeout = -1;
  bool operator==(const Options&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Options& o) {
  return os << "keepalive=" << o.keepalive << " idle=" << o.idle << " interval=" << o.interval << " count=" << o.count
            << " user_timeout=" << o.userTimeout;
}

Options Read(int fd) {
  Options o;
  socklen_t len = sizeof(int);
  ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &o.keepalive, &len);
  ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &o.idle, &len);
  ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &o.interval, &len);
  ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &o.count, &len);
  ::getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &o.userTimeout, &len);
  return o;
}

// This process's socket whose local port is `port`; -1 if there is none.
int SocketWithLocalPort(int port) {
  DIR* d = ::opendir("/proc/self/fd");
  int found = -1;
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    const int fd = std::atoi(e->d_name);
    // gRPC connects IPv4 addresses from a dual-stack IPv6 socket.
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (e->d_name[0] == '.' || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) continue;
    int local = -1;
    if (a.ss_family == AF_INET) local = ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    if (a.ss_family == AF_INET6) local = ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    if (local == port) found = fd;
  }
  if (d) ::closedir(d);
  return found;
}

TEST(TcpLivenessTest, TheChannelsSocketGetsKeepAliveAndAUserTimeout) {
  struct Case {
    const char* name;
    bool mutator;
    Options want;
  };
  const Options kernelDefault = [] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    Options o = Read(fd);
    ::close(fd);
    return o;
  }();
  const Case cases[] = {
      {"without the mutator: the kernel's defaults", false, kernelDefault},
      {"with it", true, Options{1, 30, 10, 3, 60000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A listener that accepts and never speaks: the connection is all we need.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), len), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);

    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    if (c.mutator) AddTcpLiveness(&args);
    auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(ntohs(a.sin_port)),
                                             grpc::InsecureChannelCredentials(), args);
    (void)channel->GetState(true);  // connect now

    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1) << "the channel did not connect";
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    const int accepted = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    const int client = SocketWithLocalPort(ntohs(peer.sin_port));
    ASSERT_GE(client, 0);
    EXPECT_EQ(Read(client), c.want);
    channel.reset();
    ::close(accepted);
    ::close(listener);
  }
}

}  // namespace
}  // namespace rpa::agent
