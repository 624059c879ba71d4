/*
 * Runs CanonicalizeUrl over a table of URLs and checks both its return value and the text it
 * leaves.
 */
#include "internal/url.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

namespace signaling {
namespace {

TEST(CanonicalizeUrlTest, RemovesOnlyStandardPorts) {
  struct Case {
    std::string_view in;
    bool changed;
    std::string_view out;
  };
  // The scheme matches in either case but keeps its spelling; the other scheme's standard port
  // stays, and so does port 80 on "ws".
  const Case cases[] = {
      {"http://example.com:80/path?x=1", true, "http://example.com/path?x=1"},
      {"https://example.com:443/", true, "https://example.com/"},
      {"HTTPS://example.com:443", true, "HTTPS://example.com"},
      {"http://[::1]:80/", true, "http://[::1]/"},
      {"https://example.com:80/", false, "https://example.com:80/"},
      {"http://example.com:443/", false, "http://example.com:443/"},
      {"http://example.com:8080/", false, "http://example.com:8080/"},
      {"http://example.com/", false, "http://example.com/"},
      {"ws://example.com:80/", false, "ws://example.com:80/"},
  };
  for (const auto& c : cases) {
    auto parsed = boost::urls::parse_uri(c.in);
    ASSERT_TRUE(parsed) << c.in;
    // parse_uri yields a view of c.in; this copy owns its text and can be changed.
    boost::urls::url u = *parsed;
    EXPECT_EQ(CanonicalizeUrl(u), c.changed) << c.in;
    EXPECT_EQ(u.buffer(), c.out) << c.in;
  }
}

}  // namespace
}  // namespace signaling
