/*
 * Keeps one websocket session to a signaling proxy and the publishers and subscribers created over
 * it. The run task dials, says hello, reads until the socket fails, then waits and reconnects,
 * resuming the session if it still has an id. PerformRequest hops to the owner executor, sends a
 * message under a fresh id and waits until handleMessage pairs the reply with it. Other events and
 * payloads are routed by client id to a ProxyStream, which posts them to its listener's executor.
 * Socket, session id and pending requests belong to the owner; streamsMu_ guards the stream
 * tables.
 */
#include "sfu/proxy/proxy_connection.h"

#include <random>

#include <boost/asio/post.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include "api/json.h"
#include "async/run_on.h"
#include "async/wait.h"
#include "geoip/geoip.h"
#include "internal/strings.h"
#include "internal/ws/dial.h"
#include "log/log.h"
#include "proxy/client.h"
#include "sfu/metrics.h"
#include "sfu/proxy/metrics.h"

namespace signaling::sfu::proxy {

namespace asio = boost::asio;

namespace {

// A round trip to a proxy at least this long is logged.
constexpr std::chrono::milliseconds kSlowRtt(500);

int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The time a connection was established (Unix microseconds) as a JSON
// timestamp.
std::string ConnectedSinceText(int64_t micros) {
  return api::FormatTimestamp(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::microseconds(micros))));
}

std::chrono::nanoseconds Jittered(std::chrono::nanoseconds d) {
  // Between half and one and a half times the interval.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // At least 1, since the distribution's upper bound n - 1 must not be below 0. For 1 s the result
  // lies from 0.5 s to just under 1.5 s, so connections that dropped together don't all come back
  // at the same moment.
  const int64_t n = std::max<int64_t>(d.count(), 1);
  std::uniform_int_distribution<int64_t> dist(0, n - 1);
  return std::chrono::nanoseconds(n / 2 + dist(rng));
}

std::string ErrorText(const std::optional<api::Error>& e) {
  if (!e) return "{}";
  return "{Code:" + e->code + " Message:" + e->message + "}";
}

}  // namespace

// ----------------------------------------------------------------------------
// Connection.

Result<std::shared_ptr<ProxyConnection>> ProxyConnection::Create(const Context& parent, asio::any_io_executor owner,
                                                                 std::shared_ptr<async::TaskGroup> tasks,
                                                                 std::weak_ptr<ConnectionOwner> sfu,
                                                                 std::string rawUrl, std::string ip,
                                                                 std::string connectToken,
                                                                 ProxyConnectionOptions options) {
  // Fails before any object exists when the URL doesn't parse or gives no endpoint to dial.
  // parse_uri returns a view into rawUrl, so the label is copied out of it before rawUrl is moved
  // away.
  auto parsed = boost::urls::parse_uri(rawUrl);
  if (!parsed) return Error("invalid url " + rawUrl + ": " + parsed.error().message());
  auto endpoint = wire::RemoteProxyUrl(rawUrl);
  if (!endpoint.ok()) return endpoint.error();
  std::string label(parsed->buffer());
  return std::make_shared<ProxyConnection>(PassKey{}, parent, std::move(owner), std::move(tasks), std::move(sfu),
                                           std::move(rawUrl), std::move(label), std::move(*endpoint), std::move(ip),
                                           std::move(connectToken), options);
}

// The context is a child of the parent's, so the end of either stops the connection. name_ is
// built from ip_ and rawUrl_ because the parameters are moved from by then; this needs both
// members to be declared before it.
ProxyConnection::ProxyConnection(PassKey, const Context& parent, asio::any_io_executor owner,
                                 std::shared_ptr<async::TaskGroup> tasks, std::weak_ptr<ConnectionOwner> sfu,
                                 std::string rawUrl, std::string urlLabel, std::string endpoint, std::string ip,
                                 std::string connectToken, ProxyConnectionOptions options)
    : ctx_(parent.WithCancel()),
      owner_(std::move(owner)),
      tasks_(std::move(tasks)),
      sfu_(std::move(sfu)),
      rawUrl_(std::move(rawUrl)),
      urlLabel_(std::move(urlLabel)),
      endpoint_(std::move(endpoint)),
      ip_(std::move(ip)),
      connectToken_(std::move(connectToken)),
      name_(ip_.empty() ? rawUrl_ : rawUrl_ + " (" + ip_ + ")"),
      options_(options),
      reconnectInterval_(options.reconnectMin) {
  // An empty HelloInfo goes in at once because Country, Version and Features dereference info_
  // without a check, also before the first hello. The load gauges start at 0, so the URL shows up
  // in the metrics before the proxy reports anything.
  info_.store(std::make_shared<const HelloInfo>());
  setLoadMetrics(0, nullptr);
}

ProxyConnection::~ProxyConnection() { ctx_.Cancel(); }

void ProxyConnection::Start() {
  // Only the first call spawns the task. If the task group refuses it, runEnded_ is set by hand,
  // because run will never get to do so and Stop would wait for it until its context ends.
  if (started_.exchange(true)) return;
  if (!tasks_->SpawnMember(owner_, shared_from_this(), &ProxyConnection::run)) runEnded_->Set();
}

// Closes the connection for good. A second call returns at once, without waiting for the first to
// complete. A ctx that ends early only cuts the wait for run short; the streams are dropped all
// the same.
asio::awaitable<void> ProxyConnection::Stop(Context ctx) {
  if (closed_.exchange(true)) co_return;
  ctx_.Cancel();
  auto self = shared_from_this();
  // The hop is needed because socket_ belongs to the owner. Closing it makes a pending Read in run
  // return, so that the loop sees the cancelled context and ends.
  co_await async::RunOn(owner_, [](std::shared_ptr<ProxyConnection> self) -> asio::awaitable<void> {
    if (self->socket_) self->socket_->Close(1000);
    co_return;
  }(self));
  // Without a Start nobody would set runEnded_, and the wait could only end with ctx.
  if (started_.load()) {
    co_await async::WaitAny({runEnded_, ctx.DoneEvent().shared_from_this()});
    if (!runEnded_->IsSet()) {
      auto err = ctx.Err();
      LOGF(logger(), "Error waiting for connection to %s get closed: %s", name_.c_str(),
           err ? err->c_str() : "context canceled");
    }
  }
  // Streams still recorded (the server stops) hold the connection: let go.
  std::unordered_map<std::string, std::shared_ptr<ProxyPublisher>> publishers;
  std::unordered_map<std::string, std::shared_ptr<ProxySubscriber>> subscribers;
  {
    // The tables are swapped into locals, so the gauge updates and the release of the streams
    // happen outside the lock. The listeners aren't told here, unlike in resetStreams.
    MutexLock lock(streamsMu_);
    publishers.swap(publishers_);
    subscribers.swap(subscribers_);
    publisherIds_.clear();
  }
  const auto& common = GetCommonMetrics();
  for (auto& [id, p] : publishers) common.publishersCurrent->WithLabelValues(p->StreamType())->Dec();
  for (auto& [id, s] : subscribers) common.subscribersCurrent->WithLabelValues(s->StreamType())->Dec();
}

// Returns true once closing has been started, not once it is done. closeScheduled_ is set first
// and stays set when streams remain, so the removal of the last one comes back here through
// closeIfEmptyLater. With 1 publisher and 2 subscribers, used is 3 and the answer is false.
bool ProxyConnection::CloseIfEmpty() {
  closeScheduled_.store(true, std::memory_order_release);
  size_t used = PublisherCount() + SubscriberCount();
  if (used > 0) {
    LOGF(logger(), "Connection to %s is still used by %d clients, defer closing", name_.c_str(),
         static_cast<int>(used));
    return false;
  }
  auto self = shared_from_this();
  // The coroutine gets the connection as a parameter and captures nothing: parameters are copied
  // into the coroutine's frame, while captures would vanish with the temporary lambda before the
  // task resumes.
  tasks_->Spawn(owner_, [](std::shared_ptr<ProxyConnection> self) -> asio::awaitable<void> {
    LOGF(self->logger(), "All clients disconnected, closing connection to %s", self->name_.c_str());
    // Not derived from the connection's context: that one ends with the
    // connection, and the bye still gets its second to go out.
    auto ctx = Context::Background().WithLogger(self->ctx_.LoggerPtr()).WithTimeout(self->owner_,
                                                                                     std::chrono::seconds(1));
    // The series are deleted after Stop has waited for run, since an update-load event handled
    // later would create them again.
    co_await self->Stop(ctx);
    self->deleteMetrics();
    if (auto sfu = self->sfu()) sfu->ConnectionClosed(self);
  }(self));
  return true;
}

// Does nothing for a lasting connection that nobody wants closed. Otherwise the check is posted to
// the owner, so counting and closing never run inside the caller, which may be in the middle of
// removing a stream.
void ProxyConnection::closeIfEmptyLater() {
  if (!Temporary() && !CloseScheduled()) return;
  asio::post(owner_, [self = shared_from_this()] {
    if (!self->closed_.load()) self->CloseIfEmpty();
  });
}

// Returns Ok once the hello was answered, or else the context's error. connectedEvent_ is also set
// when only the socket opens, so waking up proves nothing and the loop tests connected_ again.
asio::awaitable<Status> ProxyConnection::WaitUntilConnected(Context ctx) {
  // Until the hello is answered: only then are the proxy's country and
  // load known, which the placement of the first stream looks at.
  for (;;) {
    if (connected_.load()) co_return Ok();
    if (ctx.Done()) break;
    std::shared_ptr<OneShotEvent> ev;
    {
      MutexLock lock(eventsMu_);
      ev = connectedEvent_;
    }
    // This second check closes a gap: handleHello sets connected_ first and then swaps in a new
    // event, so whoever picked up the new event sees true here instead of waiting for the next
    // connect.
    if (connected_.load()) co_return Ok();
    co_await async::WaitAny({ev, ctx.DoneEvent().shared_from_this()});
  }
  auto err = ctx.Err();
  co_return err ? *err : Error("context canceled", kErrCanceled);
}

std::string ProxyConnection::Country() const { return info_.load()->country; }
std::string ProxyConnection::Version() const { return info_.load()->version; }
std::vector<std::string> ProxyConnection::Features() const { return info_.load()->features; }

// An unknown country on either side counts as a match. "DE" against "US" is false, while "DE"
// against an empty country or no initiator at all is true.
bool ProxyConnection::IsSameCountry(const Initiator* initiator) const {
  if (initiator == nullptr) return true;
  std::string theirs = initiator->Country();
  if (theirs.empty()) return true;
  std::string ours = Country();
  if (ours.empty()) return true;
  return ours == theirs;
}

boost::json::object ProxyConnection::GetStats() const {
  boost::json::object o;
  o["url"] = rawUrl_;
  if (!ip_.empty()) o["ip"] = ip_;
  const bool connected = IsConnected();
  o["connected"] = connected;
  const size_t publishers = PublisherCount();
  o["publishers"] = publishers;
  o["clients"] = publishers + SubscriberCount();
  if (connected) {
    o["load"] = Load();
    o["shutdown"] = ShutdownScheduled() || CloseScheduled();
    o["temporary"] = Temporary();
    // uptime holds the moment the socket opened as a timestamp, not a duration. A value of 0 means
    // that the connection dropped in the meantime, and the field is left out.
    if (int64_t since = ConnectedSince(); since > 0) o["uptime"] = ConnectedSinceText(since);
  }
  return o;
}

boost::json::object ProxyConnection::GetServerInfo() const {
  boost::json::object o;
  o["url"] = rawUrl_;
  if (!ip_.empty()) o["ip"] = ip_;
  o["connected"] = IsConnected();
  o["temporary"] = Temporary();
  if (IsConnected()) {
    if (ShutdownScheduled() || CloseScheduled()) o["shutdown"] = true;
    if (int64_t since = ConnectedSince(); since > 0) o["uptime"] = ConnectedSinceText(since);
    auto info = info_.load();
    if (!info->version.empty()) o["version"] = info->version;
    if (!info->features.empty()) {
      boost::json::array features;
      for (const auto& f : info->features) features.emplace_back(f);
      o["features"] = std::move(features);
    }
    if (!info->country.empty()) o["country"] = info->country;
    o["load"] = Load();
    if (auto bw = Bandwidth()) {
      boost::json::object b;
      if (bw->incoming) b["incoming"] = *bw->incoming;
      if (bw->outgoing) b["outgoing"] = *bw->outgoing;
      if (bw->received.Bits() != 0) b["received"] = bw->received.Bits();
      if (bw->sent.Bits() != 0) b["sent"] = bw->sent.Bits();
      o["bandwidth"] = std::move(b);
    }
  }
  return o;
}

// Without bandwidth the usage and bandwidth gauges are set to 0 instead of keeping old values. The
// proxy's figures are taken in bits and shown in bytes per second: 8000 received bits become 1000.
void ProxyConnection::setLoadMetrics(uint64_t load, const wire::EventServerBandwidth* bandwidth) {
  const auto& m = GetProxyMetrics();
  m.load->WithLabelValues(urlLabel_)->Set(static_cast<double>(load));
  double in = 0, out = 0, received = 0, sent = 0;
  if (bandwidth != nullptr) {
    in = bandwidth->incoming.value_or(0);
    out = bandwidth->outgoing.value_or(0);
    received = static_cast<double>(bandwidth->received.Bits() / 8);
    sent = static_cast<double>(bandwidth->sent.Bits() / 8);
  }
  m.usage->WithLabelValues(urlLabel_, "incoming")->Set(in);
  m.usage->WithLabelValues(urlLabel_, "outgoing")->Set(out);
  m.bandwidth->WithLabelValues(urlLabel_, "incoming")->Set(received);
  m.bandwidth->WithLabelValues(urlLabel_, "outgoing")->Set(sent);
}

// Must name the same label combinations as setLoadMetrics, one for load and two directions each
// for usage and bandwidth; a combination missing here would stay in the exposition after the
// connection is gone.
void ProxyConnection::deleteMetrics() {
  const auto& m = GetProxyMetrics();
  m.load->DeleteLabelValues(urlLabel_);
  for (std::string_view d : {"incoming", "outgoing"}) {
    m.usage->DeleteLabelValues(urlLabel_, d);
    m.bandwidth->DeleteLabelValues(urlLabel_, d);
  }
}

// ----------------------------------------------------------------------------
// The connection task (owner).

asio::awaitable<void> ProxyConnection::run() {
  ASSERT_OWNER(owner_);
  // The destructor runs on every way out of the coroutine, so the socket is closed and waiting
  // requests fail before runEnded_ releases Stop. Both calls find nothing left to do if the loop
  // has just made them.
  struct Ended {
    ProxyConnection* self;
    ~Ended() {
      self->closeSocket();
      self->failAll(NotConnected());
      self->runEnded_->Set();
    }
  } ended{this};
  auto& log = logger();
  while (!ctx_.Done()) {
    ws::DialOptions dial;
    dial.url = endpoint_;
    dial.ip = ip_;
    dial.onRtt = [logger = ctx_.LoggerPtr(), name = name_](std::chrono::nanoseconds rtt) {
      if (rtt < kSlowRtt) return;
      LOGF(*logger, "Proxy at %s has RTT of %d ms (%s)", name.c_str(),
           static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(rtt).count()),
           FormatDuration(rtt).c_str());
    };
    {
      // The owner is locked just for this block, so a pending dial doesn't keep it alive. If it is
      // gone, the loop ends.
      auto sfu = sfu_.lock();
      if (!sfu) break;
      dial.timeout = sfu->RequestTimeout();
      dial.verifyTls = sfu->VerifyTls();
    }
    auto socket = co_await ws::Dial(ctx_, dial);
    // Stop can only close what is in socket_, so a dial that succeeded after the cancel has its
    // socket closed here.
    if (ctx_.Done()) {
      if (socket.ok()) (*socket)->Close(1000);
      break;
    }
    if (!socket.ok()) {
      LOGF(log, "Could not connect to %s: %s", name_.c_str(), socket.error().c_str());
      co_await waitReconnect();
      continue;
    }
    LOGF(log, "Connected to %s", name_.c_str());
    connectedSince_.store(NowMicros());
    socket_ = *socket;
    socketOpen_.store(true);
    reconnectInterval_ = options_.reconnectMin;
    shutdownScheduled_.store(false);
    {
      // The set event is replaced by a fresh one, so that whoever waits next waits for the next
      // change. Waiters woken here go back to waiting, as connected_ turns true only in
      // handleHello.
      MutexLock lock(eventsMu_);
      connectedEvent_->Set();
      connectedEvent_ = std::make_shared<OneShotEvent>();
    }
    if (sendHello()) {
      for (;;) {
        auto current = socket_;
        auto in = co_await current->Read();
        if (!in.ok()) {
          if (!in.error().Is(ws::kErrClosed) && !ctx_.Done()) {
            LOGF(log, "Error reading from %s: %s", name_.c_str(), in.error().c_str());
          }
          break;
        }
        if (in->binary) {
          LOGF(log, "Unsupported binary message received from %s", name_.c_str());
          continue;
        }
        handleMessage(in->data);
      }
    }
    // sessionId_ and the streams survive this cleanup, so the next hello can resume the session;
    // the socket state, the load figures and the pending requests are dropped.
    load_.store(kLoadNotConnected);
    bandwidth_.store(nullptr);
    closeSocket();
    failAll(NotConnected());
    if (ctx_.Done()) break;
    co_await waitReconnect();
  }
}

// Sleeps for the current interval and doubles it for the next attempt. With a minimum of 1 s and a
// maximum of 10 s, the nominal waits are 1, 2, 4, 8, 10 and 10 s, each spread by Jittered. The
// sleep's result is ignored since run checks ctx_ itself.
asio::awaitable<void> ProxyConnection::waitReconnect() {
  auto d = reconnectInterval_;
  reconnectInterval_ = std::min(reconnectInterval_ * 2, options_.reconnectMax);
  (void)co_await async::Sleep(ctx_, Jittered(d));
}

void ProxyConnection::closeSocket() {
  ASSERT_OWNER(owner_);
  if (socket_) {
    socket_->Close(1000);
    socket_.reset();
  }
  socketOpen_.store(false);
  connected_.store(false);
  connectedSince_.store(0);
  helloId_.clear();
  // The exchange makes the decrement match the single Inc of handleHello, however often this is
  // called. The label must be the country remembered with that Inc, or one series would drift up
  // and another down.
  if (trackClose_.exchange(false)) {
    GetProxyMetrics().connections->WithLabelValues(trackedCountry_)->Dec();
  }
}

// Chooses the credential in this order: the session id to resume, the fixed connect token, a token
// freshly created by the owner. Returns false after closing the socket when there is no token or
// the message can't be sent; run then skips reading and reconnects.
bool ProxyConnection::sendHello() {
  ASSERT_OWNER(owner_);
  wire::ClientMessage hello{.id = nextId(), .type = "hello"};
  hello.hello = wire::HelloClientMessage{.version = std::string(wire::kVersion)};
  if (!sessionId_.empty()) {
    hello.hello->resume_id = sessionId_;
  } else if (!connectToken_.empty()) {
    hello.hello->token = connectToken_;
  } else {
    auto sfu = sfu_.lock();
    auto token = sfu ? sfu->CreateProxyToken("") : Result<std::string>(Error("shutting down"));
    if (!token.ok()) {
      LOGF(logger(), "Could not send hello request to %s: %s", name_.c_str(), token.error().c_str());
      if (socket_) socket_->Close(1000);
      return false;
    }
    hello.hello->token = std::move(*token);
  }
  // Stored before sending, since handleMessage recognises the hello reply by this id alone; the
  // hello isn't in requests_.
  helloId_ = hello.id;
  if (!socket_ || !socket_->Send(api::ToJson(hello))) {
    LOGF(logger(), "Could not send hello request to %s: %s", name_.c_str(), "connection closed");
    if (socket_) socket_->Close(1000);
    return false;
  }
  return true;
}

// Matches in the order hello reply, pending request, late reply, and then by type. An id that
// matches nothing isn't an error in itself: a payload reply whose request has timed out goes on to
// handlePayload like an unsolicited one. Text that can't be decoded is logged and dropped, and the
// connection stays up.
void ProxyConnection::handleMessage(const std::string& data) {
  ASSERT_OWNER(owner_);
  auto& log = logger();
  wire::ServerMessage message;
  if (Status st = wire::DecodeServerMessage(data, message); !st.ok()) {
    LOGF(log, "Error unmarshaling %s from %s: %s", data.c_str(), name_.c_str(), st.error().c_str());
    return;
  }
  if (!message.id.empty() && message.id == helloId_) {
    handleHello(std::move(message));
    return;
  }
  if (!message.id.empty()) {
    if (auto it = requests_.find(message.id); it != requests_.end()) {
      // Taken out of the table first, so a repeated reply with this id can't overwrite the result.
      // The result must be in place before done is set, because the waiter reads it after waking.
      auto request = std::move(it->second);
      requests_.erase(it);
      request->result = std::move(message);
      request->done->Set();
      return;
    }
    if (auto it = late_.find(message.id); it != late_.end()) {
      auto f = std::move(it->second);
      late_.erase(it);
      asio::post(owner_, [f = std::move(f), message = std::move(message)]() mutable { f(std::move(message)); });
      return;
    }
  }
  if (message.type == "event" && message.event) {
    handleEvent(*message.event);
  } else if (message.type == "payload" && message.payload) {
    handlePayload(*message.payload);
  } else if (message.type == "bye") {
    handleBye(message);
  } else {
    LOGF(log, "Unsupported message received from %s: %s", name_.c_str(), message.String().c_str());
  }
}

// Finishes the handshake or closes the socket, which ends run's read loop and leads to a
// reconnect. The exception is no_such_session, where the hello is repeated on the same socket
// without the old id.
void ProxyConnection::handleHello(wire::ServerMessage message) {
  ASSERT_OWNER(owner_);
  auto& log = logger();
  helloId_.clear();
  if (message.type == "error") {
    if (message.error && message.error->code == "no_such_session") {
      LOGF(log, "Session %s could not be resumed on %s, registering new", sessionId_.c_str(), name_.c_str());
      // The proxy no longer knows the session, so the streams created in it are dropped and their
      // listeners told. The id has to be cleared before sendHello, or that would try to resume the
      // same lost session again.
      resetStreams();
      failAll(Error("session on " + name_ + " was lost"));
      sessionId_.clear();
      if (!sendHello() && socket_) socket_->Close(1000);
      return;
    }
    LOGF(log, "Hello connection to %s failed with %s, reconnecting", name_.c_str(), ErrorText(message.error).c_str());
    if (socket_) socket_->Close(1000);
    return;
  }
  if (message.type != "hello" || !message.hello) {
    LOGF(log, "Received unsupported hello response %s from %s, reconnecting", message.String().c_str(),
         name_.c_str());
    if (socket_) socket_->Close(1000);
    return;
  }
  auto info = std::make_shared<HelloInfo>();
  if (message.hello->server) {
    info->version = message.hello->server->version;
    info->features = message.hello->server->features;
    info->country = message.hello->server->country;
    if (!info->country.empty() && !geoip::IsValidCountry(info->country)) {
      LOGF(log, "Proxy %s sent invalid country %s in hello response", name_.c_str(), info->country.c_str());
      info->country.clear();
    }
  }
  const std::string& id = message.hello->session_id;
  if (!sessionId_.empty() && id == sessionId_) {
    LOGF(log, "Resumed session %s on %s", id.c_str(), name_.c_str());
  } else if (!info->country.empty()) {
    LOGF(log, "Received session %s from %s (in %s)", id.c_str(), name_.c_str(), info->country.c_str());
  } else {
    LOGF(log, "Received session %s from %s", id.c_str(), name_.c_str());
  }
  sessionId_ = id;
  const std::string country = info->country;
  info_.store(std::move(info));
  // Counts the connection once per socket, even if a second hello is answered on it; closeSocket
  // clears the flag.
  if (!trackClose_.exchange(true)) {
    trackedCountry_ = country;
    GetProxyMetrics().connections->WithLabelValues(country)->Inc();
  }
  // Must come after info_ is stored and before the event is set: WaitUntilConnected returns on
  // this flag, and whoever waited may read the country next.
  connected_.store(true, std::memory_order_release);
  MutexLock lock(eventsMu_);
  connectedEvent_->Set();
  connectedEvent_ = std::make_shared<OneShotEvent>();
}

void ProxyConnection::handleEvent(const wire::EventServerMessage& event) {
  ASSERT_OWNER(owner_);
  auto& log = logger();
  if (event.type == "update-load") {
    load_.store(event.load);
    std::shared_ptr<const wire::EventServerBandwidth> bw;
    if (event.bandwidth) bw = std::make_shared<const wire::EventServerBandwidth>(*event.bandwidth);
    bandwidth_.store(bw);
    setLoadMetrics(event.load, bw.get());
    return;
  }
  if (event.type == "backend-connected") {
    LOGF(log, "Upstream backend at %s is connected", name_.c_str());
    return;
  }
  if (event.type == "shutdown-scheduled") {
    LOGF(log, "Proxy %s is scheduled to shutdown", name_.c_str());
    shutdownScheduled_.store(true);
    return;
  }
  if (event.type == "backend-disconnected") {
    LOGF(log, "Upstream backend at %s got disconnected, reset MCU objects", name_.c_str());
    resetStreams();
    failAll(Error("media server of " + name_ + " got disconnected"));
    return;
  }
  std::shared_ptr<ProxyStream> stream;
  {
    // The lock covers just the lookup. ProcessEvent may lead to NotifyClosed and from there to
    // removePublisher or removeSubscriber, which lock streamsMu_ themselves; the shared_ptr keeps
    // the stream alive meanwhile.
    MutexLock lock(streamsMu_);
    if (auto it = publishers_.find(event.client_id); it != publishers_.end()) {
      stream = it->second;
    } else if (auto it = subscribers_.find(event.client_id); it != subscribers_.end()) {
      stream = it->second;
    }
  }
  if (!stream) {
    LOGF(log, "Received event for unknown client %s from %s", api::ToJson(event).c_str(), name_.c_str());
    return;
  }
  stream->ProcessEvent(event);
}

void ProxyConnection::handlePayload(const wire::PayloadServerMessage& payload) {
  ASSERT_OWNER(owner_);
  std::shared_ptr<ProxyStream> stream;
  {
    MutexLock lock(streamsMu_);
    if (auto it = publishers_.find(payload.client_id); it != publishers_.end()) {
      stream = it->second;
    } else if (auto it = subscribers_.find(payload.client_id); it != subscribers_.end()) {
      stream = it->second;
    }
  }
  if (!stream) {
    LOGF(logger(), "Received payload for unknown client %s from %s", api::ToJson(payload).c_str(), name_.c_str());
    return;
  }
  stream->ProcessPayload(payload);
}

// Only forgets the session id, whatever the reason: the next hello then asks for a new session
// instead of resuming. The socket is left to the read loop, and the reason affects only the log
// line.
void ProxyConnection::handleBye(const wire::ServerMessage& message) {
  ASSERT_OWNER(owner_);
  auto& log = logger();
  const std::string reason = message.bye ? message.bye->reason : std::string();
  if (reason == wire::kByeSessionClosed) {
    LOGF(log, "Session %s was closed on %s, resetting", sessionId_.c_str(), name_.c_str());
  } else if (reason == wire::kByeSessionExpired) {
    LOGF(log, "Session %s expired on %s, resetting", sessionId_.c_str(), name_.c_str());
  } else if (reason == wire::kByeSessionResumed) {
    LOGF(log, "Session %s on %s was resumed by other client, resetting", sessionId_.c_str(), name_.c_str());
  } else {
    LOGF(log, "Received bye with unsupported reason from %s %s", name_.c_str(), message.String().c_str());
  }
  sessionId_.clear();
}

// Ends each pending request with the given error and discards the late handlers without running
// them. The table is emptied before the first waiter is woken, so a request made in response lands
// in a fresh table and isn't failed with the rest.
void ProxyConnection::failAll(const Error& error) {
  ASSERT_OWNER(owner_);
  auto requests = std::move(requests_);
  requests_.clear();
  late_.clear();
  for (auto& [id, request] : requests) {
    if (request->result) continue;
    request->result = error;
    request->done->Set();
  }
}

// Drops the streams and tells their listeners. The gauges are lowered here because removePublisher
// and removeSubscriber, reached through NotifyClosed, find no entry in the emptied tables and so
// skip their own decrement.
void ProxyConnection::resetStreams() {
  std::unordered_map<std::string, std::shared_ptr<ProxyPublisher>> publishers;
  std::unordered_map<std::string, std::shared_ptr<ProxySubscriber>> subscribers;
  {
    MutexLock lock(streamsMu_);
    publishers.swap(publishers_);
    subscribers.swap(subscribers_);
    publisherIds_.clear();
  }
  const auto& common = GetCommonMetrics();
  for (auto& [id, p] : publishers) {
    common.publishersCurrent->WithLabelValues(p->StreamType())->Dec();
    p->NotifyClosed();
  }
  for (auto& [id, s] : subscribers) {
    common.subscribersCurrent->WithLabelValues(s->StreamType())->Dec();
    s->NotifyClosed();
  }
  if (!publishers.empty() || !subscribers.empty()) closeIfEmptyLater();
}

// ----------------------------------------------------------------------------
// Requests.

asio::awaitable<Result<wire::ServerMessage>> ProxyConnection::PerformRequest(Context ctx, wire::ClientMessage message,
                                                                             LateFunc onLate) {
  if (ctx.Done()) {
    auto err = ctx.Err();
    co_return err ? *err : Error("context canceled", kErrCanceled);
  }
  co_return co_await async::RunOn(owner_, request(std::move(ctx), std::move(message), std::move(onLate)));
}

asio::awaitable<Result<wire::ServerMessage>> ProxyConnection::request(Context ctx, wire::ClientMessage message,
                                                                      LateFunc onLate) {
  ASSERT_OWNER(owner_);
  if (!socket_ || closed_.load()) co_return NotConnected();
  const std::string id = message.id = nextId();
  auto request = std::make_shared<Request>();
  requests_[id] = request;
  if (!socket_->Send(api::ToJson(message))) {
    requests_.erase(id);
    co_return Error("could not send message to " + name_);
  }
  if (!request->done->IsSet()) {
    co_await async::WaitAny({request->done, ctx.DoneEvent().shared_from_this()});
  }
  // The result decides, not the context: if the reply and the deadline come together, the reply
  // wins. Otherwise the entry is removed, so a later reply can no longer reach the abandoned
  // request.
  if (!request->result) {
    requests_.erase(id);
    auto err = ctx.Err();
    Error failure = err ? *err : Error("context canceled", kErrCanceled);
    // Only a deadline keeps the late handler, not a cancel. Say a create-publisher call gives up
    // after 10 s and the reply comes after 12 s: handleMessage finds the id in late_ and runs the
    // function from deleteWhenLate, which deletes the publisher again.
    if (onLate && failure.Is(kErrDeadlineExceeded) && socket_) late_[id] = std::move(onLate);
    co_return failure;
  }
  co_return std::move(*request->result);
}

// Sends the delete command in a task of its own, as no caller waits for the outcome; a failure is
// only logged. The timeout falls back to 2 s when the owner is gone.
void ProxyConnection::deleteUnused(const char* command, const std::string& clientId) {
  auto sfu = sfu_.lock();
  auto timeout = sfu ? sfu->RequestTimeout() : std::chrono::seconds(2);
  tasks_->Spawn(owner_, [](std::shared_ptr<ProxyConnection> self, std::string command, std::string clientId,
                           std::chrono::nanoseconds timeout) -> asio::awaitable<void> {
    wire::ClientMessage msg{.type = "command"};
    msg.command = wire::CommandClientMessage{.type = command, .client_id = clientId};
    auto ctx = self->ctx_.WithTimeout(self->owner_, timeout);
    auto reply = co_await self->PerformRequest(ctx, std::move(msg));
    const bool publisher = command == "delete-publisher";
    if (!reply.ok() || reply->type == "error") {
      std::string why = reply.ok() ? ErrorText(reply->error) : reply.error().Text();
      if (publisher) {
        LOGF(self->logger(), "Could not delete publisher %s at %s: %s", clientId.c_str(), self->name_.c_str(),
             why.c_str());
      } else {
        LOGF(self->logger(), "Could not delete subscriber %s at %s: %s", clientId.c_str(), self->name_.c_str(),
             why.c_str());
      }
    } else if (publisher) {
      LOGF(self->logger(), "Deleted publisher %s at %s", clientId.c_str(), self->name_.c_str());
    } else {
      LOGF(self->logger(), "Deleted subscriber %s at %s", clientId.c_str(), self->name_.c_str());
    }
  }(shared_from_this(), command, clientId, timeout));
}

// These need static storage, because deleteWhenLate keeps a reference to them in a function that
// can run much later.
const ProxyConnection::LateKind ProxyConnection::kLatePublisher{"Publisher", "publisher", "delete-publisher"};
const ProxyConnection::LateKind ProxyConnection::kLateSubscriber{"Subscriber", "subscriber", "delete-subscriber"};

// deleteWhenLate handles the answer to a creation that came after its caller
// gave up: what was created is deleted again, since nobody will use it.
ProxyConnection::LateFunc ProxyConnection::deleteWhenLate(const LateKind& kind, std::string forId,
                                                          std::string streamType) {
  // A weak reference, because the function may be stored in the connection's own late_ table,
  // where a strong one would keep the connection alive through itself.
  std::weak_ptr<ProxyConnection> weak = shared_from_this();
  return [weak, &kind, forId = std::move(forId), streamType = std::move(streamType)](wire::ServerMessage reply) {
    auto self = weak.lock();
    if (!self) return;
    if (reply.type == "error" || !reply.command) {
      LOGF(self->logger(), "%s for %s was not created at %s: %s", kind.title, forId.c_str(), self->name_.c_str(),
           ErrorText(reply.error).c_str());
      return;
    }
    LOGF(self->logger(), "Created unused %s %s %s on %s for %s", streamType.c_str(), kind.name,
         reply.command->id.c_str(), self->name_.c_str(), forId.c_str());
    self->deleteUnused(kind.deleteCommand, reply.command->id);
  };
}

asio::awaitable<Result<std::shared_ptr<ProxyPublisher>>> ProxyConnection::NewPublisher(
    Context ctx, std::shared_ptr<Listener> listener, std::string id, std::string sid, std::string streamType,
    NewPublisherSettings settings) {
  wire::ClientMessage msg{.type = "command"};
  msg.command = wire::CommandClientMessage{.type = "create-publisher",
                                          .sid = sid,
                                          .stream_type = streamType,
                                          .bitrate = settings.bitrate,
                                          .media_types = settings.media_types,
                                          .publisher_settings = settings};
  // The handler goes along with the request, so a publisher created after the caller's deadline is
  // deleted on the proxy instead of staying there unused.
  auto reply = co_await PerformRequest(ctx, std::move(msg), deleteWhenLate(kLatePublisher, id, streamType));
  if (!reply.ok()) co_return reply.error();
  if (reply->type == "error" || !reply->command) {
    co_return Error("error creating " + streamType + " publisher for " + id + " on " + name_ + ": " +
                    ErrorText(reply->error));
  }
  LOGF(logger(), "Created %s publisher %s on %s for %s", streamType.c_str(), reply->command->id.c_str(),
       name_.c_str(), id.c_str());
  auto publisher = std::make_shared<ProxyPublisher>(shared_from_this(), listener, reply->command->id, sid, streamType,
                                                    reply->command->bitrate, id, settings);
  addPublisher(publisher);
  co_return publisher;
}

asio::awaitable<Result<std::shared_ptr<ProxySubscriber>>> ProxyConnection::NewSubscriber(
    Context ctx, std::shared_ptr<Listener> listener, std::string proxyPublisherId, std::string publisherId,
    std::string streamType) {
  co_return co_await NewRemoteSubscriber(std::move(ctx), std::move(listener), std::move(proxyPublisherId),
                                         std::move(publisherId), std::move(streamType), nullptr, {});
}

asio::awaitable<Result<std::shared_ptr<ProxySubscriber>>> ProxyConnection::NewRemoteSubscriber(
    Context ctx, std::shared_ptr<Listener> listener, std::string proxyPublisherId, std::string publisherId,
    std::string streamType, std::shared_ptr<ProxyConnection> publisherConn, std::string remoteToken) {
  // If the publisher lives on this same proxy, no forwarding is needed and the request becomes a
  // local one, in the command as well as in log and error texts.
  if (publisherConn.get() == this) publisherConn.reset();
  wire::ClientMessage msg{.type = "command"};
  msg.command = wire::CommandClientMessage{.type = "create-subscriber",
                                          .stream_type = streamType,
                                          .publisher_id = proxyPublisherId};
  if (publisherConn) {
    if (remoteToken.empty()) {
      auto sfu = sfu_.lock();
      auto token = sfu ? sfu->CreateProxyToken(proxyPublisherId) : Result<std::string>(Error("shutting down"));
      if (!token.ok()) co_return token.error();
      remoteToken = std::move(*token);
    }
    msg.command->remote_url = publisherConn->RawUrl();
    msg.command->remote_token = remoteToken;
  }
  auto reply = co_await PerformRequest(ctx, std::move(msg), deleteWhenLate(kLateSubscriber, publisherId, streamType));
  if (!reply.ok()) co_return reply.error();
  if (reply->type == "error" || !reply->command) {
    if (publisherConn) {
      co_return Error("error creating remote " + streamType + " subscriber for " + publisherId + " on " + name_ +
                      " (forwarded to " + publisherConn->String() + "): " + ErrorText(reply->error));
    }
    co_return Error("error creating " + streamType + " subscriber for " + publisherId + " on " + name_ + ": " +
                    ErrorText(reply->error));
  }
  if (publisherConn) {
    LOGF(logger(), "Created remote %s subscriber %s on %s for %s (forwarded to %s)", streamType.c_str(),
         reply->command->id.c_str(), name_.c_str(), publisherId.c_str(), publisherConn->String().c_str());
  } else {
    LOGF(logger(), "Created %s subscriber %s on %s for %s", streamType.c_str(), reply->command->id.c_str(),
         name_.c_str(), publisherId.c_str());
  }
  auto subscriber = std::make_shared<ProxySubscriber>(shared_from_this(), listener, reply->command->id,
                                                      reply->command->sid, streamType, reply->command->bitrate,
                                                      publisherId, publisherConn);
  addSubscriber(subscriber);
  co_return subscriber;
}

// ----------------------------------------------------------------------------
// Stream tables.

void ProxyConnection::addPublisher(const std::shared_ptr<ProxyPublisher>& publisher) {
  {
    // A later publisher for the same stream takes over the publisherIds_ entry, while the older
    // one stays in publishers_ under its own proxy id.
    MutexLock lock(streamsMu_);
    publishers_[publisher->Id()] = publisher;
    publisherIds_[publisher->StreamId()] = publisher->Id();
  }
  const auto& common = GetCommonMetrics();
  common.publishersCurrent->WithLabelValues(publisher->StreamType())->Inc();
  common.publishersTotal->WithLabelValues(publisher->StreamType())->Inc();
}

void ProxyConnection::removePublisher(const ProxyPublisher* publisher) {
  bool removed = false;
  bool empty = false;
  {
    MutexLock lock(streamsMu_);
    // Compares the pointer as well as the id, so only the very object being removed is erased and
    // counted down. After resetStreams or Stop the entry is gone and removed stays false, which
    // keeps the gauge from dropping twice.
    if (auto it = publishers_.find(publisher->Id()); it != publishers_.end() && it->second.get() == publisher) {
      publishers_.erase(it);
      removed = true;
    }
    // If p1 and then p2 were created for one stream, the entry names p2; removing p1 leaves it
    // alone, so PublisherClientId still finds p2.
    if (auto it = publisherIds_.find(publisher->StreamId()); it != publisherIds_.end() && it->second == publisher->Id()) {
      publisherIds_.erase(it);
    }
    empty = publishers_.empty();
  }
  if (removed) GetCommonMetrics().publishersCurrent->WithLabelValues(publisher->StreamType())->Dec();
  if (auto sfu = sfu_.lock()) sfu->PublisherRemoved(publisher->StreamId(), this);
  // empty looks at the publishers alone; CloseIfEmpty counts both tables again and defers closing
  // if subscribers remain.
  if (empty) closeIfEmptyLater();
}

void ProxyConnection::addSubscriber(const std::shared_ptr<ProxySubscriber>& subscriber) {
  {
    MutexLock lock(streamsMu_);
    subscribers_[subscriber->Id()] = subscriber;
  }
  const auto& common = GetCommonMetrics();
  common.subscribersCurrent->WithLabelValues(subscriber->StreamType())->Inc();
  common.subscribersTotal->WithLabelValues(subscriber->StreamType())->Inc();
}

void ProxyConnection::removeSubscriber(const ProxySubscriber* subscriber) {
  bool removed = false;
  bool empty = false;
  {
    MutexLock lock(streamsMu_);
    if (auto it = subscribers_.find(subscriber->Id()); it != subscribers_.end() && it->second.get() == subscriber) {
      subscribers_.erase(it);
      removed = true;
    }
    empty = subscribers_.empty();
  }
  if (removed) GetCommonMetrics().subscribersCurrent->WithLabelValues(subscriber->StreamType())->Dec();
  if (empty) closeIfEmptyLater();
}

std::optional<std::string> ProxyConnection::PublisherClientId(const std::string& streamId) const {
  MutexLock lock(streamsMu_);
  if (auto it = publisherIds_.find(streamId); it != publisherIds_.end()) return it->second;
  return std::nullopt;
}

size_t ProxyConnection::PublisherCount() const {
  MutexLock lock(streamsMu_);
  return publishers_.size();
}

size_t ProxyConnection::SubscriberCount() const {
  MutexLock lock(streamsMu_);
  return subscribers_.size();
}

// ----------------------------------------------------------------------------
// Streams.

ProxyStream::ProxyStream(std::shared_ptr<ProxyConnection> conn, std::shared_ptr<Listener> listener,
                         std::string proxyId, std::string sid, std::string streamType, api::Bandwidth maxBitrate)
    : conn_(std::move(conn)),
      listener_(listener),
      listenerExecutor_(listener ? listener->ListenerExecutor() : conn_->Executor()),
      proxyId_(std::move(proxyId)),
      streamType_(std::move(streamType)),
      maxBitrate_(maxBitrate),
      sid_(std::move(sid)) {}

std::string ProxyStream::Sid() const {
  MutexLock lock(mu_);
  return sid_;
}

// Runs f on the listener's executor. The listener is held weakly while the call is queued, so a
// callback whose listener is gone by then is dropped silently, and f gets a strong reference for
// the length of the call.
void ProxyStream::post(std::function<void(const std::shared_ptr<Listener>&)> f) const {
  asio::post(listenerExecutor_, [listener = listener_, f = std::move(f)] {
    if (auto l = listener.lock()) f(l);
  });
}

void ProxyStream::SendMessage(Context ctx, const api::MessageClientMessage&,
                              std::shared_ptr<api::MessageClientMessageData> data, MessageCallback callback) {
  // Counted before anything is filtered, so endOfCandidates shows in messagesTotal though it isn't
  // sent.
  GetCommonMetrics().messagesTotal->WithLabelValues(data->type)->Inc();
  // The proxy's media server needs no end of the client's candidates.
  if (data->type == "endOfCandidates") return;
  wire::ClientMessage msg{.type = "payload"};
  msg.payload = wire::PayloadClientMessage{
      .type = data->type, .client_id = proxyId_, .sid = data->sid, .payload = data->payload};
  auto sfu = conn_->sfu();
  const std::chrono::nanoseconds timeout = sfu ? sfu->RequestTimeout() : std::chrono::seconds(2);
  // The task is given the connection and not the stream, so it can finish after the stream is
  // released.
  auto task = [](std::shared_ptr<ProxyConnection> conn, Context ctx, wire::ClientMessage msg,
                 asio::any_io_executor executor, std::chrono::nanoseconds timeout,
                 MessageCallback callback) -> asio::awaitable<void> {
    auto rctx = ctx.WithTimeout(executor, timeout);
    auto reply = co_await conn->PerformRequest(rctx, std::move(msg));
    // One of these branches calls back: a failed request and an error reply give an error, a
    // payload reply its contents, and any other reply counts as success with an empty map.
    if (!reply.ok()) {
      callback(reply.error());
    } else if (reply->type == "error") {
      callback(api::AsFailure(reply->error ? *reply->error : api::NewError("internal_error", "unknown error")));
    } else if (reply->type == "payload" && reply->payload && reply->payload->payload) {
      callback(std::move(*reply->payload->payload));
    } else {
      callback(api::StringMap{});
    }
  };
  // callback is copied into the task, not moved, since the fallback below needs it when the spawn
  // is refused. Posting the failure keeps it from being called inside SendMessage.
  if (!conn_->Tasks()->Spawn(listenerExecutor_, task(conn_, std::move(ctx), std::move(msg), listenerExecutor_, timeout,
                                                     callback))) {
    asio::post(listenerExecutor_, [callback] { callback(NotConnected()); });
  }
}

// Passes on offers and candidates. An offer must be a JSON object, while a candidate may be any
// JSON value and is handed on as serialized text. What doesn't fit, including an offer of the
// wrong shape, ends in the log line.
void ProxyStream::ProcessPayload(const wire::PayloadServerMessage& payload) {
  auto self = this->self();
  if (payload.type == "offer" && payload.payload) {
    if (auto it = payload.payload->find("offer"); it != payload.payload->end() && it->value().is_object()) {
      api::StringMap offer = it->value().as_object();
      post([self, offer](const std::shared_ptr<Listener>& l) { l->OnUpdateOffer(self, offer); });
      return;
    }
  } else if (payload.type == "candidate" && payload.payload) {
    if (auto it = payload.payload->find("candidate"); it != payload.payload->end()) {
      api::RawJson candidate(boost::json::serialize(it->value()));
      post([self, candidate](const std::shared_ptr<Listener>& l) { l->OnIceCandidate(self, candidate); });
      return;
    }
  }
  LOGF(conn_->logger(), "Unsupported payload from %s: %s", conn_->String().c_str(), api::ToJson(payload).c_str());
}

ProxyPublisher::ProxyPublisher(std::shared_ptr<ProxyConnection> conn, std::shared_ptr<Listener> listener,
                               std::string proxyId, std::string sid, std::string streamType,
                               api::Bandwidth maxBitrate, std::string id, NewPublisherSettings settings)
    : ProxyStream(std::move(conn), std::move(listener), std::move(proxyId), std::move(sid), std::move(streamType),
                  maxBitrate),
      id_(std::move(id)),
      streamId_(GetStreamId(id_, streamType_)),
      settings_(std::move(settings)),
      mediaTypes_(settings_.media_types) {}

void ProxyPublisher::ProcessEvent(const wire::EventServerMessage& event) {
  if (event.type == "ice-completed") {
    auto self = shared_from_this();
    post([self](const std::shared_ptr<Listener>& l) { l->OnIceCompleted(self); });
  } else if (event.type == "publisher-closed") {
    NotifyClosed();
  } else {
    LOGF(conn_->logger(), "Unsupported event from %s: %s", conn_->String().c_str(), api::ToJson(event).c_str());
  }
}

// A false from markClosed ends the call here, which lets Close, the publisher-closed event and
// resetStreams all use this method without agreeing on who comes first.
void ProxyPublisher::NotifyClosed() {
  if (!markClosed()) return;
  LOGF(conn_->logger(), "Publisher %s at %s was closed", proxyId_.c_str(), conn_->String().c_str());
  // self also keeps the object alive while removePublisher erases the table's reference to it.
  auto self = shared_from_this();
  post([self](const std::shared_ptr<Listener>& l) { l->PublisherClosed(self); });
  conn_->removePublisher(this);
}

// Lets go locally first, so the listener and the tables don't wait for the proxy; a failed delete
// is only logged. The caller must hold the stream until the coroutine ends, as members are read
// after the wait and the table no longer owns it.
asio::awaitable<void> ProxyPublisher::Close(Context ctx) {
  NotifyClosed();
  wire::ClientMessage msg{.type = "command"};
  msg.command = wire::CommandClientMessage{.type = "delete-publisher", .client_id = proxyId_};
  auto reply = co_await conn_->PerformRequest(ctx, std::move(msg));
  if (!reply.ok() || reply->type == "error") {
    std::string why = reply.ok() ? ErrorText(reply->error) : reply.error().Text();
    LOGF(conn_->logger(), "Could not delete publisher %s at %s: %s", proxyId_.c_str(), conn_->String().c_str(),
         why.c_str());
  } else {
    LOGF(conn_->logger(), "Deleted publisher %s at %s", proxyId_.c_str(), conn_->String().c_str());
  }
}

ProxySubscriber::ProxySubscriber(std::shared_ptr<ProxyConnection> conn, std::shared_ptr<Listener> listener,
                                 std::string proxyId, std::string sid, std::string streamType,
                                 api::Bandwidth maxBitrate, std::string publisherId,
                                 std::shared_ptr<ProxyConnection> publisherConn)
    : ProxyStream(std::move(conn), std::move(listener), std::move(proxyId), std::move(sid), std::move(streamType),
                  maxBitrate),
      publisherId_(std::move(publisherId)),
      publisherConn_(std::move(publisherConn)) {}

void ProxySubscriber::ProcessEvent(const wire::EventServerMessage& event) {
  auto self = shared_from_this();
  if (event.type == "ice-completed") {
    post([self](const std::shared_ptr<Listener>& l) { l->OnIceCompleted(self); });
  } else if (event.type == "subscriber-sid-updated") {
    {
      // The new sid is in place before the listener's call is posted, so Sid() already returns it
      // there. The lock covers only the assignment.
      MutexLock lock(mu_);
      sid_ = event.sid;
    }
    post([self](const std::shared_ptr<Listener>& l) { l->SubscriberSidUpdated(self); });
  } else if (event.type == "subscriber-closed") {
    NotifyClosed();
  } else {
    LOGF(conn_->logger(), "Unsupported event from %s: %s", conn_->String().c_str(), api::ToJson(event).c_str());
  }
}

void ProxySubscriber::NotifyClosed() {
  if (!markClosed()) return;
  if (publisherConn_) {
    LOGF(conn_->logger(), "Remote subscriber %s at %s (forwarded to %s) was closed", proxyId_.c_str(),
         conn_->String().c_str(), publisherConn_->String().c_str());
  } else {
    LOGF(conn_->logger(), "Subscriber %s at %s was closed", proxyId_.c_str(), conn_->String().c_str());
  }
  auto self = shared_from_this();
  post([self](const std::shared_ptr<Listener>& l) { l->SubscriberClosed(self); });
  conn_->removeSubscriber(this);
}

// Closes the local side before asking the proxy, as for a publisher. The delete goes to the proxy
// that created the subscriber, also when the publisher lives on another one.
asio::awaitable<void> ProxySubscriber::Close(Context ctx) {
  NotifyClosed();
  wire::ClientMessage msg{.type = "command"};
  msg.command = wire::CommandClientMessage{.type = "delete-subscriber", .client_id = proxyId_};
  auto reply = co_await conn_->PerformRequest(ctx, std::move(msg));
  auto& log = conn_->logger();
  if (!reply.ok() || reply->type == "error") {
    std::string why = reply.ok() ? ErrorText(reply->error) : reply.error().Text();
    if (publisherConn_) {
      LOGF(log, "Could not delete remote subscriber %s at %s (forwarded to %s): %s", proxyId_.c_str(),
           conn_->String().c_str(), publisherConn_->String().c_str(), why.c_str());
    } else {
      LOGF(log, "Could not delete subscriber %s at %s: %s", proxyId_.c_str(), conn_->String().c_str(), why.c_str());
    }
  } else if (publisherConn_) {
    LOGF(log, "Deleted remote subscriber %s at %s (forwarded to %s)", proxyId_.c_str(), conn_->String().c_str(),
         publisherConn_->String().c_str());
  } else {
    LOGF(log, "Deleted subscriber %s at %s", proxyId_.c_str(), conn_->String().c_str());
  }
}

}  // namespace signaling::sfu::proxy
