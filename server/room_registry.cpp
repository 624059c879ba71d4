/*
 * Keeps the rooms in one mutex-guarded map from a backend-and-room key to a shared pointer, so a
 * room that was handed out outlives its entry. GetOrCreate runs the factory between two short
 * locked sections. Remove and TakeAll only drop entries; they do not close the rooms.
 */
#include "server/room_registry.h"

#include "server/room.h"

namespace signaling::server {

std::string RoomRegistry::Key(std::string_view roomId, const backend::BackendPtr& backend) {
  // Without a backend the first part is empty: room1 gives |room1, and with backend1 it gives
  // backend1|room1.
  std::string key = backend ? backend->Id() : std::string();
  key += '|';
  key += roomId;
  return key;
}

RoomRegistry::RoomPtr RoomRegistry::Get(std::string_view roomId, const backend::BackendPtr& backend) const {
  if (roomId.empty()) return nullptr;
  std::string key = Key(roomId, backend);
  MutexLock lock(mu_);
  auto it = rooms_.find(key);
  return it == rooms_.end() ? nullptr : it->second;
}

Result<RoomRegistry::RoomPtr> RoomRegistry::GetOrCreate(std::string_view roomId, const backend::BackendPtr& backend,
                                                        const Factory& factory, bool* created) {
  *created = false;
  std::string key = Key(roomId, backend);
  {
    MutexLock lock(mu_);
    // A closed room that is still listed counts as absent.
    if (auto it = rooms_.find(key); it != rooms_.end() && !it->second->IsClosed()) return it->second;
  }
  auto room = factory();
  if (!room.ok()) return room.error();
  MutexLock lock(mu_);
  // Assignment rather than insertion, because a closed room's entry may still sit under this key.
  rooms_[key] = *room;
  *created = true;
  return *room;
}

bool RoomRegistry::Remove(const Room& room) {
  std::string key = Key(room.Id(), room.Backend());
  MutexLock lock(mu_);
  auto it = rooms_.find(key);
  // Compares identity, not just the key: a closed room removed late must not take its successor's
  // entry with it.
  if (it == rooms_.end() || it->second.get() != &room) return false;
  rooms_.erase(it);
  return true;
}

std::vector<RoomRegistry::RoomPtr> RoomRegistry::All() const {
  MutexLock lock(mu_);
  std::vector<RoomPtr> out;
  out.reserve(rooms_.size());
  for (const auto& [k, r] : rooms_) out.push_back(r);
  return out;
}

size_t RoomRegistry::Size() const {
  MutexLock lock(mu_);
  return rooms_.size();
}

std::vector<RoomRegistry::RoomPtr> RoomRegistry::TakeAll() {
  MutexLock lock(mu_);
  std::vector<RoomPtr> out;
  for (auto& [k, r] : rooms_) out.push_back(std::move(r));
  // The loop left null pointers in the map, so it is emptied under the same lock.
  rooms_.clear();
  return out;
}

}  // namespace signaling::server
