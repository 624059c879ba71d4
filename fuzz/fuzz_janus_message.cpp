// Decodes arbitrary bytes as a message from a Janus server, as the gateway
// does with everything it reads. A decoded message keeps the plugin data
// and JSEP it relays as raw JSON objects, which must be well-formed.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/json.h"
#include "sfu/janus/janus/messages.h"

using signaling::janus::DecodeMessage;
using signaling::janus::MessageKind;

namespace {

bool IsObject(const signaling::api::RawJson& raw) {
  return !raw.empty() && raw.view().front() == '{' && signaling::api::IsValidJson(raw.view());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto m = DecodeMessage(bytes);
  if (!m.ok()) {
    if (m.error().Text().empty()) __builtin_trap();
    return 0;
  }
  if (signaling::janus::KindName(m->kind) != m->janus) __builtin_trap();
  if ((m->kind == MessageKind::kServerInfo) != (m->info != nullptr)) __builtin_trap();
  if (!m->jsep.empty() && !IsObject(m->jsep)) __builtin_trap();
  if (m->plugindata && !m->plugindata->data.empty() && !IsObject(m->plugindata->data)) __builtin_trap();
  if (m->kind == MessageKind::kError) (void)signaling::janus::ErrorCode(signaling::janus::ErrorFromReply(m->error));
  return 0;
}
