/*
 * Accepts connections on TCP or Unix sockets and serves HTTP requests on them with a Router.
 * Listener::Create binds the socket, Listener::Serve accepts and hands each stream to
 * HttpServer::Serve, which spawns a task in the server's group; that task runs ServeConnection,
 * looping over read, route and write. A Watchdog bounds each phase by closing the stream, which
 * makes the pending operation fail. The connection's executor is chosen before the accept, so its
 * socket and task share one loop or strand.
 */
#include "internal/http/server.h"

#include <unistd.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <charconv>

namespace signaling::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Watchdog closes a stream when an armed deadline passes.
class Watchdog {
 public:
  Watchdog(asio::any_io_executor executor, StreamImpl* stream) : timer_(executor), stream_(stream) {}
  ~Watchdog() { timer_.cancel(); }

  // Setting a new expiry cancels the wait of the previous Arm, so one timer serves the handshake,
  // read and write phases in turn.
  void Arm(std::chrono::steady_clock::duration timeout) {
    timer_.expires_after(timeout);
    // Each Arm gets its own flag; the handler shares it and can set it without touching the
    // Watchdog, which may be gone by then.
    expired_ = std::make_shared<bool>(false);
    timer_.async_wait([stream = stream_, expired = expired_](const error_code& ec) {
      // A cancelled wait arrives here with an error and must not close the stream.
      if (ec) return;
      *expired = true;
      stream->Close();
    });
  }
  void Disarm() { timer_.cancel(); }
  bool Expired() const { return expired_ && *expired_; }

 private:
  asio::steady_timer timer_;
  StreamImpl* stream_;
  std::shared_ptr<bool> expired_;
};

}  // namespace

asio::awaitable<void> HttpServer::ServeConnection(AnyStream stream) {
  namespace bh = beast::http;
  auto executor = co_await asio::this_coro::executor;
  beast::flat_buffer buffer;
  const std::string remote = stream.impl().RemoteAddress();
  const bool tls = stream.impl().IsTls();
  auto* impl = &stream.impl();
  Watchdog watchdog(executor, impl);
  error_code ec;

  // The handshake runs under the read timeout, so a client that connects and stays silent does not
  // hold the task for good.
  if (tls) {
    watchdog.Arm(options_.readTimeout);
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await asio::async_initiate<decltype(token), void(error_code)>(
        [impl](auto handler) { AsyncHandshake(*impl, true, {}, ShutdownHandler(std::move(handler))); }, token);
    watchdog.Disarm();
    if (ec) co_return;
  }

  // One round per request. The buffer lives outside the loop because a read may already have taken
  // in bytes of the next request.
  for (;;) {
    bh::request_parser<bh::string_body> parser;
    parser.body_limit(options_.bodyLimit);
    parser.header_limit(64 * 1024);
    // This deadline covers the idle wait for the next request as well as its header and body.
    watchdog.Arm(options_.readTimeout);
    co_await bh::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      // A route may accept less than the server-wide limit: refuse a larger
      // declared body before reading it.
      const auto& header = parser.get();
      const uint64_t limit = router_->BodyLimit(header.method(), header.target());
      // A route can lower the server-wide limit, not raise it: with 16 for the server and 8 for
      // the route, a declared length of 12 is refused here, while a chunked body has no declared
      // length and is stopped by the parser once it passes 8.
      if (limit != 0 && limit < options_.bodyLimit) {
        if (parser.content_length() && *parser.content_length() > limit) {
          ec = bh::error::body_limit;
        } else {
          parser.body_limit(limit);
        }
      }
    }
    if (!ec && !parser.is_done()) {
      co_await bh::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    }
    watchdog.Disarm();
    if (ec) {
      // Both the check above and the parser's own limit end here; other errors, such as a closed
      // peer or an expired deadline, get no response.
      if (ec == bh::error::body_limit) {
        Response res{bh::status::payload_too_large, 11};
        res.set(bh::field::content_type, "text/plain; charset=utf-8");
        res.body() = "Request entity too large";
        // Unread body bytes may still arrive, so the connection cannot carry another request.
        res.keep_alive(false);
        res.prepare_payload();
        watchdog.Arm(options_.writeTimeout);
        co_await bh::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      }
      break;
    }
    Request request = parser.release();
    // Read before the request is moved into the exchange, where the handler may change it.
    const bool keepAlive = request.keep_alive();
    const unsigned version = request.version();
    Exchange exchange(std::move(request), &stream, &buffer, remote, tls);
    exchange.response.version(version);
    exchange.response.result(bh::status::ok);
    // The write timeout covers the handler as well as the write.
    watchdog.Arm(options_.writeTimeout);
    co_await router_->Serve(exchange);
    if (exchange.Hijacked()) {
      // The stream now belongs to the handler; a deadline left running would close it.
      watchdog.Disarm();
      co_return;
    }
    // Set after the handler, so this value wins over the handler's and prepare_payload sees the
    // final body.
    exchange.response.keep_alive(keepAlive);
    exchange.response.prepare_payload();
    co_await bh::async_write(stream, exchange.response, asio::redirect_error(asio::use_awaitable, ec));
    watchdog.Disarm();
    if (ec || !keepAlive) break;
  }
  if (stream) {
    stream.impl().Close();
  }
}

Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address) {
  // The last colon separates the port, so a bracketed IPv6 address keeps its own colons:
  // "[::1]:8080" gives "::1" and 8080.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Error("address " + std::string(address) + ": missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned value = 0;
  auto [ptr, err] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit, so ptr must have reached the end: "80x" fails, as do
  // an empty port and 99999.
  if (port.empty() || err != std::errc() || ptr != port.data() + port.size() || value > 65535) {
    return Error("address " + std::string(address) + ": invalid port");
  }
  return std::make_pair(std::string(host), static_cast<uint16_t>(value));
}

Result<std::shared_ptr<Listener>> Listener::Create(asio::io_context& io, const std::string& address,
                                                   std::shared_ptr<asio::ssl::context> tls) {
  std::shared_ptr<Listener> listener(new Listener(io, address));
  listener->tls_ = std::move(tls);
  error_code ec;
  if (!address.empty() && address[0] == '/') {
    ::unlink(address.c_str());  // a stale socket file from an earlier run
    auto acceptor = std::make_unique<asio::local::stream_protocol::acceptor>(io);
    asio::local::stream_protocol::endpoint ep(address);
    acceptor->open(ep.protocol(), ec);
    // Each step runs only if the one before succeeded, so ec holds the first failure.
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error("listen unix " + address + ": " + ec.message());
    listener->local_ = std::move(acceptor);
    return listener;
  }
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return Error("listen tcp " + address + ": " + hp.error().Text());
  asio::ip::address ip;
  if (hp->first.empty()) {
    // An empty host means all interfaces; with v6_only switched off below, the IPv6 socket takes
    // IPv4 clients too.
    ip = asio::ip::address_v6::any();
  } else {
    ip = asio::ip::make_address(hp->first, ec);
    if (ec) {
      // Host names are resolved once at start-up.
      asio::ip::tcp::resolver resolver(io);
      auto results = resolver.resolve(hp->first, std::to_string(hp->second), ec);
      if (ec || results.empty()) return Error("listen tcp " + address + ": lookup " + hp->first + ": " + ec.message());
      ip = results.begin()->endpoint().address();
    }
  }
  asio::ip::tcp::endpoint ep(ip, hp->second);
  auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(io);
  acceptor->open(ep.protocol(), ec);
  // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && ip.is_v6() && ip.is_unspecified()) acceptor->set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("listen tcp " + address + ": " + ec.message());
  listener->tcp_ = std::move(acceptor);
  return listener;
}

uint16_t Listener::Port() const {
  if (!tcp_) return 0;
  error_code ec;
  auto ep = tcp_->local_endpoint(ec);
  return ec ? 0 : ep.port();
}

asio::awaitable<Status> Listener::Serve(std::shared_ptr<HttpServer> server, PickLoop pickLoop) {
  auto self = shared_from_this();
  for (;;) {
    error_code ec;
    // The accepted socket is registered with the loop that will own the
    // connection: nothing of it runs anywhere else.
    asio::any_io_executor owner;
    if (pickLoop) {
      owner = pickLoop().get_executor();
    } else {
      owner = asio::make_strand(io_);
    }
    std::unique_ptr<StreamImpl> impl;
    if (tcp_) {
      asio::ip::tcp::socket socket(owner);
      asio::ip::tcp::endpoint peer;
      co_await tcp_->async_accept(socket, peer, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) impl = tls_ ? MakeTlsStream(std::move(socket), tls_, peer) : MakeTcpStream(std::move(socket), peer);
    } else {
      asio::local::stream_protocol::socket socket(owner);
      co_await local_->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) impl = tls_ ? MakeTlsStream(std::move(socket), tls_) : MakeUnixStream(std::move(socket));
    }
    if (ec) {
      // Close also ends the pending accept with an error, so the flag is checked first to tell a
      // shutdown from a failure.
      if (closed_.load()) co_return Error("accept " + address_ + ": use of closed network connection", kErrListenerClosed);
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::connection_aborted || ec == asio::error::no_memory) {
        // Temporary failures: pause briefly and keep accepting.
        asio::steady_timer timer(io_, std::chrono::milliseconds(50));
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      co_return Error("accept " + address_ + ": " + ec.message());
    }
    // The connection keeps the server (its router and options) alive: a
    // listener that stops does not end the connections it accepted.
    HttpServer::Serve(server, owner, AnyStream(std::move(impl)));
  }
}

namespace {

// Takes the server by value: the copy lives in the coroutine frame and keeps the server alive
// until the connection ends.
asio::awaitable<void> serveConnection(std::shared_ptr<HttpServer> server, AnyStream stream) {
  co_await server->ServeConnection(std::move(stream));
}

}  // namespace

bool HttpServer::Serve(const std::shared_ptr<HttpServer>& server, const asio::any_io_executor& owner,
                       AnyStream stream) {
  return server->connections_->Spawn(owner, serveConnection(server, std::move(stream)));
}

Status Listener::Close() {
  // Set before the post, so the accept loop finds it true when the close wakes it.
  closed_.store(true);
  // Closing from another thread races with the pending accept; post it.
  auto self = shared_from_this();
  asio::post(io_, [self] {
    error_code ec;
    if (self->tcp_) self->tcp_->close(ec);
    if (self->local_) self->local_->close(ec);
  });
  return Ok();
}

Result<std::shared_ptr<asio::ssl::context>> LoadServerTls(const std::string& certificateFile,
                                                          const std::string& keyFile) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  error_code ec;
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1,
                   ec);
  ctx->use_certificate_chain_file(certificateFile, ec);
  if (ec) return Error("open " + certificateFile + ": " + ec.message());
  // Loaded after the certificate, which OpenSSL then checks the key against.
  ctx->use_private_key_file(keyFile, asio::ssl::context::pem, ec);
  if (ec) return Error("tls: failed to load key " + keyFile + ": " + ec.message());
  return ctx;
}

}  // namespace signaling::http
