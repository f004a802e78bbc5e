// A concurrent table of per-key objects (locks, cached entries), created on
// first use and kept for the table's lifetime, so a reference to one stays
// valid without holding any table lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vbq::instance {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Spreads keys over shards; the high bits of a multiplicative mix are used
// because the shard maps consume the low ones.
inline size_t ShardOf(size_t hash, size_t shards) {
  return static_cast<size_t>((static_cast<uint64_t>(hash) * 0x9E3779B97F4A7C15ULL) >> 32) % shards;
}

// Thread-safe: Get may be called concurrently. The table does not lock the
// slots themselves.
template <typename T>
class KeyedSlots {
 public:
  // The slot of key, default-constructed on first use. Lookups of existing
  // slots take only a shared lock and allocate nothing.
  T& Get(std::string_view key) {
    Shard& shard = shards_[ShardOf(StringHash{}(key), kShards)];
    {
      std::shared_lock lock(shard.mu);
      if (auto it = shard.slots.find(key); it != shard.slots.end()) return *it->second;
    }
    std::unique_lock lock(shard.mu);
    auto it = shard.slots.find(key);
    if (it == shard.slots.end()) it = shard.slots.emplace(std::string(key), std::make_unique<T>()).first;
    return *it->second;
  }

 private:
  static constexpr size_t kShards = 16;
  // Own cache lines: requests for different keys do not share a lock word.
  struct alignas(64) Shard {
    std::shared_mutex mu;  // guards slots (the map, not the pointed-to T)
    std::unordered_map<std::string, std::unique_ptr<T>, StringHash, std::equal_to<>> slots;
  };
  std::array<Shard, kShards> shards_;
};

}  // namespace vbq::instance
