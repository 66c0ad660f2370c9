// Built into every fuzz target. LeakSanitizer suppressions for libraries we
// do not build, each named.
extern "C" const char* __lsan_default_suppressions() {
  // c-ares (gRPC's DNS resolver) keeps a few bytes per lookup and never
  // frees them; linked in through gRPC, never called by the targets.
  return "leak:libcares.so\n";
}
