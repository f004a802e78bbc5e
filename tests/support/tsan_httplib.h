// Include in exactly one source file of a test program that runs a
// cpp-httplib server under ThreadSanitizer. The shared httplib library is not
// instrumented: the sanitizer cannot see the synchronisation of its worker
// threads and reports their buffer hand-offs as races. Only that library's
// frames are suppressed; our code stays checked.
#pragma once

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\nrace:libcpp-httplib.so\n";
}
#endif
