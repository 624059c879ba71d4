#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include "internal/http/stream.h"

namespace signaling::http {

namespace beast = boost::beast;
using Request = beast::http::request<beast::http::string_body>;
using Response = beast::http::response<beast::http::string_body>;
using Verb = beast::http::verb;
using HttpStatus = beast::http::status;

// Exchange is one request and its response. A handler fills `response`, or
// takes over the connection (for a WebSocket upgrade) with TakeStream, after
// which the server neither writes a response nor reads from it again.
class Exchange {
 public:
  Exchange(Request request, AnyStream* stream, beast::flat_buffer* buffer, std::string remote, bool tls)
      : request(std::move(request)), remoteAddress(std::move(remote)), tls(tls), stream_(stream), buffer_(buffer) {}

  Request request;
  Response response;
  std::map<std::string, std::string> vars;  // path variables of the matched route
  std::string remoteAddress;  // "ip:port" of the peer ("@" for Unix sockets)
  bool tls;

  // Var returns a path variable or an empty string.
  std::string_view Var(std::string_view name) const;
  // Convenience to set a complete response.
  void Reply(HttpStatus status, std::string body, std::string_view contentType = "text/plain; charset=utf-8");

  bool Hijacked() const { return hijacked_; }
  // TakeStream moves the connection out; bytes already read past the
  // request stay in Buffer().
  AnyStream TakeStream();
  beast::flat_buffer& Buffer() { return *buffer_; }

 private:
  AnyStream* stream_;
  beast::flat_buffer* buffer_;
  bool hijacked_ = false;
};

using Handler = std::function<boost::asio::awaitable<void>(Exchange&)>;

// Router matches request paths against routes. Patterns are absolute paths
// whose segments may be variables written "{name}"; prefix routes match
// every path that begins with their pattern. Routes may be limited to
// methods; a path that matches only with other methods gets 405. Routes can
// be added while requests are served.
class Router {
 public:
  // bodyLimit, when not 0, is the largest request body the route accepts:
  // the server answers 413 from the declared length, before reading a
  // larger body (see BodyLimit).
  void Handle(std::string pattern, Handler handler, std::vector<Verb> methods = {}, uint64_t bodyLimit = 0);
  void HandlePrefix(std::string prefix, Handler handler, std::vector<Verb> methods = {});

  // Serve dispatches the exchange; unknown paths get "404 page not found".
  boost::asio::awaitable<void> Serve(Exchange& exchange) const;

  // BodyLimit returns the body limit of the route that serves the request,
  // or 0 when that route sets none.
  uint64_t BodyLimit(Verb method, std::string_view target) const;

  // Match is exposed for tests: returns the handler and fills vars, or sets
  // methodMismatch when the path matched only with other methods.
  const Handler* Match(Verb method, std::string_view path, std::map<std::string, std::string>& vars,
                       bool& methodMismatch) const;

 private:
  struct Route {
    std::vector<std::string> segments;
    std::string prefix;
    bool isPrefix = false;
    std::vector<Verb> methods;
    Handler handler;
    uint64_t bodyLimit = 0;
  };
  const Route* matchRoute(Verb method, std::string_view path, std::map<std::string, std::string>& vars,
                          bool& methodMismatch) const;
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<const Route>> routes_;
};

}  // namespace signaling::http
