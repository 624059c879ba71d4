/*
 * Provides the pieces that media layers share: errors with fixed texts, the key of a published
 * stream, and the JSON form of publisher settings and stream descriptions. Writers leave out
 * fields at their empty value, and readers leave fields without a key untouched. The two fit
 * together when a reader is given a default-constructed struct, since an omitted key then comes
 * back as the value that caused the omission.
 */
#include "sfu/sfu.h"

namespace signaling::sfu {

Error UnsupportedStreamType(std::string_view type) { return Error("unsupported stream type " + std::string(type)); }

// The second argument is the code callers test for, so the text can be worded for people.
Error NotConnected() { return Error("not connected", kErrNotConnected); }

Error RemoteStreamsUnsupported() {
  return Error("need Janus 1.1.0 for remote streams", kErrRemoteStreamsUnsupported);
}

// Publisher "abc" with type "video" gives "abc|video". Neither part is checked or escaped here.
std::string GetStreamId(std::string_view publisherId, std::string_view streamType) {
  std::string id;
  id.reserve(publisherId.size() + 1 + streamType.size());
  id.append(publisherId).push_back('|');
  id.append(streamType);
  return id;
}

// Settings at their defaults are written as an empty object.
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
    // The bits are written as one number: audio and video together are 1 | 2 = 3.
    w.Uint(s.media_types);
  }
  text("audiocodec", s.audio_codec);
  text("videocodec", s.video_codec);
  text("vp9_profile", s.vp9_profile);
  text("h264_profile", s.h264_profile);
  w.EndObject();
}

// Keys may come in any order. An unknown one is answered with Ok, so a peer that sends additional
// fields is not refused for them.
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

// The keys mid, mindex and type are written even when empty or zero, because mindex 0 is a real
// position, that of the first section. A plain audio section with mid "0" becomes
// {"mid":"0","mindex":0,"type":"audio"}.
void WriteJson(api::JsonWriter& w, const PublisherStream& s) {
  auto text = [&w](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    w.Key(key);
    w.String(value);
  };
  auto flag = [&w](std::string_view key, bool value) {
    if (!value) return;
    w.Key(key);
    w.Bool(true);
  };
  auto number = [&w](std::string_view key, int64_t value) {
    // Zero stands for no extension id here, so it is omitted, unlike a zero mindex.
    if (value == 0) return;
    w.Key(key);
    w.Int(value);
  };
  w.BeginObject();
  w.Key("mid");
  w.String(s.mid);
  w.Key("mindex");
  w.Int(s.mindex);
  w.Key("type");
  w.String(s.type);
  text("description", s.description);
  flag("disabled", s.disabled);
  text("codec", s.codec);
  flag("stereo", s.stereo);
  flag("fec", s.fec);
  flag("dtx", s.dtx);
  flag("simulcast", s.simulcast);
  flag("svc", s.svc);
  // The member names reverse the word order of the keys; the key is what the other side sees, and
  // ReadJson below has to match it.
  text("h264_profile", s.profile_h264);
  text("vp9_profile", s.profile_vp9);
  number("videoorient_ext_id", s.ext_id_video_orientation);
  number("playoutdelay_ext_id", s.ext_id_playout_delay);
  w.EndObject();
}

// Pass a fresh struct: flags are sent only when true, so a true left over from earlier use would
// not be reset by a message that omits the key.
Status ReadJson(api::JsonValue& v, PublisherStream& s) {
  return api::ForEachField(v, [&s](std::string_view key, api::JsonValue& val) -> Status {
    if (key == "mid") return api::ReadJson(val, s.mid);
    if (key == "mindex") return api::ReadJson(val, s.mindex);
    if (key == "type") return api::ReadJson(val, s.type);
    if (key == "description") return api::ReadJson(val, s.description);
    if (key == "disabled") return api::ReadJson(val, s.disabled);
    if (key == "codec") return api::ReadJson(val, s.codec);
    if (key == "stereo") return api::ReadJson(val, s.stereo);
    if (key == "fec") return api::ReadJson(val, s.fec);
    if (key == "dtx") return api::ReadJson(val, s.dtx);
    if (key == "simulcast") return api::ReadJson(val, s.simulcast);
    if (key == "svc") return api::ReadJson(val, s.svc);
    if (key == "h264_profile") return api::ReadJson(val, s.profile_h264);
    if (key == "vp9_profile") return api::ReadJson(val, s.profile_vp9);
    if (key == "videoorient_ext_id") return api::ReadJson(val, s.ext_id_video_orientation);
    if (key == "playoutdelay_ext_id") return api::ReadJson(val, s.ext_id_playout_delay);
    return Ok();
  });
}

}  // namespace signaling::sfu
