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
#include "client/upgrade.h"
#include "client/ws_frame.h"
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
class OutgoingMessage {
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

  const std::string& Json() const { return json_; }
  size_t Size() const { return json_.size(); }
  ws::Opcode Opcode() const { return opcode_; }
  // Control frames and raw bytes are no messages: they do not count
  // against the queue's limits and are never handed back.
  bool IsControl() const { return opcode_ != ws::Opcode::kText || raw_; }
  bool IsRaw() const { return raw_; }
  // The frame's header, written into out (kMaxHeaderSize bytes); its size.
  size_t EncodeHeader(uint8_t* out) const { return raw_ ? 0 : ws::EncodeHeader(out, opcode_, json_.size()); }
  // Header and payload together.
  size_t FrameSize() const { return (raw_ ? 0 : ws::HeaderSize(json_.size())) + json_.size(); }
  // CloseAfterSend tells whether the connection closes after this message.
  bool CloseAfterSend(const RoomAware& client) const;

  OutgoingMessage(std::string json, CloseAfter closeAfter, std::string roomId, ws::Opcode opcode = ws::Opcode::kText)
      : json_(std::move(json)), closeAfter_(closeAfter), opcode_(opcode), roomId_(std::move(roomId)) {}

 private:
  std::string json_;
  CloseAfter closeAfter_;
  ws::Opcode opcode_ = ws::Opcode::kText;
  bool raw_ = false;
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
  const boost::asio::any_io_executor& Strand() const { return strand_; }
  bool IsConnected() const { return closed_.load(std::memory_order_acquire) == 0; }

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
  using Clock = std::chrono::steady_clock;

  std::string who() const;  // "client <id>" or the address, for logs
  bool onLoop() const;
  void postFlush();
  // All of the following run on the connection's loop.
  void start();
  void armRead();
  void onReadable(const boost::system::error_code& ec);
  bool decode(std::string_view data);  // false: reading stops or pauses
  void resumeRead();
  void readEnded();
  // false: the connection was closed on the way (queue full, write failed)
  bool queueControl(ws::Opcode opcode, std::string payload);
  void failAndClose(uint16_t code);  // after a protocol error or the peer's close
  void flush();
  void writeFailed(const std::string& reason);  // logs the head frame's failure
  void frameWritten(const OutgoingMessagePtr& frame);
  void onWritable(const boost::system::error_code& ec);
  void armTimer();
  void onTimer();
  void abortConnection();
  void shutdownSocket();
  void closeSocket();
  void startProcessing();
  boost::asio::awaitable<void> processMessages();
  void onPong(std::string_view payload);
  void maybeFinish();

  const ClientOptions options_;
  Context ctx_ = Context::Background();
  boost::asio::any_io_executor strand_;
  http::AnyStream stream_;
  std::string addr_;
  std::string agent_;
  bool logRTT_ = false;

  // closed_: 0 open, 1 closing (Close called or read side ended), 2 fully
  // closed. Changed under outMu_ so that queueing and closing do not race.
  std::atomic<int> closed_{0};
  std::atomic<std::shared_ptr<Handler>> handler_;
  std::atomic<std::shared_ptr<const PublicSessionId>> sessionId_;
  mutable std::atomic<std::shared_ptr<const std::string>> country_;
  Closer closer_;

  // Messages accepted by SendMessage (from any thread), taken by flush.
  mutable std::mutex outMu_;
  std::vector<OutgoingMessagePtr> incoming_;
  size_t outQueuedCount_ = 0;  // accepted and not yet written (control frames too)
  size_t outQueuedBytes_ = 0;
  bool closeAfterQueued_ = false;
  bool flushPosted_ = false;
  std::atomic<bool> abort_{false};

  // Loop-only state.
  ws::Decoder decoder_;
  std::string pausedInput_;  // read but not decoded while reading pauses
  // Frames to write: out_[outHead_] is the first unwritten one, of which
  // outOffset_ bytes (header included) are written already.
  std::vector<OutgoingMessagePtr> out_;
  size_t outHead_ = 0;
  size_t outOffset_ = 0;
  std::vector<OutgoingMessagePtr> unsent_;  // dropped from the queue by a close
  std::optional<boost::asio::steady_timer> timer_;
  uint64_t timerGeneration_ = 0;
  Clock::time_point timerAt_{};
  Clock::time_point nextPing_{};
  Clock::time_point readDeadline_{};
  Clock::time_point writeDeadline_{};
  Clock::time_point closeDeadline_{};
  std::vector<std::string> inQueue_;
  size_t inNext_ = 0;
  bool timerWaiting_ = false;
  bool readWaiting_ = false;
  bool readPaused_ = false;
  bool pongWaiting_ = false;  // a pong is queued and not written: reading waits for it
  bool resumeAfterPong_ = false;  // that pong has just been written
  bool readDone_ = false;
  bool writeWaiting_ = false;
  bool closeQueued_ = false;  // our close frame is queued
  bool closeSent_ = false;    // and written
  bool socketClosed_ = false;
  bool drained_ = false;
  bool shuttingDown_ = false;
  bool otherWaiting_ = false;  // a shutdown or the last wait before the stream goes
  bool messageFailed_ = false;
  bool processing_ = false;
  bool finished_ = false;
};

}  // namespace signaling::client
