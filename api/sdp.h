#pragma once

// The parts of session descriptions (RFC 8866) and ICE candidates (RFC 8839)
// that the server reads: media sections with their attributes, and the
// fields of candidate attributes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/error.h"

namespace signaling::api {

struct SdpAttribute {
  std::string key;
  std::string value;  // empty for a flag attribute ("a=recvonly")
  bool has_value = false;
};

struct MediaDescription {
  std::string media;   // "audio", "video", "application", ...
  std::string port;    // as written ("9", "9/2")
  std::string proto;   // "UDP/TLS/RTP/SAVPF"
  std::vector<std::string> formats;
  // Every line of the section after "m=", in order, as "x=value" (without
  // line end); attributes are also listed, parsed, in `attributes`.
  std::vector<std::string> lines;
  std::vector<SdpAttribute> attributes;

  // Attribute returns the value of the first attribute with this key.
  std::optional<std::string_view> Attribute(std::string_view key) const;
};

struct SessionDescription {
  // Session-level lines ("v=", "o=", "s=", ...) as written, without line end.
  std::vector<std::string> session_lines;
  std::vector<MediaDescription> media;

  // Marshal writes the description back with "\r\n" line ends.
  std::string Marshal() const;
};

// IceCandidate holds a parsed "candidate" attribute value. A default
// candidate with end_of_candidates set marks the end of candidates.
struct IceCandidate {
  bool end_of_candidates = false;
  std::string foundation;
  uint16_t component = 0;
  std::string protocol;  // "udp" or "tcp" (lower case)
  uint32_t priority = 0;
  std::string address;   // IP address or host name as written
  uint16_t port = 0;
  std::string type;      // "host", "srflx", "prflx", "relay"
  std::string related_address;
  uint16_t related_port = 0;
  std::string tcp_type;
  std::vector<std::pair<std::string, std::string>> extensions;

  static IceCandidate EndOfCandidates() {
    IceCandidate c;
    c.end_of_candidates = true;
    return c;
  }
};

// ParseIceCandidate parses a candidate attribute value, with or without the
// leading "candidate:". The error text is the parser's message.
Result<IceCandidate> ParseIceCandidate(std::string_view value);

// ParseSessionDescription parses the text without checking candidates; the
// error text is the parser's message.
Result<SessionDescription> ParseSessionDescription(std::string_view text);

// ParseSDP parses a description and checks every candidate attribute of
// every media section. Failures are the client-visible errors
// "invalid_sdp" / "Error parsing SDP from payload." (details {"error"}) and
// "invalid_sdp" / "Error parsing candidate from media description."
// (details {"media", "idx", "error"}); AsErrorType<api::Error> finds them.
Result<SessionDescription> ParseSDP(std::string_view text);

// IsIPAddress reports whether s is an IPv4 or IPv6 address; unspecified is
// set for 0.0.0.0 and ::.
bool IsIPAddress(std::string_view s, bool* unspecified = nullptr);

// FilterCandidate reports whether the candidate must be dropped. The lists
// are networks offering `bool Empty() const` and
// `bool Contains(std::string_view ip) const`; either may be null.
template <typename Allowed, typename Blocked>
bool FilterCandidate(const IceCandidate* candidate, const Allowed* allowed, const Blocked* blocked) {
  if (candidate == nullptr) return true;
  if (candidate->end_of_candidates) return false;
  bool unspecified = false;
  if (!IsIPAddress(candidate->address, &unspecified) || unspecified) return true;
  if (allowed != nullptr && !allowed->Empty() && allowed->Contains(candidate->address)) return false;
  if (blocked == nullptr || blocked->Empty()) return false;
  return blocked->Contains(candidate->address);
}

// FilterSDPCandidates removes from every media section each "candidate"
// attribute with a non-empty value that does not parse or that
// FilterCandidate drops; returns whether anything was removed.
template <typename Allowed, typename Blocked>
bool FilterSDPCandidates(SessionDescription& sdp, const Allowed* allowed, const Blocked* blocked);

namespace detail {
// RemoveCandidates removes the candidate attributes for which drop(candidate
// or null when unparsable) is true.
template <typename Drop>
bool RemoveCandidates(SessionDescription& sdp, Drop&& drop) {
  bool removed = false;
  for (auto& m : sdp.media) {
    std::vector<SdpAttribute> attrs;
    std::vector<std::string> lines;
    attrs.reserve(m.attributes.size());
    lines.reserve(m.lines.size());
    size_t ai = 0;
    for (auto& line : m.lines) {
      if (line.size() < 2 || line[0] != 'a') {
        lines.push_back(std::move(line));
        continue;
      }
      SdpAttribute& a = m.attributes[ai++];
      if (a.key == "candidate" && !a.value.empty()) {
        auto c = ParseIceCandidate(a.value);
        if (drop(c ? &*c : nullptr)) {
          removed = true;
          continue;
        }
      }
      lines.push_back(std::move(line));
      attrs.push_back(std::move(a));
    }
    m.lines = std::move(lines);
    m.attributes = std::move(attrs);
  }
  return removed;
}
}  // namespace detail

template <typename Allowed, typename Blocked>
bool FilterSDPCandidates(SessionDescription& sdp, const Allowed* allowed, const Blocked* blocked) {
  return detail::RemoveCandidates(sdp, [&](const IceCandidate* c) {
    return c == nullptr || FilterCandidate(c, allowed, blocked);
  });
}

}  // namespace signaling::api
