#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/url/url.hpp>

#include "async/task_group.h"
#include "backend/api.h"
#include "backend/backend_client.h"
#include "internal/context.h"
#include "internal/error.h"
#include "internal/mutex.h"

namespace signaling::server {

// RoomPingBackend is what room pings need of the backend client.
class RoomPingBackend {
 public:
  virtual ~RoomPingBackend() = default;
  // GetSessionPingLimit reads the integer "session-ping-limit" of group
  // "signaling" from the capabilities of url; none when not set.
  virtual boost::asio::awaitable<std::optional<int64_t>> GetSessionPingLimit(Context ctx,
                                                                            const boost::urls::url& url) = 0;
  // SendPing posts the ping request to url.
  virtual boost::asio::awaitable<Status> SendPing(Context ctx, const boost::urls::url& url,
                                                  backend::BackendClientRequest request) = 0;
};

// NewRoomPingBackend adapts a BackendClient: an answer of type "error"
// counts as a failure with the backend's error message.
std::shared_ptr<RoomPingBackend> NewRoomPingBackend(std::shared_ptr<backend::BackendClient> client);

// FormatPingEntries prints entries for logs: "[{UserId:u SessionId:s}]".
std::string FormatPingEntries(const std::vector<backend::BackendPingEntry>& entries);

// RoomPing tells backends which sessions are still in their rooms: one
// request per room, or, for backends with a "session-ping-limit",
// combined requests for all rooms every 10 seconds in chunks of at most the
// limit. Rooms queue from their own loops (the queue's lock covers the
// table only); the combining task runs on the executor given to New.
class RoomPing : public std::enable_shared_from_this<RoomPing> {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // The pings' context is a child of ctx (the owner's), which also gives
  // the logger: when it ends, the combining task and every ping end.
  static std::shared_ptr<RoomPing> New(boost::asio::any_io_executor executor, const Context& ctx,
                                       std::shared_ptr<RoomPingBackend> backend,
                                       Duration backendTimeout = std::chrono::seconds(10),
                                       Duration interval = std::chrono::seconds(10));

  // SendPings sends the entries of a room now, or queues them for the next
  // combined ping when the backend of url has a limit.
  boost::asio::awaitable<Status> SendPings(Context ctx, std::string roomId, boost::urls::url url,
                                           std::vector<backend::BackendPingEntry> entries);

  // DeleteRoom drops the queued entries of a room for all endpoints.
  void DeleteRoom(const std::string& roomId);

  // Start runs the periodic flush as a task of the owner's group.
  void Start(async::TaskGroup& tasks);
  void Stop();

  // Flush sends everything queued now (what one tick of the task does).
  boost::asio::awaitable<void> Flush();

  // Number of rooms queued for the next combined ping (for tests).
  size_t QueuedRooms() const;

 private:
  struct PingEntries {
    boost::urls::url url;
    std::map<std::string, std::vector<backend::BackendPingEntry>> entries;  // by room id
  };

  RoomPing(boost::asio::any_io_executor executor, const Context& ctx, std::shared_ptr<RoomPingBackend> backend,
           Duration backendTimeout, Duration interval);
  boost::asio::awaitable<Status> sendPingsDirect(Context ctx, const std::string& roomId, const boost::urls::url& url,
                                                 std::vector<backend::BackendPingEntry> entries);
  boost::asio::awaitable<void> sendEndpoint(PingEntries entries);
  boost::asio::awaitable<void> run();
  Context timeoutContext() const;

  const boost::asio::any_io_executor executor_;
  const std::shared_ptr<log::Logger> logger_;
  const std::shared_ptr<RoomPingBackend> backend_;
  const Duration backendTimeout_;
  const Duration interval_;
  const Context ctx_;
  mutable Mutex mu_;
  std::map<std::string, PingEntries> entries_ GUARDED_BY(mu_);  // by endpoint URL
  bool started_ GUARDED_BY(mu_) = false;
};

}  // namespace signaling::server
