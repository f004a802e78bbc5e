// Include in exactly one source file of a test program that runs a
// cpp-httplib server under ThreadSanitizer. The shared httplib library is not
// instrumented: the sanitizer cannot see the synchronisation of its worker
// threads and reports their buffer hand-offs as races. OpenSSL's libcrypto
// is not instrumented either: it frees shared TLS objects after atomic
// reference counts it updates out of the sanitizer's sight, which shows as
// a race between a copy and the free. Only those libraries' frames are
// suppressed; our code stays checked.
#pragma once

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\nrace:libcpp-httplib.so\nrace:libcrypto.so\n";
}
#endif
