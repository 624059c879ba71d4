// Verifies arbitrary text as a token with fixed test keys, and reads
// arbitrary text as the public keys that backends publish for tokens.
//
// The first byte selects what the rest is (bits 0-1) and the verification
// options (bit 2: no "iat" check, bit 3: a leeway of one minute):
//   0  a compact token, verified as received;
//   1  "<header JSON>\n<claims JSON>", signed here with the Ed25519 test key
//      so that the claim checks after the signature are reached; a token
//      that verifies must verify again, with the same claims, once signed
//      anew by Sign;
//   2  a public key: as Ed25519 (PEM or base64) and as PEM of every family;
//   3  a compact token, as 0.
// Every failure must carry one of the documented kinds.

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/jwt.h"

namespace {

namespace jwt = signaling::jwt;

const char kEd25519PrivatePem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIFSft3X9yQAb7hwbSwK5Sz5bdW4eHfyOWIaqrRFlJ43n\n"
    "-----END PRIVATE KEY-----\n";

const char kEcdsaPublicPem[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE5ImnKwOQIOda9O+gEdglDUVTgYd/\n"
    "wAQOVHGqWJfZlK4On5i1/jsJLmVkeC16INltul3+Vhh5ZR9CQT+4FP2yDQ==\n"
    "-----END PUBLIC KEY-----\n";

const char kRsaPublicPem[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA24St5yKQ7i+6nnmda3Ch\n"
    "7pPvUZ0n8uXzZPUl+q6m7MNnJ8m4dZhCrxlWs5f289Cd/ccpLb0VFQ5FeiFrJfFY\n"
    "083Z5iGcal1Nngh8sXTHJsX9Ax+6lxgARo9cB923YkUQ7RO2lGA2NZ9Lj6SNPAf3\n"
    "ICMy2Ov7+afD2cCo1lWrzLz4583PK/Mk9I+96oOOs6eNvWxPdZGT75d/5tIq767R\n"
    "wGpbbCpI/OA14sEv4HkuLBV91sSvAODPzXezU1DhHVHRL4VCj/v56jLKw//SCHuU\n"
    "qUO/a62hXxjUc/9SClP3IPdrPbpiCsC1vcxLwIVIvYAvdR5k2kX6xYrOlnh6cVVF\n"
    "YQIDAQAB\n"
    "-----END PUBLIC KEY-----\n";

// 2024-06-01T00:00:00Z, so that the time claims of the seeds stay valid.
constexpr std::chrono::seconds kNow{1717200000};

struct Keys {
  jwt::Key ed25519;  // private; verifies too
  jwt::Key ecdsa;
  jwt::Key rsa;
};

const Keys& keys() {
  static const Keys k = [] {
    Keys k;
    k.ed25519 = std::move(jwt::ParsePrivateKey(kEd25519PrivatePem)).value();
    k.ecdsa = std::move(jwt::ParsePublicKey(kEcdsaPublicPem, jwt::KeyFamily::kEcdsa)).value();
    k.rsa = std::move(jwt::ParsePublicKey(kRsaPublicPem, jwt::KeyFamily::kRsa)).value();
    return k;
  }();
  return k;
}

signaling::Result<jwt::Key> KeyFor(const jwt::Token& token) {
  switch (jwt::FamilyOf(token.alg)) {
    case jwt::KeyFamily::kRsa: return keys().rsa;
    case jwt::KeyFamily::kEcdsa: return keys().ecdsa;
    case jwt::KeyFamily::kEd25519: return keys().ed25519;
    default: return signaling::Error("no key for " + token.alg);
  }
}

std::string SignEd25519(const std::string& input) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  std::string sig;
  bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, keys().ed25519.get()) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                           input.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) __builtin_trap();
  return sig;
}

// Same JSON, with numbers allowed a few steps apart: the claims are read by
// Boost.JSON, whose parser does not always round a decimal to the nearest
// double, so a number may move by a step or two when written and read again.
bool SameJson(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_double() && b.is_double()) {
    double x = a.get_double();
    const double y = b.get_double();
    for (int i = 0; i < 8 && x != y; ++i) x = std::nextafter(x, y);
    return x == y;
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto& p = a.get_array();
    const auto& q = b.get_array();
    if (p.size() != q.size()) return false;
    for (size_t i = 0; i < p.size(); ++i) {
      if (!SameJson(p[i], q[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const auto& p = a.get_object();
    const auto& q = b.get_object();
    if (p.size() != q.size()) return false;
    for (const auto& kv : p) {
      const auto* other = q.if_contains(kv.key());
      if (other == nullptr || !SameJson(kv.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

signaling::Result<jwt::Token> Verify(std::string_view token, const jwt::VerifyOptions& options) {
  auto parsed = jwt::Parse(token, options, KeyFor);
  if (!parsed.ok()) {
    const auto& e = parsed.error();
    if (!e.Is(jwt::kMalformed) && !e.Is(jwt::kUnverifiable) && !e.Is(jwt::kSignatureInvalid) &&
        !e.Is(jwt::kExpired) && !e.Is(jwt::kNotValidYet) && !e.Is(jwt::kClaimsInvalid)) {
      __builtin_trap();
    }
  }
  return parsed;
}

void CheckKeyText(std::string_view text) {
  (void)jwt::ParseEd25519PublicKey(text);
  for (auto family : {jwt::KeyFamily::kRsa, jwt::KeyFamily::kEcdsa, jwt::KeyFamily::kEd25519}) {
    (void)jwt::ParsePublicKey(text, family);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  auto decoded = jwt::Base64UrlDecode(jwt::Base64UrlEncode(rest));
  if (!decoded.ok() || *decoded != rest) __builtin_trap();

  jwt::VerifyOptions options;
  options.algorithms = {"RS256", "RS384", "RS512", "ES256", "ES384", "ES512", "EdDSA"};
  options.now = std::chrono::system_clock::time_point(kNow);
  options.checkIssuedAt = (mode & 4) == 0;
  options.leeway = (mode & 8) != 0 ? std::chrono::seconds(60) : std::chrono::seconds(0);

  switch (mode & 3) {
    case 1: {
      const size_t nl = rest.find('\n');
      if (nl == std::string_view::npos) return 0;
      const std::string input =
          jwt::Base64UrlEncode(rest.substr(0, nl)) + "." + jwt::Base64UrlEncode(rest.substr(nl + 1));
      const std::string token = input + "." + jwt::Base64UrlEncode(SignEd25519(input));
      auto parsed = Verify(token, options);
      if (!parsed.ok() || parsed->alg != "EdDSA") return 0;
      auto resigned = jwt::Sign("EdDSA", parsed->claims, keys().ed25519);
      if (!resigned.ok()) __builtin_trap();
      auto again = Verify(*resigned, options);
      if (!again.ok() || !SameJson(again->claims, parsed->claims)) __builtin_trap();
      return 0;
    }
    case 2:
      CheckKeyText(rest);
      return 0;
    default:
      (void)Verify(rest, options);
      return 0;
  }
}
