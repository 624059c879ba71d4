/*
 * Checks the string helpers against tables of inputs and expected results, empty input included.
 */
#include "internal/strings.h"

#include <gtest/gtest.h>

namespace signaling {
namespace {

TEST(SplitEntriesTest, TrimsAndSkipsEmptyEntries) {
  struct Case {
    std::string_view text;
    std::string_view separator;
    std::vector<std::string> want;
  };
  // Only the separator splits, so a tab inside an entry stays. A two-character separator is
  // matched whole, and an empty one yields the trimmed text.
  const Case cases[] = {
      {"", ",", {}},
      {" , ,", ",", {}},
      {"a", ",", {"a"}},
      {" a , b,,c ", ",", {"a", "b", "c"}},
      {"one  two\tthree", " ", {"one", "two\tthree"}},
      {"x::y::", "::", {"x", "y"}},
      {" whole ", "", {"whole"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitEntries(c.text, c.separator), c.want) << "text=\"" << c.text << "\"";
  }
}

}  // namespace
TEST(StringsTest, FormatDurationAsTheLogsShowIt) {
  using namespace std::chrono_literals;
  // There is no microsecond unit: 250us is below 1 ms and prints as a nanosecond count, while
  // 2500us becomes "2.5ms".
  const struct {
    std::chrono::nanoseconds in;
    const char* out;
  } cases[] = {
      {8s, "8s"},       {1500ms, "1.5s"}, {1600ms, "1.6s"},    {25s, "25s"},
      {100ms, "100ms"}, {250us, "250000ns"}, {2500us, "2.5ms"}, {0ns, "0ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.out) << c.out;
}

TEST(StringsTest, JoinPutsTheSeparatorBetweenEntries) {
  EXPECT_EQ(Join({}, ", "), "");
  EXPECT_EQ(Join({"a"}, ", "), "a");
  EXPECT_EQ(Join({"a", "b", "c"}, ", "), "a, b, c");
}

}  // namespace signaling
