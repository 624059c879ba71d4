#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include "api/signaling.h"
#include "api/transient_data.h"
#include "async/events/events.h"
#include "async/loops.h"
#include "async/run_on.h"
#include "async/task_group.h"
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

// RoomHub is what a room needs of the hub that owns it. A room holds it by
// a weak reference: once the hub is gone, a room's late callbacks find
// nothing to call.
class RoomHub {
 public:
  virtual ~RoomHub() = default;
  // RemoveRoom forgets the room (when it closes). Any loop.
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
  // takes them one at a time and has the room apply them on the room's
  // loop (see Room::Apply). It waits while the hub's queue is full, so no
  // accepted request is lost; it fails only when the hub is stopping.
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
//
// A room belongs to its loop (the executor it was created with; a strand
// only where that is an io_context with several threads): its member
// tables, the kept participants list and the request times are touched
// there only, without a lock. Other loops reach it through Join, Leave,
// Contains, Apply and Call, which run the work on the room's loop (at once
// when the caller is already there). What other loops read synchronously
// (properties, who is in the call, the room session data) are immutable
// snapshots that the loop swaps whole. Bus messages for the room are handled
// one at a time by the room's task.
class Room : public std::enable_shared_from_this<Room>, public events::AsyncEventListener {
 public:
  static constexpr size_t kQueueSize = 64;
  static constexpr std::chrono::seconds kPingInterval{10};
  static constexpr std::chrono::seconds kClusterTimeout{1};

  // NewRoom registers the room for its backend room subject and starts its
  // tasks on executor through the hub's task group. The room's context is
  // a child of ctx (the hub's), which also gives the logger.
  static Result<std::shared_ptr<Room>> NewRoom(boost::asio::any_io_executor executor, const Context& ctx,
                                               std::string id, api::RawJson properties, std::weak_ptr<RoomHub> hub,
                                               std::shared_ptr<events::AsyncEvents> events,
                                               backend::BackendPtr backend,
                                               std::chrono::steady_clock::duration pingInterval = kPingInterval);
  ~Room() override;

  // Any loop.
  const std::string& Id() const { return id_; }
  const boost::asio::any_io_executor& Executor() const { return executor_; }
  api::RawJson Properties() const;
  const backend::BackendPtr& Backend() const { return backend_; }
  std::shared_ptr<nats::MessageQueue> AsyncChannel() const override { return queue_; }
  bool IsEqual(const Room& other) const;
  const std::shared_ptr<api::TransientData>& TransientData() const { return transientData_; }
  bool IsClosed() const { return closer_.IsClosed(); }
  bool IsSessionInCall(const Session& session) const;
  // The "userid" the backend gave for the session in this room.
  std::optional<std::string> GetRoomSessionData(const Session& session) const;
  // The internal and virtual members (what other servers of the cluster
  // ask for); their in-call values and features are read from the
  // sessions, which publish them for any loop.
  struct InternalMembers {
    std::vector<SessionPtr> internal;
    std::vector<SessionPtr> virtuals;
  };
  std::shared_ptr<const InternalMembers> GetInternalMembers() const { return internalMembers_.load(); }

  // Dispatch runs fn on the room's loop: at once when called there, posted
  // otherwise.
  void Dispatch(std::function<void(Room&)> fn);
  // Call runs fn on the room's loop and resumes the caller on its own
  // executor with the result.
  template <typename F>
  boost::asio::awaitable<std::invoke_result_t<F, Room&>> Call(F fn);

  // Join adds the session on the room's loop (AddSession); false when the
  // room closed meanwhile.
  boost::asio::awaitable<bool> Join(SessionPtr session, api::RawJson roomSessionData);
  // Leave removes the session on the room's loop (RemoveSession).
  void Leave(SessionPtr session);
  // Contains asks the room's loop whether the session is a member.
  boost::asio::awaitable<bool> Contains(SessionPtr session);
  // Apply has the room's loop apply a backend request that the hub took
  // from its queue (ApplyBackendRoomRequest).
  void Apply(std::shared_ptr<const BackendServerRoomRequest> request);
  void NotifySessionResumed(const SessionPtr& session);
  void NotifySessionChanged(const SessionPtr& session, uint32_t changeFlags);

  // Transient data changes go over the bus to every server with the room.
  Status SetTransientData(const std::string& key, const boost::json::value& value);
  Status SetTransientDataTTL(const std::string& key, const boost::json::value& value, std::chrono::nanoseconds ttl);
  Status RemoveTransientData(const std::string& key);

  // On the room's loop only.

  // AddSession adds (or replaces, for the same public id) a member. False
  // when the room is already closed: the caller must use a new room.
  bool AddSession(const SessionPtr& session, const api::RawJson& roomSessionData);
  // RemoveSession returns false when the room became empty and closed.
  bool RemoveSession(const SessionPtr& session);
  bool HasSession(const Session& session) const;
  std::vector<SessionPtr> Sessions() const;

  void UpdateProperties(const api::RawJson& properties);
  void PublishSessionJoined(const SessionPtr& session, const std::optional<std::string>& roomSessionUserId);
  void PublishSessionLeft(const SessionPtr& session);
  void PublishUsersInCallChanged(std::vector<api::StringMap> changed, std::vector<api::StringMap> users);
  void PublishUsersInCallChangedAll(int flags);
  void PublishUsersChanged(std::vector<api::StringMap> changed, std::vector<api::StringMap> users);

  // ApplyBackendRoomRequest handles the requests of type "update", "incall"
  // and "participants" (the hub closes the room for "delete").
  void ApplyBackendRoomRequest(const BackendServerRoomRequest& request);

  // Close ends the room and returns the sessions that were in it.
  std::vector<SessionPtr> Close();

  // Kept participants list (for tests).
  std::vector<api::StringMap> Users() const;

 private:
  using RoomSessionData = std::map<api::PublicSessionId, std::string>;  // public id → "userid"

  Room(boost::asio::any_io_executor executor, const Context& ctx, std::string id, api::RawJson properties,
       std::weak_ptr<RoomHub> hub, std::shared_ptr<events::AsyncEvents> events, backend::BackendPtr backend,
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
  void removeFromHub();

  bool addToCall(const Session& session);
  bool removeFromCall(const Session& session);
  void clearCall();
  // publishInCall swaps in a new snapshot of the call after a change.
  void publishInCall();
  void setRoomSessionData(const api::PublicSessionId& sid, std::optional<std::string> userId);
  // publishInternalMembers swaps in a new snapshot of the internal and
  // virtual members after a change.
  void publishInternalMembers();
  void deleteCallGauges();
  void deleteRoomGauges();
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
  boost::asio::awaitable<void> pingEndpoint(std::shared_ptr<RoomPing> ping, std::chrono::steady_clock::duration timeout,
                                            boost::urls::url url, std::vector<backend::BackendPingEntry> entries);
  boost::asio::awaitable<void> sendParticipants(SessionPtr session);
  Status publishTransient(BackendRoomTransientRequest request);

  const boost::asio::any_io_executor executor_;
  const std::shared_ptr<log::Logger> logger_;
  const std::string id_;
  const std::weak_ptr<RoomHub> hub_;
  const std::shared_ptr<events::AsyncEvents> events_;
  const backend::BackendPtr backend_;
  const std::chrono::steady_clock::duration pingInterval_;
  const std::shared_ptr<nats::MessageQueue> queue_;
  Closer closer_;
  const Context ctx_;
  const std::shared_ptr<api::TransientData> transientData_;
  bool registered_ = false;  // set once by NewRoom

  // Snapshots for other loops, swapped whole by the room's loop.
  std::atomic<std::shared_ptr<const api::RawJson>> properties_;
  std::atomic<std::shared_ptr<const std::set<api::PublicSessionId>>> inCallSnapshot_;
  std::atomic<std::shared_ptr<const RoomSessionData>> roomSessionData_;
  std::atomic<std::shared_ptr<const InternalMembers>> internalMembers_;

  // Owned by the room's loop.
  std::map<api::PublicSessionId, SessionPtr> sessions_;
  std::set<api::PublicSessionId> internalSessions_;
  std::set<api::PublicSessionId> virtualSessions_;
  std::set<api::PublicSessionId> inCallSessions_;
  bool inCallChanged_ = false;  // inCallSessions_ differs from the snapshot
  std::vector<api::StringMap> users_;
  std::map<std::string, int64_t> lastRoomRequests_;
  bool closed_ = false;  // no new members
};

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F, Room&>> Room::Call(F fn) {
  using R = std::invoke_result_t<F, Room&>;
  if (async::RunningOn(executor_)) co_return fn(*this);
  auto self = shared_from_this();
  co_return co_await async::SpawnAndWait(
      executor_, [](std::shared_ptr<Room> self, F fn) -> boost::asio::awaitable<R> { co_return fn(*self); }(
                     std::move(self), std::move(fn)));
}

}  // namespace signaling::server
