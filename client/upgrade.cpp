#include "client/upgrade.h"

#include <cstring>
#include <memory>
#include <span>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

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
      size_t n = std::min(buffer.size(), prefix_.size() - offset_);
      std::memcpy(buffer.data(), prefix_.data() + offset_, n);
      offset_ += n;
      if (offset_ == prefix_.size()) std::string().swap(prefix_), offset_ = 0;
      asio::post(GetExecutor(), [h = std::move(handler), n]() mutable { std::move(h)(error_code(), n); });
      return;
    }
    inner_.impl().ReadSome(buffer, std::move(handler));
  }
  void AsyncShutdown(http::ShutdownHandler handler) override { inner_.impl().AsyncShutdown(std::move(handler)); }
  void Close() override { inner_.impl().Close(); }
  bool IsOpen() const override { return inner_.impl().IsOpen(); }
  bool IsTls() const override { return inner_.impl().IsTls(); }
  std::string RemoteAddress() const override { return inner_.impl().RemoteAddress(); }

 protected:
  void WriteSome(http::ReadWriteHandler handler) override {
    // The inner stream keeps its own copy of the descriptors.
    inner_.impl().StartWrite(std::span<const asio::const_buffer>(writeBuffers_.data(), writeCount_),
                             std::move(handler));
  }

 private:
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

asio::awaitable<Result<UpgradedWebSocket>> AcceptWebSocket(http::Exchange& exchange, const UpgradeOptions& options) {
  if (!websocket::is_upgrade(exchange.request)) {
    exchange.Reply(http::HttpStatus::bad_request, "Bad Request\n");
    co_return Error("websocket: the client is not using the websocket protocol", kErrNotUpgrade);
  }
  std::string subprotocol = SelectSubprotocol(exchange.request, options.subprotocols);

  auto& buffered = exchange.Buffer();
  std::string ahead(static_cast<const char*>(buffered.data().data()), buffered.size());
  buffered.consume(buffered.size());
  http::AnyStream stream = exchange.TakeStream();
  if (!ahead.empty()) {
    stream = http::AnyStream(std::make_unique<PrefixedStream>(std::move(stream), std::move(ahead)));
  }
  http::StreamImpl* impl = &stream.impl();
  WebSocket ws(std::move(stream));
  ws.set_option(websocket::stream_base::decorator([&](websocket::response_type& res) {
    for (const auto& [name, value] : options.headers) res.set(name, value);
    if (!subprotocol.empty()) res.set(beast::http::field::sec_websocket_protocol, subprotocol);
  }));

  // The handshake must not hang on a peer that does not read.
  asio::steady_timer timer(ws.get_executor());
  timer.expires_after(options.timeout);
  struct Watch {
    bool done = false;
    bool expired = false;
  };
  auto watch = std::make_shared<Watch>();
  timer.async_wait([impl, watch](const error_code& ec) {
    if (ec || watch->done) return;
    watch->expired = true;
    impl->Close();
  });
  error_code ec;
  co_await ws.async_accept(exchange.request, asio::redirect_error(asio::use_awaitable, ec));
  watch->done = true;
  timer.cancel();
  // The decorator refers to this frame; replace it with one that keeps nothing.
  ws.set_option(websocket::stream_base::decorator([](websocket::response_type&) {}));
  if (ec || watch->expired) {
    impl->Close();
    co_return Error("websocket: handshake failed: " + (watch->expired ? std::string("i/o timeout") : ec.message()));
  }
  co_return UpgradedWebSocket{std::move(ws), std::move(subprotocol)};
}

}  // namespace signaling::client
