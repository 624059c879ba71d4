#pragma once

// Connection is the core of one WebSocket connection, for either end: the
// accepting side (server role: the peer's frames are masked, ours are not)
// and the dialing side (client role: every frame we send is masked with a
// fresh random key, the peer's frames must not be masked).
//
// It runs on the loop that owns the stream (a strand where an io_context
// runs on several threads), without a task of its own while idle:
// - Reading: it waits for the socket to become readable, reads into a
//   buffer shared by the loop's connections and decodes at once; only the
//   unfinished part of a frame stays with the connection.
// - Writing: Enqueue (any thread) appends to the connection's queue and
//   posts one flush per loop turn; the flush gathers queued frames into one
//   non-blocking write. What the socket does not take waits until it is
//   writable again.
// - One timer serves the ping period, the pong wait, the write deadline and
//   the closing handshake's deadline.
// - A pong waits at most one at a time: while one is not written, reading
//   pauses, so a peer that pings without reading is held back by its own
//   socket. Pings and pongs count against the outgoing limits.
//
// The owner (the template argument) receives what happens through plain
// member calls, all on the connection's loop:
//   bool wsText(std::string&& message);       // false: reading pauses until Unpause
//   bool wsBinary(std::string&& message);     // false: as for wsText
//   void wsPing(std::string_view payload);    // the pong is queued by the core
//   void wsPong(std::string_view payload);
//   void wsPeerClosed(uint16_t code, std::string_view reason);  // the peer's close frame (1005: none)
//   void wsReadError(std::string_view what);  // reading failed (logged by the owner)
//   void wsWriteFailed(const Message& head, std::string_view reason);
//   void wsQueueFull(size_t frames, size_t bytes);
//   void wsWritten(const Message& frame);     // every frame, after it has gone out
//   bool wsBusy();                            // still processing: the end waits (MaybeFinish)
//   void wsFinished(std::vector<MessagePtr> unsent);  // once, at the very end
//   std::shared_ptr<Owner> shared_from_this();  // keeps the owner (and so the core) alive
//   Connection<Owner>& core();                 // this core
// The core is a member of its owner and lives as long as it.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "internal/http/stream.h"
#include "internal/ws/frame.h"
#include "internal/ws/handshake.h"

namespace signaling::ws {

enum class Role : uint8_t {
  kServer,  // accepted: frames from the peer are masked, ours are not
  kClient,  // dialed: ours are masked, the peer's are not
};

// Message is one outgoing frame's payload. It is immutable, so a message
// that fans out unchanged to many connections is encoded once and shared.
class Message {
 public:
  explicit Message(std::string payload, Opcode opcode = Opcode::kText, bool raw = false)
      : payload_(std::move(payload)), opcode_(opcode), raw_(raw) {}

  static std::shared_ptr<const Message> Text(std::string payload) {
    return std::make_shared<const Message>(std::move(payload));
  }
  static std::shared_ptr<const Message> Control(Opcode opcode, std::string payload) {
    return std::make_shared<const Message>(std::move(payload), opcode);
  }
  // Bytes written as they are, without a frame (a handshake's response).
  static std::shared_ptr<const Message> Raw(std::string bytes) {
    return std::make_shared<const Message>(std::move(bytes), Opcode::kText, true);
  }

  const std::string& Payload() const { return payload_; }
  size_t Size() const { return payload_.size(); }
  ws::Opcode Opcode() const { return opcode_; }
  // Control frames and raw bytes are no messages: they are never handed
  // back by a closing connection.
  bool IsControl() const { return opcode_ >= Opcode::kClose || raw_; }
  bool IsRaw() const { return raw_; }
  // The unmasked frame's header, written into out (kMaxHeaderSize bytes);
  // its size.
  size_t EncodeHeader(uint8_t* out) const { return raw_ ? 0 : ws::EncodeHeader(out, opcode_, payload_.size()); }
  // Header and payload together, as sent unmasked.
  size_t FrameSize() const { return (raw_ ? 0 : ws::HeaderSize(payload_.size())) + payload_.size(); }

 protected:
  std::string payload_;
  ws::Opcode opcode_;
  bool raw_;
};
using MessagePtr = std::shared_ptr<const Message>;

struct ConnectionOptions {
  Role role = Role::kServer;
  size_t maxMessageSize = 65536;
  // Spare capacity behind every received message (for in-place parsing).
  size_t messageSpare = 0;
  std::chrono::nanoseconds pongWait = std::chrono::seconds(60);
  std::chrono::nanoseconds pingPeriod = std::chrono::seconds(54);
  std::chrono::nanoseconds writeWait = std::chrono::seconds(10);
  // Frames accepted but not yet written, and their payload bytes. A peer
  // that reads slower than it is sent to reaches one of these limits; the
  // connection is then closed and the queued messages are handed back.
  size_t maxQueuedOutgoing = 1024;
  size_t maxQueuedOutgoingBytes = 4 << 20;
};

enum class EnqueueResult : uint8_t {
  kQueued,
  kClosed,    // closed or closing (also after a message that closes it)
  kOverflow,  // the queue is full: the connection is being closed
};

// Unix time in nanoseconds, the payload of our pings.
int64_t UnixNanos();

namespace detail {
// The read buffer shared by the connections of one loop: a connection reads
// into it and decodes at once, so it is free again before anyone else runs.
char* ReadBuffer();
inline constexpr size_t kReadBufferSize = 64 * 1024;
// Frames gathered into one write (two buffers each: header and payload).
inline constexpr size_t kWriteBatch = 32;
// Reads per readiness before others get their turn.
inline constexpr int kReadsPerWakeUp = 4;
}  // namespace detail

template <typename Owner>
class Connection {
 public:
  using Clock = std::chrono::steady_clock;
  struct QueueSize {
    size_t frames = 0;
    size_t bytes = 0;
  };

  Connection(Owner* owner, const ConnectionOptions& options)
      : owner_(owner),
        options_(options),
        decoder_(options.role == Role::kServer ? Decoder::Role::kServer : Decoder::Role::kClient,
                 options.maxMessageSize, options.messageSpare) {}

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Attach installs the stream; its loop (a strand where the io_context
  // runs on several threads) runs everything of the connection. first, if
  // given, is written before any frame (the handshake's response). Once,
  // before Start.
  void Attach(http::AnyStream stream, boost::asio::any_io_executor strand, MessagePtr first = nullptr) {
    strand_ = std::move(strand);
    stream_ = std::move(stream);
    if (first) out_.push_back(std::move(first));
    timer_.emplace(strand_);
  }

  const boost::asio::any_io_executor& Strand() const { return strand_; }
  const ConnectionOptions& Options() const { return options_; }
  // True while neither side has started to close.
  bool IsOpen() const { return closed_.load(std::memory_order_acquire) == 0; }
  bool IsFinished() const { return closed_.load(std::memory_order_acquire) == 2; }
  // False when Start would find the connection closed already.
  bool CanStart() const { return stream_ && closed_.load() == 0; }

  // Start (on the loop) begins reading, sends the first ping and arms the
  // deadlines; a connection that cannot start is closed.
  void Start() {
    if (!CanStart()) {
      readDone_ = true;
      Close();
      closeSocket();
      MaybeFinish();
      return;
    }
    const auto now = Clock::now();
    nextPing_ = now;  // the first ping goes out at once
    readDeadline_ = now + options_.pongWait;
    armRead();
    onTimer();
  }

  // Enqueue queues one message for the writer (any thread). closeAfter:
  // the connection closes once it is written, and nothing is accepted
  // after it. On kOverflow the owner hears of it (wsQueueFull) and the
  // connection is closed without a closing handshake.
  EnqueueResult Enqueue(MessagePtr message, bool closeAfter = false) {
    bool post = false;
    QueueSize overflow;
    {
      std::lock_guard lock(outMu_);
      if (closed_.load(std::memory_order_relaxed) != 0 || closeAfterQueued_) return EnqueueResult::kClosed;
      if (outQueuedCount_ + 1 > options_.maxQueuedOutgoing ||
          outQueuedBytes_ + message->Size() > options_.maxQueuedOutgoingBytes) {
        overflow = {outQueuedCount_, outQueuedBytes_};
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
    if (message) {
      // Not queued: the queue overflowed.
      if (strand_) {
        boost::asio::post(strand_, [self = owner_->shared_from_this(), overflow] {
          self->wsQueueFull(overflow.frames, overflow.bytes);
          self->core().Abort();
        });
      }
      return EnqueueResult::kOverflow;
    }
    // Everything queued until the loop gets to the flush goes out in one write.
    if (post && strand_) boost::asio::post(strand_, [self = owner_->shared_from_this()] { self->core().flush(); });
    return EnqueueResult::kQueued;
  }

  // Close (any thread) writes what is already queued, then a close frame
  // with the code and reason, waits for the peer's close and closes the
  // socket. Only the first call acts.
  void Close(uint16_t code = kCloseNormal, std::string reason = {}) {
    {
      std::lock_guard lock(outMu_);
      if (closed_.load(std::memory_order_relaxed) != 0) return;
      closed_.store(1, std::memory_order_release);
      closeCode_ = code;
      closeReason_ = std::move(reason);
    }
    postFlush();
  }

  // Abort (on the loop) closes the socket without a closing handshake.
  void Abort() {
    abort_.store(true);
    {
      std::lock_guard lock(outMu_);
      if (closed_.load(std::memory_order_relaxed) == 0) closed_.store(1, std::memory_order_release);
    }
    readDone_ = true;
    closeSocket();
    MaybeFinish();
  }

  // ResumeRead (on the loop) reads on once nothing holds reading back (the
  // owner's pause, a pong that waits).
  void ResumeRead() {
    if (!readPaused_ || pongWaiting_ || ownerPaused_) return;
    readPaused_ = false;
    if (!pausedInput_.empty()) {
      std::string input = std::move(pausedInput_);
      pausedInput_ = std::string();
      if (!decode(input)) return;
    }
    armRead();
  }
  // Unpause (on the loop) lifts the owner's pause (wsText or wsBinary
  // returned false) and reads on.
  void Unpause() {
    ownerPaused_ = false;
    ResumeRead();
  }

  // MaybeFinish (on the loop) ends the connection once reading, writing
  // and the owner's processing are all done.
  void MaybeFinish() {
    if (finished_ || !readDone_ || !socketClosed_ || owner_->wsBusy() || readWaiting_ || writeWaiting_ ||
        otherWaiting_) {
      return;
    }
    if (stream_ && !drained_) {
      // A write may still be in flight inside the stream (TLS writes from a
      // buffer of its own): the stream goes only after it has completed.
      drained_ = true;
      otherWaiting_ = true;
      stream_.impl().WaitWritable([self = owner_->shared_from_this()](const boost::system::error_code&) {
        auto& core = self->core();
        core.otherWaiting_ = false;
        core.MaybeFinish();
      });
      return;
    }
    finished_ = true;
    std::vector<MessagePtr> unsent = std::move(unsent_);
    {
      std::lock_guard lock(outMu_);
      closed_.store(2, std::memory_order_release);
      for (size_t i = outHead_; i < out_.size(); ++i) {
        if (!out_[i]->IsControl()) unsent.push_back(std::move(out_[i]));
      }
      for (auto& message : incoming_) unsent.push_back(std::move(message));
      std::vector<MessagePtr>().swap(incoming_);
      outQueuedCount_ = 0;
      outQueuedBytes_ = 0;
    }
    std::vector<MessagePtr>().swap(out_);
    outHead_ = 0;
    std::string().swap(pausedInput_);
    wire_.reset();
    ++timerGeneration_;
    if (timer_) timer_->cancel();
    // The connection's memory is not needed any more; the owner may live on.
    stream_ = http::AnyStream();
    owner_->wsFinished(std::move(unsent));
  }

  // Frames accepted and not yet written (messages and control frames) and
  // their payload bytes.
  QueueSize Queued() const {
    std::lock_guard lock(outMu_);
    return {outQueuedCount_, outQueuedBytes_};
  }
  // True once our close frame has been written.
  bool CloseSent() const { return closeSent_; }

 private:
  // Messages, pings and pongs count against the outgoing limits; raw bytes
  // and the final close frame do not.
  static bool countsAgainstLimits(const Message& frame) {
    return !frame.IsRaw() && frame.Opcode() != Opcode::kClose;
  }
  bool masked() const { return options_.role == Role::kClient; }
  // Bytes of a frame on the wire.
  size_t wireSize(const Message& frame) const {
    if (frame.IsRaw()) return frame.Size();
    return HeaderSize(frame.Size(), masked()) + frame.Size();
  }
  // The first queued frame none of whose bytes have been handed to the
  // socket (for the client role: not encoded yet).
  size_t firstUnstarted() const {
    return std::min(out_.size(), std::max(outHead_ + (outOffset_ > 0 ? 1 : 0), encodedEnd_));
  }

  void postFlush() {
    {
      std::lock_guard lock(outMu_);
      if (flushPosted_) return;
      flushPosted_ = true;
    }
    if (strand_) boost::asio::post(strand_, [self = owner_->shared_from_this()] { self->core().flush(); });
  }

  void closeSocket() {
    if (socketClosed_) return;
    socketClosed_ = true;
    if (stream_) stream_.impl().Close();
  }

  void shutdownSocket() {
    // After the closing handshake: end TLS properly where there is TLS, then
    // close. A peer that does not take part is cut off at the close deadline.
    readDone_ = true;
    if (socketClosed_ || shuttingDown_ || !stream_) {
      MaybeFinish();
      return;
    }
    shuttingDown_ = true;
    closeDeadline_ = Clock::now() + options_.writeWait;
    armTimer();
    otherWaiting_ = true;
    // The close frame may still be on its way out of the stream's buffer.
    stream_.impl().WaitWritable([self = owner_->shared_from_this()](const boost::system::error_code& ec) {
      auto& core = self->core();
      if (ec || core.socketClosed_) {
        core.otherWaiting_ = false;
        core.closeSocket();
        core.MaybeFinish();
        return;
      }
      core.stream_.impl().AsyncShutdown([self](const boost::system::error_code&) {
        auto& core = self->core();
        core.otherWaiting_ = false;
        core.closeSocket();
        core.MaybeFinish();
      });
    });
  }

  // Reading

  void armRead() {
    if (readWaiting_ || readPaused_ || readDone_ || socketClosed_) return;
    readWaiting_ = true;
    stream_.impl().WaitReadable([self = owner_->shared_from_this()](const boost::system::error_code& ec) {
      auto& core = self->core();
      core.readWaiting_ = false;
      core.onReadable(ec);
    });
  }

  void onReadable(const boost::system::error_code& waitError) {
    namespace asio = boost::asio;
    if (readDone_ || socketClosed_) {
      MaybeFinish();
      return;
    }
    if (waitError) {
      owner_->wsReadError(waitError.message());
      readEnded();
      return;
    }
    char* buffer = detail::ReadBuffer();
    for (int i = 0; i < detail::kReadsPerWakeUp; ++i) {
      boost::system::error_code ec;
      const size_t n = stream_.impl().TryRead(asio::buffer(buffer, detail::kReadBufferSize), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec) {
        if (ec != asio::error::eof && !(closed_.load() != 0 && ec == asio::error::connection_reset)) {
          owner_->wsReadError(ec.message());
        }
        readEnded();
        return;
      }
      readDeadline_ = Clock::now() + options_.pongWait;
      if (!decode(std::string_view(buffer, n))) return;
      if (n < detail::kReadBufferSize) break;
    }
    armRead();
  }

  // decode hands what data holds to the owner; false: reading stops or
  // pauses (the rest of data is kept for ResumeRead).
  bool decode(std::string_view data) {
    size_t consumed = 0;
    auto pause = [&] {
      readPaused_ = true;
      pausedInput_.assign(data.substr(consumed));
      return false;
    };
    for (;;) {
      const auto ev = decoder_.Next(data, consumed);
      using Kind = Decoder::Event::Kind;
      switch (ev.kind) {
        case Kind::kNeedMore:
          return true;
        case Kind::kText: {
          std::string message = decoder_.TakeMessage();
          // Once closing, what still arrives is not processed.
          if (closed_.load() != 0) break;
          if (!owner_->wsText(std::move(message))) {
            // Back-pressure: read on once the owner has taken a message.
            ownerPaused_ = true;
            return pause();
          }
          break;
        }
        case Kind::kBinary:
          if (!owner_->wsBinary(decoder_.TakeMessage())) {
            ownerPaused_ = true;
            return pause();
          }
          break;
        case Kind::kPing:
          owner_->wsPing(decoder_.payload());
          if (!queueControl(Opcode::kPong, std::string(decoder_.payload()))) return false;
          // The socket does not take the pong now: read on once it has
          // gone out, so that a peer that pings without reading is held
          // back by its socket instead of queueing pongs here.
          if (pongWaiting_) return pause();
          break;
        case Kind::kPong:
          owner_->wsPong(decoder_.payload());
          break;
        case Kind::kClose:
          if (closeSent_) {
            // The answer to our close: done.
            owner_->wsPeerClosed(ev.closeCode, decoder_.payload());
            shutdownSocket();
            return false;
          }
          owner_->wsPeerClosed(ev.closeCode, decoder_.payload());
          failAndClose(ev.closeCode == kCloseNoStatus ? kCloseNormal : ev.closeCode);
          return false;
        case Kind::kError:
          owner_->wsReadError(std::string("websocket: ") + ev.text);
          failAndClose(ev.closeCode);
          return false;
      }
    }
  }

  void readEnded() {
    readDone_ = true;
    // Write what is queued, then the close frame.
    Close();
    flush();
    MaybeFinish();
  }

  void failAndClose(uint16_t code) {
    // The peer closed, or broke the protocol: what is not being written yet
    // is handed back, then our close frame goes out and the socket closes.
    readDone_ = true;
    {
      std::lock_guard lock(outMu_);
      if (closed_.load(std::memory_order_relaxed) == 0) closed_.store(1, std::memory_order_release);
      for (auto& m : incoming_) out_.push_back(std::move(m));
      incoming_.clear();
    }
    const size_t keep = firstUnstarted();
    size_t droppedControl = 0;
    size_t droppedControlBytes = 0;
    for (size_t i = keep; i < out_.size(); ++i) {
      if (!out_[i]->IsControl()) {
        unsent_.push_back(std::move(out_[i]));
      } else if (countsAgainstLimits(*out_[i])) {
        if (out_[i]->Opcode() == Opcode::kPong) pongWaiting_ = false;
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
      out_.push_back(Message::Control(Opcode::kClose, ClosePayload(code)));
    }
    flush();
    MaybeFinish();
  }

  // Writing

  // queueControl puts a ping or pong before the messages that have not
  // started; false when the connection was closed on the way (queue full,
  // write failed).
  bool queueControl(Opcode opcode, std::string payload) {
    if (closeQueued_ || socketClosed_) return true;
    // Between messages, never inside a frame that is partly written; after
    // the control frames already waiting, in their order. At most one ping
    // of ours and one pong wait there, so this look is short.
    size_t at = firstUnstarted();
    for (; at < out_.size() && out_[at]->IsControl(); ++at) {
      const Message& waiting = *out_[at];
      if (waiting.IsRaw() || waiting.Opcode() != opcode) continue;
      // A ping of ours still waits: the pong wait covers it already.
      if (opcode == Opcode::kPing) return true;
      // A pong not written yet answers the latest ping instead. (Reading
      // pauses while a pong waits, so this is a safety net only.)
      {
        std::lock_guard lock(outMu_);
        outQueuedBytes_ = outQueuedBytes_ - waiting.Size() + payload.size();
      }
      out_[at] = Message::Control(opcode, std::move(payload));
      return true;
    }
    // Control frames count against the outgoing limits like messages.
    bool full = false;
    size_t count = 0;
    size_t bytes = 0;
    {
      std::lock_guard lock(outMu_);
      if (outQueuedCount_ + 1 > options_.maxQueuedOutgoing ||
          outQueuedBytes_ + payload.size() > options_.maxQueuedOutgoingBytes) {
        full = true;
        count = outQueuedCount_;
        bytes = outQueuedBytes_;
      } else {
        ++outQueuedCount_;
        outQueuedBytes_ += payload.size();
      }
    }
    if (full) {
      owner_->wsQueueFull(count, bytes);
      Abort();
      return false;
    }
    out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(at), Message::Control(opcode, std::move(payload)));
    if (opcode == Opcode::kPong) {
      pongWaiting_ = true;
      if (!writeWaiting_) {
        // Answered at once while the socket takes it, so that only a peer
        // that does not read has reading wait for its pong.
        flush();
        return !socketClosed_;
      }
    }
    // Written with whatever else is queued in this turn of the loop (the
    // first ping goes out with the first message).
    postFlush();
    return true;
  }

  // gather describes up to kWriteBatch unwritten frames in buffers (kept
  // per thread: the write takes them at once); the number of buffers and
  // the bytes offered.
  std::pair<size_t, size_t> gather(boost::asio::const_buffer* buffers) {
    namespace asio = boost::asio;
    thread_local uint8_t headers[detail::kWriteBatch][kMaxHeaderSize];
    size_t count = 0;
    size_t offered = 0;
    if (masked()) {
      // Client role: frames are encoded once, each with its own random key,
      // and written from wire_, so a partly written frame keeps its key.
      if (!wire_) wire_ = std::make_unique<Wire>();
      std::string& wire = wire_->bytes;
      if (wire_->done == wire.size()) {
        if (wire.capacity() > detail::kReadBufferSize) std::string().swap(wire);
        wire.clear();
        wire_->done = 0;
        size_t i = std::max(outHead_, encodedEnd_);
        for (size_t frames = 0; i < out_.size() && frames < detail::kWriteBatch; ++i, ++frames) {
          const Message& frame = *out_[i];
          if (frame.IsRaw()) {
            wire += frame.Payload();
            continue;
          }
          const auto key = MaskKey();
          uint8_t header[kMaxHeaderSize];
          const size_t headerSize = ws::EncodeHeader(header, frame.Opcode(), frame.Size(), key.data());
          wire.append(reinterpret_cast<const char*>(header), headerSize);
          const size_t at = wire.size();
          wire += frame.Payload();
          Mask(wire.data() + at, frame.Size(), key.data());
        }
        encodedEnd_ = i;
      }
      buffers[count++] = asio::const_buffer(wire.data() + wire_->done, wire.size() - wire_->done);
      return {count, wire.size() - wire_->done};
    }
    // Server role: header and shared payload of each frame side by side;
    // the headers are encoded again for each attempt, so only the offset
    // into the first frame is kept.
    size_t frames = 0;
    for (size_t i = outHead_; i < out_.size() && frames < detail::kWriteBatch; ++i, ++frames) {
      const Message& frame = *out_[i];
      const size_t headerSize = frame.EncodeHeader(headers[frames]);
      asio::const_buffer header(headers[frames], headerSize);
      asio::const_buffer payload(frame.Payload().data(), frame.Size());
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
    return {count, offered};
  }

  void flush() {
    namespace asio = boost::asio;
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
          std::vector<MessagePtr>().swap(out_);
        } else {
          out_.clear();
        }
        outHead_ = 0;
        encodedEnd_ = 0;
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
        uint16_t code;
        std::string reason;
        {
          // Nothing may slip in after the close frame.
          std::lock_guard lock(outMu_);
          if (!incoming_.empty()) {
            out_.swap(incoming_);
            continue;
          }
          code = closeCode_;
          reason = closeReason_;
        }
        closeQueued_ = true;
        out_.push_back(Message::Control(Opcode::kClose, ClosePayload(messageFailed_ ? kCloseInternalError : code,
                                                                      messageFailed_ ? std::string() : reason)));
      }

      thread_local asio::const_buffer buffers[2 * detail::kWriteBatch];
      const auto [count, offered] = gather(buffers);
      boost::system::error_code ec;
      size_t written = stream_.impl().TryWrite(std::span<const asio::const_buffer>(buffers, count), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec = {};
        written = 0;
      }
      if (ec) {
        if (!abort_.load() && ec != asio::error::operation_aborted) writeFailed(ec.message());
        Abort();
        return;
      }
      const bool tookAll = written == offered;
      if (masked()) wire_->done += written;
      // Account for what went out.
      size_t doneFrames = 0;
      size_t doneBytes = 0;
      while (written > 0 && outHead_ < out_.size()) {
        const size_t left = wireSize(*out_[outHead_]) - outOffset_;
        if (written < left) {
          outOffset_ += written;
          written = 0;
          break;
        }
        written -= left;
        outOffset_ = 0;
        auto done = std::move(out_[outHead_++]);
        if (countsAgainstLimits(*done)) {
          ++doneFrames;
          doneBytes += done->Size();
        }
        frameWritten(*done);
      }
      if (doneFrames > 0) {
        std::lock_guard lock(outMu_);
        outQueuedCount_ -= doneFrames;
        outQueuedBytes_ -= doneBytes;
      }
      const bool resume = resumeAfterPong_;
      resumeAfterPong_ = false;
      if (resume) boost::asio::post(strand_, [self = owner_->shared_from_this()] { self->core().ResumeRead(); });
      if (!tookAll) {
        // The socket took less than offered: wait until it takes more.
        writeWaiting_ = true;
        writeDeadline_ = Clock::now() + options_.writeWait;
        armTimer();
        stream_.impl().WaitWritable([self = owner_->shared_from_this()](const boost::system::error_code& ec) {
          self->core().onWritable(ec);
        });
        return;
      }
      if (resume) {
        // The rest follows after reading (which may add a pong in front).
        postFlush();
        return;
      }
    }
  }

  void writeFailed(std::string_view reason) {
    // The frame at the head of the queue is the one that did not go out.
    const Message& head = *out_[outHead_];
    if (!head.IsControl()) messageFailed_ = true;
    owner_->wsWriteFailed(head, reason);
  }

  void frameWritten(const Message& frame) {
    if (!frame.IsRaw()) {
      if (frame.Opcode() == Opcode::kClose) closeSent_ = true;
      if (frame.Opcode() == Opcode::kPong) {
        pongWaiting_ = false;
        // Reading waited for this pong: the flush stops after this write
        // and reading resumes, so that the next ping's pong does not wait
        // behind everything else that is queued.
        if (readPaused_) resumeAfterPong_ = true;
      }
    }
    owner_->wsWritten(frame);
  }

  void onWritable(const boost::system::error_code& ec) {
    writeWaiting_ = false;
    if (ec || socketClosed_) {
      if (!socketClosed_) Abort();
      MaybeFinish();
      return;
    }
    flush();
  }

  // Pings and deadlines: one timer, armed for the earliest of them.

  void armTimer() {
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
    timer_->async_wait([self = owner_->shared_from_this(), generation](const boost::system::error_code&) {
      auto& core = self->core();
      if (generation != core.timerGeneration_) return;
      core.timerWaiting_ = false;
      core.onTimer();
    });
  }

  void onTimer() {
    if (finished_) return;
    const auto now = Clock::now();
    if (writeWaiting_ && !socketClosed_ && outHead_ < out_.size() && now >= writeDeadline_) {
      writeFailed("i/o timeout");
      Abort();
      return;
    }
    if ((closeSent_ || shuttingDown_) && !socketClosed_ && now >= closeDeadline_) {
      readDone_ = true;
      closeSocket();
      MaybeFinish();
      return;
    }
    if (!readDone_ && !socketClosed_ && now >= readDeadline_) {
      // No message and no pong within the pong wait.
      owner_->wsReadError("i/o timeout");
      Abort();
      return;
    }
    if (socketClosed_) return;
    if (now >= nextPing_) {
      nextPing_ = now + options_.pingPeriod;
      if (closed_.load() == 0) {
        if (!queueControl(Opcode::kPing, std::to_string(UnixNanos()))) return;
      }
    }
    armTimer();
  }

  Owner* const owner_;
  const ConnectionOptions options_;
  boost::asio::any_io_executor strand_;
  http::AnyStream stream_;

  // closed_: 0 open, 1 closing (Close called or read side ended), 2 fully
  // closed. Changed under outMu_ so that queueing and closing do not race.
  std::atomic<int> closed_{0};

  // Frames accepted by Enqueue (from any thread), taken by flush.
  mutable std::mutex outMu_;
  std::vector<MessagePtr> incoming_;
  size_t outQueuedCount_ = 0;  // accepted and not yet written (pings and pongs too)
  size_t outQueuedBytes_ = 0;
  uint16_t closeCode_ = kCloseNormal;
  std::string closeReason_;
  bool closeAfterQueued_ = false;
  bool flushPosted_ = false;
  std::atomic<bool> abort_{false};

  // Loop-only state.
  Decoder decoder_;
  std::string pausedInput_;  // read but not decoded while reading pauses
  // Frames to write: out_[outHead_] is the first unwritten one, of which
  // outOffset_ bytes (header included) are written already.
  std::vector<MessagePtr> out_;
  size_t outHead_ = 0;
  size_t outOffset_ = 0;
  // Client role: out_[.., encodedEnd_) are encoded into wire_, of which
  // wireDone_ bytes are written. (Kept apart: the server role, which has
  // many connections, never needs it.)
  struct Wire {
    std::string bytes;
    size_t done = 0;
  };
  std::unique_ptr<Wire> wire_;
  size_t encodedEnd_ = 0;
  std::vector<MessagePtr> unsent_;  // dropped from the queue by a close
  std::optional<boost::asio::steady_timer> timer_;
  uint64_t timerGeneration_ = 0;
  Clock::time_point timerAt_{};
  Clock::time_point nextPing_{};
  Clock::time_point readDeadline_{};
  Clock::time_point writeDeadline_{};
  Clock::time_point closeDeadline_{};
  bool timerWaiting_ = false;
  bool readWaiting_ = false;
  bool readPaused_ = false;
  bool ownerPaused_ = false;      // wsText asked to pause
  bool pongWaiting_ = false;      // a pong is queued and not written: reading waits for it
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
  bool finished_ = false;
};

}  // namespace signaling::ws
