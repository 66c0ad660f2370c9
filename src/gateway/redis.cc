#include "gateway/redis.h"

#include <charconv>

namespace rpa::gateway::redis {
namespace {

timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

bool ParseInt(std::string_view s, int lo, int hi, int* out) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < lo || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace

std::string Address::Text() const {
  const bool v6 = host.find(':') != std::string::npos;
  return "redis://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/" + std::to_string(db);
}

rpc::Error ParseUrl(std::string_view url, Address* out) {
  constexpr std::string_view kScheme = "redis://";
  // A password in the URL is never shown.
  std::string shown(url.substr(0, 200));
  if (size_t at = shown.rfind('@'); at != std::string::npos) shown = "redis://...@" + shown.substr(at + 1);
  auto bad = [&](const std::string& why) {
    return rpc::Error::Plain("registry \"" + shown + "\": " + why + " (expected redis://HOST:PORT[/DB])");
  };
  if (!url.starts_with(kScheme)) return bad("not a redis:// URL");
  std::string_view rest = url.substr(kScheme.size());
  Address a;
  std::string_view db;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    db = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
    if (!ParseInt(db, 0, 1 << 20, &a.db)) return bad("the database is not a number");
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
  if (a.host.find('@') != std::string::npos) return bad("credentials in the URL are not supported");
  if (!port.empty() && !ParseInt(port, 1, 65535, &a.port)) return bad("the port is not a number from 1 to 65535");
  *out = std::move(a);
  return {};
}

rpc::Error Connection::Open(const Address& address, std::chrono::milliseconds timeout,
                            std::chrono::milliseconds io_timeout, std::unique_ptr<Connection>* out) {
  redisContext* raw = redisConnectWithTimeout(address.host.c_str(), address.port, ToTimeval(timeout));
  if (raw == nullptr) return rpc::Error::Plain("redis " + address.Text() + ": out of memory");
  std::unique_ptr<Connection> c(new Connection(raw));
  if (raw->err) return rpc::Error::Plain("redis " + address.Text() + ": " + raw->errstr);
  if (io_timeout.count() > 0 && redisSetTimeout(raw, ToTimeval(io_timeout)) != REDIS_OK) {
    return rpc::Error::Plain("redis " + address.Text() + ": cannot set the timeout");
  }
  if (address.db != 0) {
    Reply r;
    if (rpc::Error err = c->Command({"SELECT", std::to_string(address.db)}, &r)) return err;
  }
  *out = std::move(c);
  return {};
}

Connection::~Connection() = default;

bool Connection::broken() const { return ctx_->err != 0; }
int Connection::fd() const { return ctx_->fd; }

rpc::Error Connection::ContextError() const {
  return rpc::Error::Plain(std::string("redis: ") + (ctx_->err ? ctx_->errstr : "no reply"));
}

rpc::Error Connection::Append(const std::vector<std::string>& argv) {
  if (broken()) return ContextError();
  std::vector<const char*> ptrs;
  std::vector<size_t> lens;
  for (const auto& a : argv) {
    ptrs.push_back(a.data());
    lens.push_back(a.size());
  }
  if (redisAppendCommandArgv(ctx_.get(), static_cast<int>(argv.size()), ptrs.data(), lens.data()) != REDIS_OK) {
    return ContextError();
  }
  return {};
}

rpc::Error Connection::GetReply(Reply* out) {
  if (broken()) return ContextError();
  void* raw = nullptr;
  if (redisGetReply(ctx_.get(), &raw) != REDIS_OK || raw == nullptr) return ContextError();
  Reply r(static_cast<redisReply*>(raw));
  if (r->type == REDIS_REPLY_ERROR) return rpc::Error::Plain("redis: " + std::string(r->str, r->len));
  *out = std::move(r);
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

}  // namespace rpa::gateway::redis
