/*
 * Exercises the frame encoder and the decoder without a socket. Frame and Text build byte streams
 * with EncodeHeader and Mask, DecodeAll feeds them to a Decoder in chunks and records its events
 * as Seen values, and the tests compare those with what they expect. The decoder tests play a
 * client talking to a server's decoder, while the header test also runs the opposite direction.
 */
#include "internal/ws/frame.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/ws/handshake.h"

namespace signaling::ws {
namespace {

using Kind = Decoder::Event::Kind;

constexpr uint8_t kKey[4] = {0x37, 0xfa, 0x21, 0x3d};

// Frame builds a frame as a client sends it; the first byte may be given
// whole (to set FIN, reserved bits and odd opcodes).
std::string Frame(uint8_t first, std::string_view payload, bool masked = true) {
  uint8_t header[kMaxHeaderSize];
  // EncodeHeader supplies the length and the mask, but its first byte has FIN set, so first
  // replaces that byte afterwards. This lets 0x01 start a fragmented message and 0xC1 carry a
  // reserved bit.
  size_t n = EncodeHeader(header, static_cast<Opcode>(first & 0x0F), payload.size(), masked ? kKey : nullptr);
  header[0] = first;
  std::string out(reinterpret_cast<const char*>(header), n);
  std::string body(payload);
  if (masked) Mask(body.data(), body.size(), kKey);
  return out + body;
}
std::string Text(std::string_view payload) { return Frame(0x81, payload); }

// data holds a copy, because payload() is a view that the next call of Next may invalidate.
struct Seen {
  Kind kind;
  std::string data;  // message, control payload or error text
  uint16_t code = 0;
};

// DecodeAll feeds the input in chunks of the given size (0: all at once).
std::vector<Seen> DecodeAll(Decoder& d, const std::string& input, size_t chunk = 0) {
  std::vector<Seen> seen;
  // For empty input chunk stays 0, but then the loop below does not run at all.
  if (chunk == 0) chunk = input.size();
  for (size_t at = 0; at < input.size(); at += chunk) {
    std::string_view piece(input.data() + at, std::min(chunk, input.size() - at));
    size_t consumed = 0;
    // One piece can hold several frames, so Next gets the same piece and the running consumed
    // count until it asks for more.
    for (;;) {
      auto ev = d.Next(piece, consumed);
      if (ev.kind == Kind::kNeedMore) break;
      Seen s{ev.kind, {}, ev.closeCode};
      if (ev.kind == Kind::kText || ev.kind == Kind::kBinary) s.data = d.TakeMessage();
      if (ev.kind == Kind::kPing || ev.kind == Kind::kPong || ev.kind == Kind::kClose) s.data = d.payload();
      if (ev.kind == Kind::kError) s.data = ev.text;
      seen.push_back(std::move(s));
      // Input after an error is not fed, so an error is the last entry in the result.
      if (ev.kind == Kind::kError) return seen;
    }
    // kNeedMore promises that the whole piece was used; leftover bytes would be lost, as the next
    // round starts at the next piece.
    EXPECT_EQ(consumed, piece.size());
  }
  return seen;
}

TEST(WsDecoderTest, StreamsDecodeTheSameInAnyChunking) {
  const std::string big(70000, 'b');
  // Eleven frames give nine events: "frag", "men" and "ted" join into one message although a pong
  // sits between them. The 70000-byte text needs the eight-byte length form. "bye" is a separate
  // literal because the hex escape before it would otherwise swallow its b.
  const std::string input = Text("hello") + Frame(0x89, "p1") + Text("") + Frame(0x01, "frag") +
                            Frame(0x8A, "pong") + Frame(0x00, "men") + Frame(0x80, "ted") + Frame(0x82, "\x01\x02") +
                            Text(big) + Text("h\xc3\xa9") + Frame(0x88, std::string("\x03\xe8", 2) + "bye");
  const std::vector<Seen> want = {
      {Kind::kText, "hello"},   {Kind::kPing, "p1"}, {Kind::kText, ""},    {Kind::kPong, "pong"},
      {Kind::kText, "fragmented"}, {Kind::kBinary, "\x01\x02"}, {Kind::kText, big}, {Kind::kText, "h\xc3\xa9"},
      {Kind::kClose, "bye", 1000},
  };
  // Chunks of 1 to 7 bytes cut headers, masks and payloads at many points; 4096 spreads the big
  // payload over several calls.
  for (size_t chunk : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{4096}}) {
    SCOPED_TRACE(chunk);
    Decoder d(Decoder::Role::kServer, 1 << 20, 64);
    auto seen = DecodeAll(d, input, chunk);
    ASSERT_EQ(seen.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(seen[i].kind, want[i].kind) << i;
      EXPECT_EQ(seen[i].data, want[i].data) << i;
      if (want[i].kind == Kind::kClose) EXPECT_EQ(seen[i].code, want[i].code);
    }
    // The stream ends on a frame boundary, so no partial header, payload or open message may be
    // left.
    EXPECT_FALSE(d.InMessage());
  }
}

TEST(WsDecoderTest, MessagesKeepSpareCapacityForParsing) {
  Decoder d(Decoder::Role::kServer, 1 << 20, 64);
  auto seen = DecodeAll(d, Text("{}") + Frame(0x01, "{\"a\"") + Frame(0x80, ":1}"));
  ASSERT_EQ(seen.size(), 2u);
  Decoder again(Decoder::Role::kServer, 1 << 20, 64);
  size_t consumed = 0;
  const std::string input = Text("{\"x\":1}");
  ASSERT_EQ(again.Next(input, consumed).kind, Kind::kText);
  auto message = again.TakeMessage();
  // The text has 7 bytes, so its capacity must be at least 71.
  EXPECT_GE(message.capacity(), message.size() + 64);
}

TEST(WsDecoderTest, CloseFrames) {
  struct Case {
    std::string payload;
    uint16_t code;
    std::string reason;
  };
  // The code is sent high byte first: 0x03E8 is 1000 and 0x0FA0 is 4000. An empty payload carries
  // no code and is reported as 1005.
  for (const Case& c : std::vector<Case>{{"", kCloseNoStatus, ""},
                                         {std::string("\x03\xe8", 2), 1000, ""},
                                         {std::string("\x0f\xa0", 2) + "app", 4000, "app"}}) {
    Decoder d(Decoder::Role::kServer, 1024);
    auto seen = DecodeAll(d, Frame(0x88, c.payload));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, Kind::kClose);
    EXPECT_EQ(seen[0].code, c.code);
    EXPECT_EQ(seen[0].data, c.reason);
  }
}

TEST(WsDecoderTest, ProtocolErrorsName) {
  struct Case {
    const char* name;
    std::string input;
    uint16_t code;
  };
  // 0x81 starts a final text frame, 0xFE is the mask bit with marker 126, and the next two bytes
  // give length 5, which would have fitted in the seven-bit field. Decoding stops at the header,
  // so "hello" need not be masked.
  std::string nonMinimal = {'\x81', '\xfe', '\x00', '\x05'};
  nonMinimal += std::string(reinterpret_cast<const char*>(kKey), 4) + "hello";
  // The decoder below has a limit of 100: 101 bytes fail at once, and 60 + 41 fail at the second
  // header. The 126-byte ping is over that limit too, but yields a protocol error because control
  // frames are held to 125 instead. 0x03ED is 1005.
  const std::vector<Case> cases = {
      {"unmasked frame", Frame(0x81, "hi", false), kCloseProtocolError},
      {"reserved bits", Frame(0xC1, "hi"), kCloseProtocolError},
      {"unknown data opcode", Frame(0x83, "hi"), kCloseProtocolError},
      {"unknown control opcode", Frame(0x8B, ""), kCloseProtocolError},
      {"fragmented ping", Frame(0x09, "x"), kCloseProtocolError},
      {"control frame too long", Frame(0x89, std::string(126, 'p')), kCloseProtocolError},
      {"continuation without a message", Frame(0x80, "x"), kCloseProtocolError},
      {"new message inside another", Frame(0x01, "a") + Text("b"), kCloseProtocolError},
      {"message too big", Text(std::string(101, 'x')), kCloseTooBig},
      {"fragments too big together", Frame(0x01, std::string(60, 'x')) + Frame(0x80, std::string(41, 'x')),
       kCloseTooBig},
      {"invalid UTF-8", Text("\xc3\x28"), kCloseInvalidPayload},
      {"UTF-8 split over fragments is fine, broken is not", Frame(0x01, "\xc3") + Frame(0x80, "("),
       kCloseInvalidPayload},
      {"length not in shortest form", nonMinimal, kCloseProtocolError},
      {"close with one byte", Frame(0x88, "\x03"), kCloseProtocolError},
      {"close with reserved code", Frame(0x88, std::string("\x03\xed", 2)), kCloseProtocolError},
      {"close reason not UTF-8", Frame(0x88, std::string("\x03\xe8\xff", 3)), kCloseInvalidPayload},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decoder d(Decoder::Role::kServer, 100);
    auto seen = DecodeAll(d, c.input);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().kind, Kind::kError);
    EXPECT_EQ(seen.back().code, c.code);
    EXPECT_FALSE(seen.back().data.empty());
    // A broken decoder stays broken and swallows the rest.
    size_t consumed = 0;
    const std::string more = Text("later");
    EXPECT_EQ(d.Next(more, consumed).kind, Kind::kNeedMore);
  }
  // A split UTF-8 sequence that completes in the next fragment is valid.
  Decoder d(Decoder::Role::kServer, 100);
  // 0xC3 0xA9 is a single character, which a check of each fragment on its own would reject.
  auto seen = DecodeAll(d, Frame(0x01, "\xc3") + Frame(0x80, "\xa9"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, Kind::kText);
}

TEST(WsFrameTest, HeadersRoundTripThroughAClientDecoder) {
  // The sizes sit on both sides of each change of length form: 125 and 126, 65535 and 65536.
  for (size_t size : {size_t{0}, size_t{125}, size_t{126}, size_t{65535}, size_t{65536}, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    uint8_t header[kMaxHeaderSize];
    const size_t n = EncodeHeader(header, Opcode::kText, size);
    EXPECT_EQ(n, size < 126 ? 2u : size <= 65535 ? 4u : 10u);
    std::string frame(reinterpret_cast<const char*>(header), n);
    frame += std::string(size, 'z');
    // The limit is twice the largest size, so no frame here fails as too big.
    Decoder d(Decoder::Role::kClient, size_t{1} << 21);
    auto seen = DecodeAll(d, frame, 1000);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, Kind::kText);
    EXPECT_EQ(seen[0].data.size(), size);
    // A server's decoder refuses the unmasked frame.
    Decoder server(Decoder::Role::kServer, size_t{1} << 21);
    // The refusal comes as soon as the second header byte is read, so even the empty frame yields
    // an event for back().
    EXPECT_EQ(DecodeAll(server, frame).back().kind, Kind::kError);
  }
}

TEST(WsFrameTest, MaskingInPiecesEqualsMaskingWhole) {
  std::string data;
  for (int i = 0; i < 100; ++i) data.push_back(static_cast<char>(i * 7));
  std::string whole = data;
  Mask(whole.data(), whole.size(), kKey);
  // Apart from 8, these splits are not multiples of 4, so the second call has to start inside the
  // key: after 13 bytes it begins with kKey[1].
  for (size_t split : {size_t{1}, size_t{3}, size_t{8}, size_t{13}, size_t{99}}) {
    std::string pieces = data;
    Mask(pieces.data(), split, kKey, 0);
    Mask(pieces.data() + split, pieces.size() - split, kKey, split);
    EXPECT_EQ(pieces, whole) << split;
  }
  // XOR with the same key undoes itself, so masking again restores the data.
  Mask(whole.data(), whole.size(), kKey);
  EXPECT_EQ(whole, data);
}

TEST(WsFrameTest, ClosePayloadAndAcceptKey) {
  EXPECT_EQ(ClosePayload(1000), std::string("\x03\xe8", 2));
  EXPECT_EQ(ClosePayload(1011, "oops"), std::string("\x03\xf3", 2) + "oops");
  // The two code bytes leave 123 for the reason, so 200 bytes are cut to a payload of 125.
  EXPECT_EQ(ClosePayload(1000, std::string(200, 'r')).size(), kMaxControlPayload);
  // The example of the protocol's definition.
  EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace signaling::ws
