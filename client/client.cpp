/*
 * Connects the WebSocket protocol core to the owner's handler for one accepted connection, in both
 * directions. Incoming text goes from wsText into inQueue_, and a task that lives for one burst
 * carries it through processMessages and processQueued to the handler. Outgoing messages are
 * encoded once, enter the core's queue through SendMessage, and wsWritten decides after the write
 * whether the connection has to end. The incoming queue and its flags have no lock because they
 * are touched only on the connection's loop; handler, session id and country are atomic pointers,
 * since other threads may read or replace them.
 */
#include "client/client.h"

#include "async/loops.h"

#include <charconv>
#include <cinttypes>
#include <exception>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>


#include "client/metrics.h"
#include "log/log.h"

namespace signaling::client {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Connections whose owner names no task group run their processing task
// in this one.
const std::shared_ptr<async::TaskGroup>& DefaultTasks() {
  // The pointer is allocated and not deleted, so no static destructor tears the group down at exit
  // while connections may still use it.
  static const auto* tasks = new std::shared_ptr<async::TaskGroup>(async::TaskGroup::Create(nullptr, "connections"));
  return *tasks;
}

// FormatDuration writes a duration like "1.5s", "12.345ms", "800µs".
std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  std::string sign;
  if (ns < 0) {
    sign = "-";
    ns = -ns;
  }
  // Restores the zeros that std::to_string drops from the remainder, then strips the trailing
  // ones. For 1005000 ns in "ms" the remainder 5000 has four digits and the unit allows six, so it
  // becomes "005000", then "005", and the result is "1.005ms".
  auto fixed = [&](int64_t value, int64_t unit, const char* suffix) {
    std::string out = std::to_string(value / unit);
    int64_t frac = value % unit;
    if (frac != 0) {
      std::string digits = std::to_string(frac);
      std::string padded = std::string(std::to_string(unit).size() - 1 - digits.size(), '0') + digits;
      while (!padded.empty() && padded.back() == '0') padded.pop_back();
      out += "." + padded;
    }
    return sign + out + suffix;
  };
  if (ns < 1000) return sign + std::to_string(ns) + "ns";
  if (ns < 1000000) return fixed(ns, 1000, "µs");
  if (ns < 1000000000) return fixed(ns, 1000000, "ms");
  return fixed(ns, 1000000000, "s");
}

// Close codes that end a connection in the ordinary way; wsPeerClosed logs the others as errors.
bool IsNormalClose(uint16_t code) {
  return code == ws::kCloseNormal || code == ws::kCloseGoingAway || code == ws::kCloseNoStatus;
}

}  // namespace

// ---------------------------------------------------------------------------
// OutgoingMessage

OutgoingMessagePtr OutgoingMessage::Make(std::string json, CloseAfter closeAfter, std::string roomId) {
  return std::make_shared<const OutgoingMessage>(std::move(json), closeAfter, std::move(roomId));
}

OutgoingMessagePtr OutgoingMessage::Control(ws::Opcode opcode, std::string payload) {
  return std::make_shared<const OutgoingMessage>(std::move(payload), CloseAfter::kNever, std::string(), opcode);
}

OutgoingMessagePtr OutgoingMessage::Raw(std::string bytes) {
  // Built as a non-const object because raw_ has to be set after construction; callers receive it
  // as const, like the other messages.
  auto message = std::make_shared<OutgoingMessage>(std::move(bytes), CloseAfter::kNever, std::string());
  message->raw_ = true;
  return message;
}

OutgoingMessagePtr OutgoingMessage::FromServerMessage(const api::ServerMessage& message) {
  std::string json = api::ToJson(message);
  // The unconditional case is asked first, with an empty room. Only a disinvite that names a room
  // gets kIfInRoom, which leaves the decision to each recipient, so one encoded message can close
  // some connections and leave others open.
  if (message.CloseAfterSend({})) return Make(std::move(json), CloseAfter::kAlways);
  if (message.type == "event" && message.event && message.event->disinvite) {
    const std::string& room = message.event->disinvite->room_id;
    if (!room.empty() && message.CloseAfterSend(room)) return Make(std::move(json), CloseAfter::kIfInRoom, room);
  }
  return Make(std::move(json));
}

// For kIfInRoom the answer depends on the client and on the moment: SendMessage asks before
// queueing and wsWritten asks again after the write.
bool OutgoingMessage::CloseAfterSend(const RoomAware& client) const {
  switch (closeAfter_) {
    case CloseAfter::kNever:
      return false;
    case CloseAfter::kAlways:
      return true;
    case CloseAfter::kIfInRoom:
      return client.IsInRoom(roomId_);
  }
  return false;
}

// ---------------------------------------------------------------------------
// Client: set-up and accessors

std::shared_ptr<Client> Client::Create(ClientOptions options) {
  // One allocation for the object and its reference counts.
  return std::make_shared<Client>(PassKey{}, std::move(options));
}

namespace {

ws::ConnectionOptions CoreOptions(const ClientOptions& options) {
  ws::ConnectionOptions core;
  core.role = ws::Role::kServer;
  core.maxMessageSize = options.maxMessageSize;
  core.messageSpare = kMessagePadding;
  core.pongWait = options.pongWait;
  core.pingPeriod = options.pingPeriod;
  core.writeWait = options.writeWait;
  core.maxQueuedOutgoing = options.maxQueuedOutgoing;
  core.maxQueuedOutgoingBytes = options.maxQueuedOutgoingBytes;
  return core;
}

}  // namespace

// The initializers run in the order the members are declared. Moving options.tasks out before
// CoreOptions reads the same object is fine because CoreOptions does not use that field.
Client::Client(PassKey, ClientOptions options)
    : maxQueuedIncoming_(options.maxQueuedIncoming),
      tasks_(options.tasks ? std::move(options.tasks) : DefaultTasks()),
      core_(this, CoreOptions(options)) {}

Client::~Client() = default;

void Client::SetConn(const Context& ctx, UpgradedWebSocket upgraded, std::string remoteAddress,
                     std::string userAgent, bool logRTT, std::shared_ptr<Handler> handler) {
  ctx_ = ctx;
  // The loop that accepted the connection owns it (a strand where the
  // io_context runs on several threads).
  auto strand = async::SerialExecutor(upgraded.stream.get_executor());
  // The strand was taken from the stream's executor above, before the stream is moved away here.
  // An empty handshake response is passed as null, so no empty message is made for it.
  core_.Attach(std::move(upgraded.stream), std::move(strand),
               upgraded.response.empty() ? nullptr : OutgoingMessage::Raw(std::move(upgraded.response)));
  addr_ = std::move(remoteAddress);
  agent_ = std::move(userAgent);
  logRTT_ = logRTT;
  handler_.store(std::move(handler));
}

void Client::Start() {
  if (async::RunningOn(core_.Strand())) {
    start();
  } else {
    // The captured shared pointer keeps the client alive until the posted start has run, even if
    // the caller drops its own reference.
    asio::post(core_.Strand(), [self = shared_from_this()] { self->start(); });
  }
}

void Client::SetHandler(std::shared_ptr<Handler> handler) { handler_.store(std::move(handler)); }
std::shared_ptr<Handler> Client::GetHandler() const { return handler_.load(); }

void Client::SetSessionId(PublicSessionId id) {
  sessionId_.store(std::make_shared<const PublicSessionId>(std::move(id)));
}

PublicSessionId Client::GetSessionId() const {
  // An id that was stored but is empty counts as not set, so the handler is still asked.
  if (auto id = sessionId_.load(); id && !id->empty()) return *id;
  if (auto handler = handler_.load()) return handler->GetSessionId();
  return {};
}

std::string Client::Country() const {
  if (auto country = country_.load()) return *country;
  std::string value(kUnknownCountry);
  if (auto handler = handler_.load()) {
    if (auto* geo = dynamic_cast<GeoIpHandler*>(handler.get())) value = geo->OnLookupCountry(addr_);
  }
  // The fallback value is cached too: once "unknown-country" is stored, a handler installed later
  // is no longer asked.
  country_.store(std::make_shared<const std::string>(value));
  return value;
}

bool Client::IsInRoom(std::string_view roomId) const {
  auto handler = handler_.load();
  // With no handler installed the cast is applied to a null pointer and yields null, so the answer
  // is false.
  if (auto* inRoom = dynamic_cast<InRoomHandler*>(handler.get())) return inRoom->IsInRoom(roomId);
  return false;
}

std::string Client::who() const {
  auto id = GetSessionId();
  return id.empty() ? addr_ : "client " + id;
}


// ---------------------------------------------------------------------------
// Sending

bool Client::SendMessage(OutgoingMessagePtr message) {
  if (!message) return false;
  // Asked before queueing: it may call into the handler.
  const bool closeAfter = message->CloseAfterSend(*this);
  return core_.Enqueue(std::move(message), closeAfter) == ws::EnqueueResult::kQueued;
}

bool Client::SendMessage(const api::ServerMessage& message) {
  // Encodes on each call. To send one message to many connections, encode it once and use the
  // overload that takes the pointer.
  return SendMessage(OutgoingMessage::FromServerMessage(message));
}

bool Client::SendError(const api::Error& error) {
  api::ServerMessage message;
  message.type = "error";
  message.error = error;
  return SendMessage(message);
}

bool Client::SendByeResponse(const api::ClientMessage* request) { return SendByeResponseWithReason(request, {}); }

bool Client::SendByeResponseWithReason(const api::ClientMessage* request, std::string_view reason) {
  api::ServerMessage message;
  message.type = "bye";
  // Without a request the message carries no id, as for a bye the server sends on its own.
  if (request != nullptr) message.id = request->id;
  if (!reason.empty()) message.bye = api::ByeServerMessage{std::string(reason)};
  return SendMessage(message);
}

void Client::Close() { core_.Close(); }

Client::QueueSize Client::QueuedOutgoing() const {
  const auto queued = core_.Queued();
  return {queued.frames, queued.bytes};
}

void Client::wsQueueFull(size_t frames, size_t bytes) {
  LOGF(ctx_.Logger(), "Outgoing queue of %s is full (%zu messages, %zu bytes), closing connection", who().c_str(),
       frames, bytes);
}

void Client::wsWriteFailed(const ws::Message& head, std::string_view reason) {
  // Failed data messages and pings are logged; a pong or close frame that could not be written is
  // passed over silently.
  if (!head.IsControl()) {
    LOGF(ctx_.Logger(), "Could not send message %s to %s: %s", head.Payload().c_str(), who().c_str(),
         std::string(reason).c_str());
  } else if (head.Opcode() == ws::Opcode::kPing) {
    LOGF(ctx_.Logger(), "Could not send ping to %s: %s", who().c_str(), std::string(reason).c_str());
  }
}

void Client::wsWritten(const ws::Message& frame) {
  stats::AddOutgoingBytes(frame.Size());
  // Control frames count towards the bytes but not towards the messages, and they never close the
  // connection here.
  if (frame.IsControl()) return;
  stats::CountOutgoingMessage();
  // Every message of this connection came through SendMessage.
  if (static_cast<const OutgoingMessage&>(frame).CloseAfterSend(*this)) {
    // Posted, so that closing does not run inside the core's report of a write. The handler is
    // loaded when the posted function runs, and its session is closed before the connection.
    asio::post(core_.Strand(), [self = shared_from_this()] {
      auto handler = self->GetHandler();
      if (auto* closer = dynamic_cast<SessionCloserHandler*>(handler.get())) closer->CloseSession();
      self->Close();
    });
  }
}

// ---------------------------------------------------------------------------
// Reading and processing

void Client::start() {
  // This only logs; the core is started either way.
  if (!core_.CanStart()) LOGF(ctx_.Logger(), "Connection from %s closed while starting readPump", addr_.c_str());
  core_.Start();
}

bool Client::wsText(std::string&& message) {
  stats::AddIncomingBytes(message.size());
  stats::CountIncomingMessage();
  // Queued before startProcessing, so that the task finds the message and a refused task drops it
  // along with the rest. With the default limit of 16, the sixteenth waiting message makes the
  // result false and reading pauses; processQueued resumes it once 15 are left.
  inQueue_.push_back(std::move(message));
  startProcessing();
  // Back-pressure: reading pauses while the queue is full.
  return inQueue_.size() - inNext_ < maxQueuedIncoming_;
}

bool Client::wsBinary(std::string&&) {
  // The 2 is WebSocket's opcode for binary frames. The peer gets an error message, and returning
  // true lets reading go on.
  LOGF(ctx_.Logger(), "Unsupported message type %d from %s", 2, who().c_str());
  SendError(api::NewError("invalid_format", "Invalid data format."));
  return true;
}

void Client::wsPing(std::string_view payload) { stats::AddIncomingBytes(payload.size()); }

void Client::wsPeerClosed(uint16_t code, std::string_view reason) {
  // The answer to our own close is no error.
  if (core_.CloseSent() || IsNormalClose(code)) return;
  LOGF(ctx_.Logger(), "Error reading from %s: websocket: close %d %s", who().c_str(), static_cast<int>(code),
       std::string(reason).c_str());
}

void Client::wsReadError(std::string_view what) {
  LOGF(ctx_.Logger(), "Error reading from %s: %s", who().c_str(), std::string(what).c_str());
}

void Client::startProcessing() {
  // The running task loops until the queue is empty, so it also picks up messages that arrive
  // while it works.
  if (processing_) return;
  processing_ = true;
  // A task per burst of messages, none while idle, in the task group of the
  // connection's owner: in the connection's lane, unless the previous
  // burst's task is still ending there (its last messages were handled);
  // waiting for it would hold back these messages and split the writes
  // they cause.
  bool started;
  if (!laneBusy_) {
    // Set before the spawn, so that the completion callback clearing it cannot be overwritten
    // afterwards.
    laneBusy_ = true;
    started = tasks_->SpawnOn(lane_, core_.Strand(), shared_from_this(), processMessages(),
                              [this] { laneBusy_ = false; });
    if (!started) laneBusy_ = false;
  } else {
    started = tasks_->SpawnMember(core_.Strand(), shared_from_this(), &Client::processMessages);
  }
  if (!started) stopProcessing();
}

void Client::stopProcessing() {
  // The owner stopped its tasks: what has not been handled is dropped with
  // the connection.
  processing_ = false;
  // Swapping with an empty vector releases the capacity, which clear() would keep. Flag, queue and
  // index are reset before Abort, so wsBusy already answers false if the core asks during it.
  std::vector<std::string>().swap(inQueue_);
  inNext_ = 0;
  if (!core_.IsFinished()) core_.Abort();
}

asio::awaitable<void> Client::processMessages() {
  // The text is kept for later because co_await is not allowed inside a catch block. Cancellation
  // is checked first, so an exception caused by stopping the task is not logged as unexpected.
  std::string error;
  try {
    co_await processQueued();
  } catch (const std::exception& e) {
    error = e.what();
  }
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    stopProcessing();
    co_return;
  }
  if (!error.empty()) {
    LOGF(ctx_.Logger(), "Unexpected exception in connection task: %s", error.c_str());
    stopProcessing();
    co_return;
  }
  // Nothing waits: give the queue's memory back.
  std::vector<std::string>().swap(inQueue_);
  // Nothing suspends between freeing the queue and clearing the flag, so no message can slip in
  // and be left without a task. MaybeFinish comes last because wsBusy reports true while
  // processing_ is set.
  inNext_ = 0;
  processing_ = false;
  core_.MaybeFinish();
}

asio::awaitable<void> Client::processQueued() {
  while (inNext_ < inQueue_.size()) {
    // Moved into a local because the handler may suspend, and a push_back in wsText could then
    // reallocate the vector under a reference. inNext_ advances instead of erasing the front: with
    // three messages it goes 1, 2, 3, and at 3 the vector is cleared and the index returns to 0.
    auto buffer = std::move(inQueue_[inNext_++]);
    if (inNext_ == inQueue_.size()) {
      inQueue_.clear();
      inNext_ = 0;
    }
    if (inQueue_.size() - inNext_ < maxQueuedIncoming_) core_.Unpause();
    // Loaded anew for each message, so a handler replaced during a burst gets the following ones.
    // Without a handler the message is dropped.
    if (auto handler = handler_.load()) {
      std::string error;
      try {
        co_await handler->OnMessageReceived(buffer);
      } catch (const std::exception& e) {
        error = e.what();
      }
      // Not logged when the owner stops its tasks: that ends the connection.
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
      // An exception from one message is only logged, and the loop goes on with the next.
      if (!error.empty()) LOGF(ctx_.Logger(), "Error processing message from %s: %s", who().c_str(), error.c_str());
    }
  }
}

void Client::onPong(std::string_view payload) {
  if (payload.empty()) return;
  stats::AddIncomingBytes(payload.size());
  int64_t sent = 0;
  auto [end, err] = std::from_chars(payload.data(), payload.data() + payload.size(), sent);
  // The whole payload has to be a decimal number; "123x" stops before the x and is ignored. Sent
  // at 1000000000 and received at 1012345678, the difference is 12345678 ns: ms becomes 12 and the
  // log shows "12.345678ms".
  if (err != std::errc() || end != payload.data() + payload.size()) return;
  const std::chrono::nanoseconds rtt(ws::UnixNanos() - sent);
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(rtt).count();
  if (logRTT_) {
    auto id = GetSessionId();
    if (!id.empty()) {
      LOGF(ctx_.Logger(), "Client %s has RTT of %" PRId64 " ms (%s)", id.c_str(), ms, FormatDuration(rtt).c_str());
    } else {
      LOGF(ctx_.Logger(), "Client from %s has RTT of %" PRId64 " ms (%s)", addr_.c_str(), ms,
           FormatDuration(rtt).c_str());
    }
  }
  stats::ObserveRttMilliseconds(static_cast<double>(ms));
  if (auto handler = handler_.load()) handler->OnRTTReceived(rtt);
}

// ---------------------------------------------------------------------------
// End of the connection

void Client::wsFinished(std::vector<ws::MessagePtr> unsent) {
  std::vector<std::string>().swap(inQueue_);
  closer_.Close();
  // Taking the handler out means a second call would find none, so OnClosed cannot run twice. It
  // also drops the client's reference, which would otherwise keep both alive if the handler holds
  // the client. The local pointer keeps the handler valid until this function returns.
  auto handler = handler_.exchange(nullptr);
  if (!handler) return;
  if (!unsent.empty()) {
    if (auto* receiver = dynamic_cast<UnsentMessagesHandler*>(handler.get())) {
      // Every message of this connection came through SendMessage.
      std::vector<OutgoingMessagePtr> messages;
      messages.reserve(unsent.size());
      for (auto& m : unsent) messages.push_back(std::static_pointer_cast<const OutgoingMessage>(std::move(m)));
      receiver->OnUnsentMessages(std::move(messages));
    }
  }
  handler->OnClosed();
}

}  // namespace signaling::client
