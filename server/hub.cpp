/*
 * Ties connections, sessions and rooms together: a WebSocket request becomes a HubClient, a hello
 * binds it to a new or resumed ClientSession, and later messages go by type to a room, the message
 * router or a federation client. Sessions and rooms each belong to a loop, so code here hops with
 * Dispatch, SpawnAndWait or Call before it touches their state. Callbacks kept by the hub's own
 * parts hold the hub weakly. Create comes first, Run then drives timers and queued room requests
 * until Stop, and Release cuts the remaining links once the loops have stopped.
 */
#include "server/hub.h"
#include "server/remote_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/json/parse.hpp>

#include "async/loops.h"
#include "async/run_on.h"
#include "async/wait.h"
#include "backend/configuration.h"
#include "client/real_ip.h"
#include "client/upgrade.h"
#include "internal/hash.h"
#include "internal/jwt.h"
#include "internal/strings.h"
#include "metrics/registry.h"
#include "sfu/janus/events.h"

namespace signaling::server {

std::vector<std::shared_ptr<RoomSessionPeer>> ClusterRoomSessionPeers(const std::weak_ptr<Hub>& weak);

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

metrics::Opts HubOpts(const char* name, const char* help) { return {"signaling", "hub", name, help}; }

// Label values are matched by position, so callers of WithLabelValues must keep the order given
// here, for example backend id before client type. The gauges for sessions and rooms go down again
// in countSession and RemoveRoom; the counters only grow.
struct HubMetrics {
  std::shared_ptr<metrics::GaugeVec> sessions =
      metrics::NewGaugeVec(HubOpts("sessions", "The current number of sessions per backend"), {"backend", "clienttype"});
  std::shared_ptr<metrics::CounterVec> sessionsTotal = metrics::NewCounterVec(
      HubOpts("sessions_total", "The total number of sessions per backend"), {"backend", "clienttype"});
  std::shared_ptr<metrics::CounterVec> resumeTotal = metrics::NewCounterVec(
      HubOpts("sessions_resume_total", "The total number of resumed sessions per backend"), {"backend", "clienttype"});
  std::shared_ptr<metrics::CounterMetric> resumeFailed = metrics::NewCounter(
      HubOpts("sessions_resume_failed_total", "The total number of failed session resume requests"));
  std::shared_ptr<metrics::GaugeVec> rooms =
      metrics::NewGaugeVec(HubOpts("rooms", "The current number of rooms per backend"), {"backend"});
  std::shared_ptr<metrics::CounterVec> countries = metrics::NewCounterVec(
      {"signaling", "client", "countries_total", "The total number of connections by country"}, {"country"});
  std::shared_ptr<metrics::CounterMetric> roomRequestsRefused = metrics::NewCounter(HubOpts(
      "room_requests_refused_total", "The total number of backend room requests refused because the hub stopped"));
  std::shared_ptr<metrics::CounterMetric> pendingOverflow = metrics::NewCounter(HubOpts(
      "sessions_pending_overflow_total",
      "The total number of disconnected sessions closed because too many messages were pending"));
  std::shared_ptr<metrics::CounterVec> messages = metrics::NewCounterVec(
      {"signaling", "server", "messages_total", "The total number of signaling messages"}, {"type"});
};

// Built on first use, which the language makes thread-safe for a local static. The metrics belong
// to the process, so several hubs in one process add to the same numbers.
HubMetrics& Metrics() {
  static HubMetrics m;
  return m;
}


// The answer carries the id of the request so that the client can match the two; with a null
// request the message goes out without an id.
api::ServerMessage ErrorMessage(const api::ClientMessage* request, api::Error error) {
  api::ServerMessage m;
  if (request) m.id = request->id;
  m.type = "error";
  m.error = std::move(error);
  return m;
}

// LogText renders a client message for a log line. A hello carries
// credentials (the resume id, tokens and auth parameters): the resume id is
// replaced by its fingerprint and the auth parameters are left out.
std::string LogText(const api::ClientMessage& message) {
  if (message.room && message.room->federation && !message.room->federation->token.empty()) {
    // The federation token is a credential too.
    api::ClientMessage copy = message;
    // Changed on a copy, since the caller still needs the real token after logging.
    copy.room->federation->token = "(hidden)";
    return copy.String();
  }
  if (!message.hello) return message.String();
  api::ClientMessage copy = message;
  if (!copy.hello->resume_id.empty()) copy.hello->resume_id = "#" + session::Fingerprint(copy.hello->resume_id);
  // RawJson holds text that is already JSON, which is why the placeholder brings its own quotes.
  if (copy.hello->auth && !copy.hello->auth->params.empty()) copy.hello->auth->params = api::RawJson("\"(hidden)\"");
  return copy.String();
}

// Wall-clock time, used as the join time of a session in a room. Deadlines in this code use the
// steady Clock instead, which does not jump when the system time is set.
int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The messages counter is not in this list because ServerMessagesCollector hands it out
// separately.
std::vector<std::shared_ptr<metrics::Collector>> HubCollectors() {
  auto& m = Metrics();
  return {m.sessions, m.sessionsTotal, m.resumeTotal, m.resumeFailed, m.rooms, m.countries, m.pendingOverflow,
          m.roomRequestsRefused};
}

void CountPendingOverflow() { Metrics().pendingOverflow->Inc(); }

metrics::CounterVec& ServerMessagesTotal() { return *Metrics().messages; }
std::shared_ptr<metrics::Collector> ServerMessagesCollector() { return Metrics().messages; }

// --------------------------------------------------------------------------
// HubClient.

HubClient::HubClient(std::weak_ptr<Hub> hub, std::shared_ptr<client::Client> conn, uint64_t id)
    : hub_(std::move(hub)), conn_(std::move(conn)), id_(id) {}

// A client behind a link has no conn_, so address, country and user agent are given here instead
// of being read from a connection. The sending methods choose between conn_ and link_ by whether
// conn_ is set.
HubClient::HubClient(std::weak_ptr<Hub> hub, std::shared_ptr<ClientLink> link, uint64_t id, std::string remoteAddr,
                     std::string country, std::string userAgent)
    : hub_(std::move(hub)),
      link_(std::move(link)),
      id_(id),
      remoteAddr_(std::move(remoteAddr)),
      country_(std::move(country)),
      userAgent_(std::move(userAgent)) {}

// The connection learns the public id before the session becomes visible through session_. A null
// session only clears the pointer; the connection keeps the id it was given.
void HubClient::SetSession(std::shared_ptr<ClientSession> session) {
  if (session && conn_) conn_->SetSessionId(session->PublicId());
  session_.store(std::move(session));
}

bool HubClient::SendMessage(const api::ServerMessage& message) {
  // Exactly one of the two must have been set at construction: without conn_ the link is used
  // unchecked.
  return conn_ ? conn_->SendMessage(message) : link_->Send(client::OutgoingMessage::FromServerMessage(message));
}

bool HubClient::SendError(const api::Error& error) {
  if (conn_) return conn_->SendError(error);
  api::ServerMessage m;
  m.type = "error";
  m.error = error;
  return SendMessage(m);
}

bool HubClient::SendByeResponseWithReason(const api::ClientMessage* request, std::string_view reason) {
  if (conn_) return conn_->SendByeResponseWithReason(request, reason);
  api::ServerMessage m;
  m.type = "bye";
  if (request) m.id = request->id;
  // An empty reason leaves the bye body out altogether, instead of sending an empty string.
  if (!reason.empty()) m.bye = api::ByeServerMessage{std::string(reason)};
  return SendMessage(m);
}

api::PublicSessionId HubClient::GetSessionId() const {
  auto s = GetSession();
  return s ? s->PublicId() : api::PublicSessionId();
}

void HubClient::OnClosed() {
  // The remote side is closed first and does not depend on the hub, which may already be gone when
  // a connection ends.
  if (auto remote = Remote()) remote->Close();
  if (auto hub = hub_.lock()) hub->processClosed(shared_from_this());
}

asio::awaitable<void> HubClient::OnMessageReceived(pool::Buffer& message) {
  // With a remote session attached the raw buffer is forwarded as it is: this hub neither decodes,
  // checks nor counts the message.
  if (auto remote = Remote()) {
    co_await remote->Forward(message);
    co_return;
  }
  auto hub = hub_.lock();
  if (!hub) co_return;
  // The coroutine is lazy: this line only creates its frame, and the body first runs at the
  // co_await below, after the reference has been dropped.
  auto op = hub->processMessage(shared_from_this(), message);
  // The program keeps the hub until every loop has stopped; a suspended
  // frame must not own it, or the hub would end with whichever loop is
  // torn down last, after the loop its own timers belong to.
  hub.reset();
  co_await std::move(op);
}

std::string HubClient::OnLookupCountry(std::string_view address) {
  auto hub = hub_.lock();
  return hub ? hub->LookupCountry(address) : std::string(client::kUnknownCountry);
}

bool HubClient::IsInRoom(std::string_view roomId) {
  auto s = GetSession();
  return s && s->IsInRoom(roomId);
}

void HubClient::CloseSession() {
  if (auto s = GetSession()) s->Close();
}

void HubClient::OnUnsentMessages(std::vector<client::OutgoingMessagePtr> messages) {
  // What the connection could not send goes back to its session; without a session the messages
  // are dropped.
  if (auto s = GetSession()) s->TakeUnsent(std::move(messages));
}

// --------------------------------------------------------------------------
// Hub creation.

Hub::Hub(asio::io_context& io, Context ctx, std::string version, Timeouts timeouts)
    : io_(io),
      roomCreation_(asio::make_strand(io)),
      ctx_(std::move(ctx)),
      version_(std::move(version)),
      timeouts_(timeouts),
      roomRequests_(io, 64) {}

Hub::~Hub() = default;

// Builds the parts in the order of their dependencies and returns the first error, in which case
// the half-built hub is destroyed. The callbacks given to the parts capture weakHub: the hub owns
// those parts, so a strong pointer in them would be a cycle that keeps it alive for good.
Result<std::shared_ptr<Hub>> Hub::Create(asio::io_context& io, Context ctx, const config::Config& config,
                                         std::shared_ptr<events::AsyncEvents> events,
                                         std::shared_ptr<etcd::Client> etcdClient,
                                         std::shared_ptr<http::Router> router, std::string version,
                                         Timeouts timeouts) {
  std::shared_ptr<Hub> hub(new Hub(io, ctx, std::move(version), timeouts));
  hub->tasks_ = async::TaskGroup::Create(ctx.LoggerPtr(), "hub");
  auto& logger = ctx.Logger();
  hub->events_ = std::move(events);
  hub->router_ = std::move(router);

  auto settings = HubSettings::Parse(config, &logger);
  if (!settings.ok()) return settings.error();
  auto codec = session::NewSessionIdCodec(settings->hashKey, settings->blockKey);
  if (!codec.ok()) return codec.error();
  hub->codec_ = std::move(*codec);
  // Both values are taken out before the settings are moved into settings_ two lines below.
  const int perHost = settings->connectionsPerHost;
  std::string geoUrl = settings->geoipUrl;
  hub->settings_.store(std::make_shared<const HubSettings>(std::move(*settings)));

  hub->etcd_ = etcdClient;
  auto backendClient = backend::BackendClient::Create(io.get_executor(), ctx, config,
                                                      perHost, hub->version_, std::move(etcdClient));
  if (!backendClient.ok()) return backendClient.error();
  hub->backend_ = std::move(*backendClient);
  hub->backend_->SetFeaturesFunc([] { return api::DefaultFeatures(); });
  std::weak_ptr<Hub> weakHub = hub;
  hub->hello_ = std::make_unique<HelloAuthenticator>(hub->backend_, [weakHub] {
    if (auto h = weakHub.lock()) return h->BackendContext();
    // The hub is gone: no request starts.
    auto done = Context::Background().WithCancel();
    done.Cancel();
    return done;
  });
  hub->messages_ = std::make_unique<MessageRouter>(
      hub->events_,
      [weakHub](const api::PublicSessionId& id) {
        auto h = weakHub.lock();
        return h ? h->GetClientSessionByPublicId(id) : nullptr;
      },
      [weakHub](std::string_view id) {
        auto h = weakHub.lock();
        return h && h->decodePublic(id) != nullptr;
      },
      ctx.LoggerPtr(), nullptr);
  // Stored before the media router exists. The router reads the settings through its callback, so
  // a later store in Reload reaches it without rebuilding it.
  hub->mediaSettings_.store(hub->mediaSettingsFrom(*hub->settings_.load()));
  hub->media_ = std::make_shared<MediaRouter>(MediaRouter::Deps{
      [weakHub] {
        auto h = weakHub.lock();
        return h ? h->Mcu() : nullptr;
      },
      [weakHub] {
        auto h = weakHub.lock();
        return h ? h->mediaSettings_.load() : std::make_shared<const MediaRouter::Settings>();
      },
      [weakHub](const api::PublicSessionId& id) {
        auto h = weakHub.lock();
        return h ? h->GetClientSessionByPublicId(id) : nullptr;
      },
      hub->events_, hub->tasks_, ctx.LoggerPtr(),
      [weakHub](Context ctx, std::string sessionId, std::string roomId,
                std::string backendUrl) -> asio::awaitable<bool> {
        auto h = weakHub.lock();
        if (!h) co_return false;
        auto op = h->IsSessionInCallElsewhere(std::move(ctx), std::move(sessionId), std::move(roomId),
                                              std::move(backendUrl));
        // Dropped before suspending, as in HubClient::OnMessageReceived: op was created from the
        // hub but does not own it.
        h.reset();
        co_return co_await std::move(op);
      }});
  // The message router is built first, so it gets the media router only now; this must happen
  // before messages arrive.
  hub->messages_->SetMediaRouter(hub->media_);

  // Several small caches instead of one: the hash of the id picks the cache. decodeCached,
  // forgetDecoded and processRegister use the same expression, and all of them must change
  // together or entries are no longer found.
  for (size_t i = 0; i < kDecodeCaches; ++i) {
    hub->decodeCaches_.push_back(
        std::make_unique<container::LruCache<std::shared_ptr<session::SessionIdData>>>(kDecodeCacheSize));
  }

  hub->roomSessions_ =
      std::make_shared<BuiltinRoomSessions>(hub->tasks_, [weakHub] { return ClusterRoomSessionPeers(weakHub); });
  hub->roomPing_ = RoomPing::New(io.get_executor(), hub->ctx_, NewRoomPingBackend(hub->backend_),
                                 hub->BackendTimeout());

  // GeoIP database and overrides.
  hub->geoipOverrides_ = std::make_shared<geoip::AtomicOverrides>();
  auto overrides = geoip::LoadOverrides(ctx, config, false);
  if (!overrides.ok()) return overrides.error();
  hub->geoipOverrides_->Store(std::move(*overrides));
  if (geoUrl.empty()) {
    LOGF(logger, "Not using GeoIP database");
  } else if (geoUrl.rfind("file://", 0) == 0) {
    std::string path = geoUrl.substr(7);
    LOGF(logger, "Using GeoIP database from %s", path.c_str());
    auto lookup = geoip::Lookup::NewLookupFromFile(ctx.LoggerPtr(), path);
    if (!lookup.ok()) return lookup.error();
    hub->geoip_ = *lookup;
  } else {
    LOGF(logger, "Downloading GeoIP database from %s", geoUrl.c_str());
    // The download callback is kept inside the lookup, which can still call it while the hub ends;
    // it holds the client weakly and reports an error once that is gone.
    std::weak_ptr<backend::BackendClient> client = hub->backend_;
    hub->geoip_ = geoip::Lookup::NewLookupFromUrl(
        ctx.LoggerPtr(), geoUrl,
        [client](Context fctx, std::string url, std::string ifModifiedSince) -> asio::awaitable<Result<geoip::HttpResponse>> {
          auto backendClient = client.lock();
          if (!backendClient) co_return Error("shutting down");
          backend::HttpClient http(backendClient->Pool()->Transport());
          backend::HttpRequest request;
          request.url = std::move(url);
          // A server that honours this header answers 304 without a body when the file has not
          // changed, so a refresh need not load the database again.
          if (!ifModifiedSince.empty()) request.headers.Set("If-Modified-Since", ifModifiedSince);
          auto op = http.Do(fctx, std::move(request));
          auto response = co_await std::move(op);
          if (!response.ok()) co_return response.error();
          geoip::HttpResponse out;
          out.status = response->status;
          out.statusLine = response->statusLine;
          out.lastModified = response->headers.Get("Last-Modified");
          out.body = std::move(response->body);
          co_return out;
        });
  }

  hub->throttler_ = async::NewMemoryThrottler(io.get_executor(), ctx);

  // Without a media server yet, this call still matters: it fills info_, infoInternal_ and
  // welcome_, which connections dereference unchecked. It must therefore come before the route is
  // registered below.
  hub->SetMcu(nullptr);

  std::weak_ptr<Hub> weak = hub;
  hub->router_->Handle("/parlix", [weak](http::Exchange& exchange) -> asio::awaitable<void> {
    if (auto h = weak.lock()) co_await h->serveWebSocket(exchange);
  });
  return hub;
}

// --------------------------------------------------------------------------
// Lifecycle.

asio::awaitable<void> Hub::Run() {
  using namespace asio::experimental::awaitable_operators;
  // Keeps the hub alive while this coroutine is suspended, since members are used again after each
  // wait.
  auto self = shared_from_this();
  roomPing_->Start(*tasks_);
  if (geoip_) {
    auto lookup = geoip_;
    Context ctx = ctx_.WithCancel();
    // Closing the hub cancels the refresh through this context, so the task need not hold the hub.
    closer_.Event().OnSet([ctx] { ctx.Cancel(); });
    // The state is passed as parameters, which are copied into the coroutine's frame. Captures
    // would be lost, because the lambda is a temporary that ends with this statement while the
    // coroutine runs on.
    tasks_->Spawn(io_.get_executor(), [](std::shared_ptr<geoip::Lookup> lookup, Context ctx) -> asio::awaitable<void> {
      co_await lookup->RunRefresh(ctx);
    }(lookup, ctx));
  }
  // Pings for the users in federated rooms, as rooms ping for theirs.
  tasks_->Spawn(io_.get_executor(), [](std::weak_ptr<Hub> weak, Context ctx,
                                       Clock::duration interval) -> asio::awaitable<void> {
    for (;;) {
      // The hub is locked only after the sleep, so a waiting ping task never keeps it alive; a
      // cancelled sleep ends the task.
      if (auto st = co_await async::Sleep(ctx, interval); !st) co_return;
      auto hub = weak.lock();
      if (!hub || hub->closer_.IsClosed()) co_return;
      auto op = hub->publishFederatedSessions();
      hub.reset();
      co_await std::move(op);
    }
  }(weak_from_this(), ctx_, timeouts_.federatedPings));
  asio::steady_timer timer(io_);
  // An absolute time, so that room requests do not postpone housekeeping. If the interval were 1 s
  // and a request arrived after 0.4 s, the timer would be armed again for the remaining 0.6 s.
  auto next = Clock::now() + timeouts_.housekeeping;
  while (!closer_.IsClosed()) {
    timer.expires_at(next);
    // The first operation to finish wins and the others are cancelled. The index tells them apart:
    // 0 is the timer, 1 a room request; closing is read from closer_ itself.
    auto result = co_await (timer.async_wait(asio::use_awaitable) ||
                            roomRequests_.async_receive(asio::use_awaitable) || closer_.Wait());
    if (closer_.IsClosed()) break;
    if (result.index() == 0) {
      housekeeping();
      next = Clock::now() + timeouts_.housekeeping;
    } else if (result.index() == 1) {
      auto [room, request] = std::get<1>(std::move(result));
      if (request->type == "delete") {
        // The room's tables belong to its loop: it closes there.
        auto members = co_await room->Call([](Room& r) { return r.Close(); });
        for (const auto& s : members) {
          if (auto cs = std::dynamic_pointer_cast<ClientSession>(s)) {
            // On the session's loop.
            cs->LeaveClosedRoom(room);
          } else if (auto vs = std::dynamic_pointer_cast<VirtualSession>(s)) {
            // A participant of an internal client ends with its room.
            vs->LeaveClosedRoom(room);
          } else {
            s->LeaveRoom(false);
          }
        }
        RemoveRoom(*room);
      } else {
        room->Apply(std::move(request));
      }
    }
  }
  if (geoip_) geoip_->Close();
  backend_->Close();
  roomPing_->Stop();
}

// The order takes the sources of work away step by step: closer_ ends the loop in Run, the tasks
// are stopped, and closing the channel makes a waiting async_send fail, which
// QueueBackendRoomRequest reports as an error.
void Hub::Stop() {
  closer_.Close();
  tasks_->Stop();
  // Room tasks waiting to queue a backend request learn that it failed.
  roomRequests_.close();
  throttler_->Close();
}

// Precondition: the loops have stopped, because sessions and connections are changed here directly
// and not on their own loops.
void Hub::Release() {
  auto contents = sessions_.TakeAll();
  rooms_.TakeAll();
  std::map<uint64_t, std::shared_ptr<VirtualSession>> virtualSessions;
  {
    // The map is swapped out under the lock and walked after it is released, so ReleaseAtExit runs
    // without internalMu_ held. The federation clients below are handled the same way and end with
    // the local map.
    MutexLock lock(internalMu_);
    virtualSessions.swap(virtualBySid_);
    virtualSessions_.clear();
    dialoutSessions_.clear();
  }
  std::map<const FederationClient*, std::shared_ptr<FederationClient>> federationClients;
  {
    MutexLock lock(federationMu_);
    federationClients.swap(federationClients_);
    federatedSessions_.clear();
  }
  for (auto& [sid, vs] : virtualSessions) vs->ReleaseAtExit();
  // A connection and its hub client, and a session and its hub client, hold
  // each other until the connection closes; with the loops stopped that
  // never happens, so the links are cut here.
  for (const auto& s : contents.sessions) {
    // A session hands back the client it still held; adding it to the list lets the loop below cut
    // its links too, even if the registry did not list it.
    if (auto c = s->ReleaseAtExit()) contents.clients.push_back(std::move(c));
  }
  for (const auto& c : contents.clients) {
    c->SetSession(nullptr);
    c->SetRemote(nullptr);
    if (c->Conn()) c->Conn()->SetHandler(nullptr);
  }
}

// Works on a copy of the settings that replaces the old one in a single store: a reader that
// loaded the earlier pointer keeps a consistent set. A part that fails to parse is logged or
// skipped and the rest still takes effect.
void Hub::Reload(const config::Config& config) {
  auto next = std::make_shared<HubSettings>(*settings_.load());
  if (auto proxies = HubSettings::ParseTrustedProxies(config); proxies.ok()) {
    next->trustedProxies = *proxies;
  } else {
    LOGF(ctx_.Logger(), "Error parsing trusted proxies from \"%s\": %s",
         config.GetStringOr("app", "trustedproxies", "").c_str(), proxies.error().c_str());
  }
  if (auto st = HubSettings::ParseCandidates(config, *next, nullptr); !st) LOGF(ctx_.Logger(), "%s", st.error().c_str());
  // Must precede the next line, which moves next away.
  mediaSettings_.store(mediaSettingsFrom(*next));
  settings_.store(std::move(next));
  if (auto mcu = Mcu()) mcu->Reload(config);
  // A failure here leaves the overrides in use as they are, unlike in Create, where it is an
  // error.
  if (auto overrides = geoip::LoadOverrides(ctx_, config, true); overrides.ok()) {
    geoipOverrides_->Store(std::move(*overrides));
  }
  backend_->Reload(config);
}

std::shared_ptr<const MediaRouter::Settings> Hub::mediaSettingsFrom(const HubSettings& settings) {
  auto media = std::make_shared<MediaRouter::Settings>();
  media->timeout = settings.mcuTimeout;
  media->allowSubscribeAny = settings.allowSubscribeAny;
  media->allowedCandidates = settings.allowedCandidates;
  media->blockedCandidates = settings.blockedCandidates;
  return media;
}

void Hub::SetMcu(std::shared_ptr<sfu::Sfu> mcu) {
  static const std::vector<std::string> kMediaFeatures = {"mcu", "simulcast", "update-sdp"};
  // The media features are removed first and added only with a media server, so none is listed
  // twice. From {"x", "mcu"} this makes {"x"} without one, and {"mcu", "simulcast", "update-sdp",
  // "x"} with one.
  auto withMedia = [&](std::vector<std::string> features) {
    std::erase_if(features, [](const std::string& f) {
      return std::find(kMediaFeatures.begin(), kMediaFeatures.end(), f) != kMediaFeatures.end();
    });
    if (mcu) features.insert(features.end(), kMediaFeatures.begin(), kMediaFeatures.end());
    std::sort(features.begin(), features.end());
    return features;
  };
  if (mcu) {
    LOGF(ctx_.Logger(), "Using a timeout of %s for MCU requests",
         FormatDuration(settings_.load()->mcuTimeout).c_str());
  }
  info_.store(std::make_shared<const api::WelcomeServerMessage>(
      api::NewWelcomeServerMessage(version_, withMedia(api::DefaultFeatures()))));
  infoInternal_.store(std::make_shared<const api::WelcomeServerMessage>(
      api::NewWelcomeServerMessage(version_, withMedia(api::DefaultFeaturesInternal()))));
  api::ServerMessage welcome;
  welcome.type = "welcome";
  welcome.welcome = api::NewWelcomeServerMessage(version_, withMedia(api::DefaultWelcomeFeatures()));
  // The welcome message is prepared once here and the same object is sent to each new connection.
  welcome_.store(client::OutgoingMessage::FromServerMessage(welcome));
  // Has to stay last: withMedia captures mcu by reference, and after the move it would see a null
  // pointer and announce no media features.
  mcu_.store(std::move(mcu));
}

void Hub::ProcessRemoteSendOffer(std::shared_ptr<ClientSession> recipient, const std::string& requestId,
                                 const std::string& senderId, api::MessageClientMessageData data) {
  media_->ProcessRemoteSendOffer(std::move(recipient), requestId, senderId, std::move(data));
}

void Hub::ScheduleShutdown() {
  // exchange makes repeated calls harmless: only the first goes on to the check below.
  if (shutdownScheduled_.exchange(true)) return;
  // When other than internal sessions remain, the event is not set here; removeSession sets it
  // once the last of them has gone.
  if (sessions_.OnlyInternalSessions()) shutdown_->Set();
}

std::string Hub::LookupCountry(std::string_view address) const {
  return geoip::LookupClientCountry(ctx_.Logger(), geoip_.get(), geoipOverrides_.get(), address);
}

std::map<std::string, int64_t> Hub::GetStats() const {
  std::map<std::string, int64_t> stats;
  stats["rooms"] = static_cast<int64_t>(rooms_.Size());
  size_t virtualSessions = 0;
  {
    // Virtual sessions are counted apart from sessions_ and under their own lock. The numbers are
    // read one after another, so they need not describe a single moment.
    MutexLock lock(internalMu_);
    virtualSessions = virtualBySid_.size();
  }
  stats["sessions"] = static_cast<int64_t>(sessions_.SessionCount() + virtualSessions);
  return stats;
}

// Each session counted with added true must be counted out once, or the gauge drifts. The total
// only grows. A null backend is counted under an empty label.
void Hub::countSession(const backend::BackendPtr& backend, std::string_view clientType, bool added) {
  const std::string id = backend ? backend->Id() : std::string();
  if (added) {
    Metrics().sessions->WithLabelValues({std::string_view(id), clientType})->Inc();
    Metrics().sessionsTotal->WithLabelValues({std::string_view(id), clientType})->Inc();
  } else {
    Metrics().sessions->WithLabelValues({std::string_view(id), clientType})->Dec();
  }
}

// Numbers are unique within this hub. When the sum wraps around to 0 the loop takes the next one,
// so 0 is never handed out.
uint64_t Hub::nextSid() {
  uint64_t sid;
  do {
    sid = sid_.fetch_add(1) + 1;
  } while (sid == 0);
  return sid;
}

// The timeout starts running with this call, so each request needs its own context; one that is
// kept for later has already used up part of its time.
Context Hub::BackendContext() const { return ctx_.WithTimeout(io_.get_executor(), BackendTimeout()); }

// --------------------------------------------------------------------------
// Session ids.

std::shared_ptr<session::SessionIdData> Hub::decodeCached(std::string_view id, bool isPublic) {
  if (id.empty()) return nullptr;
  std::string key(id);
  auto& cache = *decodeCaches_[Fnv1a(id) % kDecodeCaches];
  if (auto hit = cache.Get(key)) return *hit;
  auto decoded = isPublic ? codec_->DecodePublic(id) : codec_->DecodePrivate(id);
  // Failures are not cached: an id that does not decode is tried again each time.
  if (!decoded.ok()) return nullptr;
  // The record is copied before Put hands the decoded object back to the codec, because the cached
  // pointer stays in use after that.
  auto data = std::make_shared<session::SessionIdData>(**decoded);
  codec_->Put(std::move(*decoded));
  cache.Set(key, data);
  return data;
}

std::shared_ptr<session::SessionIdData> Hub::decodePrivate(std::string_view id) { return decodeCached(id, false); }
std::shared_ptr<session::SessionIdData> Hub::decodePublic(std::string_view id) { return decodeCached(id, true); }

void Hub::forgetDecoded(const std::string& id) {
  if (id.empty()) return;
  decodeCaches_[Fnv1a(id) % kDecodeCaches]->Remove(id);
}

std::shared_ptr<ClientSession> Hub::GetClientSessionByPublicId(const api::PublicSessionId& id) {
  auto data = decodePublic(id);
  if (!data) return nullptr;
  auto session = sessions_.Find(data->sid());
  // The sid alone is not enough. Sids are counted per hub, so an id made by another hub with the
  // same keys can decode to the sid of a session here; comparing the full id rules that out.
  if (!session || session->PublicId() != id) return nullptr;
  return session;
}

SessionPtr Hub::GetSessionByPublicId(const api::PublicSessionId& id) {
  auto data = decodePublic(id);
  if (!data) return nullptr;
  if (auto session = sessions_.Find(data->sid()); session && session->PublicId() == id) return session;
  // Only virtual sessions need this lock, and it is taken after the lookup among client sessions
  // has failed. The returned pointer is a copy, so the session outlives the lock.
  MutexLock lock(internalMu_);
  auto it = virtualBySid_.find(data->sid());
  if (it == virtualBySid_.end() || it->second->PublicId() != id) return nullptr;
  return it->second;
}

backend::BackendPtr Hub::GetBackend(std::string_view url) {
  // An empty URL means a client that names no backend; it gets the compat backend.
  if (url.empty()) return backend_->GetCompatBackend();
  return backend_->GetBackend(url);
}

// --------------------------------------------------------------------------
// Connections.

asio::awaitable<void> Hub::serveWebSocket(http::Exchange& exchange) {
  // One snapshot serves the whole request, even if Reload stores new settings while the upgrade is
  // awaited.
  auto settings = settings_.load();
  std::string addr = client::GetRealUserIP(exchange, settings->trustedProxies.get());
  std::string agent(exchange.request[boost::beast::http::field::user_agent]);
  std::string features;
  // Joins the names with a separator in front of all but the first: {"a", "b"} becomes "a, b".
  for (const auto& f : info_.load()->features) features += (features.empty() ? "" : ", ") + f;
  client::UpgradeOptions options;
  options.subprotocols = {"janus-events"};
  options.headers = {{"Server", "quillbank-parlix-signaling/" + version_}, {"X-Parlix-Signaling-Features", features}};
  auto upgraded = co_await client::AcceptWebSocket(exchange, options);
  if (!upgraded.ok()) {
    LOGF(ctx_.Logger(), "Could not upgrade request from %s: %s", addr.c_str(), upgraded.error().c_str());
    co_return;
  }
  if (upgraded->subprotocol == "janus-events") {
    // Janus reporting its own events: served until the connection ends.
    co_await sfu::janus::RunEventsHandler(ctx_, Mcu(), std::move(*upgraded), addr, agent);
    co_return;
  }
  client::ClientOptions connOptions;
  connOptions.tasks = tasks_;  // the connection's processing task ends with the hub
  auto conn = client::Client::Create(std::move(connOptions));
  auto hubClient = std::make_shared<HubClient>(weak_from_this(), conn, nextSid());
  conn->SetConn(ctx_, std::move(*upgraded), signaling::TrimSpace(addr).empty() ? "unknown remote address" : addr,
                signaling::TrimSpace(agent).empty() ? "unknown user agent" : agent, true, hubClient);
  // The client is registered and has its hello deadline before Start, so that a message or a close
  // following Start finds both in place.
  sessions_.Opened(hubClient);
  startExpectHello(hubClient);
  conn->Start();
  sendWelcome(hubClient);
}

void Hub::sendWelcome(const std::shared_ptr<HubClient>& client) { client->SendMessage(welcome_.load()); }

void Hub::startExpectHello(const std::shared_ptr<HubClient>& client) {
  // This check lets processHello call the function after success and failure alike: a client that
  // now has a session, or has gone, gets no new deadline.
  if (!client->IsConnected() || client->IsAuthenticated()) return;
  sessions_.ExpectHello(client, Clock::now() + timeouts_.hello);
}

void Hub::processClosed(const std::shared_ptr<HubClient>& client) {
  processUnregister(client);
  sessions_.Closed(client);
}

// Serves both a bye and a lost connection. The session is not ended here; it only gets an expiry
// time, and until that is reached processHelloResume can find it by its private id.
void Hub::processUnregister(const std::shared_ptr<HubClient>& client) {
  std::shared_ptr<ClientSession> session = client->GetSession();
  sessions_.Disconnected(client, session);
  if (session) {
    LOGF(ctx_.Logger(), "Unregister %s (private=%s)", session->PublicId().c_str(),
         session::Fingerprint(session->PrivateId()).c_str());
    // The session may live on another loop than this connection (after a
    // resume). There it lets go of the connection and, unless it has closed
    // or taken a newer connection meanwhile, starts to expire.
    // (Neither the hub nor the connection is kept alive by the hop: a hop
    // still pending when the loops end must not own another loop's objects.)
    session->Dispatch([weak = weak_from_this(), weakClient = std::weak_ptr<HubClient>(client)](ClientSession& s) {
      // A connection that is gone is no session's connection any more.
      auto conn = weakClient.lock();
      if (!conn || !s.ClearClient(conn.get())) return;
      if (auto hub = weak.lock()) {
        hub->sessions_.Expires(std::static_pointer_cast<ClientSession>(s.shared_from_this()),
                               Clock::now() + hub->timeouts_.sessionExpire);
      }
    });
  }
  client->Close();
}

bool Hub::removeSession(ClientSession& session) {
  // Removing the session from the tables below can drop the last other reference, and the session
  // is still used afterwards.
  auto self = session.shared_from_this();
  session.LeaveRoomAndNotify(true);
  forgetDecoded(session.PublicId());
  forgetDecoded(session.PrivateId());
  // False when this very session was not registered, for example because it never got as far as
  // sessions_.Add or was removed before. The gauge is then left alone.
  const bool removed = sessions_.Remove(session.Data().sid(), session);
  forgetFederatedSession(session);
  {
    MutexLock lock(internalMu_);
    // The pointer is compared as well as the sid, so that only the entry of this session is
    // erased.
    if (auto it = dialoutSessions_.find(session.Data().sid()); it != dialoutSessions_.end() && it->second.get() == &session) {
      dialoutSessions_.erase(it);
    }
  }
  if (removed) countSession(session.Backend(), session.ClientType(), false);
  // Asked after the removal, so the session that is going no longer counts as one that holds up
  // the shutdown.
  const bool signalShutdown = shutdownScheduled_.load() && sessions_.OnlyInternalSessions();
  // Posted, so the event is set from io_ and not in the middle of this removal. The capture holds
  // the event itself and does not need the hub.
  if (signalShutdown) asio::post(io_, [ev = shutdown_] { ev->Set(); });
  return removed;
}

void Hub::housekeeping() {
  // The registry hands over what is due in three groups, and the checks are repeated on the
  // session's loop because time passes until the dispatched function runs.
  auto due = sessions_.TakeDue(Clock::now());
  // Each session is closed on its own loop; one resumed or joined to a room
  // meanwhile stays.
  for (auto& s : due.expired) {
    s->Dispatch([logger = ctx_.LoggerPtr()](ClientSession& session) {
      if (session.IsClosed() || session.GetClient()) return;
      LOGF(*logger, "Closing expired session %s (private=%s)", session.PublicId().c_str(),
           session::Fingerprint(session.PrivateId()).c_str());
      session.Close();
    });
  }
  for (auto& s : due.anonymous) {
    s->Dispatch([](ClientSession& session) {
      if (session.IsClosed() || session.GetRoom()) return;
      if (auto c = session.GetClient()) c->SendByeResponseWithReason(nullptr, "room_join_timeout");
      session.Close();
    });
  }
  // These connections have no session, so there is no session loop to hop to and the bye is sent
  // from here.
  for (auto& c : due.helloTimeouts) c->SendByeResponseWithReason(nullptr, "hello_timeout");
}

// --------------------------------------------------------------------------
// Intake.

asio::awaitable<void> Hub::processMessage(std::shared_ptr<HubClient> client, pool::Buffer& data) {
  auto& logger = ctx_.Logger();
  api::ClientMessage message;
  auto session = client->GetSession();
  if (auto st = api::DecodeClientMessage(data, message); !st) {
    if (session) {
      LOGF(logger, "Error decoding message from client %s: %s", session->PublicId().c_str(), st.error().c_str());
    } else {
      LOGF(logger, "Error decoding message from %s: %s", client->RemoteAddr().c_str(), st.error().c_str());
    }
    // Nothing could be decoded, so there is no request id to answer with; the invalid message
    // below is answered with its id.
    client->SendError(api::NewError("invalid_format", "Invalid data format."));
    co_return;
  }
  if (auto st = message.CheckValid(); !st) {
    if (session) {
      LOGF(logger, "Invalid message %s from client %s: %s", LogText(message).c_str(), session->PublicId().c_str(),
           st.error().c_str());
    } else {
      LOGF(logger, "Invalid message %s from %s: %s", LogText(message).c_str(), client->RemoteAddr().c_str(),
           st.error().c_str());
    }
    // A specific signaling error is passed on as it is; any other kind of error becomes the
    // general "invalid_format".
    const api::Error* e = AsErrorType<api::Error>(st.error());
    client->SendMessage(ErrorMessage(&message, e ? *e : api::NewError("invalid_format", "Invalid data format.")));
    co_return;
  }
  // Counted only after decoding and checking, so refused messages do not appear in the numbers.
  Metrics().messages->WithLabelValues({message.type})->Inc();

  if (!session) {
    // Before a session exists hello is the only message handled, which is why the code below may
    // rely on a session.
    if (message.type != "hello") {
      client->SendMessage(ErrorMessage(&message, api::NewError("hello_expected", "Expected Hello request.")));
      co_return;
    }
    auto op = processHello(client, message);
    co_await std::move(op);
    co_return;
  }

  if (!async::RunningOn(session->Executor())) {
    // A resumed connection may live on another loop than its session: the
    // message is handled on the session's loop, and the connection's next
    // message waits until it has been.
    auto executor = session->Executor();
    auto op = async::SpawnAndWait(executor,
                                  processSessionMessageCopy(std::move(client), std::move(session), std::move(message)));
    co_await std::move(op);
    co_return;
  }
  auto op = processSessionMessage(std::move(client), std::move(session), message);
  co_await std::move(op);
}

// Takes the message by value, so that its own frame on the session's loop owns it, and lends it to
// processSessionMessage, which works on a reference.
asio::awaitable<void> Hub::processSessionMessageCopy(std::shared_ptr<HubClient> client,
                                                     std::shared_ptr<ClientSession> session, api::ClientMessage message) {
  auto op = processSessionMessage(std::move(client), std::move(session), message);
  co_await std::move(op);
}

asio::awaitable<void> Hub::processSessionMessage(std::shared_ptr<HubClient> client,
                                                 std::shared_ptr<ClientSession> session, api::ClientMessage& message) {
  // Everything below changes the session without locks, so the caller must have brought the
  // message to this loop first.
  ASSERT_OWNER(session->Executor());
  auto& logger = ctx_.Logger();
  // The three exceptions are handled on this server even in a federated room: a room message may
  // leave or change the room, and a bye ends the local session.
  if (message.type != "room" && message.type != "hello" && message.type != "bye") {
    // In a federated room everything else goes to the remote server.
    if (auto federation = session->GetFederationClient()) {
      if (auto st = federation->ProxyMessage(message); !st) {
        session->SendMessage(api::NewWrappedErrorServerMessage(message, st.error()));
      }
      co_return;
    }
  }
  if (message.type == "bye") {
    processByeMsg(client, message);
  } else if (message.type == "room") {
    auto op = processRoom(session, message);
    co_await std::move(op);
  } else if (message.type == "message") {
    if (Mcu()) {
      // With a media server the handling may suspend and is awaited, so the connection's next
      // message waits for it; without one the plain call finishes at once.
      co_await messages_->ProcessMessageWithMedia(session, message);
    } else {
      messages_->ProcessMessage(session, message);
    }
  } else if (message.type == "control") {
    messages_->ProcessControl(session, message);
  } else if (message.type == "transient") {
    processTransientMsg(session, message);
  } else if (message.type == "internal") {
    auto op = processInternalMsg(session, message);
    co_await std::move(op);
  } else if (message.type == "hello") {
    LOGF(logger, "Ignore hello %s for already authenticated connection %s", LogText(message).c_str(),
         session->PublicId().c_str());
  } else {
    LOGF(logger, "Ignore unknown message %s from %s", LogText(message).c_str(), session->PublicId().c_str());
  }
}

// --------------------------------------------------------------------------
// Hello.

asio::awaitable<void> Hub::processHello(std::shared_ptr<HubClient> client, api::ClientMessage& message) {
  auto& hello = *message.hello;
  // A resume id takes precedence over any auth data in the same hello. This branch returns before
  // HelloDone, so the deadline set earlier is not touched here.
  if (!hello.resume_id.empty()) {
    auto op = processHelloResume(client, message);
    co_await std::move(op);
    co_return;
  }
  // Ends the hello deadline while the backend is asked, so that a slow answer is not taken for a
  // silent client. The failing paths below start a new one, which lets the client try again.
  sessions_.HelloDone(client);
  const std::string type = hello.auth ? hello.auth->type : std::string();
  if (type == api::kHelloClientTypeInternal) {
    auto op = processHelloInternal(client, message);
    co_await std::move(op);
    startExpectHello(client);
    co_return;
  }
  // An empty type is accepted and treated as an ordinary client; processRegister fills in the
  // name.
  if (type != "" && type != api::kHelloClientTypeClient && type != api::kHelloClientTypeFederation) {
    startExpectHello(client);
    client->SendMessage(ErrorMessage(&message, api::NewError("invalid_client_type", "The client type is not supported.")));
    co_return;
  }
  auto authOp = hello_->Authenticate(message, ctx_.Logger());
  auto result = co_await std::move(authOp);
  if (!result.ok()) {
    client->SendMessage(ErrorMessage(&message, api::ToError(result.error())));
    startExpectHello(client);
    co_return;
  }
  auto registerOp = processRegister(client, message, std::move(result->first), std::move(result->second));
  co_await std::move(registerOp);
  startExpectHello(client);
}

// Turns an accepted hello into a registered session: ids, session object, limits, registry, and
// the answer at the very end. Until sessions_.Add nothing can find the session, so an early return
// only has to close it and, where it was counted against a limit, release that.
asio::awaitable<void> Hub::processRegister(std::shared_ptr<HubClient> client, api::ClientMessage& message,
                                           backend::BackendPtr backend, backend::BackendClientResponse response) {
  auto& logger = ctx_.Logger();
  // The connection may have closed while the authentication was awaited.
  if (!client->IsConnected()) co_return;
  if (response.type == "error" && response.error) {
    client->SendMessage(ErrorMessage(&message, *response.error));
    co_return;
  }
  if (response.type != "auth" || !response.auth) {
    client->SendMessage(ErrorMessage(&message, api::NewError("auth_failed", "The user could not be authenticated.")));
    co_return;
  }
  auto& hello = *message.hello;
  auto& auth = *response.auth;
  // One record with the sid, the creation time and the backend id is encoded twice, as the private
  // id used to resume and the public id that others see.
  session::SessionIdData data;
  data.set_sid(nextSid());
  data.set_created(std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count());
  data.set_backend_id(backend->Id());
  auto privateId = codec_->EncodePrivate(data);
  if (!privateId.ok()) {
    client->SendMessage(ErrorMessage(&message, api::ToError(privateId.error())));
    co_return;
  }
  auto publicId = codec_->EncodePublic(data);
  if (!publicId.ok()) {
    client->SendMessage(ErrorMessage(&message, api::ToError(publicId.error())));
    co_return;
  }
  std::string clientType = hello.auth->type.empty() ? std::string(api::kHelloClientTypeClient) : hello.auth->type;
  std::string country = client->Country();
  if (!auth.userId.empty()) {
    LOGF(logger, "Register user %s@%s from %s in %s (%s) %s (private=%s)", auth.userId.c_str(), backend->Id().c_str(),
         client->RemoteAddr().c_str(), country.c_str(), client->UserAgent().c_str(), publicId->c_str(),
         session::Fingerprint(*privateId).c_str());
  } else if (clientType == api::kHelloClientTypeClient) {
    LOGF(logger, "Register anonymous@%s from %s in %s (%s) %s (private=%s)", backend->Id().c_str(),
         client->RemoteAddr().c_str(), country.c_str(), client->UserAgent().c_str(), publicId->c_str(),
         session::Fingerprint(*privateId).c_str());
  } else {
    LOGF(logger, "Register %s@%s from %s in %s (%s) %s (private=%s)", clientType.c_str(), backend->Id().c_str(),
         client->RemoteAddr().c_str(), country.c_str(), client->UserAgent().c_str(), publicId->c_str(),
         session::Fingerprint(*privateId).c_str());
  }

  ClientSession::Params params;
  params.hub = weak_from_this();
  params.tasks = tasks_;
  params.events = events_;
  params.logger = ctx_.LoggerPtr();
  params.parent = ctx_;
  // The session lives on the loop of the connection that said hello.
  params.executor = client->Conn() && client->Conn()->Strand() ? client->Conn()->Strand() : io_.get_executor();
  params.privateId = *privateId;
  params.publicId = *publicId;
  params.data = data;
  params.backend = backend;
  // An internal client names the backend it acts for in its parameters.
  params.backendUrl = clientType == api::kHelloClientTypeInternal && hello.auth->internal_params
                          ? hello.auth->internal_params->backend
                          : hello.auth->url;
  params.clientType = clientType;
  params.features = hello.features;
  params.userId = auth.userId;
  params.userData = auth.user;
  params.mcuTimeout = settings_.load()->mcuTimeout;
  auto created = ClientSession::Create(std::move(params));
  if (!created.ok()) {
    client->SendMessage(ErrorMessage(&message, api::ToError(created.error())));
    co_return;
  }
  auto session = *created;
  // Enforces the limit of this server and counts the session in the same step.
  if (auto st = backend->AddSession(session->AsBackendSession()); !st) {
    LOGF(logger, "Error adding session %s to backend %s: %s", session->PublicId().c_str(), backend->Id().c_str(),
         st.error().c_str());
    session->Close();
    client->SendMessage(ErrorMessage(&message, api::ToError(st.error())));
    co_return;
  }
  // The cluster is asked only after the local limit was passed, and only when the backend has a
  // limit and there are other servers.
  if (backend->Limit() > 0 && HasClusterPeers()) {
    auto limitOp = clusterSessionLimitExceeded(backend, hello.auth->url);
    if (co_await std::move(limitOp)) {
      // The session was already counted by AddSession above, so that has to be undone before it is
      // closed.
      backend->RemoveSession(session->AsBackendSession());
      LOGF(logger, "Error adding session %s to backend %s: %s", session->PublicId().c_str(), backend->Id().c_str(),
           std::string(backend::kSessionLimitExceededCode).c_str());
      session->Close();
      client->SendMessage(ErrorMessage(&message, api::NewError(std::string(backend::kSessionLimitExceededCode),
                                                               std::string(backend::kSessionLimitExceededMessage))));
      co_return;
    }
  }
  // Checked again because the question to the cluster may have suspended; a session without a
  // connection is not registered.
  if (!client->IsConnected()) {
    session->Close();
    co_return;
  }
  session->SetClient(client);
  std::optional<Clock::time_point> joinDeadline;
  // A session without a user must join a room in time, or housekeeping closes it with
  // "room_join_timeout". processRoom sets the deadline again when such a session leaves its room;
  // internal clients are exempt.
  if (auth.userId.empty() && clientType != api::kHelloClientTypeInternal) {
    joinDeadline = Clock::now() + timeouts_.anonymousJoin;
  }
  sessions_.Add(data.sid(), session, client, joinDeadline);
  // Kept in a separate table so that internal clients able to dial out can be found directly;
  // removeSession takes the entry out again.
  if (clientType == api::kHelloClientTypeInternal && api::HasFeature(hello.features, "start-dialout")) {
    MutexLock lock(internalMu_);
    dialoutSessions_[data.sid()] = session;
  }
  // These values stand for addresses without a usable country and would only clutter the
  // statistics by country.
  if (!country.empty() && country != "no-country" && country != "loopback" && country != "unknown-country") {
    Metrics().countries->WithLabelValues({country})->Inc();
  }
  countSession(backend, clientType, true);
  // Both ids decode to the same record: one copy serves both entries.
  auto decoded = std::make_shared<session::SessionIdData>(data);
  decodeCaches_[Fnv1a(*publicId) % kDecodeCaches]->Set(*publicId, decoded);
  decodeCaches_[Fnv1a(*privateId) % kDecodeCaches]->Set(*privateId, std::move(decoded));
  // Comes last: as soon as the client reads its ids it may use them, and by then the registry and
  // the caches must know them.
  sendHelloResponse(client, message, *session);
}

// Used for new and resumed sessions alike. The client gets the public id as session_id and the
// private one as resume_id, and the version it asked with is echoed.
void Hub::sendHelloResponse(const std::shared_ptr<HubClient>& client, const api::ClientMessage& message,
                            const ClientSession& session) {
  api::ServerMessage response;
  response.id = message.id;
  response.type = "hello";
  auto& hello = response.hello.emplace();
  hello.version = message.hello->version;
  hello.session_id = session.PublicId();
  hello.resume_id = session.PrivateId();
  hello.user_id = session.AuthUserId();
  hello.server = session.IsInternal() ? *infoInternal_.load() : *info_.load();
  client->SendMessage(response);
}

asio::awaitable<void> Hub::processHelloResume(std::shared_ptr<HubClient> client, api::ClientMessage& message) {
  auto& logger = ctx_.Logger();
  // Checked before the id is looked at, so a blocked address learns nothing about whether it
  // exists.
  auto check = throttler_->CheckBruteforce(ctx_, client->RemoteAddr(), "HelloResume");
  if (!check.status.ok()) {
    if (check.status.error().Is(async::kErrBruteforceDetected)) {
      client->SendMessage(ErrorMessage(&message, api::NewError("too_many_requests", "Too many requests.")));
    } else {
      LOGF(logger, "Error checking for bruteforce: %s", check.status.error().c_str());
      client->SendMessage(ErrorMessage(&message, api::ToError(check.status.error())));
    }
    co_return;
  }
  const std::string resumeId = message.hello->resume_id;
  auto data = decodePrivate(resumeId);
  if (!data) {
    Metrics().resumeFailed->Inc();
    if (co_await resumeRemote(client, message)) co_return;
    // Reached when neither this hub nor resumeRemote could use the id. The throttle step, if the
    // check supplied one, is awaited before the answer goes out.
    if (check.throttle) {
      auto op = check.throttle(ctx_);
      co_await std::move(op);
    }
    client->SendMessage(ErrorMessage(&message, api::NewError("no_such_session", "The session to resume does not exist.")));
    co_return;
  }
  std::shared_ptr<ClientSession> session = sessions_.Find(data->sid());
  // As with public ids, an equal sid does not prove that it is the same session; the full private
  // id must match.
  if (session && session->PrivateId() != resumeId) session.reset();
  if (!session) {
    Metrics().resumeFailed->Inc();
    if (co_await resumeRemote(client, message)) co_return;
    client->SendMessage(ErrorMessage(&message, api::NewError("no_such_session", "The session to resume does not exist.")));
    co_return;
  }
  if (!client->IsConnected()) co_return;
  // The session takes the connection on its own loop; the connection's next
  // message waits until it has (it needs the session).
  const uint64_t sid = data->sid();
  // (The hub is this coroutine's own: the hop holds no reference of it.)
  auto resume = [self = this, client, session, sid, &message] {
    auto& logger = self->ctx_.Logger();
    if (!client->IsConnected()) return;
    if (session->IsClosed()) {
      // It expired or ended on its loop meanwhile.
      Metrics().resumeFailed->Inc();
      client->SendMessage(
          ErrorMessage(&message, api::NewError("no_such_session", "The session to resume does not exist.")));
      return;
    }
    // SetClient returns the connection that was attached until now. It gets a bye with the reason
    // "session_resumed", so that its client does not take the end for a network failure and resume
    // in turn.
    auto previous = session->SetClient(client);
    if (previous) {
      LOGF(logger, "Closing previous client from %s for session %s", previous->RemoteAddr().c_str(),
           session->PublicId().c_str());
      previous->SendByeResponseWithReason(nullptr, "session_resumed");
    }
    self->sessions_.Resumed(sid, session, client);
    LOGF(logger, "Resume session from %s in %s (%s) %s (private=%s)", client->RemoteAddr().c_str(),
         client->Country().c_str(), client->UserAgent().c_str(), session->PublicId().c_str(),
         session::Fingerprint(session->PrivateId()).c_str());
    Metrics().resumeTotal->WithLabelValues({session->Backend() ? session->Backend()->Id() : "", session->ClientType()})->Inc();
    self->sendHelloResponse(client, message, *session);
    // Comes after the hello response, so the client knows its session before anything this call
    // sends.
    session->NotifySessionResumed(client);
  };
  // When both already share a loop the function runs directly, without a hop. Otherwise it is
  // passed as a parameter, so that the spawned coroutine's frame holds it.
  if (async::RunningOn(session->Executor())) {
    resume();
    co_return;
  }
  auto op = async::SpawnAndWait(session->Executor(), [](decltype(resume) resume) -> asio::awaitable<void> {
    resume();
    co_return;
  }(std::move(resume)));
  co_await std::move(op);
}

void Hub::processByeMsg(const std::shared_ptr<HubClient>& client, const api::ClientMessage& message) {
  // Read first, since processUnregister parts the two.
  auto session = client->GetSession();
  api::ServerMessage bye;
  bye.id = message.id;
  bye.type = "bye";
  bye.bye.emplace();
  // The answer must go out before processUnregister closes the connection.
  client->SendMessage(bye);
  processUnregister(client);
  // After a bye the session ends at once instead of waiting for its expiry, so it cannot be
  // resumed.
  if (session) session->Close();
}

// --------------------------------------------------------------------------
// Rooms.

std::shared_ptr<Room> Hub::GetRoomForBackend(const std::string& roomId, const backend::BackendPtr& backend) {
  return rooms_.Get(roomId, backend);
}

std::vector<std::shared_ptr<Room>> Hub::Rooms() const { return rooms_.All(); }

asio::awaitable<Result<std::shared_ptr<Room>>> Hub::getOrCreateRoom(std::string roomId, api::RawJson properties,
                                                                    backend::BackendPtr backend) {
  // A room is created on the loop that owns it, so that two creations of
  // one room never overlap.
  const std::string key = RoomRegistry::Key(roomId, backend);
  // If roomLoop_ is set it picks the loop from the key of room and backend; otherwise all rooms
  // are created on one strand. Either way creations of the same room run one after another,
  // provided roomLoop_ gives the same loop for the same key.
  asio::any_io_executor home = roomLoop_ ? roomLoop_(key) : roomCreation_;
  auto self = shared_from_this();
  // (co_spawn needs a result type that can be made empty.)
  auto result = co_await async::SpawnAndWait(
      home,
      [](std::shared_ptr<Hub> self, asio::any_io_executor home, std::string roomId, api::RawJson properties,
         backend::BackendPtr backend) -> asio::awaitable<std::optional<Result<std::shared_ptr<Room>>>> {
        bool created = false;
        auto room = self->rooms_.GetOrCreate(
            roomId, backend,
            [&] {
              return Room::NewRoom(home, self->ctx_, roomId, properties, self, self->events_, backend);
            },
            &created);
        // created is true only for the call that made the room, so several sessions joining
        // together raise the gauge once. RemoveRoom lowers it again.
        if (room.ok() && created) Metrics().rooms->WithLabelValues({backend ? backend->Id() : ""})->Inc();
        co_return room;
      }(self, home, roomId, properties, backend));
  if (!result) co_return Error("the room could not be created");
  co_return std::move(*result);
}

void Hub::RemoveRoom(Room& room) {
  // Remove tells whether this room was still registered; a second call for the same room changes
  // neither the gauge nor the pings.
  if (rooms_.Remove(room)) {
    Metrics().rooms->WithLabelValues({room.Backend() ? room.Backend()->Id() : ""})->Dec();
    roomPing_->DeleteRoom(room.Id());
  }
}

asio::awaitable<Status> Hub::QueueBackendRoomRequest(std::shared_ptr<Room> room,
                                                     std::shared_ptr<BackendServerRoomRequest> request) {
  // Copies the pointers on purpose: when the channel is full, room and request are still needed
  // for the async_send below, which may move them. The channel holds 64 requests, so the 65th
  // waits.
  if (roomRequests_.try_send(error_code(), RoomRequest{room, request})) co_return Ok();
  // Full: the room's task waits for the hub's loop to take one.
  auto [ec] = co_await roomRequests_.async_send(error_code(), RoomRequest{std::move(room), std::move(request)},
                                                asio::as_tuple(asio::use_awaitable));
  // The error shows that the channel was closed by Stop while the request was waiting.
  if (ec) {
    Metrics().roomRequestsRefused->Inc();
    co_return Error("the hub is stopping");
  }
  co_return Ok();
}

// A null message makes an unrequested message without id, and a null room gives an empty body,
// which tells the client that it is in no room.
void Hub::sendRoom(const std::shared_ptr<ClientSession>& session, const api::ClientMessage* message,
                   const std::shared_ptr<Room>& room) {
  api::ServerMessage response;
  if (message) response.id = message->id;
  response.type = "room";
  auto& body = response.room.emplace();
  if (room) {
    body.room_id = room->Id();
    body.properties = room->Properties();
    if (auto b = room->Backend()) {
      uint64_t stream = b->MaxStreamBitrate().Bits();
      uint64_t screen = b->MaxScreenBitrate().Bits();
      // Limits are sent only if at least one is set, and then both: with a stream limit of 1000000
      // and no screen limit the client gets 1000000 and 0.
      if (stream || screen) {
        body.bandwidth.emplace();
        body.bandwidth->max_stream_bitrate = api::Bandwidth(stream);
        body.bandwidth->max_screen_bitrate = api::Bandwidth(screen);
      }
    }
  }
  session->SendMessage(response);
}

asio::awaitable<void> Hub::processRoom(std::shared_ptr<ClientSession> session, api::ClientMessage& message) {
  auto& logger = ctx_.Logger();
  auto& request = *message.room;
  // An empty room id is the request to leave. It is answered only when LeaveRoomAndNotify reports
  // that something was left.
  if (request.room_id.empty()) {
    // A federated room is left on the remote server, which answers.
    if (processFederatedLeave(session, message)) co_return;
    if (session->LeaveRoomAndNotify(true)) {
      // An anonymous session outside a room is again under the deadline it had after its hello.
      if (session->AuthUserId().empty() && !session->IsInternal()) {
        sessions_.MustJoin(session, Clock::now() + timeouts_.anonymousJoin);
      }
      sendRoom(session, &message, nullptr);
    }
    co_return;
  }
  if (request.federation) {
    auto op = processFederatedRoom(session, message);
    co_await std::move(op);
    co_return;
  }
  std::string roomSessionId = request.session_id;
  if (roomSessionId.empty()) {
    LOGF(logger, "User did not send a room session id, assuming session %s", session->PublicId().c_str());
    // The public id stands in for the missing room session id; processJoinRoom repeats the same
    // choice, and the two must agree.
    roomSessionId = session->PublicId();
  }
  auto joined = GetRoomForBackend(request.room_id, session->Backend());
  // Asked on the room's loop, which owns its members.
  if (joined && !co_await joined->Contains(session)) joined.reset();
  // Already a member: only the room session id is updated. The backend is not asked again, and the
  // error carries the room and its properties so that the client can continue as after a join.
  if (auto room = std::move(joined)) {
    if (auto st = session->UpdateRoomSessionId(roomSessionId); !st) {
      LOGF(logger, "Error updating room session id for session %s: %s", session->PublicId().c_str(),
           st.error().c_str());
    }
    api::RoomErrorDetails details;
    details.room.emplace();
    details.room->room_id = room->Id();
    details.room->properties = room->Properties();
    session->SendMessage(ErrorMessage(&message, api::NewErrorDetail("already_joined", "Already joined this room.",
                                                                   details)));
    co_return;
  }

  backend::BackendClientResponse response;
  // Taken before the backend is asked, so the join time does not depend on how long the answer
  // takes.
  int64_t joinTime = NowNanos();
  // Internal clients need no permission from the backend, so an accepting answer without
  // properties or permissions is made up here.
  if (session->IsInternal()) {
    response.type = "room";
    response.room.emplace();
    response.room->version = "1.0";
    response.room->roomId = request.room_id;
  } else {
    auto backendRequest = backend::NewBackendClientRoomRequest(request.room_id, session->UserId(), roomSessionId);
    auto op = backend_->PerformJSONRequest(BackendContext(), SignalingUrl(session->BackendUrl()), backendRequest,
                                           response);
    Status st = co_await std::move(op);
    if (!st) {
      session->SendMessage(ErrorMessage(&message, api::ToError(st.error())));
      co_return;
    }
    // Only a room session id sent by the client can belong to an older connection of the same
    // participant, and that one is ended only after the backend has accepted the join. The search
    // gets one second, so it cannot hold up the join for long.
    if (!request.session_id.empty() && response.type == "room") {
      auto disconnectOp = disconnectByRoomSessionId(ctx_.WithTimeout(io_.get_executor(), std::chrono::seconds(1)),
                                                    request.session_id, session->Backend(), session->PublicId());
      co_await std::move(disconnectOp);
    }
  }
  auto joinOp = processJoinRoom(session, message, std::move(response), joinTime);
  co_await std::move(joinOp);
}

asio::awaitable<void> Hub::disconnectByRoomSessionId(Context ctx, std::string roomSessionId,
                                                     backend::BackendPtr backend, api::PublicSessionId requester) {
  auto& logger = ctx_.Logger();
  auto lookupOp = roomSessions_->LookupSessionId(ctx, roomSessionId, "room_session_reconnected");
  auto id = co_await std::move(lookupOp);
  // A failed lookup is only logged and the join goes on; the older session is then left as it is.
  if (!id.ok()) {
    LOGF(logger, "Could not get session id for room session %s: %s", roomSessionId.c_str(), id.error().c_str());
    co_return;
  }
  // An unknown id, or the requester itself on a repeated join, needs no action.
  if (id->empty() || *id == requester) co_return;
  if (auto local = GetClientSessionByPublicId(*id)) {
    LOGF(logger, "Closing session %s because same room session %s connected", local->PublicId().c_str(),
         roomSessionId.c_str());
    disconnectSessionByRoomSessionId(local, "room_session_reconnected");
    co_return;
  }
  events::AsyncMessage msg;
  msg.type = "message";
  auto& bye = msg.message.emplace();
  bye.type = "bye";
  bye.bye.emplace().reason = "room_session_reconnected";
  // The session is not on this server, so the bye is published as an event for it, addressed with
  // the backend it belongs to.
  events::BackendRef ref{backend ? std::string_view(backend->Id()) : std::string_view(), backend && !backend->IsCompat()};
  if (auto st = events_->PublishSessionMessage(*id, ref, msg); !st) {
    LOGF(logger, "Could not send reconnect bye to session %s: %s", id->c_str(), st.error().c_str());
  }
}

void Hub::disconnectSessionByRoomSessionId(const std::shared_ptr<ClientSession>& session, const std::string& reason) {
  session->Dispatch([reason](ClientSession& s) {
    s.LeaveRoomAndNotify(false);
    // The reason is sent while the session still has its connection, so this has to come before
    // Close.
    if (auto c = s.GetClient()) c->SendByeResponseWithReason(nullptr, reason);
    s.Close();
  });
}

asio::awaitable<void> Hub::processJoinRoom(std::shared_ptr<ClientSession> session, api::ClientMessage& message,
                                           backend::BackendClientResponse response, int64_t joinTime) {
  if (response.type == "error" && response.error) {
    session->SendMessage(ErrorMessage(&message, *response.error));
    co_return;
  }
  if (response.type != "room" || !response.room) {
    session->SendMessage(ErrorMessage(&message, api::NewError("room_join_failed", "Could not join the room.")));
    co_return;
  }
  auto& request = *message.room;
  std::string roomSessionId = request.session_id.empty() ? session->PublicId() : request.session_id;
  // The earlier room is left only now that the backend has accepted; a refused join returns above
  // and leaves the session where it was.
  session->LeaveRoomAndNotify(true);
  if (session->GetFederationClient()) {
    // A local room ends the federated one.
    forgetFederatedSession(*session);
    session->SetFederationClient(nullptr);
  }
  // Subscribed before the room is looked up, so events published while the join is under way are
  // not missed.
  if (auto st = session->SubscribeRoomEvents(request.room_id, roomSessionId); !st) {
    session->SendMessage(ErrorMessage(&message, api::ToError(st.error())));
    // The previous room has been left already, so after the error the client is told that it is in
    // no room.
    sendRoom(session, nullptr, nullptr);
    co_return;
  }
  std::shared_ptr<Room> room;
  // A room can close between being looked up and being joined; up to three rounds look it up or
  // create it anew.
  for (int attempt = 0; attempt < 3 && !room; ++attempt) {
    auto roomOp = getOrCreateRoom(request.room_id, response.room->properties, session->Backend());
    auto r = co_await std::move(roomOp);
    if (!r.ok()) {
      session->SendMessage(ErrorMessage(&message, api::ToError(r.error())));
      session->LeaveRoomAndNotify(false);
      sendRoom(session, nullptr, nullptr);
      co_return;
    }
    room = *r;
    sessions_.Joined(session);
    // The session knows its room before Join makes it a member, so whatever the room sends on
    // joining finds it set.
    session->SetRoom(room, joinTime);
    // Without permissions in the answer the session keeps the ones it has, which is different from
    // an empty list.
    if (response.room->permissions) session->SetPermissions(*response.room->permissions);
    // Sent in the first round only, so the request gets one answer, and ahead of Join, so that it
    // precedes the events of the join.
    if (attempt == 0) sendRoom(session, &message, room);
    if (!co_await room->Join(session, response.room->session)) {
      // The room closed meanwhile: take a new one.
      room.reset();
    }
  }
}

// --------------------------------------------------------------------------
// Messages.

void Hub::processTransientMsg(const std::shared_ptr<ClientSession>& session, api::ClientMessage& message) {
  auto room = session->GetRoom();
  if (!room) {
    session->SendMessage(ErrorMessage(&message, api::NewError("not_in_room", "No room joined yet.")));
    return;
  }
  auto& msg = *message.transient;
  // Internal clients pass this check and the one below; other sessions need the permission for
  // transient data.
  if (!session->IsInternal() && !session->HasPermission(kPermissionTransientData)) {
    session->SendMessage(ErrorMessage(&message, api::NewError("not_allowed", "Not allowed to update transient data.")));
    return;
  }
  // Keys starting with "sd:" belong to one session: a session with the public id "abc" may write
  // "sd:abc" but not "sd:xyz". A key such as "k" is open to all who have the permission.
  if (!session->IsInternal() && msg.key.rfind("sd:", 0) == 0 && msg.key != "sd:" + session->PublicId()) {
    session->SendMessage(
        ErrorMessage(&message, api::NewError("not_allowed", "Not allowed to update this transient data entry.")));
    return;
  }
  Status st;
  if (msg.type == "set") {
    boost::json::value value;
    // A "set" without a value hands JSON null to the room.
    if (!msg.value.empty()) {
      boost::system::error_code ec;
      value = boost::json::parse(msg.value.view(), ec);
    }
    // ttl is in nanoseconds, so 5000000000 means five seconds. Zero or a negative number selects
    // the variant without an expiry.
    st = msg.ttl > 0 ? room->SetTransientDataTTL(msg.key, value, std::chrono::nanoseconds(msg.ttl))
                     : room->SetTransientData(msg.key, value);
  } else if (msg.type == "remove") {
    st = room->RemoveTransientData(msg.key);
  } else {
    session->SendMessage(ErrorMessage(&message, api::NewError("ignored", "Unsupported message type.")));
    return;
  }
  // Only failures are answered here; after success this function sends the client nothing itself.
  if (!st) session->SendMessage(ErrorMessage(&message, api::ToError(st.error())));
}

}  // namespace signaling::server
