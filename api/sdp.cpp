/*
 * Turns SDP text into session lines and media sections, writes it back, and parses ICE candidate
 * attributes. ParseSDP first runs ParseSessionDescription, then ParseIceCandidate on the candidate
 * attributes of the media sections, and wraps either parser's message in a client-visible error. A
 * media section holds its raw lines beside the attributes parsed from them. Marshal reads only the
 * raw lines, so both lists must change together for an edit to appear in the output.
 */
#include "api/sdp.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include <boost/json/object.hpp>

#include "api/signaling.h"

namespace signaling::api {

namespace {

signaling::Error Failure(std::string text) { return signaling::Error(std::move(text)); }

// Splits on runs of spaces and tabs, so no field is ever empty. The views point into the memory
// behind s, which must outlive them.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    // Trailing blanks leave i equal to start at the end of s; without this test they would add an
    // empty field.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Succeeds only if the whole of s is a number that fits T: 70000 fails for uint16_t, and so do
// "9x" and a leading sign. After a failure out is not meaningful, since "9x" still stores 9.
template <typename T>
bool ParseUint(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// More than six characters means that a bare ".local" with no name before it fails. The match is
// case-sensitive.
bool EndsWithLocal(std::string_view s) { return s.size() > 6 && s.ends_with(".local"); }

// Splits at the first colon only, so an IPv6 address in the value stays whole. "mid:" gives an
// empty value with has_value set, while "sendrecv" leaves it false.
SdpAttribute ParseAttribute(std::string_view value) {
  SdpAttribute a;
  auto colon = value.find(':');
  if (colon == std::string_view::npos) {
    a.key = std::string(value);
  } else {
    a.key = std::string(value.substr(0, colon));
    a.value = std::string(value.substr(colon + 1));
    a.has_value = true;
  }
  return a;
}

}  // namespace

bool IsIPAddress(std::string_view s, bool* unspecified) {
  // INET6_ADDRSTRLEN counts the terminating null, so this bound leaves room for the null written
  // to buf. The copy is needed because inet_pton wants a null-terminated string, which a view does
  // not promise.
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return false;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  unsigned char addr[16];
  if (inet_pton(AF_INET, buf, addr) == 1) {
    // The flag is written only when an address was recognised; callers must initialise it
    // themselves.
    if (unspecified) *unspecified = addr[0] == 0 && addr[1] == 0 && addr[2] == 0 && addr[3] == 0;
    return true;
  }
  if (inet_pton(AF_INET6, buf, addr) == 1) {
    if (unspecified) {
      static const unsigned char kZero[16] = {};
      static const unsigned char kMappedZero[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
      *unspecified = std::memcmp(addr, kZero, 16) == 0 || std::memcmp(addr, kMappedZero, 16) == 0;
    }
    return true;
  }
  return false;
}

Result<IceCandidate> ParseIceCandidate(std::string_view value) {
  if (value.starts_with("candidate:")) value.remove_prefix(10);
  auto f = Fields(value);
  // The eight fixed fields are foundation, component, protocol, priority, address, port, the word
  // "typ" and the type.
  if (f.size() < 8) {
    return Failure("attribute not long enough to be ICE candidate (" + std::to_string(f.size()) + ")");
  }
  IceCandidate c;
  c.foundation = std::string(f[0]);
  if (!ParseUint(f[1], c.component)) return Failure("could not parse component: " + std::string(f[1]));
  c.protocol = Lower(f[2]);
  if (c.protocol != "udp" && c.protocol != "tcp") {
    return Failure("unknown candidate network type: " + std::string(f[2]));
  }
  if (!ParseUint(f[3], c.priority)) return Failure("could not parse priority: " + std::string(f[3]));
  c.address = std::string(f[4]);
  // A ".local" name is accepted as text and never resolved here. FilterCandidate later drops it,
  // because it is not an IP address.
  if (!IsIPAddress(c.address) && !EndsWithLocal(c.address)) {
    return Failure("could not parse address: " + c.address);
  }
  if (!ParseUint(f[5], c.port)) return Failure("could not parse port: " + std::string(f[5]));
  if (f[6] != "typ") return Failure("expected \"typ\" but found " + std::string(f[6]));
  c.type = std::string(f[7]);
  if (c.type != "host" && c.type != "srflx" && c.type != "prflx" && c.type != "relay") {
    return Failure("unknown candidate type: " + c.type);
  }
  // Key and value pairs follow the fixed fields. With "typ host raddr" there are 9 fields, so i is
  // 8, no value follows and parsing fails. If a known key is repeated, the last value wins.
  for (size_t i = 8; i < f.size(); i += 2) {
    if (i + 1 >= f.size()) return Failure("missing value for attribute " + std::string(f[i]));
    auto key = f[i];
    auto val = f[i + 1];
    if (key == "raddr") {
      c.related_address = std::string(val);
    } else if (key == "rport") {
      if (!ParseUint(val, c.related_port)) return Failure("could not parse related port: " + std::string(val));
    } else if (key == "tcptype") {
      c.tcp_type = std::string(val);
    } else {
      c.extensions.emplace_back(std::string(key), std::string(val));
    }
  }
  return c;
}

// A flag attribute yields an empty view, not nullopt, which means the key is absent. The view
// refers to the stored string and dies with it.
std::optional<std::string_view> MediaDescription::Attribute(std::string_view key) const {
  for (const auto& a : attributes) {
    if (a.key == key) return std::string_view(a.value);
  }
  return std::nullopt;
}

Result<SessionDescription> ParseSessionDescription(std::string_view text) {
  SessionDescription sdp;
  bool first = true;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // Splitting at '\n' and then trimming one '\r' accepts both line ends, and a last line without
    // any.
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') {
      return Failure("sdp: invalid syntax `" + std::string(line) + "`");
    }
    const char type = line[0];
    const std::string_view value = line.substr(2);
    // The first non-blank line must be exactly "v=0"; a later "v=" is rejected below.
    if (first) {
      if (type != 'v') return Failure("sdp: invalid syntax `" + std::string(line) + "`");
      if (value != "0") return Failure("sdp: invalid value `" + std::string(value) + "`");
      first = false;
      sdp.session_lines.emplace_back(line);
      continue;
    }
    // strchr would also match the terminating null, but type is already known to lie between 'a'
    // and 'z'.
    if (std::strchr("vosiuepcbtrzkam", type) == nullptr) {
      return Failure("sdp: invalid syntax `" + std::string(line) + "`");
    }
    if (type == 'm') {
      auto f = Fields(value);
      if (f.size() < 4) return Failure("sdp: invalid value `" + std::string(value) + "`");
      MediaDescription m;
      m.media = std::string(f[0]);
      m.port = std::string(f[1]);
      auto slash = f[1].find('/');
      uint16_t port = 0;
      uint32_t count = 0;
      // The numbers are parsed only as a check, and the text is stored as written. For "9/2" the
      // parts are 9 and 2; "9/" fails because ParseUint rejects an empty string. Without a slash,
      // substr takes the whole field.
      if (!ParseUint(f[1].substr(0, slash), port) ||
          (slash != std::string_view::npos && !ParseUint(f[1].substr(slash + 1), count))) {
        return Failure("sdp: invalid port value `" + std::string(f[1]) + "`");
      }
      m.proto = std::string(f[2]);
      for (size_t i = 3; i < f.size(); ++i) m.formats.emplace_back(f[i]);
      sdp.media.push_back(std::move(m));
      continue;
    }
    if (sdp.media.empty()) {
      if (type == 'v') return Failure("sdp: invalid syntax `" + std::string(line) + "`");
      sdp.session_lines.emplace_back(line);
      continue;
    }
    auto& m = sdp.media.back();
    // Only these types may follow an "m=" line, so "t=0 0" after a media section is an error.
    if (std::strchr("icbka", type) == nullptr) {
      return Failure("sdp: invalid syntax `" + std::string(line) + "`");
    }
    // Each "a=" line is added to both lists in the same order. RemoveCandidates depends on this,
    // pairing the nth "a=" line with the nth attribute.
    m.lines.emplace_back(line);
    if (type == 'a') m.attributes.push_back(ParseAttribute(value));
  }
  if (first) return Failure("sdp: empty description");
  return sdp;
}

// The "m=" line is rebuilt from its fields with single spaces, whereas other lines are copied.
// Input with "\r\n" ends and single spaces therefore comes back unchanged.
std::string SessionDescription::Marshal() const {
  std::string out;
  for (const auto& l : session_lines) {
    out += l;
    out += "\r\n";
  }
  for (const auto& m : media) {
    out += "m=";
    out += m.media;
    out += ' ';
    out += m.port;
    out += ' ';
    out += m.proto;
    for (const auto& f : m.formats) {
      out += ' ';
      out += f;
    }
    out += "\r\n";
    for (const auto& l : m.lines) {
      out += l;
      out += "\r\n";
    }
  }
  return out;
}

Result<SessionDescription> ParseSDP(std::string_view text) {
  auto sdp = ParseSessionDescription(text);
  if (!sdp) {
    boost::json::object details{{"error", sdp.error().Text()}};
    return AsFailure(NewErrorDetail("invalid_sdp", "Error parsing SDP from payload.", details));
  }
  for (const auto& m : sdp->media) {
    // idx counts all attributes of the section, not just candidates: a bad candidate right after
    // "a=mid:1" is reported as idx 1.
    for (size_t idx = 0; idx < m.attributes.size(); ++idx) {
      const auto& a = m.attributes[idx];
      if (a.key != "candidate") continue;
      auto c = ParseIceCandidate(a.value);
      if (!c) {
        boost::json::object details{
            {"media", m.media}, {"idx", static_cast<int64_t>(idx)}, {"error", c.error().Text()}};
        return AsFailure(
            NewErrorDetail("invalid_sdp", "Error parsing candidate from media description.", details));
      }
    }
  }
  return sdp;
}

}  // namespace signaling::api
