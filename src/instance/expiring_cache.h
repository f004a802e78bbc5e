// A concurrent cache whose entries expire after a lifetime that restarts on
// every use, with an eviction action for entries that are removed.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "instance/keyed_slots.h"
#include "instance/time_source.h"

namespace vbq::instance {

// Thread-safe: every method may be called concurrently. Use's callback runs
// under a shard's shared lock, so it may only read the value.
template <typename V>
class ExpiringCache {
 public:
  using EvictFunc = std::function<void(const std::string& key, V& value)>;

  ExpiringCache(std::shared_ptr<TimeSource> time, Clock::duration lifetime, EvictFunc on_evicted)
      : time_(std::move(time)), lifetime_(lifetime), on_evicted_(std::move(on_evicted)) {}

  // Calls use(value) for key's live entry (one past its lifetime counts as
  // absent) under a shared lock; when use returns true the entry's lifetime
  // restarts. Returns what use returned, false when there is no live entry.
  // Restarting in place (rather than storing the value again) cannot put
  // back a value that a concurrent rebuild has just replaced.
  template <typename Fn>
  bool Use(std::string_view key, Fn&& use) {
    Shard& shard = ShardFor(key);
    std::shared_lock lock(shard.mu);
    auto it = shard.entries.find(key);
    if (it == shard.entries.end()) return false;
    Entry& e = *it->second;
    const Clock::time_point now = time_->Now();
    if (Expired(e, now)) return false;
    if (!use(static_cast<const V&>(e.value))) return false;
    e.expires.store((now + lifetime_).time_since_epoch().count(), std::memory_order_relaxed);
    return true;
  }

  // Stores value with the full lifetime, replacing any entry without the
  // eviction action.
  void Set(std::string key, V value) {
    auto entry = std::make_unique<Entry>(std::move(value), (time_->Now() + lifetime_).time_since_epoch().count());
    Shard& shard = ShardFor(key);
    std::unique_ptr<Entry> old;  // destroyed outside the lock
    std::unique_lock lock(shard.mu);
    auto it = shard.entries.try_emplace(std::move(key)).first;
    old = std::exchange(it->second, std::move(entry));
  }

  // Removes key's entry, live or expired, and runs the eviction action for
  // it (outside the cache's locks).
  void Delete(std::string_view key) {
    Shard& shard = ShardFor(key);
    typename Map::node_type node;
    {
      std::unique_lock lock(shard.mu);
      auto it = shard.entries.find(key);
      if (it == shard.entries.end()) return;
      node = shard.entries.extract(it);
    }
    on_evicted_(node.key(), node.mapped()->value);
  }

  // Removes every entry past its lifetime, running the eviction action for
  // each.
  void DeleteExpired() {
    const Clock::time_point now = time_->Now();
    for (Shard& shard : shards_) {
      std::vector<typename Map::node_type> expired;
      {
        std::unique_lock lock(shard.mu);
        for (auto it = shard.entries.begin(); it != shard.entries.end();) {
          auto next = std::next(it);
          if (Expired(*it->second, now)) expired.push_back(shard.entries.extract(it));
          it = next;
        }
      }
      for (auto& node : expired) on_evicted_(node.key(), node.mapped()->value);
    }
  }

 private:
  struct Entry {
    Entry(V v, Clock::rep exp) : value(std::move(v)), expires(exp) {}
    V value;                          // constant after construction
    std::atomic<Clock::rep> expires;  // restarted under the shared lock
  };
  using Map = std::unordered_map<std::string, std::unique_ptr<Entry>, StringHash, std::equal_to<>>;
  static constexpr size_t kShards = 16;
  struct alignas(64) Shard {
    std::shared_mutex mu;  // guards entries (the map; Entry::expires is atomic)
    Map entries;
  };

  static bool Expired(const Entry& e, Clock::time_point now) {
    return now.time_since_epoch().count() > e.expires.load(std::memory_order_relaxed);
  }
  Shard& ShardFor(std::string_view key) { return shards_[ShardOf(StringHash{}(key), kShards)]; }

  // Constant after construction, but for the shards' contents.
  std::shared_ptr<TimeSource> time_;
  Clock::duration lifetime_;
  EvictFunc on_evicted_;
  std::array<Shard, kShards> shards_;  // each guarded by its own mu
};

}  // namespace vbq::instance
