#include "server/room.h"

#include <cmath>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>

#include "async/loops.h"
#include "internal/url.h"
#include "log/log.h"
#include "server/room_metrics.h"

namespace signaling::server {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::string_view kAllClientTypes[] = {kClientTypeClient, kClientTypeFederation, kClientTypeInternal,
                                                kClientTypeVirtual};

std::string JoinIds(const std::vector<api::PublicSessionId>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += " ";
    out += ids[i];
  }
  return out + "]";
}

void StripPermissions(std::vector<api::StringMap>& list) {
  for (auto& entry : list) entry.erase("permissions");
}

std::string StringField(const api::StringMap& entry, std::string_view key) {
  if (const auto* v = entry.if_contains(key)) {
    if (const auto* s = v->if_string()) return std::string(*s);
  }
  return {};
}

api::ServerMessage EventMessage(api::EventServerMessage event) {
  api::ServerMessage msg;
  msg.type = "event";
  msg.event = std::move(event);
  return msg;
}

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::optional<bool> IsInCall(const json::value& value) {
  switch (value.kind()) {
    case json::kind::int64:
      return (value.get_int64() & kFlagInCall) != 0;
    case json::kind::uint64:
      return (value.get_uint64() & kFlagInCall) != 0;
    case json::kind::bool_:
      return value.get_bool();
    case json::kind::double_: {
      double d = value.get_double();
      if (!std::isfinite(d)) return std::nullopt;
      return (static_cast<int64_t>(std::trunc(d)) & kFlagInCall) != 0;
    }
    default:
      return std::nullopt;
  }
}

Result<std::shared_ptr<Room>> Room::NewRoom(asio::any_io_executor executor, std::shared_ptr<log::Logger> logger,
                                            std::string id, api::RawJson properties, RoomHub* hub,
                                            std::shared_ptr<events::AsyncEvents> events, backend::BackendPtr backend,
                                            std::chrono::steady_clock::duration pingInterval) {
  auto room = std::shared_ptr<Room>(new Room(std::move(executor), std::move(logger), std::move(id),
                                             std::move(properties), hub, std::move(events), std::move(backend),
                                             pingInterval));
  if (auto st = room->events_->RegisterBackendRoomListener(room->id_, room->backendRef(), room.get()); !st) {
    return st.error();
  }
  room->registered_ = true;
  room->start();
  return room;
}

Room::Room(asio::any_io_executor executor, std::shared_ptr<log::Logger> logger, std::string id,
           api::RawJson properties, RoomHub* hub, std::shared_ptr<events::AsyncEvents> events,
           backend::BackendPtr backend, std::chrono::steady_clock::duration pingInterval)
    : strand_(async::SerialExecutor(executor)),
      logger_(std::move(logger)),
      id_(std::move(id)),
      hub_(hub),
      events_(std::move(events)),
      backend_(std::move(backend)),
      pingInterval_(pingInterval),
      queue_(std::make_shared<nats::MessageQueue>(strand_, kQueueSize)),
      ctx_(Context::Background().WithLogger(logger_).WithCancel()),
      pingTimer_(strand_),
      transientData_(api::TransientData::New(strand_)),
      properties_(std::move(properties)) {}

Room::~Room() {
  if (registered_ && !closer_.IsClosed()) {
    (void)events_->UnregisterBackendRoomListener(id_, backendRef(), this);
  }
}

events::BackendRef Room::backendRef() const {
  if (!backend_) return {};
  return events::BackendRef{backend_->Id(), !backend_->IsCompat()};
}

std::string Room::backendId() const { return backend_ ? backend_->Id() : std::string(); }

api::RawJson Room::Properties() const {
  std::shared_lock lock(mu_);
  return properties_;
}

bool Room::IsEqual(const Room& other) const {
  if (this == &other) return true;
  return id_ == other.id_ && backendId() == other.backendId();
}

void Room::spawn(std::function<asio::awaitable<void>(std::shared_ptr<Room>)> fn) {
  // The task keeps the room alive until it has ended: a member coroutine's
  // frame holds only the room's address.
  auto self = shared_from_this();
  auto task = fn(self);
  hub_->Tasks().Spawn(strand_, [](std::shared_ptr<Room> self, asio::awaitable<void> task) -> asio::awaitable<void> {
    co_await std::move(task);
  }(std::move(self), std::move(task)));
}

void Room::start() {
  spawn([](std::shared_ptr<Room> self) { return self->receiveLoop(); });
  spawn([](std::shared_ptr<Room> self) { return self->pingLoop(); });
}

asio::awaitable<void> Room::receiveLoop() {
  while (!closer_.IsClosed()) {
    auto message = co_await queue_->Receive();
    if (!message) break;
    co_await processMessage(std::move(message));
    // Everything that is already waiting before waiting again.
    while (!closer_.IsClosed()) {
      auto next = queue_->TryReceive();
      if (!next) break;
      co_await processMessage(std::move(next));
    }
  }
}

asio::awaitable<void> Room::pingLoop() {
  while (!closer_.IsClosed()) {
    pingTimer_.expires_after(pingInterval_);
    boost::system::error_code ec;
    co_await pingTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || closer_.IsClosed()) break;
    publishActiveSessions();
  }
}

asio::awaitable<void> Room::processMessage(nats::MessagePtr message) {
  auto& logger = *logger_;
  events::AsyncMessage m;
  if (auto st = events::Decode(*message, m); !st) {
    LOGF(logger, "Could not decode NATS message &{Subject:%s Data:%s}: %s", message->subject.c_str(),
         message->data.c_str(), st.error().c_str());
    co_return;
  }
  if (m.type == "room") {
    auto request = std::make_shared<BackendServerRoomRequest>();
    if (auto st = api::DecodeJson(m.room, *request); !st || m.room.empty()) {
      LOGF(logger, "Could not decode NATS message &{Subject:%s Data:%s}: %s", message->subject.c_str(),
           message->data.c_str(), st ? "no room request" : st.error().c_str());
      co_return;
    }
    co_await processBackendRoomRequest(std::move(request));
  } else if (m.type == "asyncroom" && m.async_room) {
    if (m.async_room->type == events::kAsyncRoomMessageSessionJoined) {
      processSessionJoined(*m.async_room);
      if (m.async_room->client_type == kClientTypeInternal) publishUsersChangedWithInternal();
    } else {
      LOGF(logger, "Unsupported async room request with type %s in %s: %s", m.async_room->type.c_str(), id_.c_str(),
           m.String().c_str());
    }
  } else {
    LOGF(logger, "Unsupported backend room request with type %s in %s: %s", m.type.c_str(), id_.c_str(),
         m.String().c_str());
  }
}

asio::awaitable<void> Room::queueBackendRoomRequest(std::shared_ptr<BackendServerRoomRequest> request) {
  const std::string type = request->type;
  auto op = hub_->QueueBackendRoomRequest(shared_from_this(), std::move(request));
  Status st = co_await std::move(op);
  if (!st) {
    LOGF(*logger_, "Could not apply backend room request %s in %s: %s", type.c_str(), id_.c_str(), st.error().c_str());
  }
}

asio::awaitable<void> Room::processBackendRoomRequest(std::shared_ptr<BackendServerRoomRequest> request) {
  auto& logger = *logger_;
  auto& req = *request;
  if (auto it = lastRoomRequests_.find(req.type); it != lastRoomRequests_.end() && it->second > req.received) {
    LOGF(logger, "Ignore old backend room request for %s: %s", id_.c_str(), req.String().c_str());
    co_return;
  }
  lastRoomRequests_[req.type] = req.received;
  req.roomId = id_;
  req.backend = backend_;

  if (req.type == "delete") {
    std::vector<SessionPtr> internal;
    {
      std::shared_lock lock(mu_);
      for (const auto& id : internalSessions_) {
        if (auto it = sessions_.find(id); it != sessions_.end()) internal.push_back(it->second);
      }
    }
    api::EventServerMessage event;
    event.target = "room";
    event.type = "delete";
    auto msg = std::make_shared<const api::ServerMessage>(EventMessage(std::move(event)));
    for (const auto& s : internal) s->SendMessage(msg);
    co_await queueBackendRoomRequest(std::move(request));
  } else if (req.type == "incall" || req.type == "update" || req.type == "participants") {
    co_await queueBackendRoomRequest(std::move(request));
  } else if (req.type == "message") {
    if (!req.message || req.message->data.empty()) co_return;
    api::EventServerMessage event;
    event.target = "room";
    event.type = "message";
    event.message.emplace();
    event.message->room_id = id_;
    event.message->data = req.message->data;
    publishToRoom(EventMessage(std::move(event)), "Could not publish room message in room %s: %s");
  } else if (req.type == "switchto") {
    if (!req.switchTo) co_return;
    auto send = [&](const api::PublicSessionId& sid, const api::RawJson& details) {
      api::EventServerMessage event;
      event.target = "room";
      event.type = "switchto";
      event.switch_to.emplace();
      event.switch_to->room_id = req.switchTo->roomId;
      event.switch_to->details = details;
      events::AsyncMessage am;
      am.type = "message";
      am.message = EventMessage(std::move(event));
      // Publishing does not wait for delivery, so the sends to all sessions
      // go out together.
      if (auto st = events_->PublishSessionMessage(sid, backendRef(), am); !st) {
        LOGF(logger, "Error publishing switchto event to session %s: %s", sid.c_str(), st.error().c_str());
      }
    };
    for (const auto& sid : req.switchTo->sessionsList) send(sid, {});
    for (const auto& [sid, details] : req.switchTo->sessionsMap) send(sid, details);
  } else if (req.type == "transient") {
    if (!req.transient) co_return;
    const auto& t = *req.transient;
    if (t.action == "set") {
      transientData_->SetTTL(t.key, t.value, std::chrono::nanoseconds(t.ttl));
    } else if (t.action == "delete") {
      transientData_->Remove(t.key);
    } else {
      LOGF(logger, "Unsupported transient action in room %s: %s", id_.c_str(), req.String().c_str());
    }
  } else {
    LOGF(logger, "Unsupported backend room request with type %s in %s: %s", req.type.c_str(), id_.c_str(),
         req.String().c_str());
  }
}

api::EventServerMessageSessionEntry Room::sessionEntry(const Session& session,
                                                       const std::optional<std::string>& roomSessionUserId) const {
  api::EventServerMessageSessionEntry e;
  e.session_id = session.PublicId();
  e.user_id = session.UserId();
  if (e.user_id.empty() && roomSessionUserId) e.user_id = *roomSessionUserId;
  e.user = session.UserData();
  if (!session.IsVirtual()) {
    e.features = session.GetFeatures();
    e.room_session_id = session.RoomSessionId();
    e.federated = session.ClientType() == kClientTypeFederation;
  }
  return e;
}

void Room::processSessionJoined(const events::AsyncRoomMessage& message) {
  auto& logger = *logger_;
  std::vector<std::pair<SessionPtr, std::optional<std::string>>> others;
  {
    std::shared_lock lock(mu_);
    for (const auto& [sid, s] : sessions_) {
      if (sid == message.session_id) continue;
      std::optional<std::string> userId;
      if (auto it = roomSessionData_.find(sid); it != roomSessionData_.end()) userId = it->second;
      others.emplace_back(s, std::move(userId));
    }
  }
  if (others.empty()) return;

  api::EventServerMessage event;
  event.target = "room";
  event.type = "join";
  for (const auto& [s, userId] : others) event.join.push_back(sessionEntry(*s, userId));
  events::AsyncMessage am;
  am.type = "message";
  am.message = EventMessage(std::move(event));
  if (auto st = events_->PublishSessionMessage(message.session_id, backendRef(), am); !st) {
    LOGF(logger, "Error publishing joined events to session %s: %s", message.session_id.c_str(), st.error().c_str());
  }
  for (const auto& [s, userId] : others) {
    if (!s->IsVirtual()) continue;
    uint32_t flags = s->GetFlags();
    if (flags == 0) continue;
    api::EventServerMessage fe;
    fe.target = "participants";
    fe.type = "flags";
    fe.flags.emplace();
    fe.flags->room_id = id_;
    fe.flags->session_id = s->PublicId();
    fe.flags->flags = flags;
    events::AsyncMessage fm;
    fm.type = "message";
    fm.message = EventMessage(std::move(fe));
    if (auto st = events_->PublishSessionMessage(message.session_id, backendRef(), fm); !st) {
      LOGF(logger, "Error publishing initial flags to session %s: %s", message.session_id.c_str(), st.error().c_str());
    }
  }
}

void Room::publishToRoom(api::ServerMessage message, const char* errorFormat) {
  events::AsyncMessage am;
  am.type = "message";
  am.message = std::move(message);
  if (auto st = events_->PublishRoomMessage(id_, backendRef(), am); !st) {
    LOGF(*logger_, errorFormat, id_.c_str(), st.error().c_str());
  }
}

void Room::publishFlags(const Session& session) {
  api::EventServerMessage event;
  event.target = "participants";
  event.type = "flags";
  event.flags.emplace();
  event.flags->room_id = id_;
  event.flags->session_id = session.PublicId();
  event.flags->flags = session.GetFlags();
  publishToRoom(EventMessage(std::move(event)), "Could not publish flags changed message in room %s: %s");
}

bool Room::AddSession(const SessionPtr& session, const api::RawJson& roomSessionData) {
  auto& logger = *logger_;
  const auto& sid = session->PublicId();
  std::optional<std::string> userId;
  if (!roomSessionData.empty()) {
    json::object data;
    if (auto st = api::DecodeJson(roomSessionData, data); !st) {
      LOGF(logger, "Error decoding room session data \"%s\": %s", std::string(roomSessionData.view()).c_str(),
           st.error().c_str());
    } else {
      userId = StringField(data, "userid");
    }
  }
  bool wasEmpty;
  bool isNew;
  {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    wasEmpty = sessions_.empty();
    isNew = sessions_.count(sid) == 0;
    sessions_[sid] = session;
    if (isNew) {
      GetRoomMetrics().roomSessionsCurrent->WithLabelValues(backendId(), id_, session->ClientType())->Inc();
    }
    if (session->IsVirtual()) {
      virtualSessions_.insert(sid);
    } else if (session->IsInternal()) {
      internalSessions_.insert(sid);
    }
    if (userId) {
      roomSessionData_[sid] = *userId;
      LOGF(logger, "Session %s sent room session data &{UserId:%s}", sid.c_str(), userId->c_str());
    }
  }
  if (isNew) {
    PublishSessionJoined(session, userId);
    if (session->IsVirtual()) {
      publishUsersChangedWithInternal();
      if (session->GetFlags() != 0) publishFlags(*session);
    } else {
      transientData_->AddListener(session);
    }
    if (wasEmpty) spawn([](std::shared_ptr<Room> self) { return self->fetchInitialTransientData(); });
  }
  events::AsyncMessage am;
  am.type = "asyncroom";
  am.async_room.emplace();
  am.async_room->type = std::string(events::kAsyncRoomMessageSessionJoined);
  am.async_room->session_id = sid;
  am.async_room->client_type = session->ClientType();
  if (auto st = events_->PublishBackendRoomMessage(id_, backendRef(), am); !st) {
    LOGF(logger, "Error publishing joined event for session %s: %s", sid.c_str(), st.error().c_str());
  }
  return true;
}

void Room::PublishSessionJoined(const SessionPtr& session, const std::optional<std::string>& roomSessionUserId) {
  if (session->PublicId().empty()) return;
  api::EventServerMessage event;
  event.target = "room";
  event.type = "join";
  event.join.push_back(sessionEntry(*session, roomSessionUserId));
  publishToRoom(EventMessage(std::move(event)), "Could not publish session joined message in room %s: %s");
}

void Room::PublishSessionLeft(const SessionPtr& session) {
  const auto& sid = session->PublicId();
  if (sid.empty()) return;
  api::EventServerMessage event;
  event.target = "room";
  event.type = "leave";
  event.leave.push_back(sid);
  publishToRoom(EventMessage(std::move(event)), "Could not publish session left message in room %s: %s");
  if (session->IsInternal()) publishUsersChangedWithInternal();
}

bool Room::RemoveSession(const SessionPtr& session) {
  const auto sid = session->PublicId();
  bool empty;
  {
    std::unique_lock lock(mu_);
    auto it = sessions_.find(sid);
    if (it == sessions_.end()) return !closed_;
    GetRoomMetrics().roomSessionsCurrent->WithLabelValues(backendId(), id_, session->ClientType())->Dec();
    sessions_.erase(it);
    if (session->IsVirtual()) {
      virtualSessions_.erase(sid);
      std::erase_if(users_, [&](const api::StringMap& entry) { return StringField(entry, "sessionId") == sid; });
    } else {
      internalSessions_.erase(sid);
    }
    removeFromCallLocked(*session);
    roomSessionData_.erase(sid);
    empty = sessions_.empty();
    if (empty) {
      closed_ = true;
      deleteRoomGaugesLocked();
    }
  }
  if (!session->IsVirtual()) transientData_->RemoveListener(session.get());
  if (empty) {
    hub_->RemoveRoom(*this);
    finishClose();
  }
  if (auto st = RemoveTransientData("sd:" + sid); !st) {
    LOGF(*logger_, "Error removing transient data for session %s", sid.c_str());
  }
  PublishSessionLeft(session);
  return !empty;
}

bool Room::HasSession(const Session& session) const {
  std::shared_lock lock(mu_);
  return sessions_.count(session.PublicId()) != 0;
}

bool Room::IsSessionInCall(const Session& session) const {
  std::shared_lock lock(mu_);
  return inCallSessions_.count(session.PublicId()) != 0;
}

std::optional<std::string> Room::GetRoomSessionData(const Session& session) const {
  std::shared_lock lock(mu_);
  auto it = roomSessionData_.find(session.PublicId());
  if (it == roomSessionData_.end()) return std::nullopt;
  return it->second;
}

std::vector<SessionPtr> Room::Sessions() const {
  std::shared_lock lock(mu_);
  std::vector<SessionPtr> out;
  for (const auto& [sid, s] : sessions_) out.push_back(s);
  return out;
}

std::vector<api::StringMap> Room::Users() const {
  std::shared_lock lock(mu_);
  return users_;
}

bool Room::addToCallLocked(const Session& session) {
  const auto& sid = session.PublicId();
  if (inCallSessions_.count(sid) != 0) return false;
  const auto& m = GetRoomMetrics();
  if (inCallSessions_.empty()) m.callRoomsTotal->WithLabelValues(backendId())->Inc();
  auto it = sessions_.find(sid);
  inCallSessions_[sid] = it != sessions_.end() ? it->second : nullptr;
  m.callSessionsCurrent->WithLabelValues(backendId(), id_, session.ClientType())->Inc();
  m.callSessionsTotal->WithLabelValues(backendId(), session.ClientType())->Inc();
  return true;
}

bool Room::removeFromCallLocked(const Session& session) {
  auto it = inCallSessions_.find(session.PublicId());
  if (it == inCallSessions_.end()) return false;
  inCallSessions_.erase(it);
  if (inCallSessions_.empty()) {
    deleteCallGaugesLocked();
  } else {
    GetRoomMetrics().callSessionsCurrent->WithLabelValues(backendId(), id_, session.ClientType())->Dec();
  }
  return true;
}

void Room::deleteCallGaugesLocked() {
  for (auto ct : kAllClientTypes) GetRoomMetrics().callSessionsCurrent->DeleteLabelValues(backendId(), id_, ct);
}

void Room::deleteRoomGaugesLocked() {
  for (auto ct : kAllClientTypes) GetRoomMetrics().roomSessionsCurrent->DeleteLabelValues(backendId(), id_, ct);
}

void Room::finishClose() {
  if (closer_.IsClosed()) return;
  closer_.Close();
  ctx_.Cancel();
  if (registered_) {
    if (auto st = events_->UnregisterBackendRoomListener(id_, backendRef(), this); !st) {
      LOGF(*logger_, "Error unsubscribing room listener in %s: %s", id_.c_str(), st.error().c_str());
    }
  }
  queue_->Close();
  asio::post(strand_, [self = shared_from_this()] { self->pingTimer_.cancel(); });
  transientData_->Close();
}

std::vector<SessionPtr> Room::Close() {
  hub_->RemoveRoom(*this);
  std::vector<SessionPtr> sessions;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    for (auto& [sid, s] : sessions_) sessions.push_back(std::move(s));
    sessions_.clear();
    internalSessions_.clear();
    virtualSessions_.clear();
    roomSessionData_.clear();
    inCallSessions_.clear();
    deleteRoomGaugesLocked();
    deleteCallGaugesLocked();
  }
  finishClose();
  return sessions;
}

void Room::UpdateProperties(const api::RawJson& properties) {
  {
    std::unique_lock lock(mu_);
    if (properties_ == properties) return;
    properties_ = properties;
  }
  api::ServerMessage msg;
  msg.type = "room";
  msg.room.emplace();
  msg.room->room_id = id_;
  msg.room->properties = properties;
  publishToRoom(std::move(msg), "Could not publish update properties message in room %s: %s");
}

void Room::PublishUsersInCallChanged(std::vector<api::StringMap> changed, std::vector<api::StringMap> users) {
  auto& logger = *logger_;
  {
    std::unique_lock lock(mu_);
    users_ = users;
  }
  for (const auto& entry : changed) {
    const auto* inCallValue = entry.if_contains("inCall");
    if (inCallValue == nullptr) continue;
    auto inCall = IsInCall(*inCallValue);
    if (!inCall) continue;
    std::string sid = StringField(entry, "sessionId");
    if (sid.empty()) sid = StringField(entry, "sessionid");
    if (sid.empty()) continue;
    auto session = hub_->GetSessionByPublicId(sid);
    if (!session) continue;
    if (*inCall) {
      bool added;
      {
        std::unique_lock lock(mu_);
        added = addToCallLocked(*session);
      }
      if (added) LOGF(logger, "Session %s joined call %s", sid.c_str(), id_.c_str());
    } else {
      {
        std::unique_lock lock(mu_);
        removeFromCallLocked(*session);
      }
      if (!session->IsVirtual()) session->LeaveCall();
    }
  }
  StripPermissions(changed);
  StripPermissions(users);
  spawn([changed = std::move(changed), users = std::move(users)](std::shared_ptr<Room> self) mutable {
    return self->publishParticipantsUpdate(std::move(changed), std::move(users),
                                           "Could not publish incall message in room %s: %s", true);
  });
}

asio::awaitable<void> Room::publishParticipantsUpdate(std::vector<api::StringMap> changed,
                                                      std::vector<api::StringMap> users, const char* errorFormat,
                                                      bool always) {
  users = co_await addInternalSessions(std::move(users));
  if (!always && users.empty()) co_return;
  api::EventServerMessage event;
  event.target = "participants";
  event.type = "update";
  event.update.emplace();
  event.update->room_id = id_;
  event.update->changed = std::move(changed);
  event.update->users = std::move(users);
  publishToRoom(EventMessage(std::move(event)), errorFormat);
}

void Room::PublishUsersInCallChangedAll(int flags) {
  std::vector<SessionPtr> recipients;
  std::vector<SessionPtr> leaving;
  {
    std::unique_lock lock(mu_);
    if (flags & kFlagInCall) {
      for (const auto& [sid, s] : sessions_) {
        if (s->IsVirtual() || s->IsInternal() || s->ClientType() == kClientTypeFederation) continue;
        if (addToCallLocked(*s)) recipients.push_back(s);
      }
      if (recipients.empty()) return;
    } else {
      if (inCallSessions_.empty()) return;
      for (const auto& [sid, s] : sessions_) {
        if (s->IsVirtual()) continue;
        recipients.push_back(s);
        if (inCallSessions_.count(sid) != 0) leaving.push_back(s);
      }
      inCallSessions_.clear();
      deleteCallGaugesLocked();
    }
  }
  if (flags & kFlagInCall) {
    std::vector<api::PublicSessionId> ids;
    for (const auto& s : recipients) ids.push_back(s->PublicId());
    LOGF(*logger_, "Sessions %s joined call %s", JoinIds(ids).c_str(), id_.c_str());
  }
  for (auto& s : leaving) {
    asio::post(strand_, [s] { s->LeaveCall(); });
  }
  api::EventServerMessage event;
  event.target = "participants";
  event.type = "update";
  event.update.emplace();
  event.update->room_id = id_;
  event.update->in_call = api::RawJson(std::to_string(flags));
  event.update->all = true;
  auto msg = std::make_shared<const api::ServerMessage>(EventMessage(std::move(event)));
  for (const auto& s : recipients) {
    if (!s->SendMessage(msg)) {
      LOGF(*logger_, "Could not send incall message from room %s to %s", id_.c_str(), s->PublicId().c_str());
    }
  }
}

void Room::PublishUsersChanged(std::vector<api::StringMap> changed, std::vector<api::StringMap> users) {
  StripPermissions(changed);
  StripPermissions(users);
  spawn([changed = std::move(changed), users = std::move(users)](std::shared_ptr<Room> self) mutable {
    return self->publishParticipantsUpdate(std::move(changed), std::move(users),
                                           "Could not publish users changed message in room %s: %s", true);
  });
}

void Room::publishUsersChangedWithInternal() {
  spawn([](std::shared_ptr<Room> self) {
    return self->publishParticipantsUpdate({}, self->Users(), "Could not publish users changed message in room %s: %s",
                                           false);
  });
}

void Room::NotifySessionResumed(const SessionPtr& session) {
  spawn([session](std::shared_ptr<Room> self) -> asio::awaitable<void> {
    auto users = co_await self->addInternalSessions(self->Users());
    if (users.empty()) co_return;
    api::EventServerMessage event;
    event.target = "participants";
    event.type = "update";
    event.update.emplace();
    event.update->room_id = self->id_;
    event.update->users = std::move(users);
    session->SendMessage(std::make_shared<const api::ServerMessage>(EventMessage(std::move(event))));
  });
}

void Room::NotifySessionChanged(const SessionPtr& session, uint32_t changeFlags) {
  if ((changeFlags & kSessionChangeFlags) && session->IsVirtual()) publishFlags(*session);
  if (changeFlags & kSessionChangeInCall) {
    auto inCall = session->GetInCall();
    if (!inCall) return;
    if (*inCall & kFlagInCall) {
      bool added;
      {
        std::unique_lock lock(mu_);
        added = sessions_.count(session->PublicId()) != 0 && addToCallLocked(*session);
      }
      if (added) LOGF(*logger_, "Session %s joined call %s", session->PublicId().c_str(), id_.c_str());
    } else {
      {
        std::unique_lock lock(mu_);
        removeFromCallLocked(*session);
      }
      if (!session->IsVirtual()) session->LeaveCall();
    }
    publishUsersChangedWithInternal();
  }
}

void Room::ApplyBackendRoomRequest(const BackendServerRoomRequest& request) {
  if (request.type == "update") {
    if (request.update) UpdateProperties(request.update->properties);
  } else if (request.type == "participants") {
    if (request.participants) PublishUsersChanged(request.participants->changed, request.participants->users);
  } else if (request.type == "incall") {
    if (!request.inCall) return;
    const auto& r = *request.inCall;
    if (!r.all) {
      PublishUsersInCallChanged(r.changed, r.users);
      return;
    }
    std::optional<int> flags;
    json::value v;
    if (!r.inCall.empty()) {
      boost::system::error_code ec;
      v = json::parse(r.inCall.view(), ec);
      if (!ec) {
        if (v.is_int64() && v.get_int64() >= INT32_MIN && v.get_int64() <= INT32_MAX) {
          flags = static_cast<int>(v.get_int64());
        } else if (v.is_uint64() && v.get_uint64() <= INT32_MAX) {
          flags = static_cast<int>(v.get_uint64());
        } else if (v.is_bool()) {
          flags = v.get_bool() ? 1 : 0;
        }
      }
    }
    if (!flags) {
      LOGF(*logger_, "Unsupported InCall flags type: %s, ignoring", std::string(r.inCall.view()).c_str());
      return;
    }
    PublishUsersInCallChangedAll(*flags);
  }
}

asio::awaitable<std::vector<api::StringMap>> Room::addInternalSessions(std::vector<api::StringMap> users) {
  auto& logger = *logger_;
  std::vector<SessionPtr> internal;
  std::vector<SessionPtr> virt;
  std::map<api::PublicSessionId, std::string> roomSessionData;
  auto snapshot = [&] {
    std::shared_lock lock(mu_);
    internal.clear();
    virt.clear();
    for (const auto& sid : internalSessions_) {
      if (auto it = sessions_.find(sid); it != sessions_.end()) internal.push_back(it->second);
    }
    for (const auto& sid : virtualSessions_) {
      if (auto it = sessions_.find(sid); it != sessions_.end()) virt.push_back(it->second);
    }
    roomSessionData = roomSessionData_;
  };
  snapshot();
  if (users.empty() && internal.empty() && virt.empty()) co_return users;

  std::vector<ClusterInternalSessions> remote;
  if (hub_->HasClusterPeers()) {
    std::vector<std::string> urls = backend_ ? backend_->Urls() : std::vector<std::string>{};
    remote = co_await hub_->GetClusterInternalSessions(ctx_.WithTimeout(strand_, kClusterTimeout), id_, urls);
    for (const auto& r : remote) {
      if (r.error) {
        LOGF(logger, "Received error while getting internal sessions for %s@%s from %s: %s", id_.c_str(),
             backendId().c_str(), r.target.c_str(), r.error->c_str());
      }
    }
    snapshot();
  }
  std::map<api::PublicSessionId, ClusterInternalSessions::Internal> remoteInternal;
  std::map<api::PublicSessionId, int> remoteVirtual;
  for (const auto& r : remote) {
    if (r.error) continue;
    remoteInternal.insert(r.internalSessions.begin(), r.internalSessions.end());
    remoteVirtual.insert(r.virtualSessions.begin(), r.virtualSessions.end());
  }
  if (users.empty() && internal.empty() && virt.empty() && remoteInternal.empty() && remoteVirtual.empty()) {
    co_return users;
  }

  std::map<api::PublicSessionId, SessionPtr> localVirtual;
  for (const auto& s : virt) localVirtual[s->PublicId()] = s;
  std::set<api::PublicSessionId> handled;
  for (auto& entry : users) {
    std::string sid = StringField(entry, "sessionId");
    if (sid.empty()) continue;
    if (!StringField(entry, "userId").empty()) continue;
    if (auto it = roomSessionData.find(sid); it != roomSessionData.end()) {
      entry["userId"] = it->second;
    } else if (auto rv = remoteVirtual.find(sid); rv != remoteVirtual.end()) {
      entry["virtual"] = true;
      entry["inCall"] = rv->second;
      handled.insert(sid);
    } else if (auto lv = localVirtual.find(sid); lv != localVirtual.end()) {
      entry["virtual"] = true;
      entry["inCall"] = lv->second->GetInCall().value_or(0);
      handled.insert(sid);
    }
  }
  int64_t now = NowUnix();
  auto internalEntry = [&](const std::string& sid, int inCall, const std::vector<std::string>& features) {
    api::StringMap e;
    e["inCall"] = inCall;
    e["sessionId"] = sid;
    e["lastPing"] = now;
    e["internal"] = true;
    if (!features.empty()) {
      json::array f;
      for (const auto& s : features) f.emplace_back(s);
      e["features"] = std::move(f);
    }
    users.push_back(std::move(e));
  };
  for (const auto& s : internal) internalEntry(s->PublicId(), s->GetInCall().value_or(0), s->GetFeatures());
  for (const auto& [sid, info] : remoteInternal) internalEntry(sid, info.inCall, info.features);
  auto virtualEntry = [&](const std::string& sid, int inCall) {
    if (handled.count(sid) != 0) return;
    api::StringMap e;
    e["inCall"] = inCall;
    e["sessionId"] = sid;
    e["lastPing"] = now;
    e["virtual"] = true;
    users.push_back(std::move(e));
  };
  for (const auto& s : virt) virtualEntry(s->PublicId(), s->GetInCall().value_or(0));
  for (const auto& [sid, inCall] : remoteVirtual) virtualEntry(sid, inCall);
  co_return users;
}

asio::awaitable<void> Room::fetchInitialTransientData() {
  if (!hub_->HasClusterPeers()) co_return;
  auto& logger = *logger_;
  auto results = co_await hub_->GetClusterTransientData(ctx_.WithTimeout(strand_, kClusterTimeout), id_, backend_);
  api::TransientDataEntries merged;
  for (const auto& r : results) {
    if (r.error) {
      LOGF(logger, "Received error while getting transient data for %s@%s from %s: %s", id_.c_str(),
           backendId().c_str(), r.target.c_str(), r.error->c_str());
      continue;
    }
    if (r.entries.empty()) continue;
    LOGF(logger, "Received initial transient data %s from %s", api::TransientDataEntriesString(r.entries).c_str(),
         r.target.c_str());
    for (const auto& [key, entry] : r.entries) merged[key] = entry;
  }
  if (!merged.empty()) transientData_->SetInitial(merged);
}

void Room::publishActiveSessions() {
  auto& logger = *logger_;
  std::vector<SessionPtr> sessions = Sessions();
  std::map<std::string, std::pair<boost::urls::url, std::vector<backend::BackendPingEntry>>> byEndpoint;
  for (const auto& s : sessions) {
    std::string u = s->BackendUrl();
    if (!u.empty() && u.back() != '/') u += '/';
    u += backend::kBackendSignalingPath;
    auto parsed = boost::urls::parse_uri(u);
    if (!parsed) {
      LOGF(logger, "Could not parse backend url %s: %s", u.c_str(), parsed.error().message().c_str());
      continue;
    }
    boost::urls::url url(*parsed);
    CanonicalizeUrl(url);
    backend::BackendPingEntry entry;
    entry.userId = s->UserId();
    entry.sessionId = s->IsVirtual() ? s->PublicId() : s->RoomSessionId();
    if (entry.sessionId.empty()) continue;
    auto& slot = byEndpoint[std::string(url.buffer())];
    slot.first = url;
    slot.second.push_back(std::move(entry));
  }
  auto ping = hub_->GetRoomPing();
  if (!ping) return;
  for (auto& [key, value] : byEndpoint) {
    spawn([ping, url = value.first, entries = std::move(value.second)](
              std::shared_ptr<Room> self) mutable -> asio::awaitable<void> {
      auto ctx = self->ctx_.WithTimeout(self->strand_, self->hub_->BackendTimeout());
      auto copy = entries;
      auto st = co_await ping->SendPings(ctx, self->id_, url, std::move(copy));
      if (!st) {
        LOGF(*self->logger_, "Error pinging room %s for active entries %s: %s", self->id_.c_str(),
             FormatPingEntries(entries).c_str(), st.error().c_str());
      }
    });
  }
}

Status Room::publishTransient(BackendRoomTransientRequest transient) {
  BackendServerRoomRequest request;
  request.type = "transient";
  request.transient = std::move(transient);
  events::AsyncMessage am;
  am.type = "room";
  am.room = api::RawJson(api::ToJson(request));
  return events_->PublishBackendRoomMessage(id_, backendRef(), am);
}

Status Room::SetTransientData(const std::string& key, const json::value& value) {
  return SetTransientDataTTL(key, value, std::chrono::nanoseconds(0));
}

Status Room::SetTransientDataTTL(const std::string& key, const json::value& value, std::chrono::nanoseconds ttl) {
  if (value.is_null()) return RemoveTransientData(key);
  BackendRoomTransientRequest t;
  t.action = "set";
  t.key = key;
  t.value = value;
  t.ttl = ttl.count();
  return publishTransient(std::move(t));
}

Status Room::RemoveTransientData(const std::string& key) {
  BackendRoomTransientRequest t;
  t.action = "delete";
  t.key = key;
  return publishTransient(std::move(t));
}

}  // namespace signaling::server
