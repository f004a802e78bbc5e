// The program's allocation functions, so that heap profiles see C++
// allocations. Linked into the plugin executable only: tests and tools keep
// the standard ones.
#include <cstdlib>
#include <new>

#include "plugin/profiling_heap.h"

namespace {

using vbq::plugin::profiling::OnAlloc;
using vbq::plugin::profiling::OnFree;

// Inlined into every operator so that the stack seen by the sampler is
// always operator new, then its caller.
[[gnu::always_inline]] inline void* Allocate(size_t size, size_t align, bool nothrow) {
  if (size == 0) size = 1;
  for (;;) {
    void* p = nullptr;
    if (align <= alignof(std::max_align_t)) {
      p = std::malloc(size);
    } else if (posix_memalign(&p, align, size) != 0) {
      p = nullptr;
    }
    if (p != nullptr) {
      OnAlloc(p, size, 2);
      return p;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) {
      if (nothrow) return nullptr;
      throw std::bad_alloc();
    }
    if (nothrow) {
      try {
        handler();
      } catch (const std::bad_alloc&) {
        return nullptr;
      }
    } else {
      handler();
    }
  }
}

inline void Release(void* p) noexcept {
  OnFree(p);
  std::free(p);
}

constexpr size_t kDefaultAlign = alignof(std::max_align_t);

}  // namespace

void* operator new(size_t size) { return Allocate(size, kDefaultAlign, false); }
void* operator new[](size_t size) { return Allocate(size, kDefaultAlign, false); }
void* operator new(size_t size, const std::nothrow_t& /*tag*/) noexcept { return Allocate(size, kDefaultAlign, true); }
void* operator new[](size_t size, const std::nothrow_t& /*tag*/) noexcept {
  return Allocate(size, kDefaultAlign, true);
}
void* operator new(size_t size, std::align_val_t align) { return Allocate(size, static_cast<size_t>(align), false); }
void* operator new[](size_t size, std::align_val_t align) { return Allocate(size, static_cast<size_t>(align), false); }
void* operator new(size_t size, std::align_val_t align, const std::nothrow_t& /*tag*/) noexcept {
  return Allocate(size, static_cast<size_t>(align), true);
}
void* operator new[](size_t size, std::align_val_t align, const std::nothrow_t& /*tag*/) noexcept {
  return Allocate(size, static_cast<size_t>(align), true);
}

void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t /*size*/) noexcept { Release(p); }
void operator delete[](void* p, size_t /*size*/) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t& /*tag*/) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t& /*tag*/) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t /*align*/) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t /*align*/) noexcept { Release(p); }
void operator delete(void* p, size_t /*size*/, std::align_val_t /*align*/) noexcept { Release(p); }
void operator delete[](void* p, size_t /*size*/, std::align_val_t /*align*/) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t /*align*/, const std::nothrow_t& /*tag*/) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t /*align*/, const std::nothrow_t& /*tag*/) noexcept { Release(p); }
