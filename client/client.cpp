#include "client/client.h"

#include "async/loops.h"

#include <charconv>
#include <cinttypes>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "client/metrics.h"
#include "log/log.h"

namespace signaling::client {

namespace asio = boost::asio;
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

bool IsNormalClose(uint16_t code) {
  return code == ws::kCloseNormal || code == ws::kCloseGoingAway || code == ws::kCloseNoStatus;
}

// Frames gathered into one write (two buffers each: header and payload).
constexpr size_t kWriteBatch = 32;
// Reads per readiness before others get their turn.
constexpr int kReadsPerWakeUp = 4;
constexpr size_t kReadBufferSize = 64 * 1024;

// ReadBuffer is shared by the connections of one loop: a connection reads
// into it and decodes at once, so it is free again before anyone else runs.
char* ReadBuffer() {
  thread_local std::unique_ptr<char[]> buffer(new char[kReadBufferSize]);
  return buffer.get();
}

// Messages, pings and pongs count against the outgoing limits; the
// handshake's response and the final close frame do not.
bool CountsAgainstLimits(const OutgoingMessage& frame) {
  return !frame.IsRaw() && frame.Opcode() != ws::Opcode::kClose;
}

int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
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
  auto message = std::make_shared<OutgoingMessage>(std::move(bytes), CloseAfter::kNever, std::string());
  message->raw_ = true;
  return message;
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
  // One allocation for the object and its reference counts.
  return std::make_shared<Client>(PassKey{}, std::move(options));
}

Client::Client(PassKey, ClientOptions options)
    : options_(std::move(options)), decoder_(ws::Decoder::Role::kServer, options_.maxMessageSize, kMessagePadding) {}

Client::~Client() = default;

void Client::SetConn(const Context& ctx, UpgradedWebSocket upgraded, std::string remoteAddress,
                     std::string userAgent, bool logRTT, std::shared_ptr<Handler> handler) {
  ctx_ = ctx;
  // The loop that accepted the connection owns it (a strand where the
  // io_context runs on several threads).
  strand_ = async::SerialExecutor(upgraded.stream.get_executor());
  stream_ = std::move(upgraded.stream);
  if (!upgraded.response.empty()) out_.push_back(OutgoingMessage::Raw(std::move(upgraded.response)));
  addr_ = std::move(remoteAddress);
  agent_ = std::move(userAgent);
  logRTT_ = logRTT;
  handler_.store(std::move(handler));
  timer_.emplace(strand_);
}

void Client::Start() {
  if (onLoop()) {
    start();
  } else {
    asio::post(strand_, [self = shared_from_this()] { self->start(); });
  }
}

bool Client::onLoop() const { return async::RunningOn(strand_); }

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
  bool post = false;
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
      ++outQueuedCount_;
      outQueuedBytes_ += message->Size();
      incoming_.push_back(std::move(message));
      if (closeAfter) closeAfterQueued_ = true;
      post = !flushPosted_;
      flushPosted_ = true;
    }
  }
  if (overflow) {
    LOGF(ctx_.Logger(), "Outgoing queue of %s is full (%zu messages, %zu bytes), closing connection", who().c_str(),
         count, bytes);
    if (strand_) asio::post(strand_, [self = shared_from_this()] { self->abortConnection(); });
    return false;
  }
  // Everything queued until the loop gets to the flush goes out in one write.
  if (post && strand_) asio::post(strand_, [self = shared_from_this()] { self->flush(); });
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

void Client::postFlush() {
  {
    std::lock_guard lock(outMu_);
    if (flushPosted_) return;
    flushPosted_ = true;
  }
  if (strand_) asio::post(strand_, [self = shared_from_this()] { self->flush(); });
}

void Client::Close() {
  {
    std::lock_guard lock(outMu_);
    if (closed_.load(std::memory_order_relaxed) != 0) return;
    closed_.store(1, std::memory_order_release);
  }
  // The flush writes what is queued, then the close frame.
  postFlush();
}

Client::QueueSize Client::QueuedOutgoing() const {
  std::lock_guard lock(outMu_);
  return {outQueuedCount_, outQueuedBytes_};
}

void Client::closeSocket() {
  if (socketClosed_) return;
  socketClosed_ = true;
  if (stream_) stream_.impl().Close();
}

void Client::shutdownSocket() {
  // After the closing handshake: end TLS properly where there is TLS, then
  // close. A peer that does not take part is cut off at the close deadline.
  readDone_ = true;
  if (socketClosed_ || shuttingDown_ || !stream_) {
    maybeFinish();
    return;
  }
  shuttingDown_ = true;
  closeDeadline_ = Clock::now() + options_.writeWait;
  armTimer();
  otherWaiting_ = true;
  // The close frame may still be on its way out of the stream's buffer.
  stream_.impl().WaitWritable([self = shared_from_this()](const error_code& ec) {
    if (ec || self->socketClosed_) {
      self->otherWaiting_ = false;
      self->closeSocket();
      self->maybeFinish();
      return;
    }
    self->stream_.impl().AsyncShutdown([self](const error_code&) {
      self->otherWaiting_ = false;
      self->closeSocket();
      self->maybeFinish();
    });
  });
}

void Client::abortConnection() {
  abort_.store(true);
  {
    std::lock_guard lock(outMu_);
    if (closed_.load(std::memory_order_relaxed) == 0) closed_.store(1, std::memory_order_release);
  }
  readDone_ = true;
  closeSocket();
  maybeFinish();
}

// ---------------------------------------------------------------------------
// Reading and processing

void Client::start() {
  if (!stream_ || closed_.load() != 0) {
    LOGF(ctx_.Logger(), "Connection from %s closed while starting readPump", addr_.c_str());
    readDone_ = true;
    Close();
    closeSocket();
    maybeFinish();
    return;
  }
  const auto now = Clock::now();
  nextPing_ = now;  // the first ping goes out at once
  readDeadline_ = now + options_.pongWait;
  armRead();
  onTimer();
}

void Client::armRead() {
  if (readWaiting_ || readPaused_ || readDone_ || socketClosed_) return;
  readWaiting_ = true;
  stream_.impl().WaitReadable([self = shared_from_this()](const error_code& ec) {
    self->readWaiting_ = false;
    self->onReadable(ec);
  });
}

void Client::onReadable(const error_code& waitError) {
  if (readDone_ || socketClosed_) {
    maybeFinish();
    return;
  }
  if (waitError) {
    LOGF(ctx_.Logger(), "Error reading from %s: %s", who().c_str(), waitError.message().c_str());
    readEnded();
    return;
  }
  char* buffer = ReadBuffer();
  for (int i = 0; i < kReadsPerWakeUp; ++i) {
    error_code ec;
    const size_t n = stream_.impl().TryRead(asio::buffer(buffer, kReadBufferSize), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec) {
      if (ec != asio::error::eof && !(closed_.load() != 0 && ec == asio::error::connection_reset)) {
        LOGF(ctx_.Logger(), "Error reading from %s: %s", who().c_str(), ec.message().c_str());
      }
      readEnded();
      return;
    }
    readDeadline_ = Clock::now() + options_.pongWait;
    if (!decode(std::string_view(buffer, n))) return;
    if (n < kReadBufferSize) break;
  }
  armRead();
}

bool Client::decode(std::string_view data) {
  size_t consumed = 0;
  for (;;) {
    const auto ev = decoder_.Next(data, consumed);
    using Kind = ws::Decoder::Event::Kind;
    switch (ev.kind) {
      case Kind::kNeedMore:
        return true;
      case Kind::kText: {
        std::string message = decoder_.TakeMessage();
        // Once closing, what still arrives is not processed.
        if (closed_.load() != 0) break;
        stats::AddIncomingBytes(message.size());
        stats::CountIncomingMessage();
        inQueue_.push_back(std::move(message));
        startProcessing();
        if (inQueue_.size() - inNext_ >= options_.maxQueuedIncoming) {
          // Back-pressure: read on once the processing has taken a message.
          readPaused_ = true;
          pausedInput_.assign(data.substr(consumed));
          return false;
        }
        break;
      }
      case Kind::kBinary:
        (void)decoder_.TakeMessage();
        LOGF(ctx_.Logger(), "Unsupported message type %d from %s", 2, who().c_str());
        SendError(api::NewError("invalid_format", "Invalid data format."));
        break;
      case Kind::kPing:
        stats::AddIncomingBytes(decoder_.payload().size());
        if (!queueControl(ws::Opcode::kPong, std::string(decoder_.payload()))) return false;
        if (pongWaiting_) {
          // The socket does not take the pong now: read on once it has
          // gone out, so that a peer that pings without reading is held
          // back by its socket instead of queueing pongs here.
          readPaused_ = true;
          pausedInput_.assign(data.substr(consumed));
          return false;
        }
        break;
      case Kind::kPong:
        onPong(decoder_.payload());
        break;
      case Kind::kClose:
        if (closeSent_) {
          // The answer to our close: done.
          shutdownSocket();
          return false;
        }
        if (!IsNormalClose(ev.closeCode)) {
          LOGF(ctx_.Logger(), "Error reading from %s: websocket: close %d %s", who().c_str(),
               static_cast<int>(ev.closeCode), std::string(decoder_.payload()).c_str());
        }
        failAndClose(ev.closeCode == ws::kCloseNoStatus ? ws::kCloseNormal : ev.closeCode);
        return false;
      case Kind::kError:
        LOGF(ctx_.Logger(), "Error reading from %s: websocket: %s", who().c_str(), ev.text);
        failAndClose(ev.closeCode);
        return false;
    }
  }
}

void Client::resumeRead() {
  if (!readPaused_ || pongWaiting_ || inQueue_.size() - inNext_ >= options_.maxQueuedIncoming) return;
  readPaused_ = false;
  if (!pausedInput_.empty()) {
    std::string input = std::move(pausedInput_);
    pausedInput_ = std::string();
    if (!decode(input)) return;
  }
  armRead();
}

void Client::readEnded() {
  readDone_ = true;
  // Write what is queued, then the close frame.
  Close();
  flush();
  maybeFinish();
}

void Client::failAndClose(uint16_t code) {
  // The peer closed, or broke the protocol: what is not being written yet is
  // handed back, then our close frame goes out and the socket closes.
  readDone_ = true;
  {
    std::lock_guard lock(outMu_);
    if (closed_.load(std::memory_order_relaxed) == 0) closed_.store(1, std::memory_order_release);
    for (auto& m : incoming_) out_.push_back(std::move(m));
    incoming_.clear();
  }
  const size_t keep = outHead_ + (outOffset_ > 0 ? 1 : 0);
  size_t droppedControl = 0;
  size_t droppedControlBytes = 0;
  for (size_t i = keep; i < out_.size(); ++i) {
    if (!out_[i]->IsControl()) {
      unsent_.push_back(std::move(out_[i]));
    } else if (CountsAgainstLimits(*out_[i])) {
      if (out_[i]->Opcode() == ws::Opcode::kPong) pongWaiting_ = false;
      ++droppedControl;
      droppedControlBytes += out_[i]->Size();
    }
  }
  if (droppedControl > 0) {
    std::lock_guard lock(outMu_);
    outQueuedCount_ -= droppedControl;
    outQueuedBytes_ -= droppedControlBytes;
  }
  out_.resize(std::min(keep, out_.size()));
  if (!closeQueued_ && !socketClosed_) {
    closeQueued_ = true;
    out_.push_back(OutgoingMessage::Control(ws::Opcode::kClose, ws::ClosePayload(code)));
  }
  flush();
  maybeFinish();
}

void Client::startProcessing() {
  if (processing_) return;
  processing_ = true;
  asio::co_spawn(strand_, [self = shared_from_this()] { return self->processMessages(); }, LogException{});
}

asio::awaitable<void> Client::processMessages() {
  auto self = shared_from_this();
  while (inNext_ < inQueue_.size()) {
    auto buffer = std::move(inQueue_[inNext_++]);
    if (inNext_ == inQueue_.size()) {
      inQueue_.clear();
      inNext_ = 0;
    }
    resumeRead();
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

void Client::onPong(std::string_view payload) {
  if (payload.empty()) return;
  stats::AddIncomingBytes(payload.size());
  int64_t sent = 0;
  auto [end, err] = std::from_chars(payload.data(), payload.data() + payload.size(), sent);
  if (err != std::errc() || end != payload.data() + payload.size()) return;
  const std::chrono::nanoseconds rtt(UnixNanos() - sent);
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

bool Client::queueControl(ws::Opcode opcode, std::string payload) {
  if (closeQueued_ || socketClosed_) return true;
  // Between messages, never inside a frame that is partly written; after
  // the control frames already waiting, in their order. At most one ping
  // of ours and one pong wait there, so this look is short.
  size_t at = std::min(out_.size(), outHead_ + (outOffset_ > 0 ? 1 : 0));
  for (; at < out_.size() && out_[at]->IsControl(); ++at) {
    const OutgoingMessage& waiting = *out_[at];
    if (waiting.IsRaw() || waiting.Opcode() != opcode) continue;
    // A ping of ours still waits: the pong wait covers it already.
    if (opcode == ws::Opcode::kPing) return true;
    // A pong not written yet answers the latest ping instead. (Reading
    // pauses while a pong waits, so this is a safety net only.)
    {
      std::lock_guard lock(outMu_);
      outQueuedBytes_ = outQueuedBytes_ - waiting.Size() + payload.size();
    }
    out_[at] = OutgoingMessage::Control(opcode, std::move(payload));
    return true;
  }
  // Control frames count against the outgoing limits like messages.
  size_t count = 0;
  size_t bytes = 0;
  {
    std::lock_guard lock(outMu_);
    if (outQueuedCount_ + 1 > options_.maxQueuedOutgoing ||
        outQueuedBytes_ + payload.size() > options_.maxQueuedOutgoingBytes) {
      count = outQueuedCount_;
      bytes = outQueuedBytes_;
    } else {
      ++outQueuedCount_;
      outQueuedBytes_ += payload.size();
    }
  }
  if (count != 0 || bytes != 0) {
    LOGF(ctx_.Logger(), "Outgoing queue of %s is full (%zu messages, %zu bytes), closing connection", who().c_str(),
         count, bytes);
    abortConnection();
    return false;
  }
  out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(at), OutgoingMessage::Control(opcode, std::move(payload)));
  if (opcode == ws::Opcode::kPong) pongWaiting_ = true;
  if (opcode == ws::Opcode::kPong && !writeWaiting_) {
    // Answered at once while the socket takes it, so that only a peer that
    // does not read sees its pongs merged.
    flush();
    return !socketClosed_;
  }
  // Written with whatever else is queued in this turn of the loop (the
  // first ping goes out with the welcome message).
  postFlush();
  return true;
}

void Client::flush() {
  bool closing = false;
  {
    std::lock_guard lock(outMu_);
    flushPosted_ = false;
    if (!incoming_.empty()) {
      if (out_.empty()) {
        out_.swap(incoming_);
      } else {
        for (auto& m : incoming_) out_.push_back(std::move(m));
        incoming_.clear();
      }
    }
    closing = closed_.load(std::memory_order_relaxed) != 0;
  }
  if (writeWaiting_ || socketClosed_ || !stream_ || finished_) return;
  for (;;) {
    if (outHead_ == out_.size()) {
      if (out_.capacity() > 8) {
        std::vector<OutgoingMessagePtr>().swap(out_);
      } else {
        out_.clear();
      }
      outHead_ = 0;
      if (closeSent_) {
        // Our close frame is out: wait a little for the peer's, unless the
        // read side has ended already.
        if (readDone_) {
          shutdownSocket();
        } else {
          closeDeadline_ = Clock::now() + options_.writeWait;
          armTimer();
        }
        return;
      }
      if (!closing || closeQueued_) return;
      {
        // Nothing may slip in after the close frame.
        std::lock_guard lock(outMu_);
        if (!incoming_.empty()) {
          out_.swap(incoming_);
          continue;
        }
      }
      closeQueued_ = true;
      out_.push_back(OutgoingMessage::Control(
          ws::Opcode::kClose, ws::ClosePayload(messageFailed_ ? ws::kCloseInternalError : ws::kCloseNormal)));
    }

    // Gather up to kWriteBatch frames; the headers are encoded again for
    // each attempt, so only the offset into the first frame is kept.
    thread_local uint8_t headers[kWriteBatch][ws::kMaxHeaderSize];
    thread_local asio::const_buffer buffers[2 * kWriteBatch];
    size_t count = 0;
    size_t frames = 0;
    size_t offered = 0;
    for (size_t i = outHead_; i < out_.size() && frames < kWriteBatch; ++i, ++frames) {
      const OutgoingMessage& frame = *out_[i];
      const size_t headerSize = frame.EncodeHeader(headers[frames]);
      asio::const_buffer header(headers[frames], headerSize);
      asio::const_buffer payload(frame.Json().data(), frame.Size());
      if (i == outHead_ && outOffset_ > 0) {
        if (outOffset_ < headerSize) {
          header += outOffset_;
        } else {
          header = asio::const_buffer();
          payload += outOffset_ - headerSize;
        }
      }
      if (header.size() > 0) buffers[count++] = header;
      if (payload.size() > 0) buffers[count++] = payload;
      offered += header.size() + payload.size();
    }
    error_code ec;
    size_t written = stream_.impl().TryWrite(std::span<const asio::const_buffer>(buffers, count), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      written = 0;
    }
    if (ec) {
      if (!abort_.load() && ec != asio::error::operation_aborted) writeFailed(ec.message());
      abortConnection();
      return;
    }
    const bool tookAll = written == offered;
    // Account for what went out.
    size_t doneMessages = 0;
    size_t doneBytes = 0;
    while (written > 0 && outHead_ < out_.size()) {
      const size_t left = out_[outHead_]->FrameSize() - outOffset_;
      if (written < left) {
        outOffset_ += written;
        written = 0;
        break;
      }
      written -= left;
      outOffset_ = 0;
      auto done = std::move(out_[outHead_++]);
      if (CountsAgainstLimits(*done)) {
        ++doneMessages;
        doneBytes += done->Size();
      }
      frameWritten(done);
    }
    if (doneMessages > 0) {
      std::lock_guard lock(outMu_);
      outQueuedCount_ -= doneMessages;
      outQueuedBytes_ -= doneBytes;
    }
    const bool resume = resumeAfterPong_;
    resumeAfterPong_ = false;
    if (resume) asio::post(strand_, [self = shared_from_this()] { self->resumeRead(); });
    if (!tookAll) {
      // The socket took less than offered: wait until it takes more.
      writeWaiting_ = true;
      writeDeadline_ = Clock::now() + options_.writeWait;
      armTimer();
      stream_.impl().WaitWritable([self = shared_from_this()](const error_code& ec) { self->onWritable(ec); });
      return;
    }
    if (resume) {
      // The rest follows after reading (which may add a pong in front).
      postFlush();
      return;
    }
  }
}

void Client::writeFailed(const std::string& reason) {
  // The frame at the head of the queue is the one that did not go out.
  const OutgoingMessage& head = *out_[outHead_];
  if (!head.IsControl()) {
    messageFailed_ = true;
    LOGF(ctx_.Logger(), "Could not send message %s to %s: %s", head.Json().c_str(), who().c_str(), reason.c_str());
  } else if (head.Opcode() == ws::Opcode::kPing) {
    LOGF(ctx_.Logger(), "Could not send ping to %s: %s", who().c_str(), reason.c_str());
  }
}

void Client::frameWritten(const OutgoingMessagePtr& frame) {
  stats::AddOutgoingBytes(frame->Size());
  if (frame->IsControl()) {
    if (frame->IsRaw()) return;
    if (frame->Opcode() == ws::Opcode::kClose) closeSent_ = true;
    if (frame->Opcode() == ws::Opcode::kPong) {
      pongWaiting_ = false;
      // Reading waited for this pong: the flush stops after this write and
      // reading resumes, so that the next ping's pong does not wait behind
      // everything else that is queued.
      if (readPaused_) resumeAfterPong_ = true;
    }
    return;
  }
  stats::CountOutgoingMessage();
  if (frame->CloseAfterSend(*this)) {
    asio::post(strand_, [self = shared_from_this()] {
      auto handler = self->GetHandler();
      if (auto* closer = dynamic_cast<SessionCloserHandler*>(handler.get())) closer->CloseSession();
      self->Close();
    });
  }
}

void Client::onWritable(const error_code& ec) {
  writeWaiting_ = false;
  if (ec || socketClosed_) {
    if (!socketClosed_) abortConnection();
    maybeFinish();
    return;
  }
  flush();
}

// ---------------------------------------------------------------------------
// Pings and deadlines: one timer, armed for the earliest of them.

void Client::armTimer() {
  if (finished_ || !timer_) return;
  auto at = nextPing_;
  if (!readDone_ && readDeadline_ < at) at = readDeadline_;
  if (writeWaiting_ && writeDeadline_ < at) at = writeDeadline_;
  if ((closeSent_ || shuttingDown_) && !socketClosed_ && closeDeadline_ < at) at = closeDeadline_;
  // A timer that fires early re-arms itself; one that would fire late is moved.
  if (timerWaiting_ && timerAt_ <= at) return;
  timerWaiting_ = true;
  timerAt_ = at;
  const uint64_t generation = ++timerGeneration_;
  timer_->expires_at(at);
  timer_->async_wait([self = shared_from_this(), generation](const error_code&) {
    if (generation != self->timerGeneration_) return;
    self->timerWaiting_ = false;
    self->onTimer();
  });
}

void Client::onTimer() {
  if (finished_) return;
  const auto now = Clock::now();
  if (writeWaiting_ && !socketClosed_ && outHead_ < out_.size() && now >= writeDeadline_) {
    writeFailed("i/o timeout");
    abortConnection();
    return;
  }
  if ((closeSent_ || shuttingDown_) && !socketClosed_ && now >= closeDeadline_) {
    readDone_ = true;
    closeSocket();
    maybeFinish();
    return;
  }
  if (!readDone_ && !socketClosed_ && now >= readDeadline_) {
    // No message and no pong within the pong wait.
    LOGF(ctx_.Logger(), "Error reading from %s: %s", who().c_str(), "i/o timeout");
    abortConnection();
    return;
  }
  if (socketClosed_) return;
  if (now >= nextPing_) {
    nextPing_ = now + options_.pingPeriod;
    if (closed_.load() == 0) {
      std::string payload = std::to_string(UnixNanos());
      if (!queueControl(ws::Opcode::kPing, std::move(payload))) return;
    }
  }
  armTimer();
}

// ---------------------------------------------------------------------------
// End of the connection

void Client::maybeFinish() {
  if (finished_ || !readDone_ || !socketClosed_ || processing_ || inNext_ < inQueue_.size() || readWaiting_ ||
      writeWaiting_ || otherWaiting_) {
    return;
  }
  if (stream_ && !drained_) {
    // A write may still be in flight inside the stream (TLS writes from a
    // buffer of its own): the stream goes only after it has completed.
    drained_ = true;
    otherWaiting_ = true;
    stream_.impl().WaitWritable([self = shared_from_this()](const error_code&) {
      self->otherWaiting_ = false;
      self->maybeFinish();
    });
    return;
  }
  finished_ = true;
  std::vector<OutgoingMessagePtr> unsent = std::move(unsent_);
  {
    std::lock_guard lock(outMu_);
    closed_.store(2, std::memory_order_release);
    for (size_t i = outHead_; i < out_.size(); ++i) {
      if (!out_[i]->IsControl()) unsent.push_back(std::move(out_[i]));
    }
    for (auto& message : incoming_) unsent.push_back(std::move(message));
    std::vector<OutgoingMessagePtr>().swap(incoming_);
    outQueuedCount_ = 0;
    outQueuedBytes_ = 0;
  }
  std::vector<OutgoingMessagePtr>().swap(out_);
  outHead_ = 0;
  std::vector<std::string>().swap(inQueue_);
  std::string().swap(pausedInput_);
  ++timerGeneration_;
  if (timer_) timer_->cancel();
  // The connection's memory is not needed any more; the Client object may
  // live on with a session that waits for a resume.
  stream_ = http::AnyStream();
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
