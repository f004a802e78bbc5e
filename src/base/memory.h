// Large result buffers (columns, frames, Arrow files) are written once into
// memory fresh from the kernel. With 4 KiB pages every 4 KiB of them costs
// a page fault; backed by 2 MiB pages they cost one fault per 2 MiB, which
// halves the time of a first write.
#pragma once

#include <cstddef>

namespace vbq {

// Below this a buffer is left to the default page size.
inline constexpr size_t kHugePageAdviceBytes = size_t{4} << 20;

// Asks that the 2 MiB pages lying wholly inside [p, p + bytes) be backed by
// huge pages when the system allows it on request. Call it on a freshly
// reserved buffer before writing it; a no-op below kHugePageAdviceBytes.
void AdviseHugePages(const void* p, size_t bytes);

// The same for a container's whole capacity (std::vector, std::string).
template <typename C>
void AdviseHugeCapacity(const C& c) {
  AdviseHugePages(c.data(), c.capacity() * sizeof(*c.data()));
}

}  // namespace vbq
