#pragma once

// The client of a Janus media server: one WebSocket connection speaking the
// Janus JSON API, with Janus sessions and plugin handles on it.
//
//   auto gw = co_await janus::NewGateway(ctx, loops.ForKey(url).get_executor(), url, listener);
//   auto info = co_await (*gw)->Info(ctx);
//   auto session = co_await (*gw)->Create(ctx);
//   auto handle = co_await (*session)->Attach(ctx, "janus.plugin.videoroom", handleListener);
//   auto reply = co_await (*handle)->Request(ctx, RawJson(R"({"request":"list"})"));
//
// Ownership: the connection, the table of pending transactions, the tables
// of sessions and handles and the read task belong to the gateway's
// executor (its owner loop). Every operation may be awaited from any loop:
// it is posted to the owner, and its answer comes back to the awaiting
// coroutine's own executor. Events for a handle are delivered on the
// executor its listener names.
//
// Requests are matched to replies by transaction id. A request ends with
// its reply, when the caller's context ends, when the awaiting task is
// cancelled, at the gateway's time limit for requests, or when the
// connection is lost (every pending request then fails at once with
// "cancelled", code 500). A gateway is never reconnected: its listener is
// told once that the connection broke, and the owner builds a new one.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "async/task_group.h"
#include "internal/context.h"
#include "internal/error.h"
#include "internal/ws/dial.h"
#include "sfu/janus/janus/messages.h"

namespace signaling::janus {

class Gateway;
class Session;
class Handle;

// GatewayListener learns that the connection of a gateway broke (not when
// the gateway was closed). ConnectionInterrupted is called once, on the
// listener's executor.
class GatewayListener {
 public:
  virtual ~GatewayListener() = default;
  virtual boost::asio::any_io_executor ListenerExecutor() const = 0;
  virtual void ConnectionInterrupted() = 0;
};

// HandleListener receives the asynchronous messages Janus addresses to a
// handle ("event", "webrtcup", "media", "hangup", "slowlink", "trickle",
// "detached"...), in the order they arrived, on its executor.
class HandleListener {
 public:
  virtual ~HandleListener() = default;
  virtual boost::asio::any_io_executor ListenerExecutor() const = 0;
  virtual void OnHandleEvent(const std::shared_ptr<Handle>& handle, Message message) = 0;
};

struct GatewayOptions {
  // Limit of every request; the caller's context may end it earlier.
  std::chrono::nanoseconds requestTimeout = std::chrono::seconds(10);
  // Dialing is bounded by the context; this limit applies when the
  // context has no deadline.
  std::chrono::nanoseconds dialTimeout = std::chrono::seconds(10);
  // WebSocket pings keep the connection alive; a ping (like any write)
  // not written within writeWait fails the connection, as does silence
  // (not even a pong) for pongWait.
  std::chrono::nanoseconds pingPeriod = std::chrono::seconds(30);
  std::chrono::nanoseconds writeWait = std::chrono::seconds(20);
  std::chrono::nanoseconds pongWait = std::chrono::seconds(75);
  size_t maxMessageSize = 4 << 20;
};

// Counts of the owner's tables, for statistics and tests.
struct GatewayStats {
  size_t transactions = 0;
  size_t sessions = 0;
  size_t handles = 0;
  bool connected = false;
};

// GatewayInterface is what the layers above hold of a gateway (tests of
// those layers put a fake in its place).
class GatewayInterface {
 public:
  virtual ~GatewayInterface() = default;
  virtual boost::asio::awaitable<Result<InfoMsg>> Info(Context ctx) = 0;
  virtual boost::asio::awaitable<Result<std::shared_ptr<Session>>> Create(Context ctx) = 0;
  virtual void Close() = 0;
  virtual void RemoveSession(uint64_t sessionId) = 0;
  virtual bool Connected() const = 0;
};

// NewGateway dials url with the subprotocol "janus-protocol" and starts the
// gateway on the owner executor (a loop, usually Loops::ForKey of the URL).
// A dial error is returned unchanged. The listener may be empty.
boost::asio::awaitable<Result<std::shared_ptr<Gateway>>> NewGateway(Context ctx, boost::asio::any_io_executor owner,
                                                                    std::string url,
                                                                    std::weak_ptr<GatewayListener> listener,
                                                                    GatewayOptions options = {});

class Gateway final : public GatewayInterface, public std::enable_shared_from_this<Gateway> {
 public:
  ~Gateway() override;
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // "info": the server's description.
  boost::asio::awaitable<Result<InfoMsg>> Info(Context ctx) override;
  // "create": a new Janus session, registered with the gateway.
  boost::asio::awaitable<Result<std::shared_ptr<Session>>> Create(Context ctx) override;

  // Close (any thread) closes the connection and fails every pending
  // request with "cancelled"; the listener is not called. Closing again,
  // or after the connection broke, does nothing.
  void Close() override;
  // RemoveSession (any thread) forgets a session without telling Janus.
  void RemoveSession(uint64_t sessionId) override;

  // Connected is false once the connection is closed or broken (any thread).
  bool Connected() const override { return connected_.load(std::memory_order_acquire); }
  const std::string& Url() const { return url_; }
  const boost::asio::any_io_executor& Executor() const { return owner_; }
  // Stats reads the owner's tables (from any loop).
  boost::asio::awaitable<GatewayStats> Stats();

 private:
  friend class Session;
  friend class Handle;
  friend boost::asio::awaitable<Result<std::shared_ptr<Gateway>>> NewGateway(Context, boost::asio::any_io_executor,
                                                                             std::string,
                                                                             std::weak_ptr<GatewayListener>,
                                                                             GatewayOptions);
  struct PassKey {
    explicit PassKey() = default;
  };

 public:
  Gateway(PassKey, Context ctx, boost::asio::any_io_executor owner, std::string url,
          std::weak_ptr<GatewayListener> listener, const GatewayOptions& options);

 private:
  // How a transaction treats the replies it receives.
  enum class Wait {
    kAny,      // the first reply ends it
    kPastAck,  // an "ack" is passed over; the next reply ends it
  };
  struct Completion {
    virtual ~Completion() = default;
    // Runs on the owner with what ended the transaction.
    virtual void Complete(Gateway& gateway, Result<janus::Message> result) = 0;
  };
  template <typename T, typename OnReply>
  struct CompletionFor;
  struct Transaction {
    explicit Transaction(Context c) : ctx(std::move(c)) {}
    std::string request;
    Wait wait = Wait::kAny;
    std::unique_ptr<Completion> done;
    std::unique_ptr<boost::asio::steady_timer> timer;
    Context ctx;  // whose end cancels the transaction
    OneShotEvent::CallbackId ctxCallback = 0;
  };

  // roundTrip sends the request and returns the reply that ends it (an
  // "error" reply as it is), after onReply ran on the owner.
  template <typename T, typename OnReply>
  boost::asio::awaitable<Result<T>> roundTrip(Context ctx, Request request, Wait wait, OnReply onReply);
  // On the owner.
  void start(Context ctx, Request request, uint64_t id, Wait wait, std::unique_ptr<Completion> done);
  void finish(uint64_t id, Result<Message> result);
  void contextEnded(uint64_t id);
  static boost::asio::awaitable<Result<std::shared_ptr<Gateway>>> connect(Context ctx,
                                                                          boost::asio::any_io_executor owner,
                                                                          std::string url,
                                                                          std::weak_ptr<GatewayListener> listener,
                                                                          GatewayOptions options);
  void closeOnOwner();
  GatewayStats statsOnOwner() const;
  log::Logger& logger() const { return *logger_; }
  void cancelAll();
  boost::asio::awaitable<void> readLoop();
  void received(std::string_view data);
  void deliver(const std::shared_ptr<Handle>& handle, Message message);
  void connectionLost();
  std::shared_ptr<Handle> findHandle(uint64_t sessionId, uint64_t handleId, std::string_view data);

  const boost::asio::any_io_executor owner_;
  const std::string url_;
  const std::weak_ptr<GatewayListener> listener_;
  const GatewayOptions options_;
  const std::shared_ptr<async::TaskGroup> tasks_;
  const std::shared_ptr<log::Logger> logger_;
  std::atomic<uint64_t> nextTransaction_{0};
  std::atomic<bool> connected_{false};
  // Events handed to listeners and not yet taken; reading pauses while
  // too many wait.
  std::atomic<size_t> undelivered_{0};

  // Owned by the owner loop.
  std::shared_ptr<ws::WebSocket> conn_;
  std::unordered_map<uint64_t, Transaction> transactions_;
  std::map<uint64_t, std::shared_ptr<Session>> sessions_;
  std::unique_ptr<boost::asio::steady_timer> resume_;  // wakes a paused read loop
  bool closed_ = false;
};

// Session is one Janus session. Its operations may be awaited from any loop.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(uint64_t id, std::weak_ptr<Gateway> gateway) : id_(id), gateway_(std::move(gateway)) {}

  uint64_t Id() const { return id_; }

  // "attach": a new handle of the plugin, registered with the session;
  // its events go to the listener (which may be empty: they are dropped).
  boost::asio::awaitable<Result<std::shared_ptr<Handle>>> Attach(Context ctx, std::string plugin,
                                                                 std::weak_ptr<HandleListener> listener);
  // "keepalive": the "ack".
  boost::asio::awaitable<Result<Message>> KeepAlive(Context ctx);
  // "destroy": any reply but an error; the session is forgotten.
  boost::asio::awaitable<Result<Message>> Destroy(Context ctx);

 private:
  friend class Gateway;
  friend class Handle;
  // A request of the given kind addressed to this session.
  Request newRequest(const char* kind) const;

  const uint64_t id_;
  const std::weak_ptr<Gateway> gateway_;
  // Owned by the gateway's loop.
  std::map<uint64_t, std::shared_ptr<Handle>> handles_;
};

// Handle is one attached plugin handle. Its operations may be awaited from
// any loop.
class Handle : public std::enable_shared_from_this<Handle> {
 public:
  Handle(uint64_t id, uint64_t sessionId, std::weak_ptr<Gateway> gateway, std::weak_ptr<HandleListener> listener)
      : id_(id), sessionId_(sessionId), gateway_(std::move(gateway)), listener_(std::move(listener)) {}

  uint64_t Id() const { return id_; }
  uint64_t SessionId() const { return sessionId_; }

  // Request sends a synchronous plugin message ("message" with the body)
  // and returns the "success" reply, whose plugindata holds the answer.
  boost::asio::awaitable<Result<janus::Message>> Request(Context ctx, RawJson body);
  // Message sends an asynchronous plugin message (body and jsep, each when
  // not empty): Janus acknowledges it, then answers with an "event".
  boost::asio::awaitable<Result<janus::Message>> Message(Context ctx, RawJson body, RawJson jsep);
  // Trickle sends a candidate (a JSON object, or {"completed":true}).
  boost::asio::awaitable<Result<janus::Message>> Trickle(Context ctx, RawJson candidate);
  // Detach: any reply but an error; the handle is forgotten.
  boost::asio::awaitable<Result<janus::Message>> Detach(Context ctx);

 private:
  friend class Gateway;
  // A request of the given kind addressed to this handle.
  janus::Request newRequest(const char* kind) const;

  const uint64_t id_;
  const uint64_t sessionId_;
  const std::weak_ptr<Gateway> gateway_;
  const std::weak_ptr<HandleListener> listener_;
};

}  // namespace signaling::janus
