// Remote streams: a subscriber here of a publisher on another proxy (this
// proxy pulls the stream over a link to the other one), and the other
// direction, a publisher here that forwards its media to another proxy
// that asked for it.

#include <boost/asio/post.hpp>

#include "async/run_on.h"
#include "cmd/proxy/proxy_server.h"
#include "log/log.h"
#include "sfu/janus/janus/messages.h"

namespace signaling::proxy {

namespace asio = boost::asio;

namespace {

// How long creating a remote subscriber may take, the other proxy included.
constexpr std::chrono::seconds kRemoteSubscriberTimeout{5};
// Janus: the forwarding to that target exists already.
constexpr int64_t kJanusErrorForwarderExists = 436;

// Tells an expired deadline from other ends of a context. createRemoteSubscriber asks before it
// cancels its own context, so that this cancel has no part in the answer.
bool TimedOut(const Context& ctx) {
  auto err = ctx.Err();
  return err && err->Is(kErrDeadlineExceeded);
}

// Carries the id of the request over into the reply, which lets the requester match the two.
ServerMessage CommandReply(const ClientMessage& request, CommandServerMessage body) {
  ServerMessage reply{.id = request.id, .type = "command"};
  reply.command = std::move(body);
  return reply;
}

}  // namespace

// ---------------------------------------------------------------------------
// The controller of a remote publisher.

asio::awaitable<Result<ServerMessage>> ProxyRemotePublisher::request(Context ctx, CommandClientMessage command) {
  // The server is held weakly and locked for one request; the local pointer then keeps it alive
  // across the await. The link is looked up for each request too, so one that was released in
  // between is created anew instead of being used after its close.
  auto server = server_.lock();
  if (!server) co_return Error("proxy is shutting down");
  auto conn = server->GetRemoteConnection(remoteUrl_);
  if (!conn.ok()) co_return conn.error();
  ClientMessage message{.type = "command"};
  message.command = std::move(command);
  co_return co_await (*conn)->RequestMessage(std::move(ctx), std::move(message));
}

asio::awaitable<Result<std::vector<sfu::PublisherStream>>> ProxyRemotePublisher::GetStreams(Context ctx) {
  auto reply = co_await request(std::move(ctx), CommandClientMessage{.type = "get-publisher-streams",
                                                                     .client_id = publisherId_});
  if (!reply.ok()) co_return reply.error();
  // A reply may arrive without a command body, an error reply for example. It is checked here
  // because the streams are moved straight out of that body below.
  if (!reply->command) co_return Error("no streams in reply from " + remoteUrl_);
  co_return std::move(reply->command->streams);
}

asio::awaitable<Status> ProxyRemotePublisher::StartPublishing(Context ctx,
                                                              std::shared_ptr<sfu::RemotePublisherProperties> publisher) {
  auto server = server_.lock();
  if (!server) co_return Error("proxy is shutting down");
  // From here on the link is in use until StopPublishing.
  started_.store(true);
  // Registered before the request goes out: while this controller is in the set of its URL,
  // another controller leaving the same URL can't close the link. createRemoteSubscriber has
  // usually added it already, which the set absorbs. The set holds bare pointers, so an entry
  // doesn't keep its controller alive.
  server->AddRemotePublisher(shared_from_this());
  auto reply = co_await request(std::move(ctx), CommandClientMessage{.type = "publish-remote",
                                                                     .client_id = publisherId_,
                                                                     .hostname = server->RemoteHostname(),
                                                                     .port = publisher->Port(),
                                                                     .rtcp_port = publisher->RtcpPort()});
  if (!reply.ok()) co_return reply.error();
  co_return Ok();
}

asio::awaitable<Status> ProxyRemotePublisher::StopPublishing(Context ctx,
                                                             std::shared_ptr<sfu::RemotePublisherProperties> publisher) {
  auto server = server_.lock();
  if (!server) co_return Error("proxy is shutting down");
  // Names the same hostname and ports as the publish request. The other side books a forwarding
  // under exactly these three values, so a different port would address another entry.
  auto reply = co_await request(std::move(ctx), CommandClientMessage{.type = "unpublish-remote",
                                                                     .client_id = publisherId_,
                                                                     .hostname = server->RemoteHostname(),
                                                                     .port = publisher->Port(),
                                                                     .rtcp_port = publisher->RtcpPort()});
  // Comes after the reply because the request still needs the link, and before the error check so
  // that a failed request gives up the link as well.
  server->RemoveRemotePublisher(this, remoteUrl_);
  if (!reply.ok()) co_return reply.error();
  co_return Ok();
}

// ---------------------------------------------------------------------------
// The server's links to other proxies.

Result<std::shared_ptr<RemoteConnection>> ProxyServer::GetRemoteConnection(const std::string& url) {
  // Returns the link for a URL, shared by all controllers of that URL, and creates it on first
  // use. Creating and closing happen outside remoteMu_, which is why the map is consulted twice.
  if (!RemoteStreamsEnabled()) return Error("remote streams are not enabled");
  if (stopped_.load()) return Error("proxy is shutting down");
  {
    MutexLock lock(remoteMu_);
    if (auto it = remoteConnections_.find(url); it != remoteConnections_.end()) return it->second;
  }
  // Created without the lock; a link that another caller created meanwhile
  // wins.
  RemoteConnection::Options options;
  options.url = url;
  options.tokenId = remoteTokenId_;
  options.tokenKey = *remoteTokenKey_;
  options.verifyTls = remoteVerifyTls_;
  auto owner = remoteExecutorFor_ ? remoteExecutorFor_(url) : executor_;
  // The server holds the link in its map, so the callback holds the server weakly; a strong
  // pointer would tie the two into a cycle.
  std::weak_ptr<ProxyServer> weak = weak_from_this();
  auto conn = RemoteConnection::Create(ctx_, owner, tasks_, std::move(options), [weak](const std::string& clientId) {
    if (auto server = weak.lock()) server->RemotePublisherDeleted(clientId);
  });
  if (!conn.ok()) return conn.error();
  std::shared_ptr<RemoteConnection> existing;
  {
    MutexLock lock(remoteMu_);
    // Settles a race. If callers A and B both missed the link above and A inserts first, B finds
    // inserted false, takes A's link and closes its own. Both end up on one link per URL.
    auto [it, inserted] = remoteConnections_.try_emplace(url, *conn);
    if (!inserted) existing = it->second;
  }
  if (existing) {
    (*conn)->Close();
    return existing;
  }
  return *conn;
}

void ProxyServer::AddRemotePublisher(const std::shared_ptr<ProxyRemotePublisher>& controller) {
  MutexLock lock(remoteMu_);
  // The index operator makes the set on the first controller of a URL. Adding the same controller
  // again changes nothing and isn't logged a second time.
  if (remotePublishers_[controller->RemoteUrl()].insert(controller.get()).second) {
    LOGF(ctx_.Logger(), "Add remote publisher to %s", controller->RemoteUrl().c_str());
  }
}

void ProxyServer::RemoveRemotePublisher(const ProxyRemotePublisher* controller, const std::string& url) {
  {
    MutexLock lock(remoteMu_);
    // The log line depends on an actual removal, but the release below runs either way. The set
    // may be left empty here; ReleaseRemoteConnection takes it out of the map.
    if (auto it = remotePublishers_.find(url); it != remotePublishers_.end() && it->second.erase(controller) > 0) {
      LOGF(ctx_.Logger(), "Removing remote publisher to %s", url.c_str());
    }
  }
  // Also a link that a late request created again goes once unused.
  ReleaseRemoteConnection(url);
}

// Closes the link to a URL once no controller is registered for it. With two controllers, the
// first removal leaves a set of one and returns early; the second leaves it empty, and both the
// set and the link go. A URL without a set counts as unused.
void ProxyServer::ReleaseRemoteConnection(const std::string& url) {
  std::shared_ptr<RemoteConnection> conn;
  {
    MutexLock lock(remoteMu_);
    auto it = remotePublishers_.find(url);
    if (it != remotePublishers_.end()) {
      if (!it->second.empty()) return;
      remotePublishers_.erase(it);
    }
    if (auto c = remoteConnections_.find(url); c != remoteConnections_.end()) {
      // Taken out of the map under the lock and closed after it, so that closing doesn't hold up
      // lookups of other links, and a new request can't pick up a link that is about to close.
      conn = std::move(c->second);
      remoteConnections_.erase(c);
    }
  }
  if (!conn) return;
  conn->Close();
  LOGF(ctx_.Logger(), "Remote connection to %s closed", url.c_str());
}

size_t ProxyServer::RemoteConnectionsCount() const {
  MutexLock lock(remoteMu_);
  return remoteConnections_.size();
}

void ProxyServer::PublisherDeleted(const std::shared_ptr<sfu::Publisher>& publisher) {
  // A publisher that can't forward to other proxies has no entries to clear. For the others each
  // session is asked, because a forwarding is booked in the session that requested it, which
  // needn't be the one that owns the publisher.
  auto aware = std::dynamic_pointer_cast<sfu::RemoteAwarePublisher>(publisher);
  if (!aware) return;
  for (const auto& session : Sessions()) session->OnRemoteAwarePublisherDeleted(aware);
}

// Reached from the callback given to the link in GetRemoteConnection. Each session looks for
// subscribers of that publisher itself; those without one do nothing.
void ProxyServer::RemotePublisherDeleted(const std::string& publisherId) {
  for (const auto& session : Sessions()) session->OnRemotePublisherDeleted(publisherId);
}

// ---------------------------------------------------------------------------
// Remote publications of a session.

bool ProxySession::AddRemotePublisher(const std::shared_ptr<sfu::RemoteAwarePublisher>& publisher,
                                      const std::string& clientId, const std::string& hostname, int port,
                                      int rtcpPort) {
  MutexLock lock(remoteMu_);
  // The key is a shared pointer, so an entry keeps its publisher alive until the last target is
  // removed or the publisher is reported deleted.
  auto& targets = remotePublishers_[publisher];
  // One publisher may go to several targets, told apart by hostname, port and RTCP port together.
  // A repeated target keeps its first entry and gives false.
  return targets.try_emplace(RemoteTarget{hostname, port, rtcpPort}, RemotePublication{clientId, hostname, port, rtcpPort})
      .second;
}

void ProxySession::RemoveRemotePublisher(const std::shared_ptr<sfu::RemoteAwarePublisher>& publisher,
                                         const std::string& hostname, int port, int rtcpPort) {
  MutexLock lock(remoteMu_);
  auto it = remotePublishers_.find(publisher);
  if (it == remotePublishers_.end()) return;
  it->second.erase(RemoteTarget{hostname, port, rtcpPort});
  // A publisher without targets is dropped altogether, which also lets go of the reference that
  // its key holds.
  if (it->second.empty()) remotePublishers_.erase(it);
}

void ProxySession::OnRemoteAwarePublisherDeleted(const std::shared_ptr<sfu::RemoteAwarePublisher>& publisher) {
  std::map<RemoteTarget, RemotePublication> targets;
  {
    MutexLock lock(remoteMu_);
    auto it = remotePublishers_.find(publisher);
    if (it == remotePublishers_.end()) return;
    // Moved out so that the events are sent without remoteMu_. Nothing is unpublished here, as the
    // publisher itself is gone; a publisher with two targets leads to two events, each with the
    // client id of its own request.
    targets = std::move(it->second);
    remotePublishers_.erase(it);
  }
  for (const auto& [target, publication] : targets) {
    ServerMessage message{.type = "event"};
    message.event = EventServerMessage{.type = "publisher-closed", .client_id = publication.clientId};
    SendMessage(message);
  }
}

// Works in two passes: matching subscribers are taken out of the session under mediaMu_, then
// unregistered, announced and closed without it.
void ProxySession::OnRemotePublisherDeleted(const std::string& publisherId) {
  std::vector<std::pair<std::string, std::shared_ptr<sfu::Subscriber>>> closed;
  {
    MutexLock lock(mediaMu_);
    for (auto it = subscribers_.begin(); it != subscribers_.end();) {
      if (it->second->Publisher() == publisherId) {
        // The id is copied and the pointer moved before the erase destroys the element. The erase
        // hands back the next position, so the loop header doesn't advance.
        closed.emplace_back(it->first, std::move(it->second));
        it = subscribers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  auto server = server_.lock();
  if (!server) return;
  for (auto& [clientId, subscriber] : closed) {
    // DeleteClient gives true just to the caller that really removed the entry. Tying the gauge to
    // it keeps it from going down twice when another path closes the same subscriber.
    if (server->DeleteClient(clientId, subscriber.get())) {
      GetProxyMetrics().subscribers->WithLabelValues(subscriber->StreamType())->Dec();
    }
    LOGF(server->RootContext().Logger(), "Remote subscriber %s was closed, closing %s subscriber %s",
         publisherId.c_str(), subscriber->StreamType().c_str(), subscriber->Id().c_str());
    ServerMessage message{.type = "event"};
    message.event = EventServerMessage{.type = "subscriber-closed", .client_id = clientId};
    SendMessage(message);
    // Closing has to be awaited, which this plain function can't do, so a task does it. The lambda
    // captures nothing and takes its values as parameters: those live in the coroutine's frame,
    // while captures would die with the lambda. The root context keeps the close independent of
    // the session's own.
    server->Tasks().Spawn(executor_, [](std::shared_ptr<sfu::Subscriber> subscriber, Context ctx) -> asio::awaitable<void> {
      co_await subscriber->Close(ctx);
    }(subscriber, server->RootContext()));
  }
}

void ProxySession::dropRemotePublishers() {
  std::map<std::shared_ptr<sfu::RemoteAwarePublisher>, std::map<RemoteTarget, RemotePublication>> publishers;
  {
    MutexLock lock(remoteMu_);
    // Swapping empties the table in one step, so a second call finds nothing and no forwarding is
    // stopped twice from here.
    publishers.swap(remotePublishers_);
  }
  auto server = server_.lock();
  if (!server || publishers.empty()) return;
  server->Tasks().Spawn(
      executor_,
      [](decltype(publishers) publishers, std::string id, Context ctx) -> asio::awaitable<void> {
        for (const auto& [publisher, targets] : publishers) {
          for (const auto& [target, publication] : targets) {
            // Targets are stopped one after another. A failure is logged and the loop goes on, so
            // one target that can't be reached doesn't keep the rest running.
            auto st = co_await publisher->UnpublishRemote(ctx, id, publication.hostname, publication.port,
                                                          publication.rtcpPort);
            if (!st.ok()) {
              LOGF(ctx.Logger(), "Error unpublishing %s %s from remote %s: %s", publisher->StreamType().c_str(),
                   publication.clientId.c_str(), publication.hostname.c_str(), st.error().c_str());
            }
          }
        }
      }(std::move(publishers), id_, server->RootContext()));
}

// ---------------------------------------------------------------------------
// Commands.

asio::awaitable<bool> ProxyServer::processRemoteCommand(std::shared_ptr<ProxySession> session,
                                                        ClientMessage& message) {
  auto& logger = ctx_.Logger();
  auto& cmd = *message.command;
  if (cmd.type != "publish-remote" && cmd.type != "unpublish-remote" && cmd.type != "get-publisher-streams") {
    // False means that the command is none of these three and is left to the caller. True means
    // that it was answered here, with an error reply as well.
    co_return false;
  }
  // The publisher may belong to any session.
  std::shared_ptr<sfu::Publisher> publisher;
  // The pointer stays null for an unknown id and for a subscriber's id. The casts further down
  // turn null into null, so these cases and a publisher without the needed ability get the same
  // unknown-client reply.
  if (auto entry = GetClient(cmd.client_id); entry && entry->publisher) {
    publisher = std::dynamic_pointer_cast<sfu::Publisher>(entry->client);
  }

  if (cmd.type == "get-publisher-streams") {
    auto lister = std::dynamic_pointer_cast<sfu::PublisherWithStreams>(publisher);
    if (!lister) {
      session->SendMessage(NewErrorServerMessage(message, UnknownClient()));
      co_return true;
    }
    auto streams = co_await lister->GetStreams(session->GetContext());
    if (!streams.ok()) {
      LOGF(logger, "Could not get streams of publisher %s: %s", publisher->Id().c_str(), streams.error().c_str());
      session->SendMessage(NewWrappedErrorServerMessage(message, streams.error()));
      co_return true;
    }
    session->SendMessage(CommandReply(message, CommandServerMessage{.id = cmd.client_id, .streams = std::move(*streams)}));
    co_return true;
  }

  auto aware = std::dynamic_pointer_cast<sfu::RemoteAwarePublisher>(publisher);
  if (!aware) {
    session->SendMessage(NewErrorServerMessage(message, UnknownClient()));
    co_return true;
  }
  const auto& executor = session->Executor();
  const int port = static_cast<int>(cmd.port);
  const int rtcpPort = static_cast<int>(cmd.rtcp_port);
  if (cmd.type == "publish-remote") {
    // Each of the up to three calls below has a timeout of its own. With 10 seconds configured,
    // publish, unpublish and publish again can take 30 seconds in all.
    auto ctx = session->GetContext().WithTimeout(executor, mcuTimeout_);
    auto st = co_await aware->PublishRemote(ctx, session->PublicIdRef(), cmd.hostname, port, rtcpPort);
    ctx.Cancel();
    // Just this one Janus error leads to a second attempt. Other failures skip the block and are
    // answered below.
    if (!st.ok() && janus::ErrorCode(st.error()) == kJanusErrorForwarderExists) {
      // A forwarding to that target is left over: start it afresh.
      auto unpublishCtx = session->GetContext().WithTimeout(executor, mcuTimeout_);
      auto unpublished = co_await aware->UnpublishRemote(unpublishCtx, session->PublicIdRef(), cmd.hostname, port,
                                                         rtcpPort);
      unpublishCtx.Cancel();
      if (!unpublished.ok()) {
        LOGF(logger, "Error unpublishing old %s %s to remote %s (port=%d, rtcpPort=%d): %s",
             publisher->StreamType().c_str(), cmd.client_id.c_str(), cmd.hostname.c_str(), port, rtcpPort,
             unpublished.error().c_str());
        session->SendMessage(NewWrappedErrorServerMessage(message, unpublished.error()));
        co_return true;
      }
      auto retryCtx = session->GetContext().WithTimeout(executor, mcuTimeout_);
      // Overwrites the first result, so the check below judges the retry and not the failure that
      // led to it.
      st = co_await aware->PublishRemote(retryCtx, session->PublicIdRef(), cmd.hostname, port, rtcpPort);
      retryCtx.Cancel();
    }
    if (!st.ok()) {
      LOGF(logger, "Error publishing %s %s to remote %s (port=%d, rtcpPort=%d): %s", publisher->StreamType().c_str(),
           cmd.client_id.c_str(), cmd.hostname.c_str(), port, rtcpPort, st.error().c_str());
      session->SendMessage(NewWrappedErrorServerMessage(message, st.error()));
      co_return true;
    }
    // Booked after success only, so the table lists forwardings that were really started. A
    // request for a target that is booked already leaves the entry as it is.
    session->AddRemotePublisher(aware, cmd.client_id, cmd.hostname, port, rtcpPort);
    session->SendMessage(CommandReply(message, CommandServerMessage{.id = cmd.client_id}));
    co_return true;
  }

  auto ctx = session->GetContext().WithTimeout(executor, mcuTimeout_);
  auto st = co_await aware->UnpublishRemote(ctx, session->PublicIdRef(), cmd.hostname, port, rtcpPort);
  ctx.Cancel();
  if (!st.ok()) {
    LOGF(logger, "Error unpublishing %s %s from remote %s: %s", publisher->StreamType().c_str(), cmd.client_id.c_str(),
         cmd.hostname.c_str(), st.error().c_str());
    session->SendMessage(NewWrappedErrorServerMessage(message, st.error()));
    co_return true;
  }
  // A failed unpublish returned above and keeps its entry, so dropRemotePublishers can still try
  // to stop it later.
  session->RemoveRemotePublisher(aware, cmd.hostname, port, rtcpPort);
  session->SendMessage(CommandReply(message, CommandServerMessage{.id = cmd.client_id}));
  co_return true;
}

// Checks the request first, then has the media layer make a remote publisher and a subscriber on
// top of it, and registers the result last. The message is taken by value because cmd refers into
// it across the awaits.
asio::awaitable<void> ProxyServer::createRemoteSubscriber(std::shared_ptr<ProxySession> session, ClientMessage message,
                                                          std::string clientId) {
  auto& logger = ctx_.Logger();
  const auto& cmd = *message.command;
  auto mcu = mcu_.load();
  // Without a media layer the cast yields null, so a request that comes too early gets the same
  // reply as one to a layer that can't do remote streams.
  auto remoteSfu = std::dynamic_pointer_cast<sfu::RemoteSfu>(mcu);
  if (!RemoteStreamsEnabled() || !remoteSfu) {
    session->SendMessage(NewErrorServerMessage(message, RemoteSubscribersNotSupported()));
    co_return;
  }
  auto checked = co_await CheckToken(ctx_, *tokens_, cmd.remote_token);
  if (auto* failure = std::get_if<TokenFailure>(&checked)) {
    session->SendMessage(NewErrorServerMessage(message, failure->error));
    co_return;
  }
  // The token is bound to one publisher: a valid one with another subject is refused, so it can't
  // be used to subscribe to a different stream.
  if (std::get<TokenClaims>(checked).subject != cmd.publisher_id) {
    session->SendMessage(NewErrorServerMessage(message, AuthFailed()));
    co_return;
  }

  const std::string& url = cmd.remote_url;
  const auto& executor = session->Executor();
  // One deadline spans both steps. If the remote publisher takes 4 of the 5 seconds, 1 second is
  // left for the subscriber.
  auto ctx = session->GetContext().WithTimeout(executor, kRemoteSubscriberTimeout);
  LOGF(logger, "Creating remote subscriber for %s on %s", cmd.publisher_id.c_str(), url.c_str());
  auto controller = std::make_shared<ProxyRemotePublisher>(weak_from_this(), url, cmd.publisher_id);
  // The link is kept while this request may use it.
  AddRemotePublisher(controller);
  // Starts as an error that each branch below replaces, so the cleanup that follows is shared by
  // success and failure.
  Result<std::shared_ptr<sfu::Subscriber>> subscriber = Error("no subscriber");
  auto publisher = co_await remoteSfu->NewRemotePublisher(ctx, session, controller, cmd.stream_type);
  if (!publisher.ok()) {
    subscriber = publisher.error();
  } else {
    auto remote = co_await remoteSfu->NewRemoteSubscriber(ctx, session, *publisher);
    if (!remote.ok()) {
      subscriber = remote.error();
    } else if (auto sub = std::dynamic_pointer_cast<sfu::Subscriber>(*remote)) {
      subscriber = sub;
    } else {
      // The media layer returned something without the subscriber interface. It can't be
      // registered as one, so it is closed here.
      closeClientLater(*remote);
      subscriber = Error("unsupported remote subscriber");
    }
    // The subscriber holds the remote publisher now (or nobody needs it).
    closeClientLater(*publisher);
  }
  // Must come before the cancel on the next line, which could otherwise decide what the context
  // reports.
  const bool timedOut = !subscriber.ok() && TimedOut(ctx);
  ctx.Cancel();
  // The controller of a remote publisher that existed already, or that
  // failed before it was started, is not used any more (one that was
  // started leaves with StopPublishing).
  if (!controller->Started()) RemoveRemotePublisher(controller.get(), url);
  if (!subscriber.ok()) {
    if (timedOut) {
      LOGF(logger, "Timeout while creating %s subscriber on %s for %s", cmd.stream_type.c_str(),
           cmd.publisher_id.c_str(), session->PublicIdRef().c_str());
      session->SendMessage(NewErrorServerMessage(message, TimeoutCreatingSubscriber()));
    } else if (subscriber.error().Is(sfu::kErrRemoteStreamsUnsupported)) {
      session->SendMessage(NewErrorServerMessage(message, RemoteSubscribersNotSupported()));
    } else {
      LOGF(logger, "Error while creating %s subscriber on %s for %s: %s", cmd.stream_type.c_str(),
           cmd.publisher_id.c_str(), session->PublicIdRef().c_str(), subscriber.error().c_str());
      session->SendMessage(NewWrappedErrorServerMessage(message, subscriber.error()));
    }
    co_return;
  }
  auto sub = *subscriber;
  LOGF(logger, "Created remote %s subscriber %s as %s for %s on %s", cmd.stream_type.c_str(), sub->Id().c_str(),
       clientId.c_str(), session->PublicIdRef().c_str(), url.c_str());
  // Both tables are filled before the reply is sent, so a command that the other side sends on
  // receiving the id finds the client.
  session->StoreSubscriber(clientId, sub);
  // The false marks a subscriber: unless measured figures exist, GetClientsLoad counts its maximum
  // bitrate as outgoing.
  StoreClient(clientId, ClientEntry{sub, executor, false, sub->MaxBitrate()});
  session->SendMessage(CommandReply(message, CommandServerMessage{.id = clientId, .sid = sub->Sid()}));
  // This gauge goes down again when the subscriber is closed, for example in
  // OnRemotePublisherDeleted; the total below counts creations.
  GetProxyMetrics().subscribers->WithLabelValues(cmd.stream_type)->Inc();
  GetProxyMetrics().subscribersTotal->WithLabelValues(cmd.stream_type)->Inc();
}

}  // namespace signaling::proxy
