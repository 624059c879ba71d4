#include "client/client.h"

#include "async/loops.h"

#include <charconv>
#include <cinttypes>
#include <exception>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>

#include "client/metrics.h"
#include "log/log.h"

namespace signaling::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

// Completion of the connection's tasks: an escaping exception is a bug, it
// is logged instead of ending the process.
struct LogException {
  void operator()(std::exception_ptr e) const {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      SLOGF("Unexpected exception in connection task: %s", ex.what());
    } catch (...) {
      SLOGF("Unexpected exception in connection task");
    }
  }
};

// FormatDuration writes a duration like "1.5s", "12.345ms", "800µs".
std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  std::string sign;
  if (ns < 0) {
    sign = "-";
    ns = -ns;
  }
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

bool IsNormalClose(const websocket::close_reason& reason) {
  auto code = reason.code;
  return code == websocket::close_code::none || code == websocket::close_code::normal ||
         code == websocket::close_code::going_away || code == 1005;
}

}  // namespace

// ---------------------------------------------------------------------------
// OutgoingMessage

OutgoingMessagePtr OutgoingMessage::Make(std::string json, CloseAfter closeAfter, std::string roomId) {
  return std::make_shared<const OutgoingMessage>(std::move(json), closeAfter, std::move(roomId));
}

OutgoingMessagePtr OutgoingMessage::FromServerMessage(const api::ServerMessage& message) {
  std::string json = api::ToJson(message);
  if (message.CloseAfterSend({})) return Make(std::move(json), CloseAfter::kAlways);
  if (message.type == "event" && message.event && message.event->disinvite) {
    const std::string& room = message.event->disinvite->room_id;
    if (!room.empty() && message.CloseAfterSend(room)) return Make(std::move(json), CloseAfter::kIfInRoom, room);
  }
  return Make(std::move(json));
}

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
  return std::shared_ptr<Client>(new Client(std::move(options)));
}

Client::Client(ClientOptions options) : options_(std::move(options)) {}

Client::~Client() = default;

void Client::SetConn(const Context& ctx, WebSocket ws, std::string remoteAddress, std::string userAgent, bool logRTT,
                     std::shared_ptr<Handler> handler) {
  ctx_ = ctx;
  // The loop that accepted the connection owns it (a strand where the
  // io_context runs on several threads).
  strand_ = async::SerialExecutor(ws.get_executor());
  ws_.emplace(std::move(ws));
  ws_->read_message_max(options_.maxMessageSize);
  ws_->auto_fragment(false);
  ws_->text(true);
  addr_ = std::move(remoteAddress);
  agent_ = std::move(userAgent);
  logRTT_ = logRTT;
  handler_.store(std::move(handler));
  timer_.emplace(strand_);
  writeTimer_.emplace(strand_);
}

void Client::Start() {
  auto self = shared_from_this();
  asio::co_spawn(strand_, [self] { return self->ReadPump(); }, LogException{});
  asio::co_spawn(strand_, [self] { return self->WritePump(); }, LogException{});
}

void Client::SetHandler(std::shared_ptr<Handler> handler) { handler_.store(std::move(handler)); }
std::shared_ptr<Handler> Client::GetHandler() const { return handler_.load(); }

void Client::SetSessionId(PublicSessionId id) {
  sessionId_.store(std::make_shared<const PublicSessionId>(std::move(id)));
}

PublicSessionId Client::GetSessionId() const {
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
  country_.store(std::make_shared<const std::string>(value));
  return value;
}

bool Client::IsInRoom(std::string_view roomId) const {
  auto handler = handler_.load();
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
  // Asked before taking the lock: it may call into the handler.
  const bool closeAfter = message->CloseAfterSend(*this);
  bool wake = false;
  bool overflow = false;
  size_t count = 0;
  size_t bytes = 0;
  {
    std::lock_guard lock(outMu_);
    if (closed_.load(std::memory_order_relaxed) != 0 || closeAfterQueued_) return false;
    if (outQueuedCount_ + 1 > options_.maxQueuedOutgoing ||
        outQueuedBytes_ + message->Size() > options_.maxQueuedOutgoingBytes) {
      overflow = true;
      count = outQueuedCount_;
      bytes = outQueuedBytes_;
      abort_.store(true);
      closed_.store(1, std::memory_order_release);
    } else {
      outQueue_.push_back(std::move(message));
      ++outQueuedCount_;
      outQueuedBytes_ += outQueue_.back()->Size();
      if (closeAfter) closeAfterQueued_ = true;
      if (writerIdle_) {
        writerIdle_ = false;
        wake = true;
      }
    }
  }
  if (overflow) {
    LOGF(ctx_.Logger(), "Outgoing queue of %s is full (%zu messages, %zu bytes), closing connection", who().c_str(),
         count, bytes);
    if (strand_) asio::post(strand_, [self = shared_from_this()] { self->abortConnection(); });
    return false;
  }
  if (wake) wakeWriter();
  return true;
}

bool Client::SendMessage(const api::ServerMessage& message) {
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
  if (request != nullptr) message.id = request->id;
  if (!reason.empty()) message.bye = api::ByeServerMessage{std::string(reason)};
  return SendMessage(message);
}

void Client::wakeWriter() {
  // Cancelling the timer wakes the writer; a stale wake-up is harmless.
  if (async::RunningOn(strand_)) {
    if (timer_) timer_->cancel();
    return;
  }
  asio::post(strand_, [self = shared_from_this()] {
    if (self->timer_) self->timer_->cancel();
  });
}

void Client::Close() {
  bool wake = false;
  {
    std::lock_guard lock(outMu_);
    if (closed_.load(std::memory_order_relaxed) != 0) return;
    closed_.store(1, std::memory_order_release);
    wake = writerIdle_;
    writerIdle_ = false;
  }
  if (wake && strand_) wakeWriter();
}

void Client::closeSocket() {
  if (ws_) ws_->next_layer().impl().Close();
}

void Client::abortConnection() {
  abort_.store(true);
  closeSocket();
  if (timer_) timer_->cancel();
}

// ---------------------------------------------------------------------------
// Reading and processing

asio::awaitable<void> Client::ReadPump() {
  if (!ws_ || closed_.load() != 0) {
    LOGF(ctx_.Logger(), "Connection from %s closed while starting readPump", addr_.c_str());
    readDone_ = true;
    Close();
    maybeFinish();
    co_return;
  }
  auto self = shared_from_this();
  auto& ws = *ws_;
  ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) onControlFrame(true, std::string_view(payload.data(), payload.size()));
  });
  for (;;) {
    if (closed_.load() != 0) break;
    // An idle connection holds no read buffer: the string allocates only
    // when a message arrives and is freed after processing.
    std::string buffer;
    readPending_ = true;
    readDeadline_ = Clock::now() + options_.pongWait;
    error_code ec;
    auto dynamic = asio::dynamic_buffer(buffer);
    co_await ws.async_read(dynamic, asio::redirect_error(asio::use_awaitable, ec));
    readPending_ = false;
    if (ec) {
      if (readTimedOut_) {
        LOGF(ctx_.Logger(), "Error reading from %s: %s", who().c_str(), "i/o timeout");
        break;
      }
      // The socket was closed here (Close, a failed write, a full queue).
      if (closed_.load() != 0 || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      if (ec == websocket::error::closed) {
        const auto& reason = ws.reason();
        if (IsNormalClose(reason)) break;
        LOGF(ctx_.Logger(), "Error reading from %s: websocket: close %d %s", who().c_str(),
             static_cast<int>(reason.code), reason.reason.c_str());
        break;
      }
      LOGF(ctx_.Logger(), "Error reading from %s: %s", who().c_str(), ec.message().c_str());
      break;
    }
    if (!ws.got_text()) {
      LOGF(ctx_.Logger(), "Unsupported message type %d from %s", 2, who().c_str());
      SendError(api::NewError("invalid_format", "Invalid data format."));
      continue;
    }
    if (closed_.load() != 0) {
      break;
    }
    stats::AddIncomingBytes(buffer.size());
    stats::CountIncomingMessage();
    if (buffer.capacity() < buffer.size() + kMessagePadding) buffer.reserve(buffer.size() + kMessagePadding);
    inQueue_.push_back(std::move(buffer));
    if (!processing_) {
      processing_ = true;
      asio::co_spawn(strand_, [self] { return self->processMessages(); }, LogException{});
    }
    if (inQueue_.size() - inNext_ >= options_.maxQueuedIncoming) {
      // Back-pressure: read on once the processing has taken a message.
      co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
          [this](auto handler) { readResume_.emplace(std::move(handler)); }, asio::use_awaitable);
    }
  }
  readDone_ = true;
  Close();
  maybeFinish();
}

asio::awaitable<void> Client::processMessages() {
  auto self = shared_from_this();
  while (inNext_ < inQueue_.size()) {
    auto buffer = std::move(inQueue_[inNext_++]);
    if (inNext_ == inQueue_.size()) {
      inQueue_.clear();
      inNext_ = 0;
    }
    if (readResume_) {
      auto resume = std::move(*readResume_);
      readResume_.reset();
      asio::post(strand_, std::move(resume));
    }
    if (auto handler = handler_.load()) {
      try {
        co_await handler->OnMessageReceived(buffer);
      } catch (const std::exception& e) {
        LOGF(ctx_.Logger(), "Error processing message from %s: %s", who().c_str(), e.what());
      }
    }
  }
  // Nothing waits: give the queue's memory back.
  std::vector<std::string>().swap(inQueue_);
  processing_ = false;
  maybeFinish();
}

void Client::onControlFrame(bool pong, std::string_view payload) {
  if (!pong) return;
  readDeadline_ = Clock::now() + options_.pongWait;
  if (payload.empty()) return;
  stats::AddIncomingBytes(payload.size());
  int64_t sent = 0;
  auto [end, err] = std::from_chars(payload.data(), payload.data() + payload.size(), sent);
  if (err != std::errc() || end != payload.data() + payload.size()) return;
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::chrono::nanoseconds rtt(now - sent);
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
// Writing

asio::awaitable<bool> Client::writeFrame(const OutgoingMessage* message, std::string_view ping) {
  auto& ws = *ws_;
  writeTimedOut_ = false;
  const uint64_t generation = ++writeGeneration_;
  writeTimer_->expires_after(options_.writeWait);
  writeTimer_->async_wait([self = shared_from_this(), generation](const error_code& ec) {
    if (ec || generation != self->writeGeneration_) return;
    self->writeTimedOut_ = true;
    self->closeSocket();
  });
  error_code ec;
  if (message != nullptr) {
    co_await ws.async_write(asio::buffer(message->Json()), asio::redirect_error(asio::use_awaitable, ec));
  } else {
    co_await ws.async_ping(websocket::ping_data(ping.data(), ping.size()),
                           asio::redirect_error(asio::use_awaitable, ec));
  }
  ++writeGeneration_;
  writeTimer_->cancel();
  if (!ec) co_return true;
  if (ec == websocket::error::closed || abort_.load()) co_return false;  // already closing
  const std::string text = writeTimedOut_ ? "i/o timeout" : ec.message();
  if (message != nullptr) {
    LOGF(ctx_.Logger(), "Could not send message %s to %s: %s", message->Json().c_str(), who().c_str(), text.c_str());
  } else {
    LOGF(ctx_.Logger(), "Could not send ping to %s: %s", who().c_str(), text.c_str());
  }
  co_return false;
}

asio::awaitable<void> Client::WritePump() {
  auto self = shared_from_this();
  if (!ws_) {
    writerDone_ = true;
    maybeFinish();
    co_return;
  }
  Clock::time_point nextPing = Clock::now();  // the first ping goes out at once
  bool failed = false;
  bool messageFailed = false;
  for (;;) {
    if (abort_.load()) break;
    bool closing = false;
    if (writingNext_ >= writing_.size()) {
      writing_.clear();
      writingNext_ = 0;
      std::lock_guard lock(outMu_);
      writing_.swap(outQueue_);
      writerIdle_ = false;
      closing = writing_.empty() && closed_.load(std::memory_order_relaxed) != 0;
    }
    if (writingNext_ < writing_.size()) {
      const OutgoingMessage* message = writing_[writingNext_].get();
      if (!co_await writeFrame(message, {})) {
        failed = messageFailed = true;
        break;  // the message stays queued and is handed back
      }
      {
        std::lock_guard lock(outMu_);
        --outQueuedCount_;
        outQueuedBytes_ -= message->Size();
      }
      stats::AddOutgoingBytes(message->Size());
      stats::CountOutgoingMessage();
      auto sent = std::move(writing_[writingNext_++]);
      if (writingNext_ == writing_.size()) {
        std::vector<OutgoingMessagePtr>().swap(writing_);
        writingNext_ = 0;
      }
      if (sent->CloseAfterSend(*this)) {
        asio::post(strand_, [self] {
          auto handler = self->GetHandler();
          if (auto* closer = dynamic_cast<SessionCloserHandler*>(handler.get())) closer->CloseSession();
          self->Close();
        });
      }
      continue;
    }
    if (closing) break;

    const auto now = Clock::now();
    if (readPending_ && now >= readDeadline_) {
      // No message and no pong within the pong wait: the read fails.
      readTimedOut_ = true;
      abort_.store(true);
      closeSocket();
      break;
    }
    if (now >= nextPing) {
      const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
      const std::string payload = std::to_string(ns);
      if (!co_await writeFrame(nullptr, payload)) {
        failed = true;
        break;
      }
      stats::AddOutgoingBytes(payload.size());
      nextPing = Clock::now() + options_.pingPeriod;
      continue;
    }

    auto wakeAt = nextPing;
    if (readPending_ && readDeadline_ < wakeAt) wakeAt = readDeadline_;
    {
      std::lock_guard lock(outMu_);
      if (!outQueue_.empty() || closed_.load(std::memory_order_relaxed) != 0) continue;
      writerIdle_ = true;
    }
    timer_->expires_at(wakeAt);
    error_code ec;
    co_await timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  // Close the connection: normally with a close frame after everything
  // queued was written, after a failed message with "internal error".
  if (!abort_.load() && ws_->is_open()) {
    const auto code = messageFailed ? websocket::close_code::internal_error : websocket::close_code::normal;
    const uint64_t generation = ++writeGeneration_;
    writeTimer_->expires_after(options_.writeWait);
    writeTimer_->async_wait([self, generation](const error_code& ec) {
      if (ec || generation != self->writeGeneration_) return;
      self->closeSocket();
    });
    error_code ec;
    co_await ws_->async_close(code, asio::redirect_error(asio::use_awaitable, ec));
    ++writeGeneration_;
    writeTimer_->cancel();
    if (ec && messageFailed && ec != websocket::error::closed) {
      LOGF(ctx_.Logger(), "Could not send close message to %s: %s", who().c_str(), ec.message().c_str());
    }
  } else if (failed && messageFailed && !abort_.load()) {
    LOGF(ctx_.Logger(), "Could not send close message to %s: %s", who().c_str(), "connection is broken");
  }
  closeSocket();
  {
    std::lock_guard lock(outMu_);
    if (closed_.load(std::memory_order_relaxed) == 0) closed_.store(1, std::memory_order_release);
  }
  writerDone_ = true;
  maybeFinish();
}

// ---------------------------------------------------------------------------
// End of the connection

void Client::maybeFinish() {
  if (finished_ || !readDone_ || processing_ || inNext_ < inQueue_.size() || !writerDone_) return;
  finished_ = true;
  std::vector<OutgoingMessagePtr> unsent;
  {
    std::lock_guard lock(outMu_);
    closed_.store(2, std::memory_order_release);
    unsent.reserve(writing_.size() - writingNext_ + outQueue_.size());
    for (size_t i = writingNext_; i < writing_.size(); ++i) unsent.push_back(std::move(writing_[i]));
    for (auto& message : outQueue_) unsent.push_back(std::move(message));
    std::vector<OutgoingMessagePtr>().swap(outQueue_);
    outQueuedCount_ = 0;
    outQueuedBytes_ = 0;
  }
  std::vector<OutgoingMessagePtr>().swap(writing_);
  writingNext_ = 0;
  // The connection's memory is not needed any more; the Client object may
  // live on with a session that waits for a resume.
  ws_.reset();
  closer_.Close();
  auto handler = handler_.exchange(nullptr);
  if (!handler) return;
  if (!unsent.empty()) {
    if (auto* receiver = dynamic_cast<UnsentMessagesHandler*>(handler.get())) {
      receiver->OnUnsentMessages(std::move(unsent));
    }
  }
  handler->OnClosed();
}

}  // namespace signaling::client
