// Decodes arbitrary bytes as a message of Janus's event feed, as an events
// connection does with every text message: the envelopes first, then each
// body by its type and subtype, and the text form used in log lines.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/json.h"
#include "sfu/janus/event_records.h"

namespace janus = signaling::sfu::janus;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto events = janus::DecodeEvents(bytes);
  if (!events.ok()) {
    if (events.error().Text().empty()) __builtin_trap();
    return 0;
  }
  for (const auto& event : *events) {
    auto body = janus::DecodeEventBody(event);
    if (!body.ok() && body.error().Text().empty()) __builtin_trap();
    // The text form is JSON again, whatever the body held.
    const std::string text = janus::EventText(event);
    if (!signaling::api::IsValidJson(text)) __builtin_trap();
  }
  return 0;
}
