/*
 * Reads bounded regular files into a string and writes texts fully to descriptors, reporting a
 * closed reading end through a process-wide hook that SetBrokenPipeHook installs and
 * NoteBrokenPipe runs.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace vbq {

Result<std::string> ReadSmallFile(const std::string& path, size_t max_bytes, bool* missing, bool follow_links) {
  if (missing != nullptr) *missing = false;
  // O_NONBLOCK keeps open from waiting on a FIFO with no writer; O_NOFOLLOW makes a final symbolic
  // link fail with ELOOP.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    if (missing != nullptr) *missing = errno == ENOENT;
    if (errno == ELOOP && !follow_links) return Failf("open {}: not a regular file (a symbolic link)", path);
    return Failf("open {}: {}", path, std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Failf("open {}: not a regular file", path);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Failf("read {}: {}", path, std::strerror(e));
    }
    if (n == 0) break;
    // Checked before appending, on the running total: with max_bytes 4096, a 4097-byte file fails
    // on the read that brings the total to 4097.
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      ::close(fd);
      return Failf("read {}: file is larger than {} bytes", path, max_bytes);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {
std::atomic<void (*)()> g_broken_pipe_hook{nullptr};
}  // namespace

void SetBrokenPipeHook(void (*hook)()) { g_broken_pipe_hook.store(hook); }

void NoteBrokenPipe() {
  if (auto* hook = g_broken_pipe_hook.load()) hook();
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) NoteBrokenPipe();
      return;
    }
    // A short write returns fewer bytes; the loop goes on with the rest.
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace vbq
