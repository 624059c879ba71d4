#include "sfu/sfu.h"

namespace signaling::sfu {

Error UnsupportedStreamType(std::string_view type) { return Error("unsupported stream type " + std::string(type)); }

Error NotConnected() { return Error("not connected", kErrNotConnected); }

std::string GetStreamId(std::string_view publisherId, std::string_view streamType) {
  std::string id;
  id.reserve(publisherId.size() + 1 + streamType.size());
  id.append(publisherId).push_back('|');
  id.append(streamType);
  return id;
}

void WriteJson(api::JsonWriter& w, const NewPublisherSettings& s) {
  auto text = [&w](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    w.Key(key);
    w.String(value);
  };
  w.BeginObject();
  if (!s.bitrate.IsZero()) {
    w.Key("bitrate");
    WriteJson(w, s.bitrate);
  }
  if (s.media_types != 0) {
    w.Key("mediatypes");
    w.Uint(s.media_types);
  }
  text("audiocodec", s.audio_codec);
  text("videocodec", s.video_codec);
  text("vp9_profile", s.vp9_profile);
  text("h264_profile", s.h264_profile);
  w.EndObject();
}

Status ReadJson(api::JsonValue& v, NewPublisherSettings& s) {
  return api::ForEachField(v, [&s](std::string_view key, api::JsonValue& val) -> Status {
    if (key == "bitrate") return ReadJson(val, s.bitrate);
    if (key == "mediatypes") return api::ReadJson(val, s.media_types);
    if (key == "audiocodec") return api::ReadJson(val, s.audio_codec);
    if (key == "videocodec") return api::ReadJson(val, s.video_codec);
    if (key == "vp9_profile") return api::ReadJson(val, s.vp9_profile);
    if (key == "h264_profile") return api::ReadJson(val, s.h264_profile);
    return Ok();
  });
}

}  // namespace signaling::sfu
