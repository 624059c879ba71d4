#include "server/client_session.h"

#include "async/loops.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "server/hub.h"
#include "server/room.h"

namespace signaling::server {

namespace asio = boost::asio;

Result<std::shared_ptr<ClientSession>> ClientSession::Create(Params params) {
  std::shared_ptr<ClientSession> s(new ClientSession(std::move(params)));
  if (!s->userId_.empty()) {
    if (auto st = s->events_->RegisterUserListener(s->userId_, s->BackendRef(), s.get()); !st) return st.error();
  }
  if (auto st = s->events_->RegisterSessionListener(s->publicId_, s->BackendRef(), s.get()); !st) {
    if (!s->userId_.empty()) (void)s->events_->UnregisterUserListener(s->userId_, s->BackendRef(), s.get());
    return st.error();
  }
  // The queue calls back on the session's loop. It holds the session weakly:
  // the hub owns an open session, and a closed one gets nothing more.
  s->queue_->Listen([weak = std::weak_ptr<ClientSession>(s)](nats::MessagePtr message) {
    if (auto self = weak.lock()) self->onAsyncMessage(*message);
  });
  return s;
}

ClientSession::ClientSession(Params p)
    : hub_(p.hub),
      events_(std::move(p.events)),
      logger_(std::move(p.logger)),
      strand_(async::SerialExecutor(p.executor)),
      // A logger's child is cancellable on its own: no second level needed.
      ctx_(p.parent.WithLogger(logger_)),
      privateId_(std::move(p.privateId)),
      publicId_(std::move(p.publicId)),
      data_(std::move(p.data)),
      backend_(std::move(p.backend)),
      backendUrl_(std::move(p.backendUrl)),
      clientType_(std::move(p.clientType)),
      features_(std::move(p.features)),
      userId_(std::move(p.userId)),
      userData_(std::move(p.userData)),
      queue_(std::make_shared<nats::MessageQueue>(strand_, kQueueSize)) {
  if (clientType_ == kClientTypeInternal && !api::HasFeature(features_, "internal-incall")) inCall_ = 3;
}

ClientSession::~ClientSession() {
  // Not closed when the hub let go of it at shutdown: the subscriptions may
  // still hold the queue, which needs its handler no more.
  queue_->Close();
}

events::BackendRef ClientSession::BackendRef() const {
  if (!backend_) return {};
  return events::BackendRef{backend_->Id(), !backend_->IsCompat()};
}

std::string ClientSession::UserId() const {
  if (!userId_.empty()) return userId_;
  if (auto room = GetRoom()) {
    if (auto data = room->GetRoomSessionData(*this)) return *data;
  }
  return {};
}

bool ClientSession::HasFeature(std::string_view feature) const {
  for (const auto& f : features_) {
    if (f == feature) return true;
  }
  return false;
}

bool ClientSession::HasPermission(std::string_view permission) const {
  std::lock_guard lock(permissionsMu_);
  if (permissions_) return permissions_->count(std::string(permission)) > 0;
  return permission != kPermissionHideDisplayNames;
}

void ClientSession::SetPermissions(const std::vector<api::Permission>& permissions) {
  std::set<std::string> set(permissions.begin(), permissions.end());
  {
    std::lock_guard lock(permissionsMu_);
    if (permissions_ && *permissions_ == set) return;
    permissions_ = set;
  }
  std::string list = "[";
  for (const auto& p : set) list += (list.size() > 1 ? " " : "") + p;
  list += "]";
  LOGF(*logger_, "Permissions of session %s changed: %s", publicId_.c_str(), list.c_str());
}

bool ClientSession::SetInCall(int inCall) {
  if (inCall < 0) inCall = 0;
  return inCall_.exchange(inCall) != inCall;
}

bool ClientSession::IsInRoom(std::string_view roomId) const {
  auto room = GetRoom();
  return room && room->Id() == roomId;
}

void ClientSession::SetRoom(std::shared_ptr<Room> room, int64_t joinTimeNanos) {
  room_.store(room);
  roomJoinTime_.store(room ? joinTimeNanos : 0);
  filter_.Reset();
}

api::RoomSessionId ClientSession::RoomSessionId() const {
  std::shared_lock lock(roomSessionIdMu_);
  return roomSessionId_;
}

Status ClientSession::SubscribeRoomEvents(const std::string& roomId, const api::RoomSessionId& roomSessionId) {
  std::unique_lock lock(roomSessionIdMu_);
  if (auto st = events_->RegisterRoomListener(roomId, BackendRef(), this); !st) {
    if (!st.error().Is(events::kErrAlreadyRegistered)) return st;
  }
  subscribedRoomId_ = roomId;
  if (!roomSessionId.empty()) {
    if (auto st = hub_->RoomSessions().SetRoomSession(*this, roomSessionId); !st) {
      (void)events_->UnregisterRoomListener(roomId, BackendRef(), this);
      subscribedRoomId_.clear();
      return st;
    }
  }
  LOGF(*logger_, "Session %s joined room %s with room session id %s", publicId_.c_str(), roomId.c_str(),
       roomSessionId.c_str());
  roomSessionId_ = roomSessionId;
  return Ok();
}

Status ClientSession::UpdateRoomSessionId(const api::RoomSessionId& roomSessionId) {
  std::unique_lock lock(roomSessionIdMu_);
  if (roomSessionId_ == roomSessionId) return Ok();
  if (!roomSessionId.empty()) {
    if (auto st = hub_->RoomSessions().SetRoomSession(*this, roomSessionId); !st) return st;
  }
  auto room = GetRoom();
  if (roomSessionId.empty()) {
    if (room) {
      LOGF(*logger_, "Session %s cleared room session id in room %s", publicId_.c_str(), room->Id().c_str());
    } else {
      LOGF(*logger_, "Session %s cleared room session id in unknown room", publicId_.c_str());
    }
  } else if (room) {
    LOGF(*logger_, "Session %s updated room session id to %s in room %s", publicId_.c_str(), roomSessionId.c_str(),
         room->Id().c_str());
  } else {
    LOGF(*logger_, "Session %s updated room session id to %s in unknown room", publicId_.c_str(),
         roomSessionId.c_str());
  }
  roomSessionId_ = roomSessionId;
  return Ok();
}

void ClientSession::unsubscribeRoomEvents(bool notify) {
  std::unique_lock lock(roomSessionIdMu_);
  if (!subscribedRoomId_.empty()) {
    if (auto st = events_->UnregisterRoomListener(subscribedRoomId_, BackendRef(), this); !st) {
      LOGF(*logger_, "Error unsubscribing room listener for %s in session %s: %s", subscribedRoomId_.c_str(),
           publicId_.c_str(), st.error().c_str());
    }
  }
  hub_->RoomSessions().DeleteRoomSession(*this);
  if (notify && !roomSessionId_.empty() && !api::IsFederated(roomSessionId_)) {
    notifyBackendLeft(subscribedRoomId_, roomSessionId_);
  }
  subscribedRoomId_.clear();
  roomSessionId_.clear();
}

void ClientSession::notifyBackendLeft(std::string roomId, std::string roomSessionId) {
  auto hub = hub_;
  auto self = shared_from_this();
  // Taken now: a guest's user id comes from the room it is leaving.
  std::string userId = UserId();
  hub->Tasks().Spawn(strand_, [](std::shared_ptr<Hub> hub, std::shared_ptr<ClientSession> self, std::string roomId,
                                 std::string roomSessionId, std::string userId) -> asio::awaitable<void> {
    auto request = backend::NewBackendClientRoomRequest(roomId, userId, roomSessionId);
    request.room->action = "leave";
    auto url = backend::ParseUrl(self->backendUrl_);
    if (!url.ok()) co_return;
    boost::urls::url target = *url;
    target.set_path(target.path() + (target.path().empty() || target.path().back() != '/' ? "/" : "") +
                    std::string(backend::kBackendSignalingPath));
    backend::BackendClientResponse response;
    // The notification outlives the session (a bye, a closed or expired
    // session leaves its room as it ends): it is bounded by the backend
    // timeout, not by the session's own context.
    Context ctx = hub->BackendContext();
    auto op = hub->BackendClient()->PerformJSONRequest(ctx, target, request, response);
    Status st = co_await std::move(op);
    if (!st) {
      LOGF(*self->logger_, "Could not notify about room session %s left room %s: %s", roomSessionId.c_str(),
           roomId.c_str(), st.error().c_str());
    } else {
      LOGF(*self->logger_, "Removed room session %s: %s", roomSessionId.c_str(), api::ToJson(response).c_str());
    }
  }(hub->shared_from_this(), self, roomId, roomSessionId, userId));
}

std::shared_ptr<Room> ClientSession::LeaveRoomAndNotify(bool notify) {
  auto room = GetRoom();
  if (!room) return nullptr;
  unsubscribeRoomEvents(notify);
  SetRoom(nullptr, 0);
  // Removed on the room's loop.
  room->Leave(shared_from_this());
  return room;
}

void ClientSession::LeaveRoom(bool notify) { LeaveRoomAndNotify(notify); }

std::shared_ptr<HubClient> ClientSession::GetClient() const {
  MutexLock lock(clientMu_);
  return client_;
}

void ClientSession::onOwner(std::function<void(ClientSession&)> fn) {
  if (async::RunningOn(strand_)) {
    fn(*this);
    return;
  }
  asio::post(strand_, [self = shared_from_this(), fn = std::move(fn)] { fn(*self); });
}

std::shared_ptr<HubClient> ClientSession::SetClient(std::shared_ptr<HubClient> client) {
  std::shared_ptr<HubClient> previous;
  {
    MutexLock lock(clientMu_);
    if (client_ == client) return nullptr;
    previous = std::move(client_);
    client_ = client;
  }
  client->SetSession(shared_from_this());
  if (previous) previous->SetSession(nullptr);
  // The first connection (the hello) gets deliveries at once; a resuming one
  // once NotifySessionResumed, after the hello response.
  const bool first = !everAttached_.exchange(true);
  onOwner([client, previous, first](ClientSession& self) {
    if (previous && self.attached_ == previous) self.attached_.reset();
    if (first) self.attach(client);
  });
  return previous;
}

void ClientSession::ClearClient(const HubClient* client) {
  std::shared_ptr<HubClient> previous;
  {
    MutexLock lock(clientMu_);
    if (!client_) return;
    if (client && client_.get() != client) {
      LOGF(*logger_, "Trying to clear other client in session %s", publicId_.c_str());
      return;
    }
    previous = std::move(client_);
  }
  previous->SetSession(nullptr);
  onOwner([previous](ClientSession& self) {
    if (self.attached_ == previous) self.attached_.reset();
  });
}

void ClientSession::attach(const std::shared_ptr<HubClient>& client) {
  ASSERT_OWNER(strand_);
  // What was kept while detached goes out first, in order, before anything
  // sent from now on.
  container::RingDeque<Pending> messages;
  messages.swap(pending_);
  pendingBytes_ = 0;
  warnedPending_ = false;
  resumeNotifiesRoom_ = messages.empty() || !hasPendingParticipantsUpdate_;
  hasPendingChat_ = false;
  hasPendingParticipantsUpdate_ = false;
  if (!messages.empty()) {
    LOGF(*logger_, "Send %d pending messages to session %s", static_cast<int>(messages.size()), publicId_.c_str());
    for (auto& p : messages) {
      if (!client->SendMessage(p.message)) {
        pendingBytes_ += p.message->Size();
        pending_.push_back(std::move(p));
      }
    }
  }
  pendingCount_.store(pending_.size(), std::memory_order_relaxed);
  attached_ = client;
}

void ClientSession::TakeUnsent(std::vector<client::OutgoingMessagePtr> messages) {
  onOwner([messages = std::move(messages)](ClientSession& self) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      self.pendingBytes_ += (*it)->Size();
      self.pending_.push_front(Pending{*it, false, false});
    }
    self.pendingCount_.store(self.pending_.size(), std::memory_order_relaxed);
    self.checkPending();
  });
}

void ClientSession::queuePending(client::OutgoingMessagePtr message, const api::ServerMessage& original) {
  bool chatRefresh = original.IsChatRefresh();
  if (chatRefresh) {
    if (hasPendingChat_) return;
    hasPendingChat_ = true;
  }
  bool participants = original.IsParticipantsUpdate();
  if (participants) hasPendingParticipantsUpdate_ = true;
  pendingBytes_ += message->Size();
  pending_.push_back(Pending{std::move(message), chatRefresh, participants});
  pendingCount_.store(pending_.size(), std::memory_order_relaxed);
  if (pending_.size() >= kWarnPendingMessagesCount && !warnedPending_) {
    warnedPending_ = true;
    LOGF(*logger_, "Session %s has %d pending messages", publicId_.c_str(), static_cast<int>(pending_.size()));
  }
  checkPending();
}

void ClientSession::checkPending() {
  if (pendingOverflow_ || (pending_.size() <= kMaxPendingMessages && pendingBytes_ <= kMaxPendingBytes)) return;
  pendingOverflow_ = true;
  LOGF(*logger_, "Session %s has too many pending messages (%d messages, %zu bytes), closing it",
       publicId_.c_str(), static_cast<int>(pending_.size()), pendingBytes_);
  CountPendingOverflow();
  // Nothing more is kept; the session ends as if it had expired.
  pending_.clear();
  pendingBytes_ = 0;
  pendingCount_.store(0, std::memory_order_relaxed);
  asio::post(strand_, [self = shared_from_this()] { self->Close(); });
}

bool ClientSession::sendFiltered(const api::ServerMessage& message) {
  return sendEncoded(client::OutgoingMessage::FromServerMessage(message), message);
}

bool ClientSession::sendEncoded(client::OutgoingMessagePtr encoded, const api::ServerMessage& message) {
  ASSERT_OWNER(strand_);
  if (attached_ && attached_->SendMessage(encoded)) return true;
  if (pendingOverflow_) return false;  // the session is ending
  queuePending(std::move(encoded), message);
  return true;
}

ClientFilter::Options ClientSession::filterOptions() const {
  return ClientFilter::Options{HasPermission(kPermissionHideDisplayNames), HasFeature("chat-relay")};
}

void ClientSession::deliver(const api::ServerMessage& message) {
  for (auto& m : filter_.Filter(message, filterOptions(), publicId_, *logger_)) sendFiltered(m);
}

bool ClientSession::SendMessage(const api::ServerMessage& message) {
  if (async::RunningOn(strand_)) {
    deliver(message);
    return true;
  }
  // From another loop: the session's own loop filters and delivers a copy.
  return SendMessage(std::make_shared<const api::ServerMessage>(message));
}

bool ClientSession::SendMessage(std::shared_ptr<const api::ServerMessage> message) {
  if (!message) return false;
  if (async::RunningOn(strand_)) {
    deliver(*message);
    return true;
  }
  asio::post(strand_, [self = shared_from_this(), message = std::move(message)] { self->deliver(*message); });
  return true;
}

void ClientSession::SendError(const api::Error& error) {
  api::ServerMessage m;
  m.type = "error";
  m.error = error;
  SendMessage(m);
}

void ClientSession::NotifySessionResumed(const std::shared_ptr<HubClient>& client) {
  onOwner([client](ClientSession& self) {
    if (self.GetClient() != client) return;  // replaced or gone meanwhile
    self.attach(client);
    if (!self.resumeNotifiesRoom_) return;
    if (auto room = self.GetRoom()) room->NotifySessionResumed(self.shared_from_this());
  });
}

void ClientSession::onAsyncMessage(const nats::Message& message) {
  ASSERT_OWNER(strand_);
  // An ended session, or one of a hub that is stopping, handles nothing
  // more; its queue refuses further messages.
  if (ctx_.Done() || hub_->Tasks().Stopped()) {
    queue_->Close();
    return;
  }
  processAsyncMessage(message);
}

bool ClientSession::filterAsyncMessage(const events::AsyncMessage& message) {
  if (message.type != "message") {
    LOGF(*logger_, "Received async message with unsupported type %s: %s", message.type.c_str(),
         message.String().c_str());
    return false;
  }
  if (!message.message) {
    LOGF(*logger_, "Received asynchronous message without payload: %s", message.String().c_str());
    return false;
  }
  const auto& m = *message.message;
  if (m.type == "event" && m.event && (m.event->target == "room" || m.event->target == "participants")) {
    auto room = GetRoom();
    if (!room) return false;
    int64_t joined = RoomJoinTime();
    int64_t sent = std::chrono::duration_cast<std::chrono::nanoseconds>(message.send_time.time_since_epoch()).count();
    if (sent < joined - 1000) {
      // Microsecond send times: allow for the truncation.
      LOGF(*logger_, "Message %s was sent on %s before session %s join room on %lld, ignoring",
           message.String().c_str(), events::FormatSendTime(message.send_time).c_str(), publicId_.c_str(),
           static_cast<long long>(joined));
      return false;
    }
  }
  const api::MessageServerMessageSender* sender = nullptr;
  if (m.type == "message" && m.message) sender = &m.message->sender;
  if (m.type == "control" && m.control) sender = &m.control->sender;
  if (sender) {
    if (sender->session_id == publicId_) return false;
    if (sender->type == "call") {
      auto room = GetRoom();
      if (!room || !room->IsSessionInCall(*this)) return false;
    }
  }
  return true;
}

void ClientSession::processAsyncMessage(const nats::Message& raw) {
  // Decoded once for every session that gets this bus message (a room's
  // members all do).
  auto shared = events::DecodeShared(raw);
  if (!shared.ok()) {
    LOGF(*logger_, "Could not decode NATS message %s: %s", raw.data.c_str(), shared.error().c_str());
    return;
  }
  const events::AsyncMessage& message = (*shared)->message;
  if (message.type == "permissions") {
    SetPermissions(message.permissions);
    return;
  }
  if (message.type == "sendoffer") return;  // no media layer
  if (message.type == "message" && message.message && message.message->type == "bye" && message.message->bye &&
      message.message->bye->reason == "room_session_reconnected") {
    LOGF(*logger_, "Closing session %s because same room session %s connected", publicId_.c_str(),
         RoomSessionId().c_str());
    LeaveRoomAndNotify(false);
    if (auto client = GetClient()) client->SendMessage(*message.message);
    Close();
    return;
  }
  if (!filterAsyncMessage(message)) return;
  if (ClientFilter::PassesUnchanged(*message.message, filterOptions())) {
    // The same bytes for every recipient: encoded once, shared.
    auto encoded = (*shared)->encoded.GetOrMake<client::OutgoingMessage>(
        [&] { return client::OutgoingMessage::FromServerMessage(*message.message); });
    sendEncoded(std::move(encoded), *message.message);
    return;
  }
  SendMessage(*message.message);
}

void ClientSession::Close() {
  if (closed_.exchange(true)) return;
  ctx_.Cancel();
  queue_->Close();
  hub_->removeSession(*this);
  if (!userId_.empty()) {
    if (auto st = events_->UnregisterUserListener(userId_, BackendRef(), this); !st) {
      LOGF(*logger_, "Error unsubscribing user listener for %s in session %s: %s", userId_.c_str(),
           publicId_.c_str(), st.error().c_str());
    }
  }
  if (auto st = events_->UnregisterSessionListener(publicId_, BackendRef(), this); !st) {
    LOGF(*logger_, "Error unsubscribing listener in session %s: %s", publicId_.c_str(), st.error().c_str());
  }
  ClearClient(nullptr);
  if (backend_) backend_->RemoveSession(backendSession_);
}

}  // namespace signaling::server
