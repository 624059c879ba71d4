#pragma once

// FederationClient relays one local participant into a room of another
// installation's signaling server. It opens a WebSocket of its own to the
// remote server (the WebSocket core's client role), says hello there as a
// client of type "federation" with the token the participant brought, joins
// the remote room on the participant's behalf and then relays both ways,
// with the session ids, room ids and chat actors rewritten
// (federation_rewrite.h). A lost connection is resumed: the participant is
// told "federation_interrupted", the client reconnects after 100 ms, 200 ms,
// ... up to 8 s, resumes its remote session (or says hello anew and joins
// again when the remote server lost it) and tells "federation_resumed".
//
// The client belongs to the participant's session: it is made, used and
// closed on the session's executor, where its connection and all its state
// live. What other loops read (the remote room id for the backend pings)
// is published as an immutable snapshot.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "api/signaling.h"
#include "internal/context.h"
#include "internal/error.h"
#include "server/federation_rewrite.h"

namespace signaling::ws {
class WebSocket;
}

namespace signaling::server {

class ClientSession;
class Hub;

// Kind of the failure of a write after this side closed its connection.
inline constexpr std::string_view kErrFederationClosed = "federation.closed";
// Kind of a failure to reach the remote server (dialing, TLS, the upgrade).
inline constexpr std::string_view kErrFederationNetwork = "federation.network";

class FederationClient : public std::enable_shared_from_this<FederationClient> {
 public:
  struct Options {
    // Do not verify the remote server's certificate ([federation] skipverify).
    bool skipVerify = false;
    // Limit of connecting, and of each reconnect ([federation] timeout).
    std::chrono::nanoseconds timeout = std::chrono::seconds(10);
    // The first wait before a reconnect and the longest one.
    std::chrono::nanoseconds initialReconnectDelay = std::chrono::milliseconds(100);
    std::chrono::nanoseconds maxReconnectDelay = std::chrono::seconds(8);
  };

  static constexpr size_t kMaxMessageSize = 65536;
  static constexpr size_t kWarnPendingMessagesCount = 32;
  // Messages kept for the remote server while the connection is down; more
  // are refused (logged) rather than held without bound.
  static constexpr size_t kMaxPendingMessages = 1024;

  // Create connects to the remote server of the request's "federation"
  // object and starts the relay; the hello and the join follow from the
  // remote server's welcome. Awaited on the session's executor; ctx limits
  // the connect.
  static boost::asio::awaitable<Result<std::shared_ptr<FederationClient>>> Create(
      Context ctx, std::weak_ptr<Hub> hub, std::shared_ptr<ClientSession> session, api::ClientMessage request,
      Options options);
  ~FederationClient();

  // Session's executor from here on.

  // ChangeRoom joins another room of the same remote server and backend
  // over this connection; "not connected" once the client has closed.
  Status ChangeRoom(api::ClientMessage request);
  // Leave asks the remote server to leave the room (the request, or a
  // plain leave without one); the relay closes once the remote server has
  // answered.
  Status Leave(const api::ClientMessage* request);
  // ProxyMessage forwards a message of the local client.
  Status ProxyMessage(api::ClientMessage message);
  // SendMessage writes a message to the remote server, or keeps it for the
  // resume while the connection is down.
  Status SendMessage(const api::ClientMessage& message);
  void Close();
  bool IsClosed() const { return closed_; }

  // Any loop.
  const std::string& Url() const { return url_; }
  std::string RoomId() const { return info_.load()->roomId; }
  std::string RemoteRoomId() const { return info_.load()->remoteRoomId; }
  // CanReuse: the federation object names the same remote server and
  // backend as this client's.
  bool CanReuse(const api::RoomFederationMessage& federation) const;

  // SignalingWebSocketUrl turns the remote signaling URL (which ends in "/")
  // into its WebSocket endpoint.
  static Result<std::string> SignalingWebSocketUrl(std::string_view signalingUrl);

 private:
  struct PassKey {
    explicit PassKey() = default;
  };
  struct Info {
    std::string roomId;
    std::string remoteRoomId;
    std::string signalingUrl;
    std::string backendUrl;
  };

 public:
  FederationClient(PassKey, std::weak_ptr<Hub> hub, std::shared_ptr<ClientSession> session, std::string url,
                   Options options);

 private:
  void setRequest(api::ClientMessage request);
  FederationIds ids() const;
  boost::asio::awaitable<Status> connect(Context ctx);
  boost::asio::awaitable<void> run();
  boost::asio::awaitable<void> readLoop(std::shared_ptr<ws::WebSocket> socket);
  void handleMessage(const std::string& data);
  void processWelcome(const api::ServerMessage& message);
  void processHello(api::ServerMessage message);
  void processMessage(api::ServerMessage message);
  Status sendHello();
  Status joinRoom();
  bool write(const api::ClientMessage& message);
  void addPending(const api::ClientMessage& message);
  void flushPending();
  void scheduleReconnect();
  void closeWithError(const Error& failure);
  void closeWithApiError(api::Error error);
  void sendToSession(const api::ServerMessage& message);
  void publishInfo();

  const std::weak_ptr<Hub> hub_;
  const std::weak_ptr<ClientSession> session_;
  const boost::asio::any_io_executor strand_;
  const std::shared_ptr<log::Logger> logger_;
  // The session's context: the relay ends with the session.
  Context ctx_;
  const std::string url_;
  const Options options_;
  const api::PublicSessionId localId_;
  const std::string localBackendUrl_;
  const std::vector<std::string> features_;
  std::atomic<std::shared_ptr<const Info>> info_;

  // Session's executor only.
  std::optional<api::ClientMessage> request_;
  std::string roomId_;
  std::string remoteRoomId_;
  bool changeRoomId_ = false;
  api::RoomFederationMessage federation_;
  std::shared_ptr<ws::WebSocket> socket_;
  bool closed_ = false;
  bool closeOnLeave_ = false;
  bool reconnecting_ = false;
  bool runStarted_ = false;
  std::chrono::nanoseconds reconnectDelay_;
  std::optional<api::HelloServerMessage> hello_;
  std::string helloMsgId_;
  std::string resumeId_;
  std::vector<api::ClientMessage> pending_;
  bool warnedPendingFull_ = false;
};

}  // namespace signaling::server
