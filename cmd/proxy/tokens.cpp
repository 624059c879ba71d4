/*
 * Decides whether a token presented to the proxy is valid and finds the public key to check it
 * with. CheckToken reads the issuer from the still unverified token, asks a ProxyTokens for that
 * issuer's key and then parses the token again with the key. The keys come either from files
 * listed in the configuration or from etcd, looked up at each request. Both sources publish their
 * settings as an immutable table behind an atomic pointer: a reload builds a new table and swaps
 * it in, while a running lookup keeps the one it loaded.
 */
#include "cmd/proxy/tokens.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <variant>

#include "internal/strings.h"
#include "log/log.h"

namespace signaling::proxy {

namespace asio = boost::asio;

namespace {

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("open " + path + ": " + std::strerror(errno));
  std::ostringstream out;
  // An empty file gives an empty string and no error: inserting nothing only sets a fail bit on
  // out, and the check below looks at in alone.
  out << in.rdbuf();
  if (in.bad()) return Error("read " + path + ": " + std::strerror(errno));
  return out.str();
}

std::string TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Takes the list by value, so the sort leaves the caller's order alone. {"b", "a"} gives "[a b]",
// an empty list "[]".
std::string JoinSorted(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? " " : "") + ids[i];
  return out + "]";
}

// ---------------------------------------------------------------------------
// Keys from the configuration.

class StaticTokens final : public ProxyTokens {
 public:
  explicit StaticTokens(Context ctx) : ctx_(std::move(ctx)) {}

  // With strict set, the first problem ends the load and the current table stays. Without it, a
  // bad entry is logged and left out and the rest is still loaded. The table is built from nothing
  // each time, so an id whose file has become unreadable loses its earlier key on a reload.
  Status Load(const config::Config& config, bool strict) {
    auto& logger = ctx_.Logger();
    std::vector<std::string> options;
    // A missing section is no error, even when strict; it results in an empty table.
    if (config.HasSection("tokens")) {
      auto listed = config.Options("tokens");
      if (!listed.ok()) {
        if (strict) return listed.error();
        LOGF(logger, "Error reloading static tokens: %s", listed.error().c_str());
        // The options could not be listed at all, so the previous keys stay in use.
        return Ok();
      }
      options = std::move(*listed);
    }
    auto keys = std::make_shared<std::map<std::string, ProxyToken>>();
    for (const auto& id : options) {
      std::string file = TrimSpace(config.GetStringOr("tokens", id, ""));
      if (file.empty()) {
        if (strict) return Error("no filename given for token " + id);
        LOGF(logger, "No filename given for token %s, ignoring", id.c_str());
        continue;
      }
      auto data = ReadFile(file);
      if (!data.ok()) {
        if (strict) return Error::Wrap("could not read public key from " + file + ": ", data.error());
        LOGF(logger, "Could not read public key from %s, ignoring: %s", file.c_str(), data.error().c_str());
        continue;
      }
      auto key = jwt::ParsePublicKey(*data, jwt::KeyFamily::kRsa);
      if (!key.ok()) {
        if (strict) return Error::Wrap("could not parse public key from " + file + ": ", key.error());
        LOGF(logger, "Could not parse public key from %s, ignoring: %s", file.c_str(), key.error().c_str());
        continue;
      }
      (*keys)[id] = ProxyToken{id, *key};
    }
    if (keys->empty()) {
      LOGF(logger, "No token keys loaded");
    } else {
      std::vector<std::string> ids;
      for (const auto& [id, token] : *keys) ids.push_back(id);
      LOGF(logger, "Enabled token keys: %s", JoinSorted(ids).c_str());
    }
    // Published only when complete, so a concurrent Get sees either the old table or the new one.
    keys_.store(std::move(keys));
    return Ok();
  }

  // An unknown id is an empty optional and not an error; CheckToken reports the two differently.
  asio::awaitable<Result<std::optional<ProxyToken>>> Get(std::string id) override {
    // The local reference keeps this table alive even if a reload replaces it meanwhile. It is
    // null as long as no Load has succeeded.
    auto keys = keys_.load();
    if (keys) {
      if (auto it = keys->find(id); it != keys->end()) co_return std::optional<ProxyToken>(it->second);
    }
    co_return std::optional<ProxyToken>();
  }

  // A load that is not strict reports its problems in the log and returns Ok on every path, so
  // there is no status to pass on.
  void Reload(const config::Config& config) override { (void)Load(config, false); }

  // Swaps in an empty table, so later lookups find no key.
  void Close() override { keys_.store(std::make_shared<const std::map<std::string, ProxyToken>>()); }

 private:
  const Context ctx_;
  std::atomic<std::shared_ptr<const std::map<std::string, ProxyToken>>> keys_;
};

// ---------------------------------------------------------------------------
// Keys from etcd.

class EtcdTokens final : public ProxyTokens {
 public:
  static constexpr int kCacheSize = 4096;
  // Applies to each format by itself: with three formats and an etcd that does not answer, one Get
  // can take about three seconds.
  static constexpr std::chrono::seconds kReadTimeout{1};

  // Leaves formats_ null. LoadFormats has to run before the first Get, which dereferences it
  // unchecked.
  EtcdTokens(Context ctx, std::shared_ptr<etcd::Client> client) : ctx_(std::move(ctx)), client_(std::move(client)) {}

  // Splits the option at commas and drops blank pieces: "/a/%s, ,/b/%s" gives "/a/%s" and "/b/%s".
  void LoadFormats(const config::Config& config) {
    auto formats = std::make_shared<std::vector<std::string>>();
    std::string text = config.GetStringOr("tokens", "keyformat", "");
    size_t pos = 0;
    // The bound includes the size so that empty text is handled as well. The last piece sets comma
    // to the size, which moves pos one past it and ends the loop.
    while (pos <= text.size()) {
      size_t comma = text.find(',', pos);
      if (comma == std::string::npos) comma = text.size();
      std::string piece = TrimSpace(std::string_view(text).substr(pos, comma - pos));
      if (!piece.empty()) formats->push_back(piece);
      pos = comma + 1;
    }
    // The default puts the id directly below the root: "abc" is looked up as "/abc".
    if (formats->empty()) formats->push_back("/%s");
    // Sorted for the log only; Get tries the formats in their configured order.
    LOGF(ctx_.Logger(), "Using %s as token formats", JoinSorted(*formats).c_str());
    formats_.store(std::move(formats));
  }

  // Tries each format in turn and returns the first key that parses. Failed reads and unusable
  // values are logged and skipped, so the caller gets an empty optional even when etcd could not
  // be reached.
  asio::awaitable<Result<std::optional<ProxyToken>>> Get(std::string id) override {
    auto& logger = ctx_.Logger();
    // One snapshot for the whole lookup: a reload may swap the formats while this coroutine is
    // suspended in a read.
    auto formats = formats_.load();
    for (const auto& format : *formats) {
      std::string key = format;
      // Replaces the first "%s" only; a format without one is used as it stands.
      if (auto at = key.find("%s"); at != std::string::npos) key.replace(at, 2, id);
      auto ctx = ctx_.WithTimeout(co_await asio::this_coro::executor, kReadTimeout);
      auto response = co_await client_->Get(ctx, key);
      ctx.Cancel();
      if (!response.ok()) {
        LOGF(logger, "Could not get public key from %s for %s: %s", key.c_str(), id.c_str(),
             response.error().c_str());
        continue;
      }
      if (response->kvs.empty()) continue;
      if (response->kvs.size() > 1) LOGF(logger, "Received multiple keys for %s, using last", key.c_str());
      const std::string& value = response->kvs.back().value;
      // etcd is asked every time, so the cache saves only the parsing. Comparing the stored text
      // means that a key changed in etcd takes effect at the next lookup, and its entry is then
      // overwritten.
      if (auto cached = cache_.Get(key); cached && cached->keyValue == value) {
        co_return std::optional<ProxyToken>(cached->token);
      }
      auto parsed = jwt::ParsePublicKey(value, jwt::KeyFamily::kRsa);
      if (!parsed.ok()) {
        LOGF(logger, "Could not get public key from %s for %s: %s", key.c_str(), id.c_str(),
             parsed.error().c_str());
        continue;
      }
      ProxyToken token{id, *parsed};
      cache_.Set(key, CacheEntry{value, token});
      co_return std::optional<ProxyToken>(token);
    }
    co_return std::optional<ProxyToken>();
  }

  // The cache can stay: its entries go by the full etcd key and are checked against the current
  // value, whatever the formats are.
  void Reload(const config::Config& config) override { LoadFormats(config); }

  void Close() override {
    if (Status s = client_->Close(); !s.ok()) LOGF(ctx_.Logger(), "Error while closing etcd client: %s", s.error().c_str());
  }

 private:
  struct CacheEntry {
    std::string keyValue;
    ProxyToken token;
  };
  const Context ctx_;
  const std::shared_ptr<etcd::Client> client_;
  std::atomic<std::shared_ptr<const std::vector<std::string>>> formats_;
  container::LruCache<CacheEntry> cache_{kCacheSize};
};

}  // namespace

// Loads strictly, so a bad entry fails the creation, whereas a later Reload skips it.
Result<std::shared_ptr<ProxyTokens>> NewStaticTokens(const Context& ctx, const config::Config& config) {
  auto tokens = std::make_shared<StaticTokens>(ctx);
  if (Status s = tokens->Load(config, true); !s.ok()) return s.error();
  return std::shared_ptr<ProxyTokens>(std::move(tokens));
}

Result<std::shared_ptr<ProxyTokens>> NewEtcdTokensWithClient(const Context& ctx, std::shared_ptr<etcd::Client> client,
                                                             const config::Config& config) {
  if (!client->IsConfigured()) return Error("no etcd endpoints configured");
  auto tokens = std::make_shared<EtcdTokens>(ctx, std::move(client));
  // Done before the object is handed out, since Get needs the formats.
  tokens->LoadFormats(config);
  return std::shared_ptr<ProxyTokens>(std::move(tokens));
}

Result<std::shared_ptr<ProxyTokens>> NewEtcdTokens(const Context& ctx, asio::any_io_executor executor,
                                                   const config::Config& config) {
  auto client = etcd::NewClient(std::move(executor), ctx, config, "tokens");
  if (!client.ok()) return client.error();
  return NewEtcdTokensWithClient(ctx, *client, config);
}

// ---------------------------------------------------------------------------
// The check of a token.

namespace {

TokenFailure Failure(std::string reason, api::Error error) { return TokenFailure{std::move(reason), std::move(error)}; }

// Claims reads the registered claims; false when one has the wrong type.
bool Claims(const boost::json::object& claims, TokenClaims& out) {
  // An absent or null claim counts as not given and leaves the field untouched; only a value of
  // another type is refused.
  auto str = [&](const char* name, std::string& field) {
    auto it = claims.find(name);
    if (it == claims.end() || it->value().is_null()) return true;
    if (!it->value().is_string()) return false;
    field = std::string(it->value().get_string());
    return true;
  };
  // When this or a later check fails, out may already be partly filled, so the caller must not use
  // it.
  if (!str("iss", out.issuer) || !str("sub", out.subject) || !str("jti", out.id)) return false;
  // The audience may be one string or an array of strings: "a" gives one entry, ["a", "b"] gives
  // two. A single element of another type refuses the whole token.
  if (auto it = claims.find("aud"); it != claims.end() && !it->value().is_null()) {
    if (it->value().is_string()) {
      out.audience.emplace_back(it->value().get_string());
    } else if (it->value().is_array()) {
      for (const auto& a : it->value().get_array()) {
        if (!a.is_string()) return false;
        out.audience.emplace_back(a.get_string());
      }
    } else {
      return false;
    }
  }
  for (auto [name, field] : {std::pair{"exp", &out.expires_at}, std::pair{"nbf", &out.not_before},
                             std::pair{"iat", &out.issued_at}}) {
    auto value = jwt::NumericDate(claims, name);
    if (!value.ok()) return false;
    *field = *value;
  }
  return true;
}

}  // namespace

// Returns the claims or a failure made of a short reason and the error to report. The caller
// passes in the time, so that both parses and the age check go by the same instant.
asio::awaitable<std::variant<TokenClaims, TokenFailure>> CheckToken(const Context& ctx, ProxyTokens& tokens,
                                                                    std::string token,
                                                                    std::chrono::system_clock::time_point now) {
  auto& logger = ctx.Logger();
  jwt::VerifyOptions options;
  options.algorithms = {"RS256", "RS384", "RS512"};
  options.leeway = kTokenLeeway;
  options.now = now;

  // The issuer names the key: read it before the key is looked up (the
  // lookup may have to ask etcd, which the verification cannot wait for).
  std::optional<jwt::Token> unverified;
  // This pass is meant to fail: the callback keeps a copy of the decoded token and refuses to give
  // a key. Whether the callback was reached tells a token that could be decoded from one that
  // could not.
  auto first = jwt::Parse(token, options, [&](const jwt::Token& t) -> Result<jwt::Key> {
    unverified = t;
    return Error("key pending");
  });
  if (!unverified) {
    // Malformed, or a method other than the accepted ones.
    LOGF(logger, "Could not parse token: %s", first.error().c_str());
    co_return Failure("auth-failed", AuthFailed());
  }
  if (jwt::FamilyOf(unverified->alg) != jwt::KeyFamily::kRsa) {
    LOGF(logger, "Unexpected signing method: %s", unverified->alg.c_str());
    co_return Failure("unsupported-signing-method", AuthFailed());
  }
  // Not yet proven at this point. The claims serve to find the key and are returned only after the
  // same token string has passed the second parse.
  TokenClaims claims;
  if (!Claims(unverified->claims, claims)) {
    LOGF(logger, "Unsupported claims type: %s", api::ToJson(unverified->claims).c_str());
    co_return Failure("unsupported-claims", AuthFailed());
  }

  // Kept instead of returned at once. It is used only if the second parse fails for something
  // other than the token's times, which have their own failures.
  std::string reason;
  auto found = co_await tokens.Get(claims.issuer);
  std::optional<jwt::Key> key;
  if (!found.ok()) {
    LOGF(logger, "Could not get token for %s: %s", claims.issuer.c_str(), found.error().c_str());
    reason = "missing-issuer";
  } else if (!*found || !(*found)->key) {
    LOGF(logger, "Issuer %s is not supported", claims.issuer.c_str());
    reason = "unsupported-issuer";
  } else {
    key = (*found)->key;
  }
  // The actual verification. The key was fetched beforehand, so this callback need not wait;
  // without a key it returns an error, and the claims are not accepted.
  auto parsed = jwt::Parse(token, options, [&](const jwt::Token&) -> Result<jwt::Key> {
    if (!found.ok()) return found.error();
    if (!key) return Error("no key found for issuer");
    return *key;
  });
  if (!parsed.ok()) {
    const auto& e = parsed.error();
    if (e.Is(jwt::kNotValidYet)) co_return Failure("not-valid-yet", TokenNotValidYet());
    if (e.Is(jwt::kExpired)) co_return Failure("expired", TokenExpired());
    co_return Failure(reason.empty() ? "auth-failed" : reason, AuthFailed());
  }
  const int64_t nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A token must state when it was issued; without that it counts as expired. One issued exactly
  // kTokenMaxAge ago still passes, one second more does not, and the leeway is not added here.
  // This holds even if the token's own expiry lies further ahead.
  if (!claims.issued_at || *claims.issued_at < nowSeconds - kTokenMaxAge.count()) {
    co_return Failure("expired", TokenExpired());
  }
  co_return claims;
}

}  // namespace signaling::proxy
