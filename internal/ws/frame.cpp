/*
 * Builds and parses WebSocket frames in memory. Next gathers header bytes in header_, checks them,
 * appends the payload to message_ or control_ and has frameDone turn the finished frame into an
 * event. Control frames have their own buffer and leave messageOpcode_ alone, so a ping may arrive
 * between two fragments of a message. The caller should take a text or binary message before
 * calling Next again, as the next message reuses message_. fail sets the broken state, which
 * nothing here resets.
 */
#include "internal/ws/frame.h"

#include <algorithm>
#include <cstring>

#include <simdjson.h>

namespace signaling::ws {

// out needs room for up to kMaxHeaderSize bytes. The shortest length form is chosen, since Next
// rejects longer ones: 125 fits in the second byte, 300 becomes 126, 0x01, 0x2C, and 65536 needs
// 127 plus eight bytes, highest first.
size_t EncodeHeader(uint8_t* out, Opcode opcode, uint64_t payloadSize, const uint8_t* mask) {
  out[0] = static_cast<uint8_t>(0x80 | static_cast<uint8_t>(opcode));
  const uint8_t maskBit = mask != nullptr ? 0x80 : 0;
  size_t n = 2;
  if (payloadSize < 126) {
    out[1] = static_cast<uint8_t>(maskBit | payloadSize);
  } else if (payloadSize <= 0xFFFF) {
    out[1] = maskBit | 126;
    out[2] = static_cast<uint8_t>(payloadSize >> 8);
    out[3] = static_cast<uint8_t>(payloadSize);
    n = 4;
  } else {
    out[1] = maskBit | 127;
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(payloadSize >> (56 - 8 * i));
    n = 10;
  }
  if (mask != nullptr) {
    std::memcpy(out + n, mask, 4);
    n += 4;
  }
  return n;
}

// The key is rotated so that key[0] belongs to data[0]: with offset 5 it starts at mask[1]. Eight
// key bytes are two rounds of the mask, so one XOR covers a 64-bit chunk; loading both sides with
// memcpy makes alignment and byte order irrelevant.
void Mask(char* data, size_t size, const uint8_t mask[4], size_t offset) {
  uint8_t key[8];
  for (size_t i = 0; i < 8; ++i) key[i] = mask[(offset + i) % 4];
  uint64_t key64;
  std::memcpy(&key64, key, 8);
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t chunk;
    std::memcpy(&chunk, data + i, 8);
    chunk ^= key64;
    std::memcpy(data + i, &chunk, 8);
  }
  // i is a multiple of 8 here, so the key stays in step: 13 bytes are one chunk plus five bytes
  // using key[0] to key[4].
  for (; i < size; ++i) data[i] = static_cast<char>(data[i] ^ key[i % 8]);
}

std::string ClosePayload(uint16_t code, std::string_view reason) {
  std::string payload;
  payload.reserve(2 + std::min(reason.size(), kMaxControlPayload - 2));
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xFF));
  payload.append(reason.substr(0, kMaxControlPayload - 2));
  return payload;
}

bool ValidUtf8(std::string_view text) { return simdjson::validate_utf8(text.data(), text.size()); }

namespace {

// 1005 is refused on the wire, although frameDone itself reports it for an empty close payload.
bool ValidCloseCode(uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  if (code < 1000 || code > 1014) return false;
  return code != 1004 && code != 1005 && code != 1006;
}

}  // namespace

// Swapping with empty strings gives up their memory, which clear() would usually keep. The event
// stores text as a pointer, so it must outlive the event; the callers pass literals.
Decoder::Event Decoder::fail(uint16_t code, const char* text) {
  broken_ = true;
  inFrame_ = false;
  headerSize_ = 0;
  std::string().swap(message_);
  std::string().swap(control_);
  Event ev;
  ev.kind = Event::Kind::kError;
  ev.closeCode = code;
  ev.text = text;
  return ev;
}

Decoder::Event Decoder::frameDone() {
  inFrame_ = false;
  Event ev;
  // Control frames leave through this switch before messageOpcode_ is touched, so an open message
  // stays open.
  switch (static_cast<Opcode>(frameOpcode_)) {
    case Opcode::kPing:
      ev.kind = Event::Kind::kPing;
      return ev;
    case Opcode::kPong:
      ev.kind = Event::Kind::kPong;
      return ev;
    case Opcode::kClose: {
      if (control_.empty()) {
        ev.kind = Event::Kind::kClose;
        ev.closeCode = kCloseNoStatus;
        return ev;
      }
      if (control_.size() == 1) return fail(kCloseProtocolError, "close frame with a one-byte payload");
      // Without the inner casts a signed char such as 0xE8 would be sign-extended and spoil the
      // high byte.
      const auto code = static_cast<uint16_t>((static_cast<uint8_t>(control_[0]) << 8) |
                                              static_cast<uint8_t>(control_[1]));
      if (!ValidCloseCode(code)) return fail(kCloseProtocolError, "invalid close code");
      control_.erase(0, 2);
      if (!ValidUtf8(control_)) return fail(kCloseInvalidPayload, "close reason is no valid UTF-8");
      ev.kind = Event::Kind::kClose;
      ev.closeCode = code;
      return ev;
    }
    default:
      break;
  }
  if (!fin_) return ev;  // more fragments to come
  const auto opcode = static_cast<Opcode>(messageOpcode_);
  messageOpcode_ = 0;
  if (opcode == Opcode::kText) {
    // Checked over the joined message, because a character may be split between fragments.
    if (!ValidUtf8(message_)) return fail(kCloseInvalidPayload, "text message is no valid UTF-8");
    ev.kind = Event::Kind::kText;
  } else {
    ev.kind = Event::Kind::kBinary;
  }
  return ev;
}

Decoder::Event Decoder::Next(std::string_view data, size_t& consumed) {
  if (broken_) {
    consumed = data.size();
    return {};
  }
  while (consumed < data.size()) {
    if (!inFrame_) {
      // Header: at least two bytes, then the extended length and the mask.
      size_t need = 2;
      // A header cut off by the end of the previous input resumes here, so its full size is worked
      // out again from the saved second byte.
      if (headerSize_ >= 2) {
        const uint8_t len7 = header_[1] & 0x7F;
        need += len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
        if ((header_[1] & 0x80) != 0) need += 4;
      }
      while (headerSize_ < need) {
        const size_t n = std::min(need - headerSize_, data.size() - consumed);
        std::memcpy(header_ + headerSize_, data.data() + consumed, n);
        headerSize_ = static_cast<uint8_t>(headerSize_ + n);
        consumed += n;
        if (headerSize_ < need) return {};
        // Reached once per header, when its first two bytes are in. need then grows, for example
        // to 8 for a masked frame with a 16-bit length.
        if (need == 2) {
          const bool masked = (header_[1] & 0x80) != 0;
          if (role_ == Role::kServer && !masked) return fail(kCloseProtocolError, "unmasked frame from a client");
          if (role_ == Role::kClient && masked) return fail(kCloseProtocolError, "masked frame from a server");
          const uint8_t len7 = header_[1] & 0x7F;
          need += len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
          if (masked) need += 4;
        }
      }
      const uint8_t b0 = header_[0];
      const uint8_t len7 = header_[1] & 0x7F;
      size_t pos = 2;
      uint64_t length = len7;
      if (len7 == 126) {
        length = (static_cast<uint64_t>(header_[2]) << 8) | header_[3];
        pos = 4;
        if (length < 126) return fail(kCloseProtocolError, "frame length not in its shortest form");
      } else if (len7 == 127) {
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | header_[2 + i];
        pos = 10;
        if (length <= 0xFFFF) return fail(kCloseProtocolError, "frame length not in its shortest form");
        if ((length >> 63) != 0) return fail(kCloseProtocolError, "frame length out of range");
      }
      if ((header_[1] & 0x80) != 0) std::memcpy(mask_, header_ + pos, 4);
      headerSize_ = 0;
      if ((b0 & 0x70) != 0) return fail(kCloseProtocolError, "reserved bits set");
      const uint8_t opcode = b0 & 0x0F;
      fin_ = (b0 & 0x80) != 0;
      if (opcode >= 0x8) {
        if (opcode > 0xA) return fail(kCloseProtocolError, "unknown opcode");
        if (!fin_) return fail(kCloseProtocolError, "fragmented control frame");
        if (length > kMaxControlPayload) return fail(kCloseProtocolError, "control frame too long");
        control_.clear();
      } else if (opcode == 0) {
        if (messageOpcode_ == 0) return fail(kCloseProtocolError, "continuation frame without a message");
      } else if (opcode <= 0x2) {
        if (messageOpcode_ != 0) return fail(kCloseProtocolError, "new message before the last one ended");
        messageOpcode_ = opcode;
        message_.clear();
      } else {
        return fail(kCloseProtocolError, "unknown opcode");
      }
      if (opcode < 0x8) {
        // Subtracting from the limit avoids a sum that a huge length could overflow. With a limit
        // of 100 and 60 bytes held, 40 more fit and 41 are too big.
        if (length > maxMessageSize_ - std::min<size_t>(maxMessageSize_, message_.size())) {
          return fail(kCloseTooBig, "message too big");
        }
        message_.reserve(message_.size() + length + (fin_ ? spare_ : 0));
      }
      frameOpcode_ = opcode;
      remaining_ = length;
      maskOffset_ = 0;
      inFrame_ = true;
      // An empty payload must finish here: if the input ends with this header, the loop would not
      // run again until more bytes came.
      if (remaining_ == 0) {
        Event ev = frameDone();
        if (ev.kind != Event::Kind::kNeedMore) return ev;
        continue;
      }
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, data.size() - consumed));
    std::string& target = frameOpcode_ >= 0x8 ? control_ : message_;
    const size_t at = target.size();
    target.append(data.data() + consumed, n);
    if (role_ == Role::kServer) Mask(target.data() + at, n, mask_, maskOffset_);
    // The payload may come in pieces: after 5 bytes the offset is 1, so the next byte is unmasked
    // with mask_[1].
    maskOffset_ = static_cast<uint8_t>((maskOffset_ + n) % 4);
    remaining_ -= n;
    consumed += n;
    if (remaining_ == 0) {
      Event ev = frameDone();
      if (ev.kind != Event::Kind::kNeedMore) return ev;
    }
  }
  return {};
}

std::string Decoder::TakeMessage() {
  std::string out = std::move(message_);
  message_ = std::string();
  // Next has already reserved the spare room at the final frame, so this reallocates only if the
  // capacity still falls short.
  if (out.capacity() < out.size() + spare_) out.reserve(out.size() + spare_);
  return out;
}

}  // namespace signaling::ws
