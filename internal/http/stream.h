#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

namespace signaling::http {

namespace asio = boost::asio;

using ReadWriteHandler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
using ShutdownHandler = asio::any_completion_handler<void(boost::system::error_code)>;

// StreamImpl hides the concrete transport (TCP or Unix-domain socket, each
// with or without TLS) behind one interface, so that the HTTP server and the
// WebSocket code are compiled once for all of them.
class StreamImpl {
 public:
  static constexpr size_t kMaxBuffers = 16;
  StreamImpl();
  virtual ~StreamImpl();
  virtual asio::any_io_executor GetExecutor() = 0;
  virtual void ReadSome(asio::mutable_buffer buffer, ReadWriteHandler handler) = 0;
  // StartWrite keeps a copy of the buffer descriptors in the stream and
  // starts one write over them. Only one write is in flight per stream, and
  // the socket reads the descriptors again whenever it resumes a write that
  // could not finish at once, so they must not live on the caller's stack.
  template <typename ConstBufferSequence>
  void StartWrite(const ConstBufferSequence& buffers, ReadWriteHandler handler) {
    // Allocated on the first write: a WebSocket connection never uses them.
    if (!writeBuffers_) writeBuffers_ = std::make_unique<std::array<asio::const_buffer, kMaxBuffers>>();
    writeCount_ = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && writeCount_ < kMaxBuffers; ++it) {
      asio::const_buffer b(*it);
      if (b.size() > 0) (*writeBuffers_)[writeCount_++] = b;
    }
    WriteSome(std::move(handler));
  }

  // Readiness interface, for connections that read into a buffer shared by
  // all connections of their loop and write many frames in one call.
  // TryRead and TryWrite never block: they return the bytes moved, or set
  // ec (would_block when nothing can be done now, eof at the end of the
  // stream). WaitReadable and WaitWritable complete when TryRead or TryWrite
  // can make progress, or with an error (operation_aborted after Close).
  // Plain sockets use their own readiness; the defaults (TLS) run over
  // ReadSome and StartWrite with buffers that the stream allocates on first
  // use. At most one wait of each kind is pending.
  virtual void WaitReadable(ShutdownHandler handler);
  virtual size_t TryRead(asio::mutable_buffer buffer, boost::system::error_code& ec);
  virtual void WaitWritable(ShutdownHandler handler);
  virtual size_t TryWrite(std::span<const asio::const_buffer> buffers, boost::system::error_code& ec);

  // Shutdown ends TLS (close_notify) where there is TLS, then shuts the
  // socket down for sending.
  virtual void AsyncShutdown(ShutdownHandler handler) = 0;
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  virtual bool IsTls() const = 0;
  // Remote address as "ip:port" ("[ip]:port" for IPv6); "@" for Unix sockets.
  virtual std::string RemoteAddress() const = 0;

 protected:
  // Writes some of writeBuffers_[0, writeCount_).
  virtual void WriteSome(ReadWriteHandler handler) = 0;
  std::span<const asio::const_buffer> writeBuffers() const { return {writeBuffers_->data(), writeCount_}; }
  std::unique_ptr<std::array<asio::const_buffer, kMaxBuffers>> writeBuffers_;
  size_t writeCount_ = 0;

 private:
  struct Buffered;
  void writeBuffered();
  std::unique_ptr<Buffered> buffered_;  // state of the default readiness interface
};

// AnyStream is a movable AsyncStream over a StreamImpl, usable with Beast's
// HTTP functions and websocket::stream.
class AnyStream {
 public:
  using executor_type = asio::any_io_executor;

  AnyStream() = default;
  explicit AnyStream(std::unique_ptr<StreamImpl> impl) : impl_(std::move(impl)) {}

  executor_type get_executor() { return impl_->GetExecutor(); }
  StreamImpl& impl() { return *impl_; }
  const StreamImpl& impl() const { return *impl_; }
  explicit operator bool() const { return impl_ != nullptr; }

  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [impl = impl_.get()](auto handler, const MutableBufferSequence& bufs) {
          asio::mutable_buffer first;
          for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
            asio::mutable_buffer b(*it);
            if (b.size() > 0) {
              first = b;
              break;
            }
          }
          impl->ReadSome(first, ReadWriteHandler(std::move(handler)));
        },
        token, buffers);
  }

  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [impl = impl_.get()](auto handler, const ConstBufferSequence& bufs) {
          impl->StartWrite(bufs, ReadWriteHandler(std::move(handler)));
        },
        token, buffers);
  }

 private:
  std::unique_ptr<StreamImpl> impl_;
};

}  // namespace signaling::http

#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>

namespace signaling::http {

// peer, when the caller knows it (an accepting listener does), spares
// asking the socket for its remote address.
std::unique_ptr<StreamImpl> MakeTcpStream(asio::ip::tcp::socket socket,
                                          std::optional<asio::ip::tcp::endpoint> peer = std::nullopt);
std::unique_ptr<StreamImpl> MakeUnixStream(asio::local::stream_protocol::socket socket);
// The TLS streams keep a reference to the context, which must outlive them
// (hold it in a shared_ptr as the listeners do).
std::unique_ptr<StreamImpl> MakeTlsStream(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> context,
                                          std::optional<asio::ip::tcp::endpoint> peer = std::nullopt);
std::unique_ptr<StreamImpl> MakeTlsStream(asio::local::stream_protocol::socket socket,
                                          std::shared_ptr<asio::ssl::context> context);

// TLS handshake on a stream made by MakeTlsStream; completes at once for
// plain streams. For clients, serverName (when set) is sent as SNI.
void AsyncHandshake(StreamImpl& stream, bool server, const std::string& serverName, ShutdownHandler handler);

}  // namespace signaling::http
