#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/signaling.h"
#include "async/events/events.h"
#include "log/log.h"
#include "server/media_router.h"

namespace signaling::server {

class ClientSession;

// MessageRouter delivers the "message" and "control" messages of clients:
// to a session of this server directly (on that session's loop), and to a
// user, a room or a session elsewhere through the event bus.
class MessageRouter {
 public:
  // FindSession looks a session of this server up by its public id.
  using FindSession = std::function<std::shared_ptr<ClientSession>(const api::PublicSessionId&)>;
  // IsValidId tells whether a public session id was issued by this cluster.
  using IsValidId = std::function<bool(std::string_view)>;

  MessageRouter(std::shared_ptr<events::AsyncEvents> events, FindSession findSession, IsValidId isValidId,
                std::shared_ptr<log::Logger> logger, std::shared_ptr<MediaRouter> media = nullptr)
      : events_(std::move(events)),
        findSession_(std::move(findSession)),
        isValidId_(std::move(isValidId)),
        logger_(std::move(logger)),
        media_(std::move(media)) {}

  void SetMediaRouter(std::shared_ptr<MediaRouter> media) { media_ = std::move(media); }

  void ProcessMessage(const std::shared_ptr<ClientSession>& sender, const api::ClientMessage& message);
  // ProcessMessageWithMedia is ProcessMessage while a media layer is in use:
  // media negotiation is awaited on the sender's loop, so that a session's
  // offer has made its publisher before its next candidate is looked at.
  boost::asio::awaitable<void> ProcessMessageWithMedia(std::shared_ptr<ClientSession> sender,
                                                       const api::ClientMessage& message);
  // Control messages need the "control" permission (or an internal sender).
  void ProcessControl(const std::shared_ptr<ClientSession>& sender, const api::ClientMessage& message);

 private:
  void route(const std::shared_ptr<ClientSession>& sender, const api::ClientMessage& message,
             const api::MessageClientMessage& msg, bool control);
  void publish(const std::shared_ptr<ClientSession>& sender, const std::string& recipientType,
               const std::string& target, api::ServerMessage message);

  std::shared_ptr<events::AsyncEvents> events_;
  FindSession findSession_;
  IsValidId isValidId_;
  std::shared_ptr<log::Logger> logger_;
  std::shared_ptr<MediaRouter> media_;
};

}  // namespace signaling::server
