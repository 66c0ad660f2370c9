#include "agent/tcp_liveness.h"

#include <grpc/grpc.h>
#include <grpc/support/sync.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstddef>

// gRPC's socket mutator: the public headers name the type and the channel
// argument that carries it (ChannelArguments::SetSocketMutator) but not its
// layout. It is the one gRPC 1.x keeps in src/core/lib/iomgr/socket_mutator.h:
// a function table, then a reference count that gRPC takes and drops itself.
// mutate_fd_2 is left empty, so gRPC calls mutate_fd for the sockets it
// connects.
struct grpc_socket_mutator;
struct RpaSocketMutatorVtable {
  bool (*mutate_fd)(int fd, grpc_socket_mutator* mutator);
  int (*compare)(grpc_socket_mutator* a, grpc_socket_mutator* b);
  void (*destroy)(grpc_socket_mutator* mutator);
  bool (*mutate_fd_2)(const void* info, grpc_socket_mutator* mutator);
};
struct grpc_socket_mutator {
  const RpaSocketMutatorVtable* vtable;
  gpr_refcount refcount;
};

namespace rpa::agent {
namespace {

// The mutator with its settings; gRPC sees only the leading base.
struct LivenessMutator {
  grpc_socket_mutator base;
  TcpLiveness settings;
};
static_assert(offsetof(LivenessMutator, base) == 0);

LivenessMutator* self(grpc_socket_mutator* m) { return reinterpret_cast<LivenessMutator*>(m); }

bool mutateFd(int fd, grpc_socket_mutator* m) {
  // A socket whose options cannot be set still connects: refusing it would
  // only make gRPC dial again, with the same result.
  (void)ApplyTcpLiveness(fd, self(m)->settings);
  return true;
}

int compare(grpc_socket_mutator* a, grpc_socket_mutator* b) { return a < b ? -1 : (a > b ? 1 : 0); }

void destroy(grpc_socket_mutator* m) { delete self(m); }

constexpr RpaSocketMutatorVtable kVtable = {mutateFd, compare, destroy, nullptr};

}  // namespace

bool ApplyTcpLiveness(int fd, const TcpLiveness& s) {
  int domain = 0;
  socklen_t len = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return false;
  if (domain != AF_INET && domain != AF_INET6) return true;
  const int on = 1;
  const unsigned timeout = s.userTimeoutMs;
  bool ok = ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0;
  ok = ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &s.idleSeconds, sizeof s.idleSeconds) == 0 && ok;
  ok = ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &s.intervalSeconds, sizeof s.intervalSeconds) == 0 && ok;
  ok = ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &s.probes, sizeof s.probes) == 0 && ok;
  ok = ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout) == 0 && ok;
  return ok;
}

void AddTcpLiveness(grpc::ChannelArguments* args, const TcpLiveness& settings) {
  auto* m = new LivenessMutator{{&kVtable, {}}, settings};
  gpr_ref_init(&m->base.refcount, 1);
  // The arguments own the one reference; every channel made from them takes
  // its own, and the last one dropped frees the mutator.
  args->SetSocketMutator(&m->base);
}

}  // namespace rpa::agent
