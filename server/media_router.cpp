#include "server/media_router.h"

#include <utility>

#include "api/sdp.h"
#include "async/wait.h"
#include "server/client_session.h"
#include "server/hub.h"
#include "server/room.h"
#include "server/session_media.h"

namespace signaling::server {

namespace asio = boost::asio;

namespace {

api::Error ClientNotFound() { return api::NewError("client_not_found", "No MCU client found to send message to."); }
api::Error ProcessingFailed() {
  return api::NewError("processing_failed", "Processing of the message failed, please check server logs.");
}
api::Error NotAllowed(std::string message) { return api::NewError("not_allowed", std::move(message)); }

std::string Describe(const api::MessageClientMessage& msg) { return std::string(msg.data.view()); }

PermissionCheck PermissionsOf(const std::shared_ptr<ClientSession>& session) {
  return [session](std::string_view permission) { return session->HasPermission(permission); };
}

std::string CountryOf(const ClientSession& session) {
  auto client = session.GetClient();
  return client ? client->Country() : std::string();
}

bool IsMediaType(std::string_view type) {
  return type == "offer" || type == "answer" || type == "candidate" || type == "endOfCandidates" ||
         type == "selectStream";
}

}  // namespace

void MediaRouter::sendError(const std::shared_ptr<ClientSession>& session, const api::ClientMessage& request,
                            api::Error error) {
  session->SendMessage(api::NewErrorServerMessage(request, std::move(error)));
}

asio::awaitable<bool> MediaRouter::isInSameCall(Context ctx, const ClientSession& session,
                                                std::string otherId) const {
  if (session.IsInternal()) co_return true;
  auto room = session.GetRoom();
  if (!room || !room->IsSessionInCall(session)) co_return false;
  auto other = deps_.findSession(otherId);
  if (!other) {
    // A session of another server of the cluster, if any.
    if (!deps_.inCallElsewhere) co_return false;
    co_return co_await deps_.inCallElsewhere(std::move(ctx), std::move(otherId), room->Id(), session.BackendUrl());
  }
  if (other->IsInternal()) co_return other->IsInRoom(room->Id());
  co_return room->IsSessionInCall(*other);
}

asio::awaitable<bool> MediaRouter::ProcessMessage(std::shared_ptr<ClientSession> sender,
                                                  const api::ClientMessage& message,
                                                  const api::MessageClientMessage& msg) {
  ASSERT_OWNER(sender->Executor());
  auto sfu = deps_.sfu();
  if (!sfu) co_return false;
  auto data = std::make_shared<api::MessageClientMessageData>();
  if (msg.data.empty() || !api::DecodeJson(msg.data.view(), *data).ok()) co_return false;  // relayed unchanged
  if (auto st = data->CheckValid(); !st) {
    LOGF(logger(), "Invalid message %s from client %s: %s", message.String().c_str(), sender->PublicId().c_str(),
         st.error().c_str());
    if (const auto* e = AsErrorType<api::Error>(st.error())) {
      sendError(sender, message, *e);
    } else {
      sendError(sender, message, api::NewError("invalid_format", "Invalid data format."));
    }
    co_return true;
  }
  if (msg.recipient.type != api::kRecipientTypeSession) co_return false;

  const std::string& recipient = msg.recipient.session_id;
  const std::string& type = data->type;
  if (IsMediaType(type)) {
    co_await processMcuMessage(sender, message, msg, data);
    co_return true;
  }
  if (type == "requestoffer") {
    // Subscribing waits for the publisher: the connection goes on meanwhile.
    deps_.tasks->Spawn(sender->Executor(), processMcuMessage(sender, message, msg, data));
    co_return true;
  }
  if (type == "unshareScreen") {
    if (recipient != sender->PublicId()) co_return false;
    deps_.tasks->Spawn(sender->Executor(), [](std::shared_ptr<ClientSession> sender) -> asio::awaitable<void> {
      if (!co_await async::Sleep(sender->GetContext(), std::chrono::seconds(1))) co_return;
      if (sender->IsClosed()) co_return;
      sender->Media()->CloseScreenPublisher();
    }(sender));
    co_return true;
  }
  if (type == "sendoffer") {
    if (auto st = IsAllowedToSend(PermissionsOf(sender), *data); !st) {
      LOGF(logger(), "Session %s is not allowed to send offer for %s, ignoring (%s)", sender->PublicId().c_str(),
           recipient.c_str(), st.error().c_str());
      sendError(sender, message, NotAllowed("Not allowed to send offer"));
      co_return true;
    }
    if (auto local = deps_.findSession(recipient)) {
      auto fail = [sender, message](api::Error error) {
        sender->SendMessage(api::NewErrorServerMessage(message, std::move(error)));
      };
      auto senderId = sender->PublicId();
      deps_.tasks->Spawn(local->Executor(), processSendOffer(local, senderId, msg, data, fail, false));
      co_return true;
    }
    events::AsyncMessage out;
    out.type = "sendoffer";
    out.send_offer = events::SendOfferMessage{message.id, sender->PublicId(), *data};
    if (auto st = deps_.events->PublishSessionMessage(recipient, sender->BackendRef(), out); !st) {
      LOGF(logger(), "Error publishing message to remote session: %s", st.error().c_str());
    }
    co_return true;
  }
  co_return false;
}

asio::awaitable<void> MediaRouter::processMcuMessage(std::shared_ptr<ClientSession> sender, api::ClientMessage message,
                                                     api::MessageClientMessage msg,
                                                     std::shared_ptr<api::MessageClientMessageData> data) {
  ASSERT_OWNER(sender->Executor());
  auto sfu = deps_.sfu();
  if (!sfu) co_return;
  auto settings = deps_.settings();
  auto ctx = sender->GetContext().WithTimeout(sender->Executor(), settings->timeout);
  auto media = sender->Media();
  const std::string& self = sender->PublicId();
  const std::string recipient = msg.recipient.session_id;
  const std::string& type = data->type;

  std::shared_ptr<sfu::Client> target;
  std::optional<Error> failure;
  const char* kind = "subscriber";
  if (type == "requestoffer") {
    if (recipient == self) {
      LOGF(logger(), "Not requesting offer from itself for session %s", self.c_str());
      co_return;
    }
    if (!settings->allowSubscribeAny && !co_await isInSameCall(ctx, *sender, recipient)) {
      LOGF(logger(), "Session %s is not in the same call as session %s, not requesting offer", self.c_str(),
           recipient.c_str());
      sendError(sender, message, NotAllowed("Not allowed to request offer."));
      co_return;
    }
    auto created = co_await media->GetOrCreateSubscriber(ctx, sfu, recipient, data->room_type, CountryOf(*sender));
    if (created) {
      target = *created;
    } else {
      failure = created.error();
    }
  } else if (type == "selectStream") {
    if (recipient == self) {
      LOGF(logger(), "Not selecting substream for own %s stream in session %s", data->room_type.c_str(),
           self.c_str());
      co_return;
    }
    target = media->GetSubscriber(recipient, data->room_type);
  } else if (type == "offer") {
    kind = "publisher";
    auto created = co_await media->GetOrCreatePublisher(ctx, sfu, data->room_type, *data, PermissionsOf(sender),
                                                        sender->Backend(), CountryOf(*sender));
    if (created) {
      target = *created;
    } else if (created.error().Is(kErrPermission)) {
      LOGF(logger(), "Session %s is not allowed to offer %s, ignoring (%s)", self.c_str(), data->room_type.c_str(),
           created.error().c_str());
      sendError(sender, message, NotAllowed("Not allowed to publish."));
      co_return;
    } else {
      failure = created.error();
    }
  } else {
    if (type == "candidate" && api::FilterCandidate(data->candidate ? &*data->candidate : nullptr,
                                                    settings->allowedCandidates.get(),
                                                    settings->blockedCandidates.get())) {
      co_return;
    }
    if (recipient == self) {
      kind = "publisher";
      if (auto st = IsAllowedToSend(PermissionsOf(sender), *data); !st) {
        LOGF(logger(), "Session %s is not allowed to send candidate for %s, ignoring (%s)", self.c_str(),
             recipient.c_str(), st.error().c_str());
        sendError(sender, message, NotAllowed("Not allowed to send candidate."));
        co_return;
      }
      target = media->GetPublisher(data->room_type);
    } else {
      target = media->GetSubscriber(recipient, data->room_type);
    }
  }

  if (failure) {
    LOGF(logger(), "Could not create MCU %s for session %s to send %s to %s: %s", kind, self.c_str(),
         Describe(msg).c_str(), recipient.c_str(), failure->c_str());
    sendError(sender, message, ClientNotFound());
    co_return;
  }
  if (!target) {
    LOGF(logger(), "No MCU %s found for session %s to send %s to %s", kind, self.c_str(), Describe(msg).c_str(),
         recipient.c_str());
    sendError(sender, message, ClientNotFound());
    co_return;
  }
  auto log = deps_.logger;
  target->SendMessage(sender->GetContext(), msg, data,
                      [sender, media, target, message, msg, data, recipient, log](Result<api::StringMap> r) {
                        if (!r) {
                          if (r.error().Text() == "candidate was filtered") return;
                          LOGF(*log, "Could not send MCU message %s for session %s to %s: %s",
                               Describe(msg).c_str(), sender->PublicId().c_str(), recipient.c_str(),
                               r.error().c_str());
                          sender->SendMessage(api::NewErrorServerMessage(message, ProcessingFailed()));
                          return;
                        }
                        if (!r->empty()) media->SendResponse(target, recipient, *data, *r);
                      });
}

asio::awaitable<void> MediaRouter::processSendOffer(std::shared_ptr<ClientSession> recipient, std::string senderId,
                                                    api::MessageClientMessage msg,
                                                    std::shared_ptr<api::MessageClientMessageData> data,
                                                    std::function<void(api::Error)> fail, bool remote) {
  ASSERT_OWNER(recipient->Executor());
  auto sfu = deps_.sfu();
  if (!sfu || recipient->IsClosed()) co_return;
  auto settings = deps_.settings();
  auto ctx = recipient->GetContext().WithTimeout(recipient->Executor(), settings->timeout);
  auto media = recipient->Media();
  const std::string& self = recipient->PublicId();
  auto created = co_await media->GetOrCreateSubscriber(ctx, sfu, senderId, data->room_type, CountryOf(*recipient));
  if (!created) {
    if (remote) {
      LOGF(logger(), "Could not create MCU subscriber for session %s to process sendoffer in %s: %s",
           senderId.c_str(), self.c_str(), created.error().c_str());
    } else {
      LOGF(logger(), "Could not create MCU subscriber for session %s to send %s to %s: %s", senderId.c_str(),
           Describe(msg).c_str(), self.c_str(), created.error().c_str());
    }
    fail(ClientNotFound());
    co_return;
  }
  auto subscriber = *created;
  auto log = deps_.logger;
  subscriber->SendMessage(recipient->GetContext(), msg, data,
                          [media, subscriber, senderId, self, msg, data, fail, log](Result<api::StringMap> r) {
                            if (!r) {
                              LOGF(*log, "Could not send MCU message %s for session %s to %s: %s",
                                   Describe(msg).c_str(), senderId.c_str(), self.c_str(), r.error().c_str());
                              fail(ProcessingFailed());
                              return;
                            }
                            if (!r->empty()) media->SendResponse(subscriber, senderId, *data, *r);
                          });
}

void MediaRouter::ProcessRemoteSendOffer(std::shared_ptr<ClientSession> recipient, const std::string& requestId,
                                         const std::string& senderId, api::MessageClientMessageData data) {
  if (!deps_.sfu()) return;
  auto events = deps_.events;
  auto backend = recipient->BackendRef();
  auto log = deps_.logger;
  auto fail = [events, backend, requestId, senderId, log](api::Error error) {
    events::AsyncMessage out;
    out.type = "message";
    auto& m = out.message.emplace();
    m.id = requestId;
    m.type = "error";
    m.error = std::move(error);
    if (auto st = events->PublishSessionMessage(senderId, backend, out); !st) {
      LOGF(*log, "Error sending sendoffer error response to %s: %s", senderId.c_str(), st.error().c_str());
    }
  };
  api::MessageClientMessage msg;
  msg.recipient.type = api::kRecipientTypeSession;
  msg.recipient.session_id = recipient->PublicId();
  msg.data = api::RawJson(api::ToJson(data));
  auto shared = std::make_shared<api::MessageClientMessageData>(std::move(data));
  deps_.tasks->Spawn(recipient->Executor(), processSendOffer(recipient, senderId, std::move(msg), shared, fail, true));
}

}  // namespace signaling::server
