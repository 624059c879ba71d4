/*
 * Hands out cryptographic random bytes, and base32 text made from them. RandomString asks
 * FillRandom for 16 bytes at a time; small requests are served from a pool owned by the calling
 * thread, which needs no lock, and larger ones go to RAND_bytes directly. A fork handler raises a
 * shared counter, and a pool that sees a new value discards its bytes before serving.
 */
#include "session/random.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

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
    // Bits shifted out at the top were already written: at most 4 are pending when a byte comes
    // in, 12 after it.
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      dst[out++] = kBase32Alphabet[(buffer >> bits) & 0x1f];
    }
  }
  // The last 3 bits move up by 2: 101 becomes 10100, index 20, the letter U.
  if (bits > 0) dst[out++] = kBase32Alphabet[(buffer << (5 - bits)) & 0x1f];
}

// Bumped in a forked child, whose pools hold its parent's bytes.
std::atomic<std::uint64_t> forkGeneration{0};

void OnFork() { forkGeneration.fetch_add(1, std::memory_order_relaxed); }

struct Pool {
  static constexpr std::size_t kSize = 512;

  Pool() {
    // The static runs the registration once per process, not once per thread's pool.
    static const bool registered = pthread_atfork(nullptr, nullptr, OnFork) == 0;
    (void)registered;
  }
  ~Pool() { OPENSSL_cleanse(bytes, sizeof bytes); }

  bool take(std::uint8_t* out, std::size_t n) {
    const std::uint64_t generation = forkGeneration.load(std::memory_order_relaxed);
    if (generation != this->generation) {
      OPENSSL_cleanse(bytes, sizeof bytes);
      left = 0;
      this->generation = generation;
    }
    while (n > 0) {
      if (left == 0) {
        // On failure left stays 0, so the next call tries the source again; out may be partly
        // filled by then.
        if (RAND_bytes(bytes, static_cast<int>(kSize)) != 1) return false;
        left = kSize;
      }
      const std::size_t k = std::min(n, left);
      // Unused bytes sit at the end: with left at 500, reading starts at offset 12.
      std::uint8_t* from = bytes + (kSize - left);
      std::memcpy(out, from, k);
      OPENSSL_cleanse(from, k);
      out += k;
      n -= k;
      left -= k;
    }
    return true;
  }

  std::uint8_t bytes[kSize];
  std::size_t left = 0;
  std::uint64_t generation = 0;
};

}  // namespace

bool FillRandom(std::span<std::uint8_t> out) {
  // Large requests go straight to the source.
  if (out.size() > Pool::kSize / 4) return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
  thread_local Pool pool;
  return pool.take(out.data(), out.size());
}

std::string RandomString(std::size_t n) {
  std::string result;
  result.reserve(n);
  while (result.size() < n) {
    std::uint8_t random[kChunkBytes];
    if (!FillRandom(random)) {
      // Without a working random source no id or secret can be made safely.
      char text[256];
      ERR_error_string_n(ERR_get_error(), text, sizeof(text));
      SLOGF("Could not read from the cryptographic random source: %s", text);
      std::abort();
    }
    char chunk[kChunkChars];
    encodeChunk(random, chunk);
    // For n = 32 the second chunk gives just 6 characters.
    result.append(chunk, std::min(kChunkChars, n - result.size()));
  }
  return result;
}

}  // namespace signaling::session
