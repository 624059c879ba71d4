#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "internal/error.h"

namespace signaling::container {

// IPNetwork is one IPv4 or IPv6 network (address with the host bits cleared
// and a prefix length). A single address is a network of full length.
struct IPNetwork {
  bool v4 = true;
  std::array<uint8_t, 16> bytes{};  // the first 4 are used for IPv4
  int prefix = 0;

  bool Contains(const boost::asio::ip::address& ip) const;
  // "10.0.0.0/8", "::1/128".
  std::string String() const;

  friend bool operator==(const IPNetwork&, const IPNetwork&) = default;
};

// IPList is a list of IP networks, for example the addresses allowed to
// read the statistics. Copies are independent; lists that are replaced on
// reload are swapped whole.
class IPList {
 public:
  IPList() = default;
  explicit IPList(std::vector<IPNetwork> networks) : networks_(std::move(networks)) {}

  // Contains reports whether one of the networks contains the address. An
  // IPv4-mapped IPv6 address is matched as its IPv4 address.
  bool Contains(const boost::asio::ip::address& ip) const;
  // Text that is no IP address is contained in no list.
  bool Contains(std::string_view ip) const;
  bool Empty() const { return networks_.empty(); }
  const std::vector<IPNetwork>& Networks() const { return networks_; }

  // "[127.0.0.1/32, ::1/128]".
  std::string String() const;

 private:
  std::vector<IPNetwork> networks_;
};

// ParseIPList parses a comma-separated list of addresses and networks in
// CIDR form. Blanks around entries and empty entries are ignored; the first
// bad entry fails the whole list.
Result<IPList> ParseIPList(std::string_view text);

// DefaultAllowedIPs returns 127.0.0.1/32 and ::1/128.
IPList DefaultAllowedIPs();
// DefaultPrivateIPs returns the loopback and private IPv4 networks and ::1.
IPList DefaultPrivateIPs();

// IsLoopbackIP and IsPrivateIP are false for text that is no IP address.
bool IsLoopbackIP(std::string_view ip);
bool IsPrivateIP(std::string_view ip);

}  // namespace signaling::container
