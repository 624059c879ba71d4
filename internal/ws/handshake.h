#pragma once

// Pieces of the WebSocket opening handshake shared by the accepting and the
// dialing side, and the random keys of the client role.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/http/stream.h"

namespace signaling::ws {

// AcceptKey is the "Sec-WebSocket-Accept" value answering a client's
// "Sec-WebSocket-Key".
std::string AcceptKey(std::string_view key);

// NewHandshakeKey is a fresh "Sec-WebSocket-Key": 16 random bytes in base64.
std::string NewHandshakeKey();

// MaskKey is a frame's mask key. Keys come from OpenSSL's random generator
// in batches kept per thread, so that a peer cannot predict them.
std::array<uint8_t, 4> MaskKey();

// WithReadAhead wraps a stream so that bytes already read from it (past a
// handshake) are handed out before the stream is read again. Without such
// bytes the stream is returned as it is.
http::AnyStream WithReadAhead(http::AnyStream stream, std::string ahead);

}  // namespace signaling::ws
