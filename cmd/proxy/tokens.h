#pragma once

// The keys that clients of the proxy sign their tokens with, and the check
// of a token.
//
// Every client proves its identity with a JWT signed by its RSA key; the
// token's issuer ("iss") names the public key to verify it with. The keys
// come from the configuration ([tokens]: token id = PEM file) or from etcd
// (one key per token id under configurable key formats).

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "container/lru_cache.h"
#include "etcd/etcd_client.h"
#include "internal/context.h"
#include "internal/error.h"
#include "internal/jwt.h"
#include "proxy/messages.h"

namespace signaling::proxy {

struct ProxyToken {
  std::string id;  // the token id, the issuer of the tokens
  jwt::Key key;    // RSA public key
};

// ProxyTokens looks up the key of a token id.
class ProxyTokens {
 public:
  virtual ~ProxyTokens() = default;
  // Get returns the token of the id, none for an unknown id, or a failure.
  virtual boost::asio::awaitable<Result<std::optional<ProxyToken>>> Get(std::string id) = 0;
  // Reload reads the keys again; failures are logged and keep the old ones.
  // Reads files: call it off the event loops.
  virtual void Reload(const config::Config& config) = 0;
  virtual void Close() = 0;
};

// NewStaticTokens reads every option of [tokens] as a token id naming the
// PEM file of its public key. A missing or bad file fails.
Result<std::shared_ptr<ProxyTokens>> NewStaticTokens(const Context& ctx, const config::Config& config);

// NewEtcdTokens reads the keys from etcd; [tokens] keyformat is a
// comma-separated list of key formats in which "%s" stands for the token id
// (default "/%s").
Result<std::shared_ptr<ProxyTokens>> NewEtcdTokens(const Context& ctx, boost::asio::any_io_executor executor,
                                                   const config::Config& config);
// NewEtcdTokensWithClient is NewEtcdTokens with a given etcd client.
Result<std::shared_ptr<ProxyTokens>> NewEtcdTokensWithClient(const Context& ctx,
                                                             std::shared_ptr<etcd::Client> client,
                                                             const config::Config& config);

// TokenFailure is why a token was refused: the reason counted in the
// token error metric and the error answered to the client.
struct TokenFailure {
  std::string reason;  // "auth-failed", "expired", "not-valid-yet", "unsupported-issuer", ...
  api::Error error;
};

// How far a token's times may be off, and how old it may be.
inline constexpr std::chrono::seconds kTokenLeeway{60};
inline constexpr std::chrono::seconds kTokenMaxAge{360};

// CheckToken verifies a client's token: RS256, RS384 or RS512 signed by the
// key of its issuer, within its times (with kTokenLeeway), with an "iat"
// no older than kTokenMaxAge.
boost::asio::awaitable<std::variant<TokenClaims, TokenFailure>> CheckToken(
    const Context& ctx, ProxyTokens& tokens, std::string token,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace signaling::proxy
