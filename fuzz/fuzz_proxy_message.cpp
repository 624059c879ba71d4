// Decodes and validates arbitrary bytes as a proxy-protocol client message
// and as a server message, then checks that each encoding decodes again to
// the same encoding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proxy/messages.h"

namespace {

template <typename T>
void RoundTrip(const T& msg, signaling::Status (*decode)(std::string_view, T&)) {
  const std::string encoded = signaling::api::ToJson(msg);
  T again;
  if (!decode(encoded, again).ok()) std::abort();
  if (signaling::api::ToJson(again) != encoded) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  signaling::proxy::ClientMessage client;
  if (signaling::proxy::DecodeClientMessage(input, client).ok()) {
    (void)client.CheckValid();
    RoundTrip(client, &signaling::proxy::DecodeClientMessage);
  }
  signaling::proxy::ServerMessage server;
  if (signaling::proxy::DecodeServerMessage(input, server).ok()) {
    if (server.event && server.event->bandwidth) (void)server.event->bandwidth->String();
    RoundTrip(server, &signaling::proxy::DecodeServerMessage);
  }
  return 0;
}
