/*
 * Runs one WebSocket connection to Janus and matches the replies on it to the requests that wait
 * for them. An operation builds a request and suspends in roundTrip, which posts it to the owner
 * executor; start records a transaction there and sends the text. The read loop passes each
 * message to received, which either ends the transaction of that id through finish or hands an
 * event to the listener of its handle. Transactions, sessions and the connection are used on the
 * owner only, so other threads post to it instead of locking. A reply, timeout, ended context,
 * cancellation or lost connection all end a transaction through finish.
 */
#include "sfu/janus/janus/gateway.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking_pool.h"
#include "async/loops.h"

namespace signaling::janus {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Events handed to listeners and not yet taken before reading pauses.
constexpr size_t kMaxUndelivered = 256;
// Longest part of a message quoted in a log line.
constexpr size_t kMaxLogged = 2048;

// A message of 5000 bytes is logged as its first 2048 bytes followed by "... (5000 bytes)".
std::string Excerpt(std::string_view data) {
  if (data.size() <= kMaxLogged) return std::string(data);
  return std::string(data.substr(0, kMaxLogged)) + "... (" + std::to_string(data.size()) + " bytes)";
}

Error NotConnected() { return Error("not connected", kErrNotConnected); }

// Has the form of an error reply from Janus. It marks requests dropped because the gateway closed
// or lost its connection, while a caller that gives up its own request gets kErrCanceled.
Error Cancelled() { return ErrorFromReply(ErrorInfo{kErrorCancelled, "cancelled"}); }

Error Unexpected(std::string_view request) {
  return Error("unexpected response received to '" + std::string(request) + "' request", kErrUnexpected);
}

// Expect returns the reply when it has the wanted kind, the Janus error of
// an "error" reply, and the unexpected-response error otherwise.
Result<Message> Expect(Result<Message>&& reply, MessageKind kind, std::string_view request) {
  // A request that failed without a reply has no message to look at, so this check comes first.
  if (!reply.ok()) return reply.error();
  // Tested before the kind, so that the caller gets the error Janus reported and not the general
  // unexpected-response one.
  if (reply->kind == MessageKind::kError) return ErrorFromReply(reply->error);
  if (reply->kind != kind) return Unexpected(request);
  return std::move(reply);
}

// AnyButError accepts every reply but an "error".
Result<Message> AnyButError(Result<Message>&& reply) {
  if (!reply.ok()) return reply.error();
  if (reply->kind == MessageKind::kError) return ErrorFromReply(reply->error);
  return std::move(reply);
}

// Accepting is the reply handler of a request whose reply changes nothing.
auto Accepting(MessageKind kind, std::string_view request) {
  // The name is captured as a view and read only when the reply arrives, so it must outlive the
  // wait. The callers below pass string literals.
  return [kind, request](Gateway&, Result<Message>&& reply) { return Expect(std::move(reply), kind, request); };
}

Status CheckRaw(std::string_view what, const RawJson& raw) {
  // Empty text passes, since body and jsep may be left out of a message. The check runs before
  // roundTrip, so bad JSON fails the call without a transaction being started.
  if (!raw.empty() && !api::IsValidJson(raw.view())) return Error("invalid JSON in the " + std::string(what));
  return Ok();
}

// Gives seconds in short form: 10 seconds become "10s" and 1500 milliseconds "1.5s".
std::string FormatDuration(std::chrono::nanoseconds d) {
  return log::Sprintf("%gs", std::chrono::duration<double>(d).count());
}

}  // namespace

// Hides the result type of one operation behind Completion, so that a single transaction table can
// hold requests with different results.
template <typename T, typename OnReply>
struct Gateway::CompletionFor final : Gateway::Completion {
  CompletionFor(async::Resumer<Result<T>> resume, OnReply onReply)
      : resume(std::move(resume)), onReply(std::move(onReply)) {}
  void Complete(Gateway& gateway, Result<janus::Message> result) override {
    // Runs on the owner. The reply handler goes first, so changes to the session tables are made
    // before the waiting caller gets its result.
    resume(onReply(gateway, std::move(result)));
  }
  async::Resumer<Result<T>> resume;
  OnReply onReply;
};

// ---------------------------------------------------------------------------
// Connecting.

asio::awaitable<Result<std::shared_ptr<Gateway>>> NewGateway(Context ctx, asio::any_io_executor owner,
                                                             std::string url,
                                                             std::weak_ptr<GatewayListener> listener,
                                                             GatewayOptions options) {
  // The gateway's state has no lock, so everything below must use this executor and not the one
  // passed in.
  owner = async::SerialExecutor(owner);
  // The connection belongs to the executor that dials it: the dial runs on
  // the owner, and its result comes back to the caller's executor.
  using R = Result<std::shared_ptr<Gateway>>;
  co_return co_await async::Await<R>([ctx, owner, url = std::move(url), listener = std::move(listener),
                                      options](async::Resumer<R> resume) mutable {
    // (co_spawn needs a result type that can be made empty.)
    auto task = [](Context ctx, asio::any_io_executor owner, std::string url, std::weak_ptr<GatewayListener> listener,
                   GatewayOptions options) -> asio::awaitable<std::optional<R>> {
      co_return co_await Gateway::connect(std::move(ctx), std::move(owner), std::move(url), std::move(listener),
                                          options);
    };
    // The inputs are passed as arguments because the coroutine keeps its parameters in its own
    // frame. Captures would live in the lambda object, which is gone while the dial is still
    // running.
    asio::co_spawn(owner, task(ctx, owner, std::move(url), std::move(listener), options),
                   [resume = std::move(resume)](std::exception_ptr e, std::optional<R> result) mutable {
                     // An exception or a missing result becomes an error, so the caller is resumed
                     // in every case.
                     if (e || !result) {
                       resume(Error("janus: connecting was interrupted"));
                     } else {
                       resume(std::move(*result));
                     }
                   });
  });
}

// Runs on the owner: dials, builds the gateway around the open connection and starts its read
// task. The gateway is handed out only when both have worked.
asio::awaitable<Result<std::shared_ptr<Gateway>>> Gateway::connect(Context ctx, asio::any_io_executor owner,
                                                                   std::string url,
                                                                   std::weak_ptr<GatewayListener> listener,
                                                                   GatewayOptions options) {
  ws::DialOptions dial;
  dial.url = url;
  dial.subprotocols = {"janus-protocol"};
  // The caller's context bounds the dial.
  dial.timeout = options.dialTimeout;
  if (auto deadline = ctx.Deadline()) {
    // A deadline replaces dialTimeout, even with a longer time: with 30 seconds left and a
    // dialTimeout of 10, the dial may take 30. A deadline already past gives 1 ns and not a zero
    // or negative timeout.
    dial.timeout = std::max<std::chrono::nanoseconds>(*deadline - Context::Clock::now(), std::chrono::nanoseconds(1));
  }
  dial.maxMessageSize = options.maxMessageSize;
  dial.pingPeriod = options.pingPeriod;
  dial.pongWait = options.pongWait;
  dial.writeWait = options.writeWait;
  auto conn = co_await ws::Dial(ctx, dial);
  if (!conn.ok()) co_return conn.error();

  auto gw = std::make_shared<Gateway>(PassKey{}, ctx, owner, std::move(url), std::move(listener), options);
  gw->conn_ = std::move(*conn);
  gw->connected_.store(true, std::memory_order_release);
  // Started after conn_ is set, because the read loop ends at once when it finds no connection.
  if (!gw->tasks_->SpawnMember(owner, gw, &Gateway::readLoop)) {
    // Called directly, as this coroutine already runs on the owner.
    gw->closeOnOwner();
    co_return Error("janus: the gateway could not start its read task");
  }
  co_return gw;
}

// Leaves the gateway unconnected; connect sets conn_ afterwards. The timer resume_ is built from
// the member owner_, as the parameter has been moved from by then, so owner_ has to be initialized
// before it. With its expiry at the largest time point it serves as a wake-up signal and not as a
// clock.
Gateway::Gateway(PassKey, Context ctx, asio::any_io_executor owner, std::string url,
                 std::weak_ptr<GatewayListener> listener, const GatewayOptions& options)
    : owner_(std::move(owner)),
      url_(std::move(url)),
      listener_(std::move(listener)),
      options_(options),
      tasks_(async::TaskGroup::Create(ctx.LoggerPtr(), "janus gateway")),
      // The dialing context may carry a short deadline: the gateway keeps
      // only its logger and lives until it is closed or its connection
      // breaks.
      logger_(ctx.LoggerPtr()),
      resume_(std::make_unique<asio::steady_timer>(owner_, asio::steady_timer::time_point::max())) {}

Gateway::~Gateway() {
  // The read task holds the gateway while it runs: nothing of the owner's
  // runs any more. A connection still open is closed.
  if (conn_) conn_->Close();
  tasks_->Stop();
}

void Gateway::Close() {
  // On the owner the close is complete when this returns. From elsewhere it is only posted, so
  // requests may still be pending for a moment after Close returns.
  if (async::RunningOn(owner_)) return closeOnOwner();
  asio::post(owner_, [self = shared_from_this()] { self->closeOnOwner(); });
}

// Shuts down for good and may be called repeatedly. Pending requests end with the cancelled error;
// the gateway's listener is not told, unlike in connectionLost.
void Gateway::closeOnOwner() {
  ASSERT_OWNER(owner_);
  if (closed_) return;
  // Set before anything else, so that a read loop woken by the steps below sees it and ends.
  closed_ = true;
  connected_.store(false, std::memory_order_release);
  if (conn_) {
    conn_->Close();
    // Dropped before the requests are cancelled: a request started from then on finds no
    // connection and fails at once.
    conn_.reset();
  }
  cancelAll();
  sessions_.clear();
  // Wakes a read loop that is paused because of undelivered events; it would otherwise wait
  // without end.
  resume_->cancel();
  tasks_->Stop();
}

// Forgets the session locally and sends nothing to Janus. Events that still arrive for it are
// logged and dropped by findHandle. An unknown id has no effect.
void Gateway::RemoveSession(uint64_t sessionId) {
  asio::post(owner_, [self = shared_from_this(), sessionId] {
    ASSERT_OWNER(self->owner_);
    self->sessions_.erase(sessionId);
  });
}

asio::awaitable<GatewayStats> Gateway::Stats() {
  auto self = shared_from_this();
  co_return co_await async::Await<GatewayStats>([self](async::Resumer<GatewayStats> resume) mutable {
    // The tables may be read only on the owner, so the figures are collected there as one
    // consistent snapshot.
    asio::post(self->owner_, [self, resume = std::move(resume)]() mutable { resume(self->statsOnOwner()); });
  });
}

GatewayStats Gateway::statsOnOwner() const {
  ASSERT_OWNER(owner_);
  GatewayStats stats;
  stats.transactions = transactions_.size();
  stats.sessions = sessions_.size();
  // Handles are kept per session, so their number is the sum over the sessions.
  for (const auto& [id, session] : sessions_) stats.handles += session->handles_.size();
  stats.connected = conn_ != nullptr;
  return stats;
}

// ---------------------------------------------------------------------------
// Transactions.

template <typename T, typename OnReply>
asio::awaitable<Result<T>> Gateway::roundTrip(Context ctx, Request request, Wait wait, OnReply onReply) {
  auto self = shared_from_this();
  // Callers may be on different threads. The atomic addition gives each a different id, and
  // relaxed order is enough because nothing else is published through the counter.
  const uint64_t id = nextTransaction_.fetch_add(1, std::memory_order_relaxed) + 1;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<T>)>(
      [self, id, ctx = std::move(ctx), request = std::move(request), wait,
       onReply = std::move(onReply)](auto handler) mutable {
        auto resume = async::Resumer<Result<T>>::From(std::move(handler));
        // A cancelled task gives up its transaction: the entry is removed
        // on the owner, which completes the wait.
        auto slot = resume.CancellationSlot();
        if (slot.is_connected()) {
          // Holds the gateway weakly, so a waiting request does not keep it alive through this
          // handler. It only posts, because a cancellation may come from a thread other than the
          // owner's.
          slot.assign([weak = std::weak_ptr<Gateway>(self), id](asio::cancellation_type) {
            if (auto gw = weak.lock()) {
              asio::post(gw->owner_, [gw, id] { gw->finish(id, Error("request canceled", kErrCanceled)); });
            }
          });
        }
        auto done = std::make_unique<CompletionFor<T, OnReply>>(std::move(resume), std::move(onReply));
        // Posted even if the caller is already on the owner, so that a request refused at once
        // does not complete inside its own initiation.
        asio::post(self->owner_, [self, id, ctx = std::move(ctx), request = std::move(request), wait,
                                  done = std::move(done)]() mutable {
          self->start(std::move(ctx), std::move(request), id, wait, std::move(done));
        });
      },
      asio::use_awaitable);
}

// Checks connection and context, records the transaction and sends the text. Refusals before the
// entry exists complete the request directly; later ones go through finish, which also releases
// the timer and the context callback.
void Gateway::start(Context ctx, Request request, uint64_t id, Wait wait, std::unique_ptr<Completion> done) {
  ASSERT_OWNER(owner_);
  if (!conn_) return done->Complete(*this, NotConnected());
  if (auto err = ctx.Err()) return done->Complete(*this, *err);
  std::string text = EncodeRequest(request, id);

  Transaction t(ctx);
  t.request = request.janus;
  t.wait = wait;
  t.done = std::move(done);
  t.timer = std::make_unique<asio::steady_timer>(owner_, options_.requestTimeout);
  std::weak_ptr<Gateway> weak = weak_from_this();
  // Also holds the gateway weakly. The id stands in for the transaction, whose entry may be gone
  // when the timer fires.
  t.timer->async_wait([weak, id, request = request.janus, limit = options_.requestTimeout](const error_code& ec) {
    // Set when finish cancelled the timer. A timer that had already expired by then still calls
    // finish, which no longer finds the id.
    if (ec) return;
    if (auto gw = weak.lock()) {
      gw->finish(id, Error("no reply to '" + request + "' request within " + FormatDuration(limit), kErrTimeout));
    }
  });
  // The callback runs on the thread that ends the context: it only posts.
  // A context that ended meanwhile has posted already (OnSet ran it).
  t.ctxCallback = ctx.DoneEvent().OnSet([weak, id] {
    if (auto gw = weak.lock()) asio::post(gw->owner_, [gw, id] { gw->contextEnded(id); });
  });
  // Entered before sending, so that a failed send can end it by id. A context callback that has
  // already posted runs after this function returns and finds the entry too.
  transactions_.emplace(id, std::move(t));
  if (!conn_->Send(std::move(text))) finish(id, NotConnected());
}

// Ends a recorded transaction, whatever the cause, on the owner. If a reply and the timeout come
// close together, the first one takes the entry and the second finds nothing.
void Gateway::finish(uint64_t id, Result<janus::Message> result) {
  ASSERT_OWNER(owner_);
  auto it = transactions_.find(id);
  if (it == transactions_.end()) return;
  // Taken out of the table before Complete runs, so the reply handler meets a table without this
  // entry and a second finish for the id does nothing.
  Transaction t = std::move(it->second);
  transactions_.erase(it);
  t.timer->cancel();
  // A context may outlive the request, and without the removal it would keep the callback. With 0
  // there is none to remove.
  if (t.ctxCallback != 0) t.ctx.DoneEvent().Remove(t.ctxCallback);
  t.done->Complete(*this, std::move(result));
}

void Gateway::contextEnded(uint64_t id) {
  ASSERT_OWNER(owner_);
  auto it = transactions_.find(id);
  if (it == transactions_.end()) return;
  // Read before finish, which removes the entry that holds the context.
  auto err = it->second.ctx.Err();
  finish(id, err ? *err : Error("context canceled", kErrCanceled));
}

void Gateway::cancelAll() {
  ASSERT_OWNER(owner_);
  // The ids are collected first because finish erases from the table, which would invalidate the
  // iterator of a loop running over it.
  std::vector<uint64_t> ids;
  ids.reserve(transactions_.size());
  for (const auto& [id, t] : transactions_) ids.push_back(id);
  for (uint64_t id : ids) finish(id, Cancelled());
}

// ---------------------------------------------------------------------------
// Receiving.

asio::awaitable<void> Gateway::readLoop() {
  ASSERT_OWNER(owner_);
  for (;;) {
    // Listeners that do not keep up hold reading back.
    while (undelivered_.load(std::memory_order_acquire) >= kMaxUndelivered && !closed_) {
      error_code ec;
      // The wait ends only by cancel, from deliver or closeOnOwner. The loop then checks the count
      // again, so a wake-up that comes too early does no harm.
      resume_->expires_at(asio::steady_timer::time_point::max());
      // The cancel arrives as an error code here; without the redirect it would be thrown as an
      // exception.
      co_await resume_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // Tells a stopped task from an ordinary wake-up, as both cancel the wait.
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    }
    // A copy of its own, because closeOnOwner may reset conn_ while the read is suspended.
    auto conn = conn_;
    if (!conn || closed_) co_return;
    auto in = co_await conn->Read();
    // A read that ended because of Close is no lost connection: it is neither logged nor reported
    // to the listener.
    if (closed_) co_return;
    if (!in.ok()) {
      LOGF(logger(), "conn.NextReader: %s", in.error().c_str());
      connectionLost();
      co_return;
    }
    received(in->data);
  }
}

// Sorts one message: with a transaction id it answers a request, with a sender it is an event for
// a handle, and otherwise it is logged and dropped. A message that cannot be decoded is skipped
// and the connection stays up.
void Gateway::received(std::string_view data) {
  ASSERT_OWNER(owner_);
  auto decoded = DecodeMessage(data);
  if (!decoded.ok()) {
    if (decoded.error().Is(kErrUnknownKind)) {
      LOGF(logger(), "Unknown message type received: %s", Excerpt(data).c_str());
    } else {
      LOGF(logger(), "json.Unmarshal of %s: %s", Excerpt(data).c_str(), decoded.error().c_str());
    }
    return;
  }
  janus::Message& m = *decoded;
  if (!m.transaction.empty()) {
    uint64_t id = 0;
    const char* end = m.transaction.data() + m.transaction.size();
    auto [ptr, ec] = std::from_chars(m.transaction.data(), end, id);
    // The whole text has to be a number: "12x" would parse as 12 but stops before the end and is
    // refused.
    if (ec != std::errc() || ptr != end) {
      LOGF(logger(), "Could not decode transaction id %s: %s", m.transaction.c_str(),
           ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
      return;
    }
    auto it = transactions_.find(id);
    // Happens when the reply comes after its request has timed out or been cancelled.
    if (it == transactions_.end()) {
      LOGF(logger(), "Received event for unknown transaction, ignoring: %s", Excerpt(data).c_str());
      return;
    }
    // An asynchronous request is acknowledged first; its answer follows.
    if (it->second.wait == Wait::kPastAck && m.kind == MessageKind::kAck) return;
    // An entry that waits past the acknowledgement is left in the table with its timer running, so
    // requestTimeout covers acknowledgement and answer together.
    finish(id, std::move(m));
    return;
  }
  if (m.sender != 0) {
    // findHandle has already logged the reason when it returns null.
    if (auto handle = findHandle(m.session_id, m.sender, data)) deliver(handle, std::move(m));
    return;
  }
  LOGF(logger(), "Received event without handle, ignoring: %s", Excerpt(data).c_str());
}

// Looks up the session first and the handle within it. The data is used only for the log line;
// null means that the event is to be dropped.
std::shared_ptr<Handle> Gateway::findHandle(uint64_t sessionId, uint64_t handleId, std::string_view data) {
  ASSERT_OWNER(owner_);
  auto s = sessions_.find(sessionId);
  if (s == sessions_.end()) {
    LOGF(logger(), "Unable to deliver message %s. Session %llu gone?", Excerpt(data).c_str(),
         static_cast<unsigned long long>(sessionId));
    return nullptr;
  }
  auto h = s->second->handles_.find(handleId);
  if (h == s->second->handles_.end()) {
    LOGF(logger(), "Unable to deliver message %s. Handle %llu gone?", Excerpt(data).c_str(),
         static_cast<unsigned long long>(handleId));
    return nullptr;
  }
  return h->second;
}

// Passes an event to the handle's listener on the listener's own executor. The posted task holds
// gateway, listener and handle, so all three last until the event is taken.
void Gateway::deliver(const std::shared_ptr<Handle>& handle, janus::Message message) {
  ASSERT_OWNER(owner_);
  auto listener = handle->listener_.lock();
  if (!listener) {
    LOGF(logger(), "Dropping %s for handle %llu without listener", message.janus.c_str(),
         static_cast<unsigned long long>(handle->Id()));
    return;
  }
  // Counted before posting, since the listener may run on another thread and take the event at
  // once.
  undelivered_.fetch_add(1, std::memory_order_acq_rel);
  asio::post(listener->ListenerExecutor(),
             [self = shared_from_this(), listener, handle, message = std::move(message)]() mutable {
               listener->OnHandleEvent(handle, std::move(message));
               // fetch_sub returns the value before the subtraction, so only the step from 256 to
               // 255 wakes the reader, not each delivery.
               if (self->undelivered_.fetch_sub(1, std::memory_order_acq_rel) == kMaxUndelivered) {
                 // The timer belongs to the owner. Posting also rules out a missed wake-up: a
                 // reader that has just seen 256 is already waiting by the time the cancel runs
                 // there.
                 asio::post(self->owner_, [self] { self->resume_->cancel(); });
               }
             });
}

// Called by the read loop after a failed read. It clears the same state as closeOnOwner but leaves
// closed_ unset and tells the listener. Later requests fail with "not connected", as conn_ is not
// set again.
void Gateway::connectionLost() {
  ASSERT_OWNER(owner_);
  connected_.store(false, std::memory_order_release);
  if (conn_) {
    conn_->Close();
    conn_.reset();
  }
  cancelAll();
  sessions_.clear();
  if (auto listener = listener_.lock()) {
    // Posted, so the listener runs on its own executor and not within the read loop.
    asio::post(listener->ListenerExecutor(), [listener] { listener->ConnectionInterrupted(); });
  }
}

// ---------------------------------------------------------------------------
// Operations.

asio::awaitable<Result<InfoMsg>> Gateway::Info(Context ctx) {
  Request request;
  request.janus = "info";
  co_return co_await roundTrip<InfoMsg>(std::move(ctx), std::move(request), Wait::kAny,
                                        [](Gateway&, Result<janus::Message>&& reply) -> Result<InfoMsg> {
                                          auto m = Expect(std::move(reply), MessageKind::kServerInfo, "info");
                                          if (!m.ok()) return m.error();
                                          // Relies on the decoder having filled info for a message
                                          // of the server info kind.
                                          return *m->info;
                                        });
}

asio::awaitable<Result<std::shared_ptr<Session>>> Gateway::Create(Context ctx) {
  Request request;
  request.janus = "create";
  co_return co_await roundTrip<std::shared_ptr<Session>>(
      std::move(ctx), std::move(request), Wait::kAny,
      [](Gateway& gw, Result<janus::Message>&& reply) -> Result<std::shared_ptr<Session>> {
        auto m = Expect(std::move(reply), MessageKind::kSuccess, "create");
        if (!m.ok()) return m.error();
        // The session refers back to the gateway weakly, because the gateway's table owns the
        // session and two strong references would keep both alive.
        auto session = std::make_shared<Session>(m->data_id, gw.weak_from_this());
        // Registered on the owner while the reply is handled, so an event read right after it
        // already finds the session.
        gw.sessions_[session->Id()] = session;
        return session;
      });
}

Request Session::newRequest(const char* kind) const {
  Request request;
  request.janus = kind;
  request.session_id = id_;
  return request;
}

// Asks Janus for a handle in this session and registers it for events. The reply handler captures
// the session id and not the session, which may be removed during the wait.
asio::awaitable<Result<std::shared_ptr<Handle>>> Session::Attach(Context ctx, std::string plugin,
                                                                 std::weak_ptr<HandleListener> listener) {
  auto gw = gateway_.lock();
  // The session holds the gateway weakly and may outlive it; the call then fails without sending.
  if (!gw) co_return NotConnected();
  Request request = newRequest("attach");
  request.plugin = std::move(plugin);
  co_return co_await gw->roundTrip<std::shared_ptr<Handle>>(
      std::move(ctx), std::move(request), Gateway::Wait::kAny,
      [sessionId = id_, listener = std::move(listener)](
          Gateway& g, Result<janus::Message>&& reply) -> Result<std::shared_ptr<Handle>> {
        auto m = Expect(std::move(reply), MessageKind::kSuccess, "attach");
        if (!m.ok()) return m.error();
        auto handle = std::make_shared<Handle>(m->data_id, sessionId, g.weak_from_this(), listener);
        // If the session was removed meanwhile, the caller still gets the handle, but it is not
        // registered and events for it are dropped.
        if (auto s = g.sessions_.find(sessionId); s != g.sessions_.end()) s->second->handles_[handle->Id()] = handle;
        return handle;
      });
}

// Here the acknowledgement is the answer itself, so the request must not wait past it.
asio::awaitable<Result<janus::Message>> Session::KeepAlive(Context ctx) {
  auto gw = gateway_.lock();
  if (!gw) co_return NotConnected();
  Request request = newRequest("keepalive");
  co_return co_await gw->roundTrip<janus::Message>(
      std::move(ctx), std::move(request), Gateway::Wait::kAny,
      Accepting(MessageKind::kAck, "keepalive"));
}

asio::awaitable<Result<janus::Message>> Session::Destroy(Context ctx) {
  auto gw = gateway_.lock();
  if (!gw) co_return NotConnected();
  Request request = newRequest("destroy");
  co_return co_await gw->roundTrip<janus::Message>(
      std::move(ctx), std::move(request), Gateway::Wait::kAny,
      [sessionId = id_](Gateway& g, Result<janus::Message>&& reply) {
        auto m = AnyButError(std::move(reply));
        // Only a reply without error removes the session. After a timeout or an error it stays
        // registered until RemoveSession, a later Destroy or the end of the connection.
        if (m.ok()) g.sessions_.erase(sessionId);
        return m;
      });
}

janus::Request Handle::newRequest(const char* kind) const {
  janus::Request request;
  request.janus = kind;
  request.session_id = sessionId_;
  request.handle_id = id_;
  return request;
}

// For plugin requests answered directly with "success". Requests that are acknowledged first and
// answered by an event go through Message.
asio::awaitable<Result<janus::Message>> Handle::Request(Context ctx, RawJson body) {
  if (auto st = CheckRaw("body", body); !st) co_return st.error();
  auto gw = gateway_.lock();
  if (!gw) co_return NotConnected();
  janus::Request request = newRequest("message");
  request.body = std::move(body);
  co_return co_await gw->roundTrip<janus::Message>(
      std::move(ctx), std::move(request), Gateway::Wait::kAny,
      Accepting(MessageKind::kSuccess, "message"));
}

asio::awaitable<Result<janus::Message>> Handle::Message(Context ctx, RawJson body, RawJson jsep) {
  if (auto st = CheckRaw("body", body); !st) co_return st.error();
  if (auto st = CheckRaw("jsep", jsep); !st) co_return st.error();
  auto gw = gateway_.lock();
  if (!gw) co_return NotConnected();
  janus::Request request = newRequest("message");
  request.body = std::move(body);
  request.jsep = std::move(jsep);
  // The acknowledgement does not complete this request; the event that follows with the same
  // transaction id does.
  co_return co_await gw->roundTrip<janus::Message>(
      std::move(ctx), std::move(request), Gateway::Wait::kPastAck,
      Accepting(MessageKind::kEvent, "message"));
}

asio::awaitable<Result<janus::Message>> Handle::Trickle(Context ctx, RawJson candidate) {
  // Checked separately because CheckRaw lets empty text pass.
  if (candidate.empty()) co_return Error("no candidate to trickle");
  if (auto st = CheckRaw("candidate", candidate); !st) co_return st.error();
  auto gw = gateway_.lock();
  if (!gw) co_return NotConnected();
  janus::Request request = newRequest("trickle");
  request.candidate = std::move(candidate);
  co_return co_await gw->roundTrip<janus::Message>(
      std::move(ctx), std::move(request), Gateway::Wait::kAny,
      Accepting(MessageKind::kAck, "trickle"));
}

asio::awaitable<Result<janus::Message>> Handle::Detach(Context ctx) {
  auto gw = gateway_.lock();
  if (!gw) co_return NotConnected();
  janus::Request request = newRequest("detach");
  co_return co_await gw->roundTrip<janus::Message>(
      std::move(ctx), std::move(request), Gateway::Wait::kAny,
      [sessionId = sessionId_, handleId = id_](Gateway& g, Result<janus::Message>&& reply) {
        auto m = AnyButError(std::move(reply));
        if (m.ok()) {
          // The session may be gone by the time the reply arrives, and its handles with it; there
          // is nothing left to erase then.
          if (auto s = g.sessions_.find(sessionId); s != g.sessions_.end()) s->second->handles_.erase(handleId);
        }
        return m;
      });
}

}  // namespace signaling::janus
