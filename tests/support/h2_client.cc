#include "support/h2_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rpa::testing {
namespace h2_detail {

struct Stream {
  std::string out;        // framed messages not yet handed to nghttp2
  bool out_last = false;  // half-close once `out` has gone
  bool deferred = false;  // nghttp2 waits for more of `out`
  std::string in;         // DATA not yet cut into messages
  std::deque<std::string> messages;
  bool ended = false;
  H2Client::End end;
};

}  // namespace h2_detail

using h2_detail::Stream;

struct H2Client::Impl {
  Options options;
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  nghttp2_session* session = nullptr;
  int wake[2] = {-1, -1};

  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<int32_t, Stream> streams;  // guarded by mu, as everything below
  std::string pending;                // bytes from nghttp2 the socket has not taken yet
  std::string closed;
  bool goaway = false;
  bool stop = false;
  std::thread thread;

  ~Impl() {
    if (session) nghttp2_session_del(session);
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
    for (int w : wake) {
      if (w >= 0) ::close(w);
    }
  }

  void Wake() {
    const char c = 1;
    (void)!::write(wake[1], &c, 1);
  }

  // With mu held: bytes written (0: would block, -1: failed).
  ssize_t WriteSome(const char* data, size_t n) {
    if (ssl) {
      const int w = SSL_write(ssl, data, static_cast<int>(n));
      if (w > 0) return w;
      const int e = SSL_get_error(ssl, w);
      return e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ ? 0 : -1;
    }
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w >= 0) return w;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
  }

  // With mu held: everything nghttp2 has to send, as far as the socket
  // takes it.
  void Flush() {
    while (closed.empty()) {
      if (pending.empty()) {
        const uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session, &data);
        if (n < 0) {
          closed = std::string("nghttp2: ") + nghttp2_strerror(static_cast<int>(n));
          return;
        }
        if (n == 0) return;
        pending.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      }
      const ssize_t w = WriteSome(pending.data(), pending.size());
      if (w < 0) {
        closed = "write failed: the server closed the connection";
        return;
      }
      if (w == 0) return;
      pending.erase(0, static_cast<size_t>(w));
    }
  }

  // With mu held: everything that has arrived, through nghttp2.
  void ReadAll() {
    char buf[16384];
    while (closed.empty()) {
      ssize_t n;
      bool again = false;
      if (ssl) {
        const int r = SSL_read(ssl, buf, sizeof buf);
        n = r;
        if (r <= 0) {
          const int e = SSL_get_error(ssl, r);
          again = e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
        }
      } else {
        n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0) again = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      }
      if (again) return;
      if (n <= 0) {
        closed = goaway ? "closed by the server after GOAWAY" : "closed by the server without GOAWAY";
        return;
      }
      const ssize_t used = nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(buf), n);
      if (used < 0) {
        closed = std::string("nghttp2: ") + nghttp2_strerror(static_cast<int>(used));
        return;
      }
    }
  }

  void Run() {
    for (;;) {
      bool want_write;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (stop || !closed.empty()) break;
        want_write = !pending.empty() || nghttp2_session_want_write(session);
      }
      pollfd p[2] = {{fd, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0}, {wake[0], POLLIN, 0}};
      ::poll(p, 2, 200);
      if (p[1].revents & POLLIN) {
        char drain[64];
        (void)!::read(wake[0], drain, sizeof drain);
      }
      std::lock_guard<std::mutex> lock(mu);
      ReadAll();
      Flush();
      cv.notify_all();
    }
    std::lock_guard<std::mutex> lock(mu);
    if (closed.empty()) closed = "closed by this side";
    cv.notify_all();
  }

  // --- nghttp2's callbacks, inside mem_recv / mem_send (mu held) ---

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto it = self->streams.find(frame->hd.stream_id);
    if (it == self->streams.end()) return 0;
    const std::string key(reinterpret_cast<const char*>(name), namelen);
    const std::string val(reinterpret_cast<const char*>(value), valuelen);
    if (key == "grpc-status") it->second.end.grpc_status = std::atoi(val.c_str());
    if (key == "grpc-message") it->second.end.grpc_message = val;
    return 0;
  }

  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto* self = static_cast<Impl*>(user);
    auto it = self->streams.find(id);
    if (it == self->streams.end()) return 0;
    Stream& s = it->second;
    s.in.append(reinterpret_cast<const char*>(data), len);
    while (s.in.size() >= 5) {
      const auto* b = reinterpret_cast<const unsigned char*>(s.in.data());
      const size_t n = (size_t{b[1]} << 24) | (size_t{b[2]} << 16) | (size_t{b[3]} << 8) | size_t{b[4]};
      if (s.in.size() < 5 + n) break;
      s.messages.push_back(s.in.substr(5, n));
      s.in.erase(0, 5 + n);
    }
    return 0;
  }

  static int OnClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    auto* self = static_cast<Impl*>(user);
    auto it = self->streams.find(id);
    if (it == self->streams.end()) return 0;
    it->second.ended = true;
    it->second.end.reset_code = code;
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_GOAWAY) static_cast<Impl*>(user)->goaway = true;
    return 0;
  }

  static ssize_t ReadBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* user) {
    auto* self = static_cast<Impl*>(user);
    Stream& s = self->streams[id];
    if (s.out.empty()) {
      if (s.out_last) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      s.deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    const size_t n = std::min(length, s.out.size());
    std::memcpy(buf, s.out.data(), n);
    s.out.erase(0, n);
    if (s.out.empty() && s.out_last) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

namespace {

std::string SslError(const std::string& what) {
  const unsigned long e = ERR_get_error();
  char buf[256] = "";
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  return what + (e != 0 ? std::string(": ") + buf : std::string());
}

bool SetUpTls(H2Client::Impl& c, std::string* error) {
  c.ctx = SSL_CTX_new(TLS_client_method());
  if (!c.ctx) return *error = SslError("SSL_CTX_new"), false;
  BIO* bio = BIO_new_mem_buf(c.options.ca_pem.data(), static_cast<int>(c.options.ca_pem.size()));
  X509_STORE* store = SSL_CTX_get_cert_store(c.ctx);
  int cas = 0;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, x);
    X509_free(x);
    ++cas;
  }
  BIO_free(bio);
  ERR_clear_error();
  if (cas == 0) return *error = "no CA certificate in ca_pem", false;
  SSL_CTX_set_verify(c.ctx, SSL_VERIFY_PEER, nullptr);
  if (!c.options.cert_pem.empty()) {
    BIO* cb = BIO_new_mem_buf(c.options.cert_pem.data(), static_cast<int>(c.options.cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(c.options.key_pem.data(), static_cast<int>(c.options.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    const bool ok = cert && key && SSL_CTX_use_certificate(c.ctx, cert) == 1 && SSL_CTX_use_PrivateKey(c.ctx, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) return *error = SslError("client certificate"), false;
  }
  static const unsigned char kAlpn[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(c.ctx, kAlpn, sizeof kAlpn);
  c.ssl = SSL_new(c.ctx);
  SSL_set_mode(c.ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_tlsext_host_name(c.ssl, c.options.authority.c_str());
  SSL_set1_host(c.ssl, c.options.authority.c_str());
  SSL_set_fd(c.ssl, c.fd);
  if (SSL_connect(c.ssl) != 1) return *error = SslError("TLS handshake"), false;
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(c.ssl, &proto, &len);
  if (len != 2 || std::memcmp(proto, "h2", 2) != 0) return *error = "the server did not choose h2", false;
  return true;
}

}  // namespace

std::string GrpcFrame(const std::string& message) {
  const size_t n = message.size();
  std::string out(5, '\0');
  out[1] = static_cast<char>((n >> 24) & 0xff);
  out[2] = static_cast<char>((n >> 16) & 0xff);
  out[3] = static_cast<char>((n >> 8) & 0xff);
  out[4] = static_cast<char>(n & 0xff);
  return out + message;
}

std::unique_ptr<H2Client> H2Client::Connect(const Options& options, std::string* error) {
  auto c = std::make_unique<Impl>();
  c->options = options;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(options.host.c_str(), std::to_string(options.port).c_str(), &hints, &res) != 0 || !res) {
    *error = "cannot resolve " + options.host;
    return nullptr;
  }
  c->fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool connected = c->fd >= 0 && ::connect(c->fd, res->ai_addr, res->ai_addrlen) == 0;
  ::freeaddrinfo(res);
  if (!connected) {
    *error = std::string("connect: ") + std::strerror(errno);
    return nullptr;
  }
  if (options.tls && !SetUpTls(*c, error)) return nullptr;
  ::fcntl(c->fd, F_SETFL, ::fcntl(c->fd, F_GETFL) | O_NONBLOCK);
  if (::pipe2(c->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = "pipe2 failed";
    return nullptr;
  }

  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Impl::OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Impl::OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Impl::OnClose);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Impl::OnFrame);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Header blocks of any size the test asks for (nghttp2 refuses to send
  // more than 64 KiB unless told otherwise).
  nghttp2_option_set_max_send_header_block_length(opt, size_t{64} << 20);
  if (options.stop_reading_at_64k) nghttp2_option_set_no_auto_window_update(opt, 1);
  const int rv = nghttp2_session_client_new2(&c->session, cbs, c.get(), opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    *error = "nghttp2_session_client_new2 failed";
    return nullptr;
  }
  nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, nullptr, 0);
  {
    std::lock_guard<std::mutex> lock(c->mu);
    c->Flush();
  }
  Impl* raw = c.get();
  c->thread = std::thread([raw] { raw->Run(); });
  return std::unique_ptr<H2Client>(new H2Client(std::move(c)));
}

H2Client::H2Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

H2Client::~H2Client() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stop = true;
  }
  impl_->Wake();
  impl_->thread.join();
}

int32_t H2Client::Open(const std::string& path, const std::vector<std::pair<std::string, std::string>>& metadata) {
  std::vector<std::pair<std::string, std::string>> headers = {
      {":method", "POST"},
      {":scheme", impl_->options.tls ? "https" : "http"},
      {":path", path},
      {":authority", impl_->options.authority},
      {"content-type", "application/grpc"},
      {"te", "trailers"},
  };
  headers.insert(headers.end(), metadata.begin(), metadata.end());
  std::vector<nghttp2_nv> nva;
  for (auto& [k, v] : headers) {
    nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider body{};
  body.read_callback = &Impl::ReadBody;
  int32_t id;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (!impl_->closed.empty()) return 0;
    id = nghttp2_submit_request(impl_->session, nullptr, nva.data(), nva.size(), &body, nullptr);
    if (id < 0) return 0;
    impl_->streams[id];
    impl_->Flush();
  }
  impl_->Wake();
  return id;
}

void H2Client::Send(int32_t stream, const std::string& message, bool last) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    Stream& s = impl_->streams[stream];
    s.out += GrpcFrame(message);
    s.out_last = s.out_last || last;
    if (s.deferred) {
      s.deferred = false;
      nghttp2_session_resume_data(impl_->session, stream);
    }
    impl_->Flush();
  }
  impl_->Wake();
}

void H2Client::CloseSend(int32_t stream) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    Stream& s = impl_->streams[stream];
    s.out_last = true;
    if (s.deferred) {
      s.deferred = false;
      nghttp2_session_resume_data(impl_->session, stream);
    }
    impl_->Flush();
  }
  impl_->Wake();
}

void H2Client::Cancel(int32_t stream) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    nghttp2_submit_rst_stream(impl_->session, NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL);
    impl_->Flush();
  }
  impl_->Wake();
}

std::optional<std::string> H2Client::Next(int32_t stream, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  Stream& s = impl_->streams[stream];
  impl_->cv.wait_for(lock, timeout, [&] { return !s.messages.empty() || s.ended || !impl_->closed.empty(); });
  if (s.messages.empty()) return std::nullopt;
  std::string m = std::move(s.messages.front());
  s.messages.pop_front();
  return m;
}

std::optional<H2Client::End> H2Client::WaitEnd(int32_t stream, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  Stream& s = impl_->streams[stream];
  impl_->cv.wait_for(lock, timeout, [&] { return s.ended || !impl_->closed.empty(); });
  if (!s.ended) return std::nullopt;
  return s.end;
}

int32_t H2Client::ReceiveWindowLeft() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return nghttp2_session_get_effective_local_window_size(impl_->session) -
         nghttp2_session_get_effective_recv_data_length(impl_->session);
}

bool H2Client::Alive() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->closed.empty() && !impl_->goaway;
}

std::string H2Client::Closed() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (!impl_->closed.empty()) return impl_->closed;
  return impl_->goaway ? "GOAWAY received" : "";
}

}  // namespace rpa::testing
