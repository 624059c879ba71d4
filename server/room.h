#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/value.hpp>

#include "async/task_group.h"
#include "api/signaling.h"
#include "api/transient_data.h"
#include "async/events/events.h"
#include "backend/backend.h"
#include "internal/closer.h"
#include "internal/context.h"
#include "server/backend_room_request.h"
#include "server/room_ping.h"
#include "server/session.h"

namespace signaling::server {

class Room;

// What another server of the cluster reports about its internal and
// virtual sessions of a room.
struct ClusterInternalSessions {
  struct Internal {
    int inCall = 0;
    std::vector<std::string> features;
  };
  std::string target;          // the server, for logs
  std::optional<Error> error;  // set when the server could not be asked
  std::map<api::PublicSessionId, Internal> internalSessions;
  std::map<api::PublicSessionId, int> virtualSessions;  // id → in-call value
};

// What another server of the cluster has as transient data of a room.
struct ClusterTransientData {
  std::string target;
  std::optional<Error> error;
  api::TransientDataEntries entries;
};

// RoomHub is what a room needs of the hub that owns it.
class RoomHub {
 public:
  virtual ~RoomHub() = default;
  // RemoveRoom forgets the room (when it closes).
  virtual void RemoveRoom(Room& room) = 0;
  virtual SessionPtr GetSessionByPublicId(const api::PublicSessionId& id) = 0;
  virtual std::chrono::steady_clock::duration BackendTimeout() const = 0;
  // The room-ping service; may be null.
  virtual std::shared_ptr<RoomPing> GetRoomPing() = 0;
  // The hub's task group: every task of a room is started through it, so
  // that stopping the hub cancels and awaits them.
  virtual async::TaskGroup& Tasks() = 0;
  // QueueBackendRoomRequest hands a backend request of type "update",
  // "delete", "incall" or "participants" to the hub's event loop, which
  // handles it one at a time (see Room::ApplyBackendRoomRequest). It waits
  // while the hub's queue is full, so no accepted request is lost; it fails
  // only when the hub is stopping.
  virtual boost::asio::awaitable<Status> QueueBackendRoomRequest(std::shared_ptr<Room> room,
                                                                 std::shared_ptr<BackendServerRoomRequest> request) = 0;

  // Cluster queries; both run all servers in parallel, bounded by ctx, and
  // return one result per server (none without a cluster).
  virtual bool HasClusterPeers() const { return false; }
  virtual boost::asio::awaitable<std::vector<ClusterInternalSessions>> GetClusterInternalSessions(
      Context ctx, std::string roomId, std::vector<std::string> backendUrls) {
    co_return std::vector<ClusterInternalSessions>{};
  }
  virtual boost::asio::awaitable<std::vector<ClusterTransientData>> GetClusterTransientData(Context ctx,
                                                                                           std::string roomId,
                                                                                           backend::BackendPtr backend) {
    co_return std::vector<ClusterTransientData>{};
  }
};

// IsInCall reads an in-call value: an integer with bit 1, true, or a
// floating-point number whose integer part has bit 1. Nothing for values of
// other types.
std::optional<bool> IsInCall(const boost::json::value& value);

// Room is one conversation of one backend as far as this server knows it.
// Its bus messages are handled one at a time on the room's strand; the
// member tables are guarded by a short lock.
class Room : public std::enable_shared_from_this<Room>, public events::AsyncEventListener {
 public:
  static constexpr size_t kQueueSize = 64;
  static constexpr std::chrono::seconds kPingInterval{10};
  static constexpr std::chrono::seconds kClusterTimeout{1};

  // NewRoom registers the room for its backend room subject and starts its
  // task on a strand of executor.
  static Result<std::shared_ptr<Room>> NewRoom(boost::asio::any_io_executor executor,
                                               std::shared_ptr<log::Logger> logger, std::string id,
                                               api::RawJson properties, RoomHub* hub,
                                               std::shared_ptr<events::AsyncEvents> events,
                                               backend::BackendPtr backend,
                                               std::chrono::steady_clock::duration pingInterval = kPingInterval);
  ~Room() override;

  const std::string& Id() const { return id_; }
  api::RawJson Properties() const;
  const backend::BackendPtr& Backend() const { return backend_; }
  std::shared_ptr<nats::MessageQueue> AsyncChannel() const override { return queue_; }
  bool IsEqual(const Room& other) const;
  const std::shared_ptr<api::TransientData>& TransientData() const { return transientData_; }
  bool IsClosed() const { return closer_.IsClosed(); }

  // AddSession adds (or replaces, for the same public id) a member. False
  // when the room is already closed: the caller must use a new room.
  bool AddSession(const SessionPtr& session, const api::RawJson& roomSessionData);
  // RemoveSession returns false when the room became empty and closed.
  bool RemoveSession(const SessionPtr& session);
  bool HasSession(const Session& session) const;
  bool IsSessionInCall(const Session& session) const;
  // The "userid" the backend gave for the session in this room.
  std::optional<std::string> GetRoomSessionData(const Session& session) const;
  std::vector<SessionPtr> Sessions() const;

  void UpdateProperties(const api::RawJson& properties);
  void PublishSessionJoined(const SessionPtr& session, const std::optional<std::string>& roomSessionUserId);
  void PublishSessionLeft(const SessionPtr& session);
  void PublishUsersInCallChanged(std::vector<api::StringMap> changed, std::vector<api::StringMap> users);
  void PublishUsersInCallChangedAll(int flags);
  void PublishUsersChanged(std::vector<api::StringMap> changed, std::vector<api::StringMap> users);
  void NotifySessionResumed(const SessionPtr& session);
  void NotifySessionChanged(const SessionPtr& session, uint32_t changeFlags);

  // ApplyBackendRoomRequest handles, on the hub's event loop, the requests
  // of type "update", "incall" and "participants" (the hub itself closes
  // the room for "delete").
  void ApplyBackendRoomRequest(const BackendServerRoomRequest& request);

  // Transient data changes go over the bus to every server with the room.
  Status SetTransientData(const std::string& key, const boost::json::value& value);
  Status SetTransientDataTTL(const std::string& key, const boost::json::value& value, std::chrono::nanoseconds ttl);
  Status RemoveTransientData(const std::string& key);

  // Close ends the room and returns the sessions that were in it.
  std::vector<SessionPtr> Close();

  // Kept participants list (for tests).
  std::vector<api::StringMap> Users() const;

 private:
  Room(boost::asio::any_io_executor executor, std::shared_ptr<log::Logger> logger, std::string id,
       api::RawJson properties, RoomHub* hub, std::shared_ptr<events::AsyncEvents> events, backend::BackendPtr backend,
       std::chrono::steady_clock::duration pingInterval);

  events::BackendRef backendRef() const;
  std::string backendId() const;
  void start();
  boost::asio::awaitable<void> receiveLoop();
  boost::asio::awaitable<void> pingLoop();
  boost::asio::awaitable<void> processMessage(nats::MessagePtr message);
  boost::asio::awaitable<void> queueBackendRoomRequest(std::shared_ptr<BackendServerRoomRequest> request);
  boost::asio::awaitable<void> processBackendRoomRequest(std::shared_ptr<BackendServerRoomRequest> request);
  void processSessionJoined(const events::AsyncRoomMessage& message);
  void spawn(std::function<boost::asio::awaitable<void>(std::shared_ptr<Room>)> fn);

  // Requires mu_ (write).
  bool addToCallLocked(const Session& session);
  bool removeFromCallLocked(const Session& session);
  void deleteCallGaugesLocked();
  void deleteRoomGaugesLocked();
  bool closeLocked();
  void finishClose();

  api::EventServerMessageSessionEntry sessionEntry(const Session& session,
                                                   const std::optional<std::string>& roomSessionUserId) const;
  void publishToRoom(api::ServerMessage message, const char* errorFormat);
  void publishFlags(const Session& session);
  void publishUsersChangedWithInternal();
  boost::asio::awaitable<std::vector<api::StringMap>> addInternalSessions(std::vector<api::StringMap> users);
  boost::asio::awaitable<void> publishParticipantsUpdate(std::vector<api::StringMap> changed,
                                                         std::vector<api::StringMap> users, const char* errorFormat,
                                                         bool keepUsers);
  boost::asio::awaitable<void> fetchInitialTransientData();
  void publishActiveSessions();
  Status publishTransient(BackendRoomTransientRequest request);

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::shared_ptr<log::Logger> logger_;
  std::string id_;
  RoomHub* hub_;
  std::shared_ptr<events::AsyncEvents> events_;
  backend::BackendPtr backend_;
  std::chrono::steady_clock::duration pingInterval_;
  std::shared_ptr<nats::MessageQueue> queue_;
  Closer closer_;
  Context ctx_;
  boost::asio::steady_timer pingTimer_;
  std::shared_ptr<api::TransientData> transientData_;

  mutable std::shared_mutex mu_;
  api::RawJson properties_;
  std::map<api::PublicSessionId, SessionPtr> sessions_;
  std::set<api::PublicSessionId> internalSessions_;
  std::set<api::PublicSessionId> virtualSessions_;
  std::map<api::PublicSessionId, SessionPtr> inCallSessions_;
  std::map<api::PublicSessionId, std::string> roomSessionData_;  // public id → "userid"
  std::vector<api::StringMap> users_;
  std::map<std::string, int64_t> lastRoomRequests_;
  bool closed_ = false;  // under mu_: no new members
  bool registered_ = false;
};

}  // namespace signaling::server
