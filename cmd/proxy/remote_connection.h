#pragma once

// A proxy's link to another proxy, for remote streams: this proxy is then a
// client of the other one's proxy protocol. It authenticates with a token
// signed by its own key, keeps its session across reconnects and carries
// the requests of every remote publisher of that proxy.
//
// Ownership: a RemoteConnection belongs to one loop (picked with the URL as
// key). Its socket, its session and its table of requests are touched only
// there; RequestMessage and Close may be called from any loop. Each request
// has the time limit of its context; requests made while the link is down
// wait in order until it is up again, and when the link is lost (or cannot
// be set up) every waiting request fails at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/backoff.h"
#include "async/task_group.h"
#include "internal/context.h"
#include "internal/error.h"
#include "internal/event.h"
#include "internal/jwt.h"
#include "proxy/client.h"
#include "proxy/messages.h"

namespace signaling::ws {
class WebSocket;
}

namespace signaling::proxy {

class RemoteConnection final : public std::enable_shared_from_this<RemoteConnection> {
 public:
  struct Options {
    std::string url;  // the other proxy's base URL
    std::string tokenId;
    jwt::Key tokenKey;
    bool verifyTls = true;
    std::chrono::nanoseconds dialTimeout = std::chrono::seconds(10);
    std::chrono::nanoseconds initialBackoff = std::chrono::seconds(1);
    std::chrono::nanoseconds maxBackoff = std::chrono::seconds(16);
  };
  // Called on the owner loop with the client id of a publisher that the
  // other proxy reports closed.
  using PublisherClosedFunc = std::function<void(const std::string& clientId)>;

  // Create starts connecting at once (on owner). A URL that cannot be
  // turned into a proxy endpoint fails.
  static Result<std::shared_ptr<RemoteConnection>> Create(const Context& parent, boost::asio::any_io_executor owner,
                                                          std::shared_ptr<async::TaskGroup> tasks, Options options,
                                                          PublisherClosedFunc onPublisherClosed);
  ~RemoteConnection();

  // RequestMessage sends the request with a fresh id and waits for its
  // answer, bounded by ctx. An "error" answer is a failure carrying its
  // api::Error. Any loop.
  boost::asio::awaitable<Result<ServerMessage>> RequestMessage(Context ctx, ClientMessage message);
  // Close ends the link (any loop); waiting requests fail.
  void Close();
  const std::string& String() const { return url_; }
  boost::asio::any_io_executor Executor() const { return owner_; }

  struct PassKey {
    explicit PassKey() = default;
  };
  RemoteConnection(PassKey, const Context& parent, boost::asio::any_io_executor owner,
                   std::shared_ptr<async::TaskGroup> tasks, Options options, std::string endpoint,
                   PublisherClosedFunc onPublisherClosed);

 private:
  struct Request {
    std::string id;
    std::string encoded;
    bool sent = false;
    std::optional<Result<ServerMessage>> result;
    std::shared_ptr<OneShotEvent> done = std::make_shared<OneShotEvent>();
  };

  boost::asio::awaitable<void> run();
  boost::asio::awaitable<Result<ServerMessage>> request(Context ctx, ClientMessage message);
  // The loop's steps.
  bool sendHello();
  void handleMessage(const std::string& data);
  void handleHello(ServerMessage message);
  void sendPending();
  void failAll(const Error& error);
  void finish(const std::shared_ptr<Request>& request, Result<ServerMessage> result);
  void disconnect();
  std::string nextId() { return std::to_string(++msgId_); }

  const Context ctx_;  // cancelled by Close
  const boost::asio::any_io_executor owner_;
  const std::shared_ptr<async::TaskGroup> tasks_;
  const Options options_;
  const std::string url_;       // base URL, for log lines
  const std::string endpoint_;  // ws(s)://.../proxy
  const PublisherClosedFunc onPublisherClosed_;
  std::atomic<bool> closed_{false};

  // Owner only.
  std::shared_ptr<ws::WebSocket> socket_;
  bool helloReceived_ = false;
  // The wait before the next connect; back to the shortest once a session
  // was set up.
  async::Backoff backoff_;
  std::string helloId_;
  std::string sessionId_;
  uint64_t msgId_ = 0;
  std::map<std::string, std::shared_ptr<Request>> requests_;  // by id
  std::deque<std::shared_ptr<Request>> unsent_;               // in order
};

}  // namespace signaling::proxy
