/*
 * Holds one client's session from its registration on the event bus to its close. Its state
 * belongs to strand_: methods called from other loops post themselves there, and readers on other
 * loops use the immutable snapshot in published_. Bus messages come in through queue_, are decoded
 * and checked, pass the client filter and go to the attached connection. While there is none, or
 * when it refuses a message, they wait in pending_ until attach sends them in order. Leaving a
 * room and closing the session undo the subscriptions, the room session entry, the media and the
 * backend's view in a fixed order.
 */
#include "server/client_session.h"

#include "async/loops.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "server/federation.h"
#include "server/hub.h"
#include "server/room.h"
#include "server/session_media.h"
#include "server/virtual_session.h"

namespace signaling::server {

namespace asio = boost::asio;

// The queue's handler needs a weak_ptr, which exists only after a shared_ptr owns the session, so
// this cannot be done in the constructor. If the second registration fails the first is undone, or
// the bus would keep a listener that points to a destroyed session.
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

// Members are initialised in the order of their declaration, not of this list. The class must keep
// logger_ declared before ctx_ and strand_ before queue_, because the later ones are built from
// them.
ClientSession::ClientSession(Params p)
    : hub_(std::move(p.hub)),
      tasks_(std::move(p.tasks)),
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
      queue_(std::make_shared<nats::MessageQueue>(strand_, kQueueSize)),
      mcuTimeout_(p.mcuTimeout) {
  // An internal client that does not announce "internal-incall" starts with this in-call value;
  // for others the member's default stays.
  if (clientType_ == kClientTypeInternal && !api::HasFeature(features_, "internal-incall")) inCall_ = 3;
  // Not published yet: nobody else sees the session before this.
  published_.store(std::make_shared<const Published>(Published{nullptr, {}, inCall_}));
}

// Replaces the snapshot as a whole, so a reader on another loop gets a room, a room session id and
// an in-call value that belong together. It has to be called after a change to any of these, or
// other loops go on seeing the old state.
void ClientSession::publish() {
  ASSERT_OWNER(strand_);
  published_.store(std::make_shared<const Published>(Published{room_, roomSessionId_, inCall_}));
}

// On the session's own loop fn runs before this returns; from elsewhere it is posted and runs
// later, with the session kept alive until then. Callers on other loops cannot count on the effect
// when the call returns.
void ClientSession::Dispatch(std::function<void(ClientSession&)> fn) {
  if (async::RunningOn(strand_)) {
    fn(*this);
    return;
  }
  asio::post(strand_, [self = shared_from_this(), fn = std::move(fn)] { fn(*self); });
}

ClientSession::~ClientSession() {
  // Not closed when the hub let go of it at shutdown: the subscriptions may
  // still hold the queue, which needs its handler no more.
  queue_->Close();
}

// Used for registering and for unregistering listeners alike, so both sides name the same backend.
// A session without a backend gets a default reference.
events::BackendRef ClientSession::BackendRef() const {
  if (!backend_) return {};
  return events::BackendRef{backend_->Id(), !backend_->IsCompat()};
}

std::string ClientSession::UserId() const {
  if (!userId_.empty()) return userId_;
  // A guest's user id is the one the backend gave for it in its room; rooms
  // ask from their own loop.
  if (auto room = published_.load()->room) {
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

// Until a set has been received, every permission is granted except the one that hides display
// names, as that one takes something away. Once a set is there, even an empty one, just its
// members are granted.
bool ClientSession::HasPermission(std::string_view permission) const {
  ASSERT_OWNER(strand_);
  if (permissions_) return permissions_->count(std::string(permission)) > 0;
  return permission != kPermissionHideDisplayNames;
}

void ClientSession::SetPermissions(const std::vector<api::Permission>& permissions) {
  ASSERT_OWNER(strand_);
  std::set<std::string> set(permissions.begin(), permissions.end());
  // The set has removed order and duplicates, so a list that merely repeats or reorders the
  // current permissions is not logged as a change.
  if (permissions_ && *permissions_ == set) return;
  permissions_ = set;
  std::string list = "[";
  // The list holds just the bracket before the first entry, so its size is 1 and no space is
  // added: two permissions give "[a b]".
  for (const auto& p : set) list += (list.size() > 1 ? " " : "") + p;
  list += "]";
  LOGF(*logger_, "Permissions of session %s changed: %s", publicId_.c_str(), list.c_str());
}

// Returns true only for a real change. Negative values count as 0, so -1 for a session whose value
// is 0 changes nothing and returns false.
bool ClientSession::SetInCall(int inCall) {
  ASSERT_OWNER(strand_);
  if (inCall < 0) inCall = 0;
  if (inCall_ == inCall) return false;
  inCall_ = inCall;
  publish();
  return true;
}

std::shared_ptr<Room> ClientSession::GetRoom() const {
  ASSERT_OWNER(strand_);
  return room_;
}

int64_t ClientSession::RoomJoinTime() const {
  ASSERT_OWNER(strand_);
  return roomJoinTime_;
}

bool ClientSession::IsInRoom(std::string_view roomId) const {
  // Asked by the connection, which may live on another loop.
  auto room = published_.load()->room;
  return room && room->Id() == roomId;
}

void ClientSession::SetRoom(std::shared_ptr<Room> room, int64_t joinTimeNanos) {
  ASSERT_OWNER(strand_);
  roomJoinTime_ = room ? joinTimeNanos : 0;
  room_ = std::move(room);
  // Joins and flags seen in the previous room must not suppress those of the next one.
  filter_.Reset();
  publish();
}

// Subscribes to the room's events first and enters the room session id in the hub's table second.
// If the second step fails the subscription is taken back, and roomSessionId_ is set and published
// only after both have succeeded.
Status ClientSession::SubscribeRoomEvents(const std::string& roomId, const api::RoomSessionId& roomSessionId) {
  ASSERT_OWNER(strand_);
  if (auto st = events_->RegisterRoomListener(roomId, BackendRef(), this); !st) {
    // An existing registration counts as success, so the call can go on to set the room session
    // id.
    if (!st.error().Is(events::kErrAlreadyRegistered)) return st;
  }
  subscribedRoomId_ = roomId;
  if (!roomSessionId.empty()) {
    auto hub = hub_.lock();
    Status st = hub ? hub->RoomSessions().SetRoomSession(*this, roomSessionId) : Status(Error("the hub is gone"));
    if (!st) {
      (void)events_->UnregisterRoomListener(roomId, BackendRef(), this);
      subscribedRoomId_.clear();
      return st;
    }
  }
  LOGF(*logger_, "Session %s joined room %s with room session id %s", publicId_.c_str(), roomId.c_str(),
       roomSessionId.c_str());
  roomSessionId_ = roomSessionId;
  publish();
  return Ok();
}

Status ClientSession::UpdateRoomSessionId(const api::RoomSessionId& roomSessionId) {
  ASSERT_OWNER(strand_);
  if (roomSessionId_ == roomSessionId) return Ok();
  if (!roomSessionId.empty()) {
    auto hub = hub_.lock();
    if (!hub) return Error("the hub is gone");
    // The hub's table is updated before the session's own copy, so a failure here leaves
    // roomSessionId_ as it was.
    if (auto st = hub->RoomSessions().SetRoomSession(*this, roomSessionId); !st) return st;
  }
  const auto& room = room_;
  auto federation = federation_.load();
  if (roomSessionId.empty()) {
    if (room) {
      LOGF(*logger_, "Session %s cleared room session id in room %s", publicId_.c_str(), room->Id().c_str());
    } else if (federation) {
      LOGF(*logger_, "Session %s cleared room session id in federated room %s", publicId_.c_str(),
           federation->RoomId().c_str());
    } else {
      LOGF(*logger_, "Session %s cleared room session id in unknown room", publicId_.c_str());
    }
  } else if (room) {
    LOGF(*logger_, "Session %s updated room session id to %s in room %s", publicId_.c_str(), roomSessionId.c_str(),
         room->Id().c_str());
  } else if (federation) {
    LOGF(*logger_, "Session %s updated room session id to %s in federated room %s", publicId_.c_str(),
         roomSessionId.c_str(), federation->RoomId().c_str());
  } else {
    LOGF(*logger_, "Session %s updated room session id to %s in unknown room", publicId_.c_str(),
         roomSessionId.c_str());
  }
  roomSessionId_ = roomSessionId;
  publish();
  return Ok();
}

// A failed unregistration is logged and the rest still runs, so the session does not stay half
// subscribed. The ids are needed for the notification and are therefore cleared after it.
void ClientSession::unsubscribeRoomEvents(bool notify) {
  ASSERT_OWNER(strand_);
  if (!subscribedRoomId_.empty()) {
    if (auto st = events_->UnregisterRoomListener(subscribedRoomId_, BackendRef(), this); !st) {
      LOGF(*logger_, "Error unsubscribing room listener for %s in session %s: %s", subscribedRoomId_.c_str(),
           publicId_.c_str(), st.error().c_str());
    }
  }
  auto hub = hub_.lock();
  if (hub) hub->RoomSessions().DeleteRoomSession(*this);
  // The backend is told nothing about an empty id, nor about a federated one.
  if (notify && !roomSessionId_.empty() && !api::IsFederated(roomSessionId_)) {
    notifyBackendLeft(subscribedRoomId_, roomSessionId_);
  }
  subscribedRoomId_.clear();
  roomSessionId_.clear();
  publish();
}

// Acts on a federated id only. An ordinary room session id belongs to a local room and is cleared
// by unsubscribeRoomEvents.
void ClientSession::clearFederatedRoomSession() {
  ASSERT_OWNER(strand_);
  if (!api::IsFederated(roomSessionId_)) return;
  if (auto hub = hub_.lock()) hub->RoomSessions().DeleteRoomSession(*this);
  roomSessionId_.clear();
  publish();
}

// Leaves the local room first, as a session is in a local or in a federated room, not in both.
// Passing null ends the federation: the join time becomes 0 and a federated room session id is
// dropped.
void ClientSession::SetFederationClient(std::shared_ptr<FederationClient> client) {
  ASSERT_OWNER(strand_);
  LeaveRoomAndNotify(true);
  roomJoinTime_ = client ? std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count()
                         : 0;
  filter_.Reset();
  auto previous = federation_.exchange(client);
  if (!client) clearFederatedRoomSession();
  // The old client is closed after the new one is in place. Setting the same client again must not
  // close it, hence the comparison.
  if (previous && previous != client) previous->Close();
}

// Takes the client out without closing it; what happens to it is up to the caller. The join time
// and id are reset only if there was a client, so a session in a local room is not touched.
std::shared_ptr<FederationClient> ClientSession::DetachFederationClient() {
  ASSERT_OWNER(strand_);
  auto previous = federation_.exchange(nullptr);
  if (previous) {
    roomJoinTime_ = 0;
    clearFederatedRoomSession();
  }
  return previous;
}

void ClientSession::ClearFederationClient(const FederationClient* client) {
  ASSERT_OWNER(strand_);
  auto current = federation_.load();
  // A call for a client that has been replaced meanwhile must not remove its successor.
  if (!current || current.get() != client) return;
  DetachFederationClient();
}

void ClientSession::notifyBackendLeft(std::string roomId, std::string roomSessionId) {
  // Without its hub the server is ending: nobody is left to tell.
  auto hub = hub_.lock();
  if (!hub) return;
  auto self = shared_from_this();
  // Taken now: a guest's user id comes from the room it is leaving.
  std::string userId = UserId();
  // The lambda captures nothing and gets its state as parameters, which are copied into the
  // coroutine's frame. Captures would live in the temporary lambda object, which is gone by the
  // time the coroutine resumes after its first wait.
  hub->Tasks().Spawn(strand_, [](std::shared_ptr<Hub> hub, std::shared_ptr<ClientSession> self, std::string roomId,
                                 std::string roomSessionId, std::string userId) -> asio::awaitable<void> {
    auto request = backend::NewBackendClientRoomRequest(roomId, userId, roomSessionId);
    request.room->action = "leave";
    auto url = backend::ParseUrl(self->backendUrl_);
    if (!url.ok()) co_return;
    boost::urls::url target = *url;
    // Adds a slash only where one is missing before the fixed path: "/cloud" gets one, "/cloud/"
    // does not, and an empty path gets one too.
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
  }(hub, self, roomId, roomSessionId, userId));
}

// Created on first use, with the user id as it is at that moment. It gets a weak pointer back to
// the session, because two shared pointers would keep both alive for good.
std::shared_ptr<SessionMedia> ClientSession::Media() {
  ASSERT_OWNER(strand_);
  if (!media_) {
    media_ = std::make_shared<SessionMedia>(SessionMedia::Params{weak_from_this(), strand_, tasks_, logger_,
                                                                 publicId_, UserId(), mcuTimeout_});
  }
  return media_;
}

// Releases what the object holds but keeps the object, so a later Media() returns the same one.
void ClientSession::releaseMedia() {
  ASSERT_OWNER(strand_);
  if (media_) media_->Release();
}

std::shared_ptr<Room> ClientSession::LeaveRoomAndNotify(bool notify) {
  ASSERT_OWNER(strand_);
  auto room = room_;
  if (!room) return nullptr;
  // This has to come before SetRoom(nullptr): the notification asks UserId(), and for a guest that
  // reads the room from the snapshot.
  unsubscribeRoomEvents(notify);
  SetRoom(nullptr, 0);
  releaseMedia();
  // Removed on the room's loop.
  room->Leave(shared_from_this());
  return room;
}

void ClientSession::LeaveRoom(bool notify) {
  Dispatch([notify](ClientSession& self) { self.LeaveRoomAndNotify(notify); });
}

void ClientSession::LeaveClosedRoom(std::shared_ptr<Room> room) {
  Dispatch([room = std::move(room)](ClientSession& self) {
    if (self.room_ != room) return;  // left or moved on meanwhile
    // The backend is not notified here, in contrast to a leave by the client itself.
    self.LeaveRoomAndNotify(false);
    // A room message with a default room part tells the client that it is in no room now. It is
    // sent after the leave, when the filter has been reset.
    api::ServerMessage m;
    m.type = "room";
    m.room.emplace();
    self.deliver(m);
  });
}

// Releases the media but stays in the room, with its subscription and room session id untouched.
void ClientSession::LeaveCall() {
  Dispatch([](ClientSession& self) {
    if (!self.room_) return;
    LOGF(*self.logger_, "Session %s left call %s", self.publicId_.c_str(), self.room_->Id().c_str());
    self.releaseMedia();
  });
}

std::shared_ptr<HubClient> ClientSession::GetClient() const {
  ASSERT_OWNER(strand_);
  return client_;
}

// client_ is the connection that owns the session, attached_ the one that gets deliveries. The two
// differ between a resume and NotifySessionResumed; messages of that time go to pending_. Returns
// the replaced connection for the caller to deal with, or null if there was none or it is the same
// one. The client must not be null.
std::shared_ptr<HubClient> ClientSession::SetClient(std::shared_ptr<HubClient> client) {
  ASSERT_OWNER(strand_);
  if (client_ == client) return nullptr;
  std::shared_ptr<HubClient> previous = std::move(client_);
  client_ = client;
  client->SetSession(shared_from_this());
  if (previous) {
    previous->SetSession(nullptr);
    if (attached_ == previous) attached_.reset();
  }
  // The first connection (the hello) gets deliveries at once; a resuming one
  // once NotifySessionResumed, after the hello response.
  if (!everAttached_) {
    everAttached_ = true;
    attach(client);
  }
  return previous;
}

// With null the current connection is cleared, whichever it is. With a pointer it is cleared only
// if it is still the current one, so a late call from a replaced connection does no harm to its
// successor. True means that an open session has lost its connection.
bool ClientSession::ClearClient(const HubClient* client) {
  ASSERT_OWNER(strand_);
  if (!client_) return false;
  if (client && client_.get() != client) {
    LOGF(*logger_, "Trying to clear other client in session %s", publicId_.c_str());
    return false;
  }
  std::shared_ptr<HubClient> previous = std::move(client_);
  previous->SetSession(nullptr);
  if (attached_ == previous) attached_.reset();
  return !closed_;
}

void ClientSession::attach(const std::shared_ptr<HubClient>& client) {
  ASSERT_OWNER(strand_);
  // What was kept while detached goes out first, in order, before anything
  // sent from now on.
  container::RingDeque<Pending> messages;
  // The swap empties pending_ before the loop, because messages that the client refuses are put
  // back into it. They are counted again there, so pendingBytes_ starts from 0.
  messages.swap(pending_);
  pendingBytes_ = 0;
  warnedPending_ = false;
  // Worked out before the flags are cleared below. The room has to be told of the resume unless
  // the waiting messages include a participants update.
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
  attached_ = client;
}

// Puts back what a connection did not send, in front of newer messages. Walking backwards keeps
// the order: unsent 1, 2 with 3 waiting pushes 2, then 1, and gives 1, 2, 3. The two flags are
// false because the encoded form no longer tells what kind of message it was.
void ClientSession::TakeUnsent(std::vector<client::OutgoingMessagePtr> messages) {
  Dispatch([messages = std::move(messages)](ClientSession& self) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      self.pendingBytes_ += (*it)->Size();
      self.pending_.push_front(Pending{*it, false, false});
    }
    self.checkPending();
  });
}

size_t ClientSession::PendingCount() const {
  ASSERT_OWNER(strand_);
  return pending_.size();
}

bool ClientSession::IsClosed() const {
  ASSERT_OWNER(strand_);
  return closed_;
}

void ClientSession::queuePending(client::OutgoingMessagePtr message, const api::ServerMessage& original) {
  ASSERT_OWNER(strand_);
  bool chatRefresh = original.IsChatRefresh();
  if (chatRefresh) {
    // One waiting refresh is enough, as the client reloads the chat once in any case. The repeat
    // is dropped before it is counted.
    if (hasPendingChat_) return;
    hasPendingChat_ = true;
  }
  bool participants = original.IsParticipantsUpdate();
  if (participants) hasPendingParticipantsUpdate_ = true;
  pendingBytes_ += message->Size();
  pending_.push_back(Pending{std::move(message), chatRefresh, participants});
  // Warns once per detached period; attach sets the flag back.
  if (pending_.size() >= kWarnPendingMessagesCount && !warnedPending_) {
    warnedPending_ = true;
    LOGF(*logger_, "Session %s has %d pending messages", publicId_.c_str(), static_cast<int>(pending_.size()));
  }
  checkPending();
}

void ClientSession::checkPending() {
  // Going over either limit is enough, while being exactly at one is still allowed. The flag stays
  // set, so the close is posted once and sendEncoded keeps nothing more.
  if (pendingOverflow_ || (pending_.size() <= kMaxPendingMessages && pendingBytes_ <= kMaxPendingBytes)) return;
  pendingOverflow_ = true;
  LOGF(*logger_, "Session %s has too many pending messages (%d messages, %zu bytes), closing it",
       publicId_.c_str(), static_cast<int>(pending_.size()), pendingBytes_);
  CountPendingOverflow();
  // Nothing more is kept; the session ends as if it had expired.
  pending_.clear();
  pendingBytes_ = 0;
  // Not from inside the delivery that overflowed.
  asio::post(strand_, [self = shared_from_this()] { self->close(); });
}

bool ClientSession::sendFiltered(const api::ServerMessage& message) {
  return sendEncoded(client::OutgoingMessage::FromServerMessage(message), message);
}

// True means sent, kept for later, or dropped as a repeated chat refresh. False comes only after
// an overflow, when the session is about to close. A connection that refuses the message does not
// lose it; it goes to pending_.
bool ClientSession::sendEncoded(client::OutgoingMessagePtr encoded, const api::ServerMessage& message) {
  ASSERT_OWNER(strand_);
  if (attached_ && attached_->SendMessage(encoded)) return true;
  if (pendingOverflow_) return false;  // the session is ending
  queuePending(std::move(encoded), message);
  return true;
}

// Worked out anew for each message, because the permissions can change while the session is open.
ClientFilter::Options ClientSession::filterOptions() const {
  return ClientFilter::Options{HasPermission(kPermissionHideDisplayNames), HasFeature("chat-relay")};
}

void ClientSession::deliver(const api::ServerMessage& message) {
  ASSERT_OWNER(strand_);
  for (auto& m : filter_.Filter(message, filterOptions(), publicId_, *logger_)) sendFiltered(m);
}

// True says that the message was taken, not that the client has it: the filter may drop it or it
// may have to wait.
bool ClientSession::SendMessage(const api::ServerMessage& message) {
  if (async::RunningOn(strand_)) {
    deliver(message);
    return true;
  }
  // From another loop: the session's own loop filters and delivers a copy.
  return SendMessage(std::make_shared<const api::ServerMessage>(message));
}

// From another loop the shared message itself is posted, not a copy, so a room can pass one object
// to many sessions.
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
  ASSERT_OWNER(strand_);
  if (client_ != client) return;  // replaced or gone meanwhile
  attach(client);
  // The waiting messages already held a participants update, so the room need not provide another.
  if (!resumeNotifiesRoom_) return;
  if (room_) room_->NotifySessionResumed(shared_from_this());
}

void ClientSession::onAsyncMessage(const nats::Message& message) {
  ASSERT_OWNER(strand_);
  // An ended session, or one of a hub that is stopping, handles nothing
  // more; its queue refuses further messages.
  if (ctx_.Done() || (tasks_ && tasks_->Stopped())) {
    queue_->Close();
    return;
  }
  processAsyncMessage(message);
}

// Decides whether a bus message concerns this session. Events for a room or its participants need
// a local room and a send time not before the join, so that what happened earlier is not delivered
// late.
bool ClientSession::filterAsyncMessage(const events::AsyncMessage& message) {
  ASSERT_OWNER(strand_);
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
    if (!room_) return false;
    const int64_t joined = roomJoinTime_;
    int64_t sent = std::chrono::duration_cast<std::chrono::nanoseconds>(message.send_time.time_since_epoch()).count();
    // With a join at 5000999 ns, a message stamped 5000000 is kept, since the limit is 4999999;
    // one stamped 4999000 is dropped.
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
    // The sender gets its own message back through the bus and must not see it as one from
    // somebody else.
    if (sender->session_id == publicId_) return false;
    if (sender->type == "call") {
      // A message to the call goes to every listener of the room, so each session checks for
      // itself whether it is in the call.
      if (!room_ || !room_->IsSessionInCall(*this)) return false;
    }
  }
  return true;
}

// Permissions and offer requests are handled before filterAsyncMessage, which would reject them as
// unsupported types. What passes it goes to the client, either in the shared encoding or through
// the session's filter.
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
    // Checked after the new set is in place, so that media which is no longer permitted can be
    // ended at once.
    if (media_) media_->CheckPermissions([this](std::string_view p) { return HasPermission(p); });
    return;
  }
  if (message.type == "sendoffer") {
    if (!message.send_offer || !message.send_offer->data) return;
    if (auto hub = hub_.lock()) {
      hub->ProcessRemoteSendOffer(shared_from_this(), message.send_offer->message_id, message.send_offer->session_id,
                                  *message.send_offer->data);
    }
    return;
  }
  if (message.type == "message" && message.message && message.message->type == "bye" && message.message->bye &&
      message.message->bye->reason == "room_session_reconnected") {
    LOGF(*logger_, "Closing session %s because same room session %s connected", publicId_.c_str(),
         roomSessionId_.c_str());
    // Another session has taken over this room session id. The backend must not hear of a leave,
    // as the id is still in use.
    LeaveRoomAndNotify(false);
    // The bye goes straight to the connection, since close() below takes the connection away and a
    // message kept in pending_ would not reach it.
    if (client_) client_->SendMessage(*message.message);
    close();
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
  Dispatch([](ClientSession& self) { self.close(); });
}

// Ends the session once; closed_ is set first, so a nested or repeated call returns at once. The
// context and the queue are stopped before the teardown, which keeps new bus messages from being
// handled in the middle of it. With a hub, removeSession runs while the room and the subscriptions
// are still in place.
void ClientSession::close() {
  ASSERT_OWNER(strand_);
  if (closed_) return;
  closed_ = true;
  ctx_.Cancel();
  queue_->Close();
  if (auto hub = hub_.lock()) {
    hub->removeSession(*this);
  } else if (room_ || !subscribedRoomId_.empty()) {
    // The hub is gone (the server is ending), and with it the rooms' own
    // hub: the session only lets go of its room and its subscription.
    unsubscribeRoomEvents(false);
    SetRoom(nullptr, 0);
  }
  if (!userId_.empty()) {
    if (auto st = events_->UnregisterUserListener(userId_, BackendRef(), this); !st) {
      LOGF(*logger_, "Error unsubscribing user listener for %s in session %s: %s", userId_.c_str(),
           publicId_.c_str(), st.error().c_str());
    }
  }
  if (auto st = events_->UnregisterSessionListener(publicId_, BackendRef(), this); !st) {
    LOGF(*logger_, "Error unsubscribing listener in session %s: %s", publicId_.c_str(), st.error().c_str());
  }
  // A federated room ends with the session (the remote server is told).
  if (auto federation = federation_.exchange(nullptr)) federation->Close();
  releaseMedia();
  // The participants it carried end with it; the backend hears of each.
  auto carried = std::move(virtualSessions_);
  // A moved-from map has unspecified content, hence the clear. The loop below runs over the local
  // map, which a RemoveVirtualSession call during the closing cannot change.
  virtualSessions_.clear();
  for (auto& [key, vs] : carried) vs->Close();
  {
    MutexLock lock(responseHandlersLock_);
    // Handlers that still wait for an answer are dropped without being called.
    responseHandlers_.clear();
  }
  // Null clears whichever connection is current. As closed_ is already set the call returns false,
  // and there is nothing to resume.
  ClearClient(nullptr);
  if (backend_) backend_->RemoveSession(backendSession_);
}

// Keyed by address, so adding the same session twice leaves one entry and removal needs no id.
void ClientSession::AddVirtualSession(std::shared_ptr<VirtualSession> session) {
  ASSERT_OWNER(strand_);
  const VirtualSession* key = session.get();
  virtualSessions_[key] = std::move(session);
}

void ClientSession::RemoveVirtualSession(const VirtualSession& session) {
  ASSERT_OWNER(strand_);
  virtualSessions_.erase(&session);
}

// Returns a copy, so the caller can close or remove sessions while it goes through the list.
std::vector<std::shared_ptr<VirtualSession>> ClientSession::GetVirtualSessions() const {
  ASSERT_OWNER(strand_);
  std::vector<std::shared_ptr<VirtualSession>> out;
  out.reserve(virtualSessions_.size());
  for (const auto& [key, vs] : virtualSessions_) out.push_back(vs);
  return out;
}

// The handlers have their own lock and do not depend on the session's loop. A second handler for
// the same id replaces the first, which is then not called.
void ClientSession::HandleResponse(const std::string& id, ResponseHandler handler) {
  MutexLock lock(responseHandlersLock_);
  responseHandlers_[id] = std::move(handler);
}

void ClientSession::ClearResponseHandler(const std::string& id) {
  MutexLock lock(responseHandlersLock_);
  responseHandlers_.erase(id);
}

// False means that no handler waits for this id, or that the message has none, and the caller has
// to treat it as an ordinary message.
bool ClientSession::ProcessResponse(const api::ClientMessage& message) {
  if (message.id.empty()) return false;
  ResponseHandler handler;
  {
    MutexLock lock(responseHandlersLock_);
    auto it = responseHandlers_.find(message.id);
    if (it == responseHandlers_.end()) return false;
    // Taken out and erased under the lock, so of two answers with the same id only the first finds
    // the handler.
    handler = std::move(it->second);
    responseHandlers_.erase(it);
  }
  // Called without the lock: the handler hands the answer on.
  handler(message);
  return true;
}

// Session, connection, room and media may refer to each other, so the references are cut by hand
// to let the objects be destroyed. The connection is returned and lives on until the caller lets
// go of it.
std::shared_ptr<HubClient> ClientSession::ReleaseAtExit() {
  // Every loop has stopped: nothing runs on the owner, so nothing races.
  auto client = std::move(client_);
  if (client) client->SetSession(nullptr);
  attached_.reset();
  room_.reset();
  media_.reset();
  federation_.store(nullptr);
  for (auto& [key, vs] : virtualSessions_) vs->ReleaseAtExit();
  virtualSessions_.clear();
  // The snapshot holds a reference to the room as well, so resetting room_ alone would not release
  // it.
  published_.store(std::make_shared<const Published>());
  return client;
}

}  // namespace signaling::server
