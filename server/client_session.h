#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "api/signaling.h"
#include "async/events/events.h"
#include "async/task_group.h"
#include "backend/backend.h"
#include "client/client.h"
#include "container/ring_deque.h"
#include "internal/context.h"
#include "internal/mutex.h"
#include "session/session_id.h"
#include "server/client_filter.h"
#include "server/session.h"

namespace signaling::server {

class FederationClient;
class Hub;
class HubClient;
class Room;
class SessionMedia;
class VirtualSession;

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
    // The hub that owns the session. Held weakly: a session that outlives
    // its hub (a message or a task still holding it at exit) finds nothing
    // there instead of freed memory.
    std::weak_ptr<Hub> hub;
    // The hub's task group: a stopped group means the server is ending.
    std::shared_ptr<async::TaskGroup> tasks;
    std::shared_ptr<events::AsyncEvents> events;
    std::shared_ptr<log::Logger> logger;
    // The session's context ends with this one (the hub's).
    Context parent = Context::Background();
    boost::asio::any_io_executor executor;
    api::PrivateSessionId privateId;
    api::PublicSessionId publicId;
    ::signaling::session::SessionIdData data;
    backend::BackendPtr backend;
    std::string backendUrl;
    api::ClientType clientType;
    std::vector<std::string> features;
    std::string userId;
    api::RawJson userData;
    // Limit of media layer requests made for the session.
    std::chrono::nanoseconds mcuTimeout = std::chrono::seconds(10);
  };

  // Create subscribes the session to its bus subjects and has their
  // messages handled on the session's loop as they arrive (no task of its
  // own waits for them).
  static Result<std::shared_ptr<ClientSession>> Create(Params params);
  ~ClientSession() override;

  // The loop (or strand) that owns the session's state. Methods marked
  // "owner" below run there only (checked in debug builds); "any loop"
  // methods hop there themselves.
  const boost::asio::any_io_executor& Executor() const { return strand_; }
  // Dispatch runs fn on the session's loop: at once when the caller is
  // there already, posted otherwise (any loop).
  void Dispatch(std::function<void(ClientSession&)> fn);

  // Session. Identity, user data, backend and features never change, so
  // any loop may read them; so may UserId, RoomSessionId, GetInCall and
  // IsInRoom, which read what the session last published of its room
  // membership.
  const api::PublicSessionId& PublicId() const override { return publicId_; }
  api::ClientType ClientType() const override { return clientType_; }
  std::string UserId() const override;
  api::RawJson UserData() const override { return userData_; }
  std::string BackendUrl() const override { return backendUrl_; }
  backend::BackendPtr Backend() const override { return backend_; }
  // Owner.
  bool HasPermission(std::string_view permission) const override;
  // Any loop.
  void LeaveRoom(bool notify) override;
  std::optional<int> GetInCall() const override { return published_.load()->inCall; }
  std::vector<std::string> GetFeatures() const override { return features_; }
  api::RoomSessionId RoomSessionId() const override { return published_.load()->roomSessionId; }
  // Any loop: the room's word that the session is no longer in the call.
  void LeaveCall() override;
  // Any loop.
  bool SendMessage(std::shared_ptr<const api::ServerMessage> message) override;

  // AsyncEventListener.
  std::shared_ptr<nats::MessageQueue> AsyncChannel() const override { return queue_; }

  const api::PrivateSessionId& PrivateId() const { return privateId_; }
  const ::signaling::session::SessionIdData& Data() const { return data_; }
  const std::string& AuthUserId() const { return userId_; }
  bool HasFeature(std::string_view feature) const;
  const Context& GetContext() const { return ctx_; }
  events::BackendRef BackendRef() const;

  // Owner.
  bool SetInCall(int inCall);
  void SetPermissions(const std::vector<api::Permission>& permissions);

  // Room membership (owner, except IsInRoom).
  std::shared_ptr<Room> GetRoom() const;
  bool IsInRoom(std::string_view roomId) const;
  void SetRoom(std::shared_ptr<Room> room, int64_t joinTimeNanos);
  int64_t RoomJoinTime() const;
  Status SubscribeRoomEvents(const std::string& roomId, const api::RoomSessionId& roomSessionId);
  Status UpdateRoomSessionId(const api::RoomSessionId& roomSessionId);
  // LeaveRoomAndNotify leaves the current room and returns it.
  std::shared_ptr<Room> LeaveRoomAndNotify(bool notify);
  // LeaveClosedRoom (any loop) takes the session out of a room that closed
  // (the backend deleted it) and tells the client, unless the session has
  // moved on to another room meanwhile.
  void LeaveClosedRoom(std::shared_ptr<Room> room);

  // Connections (owner).
  std::shared_ptr<HubClient> GetClient() const;
  // SetClient makes a connection the session's one and returns the
  // previous one. The first connection gets deliveries at once; a resuming
  // one from NotifySessionResumed on.
  std::shared_ptr<HubClient> SetClient(std::shared_ptr<HubClient> client);
  // ClearClient detaches the connection if it is the attached one (any
  // connection for null); true when it was detached from an open session.
  bool ClearClient(const HubClient* client);
  // NotifySessionResumed hands a resumed connection what was kept while
  // detached, before anything newer, and tells the room.
  void NotifySessionResumed(const std::shared_ptr<HubClient>& client);
  // TakeUnsent (any loop) puts messages that a connection could not write
  // back in front of the pending queue.
  void TakeUnsent(std::vector<client::OutgoingMessagePtr> messages);

  // SendMessage may be called from any loop: the session's own loop filters
  // the message and hands it to the connection or keeps it for a resume.
  bool SendMessage(const api::ServerMessage& message);
  void SendError(const api::Error& error);

  // The relay into a room of another installation (any loop reads it).
  std::shared_ptr<FederationClient> GetFederationClient() const { return federation_.load(); }
  // SetFederationClient (owner) leaves the local room (telling the backend)
  // and makes the client the session's relay; a previous other one is
  // closed. None ends the federated room.
  void SetFederationClient(std::shared_ptr<FederationClient> client);
  // DetachFederationClient (owner) ends the federated room without closing
  // the client and returns it.
  std::shared_ptr<FederationClient> DetachFederationClient();
  // ClearFederationClient (owner) ends the federated room if the client is
  // the session's relay (the client closed).
  void ClearFederationClient(const FederationClient* client);

  // InRoom (any loop) tells whether the session is in a room.
  bool InRoom() const { return published_.load()->room != nullptr; }

  // Virtual sessions that this (internal) session carries (owner).
  void AddVirtualSession(std::shared_ptr<VirtualSession> session);
  void RemoveVirtualSession(const VirtualSession& session);
  std::vector<std::shared_ptr<VirtualSession>> GetVirtualSessions() const;

  // Answers of the client to requests of the server, by request id (any
  // loop). ProcessResponse hands a client message whose id has a handler
  // to it (once) and tells whether it did.
  using ResponseHandler = std::function<void(const api::ClientMessage&)>;
  void HandleResponse(const std::string& id, ResponseHandler handler);
  void ClearResponseHandler(const std::string& id);
  bool ProcessResponse(const api::ClientMessage& message);

  // The session's publishers and subscribers (owner; made on first use).
  std::shared_ptr<SessionMedia> Media();

  // Close (any loop) removes the session from the hub and ends it.
  void Close();
  // Owner.
  bool IsClosed() const;
  size_t PendingCount() const;

  // ReleaseAtExit cuts the links between the session, its connection and
  // its room once every loop has stopped (nothing runs on the owner then).
  // It returns the connection the session had.
  std::shared_ptr<HubClient> ReleaseAtExit();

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
  // What other loops read of the session's room membership: rooms (the
  // session's entry, its in-call value) and its connections (whether a
  // "disinvite" is for the session's room). Built on the session's loop
  // from the owned fields whenever one of them changes, and replaced whole.
  struct Published {
    std::shared_ptr<Room> room;
    api::RoomSessionId roomSessionId;
    int inCall = 0;
  };

  explicit ClientSession(Params params);
  // publish replaces the published membership with the owned one (owner).
  void publish();
  // onAsyncMessage handles a bus message on the session's loop, unless the
  // session or the hub is ending.
  void onAsyncMessage(const nats::Message& message);
  void processAsyncMessage(const nats::Message& message);
  bool filterAsyncMessage(const events::AsyncMessage& message);
  bool sendFiltered(const api::ServerMessage& message);
  bool sendEncoded(client::OutgoingMessagePtr encoded, const api::ServerMessage& message);
  // What the client filter needs to know of this session now.
  ClientFilter::Options filterOptions() const;
  void attach(const std::shared_ptr<HubClient>& client);
  void deliver(const api::ServerMessage& message);
  void queuePending(client::OutgoingMessagePtr message, const api::ServerMessage& original);
  // checkPending ends the session (on its loop) once the pending queue is
  // over its limits.
  void checkPending();
  void unsubscribeRoomEvents(bool notify);
  // clearFederatedRoomSession forgets the room session id of a federated
  // room.
  void clearFederatedRoomSession();
  void notifyBackendLeft(std::string roomId, std::string roomSessionId);
  void close();
  // releaseMedia closes the publishers and subscribers in the background.
  void releaseMedia();

  const std::weak_ptr<Hub> hub_;
  const std::shared_ptr<async::TaskGroup> tasks_;
  const std::shared_ptr<events::AsyncEvents> events_;
  const std::shared_ptr<log::Logger> logger_;
  const boost::asio::any_io_executor strand_;
  Context ctx_;
  const api::PrivateSessionId privateId_;
  const api::PublicSessionId publicId_;
  const ::signaling::session::SessionIdData data_;
  const backend::BackendPtr backend_;
  const std::string backendUrl_;
  const api::ClientType clientType_;
  const std::vector<std::string> features_;
  const std::string userId_;
  const api::RawJson userData_;
  const std::shared_ptr<nats::MessageQueue> queue_;
  BackendSessionView backendSession_{*this};

  std::atomic<std::shared_ptr<const Published>> published_;
  std::atomic<std::shared_ptr<FederationClient>> federation_;

  // Everything below is owned by the session's loop.
  int inCall_ = 0;
  bool closed_ = false;
  std::shared_ptr<Room> room_;
  int64_t roomJoinTime_ = 0;
  std::optional<std::set<std::string>> permissions_;
  api::RoomSessionId roomSessionId_;
  std::string subscribedRoomId_;

  // The attached connection, and the one deliveries go to (a resumed
  // connection gets them once it has what was kept for it).
  std::shared_ptr<HubClient> client_;
  std::shared_ptr<HubClient> attached_;
  bool everAttached_ = false;
  // Empty almost always: holds no memory then.
  container::RingDeque<Pending> pending_;
  size_t pendingBytes_ = 0;
  bool warnedPending_ = false;
  bool pendingOverflow_ = false;
  bool hasPendingChat_ = false;
  bool hasPendingParticipantsUpdate_ = false;
  bool resumeNotifiesRoom_ = true;

  ClientFilter filter_;
  const std::chrono::nanoseconds mcuTimeout_;
  std::shared_ptr<SessionMedia> media_;
  std::map<const VirtualSession*, std::shared_ptr<VirtualSession>> virtualSessions_;

  // Requests of the server waiting for the client's answer; taken by the
  // session's loop and by whoever waits for an answer.
  Mutex responseHandlersLock_;
  std::map<std::string, ResponseHandler> responseHandlers_ GUARDED_BY(responseHandlersLock_);
};

}  // namespace signaling::server
