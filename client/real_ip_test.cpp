/*
 * Checks the address selection with a table of requests, and HostPart with a few literal forms.
 * Each row gives a peer, a trusted list, headers and the expected result; the loop builds a
 * request and a list from it and compares what GetRealUserIP returns. The rows cover the
 * precedence of the two headers, the walk over forwarded entries and the fallbacks to the peer.
 */
#include "client/real_ip.h"

#include <gtest/gtest.h>

namespace signaling::client {
namespace {

struct RealIPCase {
  const char* name;
  const char* remote;
  // nullptr passes no list at all, while "" is parsed into an empty one; the rows expect both to
  // leave the headers unused.
  const char* trusted;  // nullptr: no list
  std::vector<std::pair<const char*, const char*>> headers;
  const char* want;
};

TEST(GetRealUserIP, Cases) {
  const std::vector<RealIPCase> cases = {
      {"forwarded behind trusted proxy", "127.0.0.1:1234", "127.0.0.1/32",
       {{"X-Forwarded-For", "203.0.113.7, 127.0.0.1"}}, "203.0.113.7"},
      {"untrusted peer ignores headers", "198.51.100.2:1234", "127.0.0.1/32",
       {{"X-Forwarded-For", "203.0.113.7, 127.0.0.1"}, {"X-Real-IP", "192.0.2.1"}}, "198.51.100.2"},
      {"no trusted list", "127.0.0.1:1234", nullptr, {{"X-Real-IP", "192.0.2.1"}}, "127.0.0.1"},
      {"empty trusted list", "127.0.0.1:1234", "", {{"X-Real-IP", "192.0.2.1"}}, "127.0.0.1"},
      {"real ip wins", "127.0.0.1:1234", "127.0.0.1/32",
       {{"X-Real-IP", "192.0.2.1"}, {"X-Forwarded-For", "203.0.113.7"}}, "192.0.2.1"},
      {"garbage real ip falls back to forwarded", "127.0.0.1:1234", "127.0.0.1/32",
       {{"X-Real-IP", "garbage"}, {"X-Forwarded-For", "203.0.113.7, 127.0.0.1"}}, "203.0.113.7"},
      {"right-most untrusted entry", "10.0.0.1:80", "10.0.0.0/8",
       {{"X-Forwarded-For", "198.51.100.9, 203.0.113.7, 10.1.1.1"}}, "203.0.113.7"},
      {"all trusted gives left-most valid", "10.0.0.1:80", "10.0.0.0/8",
       {{"X-Forwarded-For", "bogus, 10.9.9.9, 10.1.1.1"}}, "10.9.9.9"},
      {"invalid entries skipped", "10.0.0.1:80", "10.0.0.0/8",
       {{"X-Forwarded-For", "203.0.113.7, not-an-ip, "}}, "203.0.113.7"},
      {"ports stripped from entries", "10.0.0.1:80", "10.0.0.0/8",
       {{"X-Forwarded-For", "203.0.113.7:5555, [2001:db8::1]:443, 10.1.1.1:80"}}, "2001:db8::1"},
      {"several header lines joined", "10.0.0.1:80", "10.0.0.0/8",
       {{"X-Forwarded-For", "203.0.113.7"}, {"X-Forwarded-For", "10.2.2.2"}}, "203.0.113.7"},
      {"nothing usable falls through", "127.0.0.1:1234", "127.0.0.1/32",
       {{"X-Forwarded-For", "foo, bar"}}, "127.0.0.1"},
      {"ipv6 peer", "[::1]:8080", "::1/128", {{"X-Forwarded-For", "2001:db8::5"}}, "2001:db8::5"},
      {"address without port", "127.0.0.1", "127.0.0.1/32", {{"X-Real-IP", "192.0.2.1"}}, "192.0.2.1"},
      {"unix socket peer", "@", "127.0.0.1/32", {{"X-Real-IP", "192.0.2.1"}}, "@"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request request;
    // insert() keeps repeated names as separate fields where set() would replace the earlier one;
    // the row with two X-Forwarded-For lines depends on that.
    for (const auto& [name, value] : c.headers) request.insert(name, value);
    std::optional<container::IPList> trusted;
    if (c.trusted != nullptr) {
      auto parsed = container::ParseIPList(c.trusted);
      // A failed ASSERT leaves the whole test, so a list that does not parse also stops the rows
      // after it.
      ASSERT_TRUE(parsed.ok());
      trusted = *parsed;
    }
    EXPECT_EQ(GetRealUserIP(c.remote, request, trusted ? &*trusted : nullptr), c.want);
  }
}

TEST(HostPart, Forms) {
  EXPECT_EQ(HostPart("1.2.3.4:80"), "1.2.3.4");
  EXPECT_EQ(HostPart("[::1]:80"), "::1");
  // More than one colon without brackets is taken as a host without a port.
  EXPECT_EQ(HostPart("::1"), "::1");
  EXPECT_EQ(HostPart("1.2.3.4"), "1.2.3.4");
  EXPECT_EQ(HostPart(""), "");
}

}  // namespace
}  // namespace signaling::client
