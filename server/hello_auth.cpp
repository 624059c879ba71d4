/*
 * Turns a hello message into a backend and an auth response, whichever protocol version the client
 * speaks. Version 1 posts the client's parameters to the backend's signaling endpoint; version 2
 * verifies a signed token locally with a key from the backend's capabilities and builds the same
 * kind of response from its claims. The caller therefore handles both alike. Parsed keys are
 * shared between calls through tokenKeys_.
 */
#include "server/hello_auth.h"

#include "backend/configuration.h"
#include "log/log.h"

namespace signaling::server {

namespace asio = boost::asio;

// A base that does not parse yields a URL with only the path, so callers need a base that was
// accepted before.
boost::urls::url SignalingUrl(std::string_view base) {
  auto parsed = backend::ParseUrl(base);
  boost::urls::url url = parsed.ok() ? *parsed : boost::urls::url();
  std::string path(url.path());
  // "/nc" becomes "/nc/" here, so that the endpoint's path is added as a new segment instead of
  // being glued to "nc".
  if (path.empty() || path.back() != '/') path.push_back('/');
  path += backend::kBackendSignalingPath;
  url.set_path(path);
  return url;
}

// The message is held by reference across suspensions: the caller must keep it alive until the
// result is there, with both hello and hello->auth set.
asio::awaitable<HelloAuthenticator::Result_> HelloAuthenticator::Authenticate(const api::ClientMessage& message,
                                                                              log::Logger& logger) {
  auto& hello = *message.hello;
  auto& auth = *hello.auth;
  backend::BackendPtr backend = backend_->GetBackend(auth.url);
  if (!backend) co_return api::AsFailure("invalid_backend", "The backend URL is not supported.");
  if (hello.version == api::kHelloVersionV1) {
    auto request = backend::NewBackendClientAuthRequest(auth.params);
    backend::BackendClientResponse response;
    auto op = backend_->PerformJSONRequest(backendContext_(), SignalingUrl(auth.url), request, response);
    Status st = co_await std::move(op);
    if (!st) co_return st.error();
    co_return std::make_pair(backend, std::move(response));
  }
  if (hello.version == api::kHelloVersionV2) {
    auto op = verifyHelloV2(backend, message, logger);
    auto response = co_await std::move(op);
    if (!response.ok()) co_return response.error();
    co_return std::make_pair(backend, std::move(*response));
  }
  co_return api::AsFailure("invalid_hello_version", "The hello version is not supported.");
}

asio::awaitable<Result<backend::BackendClientResponse>> HelloAuthenticator::verifyHelloV2(
    const backend::BackendPtr& backend, const api::ClientMessage& message, log::Logger& logger) {
  auto& hello = *message.hello;
  auto& auth = *hello.auth;
  auto url = backend::ParseUrl(auth.url);
  if (!url.ok()) co_return api::AsFailure("invalid_backend", "The backend URL is not supported.");
  std::string token;
  // Federation tokens travel in other parameters than user tokens, and are taken only when the
  // backend announces "federation-v2". Absent parameters give an empty token, which is then left
  // to jwt::Parse.
  if (auth.type == api::kHelloClientTypeFederation) {
    auto op = backend_->HasCapabilityFeature(backendContext_(), *url, "federation-v2");
    bool federation = co_await std::move(op);
    if (!federation) co_return api::AsFailure("federation_unsupported", "The target server does not support federation.");
    token = auth.federation_params ? auth.federation_params->token : std::string();
  } else {
    token = auth.hello_v2_params ? auth.hello_v2_params->token : std::string();
  }

  // The key comes from the backend's capabilities; a cached entry without a
  // key is fetched once more.
  auto keyOp = backend_->GetStringConfig(backendContext_(), *url, "signaling", "hello-v2-token-key");
  auto value = co_await std::move(keyOp);
  // A fresh answer without a key is final; only a cached one may be outdated, so it is dropped and
  // asked for once more.
  if (!value.found && value.cached) {
    backend_->InvalidateCapabilities(*url);
    auto retryOp = backend_->GetStringConfig(backendContext_(), *url, "signaling", "hello-v2-token-key");
    value = co_await std::move(retryOp);
  }
  std::optional<std::string> keyText;
  if (value.found) keyText = value.value;

  jwt::VerifyOptions options;
  options.algorithms = {"RS256", "RS384", "RS512", "ES256", "ES384", "ES512", "EdDSA"};
  options.leeway = kTokenLeeway;
  // The callback picks the key once the token's header is known, because the family of the
  // algorithm decides how the key text is parsed.
  auto parsed = jwt::Parse(token, options, [&](const jwt::Token& t) -> Result<jwt::Key> {
    jwt::KeyFamily family = jwt::FamilyOf(t.alg);
    if (family == jwt::KeyFamily::kUnknown) {
      LOGF(logger, "Unexpected signing method: %s", t.alg.c_str());
      return Error("unexpected signing method: " + t.alg);
    }
    if (!keyText) return Error("no key found for issuer");
    // Parsing a PEM key costs far more than checking a signature: keep the
    // parsed keys by their text.
    std::string cacheKey = std::to_string(static_cast<int>(family)) + "|" + *keyText;
    if (auto cached = tokenKeys_.Get(cacheKey)) return *cached;
    auto key = family == jwt::KeyFamily::kEd25519 ? jwt::ParseEd25519PublicKey(*keyText)
                                                  : jwt::ParsePublicKey(*keyText, family);
    if (!key.ok()) return Error::Wrap("could not parse token key: ", key.error());
    // Only keys that parsed are stored; a bad text is tried again with the next token.
    tokenKeys_.Set(cacheKey, *key);
    return key;
  });
  if (!parsed.ok()) {
    const auto& e = parsed.error();
    if (e.Is(jwt::kNotValidYet)) co_return api::AsFailure("token_not_valid_yet", "The token is not valid yet.");
    if (e.Is(jwt::kExpired)) co_return api::AsFailure("token_expired", "The token is expired.");
    LOGF(logger, "Invalid token for backend %s: %s", backend->Id().c_str(), e.c_str());
    co_return api::AsFailure("invalid_token", "The passed token is invalid.");
  }
  auto& claims = parsed->claims;
  auto iat = jwt::NumericDate(claims, "iat");
  auto exp = jwt::NumericDate(claims, "exp");
  if (!iat.ok() || !exp.ok()) co_return api::AsFailure("invalid_token", "The passed token is invalid.");
  // A token without "iat" is refused here, as is one without "exp" below, even though its
  // signature is valid.
  if (!*iat) co_return api::AsFailure("token_not_valid_yet", "The token is not valid yet.");
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // With a leeway of 60 and now at 1000, an exp of 950 still passes, since 950 is not below 940,
  // while 939 is expired. An exp before iat counts as expired too.
  if (!*exp || **exp < **iat || **exp < now - kTokenLeeway.count()) {
    co_return api::AsFailure("token_expired", "The token is expired.");
  }
  std::string subject;
  if (auto it = claims.find("sub"); it != claims.end()) {
    if (!it->value().is_string()) co_return api::AsFailure("invalid_token", "The passed token is invalid.");
    subject = std::string(it->value().get_string());
  }
  backend::BackendClientResponse response;
  response.type = "auth";
  response.auth.emplace();
  response.auth->version = hello.version;
  response.auth->userId = subject;
  // A null "userdata" is treated like a missing one; anything else is passed on as raw JSON.
  if (auto it = claims.find("userdata"); it != claims.end() && !it->value().is_null()) {
    std::string raw;
    api::JsonWriter w(raw);
    w.Value(it->value());
    response.auth->user = api::RawJson(std::move(raw));
  }
  co_return response;
}

}  // namespace signaling::server
