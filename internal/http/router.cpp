/*
 * Matches request paths against an ordered list of routes and runs the handler of the first one
 * that fits both path and method. Match, BodyLimit and Serve share matchRoute; the server asks
 * BodyLimit after reading a header and calls Serve once the body is in. The list sits behind a
 * shared mutex, taken shared for lookups and exclusively to add a route.
 */
#include "internal/http/router.h"

#include <algorithm>
#include <mutex>

#include <boost/beast/http/field.hpp>

namespace signaling::http {

namespace {

// Keeps empty segments, so a trailing slash counts: "/a" gives {a}, "/a/" gives {a, ""}, and both
// "/" and an empty path give one empty segment.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  size_t pos = 0;
  if (!path.empty() && path[0] == '/') pos = 1;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    out.emplace_back(path.substr(pos, next - pos));
    pos = next + 1;
  }
  return out;
}

bool IsVar(const std::string& segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

std::string_view PathOnly(std::string_view target) {
  size_t q = target.find_first_of("?#");
  return q == std::string_view::npos ? target : target.substr(0, q);
}

}  // namespace

// The view points into vars and is valid only while that entry is unchanged.
std::string_view Exchange::Var(std::string_view name) const {
  auto it = vars.find(std::string(name));
  return it == vars.end() ? std::string_view() : std::string_view(it->second);
}

void Exchange::Reply(HttpStatus status, std::string body, std::string_view contentType) {
  response.result(status);
  response.set(beast::http::field::content_type, contentType);
  response.body() = std::move(body);
}

// Afterwards stream_ points at a moved-from stream; Hijacked tells the server to leave without
// writing or closing.
AnyStream Exchange::TakeStream() {
  hijacked_ = true;
  return std::move(*stream_);
}

void Router::Handle(std::string pattern, Handler handler, std::vector<Verb> methods, uint64_t bodyLimit) {
  auto route = std::make_shared<Route>();
  route->bodyLimit = bodyLimit;
  route->segments = SplitPath(pattern);
  route->methods = std::move(methods);
  route->handler = std::move(handler);
  std::unique_lock lock(mu_);
  routes_.push_back(std::move(route));
}

void Router::HandlePrefix(std::string prefix, Handler handler, std::vector<Verb> methods) {
  auto route = std::make_shared<Route>();
  route->prefix = std::move(prefix);
  route->isPrefix = true;
  route->methods = std::move(methods);
  route->handler = std::move(handler);
  std::unique_lock lock(mu_);
  routes_.push_back(std::move(route));
}

const Handler* Router::Match(Verb method, std::string_view path, std::map<std::string, std::string>& vars,
                             bool& methodMismatch) const {
  const Route* route = matchRoute(method, path, vars, methodMismatch);
  // The pointer stays valid while routes are added: the vector grows by moving shared_ptrs, not
  // the Route objects.
  return route ? &route->handler : nullptr;
}

uint64_t Router::BodyLimit(Verb method, std::string_view target) const {
  std::map<std::string, std::string> vars;
  bool methodMismatch = false;
  const Route* route = matchRoute(method, PathOnly(target), vars, methodMismatch);
  return route ? route->bodyLimit : 0;
}

const Router::Route* Router::matchRoute(Verb method, std::string_view path, std::map<std::string, std::string>& vars,
                                        bool& methodMismatch) const {
  methodMismatch = false;
  std::vector<std::string> segments = SplitPath(path);
  std::shared_lock lock(mu_);
  for (const auto& route : routes_) {
    // Collected per route, so a route that fails halfway leaves nothing in vars.
    std::map<std::string, std::string> found;
    if (route->isPrefix) {
      // substr stops at the end of a short path, which then simply compares unequal.
      if (path.substr(0, route->prefix.size()) != route->prefix) continue;
    } else {
      if (route->segments.size() != segments.size()) continue;
      bool ok = true;
      for (size_t i = 0; i < segments.size() && ok; ++i) {
        const std::string& want = route->segments[i];
        if (IsVar(want)) {
          if (segments[i].empty()) ok = false;
          else found[want.substr(1, want.size() - 2)] = segments[i];
        } else if (want != segments[i]) {
          ok = false;
        }
      }
      if (!ok) continue;
    }
    if (!route->methods.empty() &&
        std::find(route->methods.begin(), route->methods.end(), method) == route->methods.end()) {
      // Remember the mismatch but go on: a later route may take the same path with this method.
      methodMismatch = true;
      continue;
    }
    vars = std::move(found);
    // Routes are never removed, so the route outlives the lock.
    return route.get();
  }
  return nullptr;
}

boost::asio::awaitable<void> Router::Serve(Exchange& exchange) const {
  bool methodMismatch = false;
  std::string path(PathOnly(exchange.request.target()));
  const Handler* handler = Match(exchange.request.method(), path, exchange.vars, methodMismatch);
  // The flag counts only without a handler, since a skipped route may have set it before a later
  // one matched.
  if (!handler) {
    if (methodMismatch) {
      exchange.Reply(HttpStatus::method_not_allowed, "405 method not allowed\n");
    } else {
      exchange.Reply(HttpStatus::not_found, "404 page not found\n");
    }
    co_return;
  }
  co_await (*handler)(exchange);
}

}  // namespace signaling::http
