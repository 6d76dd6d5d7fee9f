// Linked into every test program of a sanitizer build (CALCVAULT_SANITIZE):
// the sanitizer runtime's options that every run needs, whether started by
// ctest or by hand.
//
// intercept_tls_get_addr=0: the sanitizer runtime of this toolchain (GCC 12)
// takes a dynamic TLS block that begins 16 bytes into a page for one carrying
// the header glibc put before such blocks until 2.25, and reads the two words
// before it as the block's start and size. No glibc since has that header,
// and a block that lands at such an address by chance (libjpeg-turbo's
// thread-local, loaded with Qt's JPEG plugin, does in the viewer's tests)
// hands the leak check at exit a range of garbage to scan: "Tracer caught
// signal 11" after every test passed, and a failed run. Newer runtimes (GCC
// 14, LLVM 17) look the block up in the allocator instead. Leak checking
// stays on: the blocks the dynamic linker allocates for TLS are still taken
// as reachable and scanned.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
