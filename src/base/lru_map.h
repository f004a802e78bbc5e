// A map that keeps at most a fixed number of entries: storing a new key
// past the bound drops the least recently used one. Not thread-safe (its
// owner locks); values that go are handed back, so that their destruction
// (closing connections, say) can happen outside the owner's lock.
//
//   LruMap<std::string, Client> clients(64);
//   if (Client* c = clients.Find(key)) ...;        // marks it used
//   auto gone = clients.Put(key, std::move(client));
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <utility>
#include <vector>

namespace vbq {

template <typename K, typename V>
class LruMap {
 public:
  explicit LruMap(size_t max_entries) : max_(max_entries < 1 ? 1 : max_entries) {}

  // The value under key, marked as most recently used; nullptr if absent.
  template <typename Q>
  V* Find(const Q& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }

  // Inserts or replaces; returns the values that left (a replaced one and
  // any dropped for the bound). keep, when given, names a key that is never
  // dropped for the bound.
  std::vector<V> Put(K key, V value, const K* keep = nullptr) {
    std::vector<V> gone;
    if (auto it = index_.find(key); it != index_.end()) {
      gone.push_back(std::exchange(it->second->second, std::move(value)));
      order_.splice(order_.begin(), order_, it->second);
      return gone;
    }
    order_.emplace_front(key, std::move(value));
    index_.emplace(std::move(key), order_.begin());
    for (auto last = std::prev(order_.end()); index_.size() > max_ && last != order_.begin();) {
      auto victim = last--;
      if (keep != nullptr && victim->first == *keep) continue;
      gone.push_back(std::move(victim->second));
      index_.erase(victim->first);
      order_.erase(victim);
    }
    return gone;
  }

  size_t size() const { return index_.size(); }
  size_t max_entries() const { return max_; }

  // Visits entries, most recently used first.
  template <typename Fn>
  void ForEach(Fn&& fn) const {
    for (const auto& [k, v] : order_) fn(k, v);
  }

  // Takes every value out.
  std::vector<V> Clear() {
    std::vector<V> gone;
    for (auto& [k, v] : order_) gone.push_back(std::move(v));
    order_.clear();
    index_.clear();
    return gone;
  }

 private:
  using Order = std::list<std::pair<K, V>>;
  size_t max_;
  Order order_;  // most recently used first
  std::map<K, typename Order::iterator, std::less<>> index_;
};

}  // namespace vbq
