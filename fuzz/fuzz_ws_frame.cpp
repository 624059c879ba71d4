// Feeds arbitrary bytes to the server's WebSocket decoder in chunks whose
// sizes come from the input, and checks what it reports: progress on every
// call, messages within the size limit, text that is valid UTF-8, control
// payloads of at most 125 bytes, nothing after an error. The same bytes
// are also sent as masked frames of one message each, which must decode to
// exactly what was sent (or to an error for text that is no UTF-8).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/ws/frame.h"

namespace {

using signaling::ws::Decoder;
using Kind = Decoder::Event::Kind;

constexpr size_t kMax = 4096;

void Check(bool ok) {
  if (!ok) std::abort();
}

void DecodeInChunks(std::string_view input, size_t chunk) {
  Decoder d(Decoder::Role::kServer, kMax, 16);
  bool broken = false;
  for (size_t at = 0; at < input.size(); at += chunk) {
    std::string_view piece = input.substr(at, chunk);
    size_t consumed = 0;
    for (;;) {
      auto ev = d.Next(piece, consumed);
      Check(consumed <= piece.size());
      if (ev.kind == Kind::kNeedMore) {
        Check(consumed == piece.size());
        break;
      }
      Check(!broken);
      switch (ev.kind) {
        case Kind::kText: {
          std::string m = d.TakeMessage();
          Check(m.size() <= kMax);
          Check(m.capacity() >= m.size() + 16);
          Check(signaling::ws::ValidUtf8(m));
          break;
        }
        case Kind::kBinary:
          Check(d.TakeMessage().size() <= kMax);
          break;
        case Kind::kPing:
        case Kind::kPong:
        case Kind::kClose:
          Check(d.payload().size() <= 125);
          break;
        case Kind::kError:
          Check(ev.closeCode == 1002 || ev.closeCode == 1007 || ev.closeCode == 1009);
          broken = true;
          break;
        case Kind::kNeedMore:
          break;
      }
    }
  }
}

void RoundTrip(std::string_view payload, uint8_t mask0) {
  const uint8_t mask[4] = {mask0, static_cast<uint8_t>(mask0 * 7 + 1), 0x5a, static_cast<uint8_t>(~mask0)};
  for (auto opcode : {signaling::ws::Opcode::kText, signaling::ws::Opcode::kBinary}) {
    uint8_t header[signaling::ws::kMaxHeaderSize];
    size_t n = signaling::ws::EncodeHeader(header, opcode, payload.size(), mask);
    std::string frame(reinterpret_cast<const char*>(header), n);
    std::string body(payload);
    signaling::ws::Mask(body.data(), body.size(), mask);
    frame += body;
    Decoder d(Decoder::Role::kServer, kMax);
    size_t consumed = 0;
    auto ev = d.Next(frame, consumed);
    if (payload.size() > kMax) {
      Check(ev.kind == Kind::kError && ev.closeCode == 1009);
      continue;
    }
    if (opcode == signaling::ws::Opcode::kText && !signaling::ws::ValidUtf8(payload)) {
      Check(ev.kind == Kind::kError && ev.closeCode == 1007);
      continue;
    }
    Check(ev.kind == (opcode == signaling::ws::Opcode::kText ? Kind::kText : Kind::kBinary));
    Check(consumed == frame.size());
    Check(d.TakeMessage() == payload);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t chunk = data[0] % 17 + 1;
  DecodeInChunks(input, chunk);
  DecodeInChunks(input, input.size() + 1);
  RoundTrip(input, data[0]);
  return 0;
}
