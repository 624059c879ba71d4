/*
 * Passes a client's "message" or "control" payload on to the recipient it names. The entry points
 * end in route(), which fills the outgoing message with the sender's ids and then picks the path:
 * a session that findSession_ knows gets it directly, other targets go to the event bus through
 * publish(). With a media router set, ProcessMessageWithMedia offers the message there first and
 * routes what is left unhandled. route() reports nothing back to the sender, so a message it
 * refuses is dropped, sometimes with a log line.
 */
#include "server/message_router.h"

#include "server/client_session.h"
#include "server/room.h"

namespace signaling::server {

// message.message must be set, as it is dereferenced without a check; ProcessControl needs
// message.control in the same way.
void MessageRouter::ProcessMessage(const std::shared_ptr<ClientSession>& sender, const api::ClientMessage& message) {
  route(sender, message, *message.message, false);
}

boost::asio::awaitable<void> MessageRouter::ProcessMessageWithMedia(std::shared_ptr<ClientSession> sender,
                                                                    const api::ClientMessage& message) {
  if (media_ && co_await media_->ProcessMessage(sender, message, *message.message)) co_return;
  route(sender, message, *message.message, false);
}

void MessageRouter::ProcessControl(const std::shared_ptr<ClientSession>& sender, const api::ClientMessage& message) {
  if (!sender->IsInternal() && !sender->HasPermission(kPermissionControl)) {
    LOGF(*logger_, "Ignore control message %s from %s", message.String().c_str(), sender->PublicId().c_str());
    return;
  }
  route(sender, message, *message.control, true);
}

void MessageRouter::publish(const std::shared_ptr<ClientSession>& sender, const std::string& recipientType,
                            const std::string& target, api::ServerMessage message) {
  events::AsyncMessage msg;
  msg.type = "message";
  msg.message = std::move(message);
  Status st;
  auto ref = sender->BackendRef();
  if (recipientType == api::kRecipientTypeSession) {
    st = events_->PublishSessionMessage(target, ref, msg);
  } else if (recipientType == api::kRecipientTypeUser) {
    st = events_->PublishUserMessage(target, ref, msg);
  } else {
    // Any type other than session and user counts as a room, as in route(); target is then the id
    // of the sender's room.
    st = events_->PublishRoomMessage(target, ref, msg);
  }
  if (!st) LOGF(*logger_, "Error publishing message to remote session: %s", st.error().c_str());
}

void MessageRouter::route(const std::shared_ptr<ClientSession>& sender, const api::ClientMessage& message,
                          const api::MessageClientMessage& msg, bool control) {
  const std::string& type = msg.recipient.type;
  api::ServerMessage out;
  out.type = control ? "control" : "message";
  // Both kinds share one body type, so the code below fills whichever slot was created through the
  // same reference.
  api::MessageServerMessage& body =
      control ? static_cast<api::MessageServerMessage&>(out.control.emplace()) : out.message.emplace();
  body.sender.type = type;
  body.sender.session_id = sender->PublicId();
  body.sender.user_id = sender->UserId();
  body.data = msg.data;
  auto unknownRecipient = [&] {
    LOGF(*logger_, "Unknown recipient in message %s from %s", message.String().c_str(), sender->PublicId().c_str());
  };

  if (type == api::kRecipientTypeSession) {
    const std::string& id = msg.recipient.session_id;
    // Messages to oneself are dropped silently, before the id check that would log them.
    if (id == sender->PublicId()) return;
    if (!isValidId_(id)) return unknownRecipient();
    if (auto local = findSession_(id)) {
      // Messages (not control messages) never cross backends.
      if (!control && (!local->Backend() || !sender->Backend() || local->Backend()->Id() != sender->Backend()->Id())) {
        return;
      }
      local->SendMessage(std::make_shared<const api::ServerMessage>(std::move(out)));
      return;
    }
    // Set for the bus path alone; the direct send above goes out without a recipient.
    body.recipient = msg.recipient;
    publish(sender, type, id, std::move(out));
  } else if (type == api::kRecipientTypeUser) {
    if (msg.recipient.user_id == sender->UserId()) return;
    publish(sender, type, msg.recipient.user_id, std::move(out));
  } else {
    auto room = sender->GetRoom();
    if (!room) return unknownRecipient();
    publish(sender, type, room->Id(), std::move(out));
  }
}

}  // namespace signaling::server
