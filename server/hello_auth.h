#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "api/signaling.h"
#include "backend/backend_client.h"
#include "container/lru_cache.h"
#include "internal/context.h"
#include "internal/jwt.h"

namespace signaling::server {

// HelloAuthenticator checks who says hello: a "1.0" hello by asking the
// backend, a "2.0" hello by verifying its token with the key the backend
// publishes in its capabilities.
class HelloAuthenticator {
 public:
  static constexpr std::chrono::seconds kTokenLeeway{60};

  using Result_ = Result<std::pair<backend::BackendPtr, backend::BackendClientResponse>>;
  // BackendContext makes the context of one backend request.
  using BackendContext = std::function<Context()>;

  HelloAuthenticator(std::shared_ptr<backend::BackendClient> backend, BackendContext backendContext)
      : backend_(std::move(backend)), backendContext_(std::move(backendContext)) {}

  // Authenticate returns the hello's backend and the backend's answer, or
  // the error for the client.
  boost::asio::awaitable<Result_> Authenticate(const api::ClientMessage& message, log::Logger& logger);

 private:
  boost::asio::awaitable<Result<backend::BackendClientResponse>> verifyHelloV2(const backend::BackendPtr& backend,
                                                                              const api::ClientMessage& message,
                                                                              log::Logger& logger);

  std::shared_ptr<backend::BackendClient> backend_;
  BackendContext backendContext_;
  // Parsed token keys by their text (a backend rotating keys adds entries;
  // the least recently used ones go).
  container::LruCache<jwt::Key> tokenKeys_{64};
};

// SignalingUrl is the backend's signaling endpoint under its base URL.
boost::urls::url SignalingUrl(std::string_view base);

}  // namespace signaling::server
