#pragma once

#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace signaling::container {

// LruCache keeps up to size values by text key and drops the least recently
// used one when a new key would exceed the size. A size of 0 or less means
// unbounded. Safe for concurrent use.
template <typename V>
class LruCache {
 public:
  explicit LruCache(int size) : size_(size) {}

  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // Set stores the value; the key becomes the most recently used one.
  void Set(const std::string& key, V value) {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(key, std::move(value));
    // The index refers to the key kept in the list node (nodes never move).
    entries_.emplace(std::string_view(order_.front().first), order_.begin());
    if (size_ > 0 && entries_.size() > static_cast<size_t>(size_)) {
      removeOldestLocked();
    }
  }

  // Get returns the value of key and marks it as most recently used.
  std::optional<V> Get(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  void Remove(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    auto node = it->second;
    entries_.erase(it);
    order_.erase(node);
  }

  void RemoveOldest() {
    std::lock_guard lock(mu_);
    removeOldestLocked();
  }

  int Len() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(entries_.size());
  }

 private:
  using Entry = std::pair<std::string, V>;

  void removeOldestLocked() {
    if (order_.empty()) return;
    entries_.erase(std::string_view(order_.back().first));
    order_.pop_back();
  }

  const int size_;
  mutable std::mutex mu_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string_view, typename std::list<Entry>::iterator> entries_;
};

}  // namespace signaling::container
