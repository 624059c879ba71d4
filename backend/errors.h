/*
 * Pairs fixed error texts with kind strings, so callers can branch on a failure without comparing
 * its wording.
 */
#pragma once

#include <string_view>

#include "internal/error.h"

namespace signaling::backend {

// Fixed failures of backend requests that callers may test with Is(kind).
inline constexpr std::string_view kErrIncompleteResponse = "backend.incomplete_ocs";
inline constexpr std::string_view kErrThrottledResponse = "backend.throttled_ocs";
inline constexpr std::string_view kErrUnsupportedContentType = "backend.unsupported_content_type";
inline constexpr std::string_view kErrUnexpectedHttpStatus = "backend.unexpected_http_status";

// Builds a new Error per call: the first argument is the text shown to people, the second the kind
// that Is() tests. Rewording the text leaves such tests intact, but changing a kind affects its
// users.
inline Error ErrIncompleteResponse() { return Error("incomplete OCS response", kErrIncompleteResponse); }
inline Error ErrThrottledResponse() { return Error("throttled OCS response", kErrThrottledResponse); }
inline Error ErrUnsupportedContentType() { return Error("unsupported content-type", kErrUnsupportedContentType); }
inline Error ErrUnexpectedHttpStatus() { return Error("unexpected_http_status", kErrUnexpectedHttpStatus); }

inline constexpr std::string_view kUserAgentPrefix = "quillbank-parlix-signaling/";

}  // namespace signaling::backend
