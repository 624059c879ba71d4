/*
 * Keeps a websocket link to another proxy and matches replies to requests by message id. One loop
 * dials, says hello, reads until the link ends, and tries again after a backoff; the session id is
 * kept across links so that the next hello can resume it. Requests made before the hello is
 * accepted wait in a queue. The connection state belongs to the owner_ executor, so RequestMessage
 * switches to it and Close posts its cleanup there.
 */
#include "cmd/proxy/remote_connection.h"

#include <boost/asio/post.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "async/backoff.h"
#include "async/run_on.h"
#include "async/wait.h"
#include "internal/ws/dial.h"
#include "log/log.h"

namespace signaling::proxy {

namespace asio = boost::asio;

Result<std::shared_ptr<RemoteConnection>> RemoteConnection::Create(const Context& parent, asio::any_io_executor owner,
                                                                   std::shared_ptr<async::TaskGroup> tasks,
                                                                   Options options,
                                                                   PublisherClosedFunc onPublisherClosed) {
  auto endpoint = RemoteProxyUrl(options.url);
  if (!endpoint.ok()) return endpoint.error();
  auto conn = std::make_shared<RemoteConnection>(PassKey{}, parent, std::move(owner), std::move(tasks),
                                                 std::move(options), std::move(*endpoint),
                                                 std::move(onPublisherClosed));
  // Started here and not in the constructor, since the task needs the finished shared_ptr.
  if (!conn->tasks_->SpawnMember(conn->owner_, conn, &RemoteConnection::run)) {
    return Error("shutting down");
  }
  return conn;
}

// endpoint_ is what gets dialled, url_ the configured form used in logs and errors. url_ and
// backoff_ read options_, which must therefore be declared before them.
RemoteConnection::RemoteConnection(PassKey, const Context& parent, asio::any_io_executor owner,
                                   std::shared_ptr<async::TaskGroup> tasks, Options options, std::string endpoint,
                                   PublisherClosedFunc onPublisherClosed)
    : ctx_(parent.WithCancel()),
      owner_(std::move(owner)),
      tasks_(std::move(tasks)),
      options_(std::move(options)),
      url_(options_.url),
      endpoint_(std::move(endpoint)),
      onPublisherClosed_(std::move(onPublisherClosed)),
      backoff_(options_.initialBackoff, options_.maxBackoff) {}

RemoteConnection::~RemoteConnection() { ctx_.Cancel(); }

// May be called repeatedly; only the first call acts. Cancelling stops the loop from reconnecting,
// while the socket and the requests are handled on owner_, with self keeping the object alive
// until then.
void RemoteConnection::Close() {
  if (closed_.exchange(true)) return;
  ctx_.Cancel();
  asio::post(owner_, [self = shared_from_this()] {
    self->disconnect();
    self->failAll(Error("connection to " + self->url_ + " closed"));
  });
}

// Only closes the socket; the read in run() then ends and does the rest of the cleanup. sessionId_
// is kept on purpose, for the resume.
void RemoteConnection::disconnect() {
  ASSERT_OWNER(owner_);
  if (socket_) socket_->Close(1000);
  helloReceived_ = false;
  helloId_.clear();
}

asio::awaitable<void> RemoteConnection::run() {
  ASSERT_OWNER(owner_);
  auto& logger = ctx_.Logger();
  while (!ctx_.Done()) {
    ws::DialOptions dial;
    dial.url = endpoint_;
    dial.timeout = options_.dialTimeout;
    dial.verifyTls = options_.verifyTls;
    auto socket = co_await ws::Dial(ctx_, dial);
    if (ctx_.Done()) {
      // socket_ is not set yet, so a disconnect during the dial could not reach this new socket.
      if (socket.ok()) (*socket)->Close(1000);
      break;
    }
    if (!socket.ok()) {
      LOGF(logger, "Error connecting to proxy at %s: %s", url_.c_str(), socket.error().c_str());
      // Waiting requests fail with each failed dial and are not held for the next attempt.
      failAll(Error::Wrap("could not connect to proxy at " + url_ + ": ", socket.error()));
      co_await backoff_.Wait(ctx_);
      continue;
    }
    LOGF(logger, "Connected to %s", url_.c_str());
    socket_ = *socket;
    if (sendHello()) {
      for (;;) {
        auto in = co_await socket_->Read();
        if (!in.ok()) {
          if (!in.error().Is(ws::kErrClosed) && !ctx_.Done()) {
            LOGF(logger, "Error reading from %s: %s", url_.c_str(), in.error().c_str());
          }
          break;
        }
        if (in->binary) {
          LOGF(logger, "unexpected message type binary (%s)", url_.c_str());
          continue;
        }
        handleMessage(in->data);
      }
    }
    socket_->Close(1000);
    socket_.reset();
    helloReceived_ = false;
    helloId_.clear();
    // Replies are tied to the link that carried the request, so whatever is still open is failed
    // here, before the wait.
    failAll(Error("connection to proxy at " + url_ + " lost"));
    if (ctx_.Done()) break;
    co_await backoff_.Wait(ctx_);
  }
  failAll(Error("connection to " + url_ + " closed"));
}

// Resumes with the stored session id, or registers with a new token if there is none. On false the
// caller has to end the link.
bool RemoteConnection::sendHello() {
  ASSERT_OWNER(owner_);
  ClientMessage hello{.id = nextId(), .type = "hello"};
  hello.hello = HelloClientMessage{.version = std::string(kVersion)};
  if (!sessionId_.empty()) {
    hello.hello->resume_id = sessionId_;
  } else {
    auto token = NewProxyToken(options_.tokenId, options_.tokenKey, {});
    if (!token.ok()) {
      LOGF(ctx_.Logger(), "Error sending hello request to proxy at %s: %s", url_.c_str(), token.error().c_str());
      return false;
    }
    hello.hello->token = std::move(*token);
  }
  helloId_ = hello.id;
  if (!socket_->Send(api::ToJson(hello))) {
    LOGF(ctx_.Logger(), "Error sending hello request to proxy at %s: %s", url_.c_str(), "connection closed");
    return false;
  }
  return true;
}

void RemoteConnection::handleMessage(const std::string& data) {
  ASSERT_OWNER(owner_);
  auto& logger = ctx_.Logger();
  ServerMessage message;
  if (Status st = DecodeServerMessage(data, message); !st.ok()) {
    LOGF(logger, "could not decode message %s: %s", data.c_str(), st.error().c_str());
    return;
  }
  if (!message.id.empty() && message.id == helloId_) {
    handleHello(std::move(message));
    return;
  }
  if (!message.id.empty()) {
    if (auto it = requests_.find(message.id); it != requests_.end()) {
      // A copy is needed: finish erases the map entry, and a reference into it would dangle.
      auto request = it->second;
      finish(request, std::move(message));
      return;
    }
  }
  if (message.type == "bye") {
    std::string reason = message.bye ? message.bye->reason : std::string();
    LOGF(logger, "Connection to %s was closed: %s", url_.c_str(), reason.c_str());
    // After any other reason the id is kept, and the next hello tries to resume.
    if (reason == kByeSessionExpired) sessionId_.clear();
    disconnect();
    return;
  }
  if (message.type == "event" && message.event) {
    if (message.event->type == "update-load") return;
    if (message.event->type == "publisher-closed") {
      LOGF(logger, "Remote publisher %s was closed on %s", message.event->client_id.c_str(), url_.c_str());
      if (onPublisherClosed_) onPublisherClosed_(message.event->client_id);
      return;
    }
    LOGF(logger, "Received unsupported event %s from %s", message.String().c_str(), url_.c_str());
    return;
  }
  LOGF(logger, "Received unsupported message %s from %s", message.String().c_str(), url_.c_str());
}

void RemoteConnection::handleHello(ServerMessage message) {
  ASSERT_OWNER(owner_);
  auto& logger = ctx_.Logger();
  helloId_.clear();
  if (message.type == "error" && message.error) {
    if (message.error->code == "no_such_session") {
      LOGF(logger, "Session %s could not be resumed on %s, registering new", sessionId_.c_str(), url_.c_str());
      sessionId_.clear();
      // With sessionId_ cleared, this second hello takes the token path on the same socket,
      // without a reconnect.
      if (!sendHello()) disconnect();
      return;
    }
    LOGF(logger, "Hello connection to %s failed with %s, reconnecting", url_.c_str(), message.String().c_str());
    // What waits cannot be sent on this link: tell the requesters why.
    failAll(api::AsFailure(*message.error));
    disconnect();
    return;
  }
  if (message.type != "hello" || !message.hello) {
    LOGF(logger, "Received unsupported hello response %s from %s, reconnecting", message.String().c_str(),
         url_.c_str());
    disconnect();
    return;
  }
  const std::string& id = message.hello->session_id;
  if (!sessionId_.empty() && id == sessionId_) {
    LOGF(logger, "Resumed session %s on %s", id.c_str(), url_.c_str());
  } else if (message.hello->server && !message.hello->server->country.empty()) {
    LOGF(logger, "Received session %s from %s (in %s)", id.c_str(), url_.c_str(),
         message.hello->server->country.c_str());
  } else {
    LOGF(logger, "Received session %s from %s", id.c_str(), url_.c_str());
  }
  sessionId_ = id;
  helloReceived_ = true;
  // Only an accepted hello resets the backoff, so a peer that connects but refuses the hello is
  // retried at growing intervals.
  backoff_.Reset();
  // Must follow helloReceived_ = true, without which sendPending sends nothing.
  sendPending();
}

void RemoteConnection::sendPending() {
  ASSERT_OWNER(owner_);
  while (!unsent_.empty() && socket_ && helloReceived_) {
    auto request = std::move(unsent_.front());
    unsent_.pop_front();
    if (request->done->IsSet()) continue;
    if (!socket_->Send(request->encoded)) {
      LOGF(ctx_.Logger(), "Could not send pending message %s to %s", request->encoded.c_str(), url_.c_str());
      finish(request, Error("could not send to proxy at " + url_));
      continue;
    }
    request->sent = true;
  }
}

// The first result wins; later ones are ignored. It is stored before the event is set, so the
// woken request finds it.
void RemoteConnection::finish(const std::shared_ptr<Request>& request, Result<ServerMessage> result) {
  ASSERT_OWNER(owner_);
  requests_.erase(request->id);
  if (request->result) return;
  request->result = std::move(result);
  request->done->Set();
}

void RemoteConnection::failAll(const Error& error) {
  ASSERT_OWNER(owner_);
  // finish erases from requests_, so the loop runs over a moved-out copy. The clear is there
  // because a moved-from map has no guaranteed content.
  auto requests = std::move(requests_);
  requests_.clear();
  unsent_.clear();
  for (auto& [id, request] : requests) finish(request, error);
}

asio::awaitable<Result<ServerMessage>> RemoteConnection::RequestMessage(Context ctx, ClientMessage message) {
  co_return co_await async::RunOn(owner_, request(std::move(ctx), std::move(message)));
}

asio::awaitable<Result<ServerMessage>> RemoteConnection::request(Context ctx, ClientMessage message) {
  ASSERT_OWNER(owner_);
  if (closed_.load()) co_return Error("connection to " + url_ + " closed");
  auto request = std::make_shared<Request>();
  // Replaces whatever id the caller set, and must come before encoding, so that the reply's id
  // finds the map entry.
  request->id = message.id = nextId();
  request->encoded = api::ToJson(message);
  requests_[request->id] = request;
  // While older requests wait, a new one joins them even on a ready link, which keeps the sending
  // order.
  if (socket_ && helloReceived_ && unsent_.empty()) {
    if (!socket_->Send(request->encoded)) {
      finish(request, Error("could not send to proxy at " + url_));
    } else {
      request->sent = true;
    }
  } else {
    unsent_.push_back(request);
  }
  // A failed send has already finished the request, so there is nothing to wait for.
  if (!request->done->IsSet()) {
    auto done = ctx.DoneEvent().shared_from_this();
    co_await async::WaitAny({request->done, done});
  }
  // No result means the caller's context ended first. Removing the request from both containers
  // keeps it from being sent later and leaves a late reply without a match.
  if (!request->result) {
    requests_.erase(request->id);
    std::erase(unsent_, request);
    auto err = ctx.Err();
    co_return err ? *err : Error("context canceled", kErrCanceled);
  }
  auto result = std::move(*request->result);
  // An "error" reply arrives as a successful message and becomes a failure here; without details
  // it is reported as internal_error.
  if (result.ok() && result->type == "error") {
    co_return api::AsFailure(result->error ? *result->error : api::NewError("internal_error", "unknown error"));
  }
  co_return result;
}

}  // namespace signaling::proxy
