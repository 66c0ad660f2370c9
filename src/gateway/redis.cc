#include "gateway/redis.h"

#include "gateway/small_file.h"
#include "sys/file.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace rpa::gateway::redis {

using Clock = std::chrono::steady_clock;

// Reply objects as hiredis's own reader builds them (freeReplyObject frees
// them), made here because hiredis's functions for it are private and
// allocate whatever element count a reply declares: "*2000000000\r\n"
// would ask for 16 GB. These count the aggregate elements of one reply
// against the connection's bound before allocating them.
struct ReaderHooks {
  static redisReply* Make(const redisReadTask* task, int type) {
    auto* r = static_cast<redisReply*>(std::calloc(1, sizeof(redisReply)));
    if (r == nullptr) return nullptr;
    r->type = type;
    if (task->parent) {
      auto* parent = static_cast<redisReply*>(task->parent->obj);
      parent->element[task->idx] = r;
    }
    return r;
  }
  static void* String(const redisReadTask* task, char* str, size_t len) {
    auto* s = static_cast<char*>(std::malloc(len + 1));
    if (s == nullptr) return nullptr;
    redisReply* r = Make(task, task->type);
    if (r == nullptr) {
      std::free(s);
      return nullptr;
    }
    std::memcpy(s, str, len);
    s[len] = '\0';
    r->str = s;
    r->len = len;
    return r;
  }
  static void* Array(const redisReadTask* task, int elements) {
    auto* c = static_cast<Connection*>(task->privdata);
    // Every element takes at least 3 bytes on the wire ("+\r\n").
    c->slots_ += static_cast<size_t>(elements < 0 ? 0 : elements);
    if (c->slots_ > c->max_reply_ / 3) return nullptr;  // the reader reports it as out of memory
    redisReply* r = Make(task, REDIS_REPLY_ARRAY);
    if (r == nullptr) return nullptr;
    if (elements > 0) {
      r->element = static_cast<redisReply**>(std::calloc(static_cast<size_t>(elements), sizeof(redisReply*)));
      if (r->element == nullptr) {
        freeReplyObject(r);
        return nullptr;
      }
    }
    r->elements = static_cast<size_t>(elements);
    return r;
  }
  static void* Integer(const redisReadTask* task, long long value) {
    redisReply* r = Make(task, REDIS_REPLY_INTEGER);
    if (r) r->integer = value;
    return r;
  }
  static void* Nil(const redisReadTask* task) { return Make(task, REDIS_REPLY_NIL); }
  static void Free(void* r) { freeReplyObject(r); }
};

namespace {

redisReplyObjectFunctions kReplyFunctions = {ReaderHooks::String, ReaderHooks::Array, ReaderHooks::Integer,
                                             ReaderHooks::Nil, ReaderHooks::Free};

bool ParseInt(std::string_view s, int lo, int hi, int* out) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < lo || v > hi) return false;
  *out = v;
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The TLS connection's socket I/O: as OpenSSL's own socket BIO, but sends
// with MSG_NOSIGNAL, so that a server that went away is an error and not a
// SIGPIPE for the whole process.
BIO_METHOD* SocketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "redis socket");
    BIO_meth_set_write(m, [](BIO* b, const char* p, int n) -> int {
      BIO_clear_retry_flags(b);
      const ssize_t r = ::send(static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))), p, static_cast<size_t>(n),
                               MSG_NOSIGNAL);
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) BIO_set_retry_write(b);
      return static_cast<int>(r);
    });
    BIO_meth_set_read(m, [](BIO* b, char* p, int n) -> int {
      BIO_clear_retry_flags(b);
      const ssize_t r =
          ::recv(static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))), p, static_cast<size_t>(n), 0);
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) BIO_set_retry_read(b);
      return static_cast<int>(r);
    });
    BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

std::string SslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "TLS failed" : out;
}

}  // namespace

std::string Address::Text() const {
  const bool v6 = host.find(':') != std::string::npos;
  return std::string(tls ? "rediss://" : "redis://") + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) +
         "/" + std::to_string(db);
}

rpc::Error ParseUrl(std::string_view url, Address* out) {
  // A password in the URL is never shown.
  std::string shown(url.substr(0, 200));
  if (size_t at = shown.rfind('@'); at != std::string::npos) {
    const size_t scheme = shown.find("://");
    shown = (scheme == std::string::npos ? "" : shown.substr(0, scheme + 3)) + "...@" + shown.substr(at + 1);
  }
  auto bad = [&](const std::string& why) {
    return rpc::Error::Plain("registry \"" + shown + "\": " + why + " (expected redis[s]://HOST:PORT[/DB])");
  };
  Address a;
  std::string_view rest;
  if (url.starts_with("redis://")) {
    rest = url.substr(8);
  } else if (url.starts_with("rediss://")) {
    rest = url.substr(9);
    a.tls = true;
  } else {
    return bad("not a redis:// or rediss:// URL");
  }
  std::string_view db;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    db = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
    if (!ParseInt(db, 0, 1 << 20, &a.db)) return bad("the database is not a number");
  }
  if (rest.find('@') != std::string_view::npos) {
    return bad(
        "credentials in the URL are not accepted (they would show in the process list): use --registry-auth FILE");
  }
  std::string_view port;
  if (rest.starts_with("[")) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return bad("unclosed [");
    a.host = std::string(rest.substr(1, close - 1));
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return bad("junk after ]");
      port = rest.substr(1);
    }
  } else {
    size_t colon = rest.rfind(':');
    if (colon != std::string_view::npos) {
      port = rest.substr(colon + 1);
      rest = rest.substr(0, colon);
    }
    a.host = std::string(rest);
  }
  if (a.host.empty()) return bad("no host");
  if (!port.empty() && !ParseInt(port, 1, 65535, &a.port)) return bad("the port is not a number from 1 to 65535");
  *out = std::move(a);
  return {};
}

rpc::Error ParseCredentials(std::string_view text, Credentials* out) {
  Credentials c;
  bool have_password = false;
  if (rpc::Error err = ForEachLine(text, [&](size_t n, std::string_view line) -> rpc::Error {
        std::string_view t = Trim(line);
        if (t.empty() || t.front() == '#') return {};
        size_t eq = t.find('=');
        if (eq == std::string_view::npos) {
          return rpc::Error::Plain("line " + std::to_string(n) + ": expected \"user = NAME\" or \"password = SECRET\"");
        }
        std::string_view key = Trim(t.substr(0, eq)), value = Trim(t.substr(eq + 1));
        for (char ch : value) {
          if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) {
            return rpc::Error::Plain("line " + std::to_string(n) + ": a control character in the value");
          }
        }
        if (key == "user") {
          c.user = std::string(value);
        } else if (key == "password") {
          c.password = std::string(value);
          have_password = true;
        } else {
          return rpc::Error::Plain("line " + std::to_string(n) + ": unknown key (expected user or password)");
        }
        return {};
      })) {
    return err;
  }
  if (!have_password || c.password.empty()) return rpc::Error::Plain("no \"password = SECRET\" line");
  *out = std::move(c);
  return {};
}

Clock::time_point Connection::Deadline() const {
  return io_timeout_.count() > 0 ? Clock::now() + io_timeout_ : Clock::time_point::max();
}

rpc::Error Connection::Fail(std::string why) {
  if (error_.empty()) error_ = std::move(why);
  return rpc::Error::Plain("redis " + name_ + ": " + error_);
}

rpc::Error Connection::Wait(short events, Clock::time_point deadline, bool* ready) {
  *ready = false;
  for (;;) {
    int ms = -1;
    if (deadline != Clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      ms = left < 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 1 << 30));
    }
    pollfd p{fd_.get(), events, 0};
    int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(std::string("poll: ") + std::strerror(errno));
    *ready = n > 0;
    return {};
  }
}

rpc::Error Connection::Open(const ConnectOptions& o, std::unique_ptr<Connection>* out) {
  std::unique_ptr<Connection> c(new Connection());
  c->name_ = o.address.Text();
  c->max_reply_ = o.max_reply_bytes;
  c->reader_.reset(redisReaderCreateWithFunctions(&kReplyFunctions));
  if (!c->reader_) return rpc::Error::Plain("redis " + c->name_ + ": out of memory");
  c->reader_->privdata = c.get();
  const auto deadline = Clock::now() + o.connect_timeout;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(o.address.host.c_str(), std::to_string(o.address.port).c_str(), &hints, &res); rc != 0) {
    return rpc::Error::Plain("redis " + c->name_ + ": " + gai_strerror(rc));
  }
  std::string why = "no address";
  for (addrinfo* ai = res; ai != nullptr && !c->fd_.valid(); ai = ai->ai_next) {
    sys::UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.valid()) continue;
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        why = std::strerror(errno);
        continue;
      }
      c->fd_ = std::move(fd);
      bool ready = false;
      if (rpc::Error err = c->Wait(POLLOUT, deadline, &ready); err || !ready) {
        why = "connection timed out";
        c->fd_ = sys::UniqueFd();
        continue;
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(c->fd_.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) {
        why = std::strerror(soerr);
        c->fd_ = sys::UniqueFd();
        continue;
      }
    } else {
      c->fd_ = std::move(fd);
    }
  }
  ::freeaddrinfo(res);
  if (!c->fd_.valid()) return rpc::Error::Plain("redis " + c->name_ + ": " + why);
  int one = 1;
  ::setsockopt(c->fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  if (o.address.tls) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx) return rpc::Error::Plain("redis " + c->name_ + ": " + SslErrors());
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (o.ca_pem.empty()) {
      SSL_CTX_set_default_verify_paths(ctx.get());
    } else {
      std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(o.ca_pem.data(), static_cast<int>(o.ca_pem.size())),
                                                    BIO_free);
      X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
      int added = 0;
      while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        added += X509_STORE_add_cert(store, x) == 1;
        X509_free(x);
      }
      ERR_clear_error();
      if (added == 0) return rpc::Error::Plain("redis " + c->name_ + ": the registry CA holds no certificate");
    }
    c->ssl_.reset(SSL_new(ctx.get()));
    if (!c->ssl_) return rpc::Error::Plain("redis " + c->name_ + ": " + SslErrors());
    BIO* bio = BIO_new(SocketMethod());
    if (bio == nullptr) return rpc::Error::Plain("redis " + c->name_ + ": out of memory");
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(c->fd_.get())));
    SSL_set_bio(c->ssl_.get(), bio, bio);
    // The server's certificate must name the host of the URL.
    in6_addr ip6;
    in_addr ip4;
    const bool is_ip =
        inet_pton(AF_INET, o.address.host.c_str(), &ip4) == 1 || inet_pton(AF_INET6, o.address.host.c_str(), &ip6) == 1;
    X509_VERIFY_PARAM* param = SSL_get0_param(c->ssl_.get());
    if (is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(param, o.address.host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, o.address.host.c_str(), 0);
      SSL_set_tlsext_host_name(c->ssl_.get(), o.address.host.c_str());
    }
    for (;;) {
      int rc = SSL_connect(c->ssl_.get());
      if (rc == 1) break;
      int e = SSL_get_error(c->ssl_.get(), rc);
      bool ready = false;
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (rpc::Error err = c->Wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, &ready)) return err;
        if (!ready) return rpc::Error::Plain("redis " + c->name_ + ": the TLS handshake timed out");
        continue;
      }
      long verify = SSL_get_verify_result(c->ssl_.get());
      std::string text = verify != X509_V_OK
                             ? std::string("the server's certificate: ") + X509_verify_cert_error_string(verify)
                             : SslErrors();
      ERR_clear_error();
      return rpc::Error::Plain("redis " + c->name_ + ": TLS: " + text);
    }
  }

  c->io_timeout_ = o.io_timeout;
  Reply r;
  if (!o.credentials.password.empty()) {
    std::vector<std::string> auth = {"AUTH"};
    if (!o.credentials.user.empty()) auth.push_back(o.credentials.user);
    auth.push_back(o.credentials.password);
    // The server's error text may be shown; the password never is.
    if (rpc::Error err = c->Command(auth, &r)) return rpc::Error::Plain(err.Text() + " (AUTH)");
  }
  if (o.address.db != 0) {
    if (rpc::Error err = c->Command({"SELECT", std::to_string(o.address.db)}, &r)) return err;
  }
  *out = std::move(c);
  return {};
}

Connection::~Connection() {
  if (ssl_ && error_.empty()) SSL_shutdown(ssl_.get());  // best effort, non-blocking socket
}

rpc::Error Connection::Append(const std::vector<std::string>& argv) {
  if (broken()) return Fail("");
  std::vector<const char*> ptrs;
  std::vector<size_t> lens;
  for (const auto& a : argv) {
    ptrs.push_back(a.data());
    lens.push_back(a.size());
  }
  char* cmd = nullptr;
  int len = redisFormatCommandArgv(&cmd, static_cast<int>(argv.size()), ptrs.data(), lens.data());
  if (len < 0 || cmd == nullptr) return Fail("out of memory");
  out_.append(cmd, static_cast<size_t>(len));
  redisFreeCommand(cmd);
  return {};
}

rpc::Error Connection::Flush(Clock::time_point deadline) {
  size_t done = 0;
  while (done < out_.size()) {
    const char* p = out_.data() + done;
    const size_t left = out_.size() - done;
    ssize_t n;
    short want = POLLOUT;
    if (ssl_) {
      int rc = SSL_write(ssl_.get(), p, static_cast<int>(std::min<size_t>(left, 1 << 20)));
      if (rc > 0) {
        done += static_cast<size_t>(rc);
        continue;
      }
      int e = SSL_get_error(ssl_.get(), rc);
      if (e == SSL_ERROR_WANT_READ) {
        want = POLLIN;
      } else if (e != SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        return Fail("the connection was lost (TLS write)");
      }
    } else {
      n = ::send(fd_.get(), p, left, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return Fail(std::string("write: ") + std::strerror(errno));
    }
    bool ready = false;
    if (rpc::Error err = Wait(want, deadline, &ready)) return err;
    if (!ready) return Fail("write timed out");
  }
  out_.clear();
  return {};
}

rpc::Error Connection::ReadSome(Clock::time_point deadline, bool* got) {
  *got = false;
  char buf[16384];
  for (;;) {
    short want = POLLIN;
    if (ssl_) {
      int rc = SSL_read(ssl_.get(), buf, sizeof buf);
      if (rc > 0) {
        if (redisReaderFeed(reader_.get(), buf, static_cast<size_t>(rc)) != REDIS_OK) return Fail("out of memory");
        *got = true;
        return {};
      }
      int e = SSL_get_error(ssl_.get(), rc);
      if (e == SSL_ERROR_WANT_WRITE) {
        want = POLLOUT;
      } else if (e == SSL_ERROR_ZERO_RETURN) {
        return Fail("the server closed the connection");
      } else if (e != SSL_ERROR_WANT_READ) {
        ERR_clear_error();
        return Fail("the connection was lost (TLS read)");
      }
    } else {
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n > 0) {
        if (redisReaderFeed(reader_.get(), buf, static_cast<size_t>(n)) != REDIS_OK) return Fail("out of memory");
        *got = true;
        return {};
      }
      if (n == 0) return Fail("the server closed the connection");
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return Fail(std::string("read: ") + std::strerror(errno));
    }
    bool ready = false;
    if (rpc::Error err = Wait(want, deadline, &ready)) return err;
    if (!ready) return {};
  }
}

// A whole reply from what has been read, if there is one.
rpc::Error Connection::Take(Reply* out, bool* got) {
  *got = false;
  void* raw = nullptr;
  if (redisReaderGetReply(reader_.get(), &raw) != REDIS_OK) {
    if (slots_ > max_reply_ / 3) return Fail("a reply larger than " + std::to_string(max_reply_) + " bytes");
    return Fail(std::string("protocol error: ") + reader_->errstr);
  }
  if (raw != nullptr) {
    out->reset(static_cast<redisReply*>(raw));
    slots_ = 0;
    *got = true;
    return {};
  }
  // Incomplete: what the reader holds unparsed is this reply's so far.
  if (reader_->len - reader_->pos > max_reply_) {
    return Fail("a reply larger than " + std::to_string(max_reply_) + " bytes");
  }
  return {};
}

rpc::Error Connection::TryGetReply(std::chrono::milliseconds wait, Reply* out) {
  out->reset();
  if (broken()) return Fail("");
  const auto io_deadline = Deadline();
  if (rpc::Error err = Flush(io_deadline)) return err;
  const auto deadline = Clock::now() + wait;
  bool started = false;  // a reply has begun: it must be whole within the I/O timeout
  for (;;) {
    bool got = false;
    if (rpc::Error err = Take(out, &got)) return err;
    if (got) break;
    started = started || reader_->len > reader_->pos;
    if (rpc::Error err = ReadSome(started ? io_deadline : deadline, &got)) return err;
    if (!got) {
      if (started) return Fail("read timed out");
      return {};
    }
  }
  if ((*out)->type == REDIS_REPLY_ERROR) {
    std::string text((*out)->str, (*out)->len);
    out->reset();
    return rpc::Error::Plain("redis: " + text);
  }
  return {};
}

rpc::Error Connection::GetReply(Reply* out) {
  out->reset();
  if (broken()) return Fail("");
  if (rpc::Error err = Flush(Deadline())) return err;
  const auto deadline = Deadline();
  for (;;) {
    bool got = false;
    if (rpc::Error err = Take(out, &got)) return err;
    if (got) break;
    if (rpc::Error err = ReadSome(deadline, &got)) return err;
    if (!got) return Fail("read timed out");
  }
  if ((*out)->type == REDIS_REPLY_ERROR) {
    std::string text((*out)->str, (*out)->len);
    out->reset();
    return rpc::Error::Plain("redis: " + text);
  }
  return {};
}

rpc::Error Connection::Command(const std::vector<std::string>& argv, Reply* out) {
  if (rpc::Error err = Append(argv)) return err;
  return GetReply(out);
}

std::string Str(const redisReply* r) {
  if (r == nullptr) return "";
  if (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS) return std::string(r->str, r->len);
  return "";
}

rpc::Error ReadRegistrySecrets(const std::string& auth_file, const std::string& ca_file, Credentials* credentials,
                               std::string* ca_pem) {
  if (!auth_file.empty()) {
    std::string text;
    if (sys::ReadFailure f = sys::ReadFile(auth_file, &text, {.max_size = 1 << 16})) {
      return rpc::Error::Plain("--registry-auth " + auth_file + ": cannot read it" +
                               (f.too_large ? std::string(" (larger than 64 KiB)") : ""));
    }
    if (rpc::Error err = ParseCredentials(text, credentials)) {
      return rpc::Error::Plain("--registry-auth " + auth_file + ": " + err.Text());
    }
  }
  if (!ca_file.empty()) {
    if (sys::ReadFailure f = sys::ReadFile(ca_file, ca_pem, {.max_size = 1 << 20})) {
      return rpc::Error::Plain("--registry-ca " + ca_file + ": cannot read it");
    }
  }
  return {};
}

}  // namespace rpa::gateway::redis
