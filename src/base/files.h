// Reading small files that outside settings or records name.
#pragma once

#include <cstddef>
#include <string>

#include "base/result.h"

namespace vbq {

// The whole file, opened without blocking and read only when it is a
// regular file (a FIFO or a device in its place would otherwise hold the
// thread forever) and not longer than max_bytes. missing, when given, tells
// whether the file does not exist. Errors read "open <path>: <reason>" or
// "read <path>: <reason>".
Result<std::string> ReadSmallFile(const std::string& path, size_t max_bytes, bool* missing = nullptr);

}  // namespace vbq
