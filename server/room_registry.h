#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/backend.h"
#include "internal/error.h"
#include "internal/mutex.h"

namespace signaling::server {

class Room;

// RoomRegistry is the table of the server's rooms by backend and id.
// Shared by the loops: the lock covers look-ups and updates only. A room is
// created outside it, on the loop that owns the room's key, so that two
// creations of one room never overlap.
class RoomRegistry {
 public:
  using RoomPtr = std::shared_ptr<Room>;
  using Factory = std::function<Result<RoomPtr>()>;

  // Key is the table key of a room: the backend's id and the room's id.
  static std::string Key(std::string_view roomId, const backend::BackendPtr& backend);

  RoomPtr Get(std::string_view roomId, const backend::BackendPtr& backend) const;
  // GetOrCreate returns the open room with that id, or registers the one
  // the factory makes (created is then true). Call it on the loop that owns
  // the room's key.
  Result<RoomPtr> GetOrCreate(std::string_view roomId, const backend::BackendPtr& backend, const Factory& factory,
                              bool* created);
  // Remove forgets the room; true when it was the registered one.
  bool Remove(const Room& room);
  std::vector<RoomPtr> All() const;
  size_t Size() const;
  // TakeAll empties the table and returns what it held.
  std::vector<RoomPtr> TakeAll();

 private:
  mutable Mutex mu_;
  std::map<std::string, RoomPtr, std::less<>> rooms_ GUARDED_BY(mu_);
};

}  // namespace signaling::server
