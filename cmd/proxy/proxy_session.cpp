/*
 * Links a client connection to a session that can outlive it. Outgoing messages go to the attached
 * connection, or wait in a queue until another connection resumes the session. The session also
 * owns the publishers and subscribers made through it, turns their callbacks into messages, and
 * removes them from the server's table when they end. clientMu_ guards the connection link and the
 * queue, mediaMu_ the media maps; calls into the server are made with neither held.
 */
#include <boost/asio/post.hpp>

#include "async/loops.h"
#include "cmd/proxy/proxy_server.h"
#include "log/log.h"

namespace signaling::proxy {

namespace asio = boost::asio;

namespace {

// The steady clock does not jump with the wall clock, and a plain integer can be stored and loaded
// atomically as lastUsed_.
int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---------------------------------------------------------------------------
// ProxyClient

void ProxyClient::ClearSession(const ProxySession* session) {
  auto current = session_.load();
  // The exchange fails if another thread has attached a different session since the load. That
  // newer link must stay, so there is no retry.
  if (current.get() == session) session_.compare_exchange_strong(current, nullptr);
}

bool ProxyClient::SendMessage(const ServerMessage& message) {
  return conn_->SendMessage(client::OutgoingMessage::Make(
      api::ToJson(message),
      message.CloseAfterSend() ? client::OutgoingMessage::CloseAfter::kAlways : client::OutgoingMessage::CloseAfter::kNever));
}

PublicSessionId ProxyClient::GetSessionId() const {
  auto session = session_.load();
  return session ? session->PublicIdRef() : PublicSessionId();
}

// Taking the session with exchange means a second call finds none and does not detach again.
// MarkUsed restarts the expiry period at the moment of closing, which leaves the full kExpiry for
// a resume.
void ProxyClient::OnClosed() {
  // The session stays until it expires or another connection resumes it.
  if (auto session = session_.exchange(nullptr)) {
    session->DetachClient(this);
    session->MarkUsed();
  }
  if (auto server = server_.lock()) {
    LOGF(server->RootContext().Logger(), "Connection from %s closed", conn_->RemoteAddr().c_str());
    server->ConnectionClosed(this);
  }
}

// Has to run before OnClosed, which clears session_; after that the messages would have nowhere to
// go and be dropped.
void ProxyClient::OnUnsentMessages(std::vector<client::OutgoingMessagePtr> messages) {
  if (auto session = session_.load()) session->Requeue(this, std::move(messages));
}

asio::awaitable<void> ProxyClient::OnMessageReceived(std::string& message) {
  auto server = server_.lock();
  if (!server) co_return;
  // The message is passed on by reference, so the caller must keep it alive until this coroutine
  // ends. The local server pointer and shared_from_this keep both objects alive meanwhile.
  co_await server->ProcessMessage(shared_from_this(), message);
}

// A measured round trip counts as use, so a quiet but connected session does not expire.
void ProxyClient::OnRTTReceived(std::chrono::nanoseconds) {
  if (auto session = session_.load()) session->MarkUsed();
}

// ---------------------------------------------------------------------------
// ProxySession

ProxySession::ProxySession(std::weak_ptr<ProxyServer> server, const Context& parent,
                           asio::any_io_executor executor, PublicSessionId id, uint64_t sid)
    : server_(std::move(server)),
      ctx_(parent.WithCancel()),
      executor_(std::move(executor)),
      id_(std::move(id)),
      sid_(sid),
      lastUsed_(SteadyNanos()) {}

bool ProxySession::IsExpired(std::chrono::steady_clock::time_point now) const {
  const auto last = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(lastUsed_.load()));
  return now - last >= kExpiry;
}

void ProxySession::MarkUsed() { lastUsed_.store(SteadyNanos()); }

// The connection is detached first and gets its "bye" directly, because SendMessage would now
// queue it. SetClient(nullptr) does not call MarkUsed, so IsExpired still judges by the old time
// and picks the right reason.
void ProxySession::Close() {
  auto previous = SetClient(nullptr);
  if (previous) {
    ServerMessage bye{.type = "bye"};
    bye.bye = ByeServerMessage{std::string(IsExpired() ? kByeSessionExpired : kByeSessionClosed)};
    previous->SendMessage(bye);
  }
  ctx_.Cancel();
  dropPublishers();
  dropSubscribers();
  dropRemotePublishers();
  if (auto server = server_.lock()) server->DeleteSession(sid_);
}

// Attaches a connection, or detaches with nullptr, and returns the one that was attached before;
// telling or closing that one is up to the caller. Detaching leaves the queue for the next
// connection.
std::shared_ptr<ProxyClient> ProxySession::SetClient(std::shared_ptr<ProxyClient> client) {
  std::shared_ptr<ProxyClient> previous;
  std::vector<client::OutgoingMessagePtr> queued;
  {
    MutexLock lock(clientMu_);
    previous = std::exchange(client_, client);
    if (client) {
      queued.swap(pending_);
      // Lets SendEncoded report an overflow again if the queue fills up after this resume.
      overflowed_ = false;
    }
  }
  // Attaching the same connection again must not cut its link to this session, hence the
  // comparison.
  if (previous && previous != client) previous->ClearSession(this);
  if (client) {
    MarkUsed();
    client->SetSession(shared_from_this());
    for (auto& message : queued) client->Conn()->SendMessage(std::move(message));
  }
  return previous;
}

// Compares first, so the late close of an old connection cannot detach the one that has replaced
// it.
void ProxySession::DetachClient(const ProxyClient* client) {
  MutexLock lock(clientMu_);
  if (client_.get() == client) client_.reset();
}

// Takes back what a closed connection could not send. If another connection has already taken
// over, the messages are dropped. Otherwise the link is cut under the same lock, so that later
// messages queue up behind these.
void ProxySession::Requeue(const ProxyClient* client, std::vector<client::OutgoingMessagePtr> messages) {
  MutexLock lock(clientMu_);
  if (client_.get() != client) return;
  client_.reset();
  // A "bye" closed the connection on purpose: nothing after it is for a
  // resume.
  std::vector<client::OutgoingMessagePtr> kept;
  for (auto& m : messages) {
    if (m->CloseAfterSend(*client->Conn())) break;
    kept.push_back(std::move(m));
  }
  // These were sent before anything now waiting, so they go in front: kept 1, 2 and pending 3
  // become 1, 2, 3. The limit is not tested here but in SendEncoded, on the next message.
  pending_.insert(pending_.begin(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
}

// Empties the queue and hands the connection to the caller. The move leaves client_ null, so a
// later message would be queued, not sent.
std::shared_ptr<ProxyClient> ProxySession::ReleaseAtExit() {
  MutexLock lock(clientMu_);
  pending_.clear();
  return std::move(client_);
}

void ProxySession::SendMessage(const ServerMessage& message) {
  SendEncoded(client::OutgoingMessage::Make(api::ToJson(message), message.CloseAfterSend()
                                                                       ? client::OutgoingMessage::CloseAfter::kAlways
                                                                       : client::OutgoingMessage::CloseAfter::kNever));
}

void ProxySession::SendEncoded(client::OutgoingMessagePtr encoded) {
  std::shared_ptr<ProxyClient> client;
  bool overflow = false;
  {
    MutexLock lock(clientMu_);
    // The pointer is copied under the lock and used after it, so the connection is never called
    // with clientMu_ held.
    client = client_;
    if (!client) {
      if (pending_.size() < kMaxPendingMessages) {
        pending_.push_back(std::move(encoded));
      } else if (!overflowed_) {
        // The member stays set until a connection attaches, the local marks this one call. So only
        // the first message over the limit starts the closing below, and further ones are dropped
        // silently.
        overflowed_ = overflow = true;
      }
    }
  }
  if (client) {
    client->Conn()->SendMessage(std::move(encoded));
    return;
  }
  if (overflow) {
    // Nobody resumed the session in time to take what it kept: end it as
    // if it had expired, so that the client starts over.
    auto server = server_.lock();
    if (!server) return;
    LOGF(server->RootContext().Logger(), "Too many pending messages for session %s, closing", id_.c_str());
    // The values are parameters, not captures: a coroutine copies its parameters into its frame,
    // while captures would die with the temporary lambda. The id is passed instead of the session,
    // so the task does not depend on its lifetime.
    server->Tasks().Spawn(executor_, [](std::shared_ptr<ProxyServer> server, uint64_t sid) -> asio::awaitable<void> {
      server->DeleteSession(sid);
      co_return;
    }(server, sid_));
  }
}

void ProxySession::StorePublisher(const std::string& clientId, std::shared_ptr<sfu::Publisher> publisher) {
  MutexLock lock(mediaMu_);
  publishers_[clientId] = std::move(publisher);
}

// Only takes the publisher out of this session's map. Closing it, removing it from the server's
// table and lowering the gauge are left to the caller; nullptr means the id is unknown.
std::shared_ptr<sfu::Publisher> ProxySession::DeletePublisher(const std::string& clientId) {
  MutexLock lock(mediaMu_);
  auto it = publishers_.find(clientId);
  if (it == publishers_.end()) return nullptr;
  auto publisher = std::move(it->second);
  publishers_.erase(it);
  return publisher;
}

void ProxySession::StoreSubscriber(const std::string& clientId, std::shared_ptr<sfu::Subscriber> subscriber) {
  MutexLock lock(mediaMu_);
  subscribers_[clientId] = std::move(subscriber);
}

std::shared_ptr<sfu::Subscriber> ProxySession::DeleteSubscriber(const std::string& clientId) {
  MutexLock lock(mediaMu_);
  auto it = subscribers_.find(clientId);
  if (it == subscribers_.end()) return nullptr;
  auto subscriber = std::move(it->second);
  subscribers_.erase(it);
  return subscriber;
}

// Ends the media but not the session: unlike Close, it keeps the connection attached and ctx_
// active.
void ProxySession::NotifyDisconnected() {
  dropPublishers();
  dropSubscribers();
  dropRemotePublishers();
}

void ProxySession::dropPublishers() {
  std::map<std::string, std::shared_ptr<sfu::Publisher>> publishers;
  {
    MutexLock lock(mediaMu_);
    // Swapping empties the map in one step, so the server is called without the lock and a second
    // call finds nothing to drop.
    publishers.swap(publishers_);
  }
  auto server = server_.lock();
  if (!server) return;
  for (auto& [clientId, publisher] : publishers) {
    // Whoever actually removes the table entry lowers the gauge. PublisherClosed follows the same
    // rule, so a publisher that ends on both paths is counted down once.
    if (server->DeleteClient(clientId, publisher.get())) {
      GetProxyMetrics().publishers->WithLabelValues(publisher->StreamType())->Dec();
    }
    server->PublisherDeleted(publisher);
    // Closes with the server's root context, because Close has already cancelled the session's own
    // by this point.
    server->Tasks().Spawn(executor_, [](std::shared_ptr<sfu::Publisher> publisher, Context ctx) -> asio::awaitable<void> {
      co_await publisher->Close(ctx);
    }(publisher, server->RootContext()));
  }
}

void ProxySession::dropSubscribers() {
  std::map<std::string, std::shared_ptr<sfu::Subscriber>> subscribers;
  {
    MutexLock lock(mediaMu_);
    subscribers.swap(subscribers_);
  }
  auto server = server_.lock();
  if (!server) return;
  for (auto& [clientId, subscriber] : subscribers) {
    if (server->DeleteClient(clientId, subscriber.get())) {
      GetProxyMetrics().subscribers->WithLabelValues(subscriber->StreamType())->Dec();
    }
    server->Tasks().Spawn(executor_, [](std::shared_ptr<sfu::Subscriber> subscriber, Context ctx) -> asio::awaitable<void> {
      co_await subscriber->Close(ctx);
    }(subscriber, server->RootContext()));
  }
}

// ---------------------------------------------------------------------------
// Media callbacks.

void ProxySession::sendPayload(const std::shared_ptr<sfu::Client>& client, std::string type, api::StringMap payload,
                               const char* unknownFormat) {
  auto server = server_.lock();
  if (!server) return;
  // The media layer knows only its own object, so the client id is looked up in the server's
  // table. None is found once the entry has been deleted; such a late callback is logged and
  // dropped.
  std::string clientId = server->GetClientId(*client);
  if (clientId.empty()) {
    // unknownFormat needs exactly three %s, for payload, stream type and media id. The formats
    // given to sendEvent need two, as there is no payload.
    LOGF(server->RootContext().Logger(), unknownFormat, api::ToJson(payload).c_str(), client->StreamType().c_str(),
         client->Id().c_str());
    return;
  }
  ServerMessage message{.type = "payload"};
  message.payload = PayloadServerMessage{std::move(type), std::move(clientId), std::move(payload)};
  SendMessage(message);
}

void ProxySession::sendEvent(const std::shared_ptr<sfu::Client>& client, std::string type, const char* unknownFormat) {
  auto server = server_.lock();
  if (!server) return;
  std::string clientId = server->GetClientId(*client);
  if (clientId.empty()) {
    LOGF(server->RootContext().Logger(), unknownFormat, client->StreamType().c_str(), client->Id().c_str());
    return;
  }
  ServerMessage message{.type = "event"};
  message.event = EventServerMessage{.type = std::move(type), .client_id = std::move(clientId)};
  // Tests the stored copy because type has been moved from. The sid is read now, so the message
  // carries the current one.
  if (message.event->type == "subscriber-sid-updated") message.event->sid = client->Sid();
  SendMessage(message);
}

void ProxySession::OnIceCandidate(const std::shared_ptr<sfu::Client>& client, const api::RawJson& candidate) {
  api::StringMap payload;
  boost::json::value value;
  api::DecodeJson(candidate, value).ok();  // raw values from the media layer are valid JSON
  payload["candidate"] = std::move(value);
  sendPayload(client, "candidate", std::move(payload), "Received candidate %s from unknown %s client %s");
}

void ProxySession::OnIceCompleted(const std::shared_ptr<sfu::Client>& client) {
  sendEvent(client, "ice-completed", "Received ice completed event from unknown %s client %s");
}

void ProxySession::OnUpdateOffer(const std::shared_ptr<sfu::Client>& client, const api::StringMap& offer) {
  api::StringMap payload;
  payload["offer"] = offer;
  sendPayload(client, "offer", std::move(payload), "Received offer %s from unknown %s client %s");
}

void ProxySession::SubscriberSidUpdated(const std::shared_ptr<sfu::Subscriber>& subscriber) {
  sendEvent(subscriber, "subscriber-sid-updated", "Received subscriber sid updated event from unknown %s subscriber %s");
}

void ProxySession::PublisherClosed(const std::shared_ptr<sfu::Publisher>& publisher) {
  std::string clientId;
  {
    MutexLock lock(mediaMu_);
    for (auto it = publishers_.begin(); it != publishers_.end(); ++it) {
      if (it->second == publisher) {
        clientId = it->first;
        publishers_.erase(it);
        break;
      }
    }
  }
  // Not in the map means the session has already deleted or dropped it, so the peer gets no closed
  // event for that.
  if (clientId.empty()) return;
  if (auto server = server_.lock()) {
    if (server->DeleteClient(clientId, publisher.get())) {
      GetProxyMetrics().publishers->WithLabelValues(publisher->StreamType())->Dec();
    }
    server->PublisherDeleted(publisher);
  }
  ServerMessage message{.type = "event"};
  // Built by hand, since sendEvent would look up the client id in the table it has just been
  // deleted from.
  message.event = EventServerMessage{.type = "publisher-closed", .client_id = clientId};
  SendMessage(message);
}

void ProxySession::SubscriberClosed(const std::shared_ptr<sfu::Subscriber>& subscriber) {
  std::string clientId;
  {
    MutexLock lock(mediaMu_);
    for (auto it = subscribers_.begin(); it != subscribers_.end(); ++it) {
      if (it->second == subscriber) {
        clientId = it->first;
        subscribers_.erase(it);
        break;
      }
    }
  }
  if (clientId.empty()) return;
  // Same rule as for publishers: no decrement unless this call removed the entry.
  if (auto server = server_.lock(); server && server->DeleteClient(clientId, subscriber.get())) {
    GetProxyMetrics().subscribers->WithLabelValues(subscriber->StreamType())->Dec();
  }
  ServerMessage message{.type = "event"};
  message.event = EventServerMessage{.type = "subscriber-closed", .client_id = clientId};
  SendMessage(message);
}

}  // namespace signaling::proxy
