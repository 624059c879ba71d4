#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace signaling::jwt {

// Error kinds of token verification.
inline constexpr std::string_view kMalformed = "jwt.malformed";
inline constexpr std::string_view kUnverifiable = "jwt.unverifiable";  // no key / unexpected method
inline constexpr std::string_view kSignatureInvalid = "jwt.signature_invalid";
inline constexpr std::string_view kExpired = "jwt.expired";
inline constexpr std::string_view kNotValidYet = "jwt.not_valid_yet";  // "nbf" or "iat" in the future
inline constexpr std::string_view kClaimsInvalid = "jwt.claims_invalid";  // a time claim of the wrong type

// Key is a public or private key (OpenSSL EVP_PKEY) shared between users.
using Key = std::shared_ptr<EVP_PKEY>;

enum class KeyFamily { kRsa, kEcdsa, kEd25519, kUnknown };

// FamilyOf returns the key family that an "alg" value needs.
KeyFamily FamilyOf(std::string_view alg);

// ParsePublicKey reads a PEM public key ("-----BEGIN PUBLIC KEY-----", or an
// RSA public key) of the given family.
Result<Key> ParsePublicKey(std::string_view pem, KeyFamily family);
// ParseEd25519PublicKey accepts a PEM key or the standard base64 encoding
// of the raw 32-byte key.
Result<Key> ParseEd25519PublicKey(std::string_view text);
Result<Key> ParsePrivateKey(std::string_view pem);

struct Token {
  std::string alg;
  boost::json::object header;
  boost::json::object claims;
};

struct VerifyOptions {
  std::vector<std::string> algorithms;  // accepted "alg" values
  std::chrono::seconds leeway{0};
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  // Whether "iat" in the future fails the token.
  bool checkIssuedAt = true;
};

// KeyFunc returns the key for the token (after its header was read).
using KeyFunc = std::function<Result<Key>(const Token& token)>;

// Parse verifies the signature and the standard time claims ("exp", "nbf",
// "iat" when present) and returns the token. Failures carry one of the
// kinds above.
Result<Token> Parse(std::string_view token, const VerifyOptions& options, const KeyFunc& keyFunc);

// Sign creates a token with the given algorithm (RS256/384/512,
// ES256/384/512, EdDSA) and private key.
Result<std::string> Sign(std::string_view alg, const boost::json::object& claims, const Key& key);

// Claim helpers: a numeric date read as seconds; missing claims give
// std::nullopt, values of the wrong type an error.
Result<std::optional<int64_t>> NumericDate(const boost::json::object& claims, std::string_view name);

// Base64Encode is standard base64 with padding (RFC 4648, section 4).
std::string Base64Encode(std::string_view data);
std::string Base64UrlEncode(std::string_view data);
Result<std::string> Base64UrlDecode(std::string_view text);

}  // namespace signaling::jwt
