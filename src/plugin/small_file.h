// Reading the developer modes' small files (plugin.json, standalone.txt,
// pid.txt, /proc entries) safely.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vbq::plugin {

// The whole file, opened without blocking and read only when it is a
// regular file (a FIFO in its place would otherwise hang the start) and
// not longer than max_bytes. missing, when given, tells whether the file
// does not exist. Errors read "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> ReadSmallFile(const std::string& path, size_t max_bytes, bool* missing = nullptr);

// s without leading and trailing white space.
std::string TrimSpace(std::string_view s);

}  // namespace vbq::plugin
