/*
 * Writes whole lines to stdout or stderr under one process-wide mutex, adding a missing newline
 * and flushing each one. LinePrinter buffers byte chunks and sends each complete line to stderr
 * with its prefix; a trailing partial line waits for Flush.
 */
#include "output.h"

#include <cstdio>
#include <mutex>

namespace hostsim {
namespace {

std::mutex& OutputMutex() {
  static std::mutex m;
  return m;
}

void WriteLine(FILE* f, std::string_view text) {
  std::lock_guard lock(OutputMutex());
  std::fwrite(text.data(), 1, text.size(), f);
  if (text.empty() || text.back() != '\n') std::fputc('\n', f);
  std::fflush(f);
}

}  // namespace

void Say(std::string_view text) { WriteLine(stdout, text); }
void Note(std::string_view text) { WriteLine(stderr, text); }

void LinePrinter::Feed(std::string_view bytes) {
  pending_.append(bytes);
  size_t start = 0;
  for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line(prefix_);
    line.append(pending_, start, nl - start);
    Note(line);
  }
  // Keeps only the unterminated tail, so a line split across two Feed calls prints once and whole.
  pending_.erase(0, start);
}

void LinePrinter::Flush() {
  if (pending_.empty()) return;
  std::string line(prefix_);
  line += pending_;
  pending_.clear();
  Note(line);
}

}  // namespace hostsim
