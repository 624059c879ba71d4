/*
 * Runs the proxy: it sets itself up from the configuration, connects to Janus, serves HTTP and
 * WebSocket requests and tells its sessions about load and state. Create must succeed before
 * Start, which retries until the media layer runs and then launches the one-second loop. Sessions,
 * clients and connections live in tables with a mutex each; code copies or moves entries out and
 * calls into them after unlocking, since such calls may come back to the tables. Settings that a
 * reload can change are swapped whole, so a running request keeps what it loaded.
 */
#include "cmd/proxy/proxy_server.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cinttypes>
#include <cstring>
#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/json/serialize.hpp>

#include "async/backoff.h"
#include "async/blocking_pool.h"
#include "async/loops.h"
#include "async/wait.h"
#include "client/real_ip.h"
#include "client/upgrade.h"
#include "geoip/geoip.h"
#include "internal/strings.h"
#include "log/log.h"
#include "metrics/registry.h"
#include "session/random.h"
#include "sfu/janus/events.h"
#include "sfu/janus/janus_client.h"
#include "sfu/janus/janus_sfu.h"
#include "sfu/janus/metrics.h"
#include "sfu/metrics.h"

namespace signaling::proxy {

namespace asio = boost::asio;
namespace json = boost::json;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
// Bandwidth limits are configured in megabits and kept in bits: a setting of 20 becomes
// 20,971,520.
constexpr uint64_t kMegabit = 1024 * 1024;
// Counted in passes of the one-second loop in run, so it needs to be a whole number of seconds.
constexpr std::chrono::seconds kExpireInterval{10};

// Text made of blanks alone comes back empty, which the set-up code treats like a setting that
// isn't there.
std::string TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string Upper(std::string s) {
  // The inner cast is needed because toupper is undefined for negative values, which a plain char
  // can have for bytes above 127.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// IndentJson writes a value with two blanks per level, keys in the order
// of the object.
void IndentValue(std::string& out, const json::value& v, int level) {
  // The level is the depth of the container itself. Its opening bracket isn't padded, because the
  // caller has already written the key or the padding before it; the members get one level more
  // and the closing bracket the container's own.
  auto pad = [&](int n) { out.append(static_cast<size_t>(n) * 2, ' '); };
  if (v.is_object()) {
    const auto& o = v.get_object();
    if (o.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    size_t i = 0;
    for (const auto& [key, value] : o) {
      pad(level + 1);
      // Going through the serializer puts the key in quotes and escapes it where needed.
      out += json::serialize(json::value(key));
      out += ": ";
      IndentValue(out, value, level + 1);
      // A comma follows every member but the last: with two members, i is 1 after the first (1 <
      // 2, comma) and 2 after the second (none).
      out += ++i < o.size() ? ",\n" : "\n";
    }
    pad(level);
    out += "}";
  } else if (v.is_array()) {
    const auto& a = v.get_array();
    if (a.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (size_t i = 0; i < a.size(); ++i) {
      pad(level + 1);
      IndentValue(out, a[i], level + 1);
      out += i + 1 < a.size() ? ",\n" : "\n";
    }
    pad(level);
    out += "]";
  } else {
    out += json::serialize(v);
  }
}

// The first IPv4 address of the host's interfaces that is neither
// loopback, link-local nor private; empty when there is none.
Result<std::string> FirstPublicIPv4() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Error(std::strerror(errno));
  std::string found;
  for (auto* ifa = list; ifa != nullptr && found.empty(); ifa = ifa->ifa_next) {
    // An interface without an address has a null pointer here, so this test has to come before the
    // family is read.
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
    // Turned into host order so that the top byte is the first number of the address, whatever the
    // machine's byte order.
    uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr);
    const uint8_t a = ip >> 24, b = (ip >> 16) & 0xff;
    if (a == 127 || (a == 169 && b == 254) || a >= 224) continue;                // loopback, link-local, multicast
    // The mask covers 172.16 to 172.31: for 172.20 the second byte is 0x14, masked 0x10, which is
    // 16 and private; for 172.32 it is 0x20, masked 32, and passes.
    if (a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168)) continue;  // private
    char text[INET_ADDRSTRLEN];
    in_addr addr{htonl(ip)};
    if (::inet_ntop(AF_INET, &addr, text, sizeof(text))) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("open " + path + ": " + std::strerror(errno));
  std::ostringstream out;
  // Reads up to the end of the stream instead of asking for a size first. That matters for files
  // under /proc, which report a size of zero though they have content.
  out << in.rdbuf();
  return out.str();
}

}  // namespace

std::string NewUuid() {
  std::array<uint8_t, 16> b{};
  if (!session::FillRandom(b)) {
    // The system's generator is gone: nothing sensible can go on.
    std::abort();
  }
  // Version and variant replace the top bits and leave the rest random: 0xff becomes 0x4f here and
  // 0xbf in the next line.
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  b[8] = (b[8] & 0x3f) | 0x80;  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, giving groups of 8, 4, 4, 4 and 12 digits: 32 digits
    // and 4 dashes fill the 36 characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Set-up.

ProxyServer::ProxyServer(PassKey, Context ctx, asio::any_io_executor executor, std::string version)
    : ctx_(std::move(ctx)),
      executor_(std::move(executor)),
      version_(std::move(version)),
      tasks_(async::TaskGroup::Create(ctx_.LoggerPtr(), "proxy")) {}

ProxyServer::~ProxyServer() = default;

Result<std::shared_ptr<ProxyServer>> ProxyServer::Create(Context ctx, asio::any_io_executor executor,
                                                         std::shared_ptr<http::Router> router, std::string version,
                                                         const config::Config& config) {
  // Every failure returns before the routes are installed at the end, so a bad configuration
  // leaves the router as it was.
  auto& logger = ctx.Logger();
  auto s = std::make_shared<ProxyServer>(PassKey{}, ctx, executor, std::move(version));

  // The keys for session ids are drawn afresh at each start and aren't stored, so ids from an
  // earlier run can't be decoded by this one.
  std::string hashKey(64, '\0'), blockKey(32, '\0');
  if (!session::FillRandom(std::span(reinterpret_cast<uint8_t*>(hashKey.data()), hashKey.size()))) {
    return Error("could not generate random hash key: " + std::string(std::strerror(errno)));
  }
  if (!session::FillRandom(std::span(reinterpret_cast<uint8_t*>(blockKey.data()), blockKey.size()))) {
    return Error("could not generate random block key: " + std::string(std::strerror(errno)));
  }
  auto codec = session::NewSessionIdCodec(hashKey, blockKey);
  if (!codec.ok()) return Error::Wrap("error creating session id codec: ", codec.error());
  s->cookie_ = std::move(*codec);

  std::string tokenType = TrimSpace(config.GetStringOr("app", "tokentype", "static"));
  // The default above covers a missing setting; this covers one that is present but blank.
  if (tokenType.empty()) tokenType = "static";
  if (tokenType == "static") {
    auto tokens = NewStaticTokens(ctx, config);
    if (!tokens.ok()) return tokens.error();
    s->tokens_ = *tokens;
  } else if (tokenType == "etcd") {
    auto tokens = NewEtcdTokens(ctx, executor, config);
    if (!tokens.ok()) return tokens.error();
    s->tokens_ = *tokens;
  } else {
    return Error("unsupported token type configured: " + tokenType);
  }

  // Compared and announced in upper case, so "de" is sent as "DE". The markers for no country,
  // loopback and unknown are results of a lookup and not countries, hence refused as a setting.
  std::string country = Upper(TrimSpace(config.GetStringOr("app", "country", "")));
  if (country.empty()) {
    LOGF(logger, "Not sending country information");
  } else if (country == Upper(std::string(geoip::kNoCountry)) || country == Upper(std::string(geoip::kLoopback)) ||
             country == Upper(std::string(geoip::kUnknownCountry))) {
    return Error("invalid country: " + country);
  } else {
    LOGF(logger, "Sending %s as country information", country.c_str());
  }
  s->country_ = country;

  s->welcomeMsg_.version = s->version_;
  s->welcomeMsg_.features = {std::string(kFeatureRemoteStreams)};
  s->welcomeMsg_.country = country;
  // Joined once here, since the same list goes into a header of every response.
  for (const auto& f : s->welcomeMsg_.features) s->features_ += (s->features_.empty() ? "" : ", ") + f;
  {
    std::string welcome;
    api::JsonWriter w(welcome);
    w.BeginObject();
    w.Key(kProgramName);
    w.String("Welcome");
    w.Key("version");
    w.String(s->version_);
    w.EndObject();
    s->welcomeMessage_ = welcome + "\n";
  }

  // This proxy's identity towards other proxies, for remote streams.
  std::string tokenId = TrimSpace(config.GetStringOr("app", "token_id", ""));
  // The token id switches this part on. Without it the proxy starts with remote streams off, but
  // with it a missing or unreadable key is an error that stops the start.
  if (!tokenId.empty()) {
    std::string keyFile = TrimSpace(config.GetStringOr("app", "token_key", ""));
    if (keyFile.empty()) return Error("no token key configured");
    auto data = ReadFile(keyFile);
    if (!data.ok()) return Error("could not read private key from " + keyFile + ": " + data.error().Text());
    auto key = jwt::ParsePrivateKey(*data);
    if (!key.ok()) return Error("could not parse private key from " + keyFile + ": " + key.error().Text());
    LOGF(logger, "Using \"%s\" as token id for remote streams", tokenId.c_str());
    std::string hostname = TrimSpace(config.GetStringOr("app", "hostname", ""));
    if (hostname.empty()) {
      // The search may succeed and still find nothing, on a host with private addresses alone for
      // instance. The name is then still empty, and the check below warns without failing.
      auto ip = FirstPublicIPv4();
      if (!ip.ok()) return Error::Wrap("could not get local ip: ", ip.error());
      hostname = *ip;
    }
    if (hostname.empty()) {
      LOGF(logger, "WARNING: Could not determine hostname for remote streams, will be disabled. Please configure manually.");
    } else {
      LOGF(logger, "Using \"%s\" as hostname for remote streams", hostname.c_str());
    }
    if (config.GetBoolOr("backend", "skipverify", false)) {
      LOGF(logger, "WARNING: Remote stream requests verification is disabled!");
      // Handed to each link that GetRemoteConnection creates; it is read from the backend section,
      // not from the app section like the other values here.
      s->remoteVerifyTls_ = false;
    }
    s->remoteTokenId_ = tokenId;
    s->remoteTokenKey_ = std::move(*key);
    s->remoteHostname_ = hostname;
  } else {
    LOGF(logger, "No token id configured, remote streams will be disabled");
  }

  int64_t timeout = config.GetIntOr("mcu", "timeout", 10);
  // Zero and negative values fall back to 10 seconds, so a media request can't get a timeout that
  // has expired at once.
  s->mcuTimeout_ = std::chrono::seconds(timeout < 1 ? 10 : timeout);

  if (Status st = s->applySettings(config, true); !st.ok()) return st.error();
  GetProxyMetrics().load->Set(0);
  s->installRoutes(*router, config.GetBoolOr("app", "debug", false));
  return s;
}

// Shared by start and reload. In strict mode, at the start, a list that can't be parsed is
// returned as an error; on reload it is logged, the list in force stays and the remaining settings
// are still applied.
Status ProxyServer::applySettings(const config::Config& config, bool strict) {
  auto& logger = ctx_.Logger();
  std::optional<Error> failure;

  std::string allowed = config.GetStringOr("stats", "allowed_ips", "");
  if (auto list = container::ParseIPList(allowed); !list.ok()) {
    if (strict) return Error::Wrap("error parsing allowed stats ips from \"" + allowed + "\": ", list.error());
    LOGF(logger, "Error parsing allowed stats ips from \"%s\": %s", allowed.c_str(), list.error().c_str());
  } else if (list->Empty()) {
    auto defaults = container::DefaultAllowedIPs();
    LOGF(logger, "No IPs configured for the stats endpoint, only allowing access from %s", defaults.String().c_str());
    // A new constant list replaces the old one as a whole. A request that has loaded the old
    // pointer goes on with it, so no lock is needed while checking an address.
    statsAllowedIps_.store(std::make_shared<const container::IPList>(std::move(defaults)));
  } else {
    LOGF(logger, "Only allowing access to the stats endpoint from %s", allowed.c_str());
    statsAllowedIps_.store(std::make_shared<const container::IPList>(std::move(*list)));
  }

  std::string trusted = config.GetStringOr("app", "trustedproxies", "");
  if (auto list = container::ParseIPList(trusted); !list.ok()) {
    if (strict) return Error::Wrap("error parsing trusted proxies ips from \"" + trusted + "\": ", list.error());
    LOGF(logger, "Error parsing trusted proxies from \"%s\": %s", trusted.c_str(), list.error().c_str());
  } else if (list->Empty()) {
    auto defaults = container::DefaultPrivateIPs();
    LOGF(logger, "No trusted proxies configured, only allowing for %s", defaults.String().c_str());
    trustedProxies_.store(std::make_shared<const container::IPList>(std::move(defaults)));
  } else {
    LOGF(logger, "Trusted proxies: %s", list->String().c_str());
    trustedProxies_.store(std::make_shared<const container::IPList>(std::move(*list)));
  }

  auto limit = [&](const char* key, const char* what) {
    int64_t mbits = config.GetIntOr("bandwidth", key, 0);
    // Zero stands for unlimited, and negative settings end up there as well. Without the test a
    // negative number would turn into a huge limit in the unsigned conversion.
    api::Bandwidth bw(mbits > 0 ? static_cast<uint64_t>(mbits) * kMegabit : 0);
    if (bw.IsZero()) {
      LOGF(logger, "Target bandwidth for %s streams: unlimited", what);
    } else {
      LOGF(logger, "Target bandwidth for %s streams: %s", what, bw.String().c_str());
    }
    return bw;
  };
  api::Bandwidth incoming = limit("incoming", "incoming");
  api::Bandwidth outgoing = limit("outgoing", "outgoing");
  bool changed = maxIncoming_.Swap(incoming) != incoming;
  // The swap stands on the left of the "or" on purpose: with changed in front, a new incoming
  // limit would skip the swap, and the outgoing limit would keep its old value.
  changed = maxOutgoing_.Swap(outgoing) != outgoing || changed;
  // At the start there is nobody to tell yet. On reload the limits matter to the sessions because
  // the percentages in the load event are worked out from them.
  if (changed && !strict) {
    // Tell every session at once, not on the caller's path.
    auto self = shared_from_this();
    tasks_->Spawn(executor_, [](std::shared_ptr<ProxyServer> self) -> asio::awaitable<void> {
      self->sendToAll(self->loadEvent());
      co_return;
    }(self));
  }
  return Ok();
}

void ProxyServer::ReloadTokens(const config::Config& config) {
  // Kept apart from Reload, which doesn't touch the tokens; a caller that wants both has to call
  // both.
  if (tokens_) tokens_->Reload(config);
}

void ProxyServer::Reload(const config::Config& config) {
  if (Status st = applySettings(config, false); !st.ok()) {
    LOGF(ctx_.Logger(), "Error reloading configuration: %s", st.error().c_str());
  }
  // Null until Start has succeeded, so a reload during the connection attempts skips the media
  // layer.
  if (auto mcu = mcu_.load()) mcu->Reload(config);
}

// Returns an error for unusable settings or a cancelled context. A Janus that can't be reached
// isn't an error here: the loop goes on trying, waiting between 1 and 16 seconds.
asio::awaitable<Status> ProxyServer::Start(const config::Config& config) {
  auto& logger = ctx_.Logger();
  auto url = config::GetStringOptionWithEnv(config, "mcu", "url");
  url_ = url.ok() ? TrimSpace(*url) : std::string();
  if (url_.empty()) co_return Error("no MCU server url configured");
  std::string type = TrimSpace(config.GetStringOr("mcu", "type", ""));
  if (type.empty()) type = "janus";
  if (type != "janus") co_return Error("unsupported MCU type: " + type);

  // The media layer's own work runs on a loop picked by its URL.
  asio::any_io_executor owner = mcuExecutor_ ? mcuExecutor_ : executor_;
  async::Backoff backoff(std::chrono::seconds(1), std::chrono::seconds(16));
  for (;;) {
    std::optional<Error> failure;
    auto created = co_await sfu::janus::JanusSfu::Create(ctx_, owner, url_, config);
    if (created.ok()) {
      auto mcu = *created;
      sfu::RegisterCommonMetrics();
      sfu::janus::RegisterJanusMetrics();
      // The server keeps the media layer, so its callbacks hold the server weakly to avoid a
      // cycle. They are set before Start so that the first connection is reported too.
      std::weak_ptr<ProxyServer> weak = shared_from_this();
      mcu->SetOnConnected([weak] {
        if (auto self = weak.lock()) self->onMcuConnected();
      });
      mcu->SetOnDisconnected([weak] {
        if (auto self = weak.lock()) self->onMcuDisconnected();
      });
      Status started = co_await mcu->Start(ctx_);
      if (started.ok()) {
        // Published after a successful start, so readers of mcu_ see either null or a media layer
        // that has been started.
        mcu_.store(mcu);
        break;
      }
      LOGF(logger, "Could not create %s MCU at %s: %s", type.c_str(), url_.c_str(), started.error().c_str());
      // A layer that failed to start is stopped before the next round creates a new one, so
      // attempts don't pile up.
      co_await mcu->Stop();
      failure = started.error();
    } else {
      failure = created.error();
    }
    // The wait is reported before it begins; the text for the log is taken from the backoff ahead
    // of the call that sleeps.
    LOGF(logger, "Could not initialize %s MCU at %s (%s) will retry in %s", type.c_str(), url_.c_str(),
         failure->c_str(), FormatDuration(backoff.NextWait()).c_str());
    co_await backoff.Wait(ctx_);
    if (ctx_.Done()) co_return Error("cancelled");
  }
  tasks_->SpawnMember(executor_, shared_from_this(), &ProxyServer::run);
  co_return Ok();
}

asio::awaitable<void> ProxyServer::Stop() {
  // The exchange makes the first call do the work and later ones return at once. With the flag
  // set, the loop in run ends, no new remote links are handed out, and the loss of the Janus
  // connection caused below isn't announced to the sessions.
  if (stopped_.exchange(true)) co_return;
  tasks_->Stop();
  std::map<std::string, std::shared_ptr<RemoteConnection>> remotes;
  {
    MutexLock lock(remoteMu_);
    remotes.swap(remoteConnections_);
  }
  for (auto& [url, conn] : remotes) conn->Close();
  if (auto mcu = mcu_.load()) co_await mcu->Stop();
  if (tokens_) tokens_->Close();
}

// ---------------------------------------------------------------------------
// Background loop: load every second, expiry every 10 seconds.

asio::awaitable<void> ProxyServer::run() {
  int ticks = 0;
  while (!stopped_.load()) {
    Status slept = co_await async::Sleep(ctx_, std::chrono::seconds(1));
    // Checked again after the sleep, since Stop may have run during that second; the tables are
    // then left alone.
    if (!slept.ok() || stopped_.load()) co_return;
    updateLoad();
    // True on passes 10, 20, 30 and so on, while the load is updated on each pass.
    if (++ticks % kExpireInterval.count() == 0) expireSessions();
  }
}

ProxyServer::Load ProxyServer::GetClientsLoad() const {
  uint64_t incoming = 0, outgoing = 0;
  // Copied, so that the clients are asked for their bandwidth without the
  // table's lock.
  std::vector<ClientEntry> entries;
  {
    MutexLock lock(clientsMu_);
    entries.reserve(clients_.size());
    for (const auto& [id, entry] : clients_) entries.push_back(entry);
  }
  const uint64_t count = entries.size();
  {
    for (const auto& entry : entries) {
      std::optional<sfu::ClientBandwidthInfo> bw;
      // Measured figures are preferred, and they count in both directions. A client without them
      // is entered with its maximum bitrate, a publisher as incoming and a subscriber as outgoing.
      if (auto* janus = dynamic_cast<sfu::janus::JanusClient*>(entry.client.get())) bw = janus->Bandwidth();
      if (bw) {
        incoming += bw->received.Bits();
        outgoing += bw->sent.Bits();
      } else if (entry.publisher) {
        incoming += entry.maxBitrate.Bits();
      } else {
        outgoing += entry.maxBitrate.Bits();
      }
    }
  }
  // The load is the smaller of the client count and the total bits divided by 1024. Three clients
  // with 2,097,152 bits give min(3, 2048) = 3; three with 1,024 bits give min(3, 1) = 1.
  return Load{std::min<uint64_t>(count, (incoming + outgoing) / 1024), api::Bandwidth(incoming),
              api::Bandwidth(outgoing)};
}

void ProxyServer::updateLoad() {
  Load current = GetClientsLoad();
  // Each new value is stored while the old one is compared. As in applySettings, changed comes
  // last in the lines below so that every swap takes place.
  bool changed = load_.exchange(current.load) != current.load;
  changed = currentIncoming_.Swap(current.incoming) != current.incoming || changed;
  changed = currentOutgoing_.Swap(current.outgoing) != current.outgoing || changed;
  if (!changed) return;
  GetProxyMetrics().load->Set(static_cast<double>(current.load));
  // Once a shutdown is scheduled the metric still follows the load, but the sessions get no more
  // load events from here.
  if (!shutdownScheduled_.load()) sendToAll(loadEvent());
}

ServerMessage ProxyServer::loadEvent() const {
  ServerMessage message{.type = "event"};
  message.event = EventServerMessage{.type = "update-load", .load = load_.load()};
  api::Bandwidth in = currentIncoming_.Load(), out = currentOutgoing_.Load();
  api::Bandwidth maxIn = maxIncoming_.Load(), maxOut = maxOutgoing_.Load();
  // With no traffic and no limits the event goes out with the load alone.
  if (in.IsZero() && out.IsZero() && maxIn.IsZero() && maxOut.IsZero()) return message;
  EventServerBandwidth bw{.received = in, .sent = out};
  // A percentage is sent only for a direction that has a limit, which also avoids dividing by
  // zero. 50 megabits in use of 200 give 25; use above the limit gives more than 100.
  if (!maxIn.IsZero()) bw.incoming = static_cast<double>(in.Bits()) / static_cast<double>(maxIn.Bits()) * 100;
  if (!maxOut.IsZero()) bw.outgoing = static_cast<double>(out.Bits()) / static_cast<double>(maxOut.Bits()) * 100;
  message.event->bandwidth = bw;
  return message;
}

void ProxyServer::sendToAll(const ServerMessage& message) {
  // Encoded once, shared by every connection.
  auto encoded = client::OutgoingMessage::Make(api::ToJson(message));
  for (const auto& session : Sessions()) session->SendEncoded(encoded);
}

void ProxyServer::ConnectionClosed(const ProxyClient* client) {
  MutexLock lock(connectionsMu_);
  // The pointer serves as the key here and isn't followed. Erasing the entry drops the server's
  // hold on the connection.
  connections_.erase(client);
}

// Takes connections and sessions apart at exit. Both tables are swapped out first, so their
// contents are handled and destroyed without the locks.
void ProxyServer::Release() {
  std::unordered_map<const ProxyClient*, std::shared_ptr<ProxyClient>> connections;
  {
    MutexLock lock(connectionsMu_);
    connections.swap(connections_);
  }
  std::unordered_map<uint64_t, std::shared_ptr<ProxySession>> sessions;
  {
    MutexLock lock(sessionsMu_);
    sessions.swap(sessions_);
  }
  for (const auto& [sid, session] : sessions) {
    // A session can still hold a client that isn't in the table. One that is there already has the
    // same key, so emplace leaves it and each client is handled once.
    if (auto client = session->ReleaseAtExit()) connections.emplace(client.get(), client);
  }
  for (const auto& [ptr, client] : connections) {
    // The client knows its connection, and serveProxy gave the connection this client as its
    // handler. Clearing both sides undoes the references between client, session and connection.
    client->SetSession(nullptr);
    client->Conn()->SetHandler(nullptr);
  }
}

void ProxyServer::expireSessions() {
  std::vector<std::shared_ptr<ProxySession>> expired;
  for (const auto& session : Sessions()) {
    if (session->IsExpired()) expired.push_back(session);
  }
  for (const auto& session : expired) {
    // Asked a second time because deleting the sessions before it takes time, in which this one
    // may have come back into use.
    if (!session->IsExpired()) continue;
    LOGF(ctx_.Logger(), "Delete expired session %s", session->PublicIdRef().c_str());
    DeleteSession(session->Sid());
  }
}

void ProxyServer::onMcuConnected() {
  LOGF(ctx_.Logger(), "Connection to %s established", url_.c_str());
  ServerMessage message{.type = "event"};
  message.event = EventServerMessage{.type = "backend-connected"};
  sendToAll(message);
}

void ProxyServer::onMcuDisconnected() {
  // Stop sets this flag before it stops the media layer, so a planned end isn't reported as a lost
  // connection.
  if (stopped_.load()) return;
  LOGF(ctx_.Logger(), "Connection to %s lost", url_.c_str());
  ServerMessage message{.type = "event"};
  message.event = EventServerMessage{.type = "backend-disconnected"};
  for (const auto& session : Sessions()) {
    session->SendMessage(message);
    // Follows the event, so the session has been sent the reason before it handles the loss
    // itself.
    session->NotifyDisconnected();
  }
}

void ProxyServer::ScheduleShutdown() {
  // Later calls change nothing, so the event goes out once. The check at the end covers a proxy
  // without clients, for which no DeleteClient would come to trigger the shutdown.
  if (shutdownScheduled_.exchange(true)) return;
  ServerMessage message{.type = "event"};
  message.event = EventServerMessage{.type = "shutdown-scheduled"};
  sendToAll(message);
  fireShutdownIfIdle();
}

void ProxyServer::fireShutdownIfIdle() {
  // Called when a shutdown is scheduled and after each removed client: whichever makes both
  // conditions true last sets the event.
  if (shutdownScheduled_.load() && !HasClients()) shutdown_->Set();
}

// ---------------------------------------------------------------------------
// Tables.

std::shared_ptr<ProxySession> ProxyServer::GetSession(uint64_t sid) const {
  MutexLock lock(sessionsMu_);
  auto it = sessions_.find(sid);
  return it == sessions_.end() ? nullptr : it->second;
}

size_t ProxyServer::GetSessionsCount() const {
  MutexLock lock(sessionsMu_);
  return sessions_.size();
}

// Gives a snapshot whose pointers keep the sessions alive. Callers can send to or delete sessions
// while going through it, without sessionsMu_; a session removed meanwhile may still be visited.
std::vector<std::shared_ptr<ProxySession>> ProxyServer::Sessions() const {
  std::vector<std::shared_ptr<ProxySession>> out;
  MutexLock lock(sessionsMu_);
  out.reserve(sessions_.size());
  for (const auto& [sid, session] : sessions_) out.push_back(session);
  return out;
}

void ProxyServer::DeleteSession(uint64_t sid) {
  std::shared_ptr<ProxySession> session;
  {
    MutexLock lock(sessionsMu_);
    auto it = sessions_.find(sid);
    // With two deletions of the same session, the second finds nothing and returns, so the session
    // is closed and the gauge lowered once.
    if (it == sessions_.end()) return;
    session = std::move(it->second);
    sessions_.erase(it);
  }
  // Closing comes back here for the table: not under the lock.
  session->Close();
  GetProxyMetrics().sessions->Dec();
}

void ProxyServer::StoreClient(const std::string& clientId, ClientEntry entry) {
  // Read before the entry is moved into the table. The two tables mirror each other, from client
  // id to entry and from media id back to client id, so they change together under one lock.
  std::string mediaId = entry.client->Id();
  MutexLock lock(clientsMu_);
  clients_[clientId] = std::move(entry);
  clientIds_[mediaId] = clientId;
}

bool ProxyServer::DeleteClient(const std::string& clientId, const sfu::Client* client) {
  bool removed = false;
  {
    MutexLock lock(clientsMu_);
    auto it = clients_.find(clientId);
    // The id alone isn't enough: the entry is removed only if it still belongs to the client the
    // caller means, so a late close can't take out another one stored under that id.
    if (it != clients_.end() && it->second.client.get() == client) {
      // Goes first because the media id is read from the entry that the next line destroys.
      clientIds_.erase(it->second.client->Id());
      clients_.erase(it);
      removed = true;
    }
  }
  // Outside the block because the idle check takes clientsMu_ again through HasClients.
  if (removed) fireShutdownIfIdle();
  return removed;
}

std::optional<ProxyServer::ClientEntry> ProxyServer::GetClient(const std::string& clientId) const {
  MutexLock lock(clientsMu_);
  auto it = clients_.find(clientId);
  if (it == clients_.end()) return std::nullopt;
  // A copy, whose shared pointer keeps the client alive even if it is removed from the table right
  // afterwards.
  return it->second;
}

std::string ProxyServer::GetClientId(const sfu::Client& client) const {
  std::string mediaId = client.Id();
  MutexLock lock(clientsMu_);
  auto it = clientIds_.find(mediaId);
  // An empty string means that the media id isn't registered.
  return it == clientIds_.end() ? std::string() : it->second;
}

bool ProxyServer::HasClients() const {
  MutexLock lock(clientsMu_);
  return !clients_.empty();
}

// ---------------------------------------------------------------------------
// HTTP.

void ProxyServer::installRoutes(http::Router& router, bool debug) {
  // The router may outlive the server: the handlers hold it weakly.
  std::weak_ptr<ProxyServer> weak = shared_from_this();
  // Turns a member function into a route handler. The server is locked for the whole request, so
  // it stays alive while the handler waits; if it is gone already, the reply is a 503.
  auto wrap = [weak](asio::awaitable<void> (ProxyServer::*fn)(http::Exchange&)) {
    return [weak, fn](http::Exchange& exchange) -> asio::awaitable<void> {
      auto self = weak.lock();
      if (!self) {
        exchange.Reply(http::HttpStatus::service_unavailable, "Server is shutting down\n");
        co_return;
      }
      self->setCommonHeaders(exchange.response);
      co_await ((*self).*fn)(exchange);
      // Set a second time in case the handler put another response in place of the one prepared
      // above.
      self->setCommonHeaders(exchange.response);
    };
  };
  if (debug) {
    LOGF(ctx_.Logger(), "Installing debug handlers in \"/debug/pprof\"");
    router.Handle("/debug/pprof", wrap(&ProxyServer::serveDebug), {http::Verb::get});
    // The exact path and the prefix are registered separately; serveDebug redirects the first to
    // the second and tells the rest apart by path.
    router.HandlePrefix("/debug/pprof/", wrap(&ProxyServer::serveDebug), {http::Verb::get});
  }
  router.Handle("/welcome", wrap(&ProxyServer::serveWelcome), {http::Verb::get});
  router.Handle("/proxy", wrap(&ProxyServer::serveProxy), {http::Verb::get});
  router.Handle("/stats", wrap(&ProxyServer::serveStats), {http::Verb::get});
  router.Handle("/metrics", wrap(&ProxyServer::serveMetrics), {http::Verb::get});
}

void ProxyServer::setCommonHeaders(http::Response& response) const {
  response.set(bhttp::field::server, std::string(kProgramName) + "/" + version_);
  response.set("X-Parlix-Signaling-Features", features_);
}

bool ProxyServer::allowStatsAccess(const http::Exchange& exchange) const {
  auto trusted = trustedProxies_.load();
  // The trusted proxies decide how the address is determined, so a wrong list there also affects
  // who gets at statistics, metrics and debug pages.
  std::string ip = client::GetRealUserIP(exchange, trusted.get());
  auto allowed = statsAllowedIps_.load();
  // Without a list nobody is let in.
  return allowed && allowed->Contains(std::string_view(ip));
}

asio::awaitable<void> ProxyServer::serveWelcome(http::Exchange& exchange) {
  exchange.Reply(http::HttpStatus::ok, welcomeMessage_, kJsonContentType);
  co_return;
}

asio::awaitable<void> ProxyServer::serveStats(http::Exchange& exchange) {
  if (!allowStatsAccess(exchange)) {
    exchange.Reply(http::HttpStatus::forbidden, "Authentication check failed");
    co_return;
  }
  json::object stats;
  stats["load"] = load_.load();
  auto mcu = mcu_.load();
  // Null in the output until the media layer has started, so the page can be asked for while Start
  // is still trying.
  stats["mcu"] = mcu ? json::value(mcu->GetStats()) : json::value(nullptr);
  stats["sessions"] = GetSessionsCount();
  std::string body;
  IndentValue(body, stats, 0);
  exchange.Reply(http::HttpStatus::ok, std::move(body), kJsonContentType);
  exchange.response.set("X-Content-Type-Options", "nosniff");
}

asio::awaitable<void> ProxyServer::serveMetrics(http::Exchange& exchange) {
  if (!allowStatsAccess(exchange)) {
    exchange.Reply(http::HttpStatus::forbidden, "Authentication check failed");
    co_return;
  }
  exchange.Reply(http::HttpStatus::ok, metrics::DefaultRegistry().Exposition(), metrics::kContentType);
}

asio::awaitable<void> ProxyServer::serveDebug(http::Exchange& exchange) {
  if (!allowStatsAccess(exchange)) {
    exchange.Reply(http::HttpStatus::forbidden, "Authentication check failed");
    co_return;
  }
  std::string_view target(exchange.request.target().data(), exchange.request.target().size());
  // Cuts off the query. Without a question mark find gives npos, and substr then returns the whole
  // target.
  std::string_view path = target.substr(0, target.find('?'));
  if (path == "/debug/pprof") {
    exchange.Reply(http::HttpStatus::temporary_redirect, "");
    exchange.response.set(bhttp::field::location, "/debug/pprof/");
    co_return;
  }
  if (path == "/debug/pprof/") {
    exchange.Reply(http::HttpStatus::ok,
                   "Diagnostics of the running process:\n"
                   "  /debug/pprof/cmdline  the command line\n");
    co_return;
  }
  if (path == "/debug/pprof/cmdline") {
    // The kernel separates the arguments with zero bytes, which are passed on unchanged. If
    // reading fails, the reply is empty but still a 200.
    auto data = ReadFile("/proc/self/cmdline");
    exchange.Reply(http::HttpStatus::ok, data.ok() ? *data : std::string());
    co_return;
  }
  exchange.Reply(http::HttpStatus::not_found, "Unknown profile\n");
}

asio::awaitable<void> ProxyServer::serveProxy(http::Exchange& exchange) {
  auto trusted = trustedProxies_.load();
  // Address and agent are taken from the request before the upgrade, for use in the log and for
  // the connection made later.
  std::string addr = client::GetRealUserIP(exchange, trusted.get());
  std::string agent(exchange.request[bhttp::field::user_agent]);
  client::UpgradeOptions options;
  options.subprotocols = {"janus-events"};
  // The upgrade is given its own copy of the common headers through the options, apart from those
  // that the route wrapper sets on the response.
  options.headers = {{"Server", std::string(kProgramName) + "/" + version_},
                     {"X-Parlix-Signaling-Features", features_}};
  auto upgraded = co_await client::AcceptWebSocket(exchange, options);
  if (!upgraded.ok()) {
    LOGF(ctx_.Logger(), "Could not upgrade request from %s: %s", addr.c_str(), upgraded.error().c_str());
    co_return;
  }
  // The subprotocol agreed on decides what the connection is for: Janus events are handled right
  // here until they end, anything else becomes a proxy client.
  if (upgraded->subprotocol == "janus-events") {
    // Our Janus reporting its own events (the same feed as the server's):
    // its bandwidth figures feed the load this proxy announces.
    co_await sfu::janus::RunEventsHandler(ctx_, Mcu(), std::move(*upgraded), addr, agent);
    co_return;
  }
  client::ClientOptions connOptions;
  connOptions.tasks = tasks_;
  auto conn = client::Client::Create(std::move(connOptions));
  auto proxyClient = std::make_shared<ProxyClient>(weak_from_this(), conn);
  {
    MutexLock lock(connectionsMu_);
    // Entered before the connection starts, so that one which closes at once finds its entry to
    // remove.
    connections_[proxyClient.get()] = proxyClient;
  }
  conn->SetConn(ctx_, std::move(*upgraded), TrimSpace(addr).empty() ? "unknown remote address" : addr,
                TrimSpace(agent).empty() ? "unknown user agent" : agent, false, proxyClient);
  // Comes last, when the socket, the handler and the table entry are in place, since messages may
  // arrive from here on.
  conn->Start();
}

}  // namespace signaling::proxy
