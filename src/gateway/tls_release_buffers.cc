// Linked into the gateway binary only: every TLS connection that gRPC opens
// in this process releases OpenSSL's record buffers while it is idle
// (SSL_MODE_RELEASE_BUFFERS). gRPC creates its SSL objects itself and
// offers no way to set the mode, so the binary provides SSL_new, which the
// dynamic linker binds gRPC's calls to, and hands on to libssl's.
//
// An idle robot's connection held ≈ 33 KiB in these two buffers; a buffer
// is allocated again for the next record, which costs an allocation per
// record on a busy connection and nothing on an idle one.
#include <dlfcn.h>
#include <openssl/ssl.h>

extern "C" SSL* SSL_new(SSL_CTX* ctx) {
  using Fn = SSL* (*)(SSL_CTX*);
  static const Fn real = [] {
    void* f = dlvsym(RTLD_NEXT, "SSL_new", "OPENSSL_3.0.0");
    if (f == nullptr) f = dlsym(RTLD_NEXT, "SSL_new");
    return reinterpret_cast<Fn>(f);
  }();
  if (real == nullptr) return nullptr;
  SSL* ssl = real(ctx);
  if (ssl != nullptr) SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  return ssl;
}
