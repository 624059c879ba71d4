// Decodes arbitrary bytes as a message of the event bus, as every
// subscriber does on receipt, and then the parts that the receivers read
// further: the backend's room request of a "room" message and the media
// payload of a "sendoffer" message. Servers re-publish what they received,
// so the encoding of a decoded message must decode to the same encoding.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/json.h"
#include "async/events/async_message.h"
#include "server/backend_room_request.h"

using signaling::events::AsyncMessage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  AsyncMessage message;
  if (auto st = signaling::api::DecodeJson(bytes, message); !st.ok()) {
    if (st.error().Text().empty()) __builtin_trap();
    return 0;
  }
  const std::string encoded = signaling::api::ToJson(message);
  AsyncMessage again;
  if (!signaling::api::DecodeJson(encoded, again).ok()) __builtin_trap();
  if (again.send_time != message.send_time) __builtin_trap();
  if (signaling::api::ToJson(again) != encoded) __builtin_trap();

  if (message.type == "room" && !message.room.empty()) {
    signaling::server::BackendServerRoomRequest request;
    (void)signaling::api::DecodeJson(message.room, request);
  }
  if (message.send_offer && message.send_offer->data) (void)message.send_offer->data->CheckValid();
  if (message.message) {
    (void)message.message->IsChatRefresh();
    (void)message.message->CloseAfterSend("fuzz");
  }
  return 0;
}
