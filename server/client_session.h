#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "api/signaling.h"
#include "async/events/events.h"
#include "backend/backend.h"
#include "client/client.h"
#include "container/ring_deque.h"
#include "internal/context.h"
#include "internal/mutex.h"
#include "proto/session.pb.h"
#include "server/client_filter.h"
#include "server/session.h"

namespace signaling::server {

class Hub;
class HubClient;
class Room;

inline constexpr std::string_view kPermissionHideDisplayNames = "hide-displaynames";
inline constexpr std::string_view kPermissionControl = "control";
inline constexpr std::string_view kPermissionTransientData = "transient-data";

// ClientSession is the server-side state of one authenticated participant.
// It outlives its connection: while detached it queues what it cannot
// deliver and hands it over when the client resumes.
class ClientSession : public Session,
                      public events::AsyncEventListener,
                      public std::enable_shared_from_this<ClientSession> {
 public:
  static constexpr size_t kQueueSize = 64;
  static constexpr size_t kWarnPendingMessagesCount = 32;
  // A detached session keeps at most this much for its client's resume, the
  // same as a connection's outgoing queue; past it the session ends early,
  // as if it had expired, and the client starts over with a new hello.
  static constexpr size_t kMaxPendingMessages = 1024;
  static constexpr size_t kMaxPendingBytes = 4 << 20;

  struct Params {
    Hub* hub = nullptr;
    std::shared_ptr<events::AsyncEvents> events;
    std::shared_ptr<log::Logger> logger;
    // The session's context ends with this one (the hub's).
    Context parent = Context::Background();
    boost::asio::any_io_executor executor;
    api::PrivateSessionId privateId;
    api::PublicSessionId publicId;
    ::session::SessionIdData data;
    backend::BackendPtr backend;
    std::string backendUrl;
    api::ClientType clientType;
    std::vector<std::string> features;
    std::string userId;
    api::RawJson userData;
  };

  // Create subscribes the session to its bus subjects and has their
  // messages handled on the session's loop as they arrive (no task of its
  // own waits for them).
  static Result<std::shared_ptr<ClientSession>> Create(Params params);
  ~ClientSession() override;

  // Session.
  const api::PublicSessionId& PublicId() const override { return publicId_; }
  api::ClientType ClientType() const override { return clientType_; }
  std::string UserId() const override;
  api::RawJson UserData() const override { return userData_; }
  std::string BackendUrl() const override { return backendUrl_; }
  backend::BackendPtr Backend() const override { return backend_; }
  bool HasPermission(std::string_view permission) const override;
  void LeaveRoom(bool notify) override;
  std::optional<int> GetInCall() const override { return inCall_.load(); }
  std::vector<std::string> GetFeatures() const override { return features_; }
  api::RoomSessionId RoomSessionId() const override;
  bool SendMessage(std::shared_ptr<const api::ServerMessage> message) override;

  // AsyncEventListener.
  std::shared_ptr<nats::MessageQueue> AsyncChannel() const override { return queue_; }

  const api::PrivateSessionId& PrivateId() const { return privateId_; }
  const ::session::SessionIdData& Data() const { return data_; }
  const std::string& AuthUserId() const { return userId_; }
  bool HasFeature(std::string_view feature) const;
  const Context& GetContext() const { return ctx_; }
  events::BackendRef BackendRef() const;

  bool SetInCall(int inCall);
  void SetPermissions(const std::vector<api::Permission>& permissions);

  // Room membership.
  std::shared_ptr<Room> GetRoom() const { return room_.load(); }
  bool IsInRoom(std::string_view roomId) const;
  void SetRoom(std::shared_ptr<Room> room, int64_t joinTimeNanos);
  int64_t RoomJoinTime() const { return roomJoinTime_.load(); }
  Status SubscribeRoomEvents(const std::string& roomId, const api::RoomSessionId& roomSessionId);
  Status UpdateRoomSessionId(const api::RoomSessionId& roomSessionId);
  // LeaveRoomWithMessage leaves the current room and returns it.
  std::shared_ptr<Room> LeaveRoomAndNotify(bool notify);

  // Connections.
  std::shared_ptr<HubClient> GetClient() const;
  // SetClient makes a connection the session's one (from any loop) and
  // returns the previous one. The first connection gets deliveries at once;
  // a resuming one from NotifySessionResumed on.
  std::shared_ptr<HubClient> SetClient(std::shared_ptr<HubClient> client);
  void ClearClient(const HubClient* client);
  // NotifySessionResumed hands a resumed connection what was kept while
  // detached, before anything newer, and tells the room.
  void NotifySessionResumed(const std::shared_ptr<HubClient>& client);
  // TakeUnsent puts messages that a connection could not write back in
  // front of the pending queue.
  void TakeUnsent(std::vector<client::OutgoingMessagePtr> messages);

  // SendMessage may be called from any loop: the session's own loop filters
  // the message and hands it to the connection or keeps it for a resume.
  bool SendMessage(const api::ServerMessage& message);
  // The loop (or strand) that owns the session's state.
  const boost::asio::any_io_executor& Executor() const { return strand_; }
  void SendError(const api::Error& error);

  // Close removes the session from the hub and ends it.
  void Close();
  bool IsClosed() const { return closed_.load(); }

  size_t PendingCount() const { return pendingCount_.load(std::memory_order_relaxed); }
  // What the backend's session limit counts.
  const backend::BackendSession& AsBackendSession() const { return backendSession_; }

 private:
  struct Pending {
    client::OutgoingMessagePtr message;
    bool chatRefresh = false;
    bool participantsUpdate = false;
  };
  class BackendSessionView : public backend::BackendSession {
   public:
    explicit BackendSessionView(const ClientSession& s) : s_(s) {}
    std::string ClientType() const override { return s_.clientType_; }
    std::string PublicId() const override { return s_.publicId_; }

   private:
    const ClientSession& s_;
  };

  explicit ClientSession(Params params);
  // onAsyncMessage handles a bus message on the session's loop, unless the
  // session or the hub is ending.
  void onAsyncMessage(const nats::Message& message);
  void processAsyncMessage(const nats::Message& message);
  bool filterAsyncMessage(const events::AsyncMessage& message);
  bool sendFiltered(const api::ServerMessage& message);
  bool sendEncoded(client::OutgoingMessagePtr encoded, const api::ServerMessage& message);
  // What the client filter needs to know of this session now.
  ClientFilter::Options filterOptions() const;
  // On the session's loop: runs fn there (at once when already on it).
  void onOwner(std::function<void(ClientSession&)> fn);
  void attach(const std::shared_ptr<HubClient>& client);
  void deliver(const api::ServerMessage& message);
  void queuePending(client::OutgoingMessagePtr message, const api::ServerMessage& original);
  // checkPending ends the session (on its loop) once the pending queue is
  // over its limits.
  void checkPending();
  void unsubscribeRoomEvents(bool notify);
  void notifyBackendLeft(std::string roomId, std::string roomSessionId);

  Hub* hub_;
  std::shared_ptr<events::AsyncEvents> events_;
  std::shared_ptr<log::Logger> logger_;
  boost::asio::any_io_executor strand_;
  Context ctx_;
  const api::PrivateSessionId privateId_;
  const api::PublicSessionId publicId_;
  const ::session::SessionIdData data_;
  const backend::BackendPtr backend_;
  const std::string backendUrl_;
  const api::ClientType clientType_;
  const std::vector<std::string> features_;
  const std::string userId_;
  const api::RawJson userData_;
  std::shared_ptr<nats::MessageQueue> queue_;
  BackendSessionView backendSession_{*this};

  std::atomic<int> inCall_{0};
  std::atomic<bool> closed_{false};
  std::atomic<std::shared_ptr<Room>> room_;
  std::atomic<int64_t> roomJoinTime_{0};

  mutable std::mutex permissionsMu_;
  std::optional<std::set<std::string>> permissions_;

  mutable std::shared_mutex roomSessionIdMu_;
  api::RoomSessionId roomSessionId_;
  std::string subscribedRoomId_;

  // The attached connection, as others look it up.
  mutable Mutex clientMu_;
  std::shared_ptr<HubClient> client_ GUARDED_BY(clientMu_);

  // Owned by the session's loop: the connection deliveries go to, and what
  // waits for the next one.
  std::shared_ptr<HubClient> attached_;
  // Empty almost always: holds no memory then.
  container::RingDeque<Pending> pending_;
  size_t pendingBytes_ = 0;
  std::atomic<size_t> pendingCount_{0};
  bool warnedPending_ = false;
  bool pendingOverflow_ = false;
  bool hasPendingChat_ = false;
  bool hasPendingParticipantsUpdate_ = false;
  bool resumeNotifiesRoom_ = true;
  std::atomic<bool> everAttached_{false};

  ClientFilter filter_;
};

}  // namespace signaling::server
