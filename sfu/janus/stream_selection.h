#pragma once

#include <cstdint>
#include <optional>

#include <boost/json/object.hpp>

#include "api/signaling.h"
#include "internal/error.h"

namespace signaling::sfu::janus {

// StreamSelection is what a subscriber chooses to receive: the simulcast
// substream, the temporal layer, and whether audio and video are sent.
// Each value is either absent or set.
struct StreamSelection {
  std::optional<int64_t> substream;
  std::optional<int64_t> temporal;
  std::optional<bool> audio;
  std::optional<bool> video;

  // HasValues reports whether at least one value is set.
  bool HasValues() const { return substream || temporal || audio || video; }
  // AddTo adds the set values to a videoroom request under "substream",
  // "temporal", "audio" and "video".
  void AddTo(boost::json::object& request) const;

  friend bool operator==(const StreamSelection&, const StreamSelection&) = default;
};

// ParseStreamSelection reads a selection from a client's payload.
// "substream" and "temporal" take integers (a fractional number is
// truncated toward zero), "audio" and "video" booleans; absent keys stay
// absent. A value of another kind fails with "unsupported substream
// value: ..." (or temporal, audio, video) naming it.
Result<StreamSelection> ParseStreamSelection(const api::StringMap& payload);

}  // namespace signaling::sfu::janus
