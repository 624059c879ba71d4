#pragma once

// Client is one accepted WebSocket connection, shared by the signaling
// server (the hub wraps it) and the proxy program.
//
// Typical use by an owner (an HTTP handler on the router):
//
//   auto up = co_await client::AcceptWebSocket(exchange, {.subprotocols = {"janus-events"}});
//   if (!up) co_return;
//   auto c = client::Client::Create();
//   c->SetConn(ctx, std::move(up->stream), client::GetRealUserIP(exchange, trusted.get()),
//              std::string(exchange.request[http::field::user_agent]), logRTT, handler);
//   c->Start();   // reading, pings and deadlines on the connection's loop
//   ...
//   c->SendMessage(msg);              // from any thread; false when not accepted
//   c->Close();                       // flushes what is queued, then closes
//
// The handler learns of every received text message (one at a time, in
// order), of round-trip times and, exactly once and after the last message,
// of the end of the connection. Messages that were accepted by SendMessage
// but could not be written are handed back before OnClosed through
// UnsentMessagesHandler.
//
// The connection runs on the loop that accepted it, without a task of its
// own while idle: it waits for the socket to become readable, reads into a
// buffer shared by the loop's connections and decodes the frames (only the
// unfinished part of a frame stays with the connection). Everything queued
// for it during one turn of the loop goes out in one gathered write; a peer
// that does not take it all gets the rest once its socket is writable again.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "api/signaling.h"
#include "async/task_group.h"
#include "client/upgrade.h"
#include "internal/ws/connection.h"
#include "internal/ws/frame.h"
#include "internal/closer.h"
#include "internal/context.h"


namespace signaling::client {

using PublicSessionId = api::PublicSessionId;

// RoomAware answers whether the connection's session is in a room.
class RoomAware {
 public:
  virtual ~RoomAware() = default;
  virtual bool IsInRoom(std::string_view roomId) const = 0;
};

// OutgoingMessage is one encoded text message. It is immutable, so a
// message that fans out unchanged to many connections is encoded once and
// shared between their queues.
class OutgoingMessage : public ws::Message {
 public:
  enum class CloseAfter : uint8_t {
    kNever,
    kAlways,    // e.g. "bye"
    kIfInRoom,  // e.g. a "disinvite" for the room the session is in
  };

  static std::shared_ptr<const OutgoingMessage> Make(std::string json, CloseAfter closeAfter = CloseAfter::kNever,
                                                      std::string roomId = {});
  // A control frame (ping, pong or close) with its payload.
  static std::shared_ptr<const OutgoingMessage> Control(ws::Opcode opcode, std::string payload);
  // Bytes written as they are, without a frame (the handshake's response).
  static std::shared_ptr<const OutgoingMessage> Raw(std::string bytes);
  // Encodes a signaling message; "bye" and a "roomlist" "disinvite" close
  // the connection once written.
  static std::shared_ptr<const OutgoingMessage> FromServerMessage(const api::ServerMessage& message);

  const std::string& Json() const { return payload_; }
  // CloseAfterSend tells whether the connection closes after this message.
  bool CloseAfterSend(const RoomAware& client) const;

  OutgoingMessage(std::string json, CloseAfter closeAfter, std::string roomId, ws::Opcode opcode = ws::Opcode::kText)
      : ws::Message(std::move(json), opcode), closeAfter_(closeAfter), roomId_(std::move(roomId)) {}

 private:
  CloseAfter closeAfter_;
  std::string roomId_;
};
using OutgoingMessagePtr = std::shared_ptr<const OutgoingMessage>;

// Handler is implemented by the owner of a connection.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual PublicSessionId GetSessionId() const = 0;
  // Called once, after the last OnMessageReceived.
  virtual void OnClosed() = 0;
  // Handles one received text message. Messages of one connection are
  // handled one at a time in arrival order; the next one is not started
  // before the returned task has finished. The buffer belongs to the
  // connection (its content may be moved out); it has at least
  // kMessagePadding bytes of spare capacity for in-place JSON parsing.
  virtual boost::asio::awaitable<void> OnMessageReceived(std::string& message) = 0;
  virtual void OnRTTReceived(std::chrono::nanoseconds rtt) = 0;
};

// Optional interfaces a Handler may implement as well.
class GeoIpHandler {
 public:
  virtual ~GeoIpHandler() = default;
  virtual std::string OnLookupCountry(std::string_view address) = 0;
};
class InRoomHandler {
 public:
  virtual ~InRoomHandler() = default;
  virtual bool IsInRoom(std::string_view roomId) = 0;
};
class SessionCloserHandler {
 public:
  virtual ~SessionCloserHandler() = default;
  virtual void CloseSession() = 0;
};
// UnsentMessagesHandler receives, right before OnClosed, the messages that
// SendMessage accepted but that were not written (the connection failed, or
// its outgoing queue overflowed), in their order, so that a session can keep
// them for a resume.
class UnsentMessagesHandler {
 public:
  virtual ~UnsentMessagesHandler() = default;
  virtual void OnUnsentMessages(std::vector<OutgoingMessagePtr> messages) = 0;
};

inline constexpr std::string_view kUnknownCountry = "unknown-country";
// Spare capacity behind every received message (simdjson's padding).
inline constexpr size_t kMessagePadding = 64;

// ClientOptions are the limits of a connection; tests shorten the periods.
struct ClientOptions {
  size_t maxMessageSize = 65536;
  std::chrono::nanoseconds pongWait = std::chrono::seconds(60);
  std::chrono::nanoseconds pingPeriod = std::chrono::seconds(54);
  std::chrono::nanoseconds writeWait = std::chrono::seconds(10);
  // Received messages waiting for processing before reading pauses.
  size_t maxQueuedIncoming = 16;
  // Outgoing messages accepted but not yet written. A peer that reads
  // slower than it is sent to reaches one of these limits; its connection
  // is then closed and the queued messages are handed back.
  size_t maxQueuedOutgoing = 1024;
  size_t maxQueuedOutgoingBytes = 4 << 20;
  // The task group of the connection's owner, which runs the connection's
  // processing task while received messages wait (stopping the group ends
  // a connection whose messages are being processed, and refuses the next
  // burst, which ends the connection too). Without one, a group of the
  // process that is never stopped.
  std::shared_ptr<async::TaskGroup> tasks;
};

class Client final : public RoomAware, public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> Create(ClientOptions options = {});
  ~Client() override;

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // SetConn installs the upgraded connection. The loop that owns the
  // stream (a strand where an io_context runs on several threads) runs all
  // of this connection's work. Call once, before Start.
  // The handshake's response goes out with the first frames.
  void SetConn(const Context& ctx, UpgradedWebSocket upgraded, std::string remoteAddress, std::string userAgent,
               bool logRTT, std::shared_ptr<Handler> handler);
  // Start begins reading, sends the first ping and arms the deadlines.
  void Start();

  void SetHandler(std::shared_ptr<Handler> handler);
  std::shared_ptr<Handler> GetHandler() const;
  const Context& GetContext() const { return ctx_; }
  const std::string& RemoteAddr() const { return addr_; }
  const std::string& UserAgent() const { return agent_; }
  const boost::asio::any_io_executor& Strand() const { return core_.Strand(); }
  bool IsConnected() const { return core_.IsOpen(); }

  void SetSessionId(PublicSessionId id);
  // The stored id, else the handler's.
  PublicSessionId GetSessionId() const;
  // Country of the remote address ("unknown-country" without a
  // GeoIpHandler), looked up on first use.
  std::string Country() const;
  bool IsInRoom(std::string_view roomId) const override;

  // SendMessage queues one message for the writer. False when it was not
  // accepted: the connection is closed or closing (also after a message
  // that closes the connection was queued), or its queue overflowed.
  // Safe from any thread.
  bool SendMessage(OutgoingMessagePtr message);
  bool SendMessage(const api::ServerMessage& message);
  // An "error" message without id.
  bool SendError(const api::Error& error);
  // A "bye" message with the request's id (if any) and, with a reason, a
  // bye body; the connection closes after it.
  bool SendByeResponse(const api::ClientMessage* request);
  bool SendByeResponseWithReason(const api::ClientMessage* request, std::string_view reason);

  // Close writes what is already queued, then a close frame (1000), and
  // closes the socket. Only the first call acts. Safe from any thread.
  void Close();
  // Frames accepted and not yet written (messages and control frames; the
  // outgoing limits apply to them) and their payload bytes.
  struct QueueSize {
    size_t frames = 0;
    size_t bytes = 0;
  };
  QueueSize QueuedOutgoing() const;

  // Raised when the connection is fully closed (after OnClosed).
  const Closer& Closed() const { return closer_; }

 private:
  struct PassKey {
    explicit PassKey() = default;
  };

 public:
  // For Create only (PassKey is private).
  Client(PassKey, ClientOptions options);

 private:
  friend class ws::Connection<Client>;
  ws::Connection<Client>& core() { return core_; }

  std::string who() const;  // "client <id>" or the address, for logs
  // All of the following run on the connection's loop.
  void start();
  void startProcessing();
  void stopProcessing();
  // One task: the queued messages, then its end (the task group keeps the
  // client while it runs).
  boost::asio::awaitable<void> processMessages();
  boost::asio::awaitable<void> processQueued();
  void onPong(std::string_view payload);
  // What the connection core reports (see ws::Connection).
  bool wsText(std::string&& message);
  bool wsBinary(std::string&& message);
  void wsPing(std::string_view payload);
  void wsPong(std::string_view payload) { onPong(payload); }
  void wsPeerClosed(uint16_t code, std::string_view reason);
  void wsReadError(std::string_view what);
  void wsWriteFailed(const ws::Message& head, std::string_view reason);
  void wsQueueFull(size_t frames, size_t bytes);
  void wsWritten(const ws::Message& frame);
  bool wsBusy() const { return processing_ || inNext_ < inQueue_.size(); }
  void wsFinished(std::vector<ws::MessagePtr> unsent);

  const size_t maxQueuedIncoming_;
  const std::shared_ptr<async::TaskGroup> tasks_;
  ws::Connection<Client> core_;
  Context ctx_ = Context::Background();
  std::string addr_;
  std::string agent_;
  bool logRTT_ = false;

  std::atomic<std::shared_ptr<Handler>> handler_;
  std::atomic<std::shared_ptr<const PublicSessionId>> sessionId_;
  mutable std::atomic<std::shared_ptr<const std::string>> country_;
  Closer closer_;

  // Loop-only: received messages waiting for processing.
  std::vector<std::string> inQueue_;
  size_t inNext_ = 0;
  bool processing_ = false;  // a processing task handles messages
  // The processing tasks' place in tasks_, and whether a task there has
  // not ended yet.
  bool laneBusy_ = false;
  async::TaskGroup::Lane lane_;
};

}  // namespace signaling::client
