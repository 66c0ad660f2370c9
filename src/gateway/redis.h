#pragma once
// A small client for Redis: one blocking connection, plain TCP or TLS,
// authenticated with a user and password read from a file, its replies
// freed by their owners, and the registry URL
// (redis://HOST:PORT[/DB], rediss://HOST:PORT[/DB] for TLS).
//
// hiredis provides the protocol only: commands are encoded with
// redisFormatCommandArgv and replies parsed with a redisReader. The socket,
// TLS (OpenSSL), deadlines and the bound on one reply's size are ours:
// Debian 12's hiredis (0.14) has no TLS, and none of its readers bounds what
// a reply may make it allocate.
//
// A Connection is used by one thread at a time; nothing here locks. Errors
// are values: a failed command or a lost connection comes back as an Error,
// and a connection that has failed once stays broken (open a new one).

#include <hiredis/hiredis.h>
#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/error.h"
#include "sys/fd.h"

namespace rpa::gateway::redis {

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

struct Address {
  std::string host;
  int port = 6379;
  int db = 0;
  bool tls = false;  // rediss://
  std::string Text() const;
};

// redis[s]://HOST:PORT[/DB]; HOST may be a name, an IPv4 address or [IPv6].
// Credentials never go in the URL (they would show in `ps` and in logs):
// they come from a file (ReadCredentials).
rpc::Error ParseUrl(std::string_view url, Address* out);

// Who the gateway is to Redis: AUTH [user] password. Empty password: no
// AUTH at all.
struct Credentials {
  std::string user;  // empty: the default user (requirepass)
  std::string password;
};

// The credentials file: lines "user = NAME" (optional) and
// "password = SECRET"; blank lines and lines starting with # are skipped.
// Errors name the file and line, never the secret.
rpc::Error ParseCredentials(std::string_view text, Credentials* out);

// The credentials in `auth_file` and the CA in `ca_file` (either may be
// empty: none), as --registry-auth and --registry-ca name them; errors
// name the option, never the file's content.
rpc::Error ReadRegistrySecrets(const std::string& auth_file, const std::string& ca_file, Credentials* credentials,
                               std::string* ca_pem);

struct ConnectOptions {
  Address address;
  Credentials credentials;
  // TLS (address.tls): the CA the server's certificate must chain to
  // (empty: the system's trust store). No client certificate is shown:
  // Redis authenticates the gateway by its password (a certificate the
  // server cannot verify would fail the handshake even where the server
  // only asks for one).
  std::string ca_pem;
  std::chrono::milliseconds connect_timeout{1000};
  // Bounds every later read and write (zero: a read may wait forever).
  std::chrono::milliseconds io_timeout{2000};
  // One reply may take at most this many bytes on the wire; a larger one
  // breaks the connection (its aggregates are bounded by it as well).
  size_t max_reply_bytes = 4 << 20;
};

class Connection {
 public:
  // Connects, handshakes TLS, authenticates and selects the database.
  static rpc::Error Open(const ConnectOptions& options, std::unique_ptr<Connection>* out);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends one command and waits for its reply. An error reply is an Error
  // with the server's text.
  rpc::Error Command(const std::vector<std::string>& argv, Reply* out);
  // Pipelining: queue commands, then take their replies in order.
  rpc::Error Append(const std::vector<std::string>& argv);
  rpc::Error GetReply(Reply* out);
  // The next reply if one comes within `wait` (zero: only one already
  // here); *out stays empty and the connection sound when none did.
  rpc::Error TryGetReply(std::chrono::milliseconds wait, Reply* out);

  bool broken() const { return !error_.empty(); }
  // The socket, for shutdown(2) from another thread to end a blocking read.
  int fd() const { return fd_.get(); }

 private:
  struct ReaderFree {
    void operator()(redisReader* r) const { redisReaderFree(r); }
  };
  struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
  };
  Connection() = default;
  rpc::Error Fail(std::string why);
  rpc::Error Flush(std::chrono::steady_clock::time_point deadline);
  // Reads what is there, waiting until `deadline`; *got false on timeout.
  rpc::Error ReadSome(std::chrono::steady_clock::time_point deadline, bool* got);
  rpc::Error Wait(short events, std::chrono::steady_clock::time_point deadline, bool* ready);
  rpc::Error Take(Reply* out, bool* got);
  std::chrono::steady_clock::time_point Deadline() const;

  sys::UniqueFd fd_;
  std::unique_ptr<SSL, SslFree> ssl_;
  std::unique_ptr<redisReader, ReaderFree> reader_;
  std::string name_;   // the address, for errors
  std::string out_;    // encoded commands not yet sent
  std::string error_;  // why the connection broke
  size_t max_reply_ = 0;
  size_t slots_ = 0;  // aggregate elements of the reply being read
  std::chrono::milliseconds io_timeout_{0};
  friend struct ReaderHooks;
};

// The text of a string or status reply; "" for anything else.
std::string Str(const redisReply* r);

}  // namespace rpa::gateway::redis
