#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace signaling::session {

// RandomString returns n characters of the base32 alphabet
// "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567" from the system's cryptographic random
// source: chunks of 26 characters (128 random bits each), cut to n.
std::string RandomString(std::size_t n);

// FillRandom fills out with bytes of the system's cryptographic random
// source. Each thread draws them from a small pool refilled in blocks, so
// that the ids of a session storm do not pay the random source's per-call
// overhead (locks and a process id check) twice per session; a forked
// child never reuses its parent's pool. Bytes handed out are wiped from
// the pool. Returns false when the random source fails.
bool FillRandom(std::span<std::uint8_t> out);

}  // namespace signaling::session
