#include "client/upgrade.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <span>

#include <boost/asio/post.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <openssl/sha.h>

#include "internal/jwt.h"

namespace signaling::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

// PrefixedStream hands out bytes that were read ahead (past the upgrade
// request) before reading from the connection again.
class PrefixedStream final : public http::StreamImpl {
 public:
  PrefixedStream(http::AnyStream inner, std::string prefix) : inner_(std::move(inner)), prefix_(std::move(prefix)) {}

  asio::any_io_executor GetExecutor() override { return inner_.impl().GetExecutor(); }
  void ReadSome(asio::mutable_buffer buffer, http::ReadWriteHandler handler) override {
    if (offset_ < prefix_.size()) {
      const size_t n = takePrefix(buffer);
      asio::post(GetExecutor(), [h = std::move(handler), n]() mutable { std::move(h)(error_code(), n); });
      return;
    }
    inner_.impl().ReadSome(buffer, std::move(handler));
  }
  void WaitReadable(http::ShutdownHandler handler) override {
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
    const size_t n = std::min(buffer.size(), prefix_.size() - offset_);
    std::memcpy(buffer.data(), prefix_.data() + offset_, n);
    offset_ += n;
    if (offset_ == prefix_.size()) std::string().swap(prefix_), offset_ = 0;
    return n;
  }

  http::AnyStream inner_;
  std::string prefix_;
  size_t offset_ = 0;
};

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string SelectSubprotocol(const http::Request& request, const std::vector<std::string>& offered) {
  std::vector<std::string_view> requested;
  auto range = request.equal_range(beast::http::field::sec_websocket_protocol);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view value(it->value().data(), it->value().size());
    size_t start = 0;
    for (;;) {
      size_t comma = value.find(',', start);
      auto token = TrimBlanks(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (!token.empty()) requested.push_back(token);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  for (const auto& protocol : offered) {
    for (auto r : requested) {
      if (r == protocol) return protocol;
    }
  }
  return {};
}

// AcceptKey is the "Sec-WebSocket-Accept" value for a client's key.
std::string AcceptKey(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input(key);
  input += kGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return jwt::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

namespace {

// ValidKey: the client's key is 16 bytes in base64.
bool ValidKey(std::string_view key) {
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (char c : key.substr(0, 22)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  }
  return true;
}

}  // namespace

asio::awaitable<Result<UpgradedWebSocket>> AcceptWebSocket(http::Exchange& exchange, const UpgradeOptions& options) {
  const auto& request = exchange.request;
  if (!websocket::is_upgrade(request)) {
    exchange.Reply(http::HttpStatus::bad_request, "Bad Request\n");
    co_return Error("websocket: the client is not using the websocket protocol", kErrNotUpgrade);
  }
  const std::string_view key = TrimBlanks(std::string_view(request[beast::http::field::sec_websocket_key]));
  const std::string_view version = TrimBlanks(std::string_view(request[beast::http::field::sec_websocket_version]));
  if (version != "13") {
    // Tell the client which version is spoken.
    exchange.Reply(version.empty() ? http::HttpStatus::bad_request : http::HttpStatus::upgrade_required,
                   "Unsupported WebSocket version\n");
    exchange.response.set(beast::http::field::sec_websocket_version, "13");
    co_return Error("websocket: handshake failed: unsupported version \"" + std::string(version.substr(0, 16)) + "\"");
  }
  if (!ValidKey(key)) {
    exchange.Reply(http::HttpStatus::bad_request, "Invalid Sec-WebSocket-Key\n");
    co_return Error("websocket: handshake failed: invalid Sec-WebSocket-Key");
  }
  std::string subprotocol = SelectSubprotocol(request, options.subprotocols);

  std::string response =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
  response += AcceptKey(key);
  response += "\r\n";
  for (const auto& [name, value] : options.headers) {
    response += name;
    response += ": ";
    response += value;
    response += "\r\n";
  }
  if (!subprotocol.empty()) response += "Sec-WebSocket-Protocol: " + subprotocol + "\r\n";
  response += "\r\n";

  auto& buffered = exchange.Buffer();
  std::string ahead(static_cast<const char*>(buffered.data().data()), buffered.size());
  buffered.consume(buffered.size());
  http::AnyStream stream = exchange.TakeStream();
  if (!ahead.empty()) {
    stream = http::AnyStream(std::make_unique<PrefixedStream>(std::move(stream), std::move(ahead)));
  }
  co_return UpgradedWebSocket{std::move(stream), std::move(subprotocol), std::move(response)};
}

}  // namespace signaling::client
