#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "async/task_group.h"
#include "server/room_sessions.h"

namespace signaling::server {

// RoomSessionPeer is another server of the cluster that can look up a room
// session id (the gRPC client of that server).
class RoomSessionPeer {
 public:
  virtual ~RoomSessionPeer() = default;
  virtual std::string Target() const = 0;
  // LookupSessionId returns the public id of the session that has the room
  // session id on that server, or empty. With a disconnect reason the
  // holding server closes that session.
  virtual boost::asio::awaitable<Result<std::string>> LookupSessionId(Context ctx, std::string roomSessionId,
                                                                      std::string disconnectReason) = 0;
};

// BuiltinRoomSessions keeps the room session ids of the local sessions and
// asks the other servers of the cluster for the rest. The tables' lock
// covers look-ups and updates only. A cluster lookup asks all servers in
// parallel, as a task of the owner's group: stopping the owner cancels it,
// and a server whose lookup fails (or throws) does not keep the caller
// waiting.
class BuiltinRoomSessions : public RoomSessions {
 public:
  // peers returns the current other servers; may be empty (no cluster).
  using PeersFunc = std::function<std::vector<std::shared_ptr<RoomSessionPeer>>()>;

  explicit BuiltinRoomSessions(std::shared_ptr<async::TaskGroup> tasks, PeersFunc peers = {});

  Status SetRoomSession(const Session& session, const api::RoomSessionId& roomSessionId) override;
  void DeleteRoomSession(const Session& session) override;
  Result<api::PublicSessionId> GetSessionId(const api::RoomSessionId& roomSessionId) const override;
  boost::asio::awaitable<Result<api::PublicSessionId>> LookupSessionId(Context ctx, api::RoomSessionId roomSessionId,
                                                                       std::string disconnectReason) override;

 private:
  const std::shared_ptr<async::TaskGroup> tasks_;
  const PeersFunc peers_;
  mutable std::shared_mutex mu_;
  std::map<api::PublicSessionId, api::RoomSessionId> sessionIdToRoomSession_;
  std::map<api::RoomSessionId, api::PublicSessionId> roomSessionToSessionId_;
};

}  // namespace signaling::server
