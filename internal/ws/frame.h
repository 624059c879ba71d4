#pragma once

// WebSocket framing (RFC 6455) without any I/O: encoding frame headers and
// decoding a byte stream into messages and control frames. The connection
// code reads into a buffer shared by all connections of its loop and feeds
// it here; a decoder keeps only the part of a frame that has not arrived
// yet, so an idle connection holds no read buffer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace signaling::ws {

enum class Opcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Close codes used by the connection code.
enum CloseCode : uint16_t {
  kCloseNormal = 1000,
  kCloseGoingAway = 1001,
  kCloseProtocolError = 1002,
  kCloseNoStatus = 1005,  // never sent: a close frame without a code
  kCloseInvalidPayload = 1007,
  kCloseTooBig = 1009,
  kCloseInternalError = 1011,
};

// A frame header is at most 2 + 8 bytes, plus 4 for a client's mask.
inline constexpr size_t kMaxHeaderSize = 14;
inline constexpr size_t kMaxControlPayload = 125;

// EncodeHeader writes the header of a final (unfragmented) frame with the
// given payload size into out and returns its length. With a mask (frames
// sent by a client) the mask key is appended; the payload must then be
// masked with Mask.
size_t EncodeHeader(uint8_t* out, Opcode opcode, uint64_t payloadSize, const uint8_t* mask = nullptr);
// HeaderSize is the length EncodeHeader writes for that payload size.
constexpr size_t HeaderSize(uint64_t payloadSize, bool masked = false) {
  return (payloadSize < 126 ? 2 : payloadSize <= 0xFFFF ? 4 : 10) + (masked ? 4 : 0);
}

// Mask applies (or removes) a mask key to data that starts at offset bytes
// into the frame's payload.
void Mask(char* data, size_t size, const uint8_t mask[4], size_t offset = 0);

// ClosePayload builds the payload of a close frame: the code, then the
// reason (cut to fit a control frame).
std::string ClosePayload(uint16_t code, std::string_view reason = {});

// Decoder turns received bytes into events, one at a time. A server's
// decoder requires masked frames, a client's requires unmasked ones.
class Decoder {
 public:
  enum class Role : uint8_t { kServer, kClient };

  struct Event {
    enum class Kind : uint8_t {
      kNeedMore,  // all input consumed, no complete event
      kText,      // a complete text message: TakeMessage()
      kBinary,    // a complete binary message: TakeMessage()
      kPing,      // payload() holds the ping's payload
      kPong,      // payload() holds the pong's payload
      kClose,     // closeCode / payload() (the reason)
      kError,     // the stream is broken: closeCode says why, text too
    };
    Kind kind = Kind::kNeedMore;
    uint16_t closeCode = 0;  // kClose: the peer's code (1005 when none); kError: the code to answer with
    const char* text = "";   // kError: what went wrong
  };

  // spare: capacity kept free behind every message (for in-place parsing).
  Decoder(Role role, size_t maxMessageSize, size_t spare = 0)
      : maxMessageSize_(maxMessageSize), spare_(spare), role_(role) {}

  // Next decodes from data, starting at consumed, and advances consumed
  // past what it used. It returns at the first complete event; call again
  // with the same data until it says kNeedMore. After kError the decoder
  // stays broken.
  Event Next(std::string_view data, size_t& consumed);

  // The message of the last kText/kBinary event; moves it out.
  std::string TakeMessage();
  // Payload of the last control frame (valid until the next call of Next).
  std::string_view payload() const { return control_; }

  // True while a frame or a fragmented message has started but not ended.
  bool InMessage() const { return headerSize_ != 0 || inFrame_ || messageOpcode_ != 0; }

 private:
  Event fail(uint16_t code, const char* text);
  Event frameDone();

  std::string message_;  // data message being assembled
  std::string control_;  // control frame being assembled
  uint64_t remaining_ = 0;  // payload bytes of the current frame still to come
  size_t maxMessageSize_;
  size_t spare_;
  uint8_t maskOffset_ = 0;  // payload bytes of the current frame already unmasked, modulo 4
  uint8_t header_[kMaxHeaderSize] = {};
  uint8_t headerSize_ = 0;  // bytes of a partial header kept in header_
  uint8_t mask_[4] = {};
  uint8_t frameOpcode_ = 0;
  uint8_t messageOpcode_ = 0;  // text or binary while a message is assembled, else 0
  bool fin_ = false;
  bool inFrame_ = false;  // header decoded, payload pending
  bool broken_ = false;
  Role role_;
};

// ValidUtf8 tells whether text is well-formed UTF-8.
bool ValidUtf8(std::string_view text);

}  // namespace signaling::ws
