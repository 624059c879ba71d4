#pragma once

// The media sections of a publisher, read from its offer and the answer
// Janus gave to it: what a media server that pulls the stream from this one
// must expect.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/sdp.h"
#include "log/log.h"
#include "sfu/sfu.h"

namespace signaling::sfu::janus {

// The header extension ids a stream may name.
inline constexpr std::string_view kExtVideoOrientation = "urn:3gpp:video-orientation";
inline constexpr std::string_view kExtPlayoutDelay = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// FormatParameter reads one parameter of an "fmtp" value ("minptime=10;
// useinbandfec=1"): the first piece key=value whose key equals name
// without regard to case gives the value; blanks around pieces, keys and
// values are ignored.
std::optional<std::string> FormatParameter(std::string_view fmtp, std::string_view name);

// PublisherStreams lists the sections of the answer in order: audio and
// video with the codec of their first payload type, data channels, and
// sections named "data" as they are. Sections without a "mid" or a format,
// whose first format is no payload type or has no codec, and of other
// media kinds ("Skip type %s") are left out. Simulcast counts when either
// the answer's or the offer's section announces it.
std::vector<PublisherStream> PublisherStreams(log::Logger& logger, const api::SessionDescription& offer,
                                              const api::SessionDescription& answer);

}  // namespace signaling::sfu::janus
