#include "session/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "log/log.h"

namespace signaling::session {

namespace {

constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::size_t kChunkBytes = 16;  // 128 bits
constexpr std::size_t kChunkChars = 26;  // ceil(128 / 5)

// Unpadded base32 of 16 bytes: 25 full groups of 5 bits and a last one
// holding the remaining 3 bits.
void encodeChunk(const std::uint8_t (&src)[kChunkBytes], char (&dst)[kChunkChars]) {
  std::uint32_t buffer = 0;
  int bits = 0;
  std::size_t out = 0;
  for (std::uint8_t byte : src) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      dst[out++] = kBase32Alphabet[(buffer >> bits) & 0x1f];
    }
  }
  if (bits > 0) dst[out++] = kBase32Alphabet[(buffer << (5 - bits)) & 0x1f];
}

}  // namespace

std::string RandomString(std::size_t n) {
  std::string result;
  result.reserve(n);
  while (result.size() < n) {
    std::uint8_t random[kChunkBytes];
    if (RAND_bytes(random, sizeof(random)) != 1) {
      // Without a working random source no id or secret can be made safely.
      char text[256];
      ERR_error_string_n(ERR_get_error(), text, sizeof(text));
      SLOGF("Could not read from the cryptographic random source: %s", text);
      std::abort();
    }
    char chunk[kChunkChars];
    encodeChunk(random, chunk);
    result.append(chunk, std::min(kChunkChars, n - result.size()));
  }
  return result;
}

}  // namespace signaling::session
