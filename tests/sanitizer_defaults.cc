// Built into every test binary. LeakSanitizer suppressions for libraries we
// do not build, each named.
extern "C" const char* __lsan_default_suppressions() {
  return
      // c-ares (gRPC's DNS resolver) keeps about 10 bytes per lookup of a name
      // such as "localhost" and never frees them.
      "leak:libcares.so\n"
      // A test that ends while gRPC still tears down many TLS connections was
      // seen, once in many runs, to leave one OpenSSL object (904 bytes)
      // behind. Debian's libcrypto has no frame pointers, so such a stack
      // ends at CRYPTO_zalloc and cannot be told apart by its caller: the
      // name covers every allocation OpenSSL zeroes.
      "leak:CRYPTO_zalloc\n";
}
