#include "sfu/janus/stream_selection.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include <boost/json/serialize.hpp>

namespace signaling::sfu::janus {

namespace {

// NaturalForm prints a JSON value for an error text: a string as its text,
// a number as a number, anything else as JSON.
std::string NaturalForm(const boost::json::value& v) {
  if (const auto* s = v.if_string()) return std::string(s->data(), s->size());
  if (const auto* d = v.if_double()) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *d);
    if (ec == std::errc()) return std::string(buf, end);
  }
  return boost::json::serialize(v);
}

Error Unsupported(std::string_view key, const boost::json::value& v) {
  return Error("unsupported " + std::string(key) + " value: " + NaturalForm(v));
}

// ReadInteger takes an integer unchanged and truncates a floating-point
// number toward zero; values outside the 64-bit range are refused.
Result<std::optional<int64_t>> ReadInteger(const api::StringMap& payload, std::string_view key) {
  const auto* v = payload.if_contains(key);
  if (v == nullptr) return std::optional<int64_t>();
  if (const auto* i = v->if_int64()) return std::optional<int64_t>(*i);
  if (const auto* u = v->if_uint64()) {
    if (*u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::optional<int64_t>(static_cast<int64_t>(*u));
    }
    return Unsupported(key, *v);
  }
  if (const auto* d = v->if_double()) {
    const double t = std::trunc(*d);
    // -2^63 is exact as a double, 2^63 is the first value beyond the range.
    if (t >= -9223372036854775808.0 && t < 9223372036854775808.0) {
      return std::optional<int64_t>(static_cast<int64_t>(t));
    }
  }
  return Unsupported(key, *v);
}

Result<std::optional<bool>> ReadBool(const api::StringMap& payload, std::string_view key) {
  const auto* v = payload.if_contains(key);
  if (v == nullptr) return std::optional<bool>();
  if (const auto* b = v->if_bool()) return std::optional<bool>(*b);
  return Unsupported(key, *v);
}

}  // namespace

void StreamSelection::AddTo(boost::json::object& request) const {
  if (substream) request["substream"] = *substream;
  if (temporal) request["temporal"] = *temporal;
  if (audio) request["audio"] = *audio;
  if (video) request["video"] = *video;
}

Result<StreamSelection> ParseStreamSelection(const api::StringMap& payload) {
  StreamSelection s;
  auto substream = ReadInteger(payload, "substream");
  if (!substream.ok()) return substream.error();
  s.substream = *substream;
  auto temporal = ReadInteger(payload, "temporal");
  if (!temporal.ok()) return temporal.error();
  s.temporal = *temporal;
  auto audio = ReadBool(payload, "audio");
  if (!audio.ok()) return audio.error();
  s.audio = *audio;
  auto video = ReadBool(payload, "video");
  if (!video.ok()) return video.error();
  s.video = *video;
  return s;
}

}  // namespace signaling::sfu::janus
