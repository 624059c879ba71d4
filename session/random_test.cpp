#include "session/random.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace signaling::session {
namespace {

constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

TEST(RandomString, LengthAndAlphabet) {
  for (std::size_t n : {0, 1, 25, 26, 27, 32, 52, 100}) {
    SCOPED_TRACE(n);
    std::string s = RandomString(n);
    ASSERT_EQ(n, s.size());
    EXPECT_EQ(std::string::npos, s.find_first_not_of(kBase32)) << s;
  }
}

TEST(RandomString, ChunksOf128Bits) {
  // The 26th character of each chunk carries only the last 3 of 128 bits,
  // so it is one of 8 characters; the others vary over the whole alphabet.
  std::set<char> last, other;
  for (int i = 0; i < 200; ++i) {
    std::string s = RandomString(52);
    last.insert(s[25]);
    last.insert(s[51]);
    other.insert(s[0]);
  }
  for (char c : last) EXPECT_NE(std::string_view::npos, std::string_view("AEIMQUY4").find(c)) << c;
  EXPECT_GT(other.size(), 8u);
}

TEST(RandomString, Differs) {
  EXPECT_NE(RandomString(32), RandomString(32));
}

}  // namespace
}  // namespace signaling::session
