#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace tunnelcore::fakedns {

// A least-recently-used map of fixed capacity. Not thread-safe: its owner locks.
template <typename K, typename V>
class LruCache {
 public:
  explicit LruCache(std::size_t capacity) : capacity_(capacity) {}

  // The value, marked as recently used.
  std::optional<V> Get(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }
  bool Contains(const K& key) const { return index_.contains(key); }

  // Adds or replaces; the least recently used entry gives way when full.
  void Add(const K& key, V value) {
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    if (capacity_ == 0) return;
    if (order_.size() >= capacity_) RemoveOldest();
    order_.emplace_front(key, std::move(value));
    index_[key] = order_.begin();
  }

  // Takes out the least recently used entry.
  std::optional<std::pair<K, V>> RemoveOldest() {
    if (order_.empty()) return std::nullopt;
    auto last = std::move(order_.back());
    index_.erase(last.first);
    order_.pop_back();
    return last;
  }

  std::size_t Size() const { return order_.size(); }
  std::size_t Capacity() const { return capacity_; }

 private:
  using Entry = std::pair<K, V>;
  std::size_t capacity_;
  std::list<Entry> order_;  // most recent first
  std::unordered_map<K, typename std::list<Entry>::iterator> index_;
};

}  // namespace tunnelcore::fakedns
