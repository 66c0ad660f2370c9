#pragma once
// Noticing a dead path: TCP keep-alive and a user timeout on the tunnel's
// socket.
//
// The agent mostly only reads its tunnel, so a path that dies silently (a NAT
// entry dropped, a cable pulled, a middlebox that swallows everything) would
// leave it waiting forever and the robot unreachable. The kernel's TCP
// keep-alive probes an idle connection, and TCP_USER_TIMEOUT bounds how long
// sent data (a probe included) may stay unacknowledged; together they fail
// the socket about a minute after the peer last answered, gRPC then ends the
// tunnel call, and the connection loop dials again.
//
// This is done below gRPC rather than with gRPC's HTTP/2 keep-alive: a gRPC
// server by default answers pings that come more often than every five
// minutes with GOAWAY, and the tunnel server is not ours to configure.
//
// Threads: the mutator runs on gRPC's threads while they connect; it only
// reads its own constant settings.

#include <grpcpp/support/channel_arguments.h>

namespace rpa::agent {

struct TcpLiveness {
  int idleSeconds = 30;             // first probe after this long without anything received
  int intervalSeconds = 10;         // then one probe every this long
  int probes = 3;                   // unanswered probes before the connection fails
  unsigned userTimeoutMs = 60'000;  // sent data unacknowledged this long fails it too
};

// Sets the options on a TCP socket (IPv4 or IPv6); other sockets are left
// alone. False if the kernel refused one of them.
bool ApplyTcpLiveness(int fd, const TcpLiveness& settings = {});

// Makes every connection of a channel built with `args` get the options, as
// the socket is made (a gRPC socket mutator).
void AddTcpLiveness(grpc::ChannelArguments* args, const TcpLiveness& settings = {});

}  // namespace rpa::agent
