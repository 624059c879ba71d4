/*
 * Answers the HTTP requests of the signaling server: room notifications from backends, TURN
 * credentials, and status, metrics and profiling pages. A room notification passes body checks,
 * the brute-force check and checksum validation before it is decoded; it is then handled by type
 * and usually ends as messages on the hub's event bus, for a room, for users or for single
 * sessions. Backends name sessions by room session id, so types that carry such ids have them
 * replaced by public session ids first, within a time limit. Dialout differs: it asks a connected
 * client session directly and waits for its answer. Create fills in the settings before Start
 * installs handlers, which hold the server weakly and answer 503 once it is gone.
 */
#include "async/blocking_pool.h"
#include "server/backend_server.h"

#include "async/fan_out.h"
#include "async/wait.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "backend/checksum.h"
#include "client/real_ip.h"
#include "internal/event.h"
#include "internal/jwt.h"
#include "internal/strings.h"
#include "log/log.h"
#include "metrics/registry.h"
#include "server/hub.h"
#include "server/room_sessions.h"
#include "session/random.h"

namespace signaling::server {

namespace asio = boost::asio;
namespace json = boost::json;
namespace bhttp = boost::beast::http;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
// Header in which a backend names its URL. roomHandler selects the backend by it, and startDialout
// hands it on to the client when it fits the backend.
constexpr std::string_view kHeaderBackendUrl = "Parlix-Signaling-Backend";
constexpr std::string_view kBruteforceAction = "BackendRoomAuth";

// Uses the system clock because the value is stored as Unix time in a request that is published to
// other receivers.
int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A null backend yields a default reference; otherwise the second field is true when the backend
// is not the compat one.
events::BackendRef RefOf(const backend::BackendPtr& backend) {
  if (!backend) return {};
  return events::BackendRef{backend->Id(), !backend->IsCompat()};
}

// Appends v with two spaces per nesting level, calling itself with level + 1 for children. The
// text before the value is already written by the caller, so the indentation here covers the inner
// lines and the closing bracket. For {"a":[1]} at level 0, "a" is indented by 2 spaces, the 1 by
// 4, the "]" by 2 and the "}" by 0.
void IndentValue(std::string& out, const json::value& v, int level) {
  auto newline = [&](int l) {
    out.push_back('\n');
    out.append(static_cast<size_t>(l) * 2, ' ');
  };
  if (v.is_object()) {
    const auto& o = v.get_object();
    // Empty objects, like empty arrays below, stay on one line instead of being opened and closed
    // on two.
    if (o.empty()) {
      out.append("{}");
      return;
    }
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : o) {
      if (!first) out.push_back(',');
      first = false;
      newline(level + 1);
      api::AppendEscapedString(out, key);
      out.append(": ");
      IndentValue(out, value, level + 1);
    }
    newline(level);
    out.push_back('}');
  } else if (v.is_array()) {
    const auto& a = v.get_array();
    if (a.empty()) {
      out.append("[]");
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& value : a) {
      if (!first) out.push_back(',');
      first = false;
      newline(level + 1);
      IndentValue(out, value, level + 1);
    }
    newline(level);
    out.push_back(']');
  } else if (v.is_string()) {
    api::AppendEscapedString(out, v.get_string());
  } else {
    // Numbers, booleans and null are left for this branch; they have no inner layout, so the
    // library's text is used as it is.
    out.append(json::serialize(v));
  }
}

std::string EntryText(const api::StringMap& entry) { return json::serialize(entry); }

}  // namespace

// ---------------------------------------------------------------------------
// TURN credentials.

void WriteJson(api::JsonWriter& w, const TurnCredentials& v) {
  w.BeginObject();
  w.Key("username");
  w.String(v.username);
  w.Key("password");
  w.String(v.password);
  w.Key("ttl");
  w.Int(v.ttl);
  w.Key("uris");
  api::WriteJson(w, v.uris);
  w.EndObject();
}

// Builds time-limited credentials without storing anything: the name carries the expiry time and
// the password is the Base64 form of an HMAC-SHA1 over that name, keyed with the secret. A TURN
// server that has the same secret can recompute the password and read the expiry from the name.
TurnCredentials NewTurnCredentials(std::string_view secret, std::string user, std::chrono::system_clock::time_point now,
                                   std::chrono::seconds validity, std::vector<std::string> uris) {
  // Without a user name a random one is used, so that anonymous callers still get distinct
  // credentials.
  if (user.empty()) user = session::RandomString(32);
  // Expiry in Unix seconds: a now of 1700000000 and a validity of 3600 s give 1700003600, so user
  // "alice" becomes "1700003600:alice".
  int64_t expires = std::chrono::duration_cast<std::chrono::seconds>((now + validity).time_since_epoch()).count();
  TurnCredentials c;
  c.username = std::to_string(expires) + ":" + user;
  // The buffer fits the largest digest OpenSSL supports; SHA-1 fills 20 bytes of it, and macLen
  // limits the encoding below to those.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(c.username.data()), c.username.size(), mac, &macLen);
  c.password = jwt::Base64Encode(std::string_view(reinterpret_cast<const char*>(mac), macLen));
  c.ttl = validity.count();
  c.uris = std::move(uris);
  return c;
}

// Returns the text unchanged when it does not parse, so a caller gets its input back rather than
// an error.
std::string IndentJson(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return std::string(text);
  std::string out;
  IndentValue(out, v, 0);
  return out;
}

// ---------------------------------------------------------------------------
// Set-up.

struct BackendServer::Outcome {
  // Result of a room request on its way from processRoomRequest to roomHandler. The defaults make
  // a plain Outcome{} a success with an empty JSON object, which is also the answer when there was
  // nothing left to send.
  http::HttpStatus status = http::HttpStatus::ok;
  std::string body = "{}";
  // False marks a plain text body, as used for the error replies that are not dialout errors; true
  // sends the body with the JSON content type.
  bool json = true;
};

// executor_ is read from the member hub_ because the parameter has been moved from by then. This
// needs hub_ to be declared before executor_, since members are initialised in declaration order,
// and the hub must not be null.
BackendServer::BackendServer(Context ctx, std::shared_ptr<Hub> hub, std::string version)
    : ctx_(std::move(ctx)), hub_(std::move(hub)), executor_(hub_->Io().get_executor()), version_(std::move(version)) {}

BackendServer::~BackendServer() { Stop(); }

// Builds a server from the configuration, or returns an error when TURN servers lack a key or
// secret or when the stats address list does not parse. On such an error the half-built server is
// destroyed on return, so Stop has to cope with members that are not set yet.
Result<std::shared_ptr<BackendServer>> BackendServer::Create(Context ctx, const config::Config& config,
                                                             std::shared_ptr<Hub> hub, std::string version) {
  std::shared_ptr<BackendServer> s(new BackendServer(ctx, std::move(hub), std::move(version)));
  auto& logger = ctx.Logger();

  // A failed read of the key or the secret counts as empty here; whether that matters is decided
  // below, once the server list is known.
  auto apikey = config::GetStringOptionWithEnv(config, "turn", "apikey");
  s->turnApiKey_ = apikey.ok() ? *apikey : std::string();
  auto secret = config::GetStringOptionWithEnv(config, "turn", "secret");
  s->turnSecret_ = secret.ok() ? *secret : std::string();
  // Entries are trimmed and blank ones dropped, so "a, ,b" gives the two servers "a" and "b".
  for (const auto& entry : SplitEntries(config.GetStringOr("turn", "servers", ""), ",")) {
    std::string server(TrimSpace(entry));
    if (!server.empty()) s->turnServers_.push_back(std::move(server));
  }
  // Key and secret are required as soon as one server is configured. Without servers both may stay
  // empty, and turnHandler then refuses requests.
  if (!s->turnServers_.empty()) {
    if (s->turnApiKey_.empty()) return Error("need a TURN API key if TURN servers are configured");
    if (s->turnSecret_.empty()) return Error("need a shared TURN secret if TURN servers are configured");
    LOGF(logger, "Using configured TURN API key");
    LOGF(logger, "Using configured shared TURN secret");
    for (const auto& server : s->turnServers_) LOGF(logger, "Adding \"%s\" as TURN server", server.c_str());
  }

  std::string allowed = config.GetStringOr("stats", "allowed_ips", "");
  // A blank setting does not mean that nobody has access: the default address list takes its
  // place.
  if (TrimSpace(allowed).empty()) {
    auto list = container::DefaultAllowedIPs();
    LOGF(logger, "No IPs configured for the stats endpoint, only allowing access from %s", list.String().c_str());
    s->statsAllowedIps_.store(std::make_shared<const container::IPList>(std::move(list)));
  } else {
    auto list = container::ParseIPList(allowed);
    if (!list.ok()) return list.error();
    LOGF(logger, "Only allowing access to the stats endpoint from %s", allowed.c_str());
    s->statsAllowedIps_.store(std::make_shared<const container::IPList>(std::move(*list)));
  }
  // Read once here and used by Start to decide on the profiling routes; Reload does not change it.
  s->debug_ = config.GetBoolOr("app", "debug", false);
  // Zero or a negative number leaves dialoutTimeout_ at the value it already has, so it cannot
  // turn the timeout off.
  if (int64_t seconds = config.GetIntOr("clients", "dialouttimeout", kDialoutTimeout.count()); seconds > 0) {
    s->dialoutTimeout_ = std::chrono::seconds(seconds);
  }
  // Joins the names with ", " and no leading separator: features "a" and "b" give "a, b". The
  // string goes into a header of the responses.
  for (const auto& f : api::DefaultFeatures()) s->features_ += (s->features_.empty() ? "" : ", ") + f;
  std::string welcome;
  api::JsonWriter w(welcome);
  w.BeginObject();
  w.Key("quillbank-parlix-signaling");
  w.String("Welcome");
  w.Key("version");
  w.String(s->version_);
  w.EndObject();
  // The welcome reply depends on the version alone, so it is rendered once and welcomeHandler
  // sends the stored text.
  s->welcome_ = welcome + "\n";
  // Made last, after the error returns above, so a server that fails to be set up has no throttler
  // to close.
  s->throttler_ = async::NewMemoryThrottler(s->executor_, s->ctx_);
  return s;
}

void BackendServer::Stop() {
  // The throttler is null when Create gave up early and the destructor calls this.
  if (throttler_) throttler_->Close();
}

// Applies a changed stats address list to the running server; the TURN settings, the debug flag
// and the dialout timeout keep their values from Create. A list that does not parse is logged and
// the previous one stays in force, whereas Create fails on it.
void BackendServer::Reload(const config::Config& config) {
  auto& logger = ctx_.Logger();
  std::string allowed = config.GetStringOr("stats", "allowed_ips", "");
  if (TrimSpace(allowed).empty()) {
    auto list = container::DefaultAllowedIPs();
    LOGF(logger, "No IPs configured for the stats endpoint, only allowing access from %s", list.String().c_str());
    statsAllowedIps_.store(std::make_shared<const container::IPList>(std::move(list)));
  } else if (auto list = container::ParseIPList(allowed); list.ok()) {
    LOGF(logger, "Only allowing access to the stats endpoint from %s", allowed.c_str());
    // The new list replaces the old one as a whole, so a request that has already loaded the old
    // list finishes its check on that one.
    statsAllowedIps_.store(std::make_shared<const container::IPList>(std::move(*list)));
  } else {
    LOGF(logger, "Error parsing allowed stats ips from \"%s\": %s", allowed.c_str(), list.error().c_str());
  }
}

// Installs the handlers on the router. The server must already be owned by a shared_ptr, as Create
// provides, because shared_from_this throws otherwise.
Status BackendServer::Start(http::Router& router) {
  // The router outlives this server and the hub holds the router: the
  // handlers must not keep the server alive.
  std::weak_ptr<BackendServer> weak = shared_from_this();
  // Turns a member function into a route handler. The weak pointer is locked per request, and the
  // resulting self lives in the coroutine's frame, so the server stays alive until that request is
  // finished even if the handler suspends.
  auto wrap = [weak](asio::awaitable<void> (BackendServer::*fn)(http::Exchange&)) {
    return [weak, fn](http::Exchange& exchange) -> asio::awaitable<void> {
      auto self = weak.lock();
      if (!self) {
        exchange.Reply(http::HttpStatus::service_unavailable, "Server is shutting down\n");
        co_return;
      }
      self->setCommonHeaders(exchange.response);
      co_await ((*self).*fn)(exchange);
      // Reply may have replaced the header fields: set them again.
      self->setCommonHeaders(exchange.response);
    };
  };
  router.Handle("/api/v1/welcome", wrap(&BackendServer::welcomeHandler), {http::Verb::get});
  // The size limit is handed to the router as well, and roomHandler compares the body with the
  // same constant.
  router.Handle("/api/v1/room/{roomid}", wrap(&BackendServer::roomHandler), {http::Verb::post},
                kMaxBackendRequestBodySize);
  router.Handle("/api/v1/stats", wrap(&BackendServer::statsHandler), {http::Verb::get});
  router.Handle("/api/v1/serverinfo", wrap(&BackendServer::serverInfoHandler), {http::Verb::get});
  router.Handle("/metrics", wrap(&BackendServer::metricsHandler), {http::Verb::get});
  router.Handle("/turn/credentials", wrap(&BackendServer::turnHandler), {http::Verb::get});
  // The profiling routes exist in debug mode alone, and debugHandler still applies the stats
  // address check to them.
  if (debug_) {
    LOGF(ctx_.Logger(), "Installing debug handlers in \"/debug/pprof\"");
    router.Handle("/debug/pprof", wrap(&BackendServer::debugHandler));
    // Covers the paths below the directory, such as "/debug/pprof/heap"; the exact path without
    // the slash is the route above and is answered with a redirect.
    router.HandlePrefix("/debug/pprof/", wrap(&BackendServer::debugHandler));
  }
  return Ok();
}

void BackendServer::setCommonHeaders(http::Response& response) const {
  // set replaces an existing field of the same name, so calling this before and after a handler
  // leaves no duplicates.
  response.set(bhttp::field::server, "quillbank-parlix-signaling/" + version_);
  response.set("X-Parlix-Signaling-Features", features_);
}

// Works out the client's address with the hub's trusted proxies and looks it up in the current
// list. Access is denied when no list is stored. The local variable trusted keeps the proxy list
// alive while the raw pointer to it is in use.
bool BackendServer::allowStatsAccess(const http::Exchange& exchange) const {
  auto trusted = hub_->TrustedProxies();
  std::string ip = client::GetRealUserIP(exchange, trusted.get());
  auto allowed = statsAllowedIps_.load();
  return allowed && allowed->Contains(std::string_view(ip));
}

namespace {

void ReplyJson(http::Exchange& exchange, http::HttpStatus status, std::string body) {
  exchange.Reply(status, std::move(body), kJsonContentType);
  // Has to follow Reply, which may replace the header fields. The header tells browsers to keep to
  // the declared content type.
  exchange.response.set("X-Content-Type-Options", "nosniff");
}

}  // namespace

// ---------------------------------------------------------------------------
// Simple endpoints.

asio::awaitable<void> BackendServer::welcomeHandler(http::Exchange& exchange) {
  exchange.Reply(http::HttpStatus::ok, welcome_, kJsonContentType);
  co_return;
}

asio::awaitable<void> BackendServer::statsHandler(http::Exchange& exchange) {
  if (!allowStatsAccess(exchange)) {
    exchange.Reply(http::HttpStatus::forbidden, "Authentication check failed");
    co_return;
  }
  json::object stats;
  for (const auto& [key, value] : hub_->GetStats()) stats[key] = value;
  // The "mcu" key appears only when the hub has one, so readers must accept its absence.
  if (auto mcu = hub_->Mcu()) stats["mcu"] = mcu->GetStats();
  // IndentJson takes text, hence the object is serialized first and parsed again there.
  ReplyJson(exchange, http::HttpStatus::ok, IndentJson(json::serialize(stats)));
}

// Writes the sections one by one and leaves out those whose component is absent or has nothing to
// report, so a missing key means exactly that. Access is limited by the same address check as the
// stats.
asio::awaitable<void> BackendServer::serverInfoHandler(http::Exchange& exchange) {
  if (!allowStatsAccess(exchange)) {
    exchange.Reply(http::HttpStatus::forbidden, "Authentication check failed");
    co_return;
  }
  std::string info;
  api::JsonWriter w(info);
  w.BeginObject();
  w.Key("version");
  w.String(version_);
  w.Key("features");
  // Taken from the hub, unlike the features header, which holds the default list built in Create.
  api::WriteJson(w, hub_->Features());
  if (auto mcu = hub_->Mcu()) {
    w.Key("sfu");
    // Raw inserts text that is already JSON; String would quote and escape it.
    w.Raw(json::serialize(mcu->GetServerInfoSfu()));
  }
  if (auto dialout = hub_->GetServerInfoDialout(); !dialout.empty()) {
    w.Key("dialout");
    w.BeginArray();
    for (const auto& d : dialout) {
      w.BeginObject();
      w.Key("sessionid");
      w.String(d.sessionId);
      w.Key("connected");
      w.Bool(d.connected);
      // Empty details of a dialout session are omitted rather than sent as empty strings; the
      // session id and the connected flag are written for each session.
      if (!d.address.empty()) {
        w.Key("address");
        w.String(d.address);
      }
      if (!d.userAgent.empty()) {
        w.Key("useragent");
        w.String(d.userAgent);
      }
      if (!d.version.empty()) {
        w.Key("version");
        w.String(d.version);
      }
      if (!d.features.empty()) {
        w.Key("features");
        api::WriteJson(w, d.features);
      }
      w.EndObject();
    }
    w.EndArray();
  }
  if (const auto& events = hub_->Events()) {
    nats::ServerInfo bus = events->GetServerInfoNats();
    // An event bus without URLs gets no "nats" section.
    if (!bus.urls.empty()) {
      w.Key("nats");
      nats::WriteJson(w, bus);
    }
  }
  if (auto grpcInfo = hub_->GetServerInfoGrpc(); !grpcInfo.empty()) {
    w.Key("grpc");
    w.Raw(json::serialize(json::value_from(grpcInfo)));
  }
  // Both conditions are needed: the client may be null, and it may exist without being configured.
  if (const auto& etcd = hub_->EtcdClient(); etcd && etcd->IsConfigured()) {
    if (auto etcdInfo = etcd->GetServerInfoEtcd()) {
      w.Key("etcd");
      w.Raw(json::serialize(json::value_from(*etcdInfo)));
    }
  }
  w.EndObject();
  ReplyJson(exchange, http::HttpStatus::ok, IndentJson(info));
}

asio::awaitable<void> BackendServer::metricsHandler(http::Exchange& exchange) {
  if (!allowStatsAccess(exchange)) {
    exchange.Reply(http::HttpStatus::forbidden, "Authentication check failed");
    co_return;
  }
  exchange.Reply(http::HttpStatus::ok, metrics::DefaultRegistry().Exposition(), metrics::kContentType);
}

// Checks the query parameters, then the API key, then whether there are servers, and answers with
// fresh credentials. The last check follows the key, so a caller without the right key does not
// learn that no servers are configured.
asio::awaitable<void> BackendServer::turnHandler(http::Exchange& exchange) {
  // If the target does not parse, the parameters stay empty and the request ends in the 400 reply
  // below.
  auto target = boost::urls::parse_origin_form(exchange.request.target());
  std::string service, username, key, api;
  if (target) {
    for (auto param : target->params()) {
      // The first non-empty value of a repeated parameter wins: "key=&key=a&key=b" gives "a".
      if (param.key == "service" && service.empty()) service = param.value;
      if (param.key == "username" && username.empty()) username = param.value;
      if (param.key == "key" && key.empty()) key = param.value;
      if (param.key == "api" && api.empty()) api = param.value;
    }
  }
  // "api" is accepted as another name for "key" and used when "key" is missing or empty.
  if (key.empty()) key = api;
  if (service != "turn" || key.empty()) {
    exchange.Reply(http::HttpStatus::bad_request, "Invalid service and/or key sent.\n");
    co_return;
  }
  // An unset API key turns each request away, whatever the comparison gives.
  if (!backend::ConstantTimeEqual(key, turnApiKey_) || turnApiKey_.empty()) {
    exchange.Reply(http::HttpStatus::forbidden, "Not allowed to access this service.\n");
    co_return;
  }
  if (turnServers_.empty()) {
    exchange.Reply(http::HttpStatus::not_found, "No TURN servers available.\n");
    co_return;
  }
  // An empty username is fine here, since NewTurnCredentials then makes one up.
  auto credentials =
      NewTurnCredentials(turnSecret_, username, std::chrono::system_clock::now(), turnValid_, turnServers_);
  exchange.Reply(http::HttpStatus::ok, api::ToJson(credentials) + "\n", kJsonContentType);
}

// ---------------------------------------------------------------------------
// Profiling.

asio::awaitable<void> BackendServer::debugHandler(http::Exchange& exchange) {
  if (!allowStatsAccess(exchange)) {
    exchange.Reply(http::HttpStatus::forbidden, "Authentication check failed");
    co_return;
  }
  std::string_view target = exchange.request.target();
  // Without a "?" find returns npos, and substr then yields the whole target.
  std::string_view path = target.substr(0, target.find('?'));
  // The index page uses relative links, which resolve below the directory only if its URL ends in
  // a slash; hence the redirect.
  if (path == "/debug/pprof") {
    exchange.response.result(http::HttpStatus::temporary_redirect);
    exchange.response.set(bhttp::field::location, "/debug/pprof/");
    exchange.response.body().clear();
    // This reply is assembled by hand for its Location field, so the payload headers have to be
    // brought in line with the emptied body.
    exchange.response.prepare_payload();
    co_return;
  }
  // The routes lead here with either the exact path handled above or one that starts with this
  // prefix, so the position is within the string; substr would throw beyond its end.
  // "/debug/pprof/heap?x=1" gives "heap".
  std::string name(path.substr(std::string_view("/debug/pprof/").size()));
  if (name.empty()) {
    exchange.Reply(http::HttpStatus::ok,
                   "<html><head><title>/debug/pprof/</title></head><body>\n"
                   "<p>Profiles (gperftools formats, read with google-pprof):</p>\n"
                   "<ul>\n"
                   "<li><a href=\"cmdline\">cmdline</a>: the command line of the program</li>\n"
                   "<li><a href=\"heap\">heap</a>: sampled live heap allocations</li>\n"
                   "<li><a href=\"profile?seconds=30\">profile</a>: CPU profile over \"seconds\" "
                   "(default 30)</li>\n"
                   "<li><a href=\"symbol\">symbol</a>: symbol lookup</li>\n"
                   "</ul>\n</body></html>\n",
                   "text/html; charset=utf-8");
    co_return;
  }
  if (name == "cmdline") {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Linux separates the arguments in this file with NUL bytes; as newlines they show one
    // argument per line.
    std::replace(cmdline.begin(), cmdline.end(), '\0', '\n');
    exchange.Reply(http::HttpStatus::ok, cmdline);
    co_return;
  }
  if (name == "symbol") {
    // Symbols are resolved by the reader from the binary itself.
    exchange.Reply(http::HttpStatus::ok, "num_symbols: 0\n");
    co_return;
  }
  if (name == "heap") {
    // The profiling hooks are optional, and an unset one is reported like an unknown profile.
    if (!profiles_.heapProfile) {
      exchange.Reply(http::HttpStatus::not_found, "Unknown profile\n");
      co_return;
    }
    auto profile = profiles_.heapProfile();
    if (!profile.ok()) {
      exchange.Reply(http::HttpStatus::internal_server_error,
                     log::Sprintf("Could not get heap profile: %s\n", profile.error().c_str()));
      co_return;
    }
    exchange.Reply(http::HttpStatus::ok, std::move(*profile), "application/octet-stream");
    co_return;
  }
  if (name == "profile") {
    // Both hooks are required, because a profile that was started must also be stopped.
    if (!profiles_.startCpu || !profiles_.stopCpu) {
      exchange.Reply(http::HttpStatus::not_found, "Unknown profile\n");
      co_return;
    }
    int64_t seconds = 30;
    if (auto target = boost::urls::parse_origin_form(exchange.request.target())) {
      for (auto param : target->params()) {
        if (param.key == "seconds") {
          try {
            // stoll throws on text without a leading number and on overflow. That gives 0, which
            // becomes the default of 30 below, as do zero and negative numbers. Of repeated
            // parameters the last one counts.
            seconds = std::stoll(param.value);
          } catch (...) {
            seconds = 0;
          }
        }
      }
    }
    if (seconds <= 0) seconds = 30;
    // mkstemp creates a file with a unique name and writes that name over the X characters, so the
    // template must be a writable array. The descriptor is closed again because startCpu takes a
    // path.
    char tmpl[] = "/tmp/signaling-cpu-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd < 0) {
      exchange.Reply(http::HttpStatus::internal_server_error, "Could not enable CPU profiling: no temporary file\n");
      co_return;
    }
    ::close(fd);
    std::string file = tmpl;
    if (Status s = profiles_.startCpu(file); !s.ok()) {
      ::unlink(file.c_str());
      exchange.Reply(http::HttpStatus::internal_server_error,
                     log::Sprintf("Could not enable CPU profiling: %s\n", s.error().c_str()));
      co_return;
    }
    asio::steady_timer timer(executor_);
    timer.expires_after(std::chrono::seconds(seconds));
    boost::system::error_code ec;
    // Waits until the time is up or the server's context ends, whichever comes first, so a
    // shutdown does not have to sit out the full profile. The error code keeps the timer from
    // throwing when it is cancelled.
    co_await (timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)) || ctx_.Wait());
    // Profiling has to end before the file is read, or the data could be incomplete.
    profiles_.stopCpu();
    // Reading a file blocks, so it runs on the blocking pool instead of the coroutine's executor.
    // The lambda holds its own copy of the path and removes the file after reading it.
    auto data = co_await async::BlockingPool::Default().Run([file] {
      std::ifstream in(file, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      ::unlink(file.c_str());
      return bytes;
    });
    // A failed job may not have reached its own unlink, so the file is removed here as well.
    if (!data.ok()) {
      ::unlink(file.c_str());
      exchange.Reply(http::HttpStatus::internal_server_error,
                     log::Sprintf("Could not read CPU profile: %s\n", data.error().c_str()));
      co_return;
    }
    exchange.Reply(http::HttpStatus::ok, std::move(*data), "application/octet-stream");
    co_return;
  }
  exchange.Reply(http::HttpStatus::not_found, "Unknown profile\n");
}

// ---------------------------------------------------------------------------
// Room requests.

asio::awaitable<void> BackendServer::roomHandler(http::Exchange& exchange) {
  // The steps below go from cheap to costly: form of the request, brute-force state, choice of
  // backend and signature, and only then decoding and processing. Each failed step replies and
  // ends the request.
  auto& logger = ctx_.Logger();
  auto& request = exchange.request;
  // Body checks.
  if (!request.has_content_length()) {
    exchange.Reply(http::HttpStatus::length_required, "Length required");
    co_return;
  }
  if (request.body().size() > kMaxBackendRequestBodySize) {
    exchange.Reply(http::HttpStatus::payload_too_large, "Request entity too large");
    co_return;
  }
  std::string contentType(request[bhttp::field::content_type]);
  // A prefix test, so that parameters such as "; charset=utf-8" are accepted.
  if (!contentType.starts_with("application/json")) {
    LOGF(logger, "Received unsupported content-type: %s", contentType.c_str());
    exchange.Reply(http::HttpStatus::bad_request, "Unsupported Content-Type");
    co_return;
  }
  // The checksum cannot be validated unless both headers are there. The reply is the same as for a
  // wrong checksum, so it does not tell the two cases apart.
  if (request[backend::kHeaderBackendSignalingRandom].empty() ||
      request[backend::kHeaderBackendSignalingChecksum].empty()) {
    exchange.Reply(http::HttpStatus::forbidden, "Authentication check failed");
    co_return;
  }
  const std::string& body = request.body();

  // Throttle, backend and signature.
  Context ctx = ctx_.WithCancel();
  auto trusted = hub_->TrustedProxies();
  std::string ip = client::GetRealUserIP(exchange, trusted.get());
  // The result carries a status and possibly a throttle function; the latter is called further
  // down if the signature turns out wrong.
  auto check = throttler_->CheckBruteforce(ctx, ip, kBruteforceAction);
  if (!check.status.ok()) {
    if (check.status.error().Is(async::kErrBruteforceDetected)) {
      exchange.Reply(http::HttpStatus::too_many_requests, "Too many requests");
    } else {
      LOGF(logger, "Error checking for bruteforce: %s", check.status.error().c_str());
      exchange.Reply(http::HttpStatus::internal_server_error, "Could not check for bruteforce");
    }
    co_return;
  }
  auto& backends = *hub_->BackendClient();
  backend::BackendPtr backend;
  std::string backendHeader(request[kHeaderBackendUrl]);
  // The backend is chosen in three ways: by the URL in the header, else the compat backend, else
  // by trying the secrets of the configured backends in turn. An unknown URL leaves it null and
  // does not fall back to the other two.
  if (!backendHeader.empty()) {
    backend = backends.GetBackend(std::string_view(backendHeader));
  } else if (auto compat = backends.GetCompatBackend()) {
    backend = compat;
  } else {
    auto all = backends.GetBackends();
    // Sorting by id makes the outcome repeatable: if two backends share a secret, the one with the
    // lower id is taken each time.
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a->Id() < b->Id(); });
    for (const auto& b : all) {
      if (backend::ValidateBackendChecksum(request, body, b->Secret())) {
        backend = b;
        break;
      }
    }
  }
  // Both an unknown backend and a wrong checksum end here with the same reply. The throttle, if
  // given, is awaited before that reply goes out.
  if (!backend || !backend::ValidateBackendChecksum(request, body, backend->Secret())) {
    if (check.throttle) {
      auto awaitOp1 = check.throttle(ctx);
      co_await std::move(awaitOp1);
    }
    exchange.Reply(http::HttpStatus::forbidden, "Authentication check failed");
    co_return;
  }

  auto req = std::make_shared<BackendServerRoomRequest>();
  // Decoding comes after the signature check, so a body is parsed only once it matches a backend's
  // secret.
  if (auto st = api::DecodeJson(std::string_view(body), *req); !st.ok()) {
    LOGF(logger, "Error decoding body %s: %s", body.c_str(), st.error().c_str());
    exchange.Reply(http::HttpStatus::bad_request, "Could not read body");
    co_return;
  }
  // Set after decoding, so that it replaces any value the body itself contained.
  req->received = NowNanos();
  std::string roomId(exchange.Var("roomid"));

  auto awaitOp2 = processRoomRequest(ctx, exchange, roomId, backend, req);
  Outcome outcome = co_await std::move(awaitOp2);
  if (outcome.json) {
    ReplyJson(exchange, outcome.status, std::move(outcome.body));
  } else {
    exchange.Reply(outcome.status, std::move(outcome.body));
  }
}

// Wraps the whole request as JSON in a message for the room's subject. The request is encoded as
// it stands at the call, so processRoomRequest must have replaced the session ids by then.
Status BackendServer::publishToRoom(const std::string& roomId, const backend::BackendPtr& backend,
                                    const BackendServerRoomRequest& request) {
  events::AsyncMessage message;
  message.type = "room";
  message.room = api::RawJson(api::ToJson(request));
  return hub_->Events()->PublishBackendRoomMessage(roomId, RefOf(backend), message);
}

// Publishes the message once per entry in userIds that is not in exclude; a repeated user id is
// sent to again. A failure for one user is logged under the name in what and does not stop the
// rest. The backend must not be null, since the log line reads its id.
void BackendServer::sendToUsers(const std::vector<std::string>& userIds, const std::vector<std::string>& exclude,
                                const backend::BackendPtr& backend, const api::ServerMessage& message,
                                const char* what) {
  // The set holds views into exclude, which stays alive and unchanged for the duration of the
  // call.
  std::set<std::string_view> skip(exclude.begin(), exclude.end());
  for (const auto& userId : userIds) {
    if (skip.contains(userId)) continue;
    events::AsyncMessage am;
    am.type = "message";
    am.message = message;
    if (auto st = hub_->Events()->PublishUserMessage(userId, RefOf(backend), am); !st.ok()) {
      LOGF(ctx_.Logger(), "Could not publish room %s for user %s in backend %s: %s", what, userId.c_str(),
           backend->Id().c_str(), st.error().c_str());
    }
  }
}

namespace {

// Common start of the room list events; the caller adds the payload member that goes with the
// type.
api::ServerMessage RoomListEvent(std::string type) {
  api::ServerMessage m;
  m.type = "event";
  m.event.emplace();
  m.event->target = "roomlist";
  m.event->type = std::move(type);
  return m;
}

// Serves two requests that differ in the reason: "disinvited" for users removed from a room and
// "deleted" for a room that is gone.
api::ServerMessage DisinviteEvent(const std::string& roomId, std::string reason) {
  auto m = RoomListEvent("disinvite");
  m.event->disinvite.emplace();
  m.event->disinvite->room_id = roomId;
  m.event->disinvite->reason = std::move(reason);
  return m;
}

}  // namespace

// Tells users that a room changed, leaving out those who already got a more specific event. With
// invited users [a] and all users [a, b], a gets the invite and b the update.
void BackendServer::sendRoomUpdate(const std::string& roomId, const backend::BackendPtr& backend,
                                   const std::vector<std::string>& userIds, const std::vector<std::string>& exclude,
                                   const api::RawJson& properties) {
  auto m = RoomListEvent("update");
  m.event->update.emplace();
  m.event->update->room_id = roomId;
  m.event->update->properties = properties;
  sendToUsers(userIds, exclude, backend, m, "update");
}

// Has three outcomes: the public session id, an empty string when the id is "0" or not known, and
// an error when the lookup itself failed. Callers therefore have to test for an empty string as
// well as for an error.
asio::awaitable<Result<std::string>> BackendServer::lookupByRoomSessionId(Context ctx, std::string roomSessionId) {
  if (roomSessionId == "0") {
    LOGF(ctx_.Logger(), "Trying to lookup empty room session id: %s", roomSessionId.c_str());
    co_return std::string();
  }
  // Sessions of this server are answered without a suspension.
  Result<std::string> local = hub_->RoomSessions().GetSessionId(roomSessionId);
  if (local.ok()) {
    std::string id = *local;
    co_return id;
  }
  auto awaitOp3 = hub_->RoomSessions().LookupSessionId(ctx, roomSessionId, "");
  Result<std::string> result = co_await std::move(awaitOp3);
  if (!result.ok()) {
    // The unknown-id error is recognised by its kind or by its text alone, so it is also caught
    // when it arrives as a bare message.
    if (result.error().Is(kErrKindUnknownRoomSessionId) || result.error().Text() == kErrUnknownRoomSessionId) {
      co_return std::string();
    }
    Error error = result.error();
    co_return error;
  }
  std::string id = *result;
  co_return id;
}

// lookupSessions resolves distinct room session ids in parallel; the
// result maps each one that was found to its public session id.
asio::awaitable<Result<std::map<std::string, std::string>>> BackendServer::lookupSessions(
    Context ctx, std::vector<std::string> roomSessionIds) {
  // unique removes neighbouring duplicates only, hence the sort: [b, a, b] becomes [a, b] and each
  // id is looked up once. The caller's order is lost, which matters for "switchto".
  std::sort(roomSessionIds.begin(), roomSessionIds.end());
  roomSessionIds.erase(std::unique(roomSessionIds.begin(), roomSessionIds.end()), roomSessionIds.end());
  // Collects the results of lookups that may finish at the same time; mu guards found. It is held
  // by shared_ptr so that each lookup keeps it alive.
  struct Shared {
    std::mutex mu;
    std::map<std::string, std::string> found;
  };
  auto shared = std::make_shared<Shared>();
  auto ids = std::make_shared<std::vector<std::string>>(std::move(roomSessionIds));
  auto self = shared_from_this();
  // The work items are positions into the shared id list, so the reference to an id stays valid
  // while a lookup is suspended.
  std::vector<size_t> indices(ids->size());
  for (size_t i = 0; i < indices.size(); ++i) indices[i] = i;
  auto parallel = async::FanOut(executor_, std::move(indices), [self, ctx, ids, shared](size_t i) -> asio::awaitable<void> {
    const std::string& id = (*ids)[i];
    auto awaitOp4 = self->lookupByRoomSessionId(ctx, id);
    auto r = co_await std::move(awaitOp4);
    // One failed lookup does not fail the whole: it is logged, and its id is missing from the
    // result just like an unknown one.
    if (!r.ok()) {
      LOGF(self->ctx_.Logger(), "Could not lookup by room session %s: %s", id.c_str(), r.error().c_str());
      co_return;
    }
    if (r->empty()) co_return;
    std::string sessionId = *r;
    // Locked after the lookup has been awaited, so the mutex is not held across a suspension.
    std::lock_guard lock(shared->mu);
    shared->found[id] = std::move(sessionId);
  });
  co_await std::move(parallel);
  // Read without the lock, which relies on FanOut finishing after its last lookup.
  co_return shared->found;
}

// Replaces the room session ids in both lists by public session ids and drops the entries for
// which there is none. If "x" resolves to "S1" and "y" is unknown, entries with "x", "0" and "y"
// shrink to one entry with "S1". The lists are changed in place across a suspension, so the caller
// must keep them alive.
asio::awaitable<void> BackendServer::fixupUserSessions(Context ctx, std::vector<api::StringMap>& changed,
                                                       std::vector<api::StringMap>& users) {
  auto& logger = ctx_.Logger();
  std::vector<std::string> wanted;
  auto collect = [&](std::vector<api::StringMap>& list) {
    for (auto& entry : list) {
      auto it = entry.find("sessionId");
      // An entry without a usable id loses its "sessionId" key, which marks it for removal in
      // apply. After this pass, each remaining "sessionId" is a string, so apply can read it
      // without checking.
      if (it == entry.end() || !it->value().is_string()) {
        LOGF(logger, "User %s has invalid room session id, ignoring", EntryText(entry).c_str());
        entry.erase("sessionId");
        continue;
      }
      std::string id(it->value().get_string());
      if (id == "0") {
        LOGF(logger, "User %s is not in the meeting, ignoring", EntryText(entry).c_str());
        entry.erase("sessionId");
        continue;
      }
      wanted.push_back(std::move(id));
    }
  };
  // Ids of both lists go into one lookup, so an id that occurs in both is resolved once.
  collect(changed);
  collect(users);
  std::map<std::string, std::string> found;
  if (!wanted.empty()) {
    auto awaitOp5 = lookupSessions(ctx, std::move(wanted));
    auto r = co_await std::move(awaitOp5);
    // On an error found stays empty, and apply then empties both lists.
    if (r.ok()) found = std::move(*r);
  }
  auto apply = [&](std::vector<api::StringMap>& list) {
    for (auto& entry : list) {
      auto it = entry.find("sessionId");
      if (it == entry.end()) continue;
      auto f = found.find(std::string(it->value().get_string()));
      if (f == found.end()) {
        entry.erase("sessionId");
      } else {
        it->value() = f->second;
      }
    }
    std::erase_if(list, [](const api::StringMap& entry) { return !entry.contains("sessionId"); });
  };
  apply(changed);
  apply(users);
}

// Sends the permissions found in the entries to their sessions. It expects public session ids, so
// fixupUserSessions must have run first; entries without a "permissions" key are passed over.
void BackendServer::sendPermissions(const std::vector<api::StringMap>& changed, const backend::BackendPtr& backend) {
  auto& logger = ctx_.Logger();
  for (const auto& entry : changed) {
    auto p = entry.find("permissions");
    if (p == entry.end()) continue;
    auto sid = entry.find("sessionId");
    if (sid == entry.end() || !sid->value().is_string()) {
      LOGF(logger, "User entry has no session id: %s", EntryText(entry).c_str());
      continue;
    }
    std::string sessionId(sid->value().get_string());
    const json::value& value = p->value();
    // An empty array passes this check and is published as an empty permission list.
    if (!value.is_array()) {
      LOGF(logger, "Received invalid permissions %s (%s) for session %s", json::serialize(value).c_str(),
           json::to_string(value.kind()).data(), sessionId.c_str());
      continue;
    }
    std::vector<api::Permission> permissions;
    bool valid = true;
    const auto& list = value.get_array();
    for (size_t i = 0; i < list.size(); ++i) {
      // One value that is not a string voids the whole entry: for ["a", 5] nothing is sent to that
      // session, not even "a".
      if (!list[i].is_string()) {
        LOGF(logger, "Received invalid permission at position %d %s (%s) for session %s", static_cast<int>(i),
             json::serialize(list[i]).c_str(), json::to_string(list[i].kind()).data(), sessionId.c_str());
        valid = false;
        break;
      }
      permissions.emplace_back(list[i].get_string());
    }
    if (!valid) continue;
    events::AsyncMessage message;
    message.type = "permissions";
    message.permissions = std::move(permissions);
    if (auto st = hub_->Events()->PublishSessionMessage(sessionId, RefOf(backend), message); !st.ok()) {
      LOGF(logger, "Could not send permissions update (%s) to session %s: %s", message.String().c_str(),
           sessionId.c_str(), st.error().c_str());
    }
  }
}

asio::awaitable<BackendServer::Outcome> BackendServer::processRoomRequest(
    Context ctx, http::Exchange& exchange, std::string roomId, backend::BackendPtr backend,
    std::shared_ptr<BackendServerRoomRequest> request) {
  auto& logger = ctx_.Logger();
  // The reference stays valid across suspensions because the coroutine owns the shared_ptr it
  // comes from.
  auto& req = *request;
  // Stays Ok for "invite" and "disinvite", whose publish errors are logged and do not change the
  // reply; the types that publish to the room store their status here.
  Status result = Ok();
  if (req.type == "invite") {
    // A request without its payload is treated like one with an empty payload.
    BackendRoomInviteRequest invite = req.invite.value_or(BackendRoomInviteRequest{});
    auto m = RoomListEvent("invite");
    m.event->invite.emplace();
    m.event->invite->room_id = roomId;
    m.event->invite->properties = invite.properties;
    sendToUsers(invite.userIds, {}, backend, m, "invite");
    sendRoomUpdate(roomId, backend, invite.allUserIds, invite.userIds, invite.properties);
  } else if (req.type == "disinvite") {
    BackendRoomDisinviteRequest disinvite = req.disinvite.value_or(BackendRoomDisinviteRequest{});
    auto m = DisinviteEvent(roomId, "disinvited");
    sendToUsers(disinvite.userIds, {}, backend, m, "disinvite");
    std::vector<std::string> ids;
    for (const auto& id : disinvite.sessionIds) {
      // "0" stands for no session, so it is skipped before the lookup.
      if (id == "0") {
        LOGF(logger, "Trying to lookup empty room session id: %s", id.c_str());
        continue;
      }
      ids.push_back(id);
    }
    if (!ids.empty()) {
      // Limits the time the backend's request may spend on resolving ids.
      Context lookupCtx = ctx.WithTimeout(executor_, kRoomSessionLookupTimeout);
      auto awaitOp6 = lookupSessions(lookupCtx, std::move(ids));
      auto found = co_await std::move(awaitOp6);
      if (found.ok()) {
        for (const auto& [roomSessionId, sessionId] : *found) {
          events::AsyncMessage am;
          am.type = "message";
          am.message = m;
          if (auto st = hub_->Events()->PublishSessionMessage(sessionId, RefOf(backend), am); !st.ok()) {
            LOGF(logger, "Could not publish room disinvite for session %s: %s", sessionId.c_str(),
                 st.error().c_str());
          }
        }
      }
    }
    // Excludes the users named in userIds only. Someone removed by session id who is also listed
    // in allUserIds still gets the update.
    sendRoomUpdate(roomId, backend, disinvite.allUserIds, disinvite.userIds, disinvite.properties);
  } else if (req.type == "update") {
    result = publishToRoom(roomId, backend, req);
    // The users' room lists are updated only after the room itself was notified; if that failed,
    // the backend gets an error and no user event is sent.
    if (result.ok() && req.update) {
      sendRoomUpdate(roomId, backend, req.update->userIds, {}, req.update->properties);
    }
  } else if (req.type == "delete") {
    result = publishToRoom(roomId, backend, req);
    if (result.ok() && req.del) sendToUsers(req.del->userIds, {}, backend, DisinviteEvent(roomId, "deleted"), "disinvite");
  } else if (req.type == "incall") {
    if (!req.inCall) req.inCall.emplace();
    // With all set, the flags apply to everyone in the room, so there are no session ids to
    // resolve.
    if (!req.inCall->all) {
      Context lookupCtx = ctx.WithTimeout(executor_, kRoomSessionLookupTimeout);
      auto awaitOp7 = fixupUserSessions(lookupCtx, req.inCall->changed, req.inCall->users);
      co_await std::move(awaitOp7);
      // When no entry survives the lookup there is nothing to tell the room, and the backend still
      // gets a success.
      if (req.inCall->changed.empty() && req.inCall->users.empty()) co_return Outcome{};
    }
    result = publishToRoom(roomId, backend, req);
  } else if (req.type == "participants") {
    if (!req.participants) req.participants.emplace();
    Context lookupCtx = ctx.WithTimeout(executor_, kRoomSessionLookupTimeout);
    auto awaitOp8 = fixupUserSessions(lookupCtx, req.participants->changed, req.participants->users);
    co_await std::move(awaitOp8);
    if (req.participants->changed.empty() && req.participants->users.empty()) co_return Outcome{};
    // Has to come after fixupUserSessions, which puts in the public session ids that the messages
    // are addressed to.
    sendPermissions(req.participants->changed, backend);
    result = publishToRoom(roomId, backend, req);
  } else if (req.type == "message") {
    result = publishToRoom(roomId, backend, req);
  } else if (req.type == "switchto") {
    if (!req.switchTo) req.switchTo.emplace();
    auto& sw = *req.switchTo;
    // The field takes two forms, told apart by the first character after trimming: a list of room
    // session ids, or an object that maps such ids to details. When it is empty, the request is
    // published without resolved sessions.
    std::string_view raw = TrimSpace(sw.sessions.view());
    if (!raw.empty()) {
      Context lookupCtx = ctx.WithTimeout(executor_, kRoomSessionLookupTimeout);
      boost::system::error_code ec;
      json::value parsed = json::parse(raw, ec);
      if (ec) {
        result = Error("could not decode sessions: " + ec.message());
      } else if (raw.front() == '[') {
        std::vector<std::string> ids;
        if (!parsed.is_array()) {
          result = Error("could not decode sessions: no list");
        } else {
          for (const auto& v : parsed.get_array()) {
            if (!v.is_string()) {
              result = Error("could not decode sessions: room session id is no string");
              break;
            }
            if (v.get_string() == "0") continue;
            ids.emplace_back(v.get_string());
          }
        }
        if (result.ok()) {
          // lookupSessions consumes and sorts its argument, so a copy keeps the order of the
          // request. With ["b", "a"] the resulting list has the session of "b" first.
          std::vector<std::string> order = ids;
          auto awaitOp9 = lookupSessions(lookupCtx, std::move(ids));
          auto found = co_await std::move(awaitOp9);
          // If none of the sessions is known, no switch is published and the backend gets a
          // success.
          if (!found.ok() || found->empty()) co_return Outcome{};
          for (const auto& id : order) {
            if (auto f = found->find(id); f != found->end()) sw.sessionsList.push_back(f->second);
          }
        }
      } else if (!parsed.is_object()) {
        result = Error("could not decode sessions: no object");
      } else {
        const auto& obj = parsed.get_object();
        if (obj.empty()) co_return Outcome{};
        std::vector<std::string> ids;
        for (const auto& [key, value] : obj) {
          if (key != "0") ids.emplace_back(key);
        }
        auto awaitOp10 = lookupSessions(lookupCtx, std::move(ids));
        auto found = co_await std::move(awaitOp10);
        if (!found.ok() || found->empty()) co_return Outcome{};
        for (const auto& [key, value] : obj) {
          if (auto f = found->find(std::string(key)); f != found->end()) {
            // The details of each session are kept as JSON text under its public id: {"a":{"x":1}}
            // with "a" resolved to "S1" becomes "S1" with {"x":1}.
            sw.sessionsMap[f->second] = api::RawJson(json::serialize(value));
          }
        }
      }
      // The resolved list or map takes the place of the original field, so the room session ids
      // are not published along with it.
      sw.sessions.clear();
    }
    if (result.ok()) result = publishToRoom(roomId, backend, req);
  } else if (req.type == "dialout") {
    // Dialout builds its own reply and publishes nothing to the room, so it bypasses the common
    // result handling below.
    auto awaitOp11 = startDialout(ctx, exchange, roomId, backend, req);
    co_return co_await std::move(awaitOp11);
  } else {
    co_return Outcome{http::HttpStatus::bad_request, "Unsupported request type: " + req.type, false};
  }

  // The cause goes to the log; the backend gets a general text.
  if (!result.ok()) {
    LOGF(logger, "Error processing %s for room %s: %s", api::ToJson(req).c_str(), roomId.c_str(),
         result.error().c_str());
    co_return Outcome{http::HttpStatus::internal_server_error, "Error while processing", false};
  }
  co_return Outcome{};
}

namespace {

// Wraps an error in the envelope that a successful dialout also uses, with "error" where "callid"
// would be: {"type":"dialout","dialout":{"error":{"code":"c","message":"m"}}}. Details are already
// JSON, so they are inserted raw and left out when empty.
std::string DialoutErrorBody(const api::Error& error) {
  std::string out;
  api::JsonWriter w(out);
  w.BeginObject();
  w.Key("type");
  w.String("dialout");
  w.Key("dialout");
  w.BeginObject();
  w.Key("error");
  w.BeginObject();
  w.Key("code");
  w.String(error.code);
  w.Key("message");
  w.String(error.message);
  if (!error.details.empty()) {
    w.Key("details");
    w.Raw(error.details.view());
  }
  w.EndObject();
  w.EndObject();
  w.EndObject();
  return out;
}

}  // namespace

asio::awaitable<BackendServer::Outcome> BackendServer::startDialout(Context ctx, http::Exchange& exchange,
                                                                    const std::string& roomId,
                                                                    const backend::BackendPtr& backend,
                                                                    const BackendServerRoomRequest& request) {
  // A plus sign and at least two digits: "+49123" passes, "49123" and "+1" do not. Both patterns
  // are static, so they are compiled on first use and then shared.
  static const std::regex kNumber(R"(^\+\d{2,}$)");
  static const std::regex kRoomId(R"(^[0-9]+$)");
  BackendRoomDialoutRequest dialout = request.dialout.value_or(BackendRoomDialoutRequest{});
  if (dialout.number.empty()) {
    co_return Outcome{http::HttpStatus::bad_request,
                      DialoutErrorBody(api::NewError("number_missing", "No number provided")), true};
  }
  if (!std::regex_match(dialout.number, kNumber)) {
    co_return Outcome{http::HttpStatus::bad_request,
                      DialoutErrorBody(api::NewError("invalid_number", "Expected E.164 number.")), true};
  }
  if (!std::regex_match(roomId, kRoomId)) {
    co_return Outcome{http::HttpStatus::bad_request,
                      DialoutErrorBody(api::NewError("invalid_roomid", "The room id must be numeric.")), true};
  }
  // The backend URL the internal client is to use: the one the request came
  // for, when it is one of the backend's, else the backend's first.
  std::string backendUrl(exchange.request[kHeaderBackendUrl]);
  // The slash is added so that the header value can match a configured URL that ends in one.
  if (!backendUrl.empty() && backendUrl.back() != '/') backendUrl += '/';
  const auto& urls = backend->Urls();
  // rfind with position 0 looks at the start of the string alone, which makes this a prefix test.
  // A match keeps the longer URL from the header; otherwise the first configured URL is used, or
  // an empty string if there is none.
  if (backendUrl.empty() ||
      !std::any_of(urls.begin(), urls.end(), [&](const std::string& u) { return backendUrl.rfind(u, 0) == 0; })) {
    backendUrl = urls.empty() ? std::string() : urls.front();
  }
  auto& logger = ctx_.Logger();
  std::optional<api::Error> kept;
  // Tries the sessions one after another until one accepts the call, so a later session is asked
  // only after an earlier one has failed or timed out.
  for (const auto& session : hub_->GetDialoutSessions(roomId, backend)) {
    if (ctx.Done()) break;
    auto op = startDialoutInSession(ctx, session, roomId, backendUrl, dialout);
    auto callId = co_await std::move(op);
    if (callId.ok()) {
      std::string out;
      api::JsonWriter w(out);
      w.BeginObject();
      w.Key("type");
      w.String("dialout");
      w.Key("dialout");
      w.BeginObject();
      w.Key("callid");
      w.String(*callId);
      w.EndObject();
      w.EndObject();
      co_return Outcome{http::HttpStatus::ok, std::move(out), true};
    }
    // Null when the failure is not a protocol error; the log then shows the plain error text.
    const api::Error* protocolError = AsErrorType<api::Error>(callId.error());
    LOGF(logger, "Error starting dialout request %s in session %s: %s", api::ToJson(request).c_str(),
         session->PublicId().c_str(), protocolError ? api::ToJson(*protocolError).c_str() : callId.error().c_str());
    // The first protocol error is kept for the reply: if sessions fail with A and then B, the
    // backend gets A with status 502. If no session gave such an error, or there was no session at
    // all, the reply is the 404 below.
    if (protocolError && !kept) kept = *protocolError;
  }
  if (kept) co_return Outcome{http::HttpStatus::bad_gateway, DialoutErrorBody(*kept), true};
  co_return Outcome{
      http::HttpStatus::not_found,
      DialoutErrorBody(api::NewError("no_client_available", "No available client found to trigger dialout.")),
      true};
}

asio::awaitable<Result<std::string>> BackendServer::startDialoutInSession(Context ctx,
                                                                         std::shared_ptr<ClientSession> session,
                                                                         std::string roomId, std::string backendUrl,
                                                                         BackendRoomDialoutRequest dialout) {
  // The client answers on its session's loop; the answer is handed over
  // here through the event.
  struct Answer {
    // Guards message, which the session's loop writes and this coroutine reads.
    Mutex mu;
    std::optional<api::ClientMessage> message GUARDED_BY(mu);
    std::shared_ptr<OneShotEvent> received = std::make_shared<OneShotEvent>();
  };
  // Shared with the response handler, so the answer's storage outlives this coroutine if the
  // handler is still running when it ends.
  auto answer = std::make_shared<Answer>();
  // The random id ties the client's answer to this request.
  const std::string id = ::signaling::session::RandomString(32);
  // Registered before the message is sent, since a fast answer could otherwise arrive with no
  // handler in place.
  session->HandleResponse(id, [answer](const api::ClientMessage& message) {
    {
      MutexLock lock(answer->mu);
      answer->message = message;
    }
    // Set after the message is stored and the lock released, so whoever wakes up finds the answer
    // there.
    answer->received->Set();
  });

  api::ServerMessage request;
  request.id = id;
  request.type = "internal";
  auto& internal = request.internal.emplace();
  internal.type = "dialout";
  auto& body = internal.dialout.emplace();
  body.room_id = std::move(roomId);
  body.backend = std::move(backendUrl);
  body.request.number = dialout.number;
  body.request.options = dialout.options;
  // The handler is taken back when sending fails, as no answer will come for this id.
  if (!session->SendMessage(request)) {
    session->ClearResponseHandler(id);
    co_return api::AsFailure("error_notify", "Could not notify about new dialout.");
  }

  Context wait = ctx.WithTimeout(executor_, dialoutTimeout_);
  // Ends with the answer, the dialout timeout or the end of the request's context, whichever is
  // first.
  co_await async::WaitAny({answer->received, wait.DoneEvent().shared_from_this()});
  session->ClearResponseHandler(id);
  std::optional<api::ClientMessage> response;
  {
    // The lock is still needed after the wait, because the handler may be storing a late answer
    // right now.
    MutexLock lock(answer->mu);
    response = std::move(answer->message);
  }
  // Decides by the answer itself and not by which event fired, so one that arrives together with
  // the timeout still counts. Without an answer, an error in ctx means the request as a whole
  // ended; otherwise it was the dialout timeout.
  if (!response) {
    if (auto err = ctx.Err()) co_return *err;
    co_return api::AsFailure("timeout", "Timeout while waiting for dialout to start.");
  }
  if (!response->internal || !response->internal->dialout) {
    co_return api::AsFailure("error_notify", "No dialout response received.");
  }
  const auto& result = *response->internal->dialout;
  // The client's own error is passed on as it is, so startDialout can hand it to the backend.
  if (result.type == "error" && result.error) co_return api::AsFailure(*result.error);
  if (result.type == "status" && result.status) {
    // "accepted" is the one status that yields a call id; any other becomes an error that quotes
    // the status received.
    if (result.status->status == "accepted") co_return result.status->call_id;
    co_return api::AsFailure("unsupported_status",
                             "Unsupported dialout status received: " + api::ToJson(*result.status));
  }
  co_return api::AsFailure("unsupported_type", "Unsupported dialout type received: " + api::ToJson(result));
}

}  // namespace signaling::server
