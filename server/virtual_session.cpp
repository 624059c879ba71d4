/*
 * Stands in for a participant without a connection of its own: what rooms and the bus send to it
 * is passed on to the owning client session. Create registers it on the bus and starts its queue,
 * whose messages reach onAsyncMessage on the owner's executor. The closing methods go through
 * dispatch to that executor and meet in close, which takes effect once and undoes the bus
 * registration, the owner's and hub's entries and the room membership. If the session was still in
 * a room, a hub task then tells the backend. Room, in-call value, flags and the closed mark are
 * atomic, so other threads can read them.
 */
#include "server/virtual_session.h"

#include <boost/asio/post.hpp>

#include "async/loops.h"
#include "backend/api.h"
#include "server/client_session.h"
#include "server/hello_auth.h"
#include "server/hub.h"
#include "server/room.h"

namespace signaling::server {

namespace asio = boost::asio;

bool HasActorOptions(const std::optional<api::AddSessionOptions>& options) {
  return options && !options->actor_id.empty() && !options->actor_type.empty();
}

Result<std::shared_ptr<VirtualSession>> VirtualSession::Create(Params params) {
  if (!params.owner) return Error("virtual session without owner");
  std::shared_ptr<VirtualSession> s(new VirtualSession(std::move(params)));
  ASSERT_OWNER(s->executor_);
  // The bus is given a raw pointer, so close unregisters with the same id, backend ref and
  // pointer. If registering fails, the session is dropped with registered_ still false, and its
  // destructor closes the queue.
  if (auto st = s->events_->RegisterSessionListener(s->publicId_, s->backendRef(), s.get()); !st) return st.error();
  s->registered_ = true;
  // The queue calls back on the owner's executor and holds the session
  // weakly: the hub and the owner keep an open one alive.
  s->queue_->Listen([weak = std::weak_ptr<VirtualSession>(s)](nats::MessagePtr message) {
    if (auto self = weak.lock()) self->onAsyncMessage(*message);
  });
  return s;
}

// p.owner is copied into owner_ and not moved, because later initialisers still read it. Members
// are initialised in declaration order, which puts executor_ ahead of the queue_ built on it.
VirtualSession::VirtualSession(Params p)
    : hub_(std::move(p.hub)),
      owner_(p.owner),
      events_(std::move(p.events)),
      logger_(p.owner->GetContext().LoggerPtr()),
      executor_(p.owner->Executor()),
      ctx_(p.owner->GetContext().WithCancel()),
      privateId_(std::move(p.privateId)),
      publicId_(std::move(p.publicId)),
      data_(std::move(p.data)),
      backend_(p.owner->Backend()),
      backendUrl_(p.owner->BackendUrl()),
      sessionId_(p.request.session_id),
      userId_(p.request.user_id),
      userData_(p.request.user),
      options_(p.request.options),
      queue_(std::make_shared<nats::MessageQueue>(executor_, kQueueSize)) {
  int inCall = kDefaultInCall;
  if (p.request.in_call) {
    // Clamping before the cast keeps the 64-bit value within int: -5 becomes 0 and 2^40 becomes
    // INT32_MAX.
    inCall = static_cast<int>(std::clamp<int64_t>(*p.request.in_call, 0, INT32_MAX));
  } else if (p.owner->HasFeature("internal-incall")) {
    // The owner reports the participant's in-call state itself.
    inCall = 0;
  }
  inCall_.store(inCall);
  flags_.store(p.request.flags);
}

VirtualSession::~VirtualSession() { queue_->Close(); }

// Registering and unregistering both use this, and backend_ is const, so the two calls name the
// same backend.
events::BackendRef VirtualSession::backendRef() const {
  if (!backend_) return {};
  return events::BackendRef{backend_->Id(), !backend_->IsCompat()};
}

// On the executor, fn has run by the time dispatch returns. From elsewhere it is posted with a
// shared pointer that keeps the session alive until then, so such callers can't rely on its effect
// on return.
void VirtualSession::dispatch(std::function<void(VirtualSession&)> fn) {
  if (async::RunningOn(executor_)) {
    fn(*this);
    return;
  }
  asio::post(executor_, [self = shared_from_this(), fn = std::move(fn)] { fn(*self); });
}

bool VirtualSession::IsInRoom(std::string_view roomId) const {
  auto room = room_.load();
  return room && room->Id() == roomId;
}

bool VirtualSession::SetInCall(int64_t inCall) {
  const int value = static_cast<int>(std::clamp<int64_t>(inCall, 0, INT32_MAX));
  return inCall_.exchange(value) != value;
}

bool VirtualSession::SetFlags(uint32_t flags) { return flags_.exchange(flags) != flags; }

// The result compares with the value before the atomic change, so two concurrent callers can't
// both claim the same new bit. With flags 5, adding 4 leaves 5 and returns false; adding 2 gives 7
// and returns true.
bool VirtualSession::AddFlags(uint32_t flags) {
  const uint32_t previous = flags_.fetch_or(flags);
  return (previous | flags) != previous;
}

// One cleared bit is enough for true: with flags 5, removing 6 leaves 1, although the bit of value
// 2 was not set.
bool VirtualSession::RemoveFlags(uint32_t flags) {
  const uint32_t previous = flags_.fetch_and(~flags);
  return (previous & flags) != 0;
}

bool VirtualSession::SendMessage(std::shared_ptr<const api::ServerMessage> message) {
  auto owner = owner_.lock();
  return owner && message && owner->SendMessage(std::move(message));
}

void VirtualSession::SendError(const api::Error& error) {
  if (auto owner = owner_.lock()) owner->SendError(error);
}

// A null room just clears the pointer; deleting the RoomSessions entry is the work of leaveRoom.
// If the entry can't be made, that is logged and the room stays set.
void VirtualSession::SetRoom(std::shared_ptr<Room> room) {
  ASSERT_OWNER(executor_);
  room_.store(room);
  if (!room) return;
  if (auto hub = hub_.lock()) {
    if (auto st = hub->RoomSessions().SetRoomSession(*this, publicId_); !st) {
      LOGF(*logger_, "Error adding virtual room session %s: %s", publicId_.c_str(), st.error().c_str());
    }
  }
}

std::shared_ptr<Room> VirtualSession::leaveRoom() {
  ASSERT_OWNER(executor_);
  // The exchange makes leaving happen once per entry: a second call finds null and returns before
  // touching the hub or the room.
  auto room = room_.exchange(nullptr);
  if (!room) return nullptr;
  if (auto hub = hub_.lock()) hub->RoomSessions().DeleteRoomSession(*this);
  // Removed on the room's loop.
  room->Leave(shared_from_this());
  return room;
}

void VirtualSession::LeaveRoom(bool) {
  dispatch([](VirtualSession& self) { self.leaveRoom(); });
}

void VirtualSession::LeaveClosedRoom(const std::shared_ptr<Room>& room) {
  dispatch([room](VirtualSession& self) {
    // The task may run later than the call, when the session is already in another room; then it
    // must stay open.
    if (self.room_.load() != room) return;
    // The room is gone: nothing to leave and nobody to tell.
    self.room_.store(nullptr);
    // With room_ already null, leaveRoom returns early inside close. The room session entry is
    // therefore deleted here, and close finds no room to report to the backend.
    if (auto hub = self.hub_.lock()) hub->RoomSessions().DeleteRoomSession(self);
    self.close(nullptr, std::nullopt);
  });
}

void VirtualSession::Close() {
  dispatch([](VirtualSession& self) { self.close(nullptr, std::nullopt); });
}

void VirtualSession::CloseWithFeedback(std::shared_ptr<ClientSession> owner, std::optional<api::ClientMessage> request) {
  dispatch([owner = std::move(owner), request = std::move(request)](VirtualSession& self) mutable {
    self.close(std::move(owner), std::move(request));
  });
}

void VirtualSession::close(std::shared_ptr<ClientSession> feedbackTo, std::optional<api::ClientMessage> request) {
  ASSERT_OWNER(executor_);
  // The first close wins; a later one does nothing, even if it carries a request for feedback.
  if (closed_.exchange(true)) return;
  // Removal from the owner and the hub may drop the last other references, so this one keeps the
  // object alive to the end of the method.
  auto self = shared_from_this();
  ctx_.Cancel();
  queue_->Close();
  if (auto owner = owner_.lock()) owner->RemoveVirtualSession(*this);
  auto hub = hub_.lock();
  auto room = leaveRoom();
  // The backend is told only when the hub reports a removal and leaveRoom returned a room. A
  // session that never entered a room ends without a request.
  const bool removed = hub && hub->removeVirtualSession(*this);
  if (removed && room) notifyBackendRemoved(hub, room->Id(), std::move(feedbackTo), std::move(request));
  if (registered_) {
    registered_ = false;
    if (auto st = events_->UnregisterSessionListener(publicId_, backendRef(), this); !st) {
      LOGF(*logger_, "Error unsubscribing listener for session %s: %s", publicId_.c_str(), st.error().c_str());
    }
  }
}

// The lambda captures nothing and takes what it needs as arguments: those are kept in the
// coroutine frame, while captures would live in the closure object, which need not last until
// co_await resumes. The self argument keeps the logger, ids and options valid meanwhile.
void VirtualSession::notifyBackendRemoved(std::shared_ptr<Hub> hub, std::string roomId,
                                          std::shared_ptr<ClientSession> feedbackTo,
                                          std::optional<api::ClientMessage> request) {
  // The notification outlives the session: it runs as a task of the hub,
  // bounded by the backend timeout.
  hub->Tasks().Spawn(
      executor_,
      [](std::shared_ptr<Hub> hub, std::shared_ptr<VirtualSession> self, std::string roomId,
         std::shared_ptr<ClientSession> feedbackTo,
         std::optional<api::ClientMessage> request) -> asio::awaitable<void> {
        auto& logger = *self->logger_;
        const auto url = SignalingUrl(self->backendUrl_);
        std::optional<api::Error> failure;
        backend::BackendClientResponse response;
        // With both actor fields the participant leaves through a room request; otherwise a
        // session request with "remove" is sent.
        if (HasActorOptions(self->options_)) {
          auto leave = backend::NewBackendClientRoomRequest(roomId, self->userId_, self->publicId_);
          leave.room->action = "leave";
          leave.room->actorId = self->options_->actor_id;
          leave.room->actorType = self->options_->actor_type;
          auto op = hub->BackendClient()->PerformJSONRequest(hub->BackendContext(), url, leave, response);
          Status st = co_await std::move(op);
          if (!st) {
            LOGF(logger, "Could not leave virtual session %s at backend %s: %s", self->publicId_.c_str(),
                 self->backendUrl_.c_str(), st.error().c_str());
            failure = api::NewError("remove_failed", "Could not remove virtual session from backend.");
          } else if (response.type == "error" && (!response.error || response.error->code != "no_such_room")) {
            // Reached for an error answer unless its code is "no_such_room": a room unknown to the
            // backend counts as left. An error answer without details is a failure too.
            LOGF(logger, "Could not leave virtual session %s at backend %s: %s", self->publicId_.c_str(),
                 self->backendUrl_.c_str(), api::ToJson(response).c_str());
            failure = api::NewError("remove_failed", response.error ? response.error->message
                                                                    : "Could not remove virtual session from backend.");
          }
        } else {
          auto remove = backend::NewBackendClientSessionRequest(roomId, "remove", self->publicId_, self->userId_,
                                                                self->userData_);
          auto op = hub->BackendClient()->PerformJSONRequest(hub->BackendContext(), url, remove, response);
          Status st = co_await std::move(op);
          if (!st) {
            LOGF(logger, "Could not remove virtual session %s from backend %s: %s", self->publicId_.c_str(),
                 self->backendUrl_.c_str(), st.error().c_str());
            failure = api::NewError("remove_failed", "Could not remove virtual session from backend.");
          } else if (response.type == "error") {
            LOGF(logger, "Could not remove virtual session %s from backend %s: %s", self->publicId_.c_str(),
                 self->backendUrl_.c_str(), api::ToJson(response).c_str());
            failure = api::NewError("remove_failed", response.error ? response.error->message
                                                                    : "Could not remove virtual session from backend.");
          }
        }
        // Close passes neither owner nor request, so its failures are just logged.
        if (failure && feedbackTo && request) feedbackTo->SendMessage(api::NewErrorServerMessage(*request, *failure));
      }(std::move(hub), shared_from_this(), std::move(roomId), std::move(feedbackTo), std::move(request)));
}

void VirtualSession::onAsyncMessage(const nats::Message& raw) {
  ASSERT_OWNER(executor_);
  // A handler that still runs after closing, or once the context is done, forwards nothing.
  if (closed_.load() || ctx_.Done()) {
    queue_->Close();
    return;
  }
  auto shared = events::DecodeShared(raw);
  if (!shared.ok()) {
    LOGF(*logger_, "Could not decode NATS message %s: %s", raw.data.c_str(), shared.error().c_str());
    return;
  }
  const events::AsyncMessage& message = (*shared)->message;
  if (message.type != "message" || !message.message) return;
  auto owner = owner_.lock();
  if (!owner) return;
  const api::ServerMessage& m = *message.message;
  const api::MessageClientMessageRecipient recipient{std::string(api::kRecipientTypeSession), sessionId_, userId_};

  if (m.type == "event" && m.event && m.event->target == "roomlist" && m.event->type == "disinvite" &&
      m.event->disinvite) {
    auto room = room_.load();
    if (!room || m.event->disinvite->room_id != room->Id()) return;
    LOGF(*logger_, "Virtual session %s was disinvited from room %s, hanging up", publicId_.c_str(),
         room->Id().c_str());
    api::ServerMessage hangup;
    hangup.type = "control";
    auto& control = hangup.control.emplace();
    control.recipient = recipient;
    control.data = api::RawJson(R"({"type":"hangup","hangup":{"reason":"disinvited"}})");
    // The session stays open and in its room here; it ends when one of the closing methods is
    // called.
    owner->SendMessage(hangup);
    return;
  }

  // Points into the readdressed copy, because the decoded message is const. It stays null for
  // other message types, which are dropped below.
  api::MessageServerMessage* body = nullptr;
  api::ServerMessage readdressed;
  if (m.type == "control" && m.control) {
    readdressed = m;
    body = &*readdressed.control;
  } else if (m.type == "message" && m.message) {
    readdressed = m;
    body = &*readdressed.message;
  }
  if (!body || !body->recipient || body->recipient->type != api::kRecipientTypeSession ||
      body->recipient->session_id != publicId_) {
    return;
  }
  // The owner knows the participant by sessionId_, not by the public id. A message to public id
  // "P" of a session added as "s1" reaches the owner addressed to "s1".
  body->recipient = recipient;
  owner->SendMessage(readdressed);
}

// Clears the pointer directly, without dispatch, the room or the hub, as no loop is left to run
// their work.
void VirtualSession::ReleaseAtExit() { room_.store(nullptr); }

}  // namespace signaling::server
