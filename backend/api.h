/*
 * Holds the plain data for both directions of one backend call. A BackendClientRequest, built by
 * the New... functions, carries a type string and one optional member per request kind. The answer
 * comes back wrapped in an OcsResponse, whose data stays raw JSON until a second decoding step.
 * The macro near the end declares a JSON writer and reader for each record.
 */
#pragma once

// Records of the requests that the server sends to the web application's
// signaling endpoint, their answers, and the OCS envelope.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/json.h"
#include "api/signaling.h"

namespace signaling::backend {

using api::RawJson;

inline constexpr std::string_view kBackendVersion = "1.0";

struct BackendClientAuthRequest {
  // The braces matter: the std::string constructor that takes a string_view is explicit, so "=
  // kBackendVersion" would not compile.
  std::string version{kBackendVersion};
  RawJson params;  // written as null when absent
};

struct BackendClientRoomRequest {
  std::string version{kBackendVersion};
  std::string roomId;
  std::string action;     // omitempty
  std::string userId;
  std::string sessionId;
  std::string actorId;    // omitempty
  std::string actorType;  // omitempty
  int64_t inCall = 0;     // omitempty

  // UpdateFromSession copies "actorId"/"actorType" of a federated session's
  // user data.
  void UpdateFromSession(const std::string& clientType, const std::optional<api::StringMap>& userData);
};

struct BackendPingEntry {
  std::string userId;  // omitempty
  std::string sessionId;
};

struct BackendClientPingRequest {
  std::string version{kBackendVersion};
  std::string roomId;
  std::vector<BackendPingEntry> entries;  // null when empty
};

struct BackendClientSessionRequest {
  std::string version{kBackendVersion};
  std::string roomId;
  std::string action;  // "add" or "remove"
  std::string sessionId;
  std::string userId;  // omitempty
  RawJson user;        // omitempty
};

struct BackendClientRequest {
  std::string type;
  std::optional<BackendClientAuthRequest> auth;
  std::optional<BackendClientRoomRequest> room;
  std::optional<BackendClientPingRequest> ping;
  std::optional<BackendClientSessionRequest> session;
};

BackendClientRequest NewBackendClientAuthRequest(RawJson params);
BackendClientRequest NewBackendClientRoomRequest(std::string roomId, std::string userId, std::string sessionId);
BackendClientRequest NewBackendClientPingRequest(std::string roomId, std::vector<BackendPingEntry> entries);
// The defaults leave userId and user empty, and empty values of these two are omitted from the
// JSON.
BackendClientRequest NewBackendClientSessionRequest(std::string roomId, std::string action, std::string sessionId,
                                                    std::string userId = {}, RawJson user = {});

struct BackendClientAuthResponse {
  std::string version;
  std::string userId;
  RawJson user;
};

struct BackendClientRoomResponse {
  std::string version;
  std::string roomId;
  RawJson properties;
  RawJson session;                                     // omitempty
  // The optional keeps a list that was not sent apart from one that was sent empty, which a plain
  // vector could not do.
  std::optional<std::vector<api::Permission>> permissions;  // absent: not given
};

struct BackendClientRingResponse {
  std::string version;
  std::string roomId;
};

struct BackendClientSessionResponse {
  std::string version;
  std::string roomId;
};

struct BackendClientResponse {
  std::string type;
  std::optional<api::Error> error;
  std::optional<BackendClientAuthResponse> auth;
  std::optional<BackendClientRoomResponse> room;
  std::optional<BackendClientRingResponse> ping;
  std::optional<BackendClientSessionResponse> session;
};

// Status carried inside the envelope, separate from the HTTP status line.
// BackendClient::performJSONRequest reports a statusCode of 429 as a throttled response.
struct OcsMeta {
  std::string status;
  int64_t statusCode = 0;
  std::string message;
};

struct OcsBody {
  OcsMeta meta;
  // Kept as raw text so the envelope can be decoded without knowing the payload type;
  // performJSONRequest passes it to its caller's decode function and treats empty data as an
  // incomplete answer.
  RawJson data;
};

struct OcsResponse {
  // Optional so that valid JSON without an "ocs" member can be told apart from a real envelope.
  std::optional<OcsBody> ocs;
};

// The expansion ends in its own semicolon, so the uses below have none. The functions are declared
// in the namespace of the records, where argument-dependent lookup finds them.
#define SIGNALING_BACKEND_JSON(T)                     \
  void WriteJson(api::JsonWriter& w, const T& v);     \
  Status ReadJson(api::JsonValue& v, T& out);

SIGNALING_BACKEND_JSON(BackendClientAuthRequest)
SIGNALING_BACKEND_JSON(BackendClientRoomRequest)
SIGNALING_BACKEND_JSON(BackendPingEntry)
SIGNALING_BACKEND_JSON(BackendClientPingRequest)
SIGNALING_BACKEND_JSON(BackendClientSessionRequest)
SIGNALING_BACKEND_JSON(BackendClientRequest)
SIGNALING_BACKEND_JSON(BackendClientAuthResponse)
SIGNALING_BACKEND_JSON(BackendClientRoomResponse)
SIGNALING_BACKEND_JSON(BackendClientRingResponse)
SIGNALING_BACKEND_JSON(BackendClientSessionResponse)
SIGNALING_BACKEND_JSON(BackendClientResponse)
SIGNALING_BACKEND_JSON(OcsMeta)
SIGNALING_BACKEND_JSON(OcsBody)
SIGNALING_BACKEND_JSON(OcsResponse)

#undef SIGNALING_BACKEND_JSON

}  // namespace signaling::backend
