// What the profiling endpoint needs to know of one TCP connection beyond
// what its HTTP library tells: how many bytes have come in on it.
#pragma once

#include <cstdint>
#include <optional>

namespace vbq::plugin::profiling {

// Bytes received on the connected TCP socket fd so far (the kernel's
// count, read or not); nullopt when unknown.
std::optional<uint64_t> BytesReceived(int fd);

}  // namespace vbq::plugin::profiling
