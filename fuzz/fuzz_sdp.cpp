// Parses arbitrary text as a session description and as an ICE candidate.
// A description that parses must write back to text that parses to the same
// text; after the candidate filter of the media relay path, what is left
// must still parse, with every remaining candidate readable.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/sdp.h"

namespace {

using namespace signaling::api;

// Networks by address prefix: enough to let the filter take both ways.
struct PrefixList {
  std::string_view prefix;
  bool Empty() const { return prefix.empty(); }
  bool Contains(std::string_view ip) const { return ip.starts_with(prefix); }
};

void CheckCandidate(std::string_view text) {
  auto c = ParseIceCandidate(text);
  if (!c.ok()) {
    if (c.error().Text().empty()) __builtin_trap();
    return;
  }
  if (c->end_of_candidates || c->foundation.empty() || c->type.empty()) __builtin_trap();
  if (c->protocol != "udp" && c->protocol != "tcp") __builtin_trap();
  const PrefixList allowed{"10."};
  const PrefixList blocked{"192.168."};
  (void)FilterCandidate(&*c, &allowed, &blocked);
}

void CheckDescription(std::string_view text) {
  auto sdp = ParseSDP(text);
  if (!sdp.ok()) {
    if (sdp.error().Text().empty()) __builtin_trap();
    return;
  }
  const std::string written = sdp->Marshal();
  auto again = ParseSDP(written);
  if (!again.ok() || again->Marshal() != written) __builtin_trap();

  const PrefixList allowed{"10."};
  const PrefixList blocked{"192.168."};
  (void)FilterSDPCandidates(*sdp, &allowed, &blocked);
  const std::string filtered = sdp->Marshal();
  auto reread = ParseSDP(filtered);
  if (!reread.ok() || reread->Marshal() != filtered) __builtin_trap();
  for (const auto& m : reread->media) {
    for (const auto& a : m.attributes) {
      if (a.key == "candidate" && !a.value.empty() && !ParseIceCandidate(a.value).ok()) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckDescription(text);
  CheckCandidate(text);
  return 0;
}
