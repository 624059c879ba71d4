#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>

#include "async/task_group.h"
#include "internal/error.h"
#include "internal/http/router.h"
#include "internal/http/stream.h"
#include "log/log.h"

namespace signaling::http {

struct ServerOptions {
  std::chrono::seconds readTimeout{15};
  std::chrono::seconds writeTimeout{30};
  // Largest request body accepted before the router sees the request.
  uint64_t bodyLimit = 1 << 20;
};

// HttpServer serves HTTP/1.1 connections with a Router, one task per
// connection on the loop (or strand) that owns the connection, in the
// server's task group.
class HttpServer {
 public:
  HttpServer(std::shared_ptr<const Router> router, ServerOptions options, std::shared_ptr<log::Logger> logger)
      : router_(std::move(router)),
        options_(options),
        logger_(std::move(logger)),
        connections_(async::TaskGroup::Create(logger_, "HTTP server")) {}

  // ServeConnection handles requests until the peer closes, a timeout
  // expires or a handler takes the stream over.
  boost::asio::awaitable<void> ServeConnection(AnyStream stream);

  // Serve starts a task that serves the connection; false (and the stream
  // is closed) once the server is stopped.
  static bool Serve(const std::shared_ptr<HttpServer>& server, const boost::asio::any_io_executor& owner,
                    AnyStream stream);
  // Stop ends the connections being served (a stream that a handler took
  // over is the handler's) and refuses new ones; Connections().Wait() sees
  // them end.
  void Stop() { connections_->Stop(); }
  async::TaskGroup& Connections() { return *connections_; }

  const ServerOptions& Options() const { return options_; }

 private:
  std::shared_ptr<const Router> router_;
  ServerOptions options_;
  std::shared_ptr<log::Logger> logger_;
  std::shared_ptr<async::TaskGroup> connections_;
};

// Error kind returned by Listener::Serve after Close.
inline constexpr std::string_view kErrListenerClosed = "http.listener_closed";

// Listener accepts connections on a TCP "host:port" address or on a
// Unix-domain socket path (an address beginning with "/"), optionally with
// TLS.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Create opens the listening socket. For a Unix-domain path, a file left
  // at the path is removed first.
  static Result<std::shared_ptr<Listener>> Create(boost::asio::io_context& io, const std::string& address,
                                                  std::shared_ptr<boost::asio::ssl::context> tls = nullptr);

  // PickLoop chooses the event loop that owns a new connection; without one
  // every connection runs on a strand of the listener's io_context.
  using PickLoop = std::function<boost::asio::io_context&()>;

  // Serve accepts until Close; it then returns an error of kind
  // kErrListenerClosed ("use of closed network connection").
  boost::asio::awaitable<Status> Serve(std::shared_ptr<HttpServer> server, PickLoop pickLoop = nullptr);
  Status Close();
  const std::string& Address() const { return address_; }
  // The bound TCP port (useful with port 0), or 0 for Unix sockets.
  uint16_t Port() const;

 private:
  Listener(boost::asio::io_context& io, std::string address) : io_(io), address_(std::move(address)) {}

  boost::asio::io_context& io_;
  std::string address_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> tcp_;
  std::unique_ptr<boost::asio::local::stream_protocol::acceptor> local_;
  std::atomic<bool> closed_{false};
};

// LoadServerTls loads a PEM certificate chain and key for a TLS listener.
Result<std::shared_ptr<boost::asio::ssl::context>> LoadServerTls(const std::string& certificateFile,
                                                                  const std::string& keyFile);

// SplitHostPort splits "host:port" ("[v6]:port" for IPv6).
Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address);

}  // namespace signaling::http
