/*
 * Keeps the connection to one Janus gateway and makes publishers and subscribers on top of it.
 * Create() opens the gateway, start() adds a session and a control handle and spawns maintain(),
 * and a lost connection goes through scheduleReconnect() to reconnect(), which repeats those steps
 * and then tells the clients. Connection work runs on owner_, while the state of a publisher or
 * subscriber is set up on its listener's executor. Because several loops read the tables, mu_
 * guards the connection, publisher and remote tables and muClients_ guards clients_; the two are
 * not held together here, and neither is held across a co_await.
 */
#include "sfu/janus/janus_sfu.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "api/json.h"
#include "async/loops.h"
#include "async/run_on.h"
#include "async/wait.h"
#include "internal/strings.h"
#include "sfu/janus/janus_client.h"
#include "sfu/janus/metrics.h"
#include "sfu/metrics.h"

namespace signaling::sfu::janus {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// How long the SFU's own teardown requests may take.
constexpr auto kCloseTimeout = std::chrono::seconds(5);
// How often the bandwidth gauge is refreshed.
constexpr auto kBandwidthPeriod = std::chrono::seconds(1);

// Counts subscribers in the process-wide gauge, labelled by stream type. It is in place from
// construction and again whenever SetSubscriberStats() is given null, so subscriberStats_ is never
// null and incSubscriber() can call it unchecked.
class DefaultSubscriberStats final : public SubscriberStats {
 public:
  void IncSubscriber(std::string_view streamType) override { GetCommonMetrics().subscribersCurrent->WithLabelValues(streamType)->Inc(); }
  void DecSubscriber(std::string_view streamType) override { GetCommonMetrics().subscribersCurrent->WithLabelValues(streamType)->Dec(); }
};

std::string FormatPluginInfo(const jgw::PluginInfo& p) {
  return log::Sprintf("%s %s by %s", p.name.c_str(), p.version_string.c_str(), p.author.c_str());
}

// The braces and names are only for the log line written by start(); nothing parses the result.
std::string FormatDependencies(const jgw::InfoDependencies& d) {
  return log::Sprintf("{Glib2:%s Jansson:%s Libnice:%s Libsrtp:%s Libcurl:%s Crypto:%s}", d.glib2.c_str(),
                      d.jansson.c_str(), d.libnice.c_str(), d.libsrtp.c_str(), d.libcurl.c_str(), d.crypto.c_str());
}


}  // namespace

// Screen streams get feed 2 and any other type gets 1, also an unknown one, so callers check the
// type first. The join of a local publisher and the add_remote_publisher request both use this id,
// and it must stay the same for both.
uint64_t FeedId(std::string_view streamType) { return streamType == kStreamTypeScreen ? 2 : 1; }

// Reads a non-negative integer from a plugin reply, whichever number type the JSON parser chose
// for it. A missing key gives nullopt silently, as callers treat some keys as optional; a value of
// the wrong kind gives nullopt too, but is logged.
std::optional<uint64_t> GetPluginIntValue(log::Logger& logger, const json::object& data, std::string_view key) {
  auto it = data.find(key);
  if (it == data.end()) return std::nullopt;
  const json::value& v = it->value();
  const char* problem = nullptr;
  // Boost.JSON parses an integer as int64 when it fits and as uint64 only above that range, so
  // both cases are needed: 5 arrives as int64, 18446744073709551615 as uint64.
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64()) {
    if (v.get_int64() >= 0) return static_cast<uint64_t>(v.get_int64());
    problem = "negative value";
  } else if (v.is_double()) {
    double d = v.get_double();
    // The bound is 2^64, the first double that no longer fits; casting it or more to uint64_t
    // would be undefined behaviour. So 1234.0 gives 1234, 1.5 is refused because floor gives 1.0,
    // and 1e30 is refused by the bound. NaN fails the first comparison.
    if (d >= 0 && d < 18446744073709551616.0 && std::floor(d) == d) return static_cast<uint64_t>(d);
    problem = d < 0 ? "negative value" : "not an integer";
  } else {
    problem = "not a number";
  }
  // By now problem is set: the branches that leave it null have returned a value.
  LOGF(logger, "Invalid value %s for %s: %s", json::serialize(v).c_str(), std::string(key).c_str(), problem);
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Construction, start and stop.

asio::awaitable<Result<std::shared_ptr<JanusSfu>>> JanusSfu::Create(Context ctx, asio::any_io_executor owner,
                                                                    std::string url, const config::Config& config,
                                                                    JanusSfuOptions options) {
  // The settings are loaded before the object exists, so a bad configuration fails without a
  // connection having been opened.
  auto settings = std::make_shared<Settings>(ctx.LoggerPtr());
  if (auto st = settings->Load(config); !st) co_return st.error();
  // The owner is wrapped in a serial executor, so that handlers of this object never run at the
  // same time even if the executor given is served by several threads.
  auto sfu = std::make_shared<JanusSfu>(PassKey(), ctx, async::SerialExecutor(owner), std::move(url),
                                        std::move(settings), options);
  // With an empty url no gateway is opened here and conn_ stays empty. Connecting has to wait
  // until after make_shared, because connect() calls shared_from_this(), which does not work
  // inside the constructor.
  if (!sfu->url_.empty()) {
    auto st = co_await async::RunOn(sfu->owner_, sfu->connect(ctx));
    if (!st) co_return st.error();
  }
  co_return sfu;
}

// ctx_ is a cancellable child of the caller's context: cancelling it ends this object's own tasks
// and leaves the caller's context alone. The reconnect delay starts at the configured minimum.
JanusSfu::JanusSfu(PassKey, Context ctx, asio::any_io_executor owner, std::string url,
                   std::shared_ptr<Settings> settings, JanusSfuOptions options)
    : ctx_(ctx.WithCancel()),
      owner_(std::move(owner)),
      url_(std::move(url)),
      settings_(std::move(settings)),
      options_(options),
      tasks_(async::TaskGroup::Create(ctx.LoggerPtr(), "janus sfu")),
      subscriberStats_(std::make_shared<DefaultSubscriberStats>()),
      reconnectInterval_(options.reconnectMin) {}

// Cannot wait for the tasks, as a destructor cannot suspend; it only tells them to end. Stop() is
// the way to shut down with the handle detached, the session destroyed and the tasks finished.
JanusSfu::~JanusSfu() {
  ctx_.Cancel();
  tasks_->Stop();
}

// Opens the gateway only and stores it in conn_; the session and handle follow in start(). Must
// run on owner_, and this object is the gateway's listener, which is how ConnectionInterrupted()
// is reached.
asio::awaitable<Status> JanusSfu::connect(Context ctx) {
  ASSERT_OWNER(owner_);
  auto listener = std::static_pointer_cast<jgw::GatewayListener>(shared_from_this());
  auto gw = co_await jgw::NewGateway(ctx, owner_, url_, listener, options_.gateway);
  if (!gw) co_return gw.error();
  // Taken only after the co_await: a lock held while the coroutine is suspended would block the
  // other loops and might be released on another thread.
  MutexLock lock(mu_);
  conn_.gateway = std::move(*gw);
  co_return Ok();
}

// The public entry hops to owner_; reconnect() is there already and calls start() directly.
asio::awaitable<Status> JanusSfu::Start(Context ctx) { co_return co_await async::RunOn(owner_, start(std::move(ctx))); }

// Takes a gateway from connected to usable: asks for its info, checks the plugin and data
// channels, then creates the session, attaches the control handle and spawns the upkeep task. Used
// for the first start and for each reconnect, so what it sets up must be replaceable by a second
// run.
asio::awaitable<Status> JanusSfu::start(Context ctx) {
  ASSERT_OWNER(owner_);
  std::shared_ptr<jgw::Gateway> gw;
  {
    MutexLock lock(mu_);
    gw = conn_.gateway;
  }
  // Create() or reconnect() normally opened the gateway before; it is opened here only when conn_
  // has none.
  if (!gw) {
    if (auto st = co_await connect(ctx); !st) co_return st;
    MutexLock lock(mu_);
    gw = conn_.gateway;
  }
  auto info = co_await gw->Info(ctx);
  if (!info) co_return info.error();
  LOGF(logger(), "Connected to %s %s by %s", info->name.c_str(), info->version_string.c_str(),
       info->author.c_str());
  // Stored with release order because it is an atomic read outside mu_, possibly from other loops.
  version_.store(info->version, std::memory_order_release);

  // Without the video room plugin no stream can be served, so this is an error, while a missing
  // event handler below costs only the bandwidth figures and is just logged.
  auto plugin = info->plugins.find(std::string(kPluginVideoRoom));
  if (plugin == info->plugins.end()) co_return Error("plugin " + std::string(kPluginVideoRoom) + " is not supported");
  LOGF(logger(), "Found %s", FormatPluginInfo(plugin->second).c_str());

  if (auto events = info->events.find(std::string(kEventHandlerWebSocket)); events == info->events.end()) {
    LOGF(logger(), "Plugin %s not found, realtime usage will not be available",
         std::string(kEventHandlerWebSocket).c_str());
  } else if (!info->event_handlers) {
    LOGF(logger(), "Found %s but event handlers are disabled, realtime usage will not be available",
         FormatPluginInfo(events->second).c_str());
  } else {
    LOGF(logger(), "Found %s", FormatPluginInfo(events->second).c_str());
  }
  LOGF(logger(), "Used dependencies: %s", FormatDependencies(info->dependencies).c_str());

  // Data channels are required and their absence ends the start; a missing full trickle is only
  // worth a warning.
  if (!info->data_channels) co_return Error("data channels are not supported");
  LOGF(logger(), "Data channels are supported");
  if (info->full_trickle) {
    LOGF(logger(), "Full-Trickle is enabled");
  } else {
    LOGF(logger(), "WARNING: Full-Trickle is NOT enabled in Janus!");
  }

  auto session = co_await gw->Create(ctx);
  if (!session) {
    // conn_ has the gateway but no session yet, so disconnect() skips the detach and destroy steps
    // and just closes the gateway.
    co_await disconnect();
    co_return session.error();
  }
  LOGF(logger(), "Created Janus session %llu", static_cast<unsigned long long>((*session)->Id()));
  {
    // The session is published before the handle exists, so that disconnect() finds and destroys
    // it if the attach below fails. From here on currentSession() returns it, while Connected()
    // stays false until the handle is stored.
    MutexLock lock(mu_);
    conn_.session = *session;
    connectedSince_ = std::chrono::system_clock::now();
  }
  // The control handle gets an empty listener: its events are not acted on. It marks the
  // connection as complete and is not the handle of any publisher or subscriber.
  auto handle = co_await (*session)->Attach(ctx, std::string(kPluginVideoRoom), {});
  if (!handle) {
    co_await disconnect();
    co_return handle.error();
  }
  LOGF(logger(), "Created Janus handle %llu", static_cast<unsigned long long>((*handle)->Id()));

  // A new event for each connection. Setting the one of an old connection ends only the maintain()
  // task that belongs to it, not the one spawned below.
  auto stop = std::make_shared<OneShotEvent>();
  std::function<void()> onConnected;
  {
    MutexLock lock(mu_);
    conn_.handle = *handle;
    info_ = std::make_shared<const jgw::InfoMsg>(*info);
    maintenanceStop_ = stop;
    // Copied under the lock and called after it is released, so the callback may call methods that
    // take mu_ without deadlocking.
    onConnected = onConnected_;
  }
  tasks_->Spawn(owner_, maintain(*session, stop));
  if (onConnected) onConnected();
  co_return Ok();
}

// Orderly shutdown in three steps: disconnect on the owner, cancel what is still waiting, then
// wait until the tasks are gone. The local self keeps the object alive across the suspensions.
asio::awaitable<void> JanusSfu::Stop() {
  auto self = shared_from_this();
  co_await async::RunOn(owner_, [](std::shared_ptr<JanusSfu> self) -> asio::awaitable<void> {
    // Set on the owner before the disconnect, so that an interruption reported while the
    // connection is being closed does not schedule a new one.
    self->stopped_ = true;
    ++self->reconnectGeneration_;  // a scheduled reconnect finds itself outdated
    co_await self->disconnect();
  }(self));
  // Only after disconnect(): the cancel wakes a reconnect asleep in its delay and a maintain()
  // that is still waiting, which Wait() below would otherwise sit out.
  ctx_.Cancel();
  tasks_->Stop();
  co_await tasks_->Wait();
}

// Takes the connection apart in the reverse order of its making: handle, session, gateway.
// Failures of the first two are logged and do not stop the rest, since the peer may be gone
// already. With an empty conn_ it does nothing, so it can be called repeatedly.
asio::awaitable<void> JanusSfu::disconnect() {
  ASSERT_OWNER(owner_);
  Connection conn;
  std::shared_ptr<OneShotEvent> stop;
  {
    MutexLock lock(mu_);
    // Moved out in one step under the lock: other loops see "not connected" at once, and a second
    // disconnect() running during the awaits below finds nothing to close twice.
    conn = std::exchange(conn_, {});
    stop = std::exchange(maintenanceStop_, nullptr);
    connectedSince_.reset();
  }
  // Before the first co_await, so that maintain() does not send a keep-alive for a session that is
  // being destroyed.
  if (stop) stop->Set();
  // Built on a background context, not on ctx_ or the caller's, which may be cancelled or expired
  // when this runs. The one timeout covers the detach and the destroy together.
  auto ctx = Context::Background().WithLogger(ctx_.LoggerPtr()).WithTimeout(owner_, kCloseTimeout);
  if (conn.handle) {
    if (auto r = co_await conn.handle->Detach(ctx); !r) {
      LOGF(logger(), "Error detaching handle %llu: %s", static_cast<unsigned long long>(conn.handle->Id()),
           r.error().c_str());
    }
  }
  if (conn.session) {
    if (auto r = co_await conn.session->Destroy(ctx); !r) {
      LOGF(logger(), "Error destroying session %llu: %s", static_cast<unsigned long long>(conn.session->Id()),
           r.error().c_str());
    }
  }
  if (conn.gateway) conn.gateway->Close();
}

// Upkeep of one connection, ended by its stop event or by ctx_. It holds the session it was
// started with, so after a reconnect it cannot send keep-alives for the new one by mistake.
asio::awaitable<void> JanusSfu::maintain(std::shared_ptr<jgw::Session> session, std::shared_ptr<OneShotEvent> stop) {
  ASSERT_OWNER(owner_);
  auto done = ctx_.DoneEvent().shared_from_this();
  auto nextKeepalive = async::Clock::now() + options_.keepaliveInterval;
  while (true) {
    // Every second the bandwidth gauge, the keep-alive when it is due.
    co_await async::WaitAny({stop, done}, std::min(nextKeepalive, async::Clock::now() + kBandwidthPeriod));
    // Both events are checked after the wait because WaitAny() also returns when the time is up;
    // neither set means that a period has passed.
    if (stop->IsSet() || done->IsSet()) co_return;
    UpdateBandwidthGauge();
    // Most wake-ups only refresh the gauge. With a keep-alive interval of 30 s, say, about 29
    // rounds stop here and the next one sends.
    if (async::Clock::now() < nextKeepalive) continue;
    // Counted from now, before the request is sent, so a slow reply does not push the next
    // keep-alive back by its own duration.
    nextKeepalive = async::Clock::now() + options_.keepaliveInterval;
    auto r = co_await session->KeepAlive(ctx_);
    if (r) continue;
    LOGF(logger(), "Could not send keepalive request: %s", r.error().c_str());
    // Other errors are left to the next round. The stop event is tested again because disconnect()
    // may have run during the KeepAlive() await; then a reconnect is under way or not wanted, and
    // a second must not be scheduled.
    if (jgw::ErrorCode(r.error()) == jgw::kErrorNoSuchSession && !stop->IsSet()) {
      // Janus forgot the session (it timed out there): start over.
      stop->Set();
      scheduleReconnect(r.error());
      co_return;
    }
  }
}

// ---------------------------------------------------------------------------
// Bandwidth reported by Janus's events.

void JanusSfu::UpdateBandwidth(uint64_t handleId, const std::string& media, api::Bandwidth sent,
                               api::Bandwidth received) {
  // The client is locked into a shared_ptr under muClients_ but called after the lock is released,
  // so its code may use this object's tables. An unknown handle is ignored: events can still
  // arrive for a client that was closed.
  std::shared_ptr<JanusClient> client;
  {
    MutexLock lock(muClients_);
    auto it = clients_.find(handleId);
    if (it == clients_.end()) return;
    client = it->second.lock();
  }
  if (client) client->UpdateBandwidth(media, sent, received);
}

// Sums the bandwidth of the living clients and sets the two gauges. Called once per round by
// maintain().
void JanusSfu::UpdateBandwidthGauge() const {
  {
    MutexLock lock(mu_);
    // Once the server info is known and shows that no events will come, the gauge is left
    // untouched instead of being set to 0. Before any info is known it goes on.
    if (info_ && (!info_->event_handlers || !info_->events.contains(std::string(kEventHandlerWebSocket)))) return;
  }
  // Strong references are collected under the lock and used after it, so Bandwidth() is not called
  // with muClients_ held and no client can vanish during the sum.
  std::vector<std::shared_ptr<JanusClient>> clients;
  {
    MutexLock lock(muClients_);
    clients.reserve(clients_.size());
    for (const auto& [id, weak] : clients_) {
      if (auto client = weak.lock()) clients.push_back(std::move(client));
    }
  }
  uint64_t sent = 0;
  uint64_t received = 0;
  for (const auto& client : clients) {
    // A client without a figure yet adds nothing to the sum.
    if (auto bw = client->Bandwidth()) {
      sent += bw->sent.Bits();
      received += bw->received.Bits();
    }
  }
  const auto& m = GetJanusMetrics();
  // Summed in bits and published in bytes: 8,000 bits become 1,000. Dividing the total once loses
  // less than one byte, where dividing for each client would add up the rounding.
  m.bandwidth->WithLabelValues("incoming")->Set(static_cast<double>(received / 8));
  m.bandwidth->WithLabelValues("outgoing")->Set(static_cast<double>(sent / 8));
}

// ---------------------------------------------------------------------------
// Reconnecting.

void JanusSfu::ConnectionInterrupted() {
  // Called on the owner when the gateway reports its connection lost. The reconnect is scheduled
  // before the callback runs, so the callback cannot prevent or delay it by what it does.
  ASSERT_OWNER(owner_);
  if (stopped_) return;
  scheduleReconnect(std::nullopt);
  std::function<void()> onDisconnected;
  {
    MutexLock lock(mu_);
    onDisconnected = onDisconnected_;
  }
  if (onDisconnected) onDisconnected();
}

// Plans one reconnect attempt and doubles the delay for the next. With a minimum of 1 s and a
// maximum of 10 s the delays are 1, 2, 4, 8, 10 and 10 s, until reconnected() sets them back to
// the minimum. An error means that an attempt or keep-alive failed, nullopt that the connection
// broke.
void JanusSfu::scheduleReconnect(std::optional<Error> error) {
  ASSERT_OWNER(owner_);
  if (stopped_) return;
  auto delay = reconnectInterval_;
  // The newest plan wins. If an interruption takes generation 4 and another call takes 5 before
  // the first delay is over, the task holding 4 finds 5 on waking and ends, so only one reconnect
  // runs for both.
  uint64_t generation = ++reconnectGeneration_;
  if (error) {
    LOGF(logger(), "Reconnect to Janus gateway failed (%s), reconnecting in %s", error->c_str(),
         FormatDuration(delay).c_str());
  } else {
    LOGF(logger(), "Connection to Janus gateway was interrupted, reconnecting in %s",
         FormatDuration(delay).c_str());
  }
  reconnectInterval_ = std::min(reconnectInterval_ * 2, options_.reconnectMax);
  tasks_->Spawn(owner_, reconnectAfter(generation, delay));
}

asio::awaitable<void> JanusSfu::reconnectAfter(uint64_t generation, std::chrono::nanoseconds delay) {
  ASSERT_OWNER(owner_);
  // False means ctx_ ended before the delay did: the object is shutting down.
  if (!co_await async::Sleep(ctx_, delay)) co_return;
  // Both are plain members without a lock; they are read and changed on owner_ only.
  if (generation != reconnectGeneration_ || stopped_) co_return;
  co_await reconnect();
}

// One full attempt: drop the old connection, connect, start, then tell the clients. A failure at
// either step plans the next attempt, with a longer delay, and returns; the loop goes through
// scheduleReconnect() and not through recursion.
asio::awaitable<void> JanusSfu::reconnect() {
  ASSERT_OWNER(owner_);
  co_await disconnect();
  // One deadline for connect() and start() together, so a gateway that accepts connections but
  // never answers cannot hold up the next attempt.
  auto ctx = ctx_.WithTimeout(owner_, settings_->Timeout());
  if (auto st = co_await connect(ctx); !st) {
    scheduleReconnect(st.error());
    co_return;
  }
  // Finds the gateway that connect() just stored and does not open another.
  if (auto st = co_await start(ctx); !st) {
    scheduleReconnect(st.error());
    co_return;
  }
  LOGF(logger(), "Reconnection to Janus gateway successful");
  reconnected();
}

// Brings the tables in line with the new connection and tells the clients, which then renew their
// own handles. The order matters: the tables are emptied first, so a client that comes back
// records itself in a clean table.
void JanusSfu::reconnected() {
  ASSERT_OWNER(owner_);
  std::vector<std::shared_ptr<OneShotEvent>> wake;
  {
    MutexLock lock(mu_);
    // Publishers get new rooms; subscribers find them only when they are
    // created anew.
    publishers_.clear();
    // The events are moved aside and set after mu_ is released. Waiters in waitForPublisher() then
    // look again, find no publisher and wait under a new entry.
    for (auto& [id, waiting] : publisherCreated_) wake.push_back(waiting.event);
    publisherCreated_.clear();
    // Remote publishers are not created anew (their other side would have
    // to forward elsewhere): the next caller of the stream gets a new one.
    for (auto& [id, entry] : remotePublishers_) {
      LOGF(logger(), "Remote publisher %s was on the lost connection, ends with its last reference", id.c_str());
      // std::move is only a cast, so the pointer is read as the key before the entry is moved. The
      // entry keeps the publisher alive, so its address cannot be reused by another one while it
      // is a key here. The reference count goes along, for releaseRemote() to count down.
      lostRemotes_[entry.publisher.get()] = std::move(entry);
    }
    remotePublishers_.clear();
  }
  for (auto& event : wake) event->Set();
  publisherConnected_.Reset();
  // The connection works again, so the next loss starts with the shortest delay.
  reconnectInterval_ = options_.reconnectMin;

  std::vector<std::shared_ptr<JanusClient>> clients;
  {
    MutexLock lock(muClients_);
    for (auto& [id, weak] : clients_) {
      if (auto client = weak.lock()) clients.push_back(std::move(client));
    }
  }
  for (auto& client : clients) {
    auto self = shared_from_this();
    // Each client is told on its own executor, where its state lives. The arguments are parameters
    // and not captures: a coroutine copies its parameters into its frame, while captures would be
    // destroyed with this temporary lambda before the task runs.
    tasks_->Spawn(client->Executor(), [](std::shared_ptr<JanusSfu> self,
                                         std::shared_ptr<JanusClient> client) -> asio::awaitable<void> {
      // The id is read before and after because clients_ is keyed by it and the client may have a
      // new handle now. Without moveClient(), events for the new handle would not find the client.
      uint64_t before = client->HandleId();
      co_await client->NotifyReconnected();
      uint64_t after = client->HandleId();
      if (after != before) self->moveClient(before, after, client);
    }(self, client));
  }
}

// ---------------------------------------------------------------------------
// Information.

bool JanusSfu::Connected() const {
  MutexLock lock(mu_);
  // The handle is the last part start() stores, so its presence means that gateway, session and
  // plugin are all there.
  return conn_.handle != nullptr;
}

// The first is the limit for ordinary streams, the second for screen sharing.
std::pair<api::Bandwidth, api::Bandwidth> JanusSfu::GetBandwidthLimits() const {
  return {settings_->MaxStreamBitrate(), settings_->MaxScreenBitrate()};
}

json::object JanusSfu::GetServerInfoSfu() const {
  std::shared_ptr<const jgw::InfoMsg> info;
  bool connected;
  {
    MutexLock lock(mu_);
    connected = conn_.handle != nullptr;
    info = info_;
  }
  json::object result;
  result["mode"] = "janus";
  json::object janus;
  janus["url"] = url_;
  janus["connected"] = connected;
  // info_ is not cleared on a disconnect, so it may describe the previous connection; its details
  // are shown only while connected.
  if (connected && info) {
    janus["name"] = info->name;
    janus["version"] = info->version_string;
    janus["author"] = info->author;
    janus["datachannels"] = info->data_channels;
    janus["fulltrickle"] = info->full_trickle;
    janus["localip"] = info->local_ip;
    janus["ipv6"] = info->ipv6;
    if (auto it = info->plugins.find(std::string(kPluginVideoRoom)); it != info->plugins.end()) {
      json::object videoroom;
      videoroom["name"] = it->second.name;
      videoroom["version"] = it->second.version_string;
      videoroom["author"] = it->second.author;
      janus["videoroom"] = std::move(videoroom);
    }
  }
  result["janus"] = std::move(janus);
  return result;
}

json::object JanusSfu::GetStats() const {
  json::object result;
  result["url"] = url_;
  {
    MutexLock lock(mu_);
    // Looks at the session, not the handle, so it can be true shortly before Connected() is.
    result["connected"] = conn_.session != nullptr;
    // Counts table entries. They are weak, so one may still be counted for a moment after its
    // publisher is gone.
    result["publishers"] = publishers_.size();
    if (conn_.session && connectedSince_) {
      // The time at which the session was created, as a timestamp and not as a duration.
      result["uptime"] = api::FormatTimestamp(*connectedSince_);
    }
  }
  result["clients"] = ClientCount();
  return result;
}

size_t JanusSfu::PublisherCount() const {
  MutexLock lock(mu_);
  return publishers_.size();
}

size_t JanusSfu::ClientCount() const {
  MutexLock lock(muClients_);
  return clients_.size();
}

// Number of callers inside waitForPublisher(), summed over the streams: two waiting for one stream
// and one for another give 3.
size_t JanusSfu::WaitingCount() const {
  MutexLock lock(mu_);
  size_t n = 0;
  for (const auto& [id, waiting] : publisherCreated_) n += waiting.waiters;
  return n;
}

std::shared_ptr<jgw::Gateway> JanusSfu::CurrentGateway() const {
  MutexLock lock(mu_);
  return conn_.gateway;
}

// A failed load is only logged and the server keeps running. Since createRoom() and
// requestContext() read settings_ on each call, reloaded values take effect without a reconnect.
void JanusSfu::Reload(const config::Config& config) {
  if (auto st = settings_->Load(config); !st) LOGF(logger(), "Error reloading MCU settings: %s", st.error().c_str());
}

void JanusSfu::SetOnConnected(std::function<void()> f) {
  MutexLock lock(mu_);
  onConnected_ = std::move(f);
}

void JanusSfu::SetOnDisconnected(std::function<void()> f) {
  MutexLock lock(mu_);
  onDisconnected_ = std::move(f);
}

void JanusSfu::SetSubscriberStats(std::shared_ptr<SubscriberStats> stats) {
  MutexLock lock(mu_);
  subscriberStats_ = stats ? std::move(stats) : std::make_shared<DefaultSubscriberStats>();
}

// The stats object is copied out under the lock and called without it, so a replacement set by
// SetSubscriberStats() meanwhile cannot destroy it during the call.
void JanusSfu::incSubscriber(std::string_view streamType) {
  std::shared_ptr<SubscriberStats> stats;
  {
    MutexLock lock(mu_);
    stats = subscriberStats_;
  }
  stats->IncSubscriber(streamType);
}

void JanusSfu::decSubscriber(std::string_view streamType) {
  std::shared_ptr<SubscriberStats> stats;
  {
    MutexLock lock(mu_);
    stats = subscriberStats_;
  }
  stats->DecSubscriber(streamType);
}

// ---------------------------------------------------------------------------
// Tables shared by the sessions' loops.

std::shared_ptr<jgw::Session> JanusSfu::currentSession() const {
  // Returns a strong reference or null. The session may be replaced right after, so callers hold
  // on to this one for their whole operation.
  MutexLock lock(mu_);
  return conn_.session;
}

// Adds the configured request timeout to the caller's context; cancelling the caller's context
// still ends the request.
Context JanusSfu::requestContext(const Context& ctx) const { return ctx.WithTimeout(owner_, settings_->Timeout()); }

asio::awaitable<Result<std::shared_ptr<jgw::Handle>>> JanusSfu::attach(Context ctx,
                                                                      std::weak_ptr<jgw::HandleListener> listener) {
  auto session = currentSession();
  if (!session) co_return NotConnected();
  co_return co_await session->Attach(ctx, std::string(kPluginVideoRoom), std::move(listener));
}

asio::awaitable<Result<std::shared_ptr<JanusPublisher>>> JanusSfu::waitForPublisher(Context ctx,
                                                                                   const std::string& streamId) {
  // Holds a reference of its own, so the event outlives the waits below.
  auto done = ctx.DoneEvent().shared_from_this();
  while (true) {
    std::shared_ptr<OneShotEvent> event;
    {
      MutexLock lock(mu_);
      if (auto it = publishers_.find(streamId); it != publishers_.end()) {
        // An expired entry counts as missing: the caller then waits for a new publisher of the
        // stream.
        if (auto publisher = it->second.lock()) co_return publisher;
      }
      auto& waiting = publisherCreated_[streamId];
      // The first waiter of a stream creates the event and later ones share it. Lookup and
      // registration happen under one lock, so a publisher recorded in between cannot be missed.
      if (!waiting.event) waiting.event = std::make_shared<OneShotEvent>();
      ++waiting.waiters;
      event = waiting.event;
    }
    // An already finished context skips the wait, but still goes on to give back its place in the
    // count below.
    if (!ctx.Done()) co_await async::WaitAny({event, done});
    {
      MutexLock lock(mu_);
      // recordPublisher() and reconnected() remove the entry when they wake the waiters, and a new
      // one may already stand under the same stream. Comparing the event makes sure that only the
      // count this caller joined is lowered.
      if (auto it = publisherCreated_.find(streamId); it != publisherCreated_.end() && it->second.event == event) {
        if (--it->second.waiters == 0) publisherCreated_.erase(it);
      }
    }
    // If the event is set the loop looks again, even when the context has ended too, so a
    // publisher that came just in time is still returned. Otherwise the context ended the wait.
    if (!event->IsSet()) {
      if (auto err = ctx.Err()) co_return *err;
      co_return Error("context canceled", kErrCanceled);
    }
  }
}

// Stores the publisher and wakes the subscribers waiting for its stream. A newer publisher
// replaces an older one. The entry is written before the event is set, so a woken waiter finds it.
void JanusSfu::recordPublisher(const std::string& streamId, const std::shared_ptr<JanusPublisher>& publisher) {
  std::shared_ptr<OneShotEvent> wake;
  {
    MutexLock lock(mu_);
    publishers_[streamId] = publisher;
    if (auto it = publisherCreated_.find(streamId); it != publisherCreated_.end()) {
      // The entry goes with its event: a set event stays set, and a later waiter that got it would
      // spin without waiting.
      wake = std::move(it->second.event);
      publisherCreated_.erase(it);
    }
  }
  if (wake) wake->Set();
}

void JanusSfu::forgetPublisher(const std::string& streamId, const JanusPublisher* publisher) {
  MutexLock lock(mu_);
  auto it = publishers_.find(streamId);
  if (it == publishers_.end()) return;
  auto current = it->second.lock();
  // Removes the entry only if it is expired or belongs to this publisher. An old publisher that
  // closes late must not remove the newer one recorded for the same stream.
  if (!current || current.get() == publisher) publishers_.erase(it);
}

void JanusSfu::registerClient(uint64_t handleId, const std::shared_ptr<JanusClient>& client) {
  MutexLock lock(muClients_);
  clients_[handleId] = client;
}

void JanusSfu::unregisterClient(uint64_t handleId, const JanusClient* client) {
  MutexLock lock(muClients_);
  auto it = clients_.find(handleId);
  if (it == clients_.end()) return;
  auto current = it->second.lock();
  // As in forgetPublisher(): an entry now held by another client stays.
  if (!current || current.get() == client) clients_.erase(it);
}

// Follows a client to its new handle id after a reconnect. If the client was unregistered in the
// meantime the entry is gone, and adding it under the new id would leave an entry that nobody
// removes.
void JanusSfu::moveClient(uint64_t from, uint64_t to, const std::shared_ptr<JanusClient>& client) {
  MutexLock lock(muClients_);
  auto it = clients_.find(from);
  if (it == clients_.end() || it->second.lock() != client) return;  // closed meanwhile
  clients_.erase(it);
  clients_[to] = client;
}

// The publisher's stats are touched outside mu_. If the publisher is gone there is nothing to
// record and the call has no effect.
void JanusSfu::subscriberConnected(const std::string& subscriberId, const std::string& streamId) {
  std::shared_ptr<JanusPublisher> publisher;
  {
    MutexLock lock(mu_);
    if (auto it = publishers_.find(streamId); it != publishers_.end()) publisher = it->second.lock();
  }
  if (publisher) publisher->Stats().AddSubscriber(subscriberId);
}

void JanusSfu::subscriberDisconnected(const std::string& subscriberId, const std::string& streamId) {
  std::shared_ptr<JanusPublisher> publisher;
  {
    MutexLock lock(mu_);
    if (auto it = publishers_.find(streamId); it != publishers_.end()) publisher = it->second.lock();
  }
  if (publisher) publisher->Stats().RemoveSubscriber(subscriberId);
}

// Detaches on cleanup paths, where a failure can only be logged. A null handle is ignored. The
// format has to take the handle id as %llu and then the error as %s.
asio::awaitable<void> JanusSfu::detachLogged(Context ctx, std::shared_ptr<jgw::Handle> handle, const char* format) {
  if (!handle) co_return;
  if (auto r = co_await handle->Detach(ctx); !r) {
    LOGF(logger(), format, static_cast<unsigned long long>(handle->Id()), r.error().c_str());
  }
}

// ---------------------------------------------------------------------------
// Publishers.

asio::awaitable<Result<JanusSfu::PublisherRoom>> JanusSfu::createPublisherRoom(
    Context ctx, std::weak_ptr<jgw::HandleListener> listener, const std::string& id, const std::string& streamType,
    const NewPublisherSettings& settings) {
  // The session is held for the whole operation. If it is replaced meanwhile, the requests fail on
  // the old one and do not mix two connections.
  auto session = currentSession();
  if (!session) co_return NotConnected();
  auto handle = co_await session->Attach(ctx, std::string(kPluginVideoRoom), std::move(listener));
  if (!handle) co_return handle.error();
  LOGF(logger(), "Attached %s as publisher %llu to plugin %s in session %llu", streamType.c_str(),
       static_cast<unsigned long long>((*handle)->Id()), std::string(kPluginVideoRoom).c_str(),
       static_cast<unsigned long long>(session->Id()));

  // Common way out once the handle exists: it detaches the handle and passes the error on. The
  // context is a fresh one because the caller's may be the very thing that ran out.
  auto failed = [&](Error err) -> asio::awaitable<Result<PublisherRoom>> {
    auto closeCtx = Context::Background().WithLogger(ctx_.LoggerPtr()).WithTimeout(owner_, kCloseTimeout);
    co_await detachLogged(closeCtx, *handle, "Error detaching handle %llu: %s");
    co_return err;
  };

  auto room = co_await createRoom(ctx, *handle, id, streamType, settings);
  if (!room) co_return co_await failed(room.error());
  auto [roomId, bitrate] = *room;

  // The publisher joins its own room under the feed id for its type, which depends on the type
  // alone and so needs no lookup.
  json::object join{{"request", "join"}, {"ptype", "publisher"}, {"room", roomId}, {"id", FeedId(streamType)}};
  auto joined = co_await (*handle)->Message(ctx, api::RawJson(json::serialize(join)), {});
  if (!joined) co_return co_await failed(joined.error());
  // A message can be delivered and still be refused by the plugin, so the reply itself is checked
  // for an error as well.
  if (auto err = PluginError(*joined)) co_return co_await failed(*err);

  PublisherRoom result;
  result.handle = *handle;
  result.roomId = roomId;
  result.session = joined->session_id;
  result.bitrate = bitrate;
  co_return result;
}

asio::awaitable<Result<std::pair<uint64_t, api::Bandwidth>>> JanusSfu::createRoom(
    Context ctx, const std::shared_ptr<jgw::Handle>& handle, const std::string& id, const std::string& streamType,
    const NewPublisherSettings& settings) {
  api::Bandwidth bitrate =
      streamType == kStreamTypeScreen ? settings_->MaxScreenBitrate() : settings_->MaxStreamBitrate();
  // The request can only lower the limit. With a limit of 1,000,000 bits, a request for 500,000
  // gives 500,000, one for 2,000,000 stays at 1,000,000, and zero means no wish and keeps the
  // limit.
  if (!settings.bitrate.IsZero() && settings.bitrate < bitrate) bitrate = settings.bitrate;

  // Each room is made for exactly one publisher, and the stream id as its description ties it to
  // the stream.
  json::object create{{"request", "create"},
                      {"description", GetStreamId(id, streamType)},
                      {"publishers", 1},
                      {"videoorient_ext", false},
                      {"bitrate", bitrate.Bits()}};
  // Codecs and profiles are sent only if set; left out, the choice stays with Janus.
  if (!settings.audio_codec.empty()) create["audiocodec"] = settings.audio_codec;
  if (!settings.video_codec.empty()) create["videocodec"] = settings.video_codec;
  if (!settings.vp9_profile.empty()) create["vp9_profile"] = settings.vp9_profile;
  if (!settings.h264_profile.empty()) create["h264_profile"] = settings.h264_profile;
  auto created = co_await handle->Request(ctx, api::RawJson(json::serialize(create)));
  if (!created) co_return created.error();
  std::optional<uint64_t> roomId;
  json::object data;
  if (created->plugindata && created->plugindata->plugin == kPluginVideoRoom) {
    if (auto parsed = ParsePluginData(created->plugindata->data)) data = std::move(*parsed);
    roomId = GetPluginIntValue(logger(), data, "room");
  }
  // Without a usable id the room cannot be joined or destroyed, so zero is refused like a missing
  // one. The raw reply goes into the error, as it is what tells why, for instance when the plugin
  // answered with an error.
  if (!roomId || *roomId == 0) {
    std::string reply = created->plugindata ? std::string(created->plugindata->data.view()) : "{}";
    co_return Error("no room id received: " + reply);
  }
  LOGF(logger(), "Created room %llu %s", static_cast<unsigned long long>(*roomId), json::serialize(data).c_str());
  co_return std::make_pair(*roomId, bitrate);
}

// Best effort: a failed request and a refusal by the plugin are both logged and not returned,
// because callers are cleaning up and go on regardless.
asio::awaitable<void> JanusSfu::destroyRoom(Context ctx, const std::shared_ptr<jgw::Handle>& handle,
                                            uint64_t roomId) {
  json::object destroy{{"request", "destroy"}, {"room", roomId}};
  auto r = co_await handle->Request(ctx, api::RawJson(json::serialize(destroy)));
  if (!r) {
    LOGF(logger(), "Error destroying room %llu: %s", static_cast<unsigned long long>(roomId), r.error().c_str());
  } else if (auto err = PluginError(*r)) {
    LOGF(logger(), "Error destroying room %llu: %s", static_cast<unsigned long long>(roomId), err->c_str());
  } else {
    LOGF(logger(), "Room %llu destroyed", static_cast<unsigned long long>(roomId));
  }
}

asio::awaitable<Result<std::shared_ptr<Publisher>>> JanusSfu::NewPublisher(
    Context ctx, std::shared_ptr<Listener> listener, std::string id, std::string sid, std::string streamType,
    NewPublisherSettings settings, std::shared_ptr<const Initiator>) {
  if (!IsValidStreamType(streamType)) co_return UnsupportedStreamType(streamType);
  // An early check that avoids building a publisher for nothing; createPublisherRoom() looks up
  // the session again, as it may be lost by then.
  if (!currentSession()) co_return NotConnected();
  auto owner = async::SerialExecutor(listener->ListenerExecutor());
  auto publisher = std::make_shared<JanusPublisher>(shared_from_this(), owner, listener, nextClientId(), id,
                                                    std::move(sid), streamType, settings);
  auto self = shared_from_this();
  // The publisher's state is set up on its owner.
  co_return co_await async::RunOn(owner, [](std::shared_ptr<JanusSfu> self, Context ctx,
                                     std::shared_ptr<JanusPublisher> publisher) -> asio::awaitable<Result<std::shared_ptr<Publisher>>> {
    // The handle gets only a weak reference as its listener, so the gateway side does not keep the
    // publisher alive.
    auto room = co_await self->createPublisherRoom(ctx, publisher->weak_from_this(), publisher->PublisherId(),
                                                   publisher->StreamType(), publisher->settings_);
    if (!room) co_return room.error();
    publisher->handle_ = room->handle;
    publisher->handleId_.store(room->handle->Id(), std::memory_order_release);
    publisher->roomId_ = room->roomId;
    publisher->session_ = room->session;
    publisher->maxBitrate_ = room->bitrate;
    // Makes the publisher reachable for UpdateBandwidth() and for the notice after a reconnect.
    self->registerClient(room->handle->Id(), publisher);
    LOGF(self->logger(), "Publisher %s is using handle %llu", publisher->PublisherId().c_str(),
         static_cast<unsigned long long>(room->handle->Id()));
    // Comes after the handle, room and bitrate are set: recording wakes waiting subscribers, which
    // ask for the room at once.
    self->recordPublisher(publisher->GetStreamId(), publisher);
    GetCommonMetrics().publishersCurrent->WithLabelValues(publisher->StreamType())->Inc();
    GetCommonMetrics().publishersTotal->WithLabelValues(publisher->StreamType())->Inc();
    co_return std::static_pointer_cast<Publisher>(publisher);
  }(self, std::move(ctx), std::move(publisher)));
}

// ---------------------------------------------------------------------------
// Subscribers.

asio::awaitable<Result<std::shared_ptr<Subscriber>>> JanusSfu::NewSubscriber(Context ctx,
                                                                             std::shared_ptr<Listener> listener,
                                                                             std::string publisherId,
                                                                             std::string streamType,
                                                                             std::shared_ptr<const Initiator>) {
  if (!IsValidStreamType(streamType)) co_return UnsupportedStreamType(streamType);
  // Subscribers may arrive before their publisher; this waits until it is recorded or ctx ends,
  // which is the only limit on the wait.
  auto pub = co_await waitForPublisher(ctx, GetStreamId(publisherId, streamType));
  if (!pub) co_return pub.error();
  // Fetched after the wait, which may have lasted through a reconnect; a session taken earlier
  // could be dead by now.
  auto session = currentSession();
  if (!session) co_return NotConnected();
  auto owner = async::SerialExecutor(listener->ListenerExecutor());
  auto subscriber =
      std::make_shared<JanusSubscriber>(shared_from_this(), owner, listener, nextClientId(), publisherId, streamType);
  auto handle = co_await session->Attach(ctx, std::string(kPluginVideoRoom), subscriber->weak_from_this());
  if (!handle) co_return handle.error();
  // The room and bitrate of the publisher are set when it is created and
  // change only on its owner after a reconnect; read them there.
  auto [roomId, maxBitrate] = co_await (*pub)->RoomAndBitrate();
  LOGF(logger(), "Attached subscriber to room %llu of publisher %s in plugin %s in session %llu as %llu",
       static_cast<unsigned long long>(roomId), publisherId.c_str(), std::string(kPluginVideoRoom).c_str(),
       static_cast<unsigned long long>(session->Id()), static_cast<unsigned long long>((*handle)->Id()));
  auto self = shared_from_this();
  co_return co_await async::RunOn(owner, [](std::shared_ptr<JanusSfu> self, std::shared_ptr<JanusSubscriber> subscriber,
                                     std::shared_ptr<jgw::Handle> handle, uint64_t roomId,
                                     api::Bandwidth maxBitrate) -> asio::awaitable<Result<std::shared_ptr<Subscriber>>> {
    // Set on the subscriber's own executor, and before registerClient() makes it visible to other
    // loops. The handle id in decimal also serves as its sid.
    subscriber->handle_ = handle;
    subscriber->handleId_.store(handle->Id(), std::memory_order_release);
    subscriber->sid_ = std::to_string(handle->Id());
    subscriber->tookHandle(roomId, maxBitrate);
    self->registerClient(handle->Id(), subscriber);
    self->incSubscriber(subscriber->StreamType());
    GetCommonMetrics().subscribersTotal->WithLabelValues(subscriber->StreamType())->Inc();
    co_return std::static_pointer_cast<Subscriber>(subscriber);
  }(self, std::move(subscriber), *handle, roomId, maxBitrate));
}

// ---------------------------------------------------------------------------
// Remote publishers and subscribers.

// BusyMark is the busy mark of one stream held by a task: cleared (and its
// waiters woken) when the holder is done, also when its task is cancelled.
class JanusSfu::BusyMark {
 public:
  BusyMark(std::shared_ptr<JanusSfu> sfu, std::string streamId, std::shared_ptr<OneShotEvent> mark)
      : sfu_(std::move(sfu)), streamId_(std::move(streamId)), mark_(std::move(mark)) {}
  BusyMark(BusyMark&& other) noexcept
      : sfu_(std::move(other.sfu_)), streamId_(std::move(other.streamId_)), mark_(std::move(other.mark_)) {}
  BusyMark(const BusyMark&) = delete;
  BusyMark& operator=(const BusyMark&) = delete;
  BusyMark& operator=(BusyMark&&) = delete;
  ~BusyMark() {
    // After a move sfu_ and mark_ are null, so the emptied object does nothing and the mark is
    // cleared exactly once, by its last holder.
    if (sfu_ && mark_) sfu_->clearBusy(streamId_, mark_);
  }

 private:
  std::shared_ptr<JanusSfu> sfu_;
  std::string streamId_;
  std::shared_ptr<OneShotEvent> mark_;
};

void JanusSfu::clearBusy(const std::string& streamId, const std::shared_ptr<OneShotEvent>& mark) {
  {
    MutexLock lock(mu_);
    // The table entry is removed only if it is still this mark. The event is set after the entry
    // is gone and the lock released, so woken callers find the stream free or already in
    // remotePublishers_.
    if (auto it = remoteBusy_.find(streamId); it != remoteBusy_.end() && it->second == mark) remoteBusy_.erase(it);
  }
  mark->Set();
}

int64_t JanusSfu::RemoteReferences(const std::string& streamId) const {
  MutexLock lock(mu_);
  auto it = remotePublishers_.find(streamId);
  return it == remotePublishers_.end() ? 0 : it->second.references;
}

size_t JanusSfu::RemotePublisherCount() const {
  MutexLock lock(mu_);
  // Those of a lost connection are counted until their last reference is given back.
  return remotePublishers_.size() + lostRemotes_.size();
}

asio::awaitable<Result<std::shared_ptr<RemotePublisher>>> JanusSfu::NewRemotePublisher(
    Context ctx, std::shared_ptr<Listener>, std::shared_ptr<RemotePublisherController> controller,
    std::string streamType) {
  if (!IsValidStreamType(streamType)) co_return UnsupportedStreamType(streamType);
  if (Version() < 1100) co_return RemoteStreamsUnsupported();
  if (!controller) co_return Error("no remote publisher controller");
  // Remote publishers are shared by their callers: they belong to the
  // SFU's loop.
  co_return co_await async::RunOn(owner_, newRemotePublisher(std::move(ctx), std::move(controller),
                                                             std::move(streamType)));
}

asio::awaitable<Result<std::shared_ptr<RemotePublisher>>> JanusSfu::newRemotePublisher(
    Context ctx, std::shared_ptr<RemotePublisherController> controller, std::string streamType) {
  ASSERT_OWNER(owner_);
  // Shares one remote publisher per stream. The first caller marks the stream busy and creates it,
  // callers meanwhile wait on that mark, and later ones just add a reference.
  const std::string streamId = GetStreamId(controller->PublisherId(), streamType);
  auto done = ctx.DoneEvent().shared_from_this();
  std::shared_ptr<OneShotEvent> mine;
  while (!mine) {
    std::shared_ptr<OneShotEvent> busy;
    std::shared_ptr<JanusRemotePublisher> existing;
    {
      MutexLock lock(mu_);
      if (auto it = remotePublishers_.find(streamId); it != remotePublishers_.end()) {
        // Counted under the same lock as the lookup, so the publisher cannot be ended by
        // releaseRemote() between being found and being used.
        ++it->second.references;
        existing = it->second.publisher;
      } else if (auto [busyIt, inserted] = remoteBusy_.try_emplace(streamId); inserted) {
        // try_emplace leaves a null event in a new entry; it is filled before the lock is
        // released, so others never see it empty.
        busyIt->second = std::make_shared<OneShotEvent>();
        mine = busyIt->second;
      } else {
        busy = busyIt->second;
      }
    }
    if (existing) co_return std::static_pointer_cast<RemotePublisher>(existing);
    if (busy) {
      // Another caller creates or ends the remote publisher of this stream.
      if (!ctx.Done()) co_await async::WaitAny({busy, done});
      if (ctx.Done()) {
        if (auto err = ctx.Err()) co_return *err;
        co_return Error("context canceled", kErrCanceled);
      }
    }
  }
  // From here on every way out of the coroutine, also by cancellation, clears the mark and wakes
  // the waiters, who then try again for themselves.
  BusyMark mark(shared_from_this(), streamId, mine);
  auto created = co_await createRemotePublisher(ctx, controller, streamId, streamType);
  if (!created) co_return created.error();
  auto publisher = *created;

  auto started = co_await controller->StartPublishing(ctx, publisher);
  if (!started) {
    // Ended in the background, without a deadline of its own; the stream
    // stays marked busy until the remote publisher is gone.
    tasks_->Spawn(owner_, [](std::shared_ptr<JanusRemotePublisher> publisher, Context ctx,
                             BusyMark mark) -> asio::awaitable<void> {
      // The mark is a parameter and so lives in this task's frame: it is cleared when the shutdown
      // is over, not when the caller gets its error.
      co_await publisher->shutdown(std::move(ctx));
    }(publisher, ctx_, std::move(mark)));
    co_return started.error();
  }
  {
    // Stored with the caller's own reference before the mark is cleared on return, so the woken
    // waiters find the publisher and do not create a second one.
    MutexLock lock(mu_);
    remotePublishers_[streamId] = RemoteEntry{publisher, 1};
  }
  co_return std::static_pointer_cast<RemotePublisher>(publisher);
}

asio::awaitable<Result<std::shared_ptr<JanusRemotePublisher>>> JanusSfu::createRemotePublisher(
    Context ctx, const std::shared_ptr<RemotePublisherController>& controller, const std::string& streamId,
    const std::string& streamType) {
  ASSERT_OWNER(owner_);
  // Asked before anything is created in Janus, so that a failure up to here leaves nothing to
  // clean up.
  auto streams = co_await controller->GetStreams(ctx);
  if (!streams) co_return streams.error();
  if (streams->empty()) co_return Error("remote publisher has no streams");

  auto session = currentSession();
  if (!session) co_return NotConnected();
  // Nobody listens to the handle: what Janus says of a remote publisher
  // is not acted on.
  auto handle = co_await session->Attach(ctx, std::string(kPluginVideoRoom), {});
  if (!handle) co_return handle.error();
  LOGF(logger(), "Attached %s as remote publisher %llu to plugin %s in session %llu", streamType.c_str(),
       static_cast<unsigned long long>((*handle)->Id()), std::string(kPluginVideoRoom).c_str(),
       static_cast<unsigned long long>(session->Id()));

  auto closeCtx = Context::Background().WithLogger(ctx_.LoggerPtr()).WithTimeout(owner_, kCloseTimeout);
  auto room = co_await createRoom(ctx, *handle, controller->PublisherId(), streamType, {});
  if (!room) {
    co_await detachLogged(closeCtx, *handle, "Error detaching handle %llu: %s");
    co_return room.error();
  }
  auto [roomId, bitrate] = *room;

  // The streams are written straight into the request text by their own JSON writer; the scope
  // ends the writer before the text is moved into the request.
  std::string add;
  {
    api::JsonWriter w(add);
    w.BeginObject();
    w.Key("request");
    w.String("add_remote_publisher");
    w.Key("room");
    w.Uint(roomId);
    w.Key("id");
    w.Uint(FeedId(streamType));
    w.Key("streams");
    api::WriteJson(w, *streams);
    w.EndObject();
  }
  auto added = co_await (*handle)->Request(ctx, api::RawJson(std::move(add)));
  // Gathers both kinds of failure, no reply and a refusal by the plugin, so that the cleanup
  // stands in one place.
  std::optional<Error> failure;
  if (!added) {
    failure = added.error();
  } else if (auto err = PluginError(*added)) {
    failure = *err;
  }
  if (failure) {
    // Nothing may be left behind: the room goes with the handle.
    co_await destroyRoom(closeCtx, *handle, roomId);
    co_await detachLogged(closeCtx, *handle, "Error detaching handle %llu: %s");
    co_return *failure;
  }
  json::object data;
  if (added->plugindata && added->plugindata->plugin == kPluginVideoRoom) {
    if (auto parsed = ParsePluginData(added->plugindata->data)) data = std::move(*parsed);
  }
  // Values that are missing or unusable become 0 and are not an error, since the remote publisher
  // was already added.
  auto feed = GetPluginIntValue(logger(), data, "id").value_or(0);
  auto port = GetPluginIntValue(logger(), data, "port").value_or(0);
  auto rtcpPort = GetPluginIntValue(logger(), data, "rtcp_port").value_or(0);
  LOGF(logger(), "Added remote publisher %s in room %llu: %s", streamId.c_str(), static_cast<unsigned long long>(roomId),
       json::serialize(data).c_str());

  // Belongs to owner_ and not to a listener's executor, because several callers share it. Its
  // fields are set before it is returned, while nobody else has a reference.
  auto publisher = std::make_shared<JanusRemotePublisher>(
      shared_from_this(), owner_, feed, controller->PublisherId(), std::to_string((*handle)->Id()), streamType,
      controller, static_cast<int>(port), static_cast<int>(rtcpPort));
  publisher->session_ = added->session_id;
  publisher->roomId_ = roomId;
  publisher->maxBitrate_ = bitrate;
  publisher->handle_ = *handle;
  publisher->handleId_.store((*handle)->Id(), std::memory_order_release);
  co_return publisher;
}

// Adds a reference only if this very publisher still serves its stream. False means that it has
// ended or was on a lost connection, and a new subscriber must not be attached to it.
bool JanusSfu::retainRemote(const std::shared_ptr<JanusRemotePublisher>& publisher) {
  MutexLock lock(mu_);
  auto it = remotePublishers_.find(publisher->GetStreamId());
  if (it == remotePublishers_.end() || it->second.publisher != publisher) return false;
  ++it->second.references;
  return true;
}

// Gives back one reference and shuts the publisher down with the last. With 2 references the first
// call leaves 1 and returns, the second reaches 0 and ends it. The decision is made under mu_, the
// shutdown runs after it.
asio::awaitable<void> JanusSfu::releaseRemote(Context ctx, std::shared_ptr<JanusRemotePublisher> publisher) {
  ASSERT_OWNER(owner_);
  // A reference into the publisher, which the parameter keeps alive until the coroutine ends.
  const std::string& streamId = publisher->GetStreamId();
  auto mark = std::make_shared<OneShotEvent>();
  bool last = false;
  bool lost = false;
  {
    MutexLock lock(mu_);
    // Not in either table: ended already (a reference given back twice).
    if (auto it = remotePublishers_.find(streamId);
        it != remotePublishers_.end() && it->second.publisher == publisher) {
      if (--it->second.references == 0) {
        last = true;
        remotePublishers_.erase(it);
        // While a stream is in the table nobody creates it, so it cannot be
        // marked busy: the mark is ours until the remote publisher is gone.
        remoteBusy_[streamId] = mark;
      }
    } else if (auto lostIt = lostRemotes_.find(publisher.get()); lostIt != lostRemotes_.end()) {
      // Of a lost connection: a newer one may serve the stream meanwhile.
      if (--lostIt->second.references == 0) {
        last = lost = true;
        lostRemotes_.erase(lostIt);
      }
    }
  }
  if (!last) co_return;
  // No busy mark for a lost one: its stream is free for a new remote publisher and need not wait
  // for this shutdown.
  if (lost) {
    co_await publisher->shutdown(std::move(ctx));
    co_return;
  }
  // Holds the mark during the shutdown, so a new remote publisher of the stream is created only
  // once this one is gone.
  BusyMark held(shared_from_this(), streamId, mark);
  co_await publisher->shutdown(std::move(ctx));
}

asio::awaitable<Result<std::shared_ptr<RemoteSubscriber>>> JanusSfu::NewRemoteSubscriber(
    Context ctx, std::shared_ptr<Listener> listener, std::shared_ptr<RemotePublisher> publisher) {
  auto remote = std::dynamic_pointer_cast<JanusRemotePublisher>(publisher);
  // A remote publisher of another SFU object lives in rooms that this session cannot reach, so it
  // is refused.
  if (!remote || remote->sfu().get() != this) co_return Error("unsupported remote publisher");
  auto session = currentSession();
  if (!session) co_return NotConnected();
  // Taken before the attach, so the publisher cannot be shut down by its other users while this
  // subscriber is being set up.
  if (!retainRemote(remote)) co_return Error("remote publisher " + remote->PublisherId() + " was closed");
  auto owner = async::SerialExecutor(listener->ListenerExecutor());
  auto subscriber = std::make_shared<JanusRemoteSubscriber>(shared_from_this(), owner, listener, nextClientId(), remote);
  auto handle = co_await session->Attach(ctx, std::string(kPluginVideoRoom), subscriber->weak_from_this());
  if (!handle) {
    // No subscriber will hold the reference taken above, so the remote publisher is closed once on
    // its behalf. The context is not the caller's, which may be what made the attach fail.
    co_await remote->Close(Context::Background().WithLogger(ctx_.LoggerPtr()));
    co_return handle.error();
  }
  auto [roomId, maxBitrate] = co_await remote->RoomAndBitrate();
  LOGF(logger(), "Attached subscriber to room %llu of publisher %s in plugin %s in session %llu as %llu",
       static_cast<unsigned long long>(roomId), remote->PublisherId().c_str(), std::string(kPluginVideoRoom).c_str(),
       static_cast<unsigned long long>(session->Id()), static_cast<unsigned long long>((*handle)->Id()));
  auto self = shared_from_this();
  co_return co_await async::RunOn(
      owner, [](std::shared_ptr<JanusSfu> self, std::shared_ptr<JanusRemoteSubscriber> subscriber,
                std::shared_ptr<jgw::Handle> handle, uint64_t roomId,
                api::Bandwidth maxBitrate) -> asio::awaitable<Result<std::shared_ptr<RemoteSubscriber>>> {
        // The same steps as in NewSubscriber(), again on the subscriber's executor and with the
        // fields set before it is registered.
        subscriber->handle_ = handle;
        subscriber->handleId_.store(handle->Id(), std::memory_order_release);
        subscriber->sid_ = std::to_string(handle->Id());
        subscriber->tookHandle(roomId, maxBitrate);
        self->registerClient(handle->Id(), subscriber);
        self->incSubscriber(subscriber->StreamType());
        GetCommonMetrics().subscribersTotal->WithLabelValues(subscriber->StreamType())->Inc();
        co_return std::static_pointer_cast<RemoteSubscriber>(subscriber);
      }(self, std::move(subscriber), *handle, roomId, maxBitrate));
}

// ---------------------------------------------------------------------------
// Plugin replies.

Result<json::object> ParsePluginData(const api::RawJson& data) {
  // No data counts as an empty object and not as an error, so lookups by the callers simply find
  // nothing.
  if (data.empty()) return json::object();
  boost::system::error_code ec;
  auto v = json::parse(data.view(), ec);
  if (ec) return Error("invalid plugin data: " + ec.message());
  if (!v.is_object()) return Error("invalid plugin data: not an object");
  // as_object() returns a reference into v; the move takes its content over without a deep copy.
  return std::move(v.as_object());
}

Result<json::object> ParseJsep(const api::RawJson& jsep) { return ParsePluginData(jsep); }

// Gives the plugin's error code, or nullopt if there is no plugin data, it cannot be parsed or it
// has no numeric code. A number that is not a whole one, such as 1.5, fails the exact conversion
// and gives nullopt too.
std::optional<int64_t> PluginErrorCode(const jgw::Message& reply) {
  if (!reply.plugindata) return std::nullopt;
  auto data = ParsePluginData(reply.plugindata->data);
  if (!data) return std::nullopt;
  auto it = data->find("error_code");
  if (it == data->end() || !it->value().is_number()) return std::nullopt;
  boost::system::error_code ec;
  auto code = it->value().to_number<int64_t>(ec);
  if (ec) return std::nullopt;
  return code;
}

// Turns a reply with an error code into an Error, with the plugin's text if there is one and
// otherwise "error 7" for a code of 7. The presence of the code decides, not its value.
std::optional<Error> PluginError(const jgw::Message& reply) {
  auto code = PluginErrorCode(reply);
  if (!code) return std::nullopt;
  std::string text = "error " + std::to_string(*code);
  // Not null here: PluginErrorCode() returns a code only if the reply has plugin data.
  if (auto data = ParsePluginData(reply.plugindata->data)) {
    if (auto it = data->find("error"); it != data->end() && it->value().is_string()) {
      text = std::string(it->value().get_string());
    }
  }
  return jgw::ErrorFromReply(jgw::ErrorInfo{*code, text});
}

// Looser than PluginError(): a text alone or a code other than 0 is enough to count as an error.
// Data that cannot be parsed gives nullopt, the same as no error.
std::optional<Error> VideoRoomError(const jgw::Message& reply) {
  if (!reply.plugindata) return std::nullopt;
  auto data = ParsePluginData(reply.plugindata->data);
  if (!data) return std::nullopt;
  std::string reason;
  if (auto it = data->find("error"); it != data->end() && it->value().is_string()) {
    reason = std::string(it->value().get_string());
  }
  int64_t code = 0;
  if (auto it = data->find("error_code"); it != data->end() && it->value().is_number()) {
    boost::system::error_code ec;
    code = it->value().to_number<int64_t>(ec);
    if (ec) code = 0;
  }
  if (reason.empty() && code == 0) return std::nullopt;
  // Fills in the missing half: a text without a code gets 500, and a code of 7 without a text
  // becomes 7 with "unknown error".
  return jgw::ErrorFromReply(jgw::ErrorInfo{code != 0 ? code : 500, reason.empty() ? "unknown error" : reason});
}

}  // namespace signaling::sfu::janus
