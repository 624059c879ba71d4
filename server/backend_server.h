#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "api/signaling.h"
#include "async/throttle.h"
#include "config/config.h"
#include "container/ip_list.h"
#include "internal/context.h"
#include "internal/error.h"
#include "internal/http/router.h"
#include "server/backend_room_request.h"

namespace signaling::server {

class ClientSession;
class Hub;

// Largest body accepted on the room endpoint.
inline constexpr size_t kMaxBackendRequestBodySize = 256 * 1024;
// Lifetime of handed-out TURN credentials.
inline constexpr std::chrono::seconds kTurnCredentialsValidity{24 * 60 * 60};
// Deadline for resolving room session ids of one request.
inline constexpr std::chrono::seconds kRoomSessionLookupTimeout{1};
// How long an internal client may take to accept a dial-out (the default
// of [clients] dialouttimeout).
inline constexpr std::chrono::seconds kDialoutTimeout{45};

// TurnCredentials follow the time-limited credential scheme of TURN REST
// APIs: the username carries its expiry, the password is the base64 of
// HMAC-SHA1 keyed with the shared secret over the username.
struct TurnCredentials {
  std::string username;
  std::string password;
  int64_t ttl = 0;  // seconds
  std::vector<std::string> uris;
};
void WriteJson(api::JsonWriter& w, const TurnCredentials& v);

// NewTurnCredentials computes credentials for user (a random one when
// empty) that expire validity after now.
TurnCredentials NewTurnCredentials(std::string_view secret, std::string user, std::chrono::system_clock::time_point now,
                                   std::chrono::seconds validity, std::vector<std::string> uris);

// IndentJson writes a compact JSON document again with two blanks per
// level; text that is no JSON is returned unchanged.
std::string IndentJson(std::string_view json);

// DebugProfiles gives the profiling handlers access to the process's CPU
// and heap profiles; the program provides it (gperftools).
struct DebugProfiles {
  // Starts CPU profiling into the file; fails while another profile runs.
  std::function<Status(const std::string& file)> startCpu;
  std::function<void()> stopCpu;
  // The current heap profile in its text form.
  std::function<Result<std::string>()> heapProfile;
};

// BackendServer is the HTTP interface that the web application backend and
// monitoring call: room notifications, welcome, statistics, server
// information, metrics, TURN credentials and, in debug mode, profiling.
class BackendServer : public std::enable_shared_from_this<BackendServer> {
 public:
  // Create reads the [turn], [stats] and [app] settings; missing TURN keys
  // with configured TURN servers and an unparsable allowed list fail.
  static Result<std::shared_ptr<BackendServer>> Create(Context ctx, const config::Config& config,
                                                       std::shared_ptr<Hub> hub, std::string version);
  ~BackendServer();

  // Start registers the routes on the router.
  Status Start(http::Router& router);
  // Reload re-reads the allowed statistics addresses (and the trusted
  // proxies that decide who the real client is).
  void Reload(const config::Config& config);
  // Stop ends the throttle's housekeeping.
  void Stop();

  void SetDebugProfiles(DebugProfiles profiles) { profiles_ = std::move(profiles); }
  bool Debug() const { return debug_; }
  // How long a dial-out waits for the internal client's answer.
  void SetDialoutTimeout(std::chrono::steady_clock::duration timeout) { dialoutTimeout_ = timeout; }

 private:
  BackendServer(Context ctx, std::shared_ptr<Hub> hub, std::string version);

  void setCommonHeaders(http::Response& response) const;
  bool allowStatsAccess(const http::Exchange& exchange) const;

  boost::asio::awaitable<void> welcomeHandler(http::Exchange& exchange);
  boost::asio::awaitable<void> roomHandler(http::Exchange& exchange);
  boost::asio::awaitable<void> statsHandler(http::Exchange& exchange);
  boost::asio::awaitable<void> serverInfoHandler(http::Exchange& exchange);
  boost::asio::awaitable<void> metricsHandler(http::Exchange& exchange);
  boost::asio::awaitable<void> turnHandler(http::Exchange& exchange);
  boost::asio::awaitable<void> debugHandler(http::Exchange& exchange);

  struct Outcome;
  boost::asio::awaitable<Outcome> processRoomRequest(Context ctx, http::Exchange& exchange, std::string roomId,
                                                     backend::BackendPtr backend,
                                                     std::shared_ptr<BackendServerRoomRequest> request);
  Status publishToRoom(const std::string& roomId, const backend::BackendPtr& backend,
                       const BackendServerRoomRequest& request);
  void sendToUsers(const std::vector<std::string>& userIds, const std::vector<std::string>& exclude,
                   const backend::BackendPtr& backend, const api::ServerMessage& message, const char* what);
  void sendRoomUpdate(const std::string& roomId, const backend::BackendPtr& backend,
                      const std::vector<std::string>& userIds, const std::vector<std::string>& exclude,
                      const api::RawJson& properties);
  boost::asio::awaitable<Result<std::string>> lookupByRoomSessionId(Context ctx, std::string roomSessionId);
  boost::asio::awaitable<Result<std::map<std::string, std::string>>> lookupSessions(
      Context ctx, std::vector<std::string> roomSessionIds);
  boost::asio::awaitable<void> fixupUserSessions(Context ctx, std::vector<api::StringMap>& changed,
                                                 std::vector<api::StringMap>& users);
  void sendPermissions(const std::vector<api::StringMap>& changed, const backend::BackendPtr& backend);
  boost::asio::awaitable<Outcome> startDialout(Context ctx, http::Exchange& exchange, const std::string& roomId,
                                               const backend::BackendPtr& backend,
                                               const BackendServerRoomRequest& request);
  // startDialoutInSession asks one internal client to place the call; the
  // call id it accepted with.
  boost::asio::awaitable<Result<std::string>> startDialoutInSession(Context ctx, std::shared_ptr<ClientSession> session,
                                                                    std::string roomId, std::string backendUrl,
                                                                    BackendRoomDialoutRequest dialout);

  Context ctx_;
  std::shared_ptr<Hub> hub_;
  boost::asio::any_io_executor executor_;
  std::string version_;
  std::string features_;
  bool debug_ = false;
  std::string welcome_;
  std::string turnApiKey_;
  std::string turnSecret_;
  std::chrono::seconds turnValid_ = kTurnCredentialsValidity;
  std::vector<std::string> turnServers_;
  std::chrono::steady_clock::duration dialoutTimeout_ = kDialoutTimeout;
  std::atomic<std::shared_ptr<const container::IPList>> statsAllowedIps_;
  std::shared_ptr<async::MemoryThrottler> throttler_;
  DebugProfiles profiles_;
};

}  // namespace signaling::server
