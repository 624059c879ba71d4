#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "api/json.h"

namespace signaling::api {

// Bandwidth is a rate in bits per second, written as a JSON number.
class Bandwidth {
 public:
  constexpr Bandwidth() = default;
  constexpr explicit Bandwidth(uint64_t bits) : bits_(bits) {}

  constexpr uint64_t Bits() const { return bits_; }
  constexpr uint64_t Bytes() const { return bits_ / 8; }
  constexpr bool IsZero() const { return bits_ == 0; }
  // String uses multiples of 1024: "2 Kbps", "1.50 Kbps" (truncated to two
  // decimals), "1000 bps".
  std::string String() const;

  friend constexpr bool operator==(Bandwidth, Bandwidth) = default;
  friend constexpr auto operator<=>(Bandwidth, Bandwidth) = default;

 private:
  uint64_t bits_ = 0;
};

constexpr Bandwidth BandwidthFromBits(uint64_t bits) { return Bandwidth(bits); }
constexpr Bandwidth BandwidthFromBytes(uint64_t bytes) { return Bandwidth(bytes * 8); }

inline void WriteJson(JsonWriter& w, Bandwidth b) { w.Uint(b.Bits()); }
inline Status ReadJson(JsonValue& v, Bandwidth& out) {
  uint64_t bits = 0;
  if (auto st = ReadJson(v, bits); !st) return st;
  out = Bandwidth(bits);
  return Ok();
}

// AtomicBandwidth holds a Bandwidth with atomic access.
class AtomicBandwidth {
 public:
  AtomicBandwidth() = default;
  explicit AtomicBandwidth(Bandwidth b) : bits_(b.Bits()) {}

  Bandwidth Load() const { return Bandwidth(bits_.load(std::memory_order_relaxed)); }
  void Store(Bandwidth b) { bits_.store(b.Bits(), std::memory_order_relaxed); }
  // Swap stores b and returns the previous value.
  Bandwidth Swap(Bandwidth b) { return Bandwidth(bits_.exchange(b.Bits(), std::memory_order_relaxed)); }

 private:
  std::atomic<uint64_t> bits_{0};
};

}  // namespace signaling::api
