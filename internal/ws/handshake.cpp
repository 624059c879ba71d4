/*
 * Computes the values both sides of a WebSocket opening handshake exchange, supplies mask keys,
 * and wraps a stream whose first bytes were already consumed. The wrapper answers reads from its
 * stored prefix until that is empty, then passes them to the inner stream; writes, shutdown and
 * state queries go straight through. Random bytes for handshake and mask keys come from one helper
 * that throws on failure, so callers never get a key built from unfilled memory.
 */
#include "internal/ws/handshake.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>

#include <boost/asio/post.hpp>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "internal/jwt.h"

namespace signaling::ws {

namespace asio = boost::asio;
using boost::system::error_code;

// Appends the protocol's fixed GUID to the key exactly as received, without decoding its base64,
// then hashes the result. The 20 raw digest bytes, not their hex form, are encoded, which gives 28
// characters.
std::string AcceptKey(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input(key);
  input += kGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return jwt::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

namespace {

void RandomBytes(unsigned char* out, size_t size) {
  // Failing to get random bytes is no condition a connection can handle.
  if (RAND_bytes(out, static_cast<int>(size)) != 1) throw std::runtime_error("no random bytes available");
}

}  // namespace

std::string NewHandshakeKey() {
  unsigned char key[16];
  RandomBytes(key, sizeof key);
  return jwt::Base64Encode(std::string_view(reinterpret_cast<const char*>(key), sizeof key));
}

std::array<uint8_t, 4> MaskKey() {
  struct Pool {
    unsigned char bytes[4096];
    // Starting at the end marks a new thread's pool as used up, so the first call fills it before
    // handing out a key.
    size_t next = sizeof bytes;
  };
  thread_local Pool pool;
  // The equality test is enough because 4096 is a multiple of 4: next lands exactly on the end
  // after 1024 keys. Changing the pool or key size must keep that true, or the copy below would
  // run past the array.
  if (pool.next == sizeof pool.bytes) {
    RandomBytes(pool.bytes, sizeof pool.bytes);
    pool.next = 0;
  }
  std::array<uint8_t, 4> key;
  std::memcpy(key.data(), pool.bytes + pool.next, 4);
  pool.next += 4;
  return key;
}

namespace {

// PrefixedStream hands out bytes that were read ahead before reading from
// the connection again.
class PrefixedStream final : public http::StreamImpl {
 public:
  PrefixedStream(http::AnyStream inner, std::string prefix) : inner_(std::move(inner)), prefix_(std::move(prefix)) {}

  asio::any_io_executor GetExecutor() override { return inner_.impl().GetExecutor(); }
  void ReadSome(asio::mutable_buffer buffer, http::ReadWriteHandler handler) override {
    if (offset_ < prefix_.size()) {
      const size_t n = takePrefix(buffer);
      // The bytes are already copied and offset_ advanced here; only the completion is posted, so
      // the handler never runs inside the ReadSome call that started it.
      asio::post(GetExecutor(), [h = std::move(handler), n]() mutable { std::move(h)(error_code(), n); });
      return;
    }
    inner_.impl().ReadSome(buffer, std::move(handler));
  }
  void WaitReadable(http::ShutdownHandler handler) override {
    // The peer may send nothing more until the prefix is answered, so waiting on the inner stream
    // while bytes remain here could stall forever.
    if (offset_ < prefix_.size()) {
      asio::post(GetExecutor(), [h = std::move(handler)]() mutable { std::move(h)(error_code()); });
      return;
    }
    inner_.impl().WaitReadable(std::move(handler));
  }
  size_t TryRead(asio::mutable_buffer buffer, error_code& ec) override {
    if (offset_ < prefix_.size()) {
      ec = {};
      return takePrefix(buffer);
    }
    return inner_.impl().TryRead(buffer, ec);
  }
  void WaitWritable(http::ShutdownHandler handler) override { inner_.impl().WaitWritable(std::move(handler)); }
  size_t TryWrite(std::span<const asio::const_buffer> buffers, error_code& ec) override {
    return inner_.impl().TryWrite(buffers, ec);
  }
  void AsyncShutdown(http::ShutdownHandler handler) override { inner_.impl().AsyncShutdown(std::move(handler)); }
  void Close() override { inner_.impl().Close(); }
  bool IsOpen() const override { return inner_.impl().IsOpen(); }
  bool IsTls() const override { return inner_.impl().IsTls(); }
  std::string RemoteAddress() const override { return inner_.impl().RemoteAddress(); }

 protected:
  void WriteSome(http::ReadWriteHandler handler) override {
    // The inner stream keeps its own copy of the descriptors.
    inner_.impl().StartWrite(writeBuffers(), std::move(handler));
  }

 private:
  // takePrefix copies what is left of the bytes read ahead; the prefix's
  // memory goes once it is all handed out.
  size_t takePrefix(asio::mutable_buffer buffer) {
    // A short buffer takes only part of the prefix: 10 stored bytes read through a 4-byte buffer
    // arrive as 4, 4 and 2.
    const size_t n = std::min(buffer.size(), prefix_.size() - offset_);
    std::memcpy(buffer.data(), prefix_.data() + offset_, n);
    offset_ += n;
    // Swapping with a temporary releases the memory, which clear() need not do. With size and
    // offset both zero, the offset_ < size test fails from then on and reads go to the inner
    // stream.
    if (offset_ == prefix_.size()) std::string().swap(prefix_), offset_ = 0;
    return n;
  }

  http::AnyStream inner_;
  std::string prefix_;
  size_t offset_ = 0;
};

}  // namespace

http::AnyStream WithReadAhead(http::AnyStream stream, std::string ahead) {
  if (ahead.empty()) return stream;
  return http::AnyStream(std::make_unique<PrefixedStream>(std::move(stream), std::move(ahead)));
}

}  // namespace signaling::ws
