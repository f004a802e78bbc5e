// Reading small files that outside settings or records name, and writing
// whole texts to descriptors.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vbq {

// The whole file, opened without blocking and read only when it is a
// regular file (a FIFO or a device in its place would otherwise hold the
// thread forever) and not longer than max_bytes. missing, when given, tells
// whether the file does not exist. Errors read "open <path>: <reason>" or
// "read <path>: <reason>". With follow_links false, a symbolic link in the
// path's last element is refused like any other file that is not regular.
Result<std::string> ReadSmallFile(const std::string& path, size_t max_bytes, bool* missing = nullptr,
                                  bool follow_links = true);

// Writes all of text to fd, going on after interrupted writes; a failed
// write ends it quietly (the callers write to the host's pipes, where there
// is nobody left to tell).
void WriteAll(int fd, std::string_view text);

// Called from any thread when a write to a standard stream or to the log
// finds the reading end closed: whoever read it is gone. The hook must be
// async-signal-safe and quick; nullptr removes it.
void SetBrokenPipeHook(void (*hook)());
// Runs the hook, if any; for writers of the standard streams.
void NoteBrokenPipe();

}  // namespace vbq
