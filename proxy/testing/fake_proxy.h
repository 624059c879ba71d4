/*
 * Runs a small WebSocket server inside a test. One coroutine accepts sockets and starts another
 * for each, which reads the HTTP upgrade request, prepares the 101 response and hands the stream
 * to a FakePeer. From then on ws::Connection reports to the peer's ws hooks, and the script
 * answers through Reply. The paths, peers and received messages have no lock, so the test must not
 * read them while the executor changes them.
 */
#pragma once

// A stand-in for a proxy program in unit tests: it accepts WebSocket links
// on 127.0.0.1 and hands every decoded client message of a link to a
// script, which may answer.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <gtest/gtest.h>

#include "internal/ws/connection.h"
#include "internal/ws/handshake.h"
#include "proxy/messages.h"

namespace signaling::proxy::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;

// FakePeer is the other proxy's end of one link: every text goes to the
// script, which may answer.
class FakePeer : public std::enable_shared_from_this<FakePeer> {
 public:
  using Script = std::function<void(FakePeer&, const ClientMessage&)>;
  explicit FakePeer(Script script) : script_(std::move(script)), core_(this, ws::ConnectionOptions{}) {}
  ws::Connection<FakePeer>& core() { return core_; }

  void Reply(const ServerMessage& message) { core_.Enqueue(ws::Message::Text(api::ToJson(message))); }
  void Abort() { core_.Abort(); }

  // The message is recorded before the script runs, so a script finds the current one last in
  // received. Text that does not decode fails the test, but EXPECT does not stop here and the
  // script is still called.
  bool wsText(std::string&& text) {
    ClientMessage message;
    EXPECT_TRUE(DecodeClientMessage(text, message).ok()) << text;
    received.push_back(message);
    script_(*this, message);
    return true;
  }
  // The hooks from here on do nothing: a script sees text messages only, and closed links or read
  // errors do not fail the test by themselves.
  bool wsBinary(std::string&&) { return true; }
  void wsPing(std::string_view) {}
  void wsPong(std::string_view) {}
  void wsPeerClosed(uint16_t, std::string_view) {}
  void wsReadError(std::string_view) {}
  void wsWriteFailed(const ws::Message&, std::string_view) {}
  void wsQueueFull(size_t, size_t) {}
  void wsWritten(const ws::Message&) {}
  bool wsBusy() const { return false; }
  void wsFinished(std::vector<ws::MessagePtr>) {}

  std::vector<ClientMessage> received;

 private:
  Script script_;
  ws::Connection<FakePeer> core_;
};

// FakeProxy accepts links on 127.0.0.1 and serves each with the script.
class FakeProxy {
 public:
  // Port 0 lets the system pick a free port, so tests can run side by side. The acceptor already
  // listens when the constructor returns, so Url can be used at once.
  FakeProxy(asio::any_io_executor executor, FakePeer::Script script)
      : acceptor_(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), script_(std::move(script)) {
    asio::co_spawn(executor, accept(), asio::detached);
  }
  ~FakeProxy() { Close(); }
  // Closing the acceptor ends the pending accept with an error, which stops the accept loop. The
  // ec overload keeps a failing close from throwing out of the destructor.
  void Close() {
    error_code ec;
    acceptor_.close(ec);
    for (auto& peer : peers) peer->Abort();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }
  // Every message of every link, in order.
  std::vector<ClientMessage> Received() const {
    // The result is grouped by link: the first peer's messages come before the second's, even when
    // they arrived interleaved.
    std::vector<ClientMessage> all;
    for (const auto& peer : peers) all.insert(all.end(), peer->received.begin(), peer->received.end());
    return all;
  }

  std::vector<std::string> paths;
  std::vector<std::shared_ptr<FakePeer>> peers;

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      error_code ec;
      tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // Each link gets its own coroutine, so a client that is slow with its request does not hold
      // up the next one.
      asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    http::AnyStream stream(http::MakeTcpStream(std::move(socket)));
    beast::flat_buffer buffer;
    beast::http::request<beast::http::empty_body> request;
    co_await beast::http::async_read(stream, buffer, request, token);
    // Anything but a WebSocket upgrade is dropped without a response and leaves no path or peer.
    if (ec || !beast::websocket::is_upgrade(request)) co_return;
    paths.emplace_back(request.target());
    std::string response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Accept: " +
                           ws::AcceptKey(std::string(request[beast::http::field::sec_websocket_key])) + "\r\n\r\n";
    auto peer = std::make_shared<FakePeer>(script_);
    // The read may take in bytes beyond the request. They belong to the WebSocket stream and would
    // be lost with the buffer, so they are put back in front of it.
    std::string ahead(static_cast<const char*>(buffer.data().data()), buffer.size());
    peer->core().Attach(ws::WithReadAhead(std::move(stream), std::move(ahead)), acceptor_.get_executor(),
                        ws::Message::Raw(std::move(response)));
    peer->core().Start();
    // The list keeps the peer, so that Close can abort it and Received can read it later.
    peers.push_back(peer);
  }

  tcp::acceptor acceptor_;
  FakePeer::Script script_;
};

}  // namespace signaling::proxy::testing
