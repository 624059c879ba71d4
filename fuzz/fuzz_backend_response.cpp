// Decodes arbitrary bytes as the body of a backend's answer: the OCS
// envelope with the answer to a signaling request inside, and the
// capabilities document with its features and config values. Decoded
// records must encode to text that decodes to the same encoding.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/json.h"
#include "backend/api.h"
#include "backend/capabilities.h"
#include "backend/capabilities_data.h"

namespace {

using namespace signaling;

template <typename T>
void CheckRoundTrip(const T& value) {
  const std::string encoded = api::ToJson(value);
  T again;
  if (!api::DecodeJson(encoded, again).ok()) __builtin_trap();
  if (api::ToJson(again) != encoded) __builtin_trap();
}

void CheckEnvelope(std::string_view body) {
  backend::OcsResponse ocs;
  if (auto st = api::DecodeJson(body, ocs); !st.ok()) {
    if (st.error().Text().empty()) __builtin_trap();
    return;
  }
  CheckRoundTrip(ocs);
  if (!ocs.ocs || ocs.ocs->data.empty()) return;
  backend::BackendClientResponse response;
  if (!api::DecodeJson(ocs.ocs->data, response).ok()) return;
  CheckRoundTrip(response);
}

void CheckCapabilities(std::string_view body) {
  auto decoded = backend::DecodeCapabilities(body, backend::kAppNameParlix);
  if (!decoded.ok()) {
    if (decoded.error().Text().empty()) __builtin_trap();
    return;
  }
  if (decoded->capabilities && decoded->unsupported) __builtin_trap();
  if (!decoded->capabilities) return;
  const auto& caps = *decoded->capabilities;
  if (caps.empty()) __builtin_trap();
  if (const auto* config = caps.if_contains("config"); config && config->is_object()) {
    for (const auto& group : config->as_object()) {
      if (!group.value().is_object()) continue;
      for (const auto& entry : group.value().as_object()) (void)backend::CapabilityInteger(entry.value());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  CheckEnvelope(body);
  CheckCapabilities(body);
  return 0;
}
