#include "nats/native.h"

#include <nats/nats.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/backoff.h"
#include "async/blocking_pool.h"
#include "async/wait.h"
#include "nats/loopback.h"
#include "internal/strings.h"

namespace signaling::nats {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// RunBlocking runs fn on the blocking pool and resumes the caller on its
// executor with the result: the calls of the NATS library that wait for the
// network never block an event loop. Fails when the pool is full.
// The library uses OpenSSL (its random generator, its error queue), which
// keeps state per calling thread until the thread ends; a pool thread lives
// on, so that state is given back after each call.
template <typename R>
asio::awaitable<Result<R>> RunBlocking(std::function<R()> fn) {
  co_return co_await async::BlockingPool::Default().Run([fn = std::move(fn)]() -> R {
    R result = fn();
    OPENSSL_thread_stop();
    return result;
  });
}

std::string statusText(natsStatus s) { return natsStatus_GetText(s); }

Error toError(natsStatus s, std::string_view detail = {}) {
  switch (s) {
    case NATS_CONNECTION_CLOSED:
      return ErrConnectionClosed();
    case NATS_INVALID_SUBJECT:
      return ErrInvalidSubject();
    default:
      break;
  }
  std::string text = "nats: " + statusText(s);
  if (!detail.empty() && detail != statusText(s)) text += ": " + std::string(detail);
  return Error(std::move(text));
}

std::string connectedUrl(natsConnection* nc) {
  char buf[1024] = {0};
  if (natsConnection_GetConnectedUrl(nc, buf, sizeof(buf)) != NATS_OK) return {};
  return buf;
}

std::string connectedServerId(natsConnection* nc) {
  char buf[256] = {0};
  if (natsConnection_GetConnectedServerId(nc, buf, sizeof(buf)) != NATS_OK) return {};
  return buf;
}

// What the connection callbacks need. The library gets a numeric key, not a
// pointer, so that a callback arriving late finds nothing instead of freed
// memory.
struct CallbackState {
  std::shared_ptr<log::Logger> logger;
  std::shared_ptr<OneShotEvent> closed = std::make_shared<OneShotEvent>();
  // Set when the client starts closing: a delivery waiting for a full
  // queue gives up.
  std::atomic<bool> closing{false};
  std::chrono::steady_clock::duration stallLimit = kDefaultStallLimit;
  // Subscriptions the library still holds (their completion callback has
  // not run yet). Close waits for them: until then a delivery thread may
  // still push into a listener's queue, and so touch its loop.
  std::atomic<int> subscriptions{0};
  std::shared_ptr<OneShotEvent> drained = std::make_shared<OneShotEvent>();

  void NoteSubscriptionDone() {
    if (subscriptions.fetch_sub(1) == 1 && closing.load()) drained->Set();
  }
  void NoteClosing() {
    closing = true;
    if (subscriptions.load() == 0) drained->Set();
  }
};

std::mutex registryMu;
std::unordered_map<uintptr_t, std::weak_ptr<CallbackState>> registry;
uintptr_t nextKey = 1;

uintptr_t registerCallbacks(const std::shared_ptr<CallbackState>& state) {
  std::lock_guard lock(registryMu);
  uintptr_t key = nextKey++;
  registry.emplace(key, state);
  return key;
}

void unregisterCallbacks(uintptr_t key) {
  std::lock_guard lock(registryMu);
  registry.erase(key);
}

std::shared_ptr<CallbackState> lookupCallbacks(void* closure) {
  std::lock_guard lock(registryMu);
  auto it = registry.find(reinterpret_cast<uintptr_t>(closure));
  return it == registry.end() ? nullptr : it->second.lock();
}

void onClosed(natsConnection* nc, void* closure) {
  auto state = lookupCallbacks(closure);
  if (!state) return;
  const char* lastError = nullptr;
  if (natsConnection_GetLastError(nc, &lastError) != NATS_OK && lastError && *lastError) {
    LOGF(*state->logger, "NATS client closed, last error %s", lastError);
  } else {
    LOGF(*state->logger, "NATS client closed");
  }
  state->closed->Set();
}

void onDisconnected(natsConnection*, void* closure) {
  if (auto state = lookupCallbacks(closure)) LOGF(*state->logger, "NATS client disconnected");
}

void onReconnected(natsConnection* nc, void* closure) {
  if (auto state = lookupCallbacks(closure)) {
    LOGF(*state->logger, "NATS client reconnected to %s (%s)", MaskUrlUserInfo(connectedUrl(nc)).c_str(),
         connectedServerId(nc).c_str());
  }
}

void onError(natsConnection*, natsSubscription*, natsStatus err, void* closure) {
  if (auto state = lookupCallbacks(closure)) LOGF(*state->logger, "NATS client error: %s", natsStatus_GetText(err));
}

// Per subscription: the listener's queue. The library holds it through a
// heap-allocated shared pointer that its completion callback frees (after
// the last message callback); the subscription object holds another.
struct SubscriptionState {
  std::shared_ptr<MessageQueue> queue;
  std::shared_ptr<CallbackState> callbacks;
  // Set by Unsubscribe: a delivery waiting for the full queue gives up.
  std::atomic<bool> cancelled{false};
};
using SubscriptionHold = std::shared_ptr<SubscriptionState>;

// Runs on the library's delivery thread: the message is only handed to the
// listener's queue. A full queue holds this thread (and so the delivery of
// the connection) back until the listener takes a message, as the
// in-process bus does; a queue that stays full for the stall limit loses
// the message, and the following ones at once until it reads again.
void onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  const auto& state = *static_cast<SubscriptionHold*>(closure);
  const char* data = natsMsg_GetData(msg);
  auto message = std::make_shared<const Message>(
      Message{natsMsg_GetSubject(msg), std::string(data ? data : "", natsMsg_GetDataLength(msg))});
  natsMsg_Destroy(msg);
  MessageQueue& queue = *state->queue;
  log::Logger& logger = *state->callbacks->logger;
  if (queue.TryPush(message)) {
    NoteQueued(logger, queue, message->subject);
    return;
  }
  if (!queue.IsOpen() || state->cancelled.load()) return;
  auto cancelled = [&state] { return state->cancelled.load() || state->callbacks->closing.load(); };
  if (!queue.Stalled() && queue.PushBlocking(message, state->callbacks->stallLimit, cancelled)) {
    NoteQueued(logger, queue, message->subject);
    return;
  }
  if (queue.IsOpen() && !cancelled()) NoteDropped(logger, queue, message->subject);
}

// Runs after the subscription's last message callback returned. The
// listener's queue is released here, while Close still waits for it (so
// its loop is still there), never later.
void onSubscriptionComplete(void* closure) {
  auto* hold = static_cast<SubscriptionHold*>(closure);
  auto callbacks = (*hold)->callbacks;
  delete hold;
  callbacks->NoteSubscriptionDone();
}

}  // namespace

struct NativeClient::Impl {
  natsConnection* nc = nullptr;
  std::shared_ptr<CallbackState> callbacks;
  uintptr_t key = 0;

  ~Impl() {
    if (nc) {
      // Closing waits for the library's threads: a client dropped without
      // Close is closed here, off the hot path (shutdown).
      natsConnection_Close(nc);
      natsConnection_Destroy(nc);
    }
    unregisterCallbacks(key);
  }
};

namespace {

class NativeSubscription : public Subscription {
 public:
  NativeSubscription(std::shared_ptr<NativeClient::Impl> impl, natsSubscription* sub, SubscriptionHold state)
      : impl_(std::move(impl)), sub_(sub), state_(std::move(state)) {}
  ~NativeSubscription() override {
    state_->cancelled = true;
    if (sub_) natsSubscription_Destroy(sub_);
  }
  Status Unsubscribe() override {
    state_->cancelled = true;
    if (!sub_) return Ok();
    natsStatus s = natsSubscription_Unsubscribe(sub_);
    if (s == NATS_OK) return Ok();
    if (natsConnection_IsClosed(impl_->nc)) return ErrConnectionClosed();
    if (s == NATS_INVALID_SUBSCRIPTION) return Ok();  // already gone
    return toError(s);
  }

 private:
  std::shared_ptr<NativeClient::Impl> impl_;
  natsSubscription* sub_;
  SubscriptionHold state_;
};

}  // namespace

NativeClient::NativeClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
NativeClient::~NativeClient() = default;

asio::awaitable<Result<std::shared_ptr<NativeClient>>> NativeClient::Connect(
    std::string url, std::shared_ptr<log::Logger> logger, std::chrono::steady_clock::duration stallLimit) {
  auto impl = std::make_shared<Impl>();
  impl->callbacks = std::make_shared<CallbackState>();
  impl->callbacks->logger = std::move(logger);
  impl->callbacks->stallLimit = stallLimit;
  impl->key = registerCallbacks(impl->callbacks);
  void* closure = reinterpret_cast<void*>(impl->key);

  struct Outcome {
    natsStatus status = NATS_OK;
    std::string detail;
    natsConnection* nc = nullptr;
  };
  std::function<Outcome()> connect = [url, closure]() -> Outcome {
    Outcome out;
    natsOptions* opts = nullptr;
    out.status = natsOptions_Create(&opts);
    if (out.status == NATS_OK) out.status = natsOptions_SetURL(opts, url.c_str());
    if (out.status == NATS_OK) out.status = natsOptions_SetMaxReconnect(opts, -1);
    if (out.status == NATS_OK) out.status = natsOptions_SetReconnectWait(opts, 1000);
    // One shared delivery thread instead of one thread per subscription.
    if (out.status == NATS_OK) out.status = natsOptions_UseGlobalMessageDelivery(opts, true);
    if (out.status == NATS_OK) out.status = natsOptions_SetClosedCB(opts, onClosed, closure);
    if (out.status == NATS_OK) out.status = natsOptions_SetDisconnectedCB(opts, onDisconnected, closure);
    if (out.status == NATS_OK) out.status = natsOptions_SetReconnectedCB(opts, onReconnected, closure);
    if (out.status == NATS_OK) out.status = natsOptions_SetErrorHandler(opts, onError, closure);
    if (out.status == NATS_OK) out.status = natsConnection_Connect(&out.nc, opts);
    if (out.status != NATS_OK) {
      natsStatus ignored;
      if (const char* last = nats_GetLastError(&ignored)) out.detail = last;
    }
    natsOptions_Destroy(opts);
    return out;
  };
  auto ran = co_await RunBlocking(std::move(connect));
  if (!ran.ok()) co_return ran.error();
  Outcome outcome = std::move(*ran);
  if (outcome.status != NATS_OK) {
    if (outcome.nc) natsConnection_Destroy(outcome.nc);
    co_return toError(outcome.status, outcome.detail);
  }
  impl->nc = outcome.nc;
  co_return std::shared_ptr<NativeClient>(new NativeClient(std::move(impl)));
}

Status NativeClient::Publish(std::string_view subject, std::string_view data) {
  if (!IsValidSubject(subject)) return ErrInvalidSubject();
  std::string subj(subject);
  natsStatus s = natsConnection_Publish(impl_->nc, subj.c_str(), data.data(), static_cast<int>(data.size()));
  if (s != NATS_OK) return toError(s);
  return Ok();
}

Result<std::unique_ptr<Subscription>> NativeClient::Subscribe(std::string_view subject,
                                                              std::shared_ptr<MessageQueue> queue) {
  if (!IsValidSubject(subject) || subject.empty()) return ErrInvalidSubject();
  std::string subj(subject);
  auto state = std::make_shared<SubscriptionState>();
  state->queue = std::move(queue);
  state->callbacks = impl_->callbacks;
  auto* hold = new SubscriptionHold(state);
  natsSubscription* sub = nullptr;
  natsStatus s = natsConnection_Subscribe(&sub, impl_->nc, subj.c_str(), onMessage, hold);
  if (s != NATS_OK) {
    delete hold;
    return toError(s);
  }
  impl_->callbacks->subscriptions.fetch_add(1);
  s = natsSubscription_SetOnCompleteCB(sub, onSubscriptionComplete, hold);
  if (s != NATS_OK) {
    impl_->callbacks->NoteSubscriptionDone();
    // Without the completion callback the state would be freed too early
    // or never; keep it (one small leak) rather than risk a late callback.
    LOGF(*impl_->callbacks->logger, "Could not watch subscription %s: %s", subj.c_str(), statusText(s).c_str());
  }
  return std::unique_ptr<Subscription>(new NativeSubscription(impl_, sub, std::move(state)));
}

asio::awaitable<Status> NativeClient::Close(Context ctx) {
  impl_->callbacks->closing = true;
  natsConnection* nc = impl_->nc;
  auto impl = impl_;  // the connection stays alive while the pool runs the close
  std::function<int()> close = [nc, impl] {
    natsConnection_Close(nc);
    return 0;
  };
  while (true) {
    auto closing = co_await RunBlocking(close);
    if (closing.ok()) break;
    // The blocking pool is full: try again shortly.
    if (auto st = co_await async::Sleep(ctx, 100ms); !st) co_return st;
  }
  // Closed, and every subscription's last delivery has returned.
  impl_->callbacks->NoteClosing();
  for (const auto& done : {impl_->callbacks->closed, impl_->callbacks->drained}) {
    if (!done->IsSet()) {
      std::vector<std::shared_ptr<OneShotEvent>> events{done, ctx.DoneEvent().shared_from_this()};
      co_await async::WaitAny(std::move(events));
    }
  }
  if (impl_->callbacks->closed->IsSet() && impl_->callbacks->drained->IsSet()) co_return Ok();
  if (auto err = ctx.Err()) co_return *err;
  co_return Ok();
}

std::vector<std::string> NativeClient::Urls() const {
  std::vector<std::string> out;
  char** servers = nullptr;
  int count = 0;
  if (natsConnection_GetServers(impl_->nc, &servers, &count) != NATS_OK) return out;
  for (int i = 0; i < count; ++i) {
    out.emplace_back(servers[i]);
    free(servers[i]);
  }
  free(servers);
  return out;
}

bool NativeClient::IsConnected() const { return natsConnection_Status(impl_->nc) == NATS_CONN_STATUS_CONNECTED; }
std::string NativeClient::ConnectedUrl() const { return connectedUrl(impl_->nc); }
std::string NativeClient::ConnectedServerId() const { return connectedServerId(impl_->nc); }

ServerInfo NativeClient::GetServerInfo() const {
  ServerInfo info;
  info.urls = Urls();
  info.connected = IsConnected();
  if (info.connected) {
    info.serverUrl = ConnectedUrl();
    info.serverId = ConnectedServerId();
    // The C client does not expose the server's version and cluster name.
  }
  return info;
}

asio::awaitable<Status> NativeClient::Flush(std::chrono::milliseconds timeout) {
  natsConnection* nc = impl_->nc;
  auto impl = impl_;  // the connection stays alive while the helper runs
  std::function<natsStatus()> flush = [nc, impl, timeout] { return natsConnection_FlushTimeout(nc, timeout.count()); };
  auto s = co_await RunBlocking(std::move(flush));
  if (!s.ok()) co_return s.error();
  if (*s != NATS_OK) co_return toError(*s);
  co_return Ok();
}

asio::awaitable<Result<std::shared_ptr<Client>>> NewClient(Context ctx, const asio::any_io_executor& executor,
                                                           std::string url) {
  if (url == kLoopbackUrl) co_return std::shared_ptr<Client>(LoopbackClient::New(executor, ctx.LoggerPtr()));

  async::Backoff backoff(1s, 8s);
  while (true) {
    auto client = co_await NativeClient::Connect(url, ctx.LoggerPtr());
    if (client.ok()) {
      LOGF(ctx.Logger(), "Connection established to %s (%s)", MaskUrlUserInfo((*client)->ConnectedUrl()).c_str(),
           (*client)->ConnectedServerId().c_str());
      co_return std::shared_ptr<Client>(std::move(*client));
    }
    if (ctx.Done()) co_return Error("interrupted", kErrInterrupted);
    LOGF(ctx.Logger(), "Could not create connection (%s), will retry in %s", client.error().c_str(),
         FormatDuration(backoff.NextWait()).c_str());
    co_await backoff.Wait(ctx);
    if (ctx.Done()) co_return Error("interrupted", kErrInterrupted);
  }
}

}  // namespace signaling::nats
