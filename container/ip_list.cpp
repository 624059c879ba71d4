/*
 * Parses addresses and CIDR networks into masked byte arrays and tests addresses against them.
 * Text goes through parseAddress, and networkOf then clears the host bits, so matching has to mask
 * only the address being tested. IPv4-mapped IPv6 addresses are turned into IPv4 before matching
 * and classification. Parsing reports the first bad entry as an error, whereas the text-based
 * checks answer false for anything that is no address.
 */
#include "container/ip_list.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "internal/strings.h"

namespace signaling::container {

namespace ip = boost::asio::ip;

namespace {

// parseAddress accepts plain IPv4 and IPv6 addresses (no zone).
std::optional<ip::address> parseAddress(std::string_view text) {
  // The address parser would accept an IPv6 zone such as "fe80::1%eth0", but IPNetwork has no
  // field to keep it, so such text is refused here.
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  ip::address addr = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return addr;
}

// unmap returns the IPv4 address of an IPv4-mapped IPv6 address.
ip::address unmap(const ip::address& addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, addr.to_v6());
  }
  return addr;
}

// Builds the network with all bits after the prefix set to zero. IPNetwork::Contains and the
// defaulted operator== depend on this. The prefix must already fit the address family.
IPNetwork networkOf(const ip::address& addr, int prefix) {
  IPNetwork net;
  net.v4 = addr.is_v4();
  net.prefix = prefix;
  if (net.v4) {
    auto b = addr.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), net.bytes.begin());
  } else {
    net.bytes = addr.to_v6().to_bytes();
  }
  int len = net.v4 ? 4 : 16;
  for (int i = 0; i < len; ++i) {
    int bits = prefix - i * 8;
    if (bits >= 8) continue;
    net.bytes[i] &= bits <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - bits));
  }
  return net;
}

// The text must contain a slash, which ParseIPList checks before calling.
std::optional<IPNetwork> parseCIDR(std::string_view text) {
  auto slash = text.find('/');
  auto addr = parseAddress(text.substr(0, slash));
  if (!addr) return std::nullopt;
  std::string_view bits = text.substr(slash + 1);
  int prefix = -1;
  if (bits.empty() || bits.size() > 3) return std::nullopt;
  auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
  // from_chars stops at the first non-digit and accepts a minus sign, so the end position and the
  // sign are checked separately; "8x" and "-1" both fail.
  if (ec != std::errc() || end != bits.data() + bits.size() || prefix < 0) return std::nullopt;
  if (prefix > (addr->is_v4() ? 32 : 128)) return std::nullopt;
  return networkOf(*addr, prefix);
}

}  // namespace

bool IPNetwork::Contains(const ip::address& addr) const {
  ip::address a = unmap(addr);
  // IPv4 networks use only the first 4 bytes, so without this test an IPv6 address with the same
  // leading bytes would match.
  if (a.is_v4() != v4) return false;
  std::array<uint8_t, 16> b{};
  if (v4) {
    auto b4 = a.to_v4().to_bytes();
    std::copy(b4.begin(), b4.end(), b.begin());
  } else {
    b = a.to_v6().to_bytes();
  }
  // Only bytes touched by the prefix are compared. A prefix of 0 skips the loop and matches every
  // address of the same family.
  for (int i = 0; i * 8 < prefix; ++i) {
    int bits = prefix - i * 8;
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((b[i] & mask) != bytes[i]) return false;
  }
  return true;
}

std::string IPNetwork::String() const {
  std::string text;
  if (v4) {
    ip::address_v4::bytes_type b;
    std::copy(bytes.begin(), bytes.begin() + 4, b.begin());
    text = ip::address_v4(b).to_string();
  } else {
    text = ip::address_v6(bytes).to_string();
  }
  return text + "/" + std::to_string(prefix);
}

bool IPList::Contains(const ip::address& addr) const {
  for (const auto& net : networks_) {
    if (net.Contains(addr)) return true;
  }
  return false;
}

bool IPList::Contains(std::string_view text) const {
  auto addr = parseAddress(text);
  return addr && Contains(*addr);
}

std::string IPList::String() const {
  std::string text = "[";
  for (size_t i = 0; i < networks_.size(); ++i) {
    if (i > 0) text += ", ";
    text += networks_[i].String();
  }
  text += "]";
  return text;
}

Result<IPList> ParseIPList(std::string_view text) {
  std::vector<IPNetwork> networks;
  for (const std::string& entry : SplitEntries(text, ",")) {
    if (entry.find('/') != std::string::npos) {
      auto net = parseCIDR(entry);
      if (!net) {
        return Error::Wrap("invalid IP address/subnet " + entry + ": ",
                           Error("invalid CIDR address: " + entry));
      }
      networks.push_back(*net);
    } else {
      auto addr = parseAddress(entry);
      if (!addr) return Error("invalid IP address " + entry);
      ip::address a = unmap(*addr);
      networks.push_back(networkOf(a, a.is_v4() ? 32 : 128));
    }
  }
  return IPList(std::move(networks));
}

IPList DefaultAllowedIPs() {
  return IPList({networkOf(ip::make_address_v4("127.0.0.1"), 32),
                 networkOf(ip::make_address_v6("::1"), 128)});
}

IPList DefaultPrivateIPs() {
  static constexpr std::string_view kPrivate[] = {"127.0.0.0/8", "::1", "10.0.0.0/8", "172.16.0.0/12",
                                                  "192.168.0.0/16"};
  std::string text;
  for (auto entry : kPrivate) {
    if (!text.empty()) text += ",";
    text += entry;
  }
  auto list = ParseIPList(text);
  if (!list) {
    // The list is fixed: failing to parse it is a programming error.
    std::fprintf(stderr, "could not parse private ips %s: %s\n", text.c_str(), list.error().c_str());
    std::abort();
  }
  return std::move(list).value();
}

bool IsLoopbackIP(std::string_view text) {
  auto addr = parseAddress(text);
  if (!addr) return false;
  ip::address a = unmap(*addr);
  return a.is_loopback();
}

bool IsPrivateIP(std::string_view text) {
  auto addr = parseAddress(text);
  if (!addr) return false;
  ip::address a = unmap(*addr);
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  auto b = a.to_v6().to_bytes();
  // Ignoring the lowest bit accepts both fc and fd as first byte, the unique local range fc00::/7.
  return (b[0] & 0xfe) == 0xfc;
}

}  // namespace signaling::container
