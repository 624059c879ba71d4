/*
 * Implements the transports behind StreamImpl: one template for plain sockets and one for TLS,
 * built by the Make functions. Plain streams answer TryRead and TryWrite straight from a
 * non-blocking socket. TLS streams inherit the defaults, in which WaitReadable starts a read into
 * a Buffered block that TryRead later drains, and TryWrite copies the data and sends it in the
 * background. The handlers of these defaults hold a raw pointer to the stream, so the stream must
 * outlive its pending operations.
 */
#include "internal/http/stream.h"

#include <cstring>

#include <optional>
#include <span>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <openssl/ssl.h>

namespace signaling::http {

namespace {

using boost::system::error_code;

std::string EndpointText(const asio::ip::tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

std::string RemoteOf(const asio::ip::tcp::socket& socket, const std::optional<asio::ip::tcp::endpoint>& peer) {
  if (peer) return EndpointText(*peer);
  error_code ec;
  auto ep = socket.remote_endpoint(ec);
  return ec ? std::string() : EndpointText(ep);
}

std::string RemoteOf(const asio::local::stream_protocol::socket&, const std::optional<asio::ip::tcp::endpoint>&) {
  return "@";
}

template <typename Socket>
class PlainStream final : public StreamImpl {
 public:
  // remote_ is computed from socket_, not from the parameter, which has been moved from by then.
  // This relies on socket_ being declared before remote_.
  PlainStream(Socket socket, const std::optional<asio::ip::tcp::endpoint>& peer)
      : socket_(std::move(socket)), remote_(RemoteOf(socket_, peer)) {
    // Non-blocking from the start: one switch serves both the reads and
    // writes tried here and the asynchronous operations.
    nonBlocking();
  }

  asio::any_io_executor GetExecutor() override { return socket_.get_executor(); }
  void ReadSome(asio::mutable_buffer buffer, ReadWriteHandler handler) override {
    socket_.async_read_some(buffer, std::move(handler));
  }
  void WriteSome(ReadWriteHandler handler) override {
    // The span refers to the stream's own descriptors, which stay put
    // until the write completes.
    socket_.async_write_some(writeBuffers(), std::move(handler));
  }
  void AsyncShutdown(ShutdownHandler handler) override {
    error_code ec;
    socket_.shutdown(asio::socket_base::shutdown_send, ec);
    asio::post(socket_.get_executor(), [h = std::move(handler)]() mutable { std::move(h)(error_code()); });
  }
  void Close() override {
    error_code ec;
    // Both errors are dropped, so closing a closed stream is harmless. Closing the socket makes
    // its pending operations complete with operation_aborted.
    socket_.shutdown(asio::socket_base::shutdown_both, ec);
    socket_.close(ec);
  }
  void WaitReadable(ShutdownHandler handler) override {
    socket_.async_wait(Socket::wait_read, std::move(handler));
  }
  size_t TryRead(asio::mutable_buffer buffer, error_code& ec) override {
    // The comma expression stores the error in ec and returns 0. Without non-blocking mode the
    // read could stall the whole thread, so it is refused.
    if (!nonBlocking()) return ec = asio::error::bad_descriptor, 0;
    return socket_.read_some(buffer, ec);
  }
  void WaitWritable(ShutdownHandler handler) override {
    socket_.async_wait(Socket::wait_write, std::move(handler));
  }
  size_t TryWrite(std::span<const asio::const_buffer> buffers, error_code& ec) override {
    if (!nonBlocking()) return ec = asio::error::bad_descriptor, 0;
    return socket_.write_some(buffers, ec);
  }
  bool IsOpen() const override { return socket_.is_open(); }
  bool IsTls() const override { return false; }
  std::string RemoteAddress() const override { return remote_; }

 private:
  bool nonBlocking() {
    if (nonBlocking_) return true;
    error_code ec;
    socket_.non_blocking(true, ec);
    nonBlocking_ = !ec;
    return nonBlocking_;
  }

  Socket socket_;
  std::string remote_;
  bool nonBlocking_ = false;
};

template <typename Socket>
class TlsStream final : public StreamImpl {
 public:
  // The address is read before the socket is moved into stream_, which the order of the members
  // ensures. context_ comes first because stream_ is built from it.
  TlsStream(Socket socket, std::shared_ptr<asio::ssl::context> context,
            const std::optional<asio::ip::tcp::endpoint>& peer)
      : context_(std::move(context)), remote_(RemoteOf(socket, peer)), stream_(std::move(socket), *context_) {}

  asio::any_io_executor GetExecutor() override { return stream_.get_executor(); }
  void ReadSome(asio::mutable_buffer buffer, ReadWriteHandler handler) override {
    stream_.async_read_some(buffer, std::move(handler));
  }
  void WriteSome(ReadWriteHandler handler) override {
    // The span refers to the stream's own descriptors, which stay put
    // until the write completes.
    stream_.async_write_some(writeBuffers(), std::move(handler));
  }
  void AsyncShutdown(ShutdownHandler handler) override {
    // The TLS result is ignored, since a peer that has already dropped the connection makes it
    // fail. The socket is shut down for sending either way, and the handler gets success.
    stream_.async_shutdown([this, h = std::move(handler)](error_code) mutable {
      error_code ec;
      stream_.lowest_layer().shutdown(asio::socket_base::shutdown_send, ec);
      std::move(h)(error_code());
    });
  }
  void Close() override {
    error_code ec;
    stream_.lowest_layer().shutdown(asio::socket_base::shutdown_both, ec);
    stream_.lowest_layer().close(ec);
  }
  bool IsOpen() const override { return stream_.lowest_layer().is_open(); }
  bool IsTls() const override { return true; }
  std::string RemoteAddress() const override { return remote_; }

  void Handshake(bool server, const std::string& serverName, ShutdownHandler handler) {
    // The name must be set before the handshake starts, because it travels in the client's first
    // message.
    if (!server && !serverName.empty()) {
      SSL_set_tlsext_host_name(stream_.native_handle(), serverName.c_str());
    }
    stream_.async_handshake(server ? asio::ssl::stream_base::server : asio::ssl::stream_base::client,
                            std::move(handler));
  }

 private:
  std::shared_ptr<asio::ssl::context> context_;
  std::string remote_;
  asio::ssl::stream<Socket> stream_;
};

}  // namespace

// Default readiness interface over ReadSome/StartWrite: reads go into a
// buffer of the stream, writes are copied into one and written from there.
struct StreamImpl::Buffered {
  std::string in;
  size_t inPos = 0;
  // Kept for good once set: TryRead reports it after the buffered bytes, and no further read is
  // started.
  error_code readError;
  std::string out;
  size_t outPos = 0;
  // True from an accepted TryWrite until its last byte is written or the write fails. Meanwhile
  // out must not change, because the socket operation points into it.
  bool writing = false;
  error_code writeError;
  std::optional<ShutdownHandler> writable;
};

StreamImpl::StreamImpl() = default;
// Defined here rather than in the header because destroying buffered_ needs the complete type
// Buffered.
StreamImpl::~StreamImpl() = default;

void StreamImpl::WaitReadable(ShutdownHandler handler) {
  if (!buffered_) buffered_ = std::make_unique<Buffered>();
  auto& b = *buffered_;
  // Unread bytes or a stored error count as readable, so no new read is started that would
  // overwrite the bytes.
  if (b.inPos < b.in.size() || b.readError) {
    asio::post(GetExecutor(), [h = std::move(handler)]() mutable { std::move(h)(error_code()); });
    return;
  }
  b.in.resize(16384);
  b.inPos = 0;
  ReadSome(asio::buffer(b.in), ReadWriteHandler([this, h = std::move(handler)](error_code ec, size_t n) mutable {
             auto& b = *buffered_;
             b.in.resize(n);
             if (ec) b.readError = ec;
             // An error other than operation_aborted is reported as readiness, and the following
             // TryRead returns it through ec.
             std::move(h)(ec == asio::error::operation_aborted ? ec : error_code());
           }));
}

// Starts no read itself: after would_block the caller has to use WaitReadable. With 10000 bytes
// buffered and a 4096-byte buffer, the calls return 4096, 4096 and 1808, then would_block or the
// stored error.
size_t StreamImpl::TryRead(asio::mutable_buffer buffer, error_code& ec) {
  ec = {};
  if (!buffered_) return ec = asio::error::would_block, 0;
  auto& b = *buffered_;
  if (b.inPos < b.in.size()) {
    const size_t n = std::min(buffer.size(), b.in.size() - b.inPos);
    std::memcpy(buffer.data(), b.in.data() + b.inPos, n);
    b.inPos += n;
    return n;
  }
  if (b.readError) return ec = b.readError, 0;
  return ec = asio::error::would_block, 0;
}

void StreamImpl::WaitWritable(ShutdownHandler handler) {
  if (!buffered_) buffered_ = std::make_unique<Buffered>();
  auto& b = *buffered_;
  if (!b.writing) {
    asio::post(GetExecutor(), [h = std::move(handler)]() mutable { std::move(h)(error_code()); });
    return;
  }
  b.writable.emplace(std::move(handler));
}

// Accepts the whole input or nothing. The size returned is that of the copy, before the bytes are
// sent, so a failed send shows up in ec of a later TryWrite.
size_t StreamImpl::TryWrite(std::span<const asio::const_buffer> buffers, error_code& ec) {
  ec = {};
  if (!buffered_) buffered_ = std::make_unique<Buffered>();
  auto& b = *buffered_;
  if (b.writeError) return ec = b.writeError, 0;
  if (b.writing) return ec = asio::error::would_block, 0;
  b.out.clear();
  b.outPos = 0;
  // The copy lets the caller reuse its buffers on return. It also lifts the kMaxBuffers limit,
  // since StartWrite gets one joined buffer.
  for (const auto& buffer : buffers) b.out.append(static_cast<const char*>(buffer.data()), buffer.size());
  if (b.out.empty()) return 0;
  b.writing = true;
  writeBuffered();
  return b.out.size();
}

// Sends out from outPos on and repeats after a short write. If 100 bytes are queued and 60 go out,
// outPos becomes 60 and the next write covers the remaining 40.
void StreamImpl::writeBuffered() {
  auto& b = *buffered_;
  StartWrite(asio::buffer(b.out.data() + b.outPos, b.out.size() - b.outPos),
             ReadWriteHandler([this](error_code ec, size_t n) {
               auto& b = *buffered_;
               b.outPos += n;
               if (!ec && b.outPos < b.out.size()) {
                 writeBuffered();
                 return;
               }
               b.writing = false;
               if (ec) b.writeError = ec;
               if (b.out.capacity() > 65536) std::string().swap(b.out);
               if (b.writable) {
                 // The slot is emptied before the call, because the handler may itself call
                 // TryWrite and WaitWritable, which need writing to be false and the slot to be
                 // free.
                 auto h = std::move(*b.writable);
                 b.writable.reset();
                 std::move(h)(ec == asio::error::operation_aborted ? ec : error_code());
               }
             }));
}

std::unique_ptr<StreamImpl> MakeTcpStream(asio::ip::tcp::socket socket, std::optional<asio::ip::tcp::endpoint> peer) {
  error_code ec;
  // Small frames go out at once instead of waiting for earlier data to be acknowledged. A failure
  // to set the option is ignored.
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  return std::make_unique<PlainStream<asio::ip::tcp::socket>>(std::move(socket), peer);
}

std::unique_ptr<StreamImpl> MakeUnixStream(asio::local::stream_protocol::socket socket) {
  return std::make_unique<PlainStream<asio::local::stream_protocol::socket>>(std::move(socket), std::nullopt);
}

std::unique_ptr<StreamImpl> MakeTlsStream(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> context,
                                          std::optional<asio::ip::tcp::endpoint> peer) {
  error_code ec;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  return std::make_unique<TlsStream<asio::ip::tcp::socket>>(std::move(socket), std::move(context), peer);
}

std::unique_ptr<StreamImpl> MakeTlsStream(asio::local::stream_protocol::socket socket,
                                          std::shared_ptr<asio::ssl::context> context) {
  return std::make_unique<TlsStream<asio::local::stream_protocol::socket>>(std::move(socket), std::move(context),
                                                                            std::nullopt);
}

void AsyncHandshake(StreamImpl& stream, bool server, const std::string& serverName, ShutdownHandler handler) {
  // Handshake is not part of StreamImpl, so the concrete type is looked up among the two TLS
  // instantiations. Anything else counts as plain and gets success posted.
  if (auto* tcp = dynamic_cast<TlsStream<asio::ip::tcp::socket>*>(&stream)) {
    tcp->Handshake(server, serverName, std::move(handler));
  } else if (auto* local = dynamic_cast<TlsStream<asio::local::stream_protocol::socket>*>(&stream)) {
    local->Handshake(server, serverName, std::move(handler));
  } else {
    asio::post(stream.GetExecutor(), [h = std::move(handler)]() mutable { std::move(h)(error_code()); });
  }
}

}  // namespace signaling::http
