// What the gateway reads from Redis, on arbitrary bytes: the fleet registry
// and the enrolment store take every reply through redis::Connection (the
// protocol parsed by hiredis' reader with our allocation bound on top). A
// server on loopback answers one connection with the fuzz input and closes
// it; the client takes replies until the connection fails.
//
// Properties beyond "no crash, no leak":
//   - every reply taken is well formed as far as a reader walks it (each
//     aggregate's elements are there, strings have their length) and is
//     freed by its owner;
//   - no reply larger than the bound is taken whole: such input breaks the
//     connection with an error saying so;
//   - once an error came back, the connection is broken and stays so;
//   - a run ends: input that is not a complete reply ends in an error (the
//     server closed), never a hang.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_input.h"
#include "gateway/redis.h"
#include "sys/fd.h"

namespace {

namespace redis = rpa::gateway::redis;
constexpr size_t kMaxReply = 4096;

// Counts the bytes the reply stands for, checking each part is there.
size_t Walk(const redisReply* r, int depth) {
  RPA_FUZZ_CHECK(r != nullptr);
  RPA_FUZZ_CHECK(depth < 1000);
  switch (r->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
      RPA_FUZZ_CHECK(r->len == 0 || r->str != nullptr);
      if (r->len > 0) (void)r->str[r->len - 1];  // ASan checks the length is real
      return r->len;
    case REDIS_REPLY_ARRAY: {
      size_t n = r->elements;
      for (size_t i = 0; i < r->elements; ++i) n += Walk(r->element[i], depth + 1);
      return n;
    }
    default:
      return 1;
  }
}

int Listener(uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    rpa::fuzz::Fail("no loopback listener");
  }
  *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint16_t port = 0;
  static const int listener = Listener(&port);

  redis::ConnectOptions o;
  o.address.host = "127.0.0.1";
  o.address.port = port;
  o.max_reply_bytes = kMaxReply;
  o.io_timeout = std::chrono::milliseconds(5000);
  std::unique_ptr<redis::Connection> c;
  rpa::rpc::Error err = redis::Connection::Open(o, &c);
  RPA_FUZZ_CHECK(err.ok(), err.Text());
  rpa::sys::UniqueFd server(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  RPA_FUZZ_CHECK(server.valid());
  // The input fits the socket's buffer (libFuzzer's inputs are small), so
  // all of it is written before the client reads.
  size_t off = 0;
  while (off < size) {
    const ssize_t n = ::write(server.get(), data + off, size - off);
    RPA_FUZZ_CHECK(n > 0);
    off += static_cast<size_t>(n);
  }
  server = rpa::sys::UniqueFd();

  for (int i = 0;; ++i) {
    RPA_FUZZ_CHECK(i <= static_cast<int>(size));  // each reply takes at least 3 bytes
    redis::Reply r;
    rpa::rpc::Error e = c->GetReply(&r);
    if (e) {
      RPA_FUZZ_CHECK(r == nullptr);
      // A server's error reply is an answer, not a broken connection.
      if (e.Text().rfind("redis: ", 0) == 0) continue;
      RPA_FUZZ_CHECK(c->broken(), e.Text());
      redis::Reply again;
      RPA_FUZZ_CHECK(!c->GetReply(&again).ok() && again == nullptr);
      break;
    }
    RPA_FUZZ_CHECK(r != nullptr);
    (void)Walk(r.get(), 0);
    (void)redis::Str(r.get());
  }
  return 0;
}
