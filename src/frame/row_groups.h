// Internal to the frame library: grouping the rows of a frame by a
// fingerprint of some of their values, without a heap object per row.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace vbq::frame {

inline constexpr uint64_t kHashSeed = 0x243F6A8885A308D3ULL;

inline uint64_t HashMix(uint64_t h, uint64_t v) {
  h ^= v;
  h *= 0x9E3779B97F4A7C15ULL;
  return h ^ (h >> 29);
}

// The length goes in first so that neighbouring values cannot run together.
inline uint64_t HashBytes(uint64_t h, const char* p, size_t n) {
  h = HashMix(h, n);
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = HashMix(h, w);
  }
  if (n > 0) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = HashMix(h, w);
  }
  return h;
}

inline uint64_t HashFinish(uint64_t h) {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  return h ^ (h >> 33);
}

// Fingerprint → group id, open addressing. Equal fingerprints are told
// apart by the caller's equality test, so collisions never merge groups.
class RowGroupTable {
 public:
  RowGroupTable() : slots_(64) {}

  // The id of the group same() accepts among those with fingerprint h, or
  // next_id, recorded as a new group.
  template <typename Same>
  uint32_t FindOrAdd(uint64_t h, uint32_t next_id, Same&& same) {
    size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.id == kEmpty) {
        s.hash = h;
        s.id = next_id;
        if (++size_ * 2 > slots_.size()) Grow();
        return next_id;
      }
      if (s.hash == h && same(s.id)) return s.id;
    }
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    uint64_t hash = 0;
    uint32_t id = kEmpty;
  };
  void Grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.id == kEmpty) continue;
      size_t i = s.hash & mask;
      while (slots_[i].id != kEmpty) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }
  std::vector<Slot> slots_;
  size_t size_ = 0;
};

// Row indices ordered by group, rows of a group in their original order.
struct RowGroups {
  std::vector<uint32_t> order;
  std::vector<uint32_t> starts;  // groups + 1 entries
  const uint32_t* Rows(size_t g) const { return order.data() + starts[g]; }
  size_t Count(size_t g) const { return starts[g + 1] - starts[g]; }
};

inline RowGroups GroupRows(const std::vector<uint32_t>& row_group, size_t groups) {
  RowGroups out;
  out.starts.assign(groups + 1, 0);
  for (uint32_t g : row_group) ++out.starts[g + 1];
  for (size_t g = 0; g < groups; ++g) out.starts[g + 1] += out.starts[g];
  out.order.resize(row_group.size());
  std::vector<uint32_t> next(out.starts.begin(), out.starts.end() - 1);
  for (size_t i = 0; i < row_group.size(); ++i) out.order[next[row_group[i]]++] = static_cast<uint32_t>(i);
  return out;
}

}  // namespace vbq::frame
