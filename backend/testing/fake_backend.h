#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>

#include "backend/api.h"
#include "internal/http/server.h"

namespace signaling::backend::testing {

// A request received by the fake backend.
struct RecordedRequest {
  std::string method;
  std::string target;  // path and query
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool signatureValid = false;
  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

// FakeBackend is a small stand-in for the web application on a loopback
// port, served from a thread of its own. It checks the signature of every
// signaling request exactly as the application does (HMAC-SHA256 of the
// random header followed by the body, keyed with the shared secret), answers
// "auth", "room", "ping" and "session" requests inside the OCS envelope and
// serves the capabilities document with ETag revalidation.
class FakeBackend {
 public:
  struct Options {
    std::string secret = "the-secret";
    // TLS listener with this PEM certificate and key when both are set.
    std::string certFile;
    std::string keyFile;
  };
  using Handler = std::function<BackendClientResponse(const BackendClientRequest&, const RecordedRequest&)>;
  // A raw handler sees every request first; returning true means it has
  // answered (to simulate broken backends). It runs on the fake's thread.
  using RawHandler = std::function<boost::asio::awaitable<bool>(http::Exchange&)>;

  static Result<std::unique_ptr<FakeBackend>> Start(Options options);
  static Result<std::unique_ptr<FakeBackend>> Start() { return Start(Options{}); }
  ~FakeBackend();

  // Base URL ("http://127.0.0.1:PORT/"); host can be replaced (for example
  // by "localhost") to reach the same server under another host name.
  std::string Url(std::string_view host = "127.0.0.1") const;
  uint16_t Port() const { return port_; }
  const std::string& Secret() const { return options_.secret; }

  // Answers for a request type ("auth", "room", "ping", "session"). Defaults:
  // auth answers user id "user-" followed by params' "userid" string (or
  // "anonymous" when missing) with user data {"displayname":...}; room
  // answers the room id with empty properties; ping and session echo the
  // room id.
  void SetHandler(const std::string& type, Handler handler);
  void SetRawHandler(RawHandler handler);

  // Capabilities document of app "parlix": features, config; HTTP caching
  // headers. An empty etag disables revalidation.
  void SetCapabilities(std::vector<std::string> features, boost::json::object config = {},
                       std::string cacheControl = "max-age=3600", std::string etag = "");
  // Replace the whole "parlix" entry with any JSON (or remove it: null).
  void SetCapabilitiesEntry(std::optional<boost::json::value> entry, std::string cacheControl, std::string etag);

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> SignalingRequests() const;
  size_t CapabilitiesRequests() const;
  void ClearRequests();

  // Wraps data in the OCS envelope.
  static std::string OcsEnvelope(std::string_view data, int statusCode = 200);

 private:
  FakeBackend() = default;
  boost::asio::awaitable<void> serve(http::Exchange& ex);

  Options options_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::shared_ptr<http::Listener> listener_;
  uint16_t port_ = 0;
  bool tls_ = false;

  mutable std::mutex mu_;
  std::map<std::string, Handler> handlers_;
  RawHandler raw_;
  std::optional<boost::json::value> capsEntry_;
  std::string cacheControl_ = "max-age=3600";
  std::string etag_;
  std::vector<RecordedRequest> requests_;
  size_t capabilitiesRequests_ = 0;
};

}  // namespace signaling::backend::testing
