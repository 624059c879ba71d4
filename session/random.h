#pragma once

#include <cstddef>
#include <string>

namespace signaling::session {

// RandomString returns n characters of the base32 alphabet
// "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567" from the system's cryptographic random
// source: chunks of 26 characters (128 random bits each), cut to n.
std::string RandomString(std::size_t n);

}  // namespace signaling::session
