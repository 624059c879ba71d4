#pragma once

#include <string>
#include <string_view>

#include "internal/http/router.h"

namespace signaling::backend {

inline constexpr std::string_view kHeaderBackendSignalingRandom = "Parlix-Signaling-Random";
inline constexpr std::string_view kHeaderBackendSignalingChecksum = "Parlix-Signaling-Checksum";

// CalculateBackendChecksum is the lower-case hex HMAC-SHA256, keyed with
// secret, of random followed directly by body.
std::string CalculateBackendChecksum(std::string_view random, std::string_view body, std::string_view secret);
// ValidateBackendChecksumValue compares in constant time (for equal lengths).
bool ValidateBackendChecksumValue(std::string_view checksum, std::string_view random, std::string_view body,
                                  std::string_view secret);
// AddBackendChecksum sets both signature headers with a new random string.
void AddBackendChecksum(http::Request& request, std::string_view body, std::string_view secret);
// ValidateBackendChecksum checks the headers of a received request; missing
// headers read as empty.
bool ValidateBackendChecksum(const http::Request& request, std::string_view body, std::string_view secret);

// ConstantTimeEqual: same length and same bytes, without early exit.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace signaling::backend
