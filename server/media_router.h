#pragma once

// MediaRouter maps the media negotiation messages of clients (offers,
// answers, candidates, offer requests, stream selection, pushed offers,
// screen unsharing) onto the publishers and subscribers of the media
// layer. It runs on the sending session's executor; work for another
// session goes to that session's executor.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/signaling.h"
#include "async/events/events.h"
#include "async/task_group.h"
#include "container/ip_list.h"
#include "log/log.h"
#include "sfu/sfu.h"

namespace signaling::server {

class ClientSession;

class MediaRouter {
 public:
  struct Settings {
    std::chrono::nanoseconds timeout = std::chrono::seconds(10);
    bool allowSubscribeAny = false;
    std::shared_ptr<const container::IPList> allowedCandidates;
    std::shared_ptr<const container::IPList> blockedCandidates;
  };
  struct Deps {
    std::function<std::shared_ptr<sfu::Sfu>()> sfu;
    std::function<std::shared_ptr<const Settings>()> settings;
    std::function<std::shared_ptr<ClientSession>(const api::PublicSessionId&)> findSession;
    std::shared_ptr<events::AsyncEvents> events;
    std::shared_ptr<async::TaskGroup> tasks;
    std::shared_ptr<log::Logger> logger;
    // Asks the other servers of the cluster whether a session they hold is
    // in the call of a room (session id, room id, backend URL); may be
    // empty (no cluster).
    std::function<boost::asio::awaitable<bool>(Context, std::string, std::string, std::string)> inCallElsewhere;
  };
  explicit MediaRouter(Deps deps) : deps_(std::move(deps)) {}

  // ProcessMessage takes a client's "message" whose data is media
  // negotiation; true when it was handled here (answered or refused) and
  // is not to be relayed. Without a media layer nothing is handled.
  boost::asio::awaitable<bool> ProcessMessage(std::shared_ptr<ClientSession> sender, const api::ClientMessage& message,
                                              const api::MessageClientMessage& msg);
  // ProcessSendOffer handles an offer pushed from another server's session
  // to a session of this one (the event bus's "sendoffer").
  void ProcessRemoteSendOffer(std::shared_ptr<ClientSession> recipient, const std::string& requestId,
                              const std::string& senderId, api::MessageClientMessageData data);

 private:
  boost::asio::awaitable<void> processMcuMessage(std::shared_ptr<ClientSession> sender, api::ClientMessage message,
                                                 api::MessageClientMessage msg,
                                                 std::shared_ptr<api::MessageClientMessageData> data);
  // processSendOffer has the recipient subscribe to the sender's stream and
  // hands it the pushed offer; failures go to fail.
  boost::asio::awaitable<void> processSendOffer(std::shared_ptr<ClientSession> recipient, std::string senderId,
                                                api::MessageClientMessage msg,
                                                std::shared_ptr<api::MessageClientMessageData> data,
                                                std::function<void(api::Error)> fail,
                                                bool remote);
  boost::asio::awaitable<bool> isInSameCall(Context ctx, const ClientSession& session, std::string otherId) const;
  void sendError(const std::shared_ptr<ClientSession>& session, const api::ClientMessage& request, api::Error error);
  log::Logger& logger() const { return *deps_.logger; }

  Deps deps_;
};

}  // namespace signaling::server
