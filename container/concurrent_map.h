#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace signaling::container {

// ConcurrentMap is a map guarded by a reader/writer lock.
template <typename K, typename V, typename Hash = std::hash<K>>
class ConcurrentMap {
 public:
  ConcurrentMap() = default;
  ConcurrentMap(const ConcurrentMap&) = delete;
  ConcurrentMap& operator=(const ConcurrentMap&) = delete;

  void Set(const K& key, V value) {
    std::unique_lock lock(mu_);
    map_.insert_or_assign(key, std::move(value));
  }

  // Get returns a copy of the value, or nothing when the key is missing.
  std::optional<V> Get(const K& key) const {
    std::shared_lock lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }

  void Del(const K& key) {
    std::unique_lock lock(mu_);
    map_.erase(key);
  }

  int Len() const {
    std::shared_lock lock(mu_);
    return static_cast<int>(map_.size());
  }

  void Clear() {
    std::unique_lock lock(mu_);
    map_.clear();
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<K, V, Hash> map_;
};

}  // namespace signaling::container
