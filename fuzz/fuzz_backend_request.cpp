// Decodes arbitrary bytes as the body of a room request of the backend API
// ("/api/v1/room/{roomid}"), as the backend server does after the checksum
// was verified. The server passes accepted requests on over the event bus
// in their encoded form, so the encoding must decode again to the same
// request. The payload of a "message" request is read as the room event
// that the clients receive.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/json.h"
#include "api/signaling.h"
#include "server/backend_room_request.h"

using signaling::server::BackendServerRoomRequest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  BackendServerRoomRequest request;
  if (auto st = signaling::api::DecodeJson(body, request); !st.ok()) {
    if (st.error().Text().empty()) __builtin_trap();
    return 0;
  }
  const std::string encoded = signaling::api::ToJson(request);
  BackendServerRoomRequest again;
  if (!signaling::api::DecodeJson(encoded, again).ok()) __builtin_trap();
  if (signaling::api::ToJson(again) != encoded) __builtin_trap();
  if (request.String() != encoded) __builtin_trap();

  if (request.message && !request.message->data.empty()) {
    signaling::api::RoomEventMessage event{.room_id = "fuzz", .data = request.message->data};
    if (auto d = event.GetData(); d.ok() && d->has_value() && (*d)->chat) (void)(*d)->chat->HasComment();
  }
  return 0;
}
