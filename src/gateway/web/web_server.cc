#include "gateway/web/web_server.h"

// Boost 1.74 finds clang's C++20 coroutines only under the old TS macro;
// both compilers have them (std::coroutine) in C++20.
#if defined(__clang__) && !defined(BOOST_ASIO_HAS_CO_AWAIT)
#define BOOST_ASIO_HAS_CO_AWAIT 1
#define BOOST_ASIO_HAS_STD_COROUTINE 1
#endif

#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>
#include <utility>  // before asio's awaitable.hpp, which uses std::exchange

#include <atomic>
#include <deque>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "cloud/robot_pty.pb.h"
#include "gateway/audit.h"
#include "gateway/headers.h"
#include "gateway/hub_recording.h"
#include "gateway/web/assets.h"
#include "google/protobuf/empty.pb.h"
#include "log/log.h"
#include "rpc/grpc_status.h"
#include "sync/sync.h"
#include "sys/hex.h"
#include "sys/random_bytes.h"
#include "tunnelclient/tunnel.h"

namespace rpa::gateway::web {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using json = nlohmann::json;
using Stream = beast::ssl_stream<beast::tcp_stream>;
using Ws = websocket::stream<Stream>;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using robot_pty::PtyMsg;

constexpr int kIoThreads = 2;
constexpr int kRobotCallThreads = 4;
constexpr size_t kMaxBody = 64 * 1024;
constexpr size_t kMaxSessions = 10000;
constexpr size_t kMaxPendingInput = 256;  // messages from a page the hub has not taken yet
constexpr auto kRobotCallTimeout = std::chrono::seconds(10);
constexpr std::string_view kCookie = "rpa_session";
constexpr std::string_view kPreCookie = "rpa_signin";

const char* const kCsp =
    "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; font-src 'self' data:; connect-src 'self'; form-action 'self'; "
    "frame-ancestors 'none'; base-uri 'none'";

// `bytes` random bytes as hex, or "" when the kernel gave none (callers
// refuse then).
std::string RandomHex(size_t bytes) {
  std::string out;
  if (sys::RandomHex(bytes, &out)) return {};
  return out;
}

using sys::Hex;

std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}

// Equal without telling where they differ.
bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char d = 0;
  for (size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

// Percent-decoding of query strings and form bodies (Boost 1.74 has no URL
// parser; Beast leaves both to the application).
std::string UrlDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() + 0 && isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::map<std::string, std::string> ParsePairs(std::string_view s, char sep) {
  std::map<std::string, std::string> out;
  while (!s.empty()) {
    const size_t end = s.find(sep);
    std::string_view item = s.substr(0, end);
    s = end == std::string_view::npos ? std::string_view() : s.substr(end + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace(UrlDecode(item.substr(0, eq)), UrlDecode(item.substr(eq + 1)));
  }
  return out;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void Replace(std::string* s, std::string_view what, std::string_view with) {
  for (size_t at = s->find(what); at != std::string::npos; at = s->find(what, at + with.size())) {
    s->replace(at, what.size(), with);
  }
}

int64_t Millis(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The session id as the pages show it (hex with dashes) from its 16 bytes,
// and back (dashes optional).
std::string SessionText(std::string_view id) { return sys::UuidText(id); }
bool SessionBytes(std::string_view text, std::string* out) {
  std::string hex;
  for (char c : text) {
    if (c == '-') continue;
    hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));  // as typed, in either case
  }
  return hex.size() == 32 && sys::FromHex(hex, out);
}

// The subject of a verified client certificate, as gRPC names it
// (RFC 2253), or "".
std::string PeerSubject(SSL* ssl) {
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (cert == nullptr) return {};
  std::string out;
  if (SSL_get_verify_result(ssl) == X509_V_OK) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio != nullptr && X509_NAME_print_ex(bio, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) >= 0) {
      char* data = nullptr;
      const long n = BIO_get_mem_data(bio, &data);
      if (n > 0) out.assign(data, static_cast<size_t>(n));
    }
    BIO_free(bio);
  }
  X509_free(cert);
  return out;
}

template <class Key>
std::string Field(const Request& req, Key key) {
  const auto v = req[key];
  return std::string(v.data(), v.size());
}

// A signed-in browser. The cookie is self-contained and signed with a key
// derived from the gateway's private key (HMAC-SHA256): a restarted
// gateway, or another with the same certificate, still knows its
// browsers, whose terminals reconnect without a new sign-in. It holds no
// credential: the operator's identity, the expiry and a random nonce.
struct BrowserSession {
  std::string identity;
  std::string csrf;     // derived from the cookie
  std::string cookie;   // its value
  int64_t expires = 0;  // seconds since the epoch
};

// What one request comes with.
struct Caller {
  std::string address;       // "ipv4:1.2.3.4:5", as gRPC names peers
  std::string cert_subject;  // a verified client certificate's
  std::string origin;        // this gateway's origin as the browser names it ("https://" + Host)
};

class TermSocket;

}  // namespace

struct WebServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(WebConfig c, Registry& r, Hubs& h, const OperatorAuth& a)
      : config(std::move(c)), registry(r), hubs(h), auth(a), tls(ssl::context::tls_server) {}

  WebConfig config;
  Registry& registry;
  Hubs& hubs;
  const OperatorAuth& auth;
  ssl::context tls;
  net::io_context io{kIoThreads};
  net::thread_pool robot_calls{kRobotCallThreads};
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  std::string address;

  std::string cookie_key;  // derived from the gateway's private key
  sync::Mutex mu;
  // Cookies signed out before they expire, with their expiry (this
  // gateway's memory only).
  std::map<std::string, int64_t> revoked RPA_GUARDED_BY(mu);

  rpc::Error Listen();
  net::awaitable<void> Accept();
  net::awaitable<void> Serve(tcp::socket socket);
  net::awaitable<Response> Handle(const Request& req, const Caller& caller);
  net::awaitable<void> Terminal(Stream stream, Request req, Caller caller);

  std::optional<BrowserSession> SessionOf(const Request& req) RPA_EXCLUDES(mu);
  std::string NewSession(const std::string& identity) RPA_EXCLUDES(mu);
  void EndSession(const Request& req) RPA_EXCLUDES(mu);

  Response Page(const Request& req, std::string_view asset, int status = 200);
  Response SignInPage(const Request& req, const Caller& caller, std::string_view error, http::status status);
  Response SignIn(const Request& req, const Caller& caller);
  Response Json(const Request& req, const json& body, http::status status = http::status::ok);
  Response Error(const Request& req, http::status status, std::string_view text);
  Response Redirect(const Request& req, std::string_view to);
  Response Robots(const Request& req, const BrowserSession& s);
  Response Recordings(const Request& req, const BrowserSession& s, const std::string& robot);
  Response Recording(const Request& req, const BrowserSession& s, const std::string& robot, const std::string& file);
  // Blocking: a unary call into the robot's tunnel (on robot_calls).
  Response RobotCall(const Request& req, const BrowserSession& s, const std::string& robot, std::string_view action,
                     const std::string& session);
  void Headers(Response& res, const Request& req);
};

namespace {

// One browser terminal: the WebSocket, and its seat in the session hub.
// Every member is used on the socket's strand only; the hub's calls
// (HubClient) are posted there.
class TermSocket final : public HubClient, public std::enable_shared_from_this<TermSocket> {
 public:
  explicit TermSocket(Ws ws) : ws_(std::move(ws)) {}
  ~TermSocket() override {
    if (attachment_) attachment_->Leave();
  }

  net::awaitable<void> Run(Hubs& hubs, HubJoin join) {
    attachment_ = hubs.Attach(std::move(join), weak_from_this());
    beast::flat_buffer buf;
    for (;;) {
      beast::error_code ec;
      co_await ws_.async_read(buf, net::redirect_error(net::use_awaitable, ec));
      if (ec) break;
      const std::string text = beast::buffers_to_string(buf.data());
      buf.consume(buf.size());
      if (!FromPage(text)) break;
    }
    // The page went away (or broke the protocol): the seat goes, the
    // session stays.
    if (attachment_ && !ended_) attachment_->Leave();
    attachment_.reset();
  }

  // HubClient, from the hub's threads.
  void Joined(bool read_only) override {
    Post([this, read_only] { SendText(json{{"t", "joined"}, {"readOnly", read_only}}.dump()); });
  }
  void Output(std::string data) override {
    Post([this, data = std::move(data)]() mutable {
      ++unacked_;
      Queue(std::move(data), true);
    });
  }
  void InputTaken() override {
    Post([this] {
      input_ready_ = true;
      SendInput();
    });
  }
  void Ended(const grpc::Status& status) override {
    json j{{"t", "end"}, {"code", static_cast<int>(status.error_code())}, {"message", status.error_message()}};
    Post([this, text = j.dump()] {
      ended_ = true;
      SendText(text);
      close_after_ = true;
      Pump();
    });
  }

 private:
  template <class F>
  void Post(F f) {
    net::post(ws_.get_executor(), [self = shared_from_this(), f = std::move(f)]() mutable { f(); });
  }

  // One message of the page: {"t":"in","d":TEXT}, {"t":"size","rows":R,"cols":C},
  // {"t":"ack"} (an output message has been rendered), {"t":"close"}.
  bool FromPage(const std::string& text) {
    json j = json::parse(text, nullptr, false);
    if (!j.is_object() || !j.contains("t") || !j["t"].is_string()) return false;
    const std::string t = j["t"];
    PtyMsg m;
    if (t == "ack") {
      if (unacked_ == 0) return false;
      --unacked_;
      if (attachment_) attachment_->Written(true);
      return true;
    } else if (t == "in" && j.contains("d") && j["d"].is_string()) {
      m.set_type(PtyMsg::DATA);
      m.set_data(j["d"].get<std::string>());
    } else if (t == "size" && j.contains("rows") && j["rows"].is_number_unsigned() && j.contains("cols") &&
               j["cols"].is_number_unsigned()) {
      m.set_type(PtyMsg::WINCH);
      m.mutable_win()->set_rows(static_cast<uint32_t>(std::min<uint64_t>(j["rows"].get<uint64_t>(), 0xFFFF)));
      m.mutable_win()->set_cols(static_cast<uint32_t>(std::min<uint64_t>(j["cols"].get<uint64_t>(), 0xFFFF)));
    } else if (t == "close") {
      m.set_type(PtyMsg::CLOSE);
    } else {
      return false;
    }
    if (pending_input_.size() >= kMaxPendingInput) return false;
    pending_input_.push_back(m.SerializeAsString());
    SendInput();
    return true;
  }

  void SendInput() {
    if (!input_ready_ || pending_input_.empty() || !attachment_ || ended_) return;
    input_ready_ = false;
    std::string m = std::move(pending_input_.front());
    pending_input_.pop_front();
    attachment_->Input(std::move(m));
  }

  void SendText(std::string text) { Queue(std::move(text), false); }
  void Queue(std::string data, bool binary) {
    out_.push_back({std::move(data), binary});
    Pump();
  }
  void Pump() {
    if (writing_) return;
    if (out_.empty()) {
      if (close_after_ && !closing_) {
        closing_ = true;
        ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {});
      }
      return;
    }
    writing_ = true;
    current_ = std::move(out_.front());
    out_.pop_front();
    ws_.binary(current_.binary);
    ws_.async_write(net::buffer(current_.data), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->writing_ = false;
      if (ec) {
        self->out_.clear();
        return;
      }
      self->Pump();
    });
  }

  struct Out {
    std::string data;
    bool binary = false;
  };
  Ws ws_;
  std::shared_ptr<HubAttachment> attachment_;
  std::deque<Out> out_;
  Out current_;
  bool writing_ = false;
  bool input_ready_ = false;
  bool ended_ = false;
  bool close_after_ = false;
  bool closing_ = false;
  size_t unacked_ = 0;  // output messages sent to the page and not rendered yet
  std::deque<std::string> pending_input_;
};

}  // namespace

// ---------------------------------------------------------------- listening

rpc::Error WebServer::Impl::Listen() {
  beast::error_code ec;
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  tls.use_certificate_chain(net::buffer(config.cert_pem), ec);
  if (!ec) tls.use_private_key(net::buffer(config.key_pem), ssl::context::pem, ec);
  if (ec) return rpc::Error::Plain("--web-listen: the certificate or key is not usable: " + ec.message());
  if (!config.operator_ca_pem.empty()) {
    tls.add_certificate_authority(net::buffer(config.operator_ca_pem), ec);
    if (ec) return rpc::Error::Plain("--web-listen: the operators' CA is not usable: " + ec.message());
    // Asked for, not required: a browser without one signs in with a token.
    tls.set_verify_mode(ssl::verify_peer);
    tls.set_verify_callback([](bool, ssl::verify_context&) { return true; });  // checked after the handshake
  }
  const size_t colon = config.listen.rfind(':');
  if (colon == std::string::npos) return rpc::Error::Plain("--web-listen " + config.listen + ": not HOST:PORT");
  std::string host = config.listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") host = "127.0.0.1";
  const auto ip = net::ip::make_address(host, ec);
  if (ec) return rpc::Error::Plain("--web-listen " + config.listen + ": not an IP address");
  int port = 0;
  try {
    port = std::stoi(config.listen.substr(colon + 1));
  } catch (...) {
    return rpc::Error::Plain("--web-listen " + config.listen + ": not a port");
  }
  acceptor.emplace(io);
  const tcp::endpoint ep(ip, static_cast<unsigned short>(port));
  acceptor->open(ep.protocol(), ec);
  if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return rpc::Error::Plain("--web-listen " + config.listen + ": cannot listen: " + ec.message());
  const auto bound = acceptor->local_endpoint();
  address = (bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string()) + ":" +
            std::to_string(bound.port());
  return {};
}

net::awaitable<void> WebServer::Impl::Accept() {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket(net::make_strand(io));
    co_await acceptor->async_accept(socket, net::redirect_error(net::use_awaitable, ec));
    if (ec == net::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec) continue;
    auto ex = socket.get_executor();
    net::co_spawn(ex, Serve(std::move(socket)), [](std::exception_ptr) {});
  }
}

net::awaitable<void> WebServer::Impl::Serve(tcp::socket socket) {
  Caller caller;
  {
    beast::error_code ec;
    const auto ep = socket.remote_endpoint(ec);
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true), ec);  // keystrokes and their echoes go out at once
    caller.address =
        (ep.address().is_v6() ? "ipv6:[" + ep.address().to_string() + "]:" : "ipv4:" + ep.address().to_string() + ":") +
        std::to_string(ep.port());
  }
  Stream stream(std::move(socket), tls);
  beast::error_code ec;
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
  co_await stream.async_handshake(ssl::stream_base::server, net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return;
  caller.cert_subject = PeerSubject(stream.native_handle());
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxBody);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(120));
    co_await http::async_read(stream, buf, parser, net::redirect_error(net::use_awaitable, ec));
    if (ec) break;
    Request req = parser.release();
    caller.origin = "https://" + std::string(Field(req, http::field::host));
    if (websocket::is_upgrade(req)) {
      beast::get_lowest_layer(stream).expires_never();
      co_await Terminal(std::move(stream), std::move(req), caller);
      co_return;
    }
    Response res = co_await Handle(req, caller);
    res.prepare_payload();
    const bool keep = res.keep_alive();
    co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
    if (ec || !keep) break;
  }
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
  co_await stream.async_shutdown(net::redirect_error(net::use_awaitable, ec));
}

// ---------------------------------------------------------------- sessions

std::optional<BrowserSession> WebServer::Impl::SessionOf(const Request& req) {
  auto cookies = ParsePairs(Field(req, http::field::cookie), ';');
  auto it = cookies.find(std::string(kCookie));
  if (it == cookies.end()) return std::nullopt;
  // IDENTITY-HEX.EXPIRES.NONCE.MAC
  const std::string& v = it->second;
  const size_t mac_at = v.rfind('.');
  if (mac_at == std::string::npos || !SameSecret(v.substr(mac_at + 1), Hex(Hmac(cookie_key, v.substr(0, mac_at))))) {
    return std::nullopt;
  }
  const size_t a = v.find('.');
  const size_t b = a == std::string::npos ? a : v.find('.', a + 1);
  if (b == std::string::npos) return std::nullopt;
  BrowserSession s;
  if (!sys::FromHex(std::string_view(v).substr(0, a), &s.identity)) return std::nullopt;
  try {
    s.expires = std::stoll(v.substr(a + 1, b - a - 1));
  } catch (...) {
    return std::nullopt;
  }
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (s.expires <= now) return std::nullopt;
  {
    sync::MutexLock lock(mu);
    if (revoked.count(v) != 0) return std::nullopt;
  }
  s.cookie = v;
  s.csrf = Hex(Hmac(cookie_key, "csrf:" + v)).substr(0, 32);
  return s;
}

std::string WebServer::Impl::NewSession(const std::string& identity) {
  const std::string nonce = RandomHex(16);
  if (nonce.empty()) return {};
  const int64_t expires = std::chrono::duration_cast<std::chrono::seconds>(
                              (std::chrono::system_clock::now() + config.session_ttl).time_since_epoch())
                              .count();
  const std::string body = Hex(identity) + "." + std::to_string(expires) + "." + nonce;
  return body + "." + Hex(Hmac(cookie_key, body));
}

void WebServer::Impl::EndSession(const Request& req) {
  auto s = SessionOf(req);
  if (!s) return;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  sync::MutexLock lock(mu);
  for (auto it = revoked.begin(); it != revoked.end();) it = it->second <= now ? revoked.erase(it) : std::next(it);
  if (revoked.size() < kMaxSessions) revoked[s->cookie] = s->expires;
}

// ---------------------------------------------------------------- responses

void WebServer::Impl::Headers(Response& res, const Request& req) {
  res.version(req.version());
  res.keep_alive(req.keep_alive());
  res.set(http::field::server, "robot-pty-gateway");
  res.set("Content-Security-Policy", kCsp);
  res.set("X-Content-Type-Options", "nosniff");
  res.set("X-Frame-Options", "DENY");
  // Not no-referrer: with it, browsers send "Origin: null" on form posts.
  res.set("Referrer-Policy", "same-origin");
  res.set(http::field::strict_transport_security, "max-age=31536000");
  res.set(http::field::cache_control, "no-store");
}

Response WebServer::Impl::Page(const Request& req, std::string_view name, int status) {
  Response res{static_cast<http::status>(status), req.version()};
  Headers(res, req);
  const Asset* a = FindAsset(name);
  if (a == nullptr) return Error(req, http::status::not_found, "not found");
  res.set(http::field::content_type, std::string(a->content_type) + "; charset=utf-8");
  res.body() = std::string(a->data);
  return res;
}

Response WebServer::Impl::Json(const Request& req, const json& body, http::status status) {
  Response res{status, req.version()};
  Headers(res, req);
  res.set(http::field::content_type, "application/json");
  res.body() = body.dump(-1, ' ', false, json::error_handler_t::replace);
  return res;
}

Response WebServer::Impl::Error(const Request& req, http::status status, std::string_view text) {
  return Json(req, json{{"error", std::string(text)}}, status);
}

Response WebServer::Impl::Redirect(const Request& req, std::string_view to) {
  Response res{http::status::see_other, req.version()};
  Headers(res, req);
  res.set(http::field::location, std::string(to));
  return res;
}

Response WebServer::Impl::SignInPage(const Request& req, const Caller& caller, std::string_view error,
                                     http::status status) {
  Response res = Page(req, "signin.html", static_cast<int>(status));
  // A pre-session token: the form must send back what the cookie holds
  // (only this origin's pages can read the form's field).
  // The one the browser holds already, if any: several tabs (or a request
  // the browser makes by itself) must not void each other's forms.
  std::string pre = ParsePairs(Field(req, http::field::cookie), ';')[std::string(kPreCookie)];
  if (pre.size() != 32 ||
      !std::all_of(pre.begin(), pre.end(), [](char c) { return isxdigit(static_cast<unsigned char>(c)); })) {
    pre = RandomHex(16);
  }
  std::string body = res.body();
  Replace(&body, "{{CSRF}}", pre);
  Replace(&body, "{{ERROR}}", HtmlEscape(error));
  Replace(&body, "{{CERT}}",
          caller.cert_subject.empty() || !auth.required()
              ? ""
              : "<button name=\"method\" value=\"cert\" type=\"submit\">Sign in as " + HtmlEscape(caller.cert_subject) +
                    "</button>");
  res.body() = std::move(body);
  res.set(http::field::set_cookie,
          std::string(kPreCookie) + "=" + pre + "; Path=/signin; HttpOnly; Secure; SameSite=Strict; Max-Age=3600");
  return res;
}

Response WebServer::Impl::SignIn(const Request& req, const Caller& caller) {
  auto form = ParsePairs(req.body(), '&');
  auto cookies = ParsePairs(Field(req, http::field::cookie), ';');
  if (!SameSecret(form["csrf"], cookies[std::string(kPreCookie)])) {
    return SignInPage(req, caller, "The form had expired: sign in again.", http::status::forbidden);
  }
  AuthFailures* failures = auth.failures().get();
  if (failures != nullptr) {
    const auto wait = failures->Wait(caller.address);
    if (wait.count() > 0) {
      return SignInPage(req, caller,
                        "Too many wrong tokens from this address: try again in " +
                            std::to_string((wait.count() + 999) / 1000) + " s.",
                        http::status::too_many_requests);
    }
  }
  std::string identity;
  const bool by_cert = form["method"] == "cert";
  const std::string token = form["token"];
  std::vector<std::string> authorization;
  if (!by_cert && !token.empty()) authorization.push_back("Bearer " + token);
  rpc::Error err = auth.Decide(by_cert ? caller.cert_subject : "", authorization, &identity);
  if (err) {
    if (failures != nullptr) {
      failures->Failed(caller.address, err.status() ? err.status()->message : err.Text(), !authorization.empty());
    }
    return SignInPage(req, caller, by_cert ? "The certificate was not accepted." : "Unknown token.",
                      http::status::unauthorized);
  }
  if (failures != nullptr) failures->Succeeded(caller.address);
  const std::string sid = NewSession(identity);
  if (sid.empty()) return Error(req, http::status::internal_server_error, "no randomness");
  log::Printf("web: operator %s signed in from %s", LogSafe(identity, 128), LogSafe(caller.address, 128));
  Response res = Redirect(req, "/");
  res.insert(http::field::set_cookie,
             std::string(kCookie) + "=" + sid +
                 "; Path=/; HttpOnly; Secure; SameSite=Strict; Max-Age=" + std::to_string(config.session_ttl.count()));
  res.insert(http::field::set_cookie, std::string(kPreCookie) + "=; Path=/signin; HttpOnly; Secure; Max-Age=0");
  return res;
}

Response WebServer::Impl::Robots(const Request& req, const BrowserSession& s) {
  json out = json::array();
  for (const RobotInfo& r : registry.List()) {
    if (!auth.Holds(s.identity, r.machine_id, r.name, Right::kList)) continue;
    json sessions = json::array();
    for (const SessionView& v : hubs.List(r.machine_id)) {
      json who = json::array();
      for (const auto& a : v.attachments) who.push_back(a.identity);
      sessions.push_back({{"id", SessionText(v.session_id)}, {"operators", who}});
    }
    out.push_back({{"machineId", r.machine_id},
                   {"name", r.name},
                   {"peer", r.peer},
                   {"connected", Millis(r.connected_at)},
                   {"lastHeard", Millis(r.last_heard_at)},
                   {"attached", sessions}});
  }
  return Json(req, out);
}

Response WebServer::Impl::Recordings(const Request& req, const BrowserSession& s, const std::string& robot) {
  if (config.record_dir.empty()) return Error(req, http::status::not_found, "recordings are off (--record-dir)");
  if (!SafePathComponent(robot)) return Error(req, http::status::bad_request, "not a machine id");
  if (!auth.Holds(s.identity, robot, "", Right::kView)) return Error(req, http::status::forbidden, "no view right");
  json out = json::array();
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(config.record_dir) / robot, ec)) {
    const std::string name = e.path().filename().string();
    if (!name.ends_with(".cast") || !SafePathComponent(name) || !e.is_regular_file(ec)) continue;
    out.push_back({{"file", name}, {"bytes", e.file_size(ec)}});
  }
  // Newest first: by the start time that ends the name (SESSION-START.cast).
  auto start = [](const json& j) {
    const std::string f = j["file"];
    const size_t dash = f.rfind('-');
    return dash == std::string::npos ? f : f.substr(dash + 1);
  };
  std::sort(out.begin(), out.end(), [&](const json& a, const json& b) {
    return std::make_pair(start(a), a["file"].get<std::string>()) >
           std::make_pair(start(b), b["file"].get<std::string>());
  });
  return Json(req, out);
}

Response WebServer::Impl::Recording(const Request& req, const BrowserSession& s, const std::string& robot,
                                    const std::string& file) {
  if (config.record_dir.empty()) return Error(req, http::status::not_found, "recordings are off (--record-dir)");
  if (!SafePathComponent(robot) || !SafePathComponent(file) || !file.ends_with(".cast")) {
    return Error(req, http::status::bad_request, "not a recording");
  }
  if (!auth.Holds(s.identity, robot, "", Right::kView)) return Error(req, http::status::forbidden, "no view right");
  std::string body;
  if (rpc::Error err = ReadSmallFile(config.record_dir + "/" + robot + "/" + file, &body)) {
    // Larger than a settings file: read whole, bounded.
    std::error_code ec;
    const auto size = std::filesystem::file_size(config.record_dir + "/" + robot + "/" + file, ec);
    if (ec || size > (size_t{256} << 20)) return Error(req, http::status::not_found, "no such recording");
    FILE* f = fopen((config.record_dir + "/" + robot + "/" + file).c_str(), "rb");
    if (f == nullptr) return Error(req, http::status::not_found, "no such recording");
    body.resize(size);
    body.resize(fread(body.data(), 1, size, f));
    fclose(f);
  }
  Audit(s.identity, robot, "web:recording", grpc::StatusCode::OK, file);
  Response res{http::status::ok, req.version()};
  Headers(res, req);
  res.set(http::field::content_type, "application/x-asciicast");
  res.body() = std::move(body);
  return res;
}

Response WebServer::Impl::RobotCall(const Request& req, const BrowserSession& s, const std::string& robot,
                                    std::string_view action, const std::string& session) {
  std::shared_ptr<tunnelclient::AcceptedTunnel> tunnel;
  RobotInfo info;
  if (rpc::Error err = registry.Resolve(robot, &tunnel, &info)) {
    return Error(req, http::status::not_found, err.status() ? err.status()->message : err.Text());
  }
  std::string method;
  Right right;
  std::string request;
  if (action == "list") {
    method = "/robot_pty.PtyService/ListSessions";
    right = Right::kList;
    request = google::protobuf::Empty().SerializeAsString();
  } else if (action == "create") {
    method = "/robot_pty.PtyService/CreateSession";
    right = Right::kShell;
    robot_pty::CreateSessionsRequest r;
    (*r.mutable_envs())["TERM"] = "xterm-256color";
    (*r.mutable_envs())["LANG"] = "C.UTF-8";
    request = r.SerializeAsString();
  } else {
    method = "/robot_pty.PtyService/CloseSession";
    right = Right::kClose;
    robot_pty::CloseSessionRequest r;
    r.set_sessionid(session);
    request = r.SerializeAsString();
  }
  if (rpc::Error err = auth.Authorize(s.identity, info.machine_id, info.name, right)) {
    AuditRecord a;
    a.identity = s.identity;
    a.robot = info.machine_id;
    a.robot_name = info.name;
    a.method = method;
    a.code = grpc::StatusCode::PERMISSION_DENIED;
    a.right = RightName(right);
    a.denied = true;
    Audit(a);
    return Error(req, http::status::forbidden, err.status() ? err.status()->message : err.Text());
  }
  const auto deadline = tunnelclient::Clock::now() + kRobotCallTimeout;
  std::shared_ptr<tunnelclient::Call> call;
  std::string reply;
  rpc::Error err = tunnel->tunnel().NewCall(method, rpc::Metadata{}, &call);
  if (!err) err = call->Send(request);
  if (!err) err = call->CloseSend();
  if (!err) err = call->Recv(&reply, deadline);
  if (!err) err = call->Finish(deadline);
  AuditRecord a;
  a.identity = s.identity;
  a.robot = info.machine_id;
  a.robot_name = info.name;
  a.method = method;
  a.code = err ? rpc::ToGrpc(err).error_code() : grpc::StatusCode::OK;
  a.right = RightName(right);
  Audit(a);
  if (err) return Error(req, http::status::bad_gateway, err.status() ? err.status()->message : err.Text());
  if (action == "list") {
    robot_pty::ListSessionsResponse r;
    if (!r.ParseFromString(reply)) return Error(req, http::status::bad_gateway, "the robot's answer is not readable");
    std::map<std::string, std::vector<std::string>> attached;
    for (const SessionView& v : hubs.List(info.machine_id)) {
      for (const auto& at : v.attachments) attached[v.session_id].push_back(at.identity);
    }
    json out = json::array();
    for (const auto& sess : r.activesessions()) {
      out.push_back({{"id", SessionText(sess.sessionid())},
                     {"created", sess.create_time().seconds() * 1000 + sess.create_time().nanos() / 1000000},
                     {"operators", attached[sess.sessionid()]}});
    }
    return Json(req, out);
  }
  if (action == "create") {
    robot_pty::CreateSessionsResponse r;
    if (!r.ParseFromString(reply) || r.result() != robot_pty::SUCCESS || r.sessionid().size() != 16) {
      return Error(req, http::status::bad_gateway, "the robot did not create a session");
    }
    return Json(req, json{{"id", SessionText(r.sessionid())}});
  }
  hubs.SessionClosed(info.machine_id, request, s.identity);
  return Json(req, json{{"closed", SessionText(session)}});
}

// ---------------------------------------------------------------- routing

net::awaitable<Response> WebServer::Impl::Handle(const Request& req, const Caller& caller) {
  std::string target(req.target());
  std::string query;
  if (const size_t q = target.find('?'); q != std::string::npos) {
    query = target.substr(q + 1);
    target.resize(q);
  }
  const bool get = req.method() == http::verb::get || req.method() == http::verb::head;
  if (get && target.starts_with("/assets/")) {
    Response res = Page(req, target.substr(8));
    if (res.result() == http::status::ok) res.set(http::field::cache_control, "private, max-age=300");
    co_return res;
  }
  // Anything that changes state comes from this gateway's own pages.
  if (!get && Field(req, http::field::origin) != caller.origin) {
    co_return Error(req, http::status::forbidden, "cross-origin request refused");
  }
  if (target == "/signin") {
    if (get) co_return SignInPage(req, caller, "", http::status::ok);
    if (req.method() == http::verb::post) co_return SignIn(req, caller);
    co_return Error(req, http::status::method_not_allowed, "GET or POST");
  }
  const std::optional<BrowserSession> s = SessionOf(req);
  if (!s) {
    if (get && (target == "/" || target == "/term" || target == "/recordings")) co_return Redirect(req, "/signin");
    co_return Error(req, http::status::unauthorized, "sign in first");
  }
  if (!get) {
    // The browser session's token: a header from the pages' script, a
    // field from a form.
    std::string token(Field(req, "X-CSRF-Token"));
    if (token.empty()) token = ParsePairs(req.body(), '&')["csrf"];
    if (!SameSecret(token, s->csrf)) co_return Error(req, http::status::forbidden, "missing or wrong CSRF token");
  }
  if (target == "/signout" && req.method() == http::verb::post) {
    EndSession(req);
    log::Printf("web: operator %s signed out", LogSafe(s->identity, 128));
    Response res = Redirect(req, "/signin");
    res.set(http::field::set_cookie, std::string(kCookie) + "=; Path=/; HttpOnly; Secure; SameSite=Strict; Max-Age=0");
    co_return res;
  }
  if (get && (target == "/" || target == "/index.html")) co_return Page(req, "index.html");
  if (get && target == "/term") co_return Page(req, "term.html");
  if (get && target == "/recordings") co_return Page(req, "recordings.html");
  if (get && target == "/api/me")
    co_return Json(req, json{{"identity", s->identity}, {"csrf", s->csrf}, {"recordings", !config.record_dir.empty()}});
  if (get && target == "/api/robots") co_return Robots(req, *s);
  // /api/robots/ROBOT/(sessions[/SESSION]|recordings[/FILE])
  constexpr std::string_view kRobots = "/api/robots/";
  if (target.starts_with(kRobots)) {
    std::vector<std::string> parts;
    std::string_view rest = std::string_view(target).substr(kRobots.size());
    while (!rest.empty()) {
      const size_t slash = rest.find('/');
      parts.push_back(UrlDecode(rest.substr(0, slash)));
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    if (parts.size() >= 2 && parts[1] == "recordings") {
      if (get && parts.size() == 2) co_return Recordings(req, *s, parts[0]);
      if (get && parts.size() == 3) co_return Recording(req, *s, parts[0], parts[2]);
    }
    if (parts.size() >= 2 && parts[1] == "sessions") {
      std::string action, session;
      if (parts.size() == 2 && get) action = "list";
      if (parts.size() == 2 && req.method() == http::verb::post) action = "create";
      if (parts.size() == 3 && req.method() == http::verb::delete_) {
        if (!SessionBytes(parts[2], &session)) co_return Error(req, http::status::bad_request, "not a session id");
        action = "close";
      }
      if (!action.empty()) {
        // The robot's answer may take a while: not on the I/O threads.
        auto back = co_await net::this_coro::executor;
        co_await net::post(robot_calls, net::use_awaitable);
        Response res = RobotCall(req, *s, parts[0], action, session);
        co_await net::post(back, net::use_awaitable);
        co_return res;
      }
    }
  }
  co_return Error(req, http::status::not_found, "not found");
}

net::awaitable<void> WebServer::Impl::Terminal(Stream stream, Request req, Caller caller) {
  Ws ws(std::move(stream));
  beast::error_code ec;
  std::string target(req.target());
  std::map<std::string, std::string> query;
  if (const size_t q = target.find('?'); q != std::string::npos) query = ParsePairs(target.substr(q + 1), '&');
  auto refuse = [&](http::status status, std::string text) {
    Response res{status, req.version()};
    Headers(res, req);
    res.set(http::field::content_type, "text/plain");
    res.body() = std::move(text);
    res.keep_alive(false);
    res.prepare_payload();
    return res;
  };
  std::optional<Response> refusal;
  const std::optional<BrowserSession> s = SessionOf(req);
  std::string session;
  if (Field(req, http::field::origin) != caller.origin) {
    refusal = refuse(http::status::forbidden, "cross-origin WebSocket refused");
    log::Printf("web: cross-origin WebSocket from %s refused", LogSafe(caller.address, 128));
  } else if (!s) {
    refusal = refuse(http::status::unauthorized, "sign in first");
  } else if (target.rfind("/ws/attach", 0) != 0 || !SessionBytes(query["session"], &session) ||
             query["robot"].empty()) {
    refusal = refuse(http::status::bad_request, "/ws/attach?robot=ROBOT&session=ID");
  }
  if (refusal) {
    co_await http::async_write(ws.next_layer(), *refusal, net::redirect_error(net::use_awaitable, ec));
    co_return;
  }
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws.read_message_max(kMaxBody);
  co_await ws.async_accept(req, net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return;
  HubJoin join;
  join.identity = s->identity;
  join.policy_name = s->identity;
  join.peer = caller.address + " (web)";
  join.robot = query["robot"];
  join.session = session;
  join.view_only = query["view"] == "1";
  auto term = std::make_shared<TermSocket>(std::move(ws));
  co_await term->Run(hubs, std::move(join));
}

// ---------------------------------------------------------------- WebServer

rpc::Error WebServer::Start(WebConfig config, Registry& registry, Hubs& hubs, const OperatorAuth& auth,
                            std::unique_ptr<WebServer>* out) {
  auto impl = std::make_shared<Impl>(std::move(config), registry, hubs, auth);
  if (rpc::Error err = impl->Listen()) return err;
  impl->cookie_key = Hmac(impl->config.key_pem, "robot-pty web session cookie v1");
  net::co_spawn(impl->io, impl->Accept(), [](std::exception_ptr) {});
  for (int i = 0; i < kIoThreads; ++i) {
    impl->threads.emplace_back([impl = impl.get()] {
      for (;;) {
        try {
          impl->io.run();
          return;
        } catch (const std::exception& e) {
          log::Errorln("web: a request failed:", e.what());
        }
      }
    });
  }
  out->reset(new WebServer(std::move(impl)));
  return {};
}

WebServer::~WebServer() {
  net::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor->close(ec);
  });
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->robot_calls.join();
}

const std::string& WebServer::Address() const { return impl_->address; }

}  // namespace rpa::gateway::web
