/*
 * Signs and checks backend requests with a keyed hash over a random string and the body. The
 * sending side draws the random string and puts it with the checksum into two headers; the
 * receiving side reads both, computes the checksum again from the body it got and compares. Both
 * sides must use the same secret and the exact bytes of the body, so serializing it again in
 * between would break the match.
 */
#include "backend/checksum.h"

#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>

#include "session/random.h"

namespace signaling::backend {

std::string CalculateBackendChecksum(std::string_view random, std::string_view body, std::string_view secret) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>("SHA256"), 0),
                         OSSL_PARAM_construct_end()};
  size_t out = 0;
  static const unsigned char kEmpty = 0;
  // A null key pointer would mean "no key given" to OpenSSL, and data() of an empty view may be
  // null, hence the dummy address with length 0.
  EVP_MAC_init(ctx, secret.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
               params);
  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(random.data()), random.size());
  // Two updates hash the same bytes as one over the joined text, without building a copy.
  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(body.data()), body.size());
  EVP_MAC_final(ctx, digest, &out, sizeof(digest));
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  length = static_cast<unsigned int>(out);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0xa3 becomes "a3", and the 32 bytes of SHA-256 become 64 characters.
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xf]);
  }
  return hex;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are collected with OR, so one differing bit anywhere leaves diff non-zero and the
  // loop's length does not depend on where it is.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool ValidateBackendChecksumValue(std::string_view checksum, std::string_view random, std::string_view body,
                                  std::string_view secret) {
  return ConstantTimeEqual(checksum, CalculateBackendChecksum(random, body, secret));
}

void AddBackendChecksum(http::Request& request, std::string_view body, std::string_view secret) {
  std::string random = session::RandomString(64);
  request.set(kHeaderBackendSignalingChecksum, CalculateBackendChecksum(random, body, secret));
  request.set(kHeaderBackendSignalingRandom, random);
}

bool ValidateBackendChecksum(const http::Request& request, std::string_view body, std::string_view secret) {
  std::string_view random;
  std::string_view checksum;
  if (auto it = request.find(kHeaderBackendSignalingRandom); it != request.end()) random = it->value();
  if (auto it = request.find(kHeaderBackendSignalingChecksum); it != request.end()) checksum = it->value();
  // Without a checksum header the lengths are 0 and 64, so the comparison fails.
  return ValidateBackendChecksumValue(checksum, random, body, secret);
}

}  // namespace signaling::backend
