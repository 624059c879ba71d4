#pragma once

#include <cstdint>
#include <string_view>

namespace signaling {

// Fnv1a is the 64-bit FNV-1a hash: stable across runs and builds, for
// spreading keys over shards or loops (not for anything an attacker must
// not steer).
inline uint64_t Fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace signaling
