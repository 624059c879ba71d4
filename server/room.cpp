/*
 * Keeps one room's state on this server: its sessions, who is in the call, the properties and the
 * transient data. State changes run on executor_, reached through Dispatch or a spawned task,
 * while snapshots held by shared pointer can be read from elsewhere. Event bus messages wait in
 * queue_, and receiveLoop hands them one at a time to processMessage. Requests that change
 * members, call or properties then take a turn in the hub's queue before ApplyBackendRoomRequest
 * acts on them. The room ends through finishClose, either when its last session leaves or by
 * Close.
 */
#include "server/room.h"

#include <cmath>

#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>

#include "async/loops.h"
#include "async/wait.h"
#include "internal/url.h"
#include "log/log.h"
#include "server/room_metrics.h"

namespace signaling::server {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// The gauges are deleted by walking this list, so a client type missing here would keep its gauge
// after the call or room has ended.
constexpr std::string_view kAllClientTypes[] = {kClientTypeClient, kClientTypeFederation, kClientTypeInternal,
                                                kClientTypeVirtual};

// For log lines: the ids a and b give "[a b]", an empty list gives "[]".
std::string JoinIds(const std::vector<api::PublicSessionId>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += " ";
    out += ids[i];
  }
  return out + "]";
}

// Applied to entries before they go out in participants events, so that clients do not see each
// other's permissions.
void StripPermissions(std::vector<api::StringMap>& list) {
  for (auto& entry : list) entry.erase("permissions");
}

// A missing key and a value that is not a string both give an empty string, which the callers read
// as "not there".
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

// Registration and the tasks wait until the shared pointer exists, because spawn() uses
// shared_from_this, which does not work inside the constructor. When registering fails the room is
// dropped again and no task was started.
Result<std::shared_ptr<Room>> Room::NewRoom(asio::any_io_executor executor, const Context& ctx, std::string id,
                                            api::RawJson properties, std::weak_ptr<RoomHub> hub,
                                            std::shared_ptr<events::AsyncEvents> events, backend::BackendPtr backend,
                                            std::chrono::steady_clock::duration pingInterval) {
  auto room = std::shared_ptr<Room>(new Room(std::move(executor), ctx, std::move(id), std::move(properties),
                                             std::move(hub), std::move(events), std::move(backend), pingInterval));
  if (auto st = room->events_->RegisterBackendRoomListener(room->id_, room->backendRef(), room.get()); !st) {
    return st.error();
  }
  // Set after success only, so that the destructor of a room that failed to register does not
  // unregister it.
  room->registered_ = true;
  room->start();
  return room;
}

// The snapshots start as empty objects, not as null, so readers can dereference what they load
// without a check.
Room::Room(asio::any_io_executor executor, const Context& ctx, std::string id, api::RawJson properties,
           std::weak_ptr<RoomHub> hub, std::shared_ptr<events::AsyncEvents> events, backend::BackendPtr backend,
           std::chrono::steady_clock::duration pingInterval)
    : executor_(async::SerialExecutor(executor)),
      logger_(ctx.LoggerPtr()),
      id_(std::move(id)),
      hub_(std::move(hub)),
      events_(std::move(events)),
      backend_(std::move(backend)),
      pingInterval_(pingInterval),
      queue_(std::make_shared<nats::MessageQueue>(executor_, kQueueSize)),
      ctx_(ctx.WithCancel()),
      transientData_(api::TransientData::New(executor_)),
      properties_(std::make_shared<const api::RawJson>(std::move(properties))),
      inCallSnapshot_(std::make_shared<const std::set<api::PublicSessionId>>()),
      roomSessionData_(std::make_shared<const RoomSessionData>()),
      internalMembers_(std::make_shared<const InternalMembers>()) {
  // The room's task ends with its context (and so with the hub's).
  ctx_.DoneEvent().OnSet([queue = queue_] { queue->Close(); });
}

// Covers a room that is destroyed without having been closed. After finishClose the listener is
// already gone, which the closer shows.
Room::~Room() {
  if (registered_ && !closer_.IsClosed()) {
    (void)events_->UnregisterBackendRoomListener(id_, backendRef(), this);
  }
}

// A room without a backend uses the default reference. Otherwise the second field is false for a
// compat backend and true for the others. Registering, unregistering and publishing all use this
// same value, so they address the same room.
events::BackendRef Room::backendRef() const {
  if (!backend_) return {};
  return events::BackendRef{backend_->Id(), !backend_->IsCompat()};
}

std::string Room::backendId() const { return backend_ ? backend_->Id() : std::string(); }

api::RawJson Room::Properties() const { return *properties_.load(); }

// Room ids are unique per backend only, so two rooms with the same id and different backends are
// not equal.
bool Room::IsEqual(const Room& other) const {
  if (this == &other) return true;
  return id_ == other.id_ && backendId() == other.backendId();
}

// Reads the snapshot instead of inCallSessions_, so it needs no executor. It shows the call as of
// the last publishInCall().
bool Room::IsSessionInCall(const Session& session) const {
  return inCallSnapshot_.load()->count(session.PublicId()) != 0;
}

// Builds fresh lists and swaps them in whole, so a reader sees either the old or the new members.
// It has to run after each change to sessions_ that touches an internal or virtual session; ids
// without an entry in sessions_ are left out.
void Room::publishInternalMembers() {
  ASSERT_OWNER(executor_);
  auto members = std::make_shared<InternalMembers>();
  for (const auto& sid : internalSessions_) {
    if (auto it = sessions_.find(sid); it != sessions_.end()) members->internal.push_back(it->second);
  }
  for (const auto& sid : virtualSessions_) {
    if (auto it = sessions_.find(sid); it != sessions_.end()) members->virtuals.push_back(it->second);
  }
  internalMembers_.store(std::move(members));
}

// No entry gives an empty optional, while a session whose data named no user gives an empty
// string.
std::optional<std::string> Room::GetRoomSessionData(const Session& session) const {
  auto data = roomSessionData_.load();
  auto it = data->find(session.PublicId());
  if (it == data->end()) return std::nullopt;
  return it->second;
}

// On the room's executor fn runs before Dispatch returns; from elsewhere it is posted and runs
// later, with the room kept alive until then. Callers therefore can't rely on the effect being
// there, nor on it being delayed.
void Room::Dispatch(std::function<void(Room&)> fn) {
  if (async::RunningOn(executor_)) {
    fn(*this);
    return;
  }
  asio::post(executor_, [self = shared_from_this(), fn = std::move(fn)] { fn(*self); });
}

// The result is that of AddSession: false means the room was already closed and did not take the
// session.
asio::awaitable<bool> Room::Join(SessionPtr session, api::RawJson roomSessionData) {
  co_return co_await Call([session = std::move(session), data = std::move(roomSessionData)](Room& room) {
    return room.AddSession(session, data);
  });
}

// Does not wait for the removal, and the caller does not learn whether the room ended with it.
void Room::Leave(SessionPtr session) {
  Dispatch([session = std::move(session)](Room& room) { room.RemoveSession(session); });
}

asio::awaitable<bool> Room::Contains(SessionPtr session) {
  co_return co_await Call([session = std::move(session)](Room& room) { return room.HasSession(*session); });
}

void Room::Apply(std::shared_ptr<const BackendServerRoomRequest> request) {
  Dispatch([request = std::move(request)](Room& room) { room.ApplyBackendRoomRequest(*request); });
}

void Room::spawn(std::function<asio::awaitable<void>(std::shared_ptr<Room>)> fn) {
  // Without its hub the room starts nothing more.
  auto hub = hub_.lock();
  if (!hub) return;
  // The task keeps the room alive until it has ended: a member coroutine's
  // frame holds only the room's address.
  auto self = shared_from_this();
  // Calling fn only creates the coroutine. Its body starts on executor_, but its arguments are
  // evaluated here, on the caller's thread.
  auto task = fn(self);
  // The wrapper takes the room and the task as parameters, which live in its frame; captures would
  // be gone with the temporary lambda.
  hub->Tasks().Spawn(executor_, [](std::shared_ptr<Room> self, asio::awaitable<void> task) -> asio::awaitable<void> {
    co_await std::move(task);
  }(std::move(self), std::move(task)));
}

void Room::removeFromHub() {
  if (auto hub = hub_.lock()) hub->RemoveRoom(*this);
}

void Room::start() {
  spawn([](std::shared_ptr<Room> self) { return self->receiveLoop(); });
  spawn([](std::shared_ptr<Room> self) { return self->pingLoop(); });
}

// Handles one message at a time: the next one is taken after processMessage has finished,
// including its wait for the hub's queue. This keeps requests for the room in the order they
// arrived. A null message means the queue was closed.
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

// Sleeps first, so the first ping goes out one interval after the start. The second check of the
// closer stops a ping for a room that closed while the sleep was ending.
asio::awaitable<void> Room::pingLoop() {
  while (!closer_.IsClosed()) {
    // Ends early when the room closes or the hub's context ends.
    if (auto st = co_await async::Sleep(ctx_, pingInterval_); !st) break;
    if (closer_.IsClosed()) break;
    publishActiveSessions();
  }
}

// Two kinds are known: "room" carries a backend request as JSON, "asyncroom" tells that a session
// has joined. Messages that can't be decoded or have another type are logged and dropped, and the
// receive loop goes on.
asio::awaitable<void> Room::processMessage(nats::MessagePtr message) {
  ASSERT_OWNER(executor_);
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
      // Internal sessions are listed among the participants, so a new one calls for a fresh list.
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
  // Copied because the request is moved into the queue below, while the log line after the wait
  // still needs the type.
  const std::string type = request->type;
  Status st = Error("the hub is stopping");
  if (auto hub = hub_.lock()) {
    auto op = hub->QueueBackendRoomRequest(shared_from_this(), std::move(request));
    st = co_await std::move(op);
  }
  if (!st) {
    LOGF(*logger_, "Could not apply backend room request %s in %s: %s", type.c_str(), id_.c_str(), st.error().c_str());
  }
}

// Decides per type where a request goes. "delete", "incall", "update" and "participants" pass
// through the hub's queue; "message", "switchto" and "transient" are done here at once. Requests
// whose payload for their type is missing are ignored.
asio::awaitable<void> Room::processBackendRoomRequest(std::shared_ptr<BackendServerRoomRequest> request) {
  ASSERT_OWNER(executor_);
  auto& logger = *logger_;
  auto& req = *request;
  // Order is kept per type and only strictly older requests are dropped: after an "update"
  // received at 100, one from 99 is ignored and another from 100 is applied. An "incall" from 99
  // is not affected by it.
  if (auto it = lastRoomRequests_.find(req.type); it != lastRoomRequests_.end() && it->second > req.received) {
    LOGF(logger, "Ignore old backend room request for %s: %s", id_.c_str(), req.String().c_str());
    co_return;
  }
  lastRoomRequests_[req.type] = req.received;
  req.roomId = id_;
  req.backend = backend_;

  if (req.type == "delete") {
    // Internal sessions are told about the deletion directly, before the request is queued. The
    // pointers are collected first so that sending does not walk the room's own sets.
    std::vector<SessionPtr> internal;
    for (const auto& id : internalSessions_) {
      if (auto it = sessions_.find(id); it != sessions_.end()) internal.push_back(it->second);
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
    // Sessions from the list get no details, those from the map get their own. A session named in
    // both receives two events.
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
      // The ttl travels as a plain count of nanoseconds, the way SetTransientDataTTL writes it.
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

// The session's own user id wins; the one from the room session data fills in when it is empty.
// Virtual sessions get no features, room session id or federated mark.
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

// Gives a newly joined session the members this room object holds, as one "join" event sent to
// that session alone. The notice travels over the event bus, so rooms with the same id on other
// servers answer with their own members. Nothing is sent when there is nobody else.
void Room::processSessionJoined(const events::AsyncRoomMessage& message) {
  ASSERT_OWNER(executor_);
  auto& logger = *logger_;
  std::vector<std::pair<SessionPtr, std::optional<std::string>>> others;
  auto roomSessionData = roomSessionData_.load();
  for (const auto& [sid, s] : sessions_) {
    if (sid == message.session_id) continue;
    std::optional<std::string> userId;
    if (auto it = roomSessionData->find(sid); it != roomSessionData->end()) userId = it->second;
    others.emplace_back(s, std::move(userId));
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
    // The join entries carry no flags, so virtual sessions with flags set need an event of their
    // own. Zero is left out, since it tells the new session nothing.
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

// errorFormat must contain exactly two %s, for the room id and then the error. A failed publish is
// logged and not tried again.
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

// Returns false only when the room has closed; the caller must then use another room. Adding a
// session id again replaces the pointer and any new room session data, but does not count,
// announce or listen a second time.
bool Room::AddSession(const SessionPtr& session, const api::RawJson& roomSessionData) {
  ASSERT_OWNER(executor_);
  auto& logger = *logger_;
  if (closed_) return false;
  const auto& sid = session->PublicId();
  std::optional<std::string> userId;
  if (!roomSessionData.empty()) {
    json::object data;
    // Broken data does not keep the session out; it joins without a room session user id.
    if (auto st = api::DecodeJson(roomSessionData, data); !st) {
      LOGF(logger, "Error decoding room session data \"%s\": %s", std::string(roomSessionData.view()).c_str(),
           st.error().c_str());
    } else {
      // Decoded data without a "userid" still gives a value, the empty string, and is stored as
      // such.
      userId = StringField(data, "userid");
    }
  }
  // Both must be read before the insert below. The first session sees wasEmpty and isNew true and
  // starts the transient data fetch; a second one sees only isNew; the same id again sees neither.
  const bool wasEmpty = sessions_.empty();
  const bool isNew = sessions_.count(sid) == 0;
  sessions_[sid] = session;
  if (isNew) {
    GetRoomMetrics().roomSessionsCurrent->WithLabelValues(backendId(), id_, session->ClientType())->Inc();
  }
  if (session->IsVirtual()) {
    virtualSessions_.insert(sid);
    publishInternalMembers();
  } else if (session->IsInternal()) {
    internalSessions_.insert(sid);
    publishInternalMembers();
  }
  if (userId) {
    setRoomSessionData(sid, *userId);
    LOGF(logger, "Session %s sent room session data &{UserId:%s}", sid.c_str(), userId->c_str());
  }
  if (isNew) {
    PublishSessionJoined(session, userId);
    if (session->IsVirtual()) {
      publishUsersChangedWithInternal();
      if (session->GetFlags() != 0) publishFlags(*session);
    } else {
      // Virtual sessions are not registered as listeners, so RemoveSession skips them as well.
      transientData_->AddListener(session);
    }
    if (wasEmpty) spawn([](std::shared_ptr<Room> self) { return self->fetchInitialTransientData(); });
  }
  events::AsyncMessage am;
  // Sent on a repeated join too, so that the session gets the member list again through
  // processSessionJoined.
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

// Announces the session to the whole room. A session without a public id can't be named in an
// event and is skipped.
void Room::PublishSessionJoined(const SessionPtr& session, const std::optional<std::string>& roomSessionUserId) {
  ASSERT_OWNER(executor_);
  if (session->PublicId().empty()) return;
  api::EventServerMessage event;
  event.target = "room";
  event.type = "join";
  event.join.push_back(sessionEntry(*session, roomSessionUserId));
  publishToRoom(EventMessage(std::move(event)), "Could not publish session joined message in room %s: %s");
}

// Uses only the session passed in, so it works after the session has been removed from sessions_,
// as RemoveSession does.
void Room::PublishSessionLeft(const SessionPtr& session) {
  ASSERT_OWNER(executor_);
  const auto& sid = session->PublicId();
  if (sid.empty()) return;
  api::EventServerMessage event;
  event.target = "room";
  event.type = "leave";
  event.leave.push_back(sid);
  publishToRoom(EventMessage(std::move(event)), "Could not publish session left message in room %s: %s");
  if (session->IsInternal()) publishUsersChangedWithInternal();
}

// Returns whether the room lives on; false means this was the last session and the room has closed
// itself. The session's traces are cleared in turn: maps, call, room session data, transient data.
// The "leave" event is published last.
bool Room::RemoveSession(const SessionPtr& session) {
  ASSERT_OWNER(executor_);
  const auto sid = session->PublicId();
  auto it = sessions_.find(sid);
  // Removing a session that is not here changes nothing and announces nothing.
  if (it == sessions_.end()) return !closed_;
  GetRoomMetrics().roomSessionsCurrent->WithLabelValues(backendId(), id_, session->ClientType())->Dec();
  sessions_.erase(it);
  if (session->IsVirtual()) {
    virtualSessions_.erase(sid);
    // The stored user list may still name the virtual session; without this, the next participants
    // update would show it again.
    std::erase_if(users_, [&](const api::StringMap& entry) { return StringField(entry, "sessionId") == sid; });
    publishInternalMembers();
  } else if (internalSessions_.erase(sid) != 0) {
    publishInternalMembers();
  }
  removeFromCall(*session);
  // Has to follow removeFromCall, which changes the working set but not the snapshot that other
  // threads read.
  publishInCall();
  setRoomSessionData(sid, std::nullopt);
  const bool empty = sessions_.empty();
  if (empty) {
    // From here on AddSession refuses, so a join that already holds this room can't revive it.
    closed_ = true;
    deleteRoomGauges();
  }
  if (!session->IsVirtual()) transientData_->RemoveListener(session.get());
  if (empty) {
    removeFromHub();
    finishClose();
  }
  // Goes out over the event bus and not to transientData_, which finishClose may just have closed.
  // Rooms with this id on other servers drop the key as well. For the session abc the key is
  // "sd:abc".
  if (auto st = RemoveTransientData("sd:" + sid); !st) {
    LOGF(*logger_, "Error removing transient data for session %s", sid.c_str());
  }
  PublishSessionLeft(session);
  return !empty;
}

bool Room::HasSession(const Session& session) const {
  ASSERT_OWNER(executor_);
  return sessions_.count(session.PublicId()) != 0;
}

std::vector<SessionPtr> Room::Sessions() const {
  ASSERT_OWNER(executor_);
  std::vector<SessionPtr> out;
  out.reserve(sessions_.size());
  for (const auto& [sid, s] : sessions_) out.push_back(s);
  return out;
}

std::vector<api::StringMap> Room::Users() const {
  ASSERT_OWNER(executor_);
  return users_;
}

// Returns true only when the session was not yet in the call, so callers can log or notify once.
// The first one in also counts a new call in callRoomsTotal. The change stays invisible to
// IsSessionInCall until the caller runs publishInCall().
bool Room::addToCall(const Session& session) {
  ASSERT_OWNER(executor_);
  const auto& sid = session.PublicId();
  if (inCallSessions_.count(sid) != 0) return false;
  const auto& m = GetRoomMetrics();
  if (inCallSessions_.empty()) m.callRoomsTotal->WithLabelValues(backendId())->Inc();
  inCallSessions_.insert(sid);
  inCallChanged_ = true;
  m.callSessionsCurrent->WithLabelValues(backendId(), id_, session.ClientType())->Inc();
  m.callSessionsTotal->WithLabelValues(backendId(), session.ClientType())->Inc();
  return true;
}

// Returns false when the session was not in the call. As with addToCall, publishInCall() has to
// follow.
bool Room::removeFromCall(const Session& session) {
  ASSERT_OWNER(executor_);
  auto it = inCallSessions_.find(session.PublicId());
  if (it == inCallSessions_.end()) return false;
  inCallSessions_.erase(it);
  inCallChanged_ = true;
  // With two in the call the gauge is lowered by one; when the last one leaves, the series are
  // deleted instead, so no zero values stay behind for ended calls.
  if (inCallSessions_.empty()) {
    deleteCallGauges();
  } else {
    GetRoomMetrics().callSessionsCurrent->WithLabelValues(backendId(), id_, session.ClientType())->Dec();
  }
  return true;
}

// Empties the call in one go without telling the sessions; callers that need LeaveCall collect the
// sessions beforehand.
void Room::clearCall() {
  ASSERT_OWNER(executor_);
  if (!inCallSessions_.empty()) inCallChanged_ = true;
  inCallSessions_.clear();
  deleteCallGauges();
}

// Copies the working set into a new snapshot. The flag avoids the copy when nothing changed, so it
// can be called after any step and once for a batch of changes.
void Room::publishInCall() {
  ASSERT_OWNER(executor_);
  if (!inCallChanged_) return;
  inCallChanged_ = false;
  inCallSnapshot_.store(std::make_shared<const std::set<api::PublicSessionId>>(inCallSessions_));
}

// An empty optional removes the entry, a value sets it. If nothing would change it returns before
// copying the map.
void Room::setRoomSessionData(const api::PublicSessionId& sid, std::optional<std::string> userId) {
  ASSERT_OWNER(executor_);
  auto current = roomSessionData_.load();
  auto it = current->find(sid);
  if (!userId) {
    if (it == current->end()) return;
  } else if (it != current->end() && it->second == *userId) {
    return;
  }
  // Readers may still hold the current map, so the change is made in a copy that then replaces it.
  auto next = std::make_shared<RoomSessionData>(*current);
  if (userId) {
    (*next)[sid] = std::move(*userId);
  } else {
    next->erase(sid);
  }
  roomSessionData_.store(std::move(next));
}

void Room::deleteCallGauges() {
  for (auto ct : kAllClientTypes) GetRoomMetrics().callSessionsCurrent->DeleteLabelValues(backendId(), id_, ct);
}

void Room::deleteRoomGauges() {
  for (auto ct : kAllClientTypes) GetRoomMetrics().roomSessionsCurrent->DeleteLabelValues(backendId(), id_, ct);
}

// Runs once; a second call returns at the closer check. The closer is closed first, so the loops
// stop when cancelling the context wakes them, and the destructor knows that the listener is gone.
void Room::finishClose() {
  ASSERT_OWNER(executor_);
  if (closer_.IsClosed()) return;
  closer_.Close();
  // Ends the room's tasks: the ping loop's sleep and, through the queue,
  // the receive loop.
  ctx_.Cancel();
  if (registered_) {
    if (auto st = events_->UnregisterBackendRoomListener(id_, backendRef(), this); !st) {
      LOGF(*logger_, "Error unsubscribing room listener in %s: %s", id_.c_str(), st.error().c_str());
    }
  }
  queue_->Close();
  transientData_->Close();
}

// Returns the sessions that were in the room, so the caller can deal with them; no "leave" events
// are sent here. A second call returns an empty list.
std::vector<SessionPtr> Room::Close() {
  ASSERT_OWNER(executor_);
  removeFromHub();
  closed_ = true;
  std::vector<SessionPtr> sessions;
  sessions.reserve(sessions_.size());
  for (auto& [sid, s] : sessions_) sessions.push_back(std::move(s));
  sessions_.clear();
  internalSessions_.clear();
  virtualSessions_.clear();
  // Looks the ids up in the sets just cleared, so it publishes empty lists. Readers then no longer
  // keep the sessions alive through this snapshot.
  publishInternalMembers();
  roomSessionData_.store(std::make_shared<const RoomSessionData>());
  clearCall();
  publishInCall();
  deleteRoomGauges();
  finishClose();
  return sessions;
}

// Unchanged properties publish nothing. New ones are stored before the room is told, so a reader
// that reacts to the message finds them.
void Room::UpdateProperties(const api::RawJson& properties) {
  ASSERT_OWNER(executor_);
  if (*properties_.load() == properties) return;
  properties_.store(std::make_shared<const api::RawJson>(properties));
  api::ServerMessage msg;
  msg.type = "room";
  msg.room.emplace();
  msg.room->room_id = id_;
  msg.room->properties = properties;
  publishToRoom(std::move(msg), "Could not publish update properties message in room %s: %s");
}

// Applies the in-call state of the changed entries and then publishes the whole list. Entries are
// skipped when inCall is missing or unclear, when they name no session, or when the hub does not
// find the session. The skipped ones are still part of the published update.
void Room::PublishUsersInCallChanged(std::vector<api::StringMap> changed, std::vector<api::StringMap> users) {
  ASSERT_OWNER(executor_);
  auto& logger = *logger_;
  // Kept before StripPermissions, so the stored list still has the permissions;
  // publishParticipantsUpdate works on a copy.
  users_ = users;
  auto hub = hub_.lock();
  for (const auto& entry : changed) {
    const auto* inCallValue = entry.if_contains("inCall");
    if (inCallValue == nullptr) continue;
    auto inCall = IsInCall(*inCallValue);
    if (!inCall) continue;
    std::string sid = StringField(entry, "sessionId");
    // Both spellings of the key are accepted, "sessionId" first.
    if (sid.empty()) sid = StringField(entry, "sessionid");
    if (sid.empty()) continue;
    auto session = hub ? hub->GetSessionByPublicId(sid) : nullptr;
    if (!session) continue;
    if (*inCall) {
      if (addToCall(*session)) LOGF(logger, "Session %s joined call %s", sid.c_str(), id_.c_str());
    } else {
      removeFromCall(*session);
      if (!session->IsVirtual()) session->LeaveCall();
    }
  }
  // One snapshot for the whole batch, taken before the update goes out, so that IsSessionInCall
  // already agrees with what clients are told.
  publishInCall();
  StripPermissions(changed);
  StripPermissions(users);
  spawn([changed = std::move(changed), users = std::move(users)](std::shared_ptr<Room> self) mutable {
    return self->publishParticipantsUpdate(std::move(changed), std::move(users),
                                           "Could not publish incall message in room %s: %s", true);
  });
}

// Waits for the cluster's internal sessions, so it runs as its own task and not inside the request
// that caused it. With always unset, an empty list sends nothing; requests from the backend set it
// and are announced even when empty.
asio::awaitable<void> Room::publishParticipantsUpdate(std::vector<api::StringMap> changed,
                                                      std::vector<api::StringMap> users, const char* errorFormat,
                                                      bool always) {
  ASSERT_OWNER(executor_);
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

// Puts everybody into the call or ends it for everybody. The event goes directly to sessions of
// this room object, not over the event bus. On joining, only those not yet in the call hear of it:
// with A, B and C in the room and A in the call, B and C get the event. On ending, all but the
// virtual sessions get it, in the call or not.
void Room::PublishUsersInCallChangedAll(int flags) {
  ASSERT_OWNER(executor_);
  std::vector<SessionPtr> recipients;
  std::vector<SessionPtr> leaving;
  if (flags & kFlagInCall) {
    for (const auto& [sid, s] : sessions_) {
      // Virtual, internal and federated sessions are not put into the call by a request for
      // everybody.
      if (s->IsVirtual() || s->IsInternal() || s->ClientType() == kClientTypeFederation) continue;
      if (addToCall(*s)) recipients.push_back(s);
    }
    publishInCall();
    if (recipients.empty()) return;
  } else {
    // No call is running, so there is nothing to end and nobody is told.
    if (inCallSessions_.empty()) return;
    for (const auto& [sid, s] : sessions_) {
      if (s->IsVirtual()) continue;
      recipients.push_back(s);
      // Has to be noted before clearCall() below empties the set.
      if (inCallSessions_.count(sid) != 0) leaving.push_back(s);
    }
    clearCall();
    publishInCall();
  }
  if (flags & kFlagInCall) {
    std::vector<api::PublicSessionId> ids;
    for (const auto& s : recipients) ids.push_back(s->PublicId());
    LOGF(*logger_, "Sessions %s joined call %s", JoinIds(ids).c_str(), id_.c_str());
  }
  // Told after this request is done, each on its own.
  for (auto& s : leaving) {
    asio::post(executor_, [s] { s->LeaveCall(); });
  }
  api::EventServerMessage event;
  event.target = "participants";
  event.type = "update";
  event.update.emplace();
  event.update->room_id = id_;
  // The flags are sent as a JSON number: 7 becomes the text 7, without quotes.
  event.update->in_call = api::RawJson(std::to_string(flags));
  event.update->all = true;
  auto msg = std::make_shared<const api::ServerMessage>(EventMessage(std::move(event)));
  for (const auto& s : recipients) {
    if (!s->SendMessage(msg)) {
      LOGF(*logger_, "Could not send incall message from room %s to %s", id_.c_str(), s->PublicId().c_str());
    }
  }
}

// Announces a changed participants list without touching the call or users_, which keeps the list
// of the last in-call change.
void Room::PublishUsersChanged(std::vector<api::StringMap> changed, std::vector<api::StringMap> users) {
  ASSERT_OWNER(executor_);
  StripPermissions(changed);
  StripPermissions(users);
  spawn([changed = std::move(changed), users = std::move(users)](std::shared_ptr<Room> self) mutable {
    return self->publishParticipantsUpdate(std::move(changed), std::move(users),
                                           "Could not publish users changed message in room %s: %s", true);
  });
}

// Sends the stored user list again, with the internal and virtual sessions of the moment added.
// The stored list is copied now, while the sessions are read when the task runs. If both are empty
// nothing is sent.
void Room::publishUsersChangedWithInternal() {
  ASSERT_OWNER(executor_);
  spawn([](std::shared_ptr<Room> self) {
    return self->publishParticipantsUpdate({}, self->Users(), "Could not publish users changed message in room %s: %s",
                                           false);
  });
}

void Room::NotifySessionResumed(const SessionPtr& session) {
  // The task runs on the room's loop, whichever loop asks.
  spawn([session](std::shared_ptr<Room> self) { return self->sendParticipants(session); });
}

// Brings one resumed session up to date. The list goes to that session directly, and without a
// "changed" part, since nothing changed for the others.
asio::awaitable<void> Room::sendParticipants(SessionPtr session) {
  ASSERT_OWNER(executor_);
  auto users = co_await addInternalSessions(Users());
  if (users.empty()) co_return;
  api::EventServerMessage event;
  event.target = "participants";
  event.type = "update";
  event.update.emplace();
  event.update->room_id = id_;
  event.update->users = std::move(users);
  session->SendMessage(std::make_shared<const api::ServerMessage>(EventMessage(std::move(event))));
}

// May be called from any loop, as the work is dispatched to the room's. changeFlags is a bit mask;
// a change of flags and one of the in-call state can come together, and then both are handled.
void Room::NotifySessionChanged(const SessionPtr& session, uint32_t changeFlags) {
  Dispatch([session, changeFlags](Room& self) {
    ASSERT_OWNER(self.executor_);
    if ((changeFlags & kSessionChangeFlags) && session->IsVirtual()) self.publishFlags(*session);
    if (!(changeFlags & kSessionChangeInCall)) return;
    auto inCall = session->GetInCall();
    // A session without an in-call state of its own leaves the call as it is.
    if (!inCall) return;
    if (*inCall & kFlagInCall) {
      // The session may have left before the dispatched work ran; without the membership check it
      // would be put into the call of a room it is no longer in.
      if (self.sessions_.count(session->PublicId()) != 0 && self.addToCall(*session)) {
        LOGF(*self.logger_, "Session %s joined call %s", session->PublicId().c_str(), self.id_.c_str());
      }
    } else {
      self.removeFromCall(*session);
      if (!session->IsVirtual()) session->LeaveCall();
    }
    self.publishInCall();
    self.publishUsersChangedWithInternal();
  });
}

// Carries out what the hub's queue hands back. A request whose part for its type is missing
// changes nothing, and other types are ignored.
void Room::ApplyBackendRoomRequest(const BackendServerRoomRequest& request) {
  ASSERT_OWNER(executor_);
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
    // Stays empty unless the value is a whole number that fits 32 bits or a boolean. So 7 gives 7
    // and true gives 1, while 3000000000, 1.0, "7" in quotes and broken JSON are logged and
    // ignored.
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

// Completes a user list for clients: fills in missing user ids, marks virtual sessions, and
// appends the internal and virtual sessions of this server and the rest of the cluster. It may
// wait up to kClusterTimeout for the other servers; those that fail are logged and left out. Has
// to run on the room's executor, as it reads the member sets.
asio::awaitable<std::vector<api::StringMap>> Room::addInternalSessions(std::vector<api::StringMap> users) {
  auto& logger = *logger_;
  std::vector<SessionPtr> internal;
  std::vector<SessionPtr> virt;
  std::shared_ptr<const RoomSessionData> roomSessionData;
  // Taken again after asking the cluster: the room may have changed.
  auto snapshot = [&] {
    ASSERT_OWNER(executor_);
    internal.clear();
    virt.clear();
    for (const auto& sid : internalSessions_) {
      if (auto it = sessions_.find(sid); it != sessions_.end()) internal.push_back(it->second);
    }
    for (const auto& sid : virtualSessions_) {
      if (auto it = sessions_.find(sid); it != sessions_.end()) virt.push_back(it->second);
    }
    roomSessionData = roomSessionData_.load();
  };
  snapshot();
  // With nothing known here the cluster is not asked at all, and the empty list goes back.
  if (users.empty() && internal.empty() && virt.empty()) co_return users;

  std::vector<ClusterInternalSessions> remote;
  if (auto hub = hub_.lock(); hub && hub->HasClusterPeers()) {
    std::vector<std::string> urls = backend_ ? backend_->Urls() : std::vector<std::string>{};
    auto op = hub->GetClusterInternalSessions(ctx_.WithTimeout(executor_, kClusterTimeout), id_, urls);
    // Released before the wait, so this coroutine does not hold the hub while it is suspended.
    hub.reset();
    remote = co_await std::move(op);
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
    // insert keeps what is there, so when two servers report the same session id the first answer
    // counts.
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
    // Entries that already name a user are left as they came.
    if (!StringField(entry, "userId").empty()) continue;
    // The room session data comes first, then the other servers' virtual sessions, then the local
    // ones; only the first match is applied.
    if (auto it = roomSessionData->find(sid); it != roomSessionData->end()) {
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
  // Internal sessions are not part of the backend's list, so they are appended with the current
  // time as lastPing, which makes them look alive to clients.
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
    // Avoids listing a session twice: if the users name v1 and the room has the virtual sessions
    // v1 and v2, v1 was marked in place above and only v2 is appended.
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

// Started when the first session enters an empty room, to take over transient data that the room
// has on other servers. Without cluster peers there is nothing to fetch.
asio::awaitable<void> Room::fetchInitialTransientData() {
  auto hub = hub_.lock();
  if (!hub || !hub->HasClusterPeers()) co_return;
  auto& logger = *logger_;
  auto op = hub->GetClusterTransientData(ctx_.WithTimeout(executor_, kClusterTimeout), id_, backend_);
  hub.reset();
  auto results = co_await std::move(op);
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
    // When several servers report the same key, the last answer replaces the earlier ones.
    for (const auto& [key, entry] : r.entries) merged[key] = entry;
  }
  if (!merged.empty()) transientData_->SetInitial(merged);
}

// Tells the backends which sessions are still in the room. Sessions are grouped by backend
// address, so that each address gets one request with its entries rather than one per session.
void Room::publishActiveSessions() {
  ASSERT_OWNER(executor_);
  auto& logger = *logger_;
  std::vector<SessionPtr> sessions = Sessions();
  std::map<std::string, std::pair<boost::urls::url, std::vector<backend::BackendPingEntry>>> byEndpoint;
  for (const auto& s : sessions) {
    std::string u = s->BackendUrl();
    // Makes addresses with and without a trailing slash land in the same group, and keeps the path
    // from running into the last segment.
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
    // Virtual sessions are reported by public id, others by their room session id. A session that
    // has none yet is left out.
    entry.sessionId = s->IsVirtual() ? s->PublicId() : s->RoomSessionId();
    if (entry.sessionId.empty()) continue;
    auto& slot = byEndpoint[std::string(url.buffer())];
    slot.first = url;
    slot.second.push_back(std::move(entry));
  }
  auto hub = hub_.lock();
  auto ping = hub ? hub->GetRoomPing() : nullptr;
  // ping is null as well when the hub is gone, so the hub can be used after this check.
  if (!ping) return;
  const auto timeout = hub->BackendTimeout();
  // A task per address keeps a slow backend from holding up the pings to the others, or the ping
  // loop itself.
  for (auto& [key, value] : byEndpoint) {
    // The coroutine takes its arguments by value: the lambda is gone by
    // the time it runs.
    spawn([ping, timeout, url = value.first, entries = std::move(value.second)](std::shared_ptr<Room> self) mutable {
      return self->pingEndpoint(std::move(ping), timeout, std::move(url), std::move(entries));
    });
  }
}

// A failure is only logged; the next round of the ping loop reports the sessions anew.
asio::awaitable<void> Room::pingEndpoint(std::shared_ptr<RoomPing> ping, std::chrono::steady_clock::duration timeout,
                                         boost::urls::url url, std::vector<backend::BackendPingEntry> entries) {
  auto ctx = ctx_.WithTimeout(executor_, timeout);
  auto st = co_await ping->SendPings(ctx, id_, url, entries);
  if (!st) {
    LOGF(*logger_, "Error pinging room %s for active entries %s: %s", id_.c_str(), FormatPingEntries(entries).c_str(),
         st.error().c_str());
  }
}

// Transient changes are not made here. They are published as a backend room request and applied
// when it arrives in processBackendRoomRequest, in this room as in those on other servers. The
// status therefore tells only whether publishing worked, and the new value is not yet visible on
// return.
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
  // Setting null means removing the key, whatever the ttl.
  if (value.is_null()) return RemoveTransientData(key);
  BackendRoomTransientRequest t;
  t.action = "set";
  t.key = key;
  t.value = value;
  t.ttl = ttl.count();
  return publishTransient(std::move(t));
}

// Published even if the key is unknown here, as RemoveSession does for sessions that may never
// have set one.
Status Room::RemoveTransientData(const std::string& key) {
  BackendRoomTransientRequest t;
  t.action = "delete";
  t.key = key;
  return publishTransient(std::move(t));
}

}  // namespace signaling::server
