// Built into every test binary. LeakSanitizer suppressions for libraries we
// do not build, each named.
extern "C" const char* __lsan_default_suppressions() {
  // c-ares (gRPC's DNS resolver) keeps about 10 bytes per lookup of a name
  // such as "localhost" and never frees them.
  return "leak:libcares.so\n";
}
