/*
 * Carries a client's messages between the server that holds its connection and the one that holds
 * its session. On the connection's side, Forward and Send write to the stream, and OnProxyMessage
 * decodes what comes back and hands it to the HubClient. On the session's side,
 * ProxiedClientLink::Send queues messages and Run drains them into the stream. Either side closes
 * once, guarded by an atomic flag, and a failed send ends in a close.
 */
#include "server/remote_session.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.h"

namespace signaling::server {

namespace asio = boost::asio;

// --------------------------------------------------------------------------
// RemoteSession.

RemoteSession::RemoteSession(const Context& ctx, std::shared_ptr<HubClient> client, std::string target,
                             std::string sessionId)
    : logger_(ctx.LoggerPtr()),
      client_(std::move(client)),
      target_(std::move(target)),
      sessionId_(std::move(sessionId)),
      remoteAddr_(client_->RemoteAddr()),
      country_(client_->Country()),
      userAgent_(client_->UserAgent()) {}

Result<std::shared_ptr<RemoteSession>> RemoteSession::Create(const Context& ctx, std::shared_ptr<HubClient> client,
                                                             std::shared_ptr<grpc::Client> server,
                                                             std::string sessionId) {
  // The connection's strand is handed to the stream, so that what comes back runs in order with
  // the connection's own work.
  asio::any_io_executor executor = client->Conn()->Strand();
  std::shared_ptr<RemoteSession> remote(new RemoteSession(ctx, client, server->Target(), std::move(sessionId)));
  client->SetConnSessionId(remote->sessionId_);
  auto proxy = server->ProxySession(ctx, remote->sessionId_, remote, executor);
  if (!proxy.ok()) return proxy.error();
  remote->proxy_.store(*proxy);
  return remote;
}

asio::awaitable<Status> RemoteSession::Send(std::string message) {
  auto proxy = proxy_.load();
  if (!proxy) co_return Error("the proxy is closed");
  ::grpc::ClientSessionMessage m;
  m.set_message(std::move(message));
  co_return co_await proxy->Send(std::move(m));
}

asio::awaitable<void> RemoteSession::Forward(const pool::Buffer& message) {
  // Keeps the session alive across the wait, even if the connection drops its reference meanwhile.
  auto self = shared_from_this();
  Status st = co_await Send(std::string(message));
  if (!st.ok()) {
    LOGF(*logger_, "Error sending %s to the proxy for session %s: %s", message.c_str(), sessionId_.c_str(),
         st.error().c_str());
    Close();
  }
}

Status RemoteSession::OnProxyMessage(const ::grpc::ServerSessionMessage& message) {
  api::ServerMessage decoded;
  if (Status st = api::DecodeServerMessage(message.message(), decoded); !st.ok()) return st;
  auto client = client_;
  // A closed session or a client that refuses the message turns into an error for the stream.
  if (!client || closed_.load() || !client->SendMessage(decoded)) return Error("could not send message to client");
  return Ok();
}

void RemoteSession::OnProxyClose(const std::optional<Error>& error) {
  if (error) {
    LOGF(*logger_, "Proxy connection for session %s to %s was closed with error: %s", sessionId_.c_str(),
         target_.c_str(), error->c_str());
  }
  Close();
}

void RemoteSession::Close() {
  // The first caller does the work; a later or nested call, say from OnProxyClose, returns here.
  if (closed_.exchange(true)) return;
  if (auto proxy = proxy_.exchange(nullptr)) proxy->Close();
  auto client = std::move(client_);
  if (client) {
    // The client owns this object and client_ points back at it, so both links are cut here to let
    // the two be freed.
    client->SetRemote(nullptr);
    client->Close();
  }
}

// --------------------------------------------------------------------------
// ProxiedClientLink.

ProxiedClientLink::ProxiedClientLink(asio::any_io_executor executor, std::shared_ptr<log::Logger> logger,
                                     std::string sessionId)
    : logger_(std::move(logger)), sessionId_(std::move(sessionId)), queue_(executor, kQueueSize) {}

bool ProxiedClientLink::Send(client::OutgoingMessagePtr message) {
  if (closed_.load()) return false;
  // Never waits: with nobody receiving, 16 messages fit and the 17th is dropped. A close that
  // comes in between is reported without the log line.
  if (!queue_.try_send(boost::system::error_code(), message)) {
    if (closed_.load()) return false;
    LOGF(*logger_, "Message queue for remote client of session %s is full, not sending %s", sessionId_.c_str(),
         message->Json().c_str());
    return false;
  }
  return true;
}

void ProxiedClientLink::Close() {
  if (closed_.exchange(true)) return;
  // What was queued before (a "bye") still goes out; without room for
  // the end mark the queue is dropped.
  if (!queue_.try_send(boost::system::error_code(), nullptr)) queue_.close();
}

asio::awaitable<void> ProxiedClientLink::Run(std::shared_ptr<grpc::ProxySessionStream> stream) {
  for (;;) {
    boost::system::error_code ec;
    auto message = co_await queue_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !message) break;  // closed
    ::grpc::ServerSessionMessage m;
    m.set_message(message->Json());
    Status st = co_await stream->Send(std::move(m));
    if (!st.ok()) {
      LOGF(*logger_, "error sending %s to remote client for session %s: %s", message->Json().c_str(),
           sessionId_.c_str(), st.error().c_str());
      break;
    }
  }
  // After a failed send this makes later Send calls return false; after an ordinary close it does
  // nothing.
  Close();
}

}  // namespace signaling::server
