// Decodes and validates arbitrary bytes as a client message, then encodes
// the result and checks that the encoding decodes again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/signaling.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  signaling::api::ClientMessage msg;
  if (!signaling::api::DecodeClientMessage(input, msg).ok()) return 0;
  (void)msg.CheckValid();
  const std::string encoded = signaling::api::ToJson(msg);
  signaling::api::ClientMessage again;
  if (!signaling::api::DecodeClientMessage(encoded, again).ok()) std::abort();
  if (signaling::api::ToJson(again) != encoded) std::abort();
  if (msg.message && !msg.message->data.empty()) {
    signaling::api::MessageClientMessageData d;
    if (signaling::api::DecodeJson(msg.message->data, d).ok()) (void)d.CheckValid();
  }
  return 0;
}
