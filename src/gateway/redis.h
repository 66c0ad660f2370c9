#pragma once
// A small RAII layer over hiredis: one blocking connection to a Redis
// server, its replies freed by their owners, and the registry URL
// (redis://HOST:PORT[/DB]).
//
// A Connection is used by one thread at a time; nothing here locks. Errors
// are values: a failed command or a lost connection comes back as an Error,
// and a connection that has failed once stays broken (open a new one).

#include <hiredis/hiredis.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/error.h"

namespace rpa::gateway::redis {

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

struct Address {
  std::string host;
  int port = 6379;
  int db = 0;
  std::string Text() const;
};

// redis://HOST:PORT[/DB]; HOST may be a name, an IPv4 address or [IPv6].
rpc::Error ParseUrl(std::string_view url, Address* out);

class Connection {
 public:
  // Connects (giving up after `timeout`), bounds every later read and
  // write by `io_timeout` (zero: no bound) and selects the database.
  static rpc::Error Open(const Address& address, std::chrono::milliseconds timeout,
                         std::chrono::milliseconds io_timeout, std::unique_ptr<Connection>* out);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends one command and waits for its reply. An error reply is an Error
  // with the server's text.
  rpc::Error Command(const std::vector<std::string>& argv, Reply* out);
  // Pipelining: queue commands, then take their replies in order.
  rpc::Error Append(const std::vector<std::string>& argv);
  rpc::Error GetReply(Reply* out);

  bool broken() const;
  // The socket, for shutdown(2) from another thread to end a blocking read.
  int fd() const;

 private:
  struct ContextFree {
    void operator()(redisContext* c) const { redisFree(c); }
  };
  explicit Connection(redisContext* ctx) : ctx_(ctx) {}
  rpc::Error ContextError() const;
  std::unique_ptr<redisContext, ContextFree> ctx_;
};

// The text of a string or status reply; "" for anything else.
std::string Str(const redisReply* r);

}  // namespace rpa::gateway::redis
