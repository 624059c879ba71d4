/*
 * Works out which address counts as the user's when a request may have come through reverse
 * proxies. GetRealUserIP cuts the port off the peer with HostPart and consults headers only if
 * that peer parses as an IP in the trusted list. Header candidates must pass ParseIP, but the text
 * itself is returned, not a normalized form of it.
 */
#include "client/real_ip.h"

#include <optional>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace signaling::client {

namespace {

std::optional<boost::asio::ip::address> ParseIP(std::string_view text) {
  if (text.empty()) return std::nullopt;
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return ip;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view HostPart(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    // For "[::1]:80" the "]:" is found at 4, so substr(1, 3) yields "::1".
    size_t end = address.find("]:");
    if (end != std::string_view::npos) return address.substr(1, end - 1);
    return address;
  }
  size_t colon = address.find(':');
  // Exactly one colon means "host:port"; a second one, as in "::1", marks a bare IPv6 address that
  // must not be cut.
  if (colon != std::string_view::npos && address.find(':', colon + 1) == std::string_view::npos) {
    return address.substr(0, colon);
  }
  return address;  // no port, or an IPv6 address without brackets
}

std::string GetRealUserIP(std::string_view remoteAddress, const http::Request& request,
                          const container::IPList* trusted) {
  std::string_view host = HostPart(remoteAddress);
  auto remoteIP = ParseIP(host);
  if (!remoteIP || trusted == nullptr || trusted->Empty() || !trusted->Contains(*remoteIP)) {
    return std::string(host);
  }

  if (auto it = request.find("X-Real-IP"); it != request.end()) {
    std::string_view value(it->value().data(), it->value().size());
    if (ParseIP(value)) return std::string(value);
  }

  // All "X-Forwarded-For" values as one comma-separated list.
  std::vector<std::string_view> entries;
  auto range = request.equal_range("X-Forwarded-For");
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view value(it->value().data(), it->value().size());
    size_t start = 0;
    for (;;) {
      size_t comma = value.find(',', start);
      entries.push_back(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  std::optional<std::string_view> leftmost;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    std::string_view entry = HostPart(Trim(*it));
    auto ip = ParseIP(entry);
    if (!ip) continue;
    if (!trusted->Contains(*ip)) return std::string(entry);
    leftmost = entry;
  }
  // Every valid entry was trusted; the last one stored is the left-most.
  if (leftmost) return std::string(*leftmost);
  return std::string(host);
}

}  // namespace signaling::client
