/*
 * Derives a list of stream descriptions from a negotiated SDP answer. PublisherStreams walks the
 * media sections of the answer, takes the first format of each as its payload type, finds the
 * matching codec and reads flags, profiles and header extension ids from the attributes. The offer
 * is consulted only for signs of simulcast. Sections that cannot be described are left out, and a
 * malformed attribute does not fail the whole call.
 */
#include "sfu/janus/publisher_streams.h"

#include <charconv>
#include <cstdint>
#include <strings.h>

namespace signaling::sfu::janus {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  // Comparing the sizes first rules out prefix matches such as "vp9" with "vp90", and the explicit
  // length is needed because a string_view need not end in a null byte.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// PayloadType reads a format as an RTP payload type (a decimal number that
// fits in 8 signed bits).
std::optional<int> PayloadType(std::string_view format) {
  int8_t pt = 0;
  auto [end, ec] = std::from_chars(format.data(), format.data() + format.size(), pt);
  // Both checks are needed: "200" is a number but out of range, while "96a" parses as 96 and is
  // caught only because the end was not reached.
  if (ec != std::errc() || end != format.data() + format.size()) return std::nullopt;
  return pt;
}

// SplitPayloadType splits "<pt> <rest>" of an rtpmap or fmtp value.
std::optional<std::pair<int, std::string_view>> SplitPayloadType(std::string_view value) {
  auto blank = value.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  auto pt = PayloadType(value.substr(0, blank));
  if (!pt) return std::nullopt;
  // For "111 opus/48000/2" this gives 111 and "opus/48000/2".
  return std::make_pair(*pt, Trim(value.substr(blank + 1)));
}

struct Codec {
  std::string name;
  std::string fmtp;
};

// CodecOf looks up the rtpmap (and fmtp, when there is one) of a payload
// type in a section.
std::optional<Codec> CodecOf(const api::MediaDescription& m, int pt) {
  std::optional<Codec> codec;
  // Held apart from the codec because an fmtp line may come before its rtpmap. The first usable
  // rtpmap and the first non-empty fmtp win, and an fmtp without an rtpmap yields no codec.
  std::string fmtp;
  for (const auto& a : m.attributes) {
    if (a.key != "rtpmap" && a.key != "fmtp") continue;
    auto split = SplitPayloadType(a.value);
    if (!split || split->first != pt) continue;
    if (a.key == "rtpmap") {
      if (codec) continue;
      // Cuts off clock rate and channels, so "VP8/90000" becomes "VP8"; without a slash the whole
      // text is the name.
      auto name = split->second.substr(0, split->second.find('/'));
      if (name.empty()) continue;
      codec = Codec{std::string(name), {}};
    } else if (fmtp.empty()) {
      fmtp = std::string(split->second);
    }
  }
  if (codec) codec->fmtp = std::move(fmtp);
  return codec;
}

bool AnnouncesSimulcast(const api::MediaDescription& m) {
  for (const auto& a : m.attributes) {
    if (a.key == "simulcast") return true;
    // The blank after SIM makes it match as a whole word and not as the start of a longer one.
    if (a.key == "ssrc-group" && a.value.starts_with("SIM ")) return true;
  }
  return false;
}

// ExtensionMap reads an "extmap" value ("<id>[/<direction>] <uri> [...]").
Result<std::pair<int64_t, std::string_view>> ExtensionMap(std::string_view value) {
  auto blank = value.find(' ');
  if (blank == std::string_view::npos) return Error("missing uri");
  auto idText = value.substr(0, blank);
  // Drops an optional direction: "3/sendonly" becomes "3".
  idText = idText.substr(0, idText.find('/'));
  int64_t id = 0;
  auto [end, ec] = std::from_chars(idText.data(), idText.data() + idText.size(), id);
  if (ec != std::errc() || end != idText.data() + idText.size() || id < 1 || id > 255) {
    return Error("invalid id " + std::string(idText));
  }
  auto rest = Trim(value.substr(blank + 1));
  // Anything after the uri is extension attributes and is ignored.
  auto uri = rest.substr(0, rest.find(' '));
  if (uri.empty()) return Error("missing uri");
  return std::make_pair(id, uri);
}

}  // namespace

// Scans a list such as "minptime=10; useinbandfec=1" from the left and returns the first value
// whose name matches, ignoring case. Pieces without "=" are passed over. A present but empty value
// comes back as an empty string, distinct from nullopt for a missing one.
std::optional<std::string> FormatParameter(std::string_view fmtp, std::string_view name) {
  while (!fmtp.empty()) {
    auto semi = fmtp.find(';');
    auto piece = Trim(fmtp.substr(0, semi));
    fmtp = semi == std::string_view::npos ? std::string_view() : fmtp.substr(semi + 1);
    auto eq = piece.find('=');
    if (piece.empty() || eq == std::string_view::npos) continue;
    if (EqualFold(Trim(piece.substr(0, eq)), name)) return std::string(Trim(piece.substr(eq + 1)));
  }
  return std::nullopt;
}

std::vector<PublisherStream> PublisherStreams(log::Logger& logger, const api::SessionDescription& offer,
                                              const api::SessionDescription& answer) {
  std::vector<PublisherStream> streams;
  for (size_t i = 0; i < answer.media.size(); ++i) {
    const auto& m = answer.media[i];
    auto mid = m.Attribute("mid");
    if (!mid || m.formats.empty()) continue;
    PublisherStream s;
    s.mid = std::string(*mid);
    // The index counts all sections of the answer, so it can have gaps in the result: if section 1
    // is skipped, the entries carry 0 and 2.
    s.mindex = static_cast<int64_t>(i);
    s.type = m.media;
    // Must come before the payload type is read, since "webrtc-datachannel" is not a number and
    // the section would be dropped there.
    if (EqualFold(m.media, "application") && EqualFold(m.formats.front(), "webrtc-datachannel")) {
      s.type = "data";
      streams.push_back(std::move(s));
      continue;
    }
    auto pt = PayloadType(m.formats.front());
    if (!pt) continue;
    auto codec = CodecOf(m, *pt);
    if (!codec) continue;
    // A missing parameter compares unequal to "1" and so counts as off.
    auto isOne = [&codec](std::string_view name) { return FormatParameter(codec->fmtp, name) == "1"; };
    if (m.media == "audio") {
      s.codec = codec->name;
      s.fec = isOne("useinbandfec");
      s.dtx = isOne("usedtx");
      s.stereo = isOne("stereo");
    } else if (m.media == "video") {
      s.codec = codec->name;
      s.svc = false;
      if (EqualFold(codec->name, "vp9")) {
        if (auto p = FormatParameter(codec->fmtp, "profile-id")) s.profile_vp9 = *p;
      } else if (EqualFold(codec->name, "h264")) {
        if (auto p = FormatParameter(codec->fmtp, "profile-level-id")) s.profile_h264 = *p;
      }
      for (const auto& a : m.attributes) {
        if (a.key != "extmap") continue;
        auto ext = ExtensionMap(a.value);
        if (!ext) {
          LOGF(logger, "Error parsing extmap %s: %s", a.value.c_str(), ext.error().c_str());
          // Only this extension is dropped; the stream itself is still reported. If an extension
          // uri occurs twice, the later id replaces the earlier one.
          continue;
        }
        if (ext->second == kExtVideoOrientation) {
          s.ext_id_video_orientation = ext->first;
        } else if (ext->second == kExtPlayoutDelay) {
          s.ext_id_playout_delay = ext->first;
        }
      }
      // Offer and answer sections are paired by position, and the bounds check covers an offer
      // with fewer sections than the answer.
      s.simulcast = AnnouncesSimulcast(m) || (i < offer.media.size() && AnnouncesSimulcast(offer.media[i]));
    } else if (m.media != "data") {
      LOGF(logger, "Skip type %s", m.media.c_str());
      continue;
    }
    streams.push_back(std::move(s));
  }
  return streams;
}

}  // namespace signaling::sfu::janus
