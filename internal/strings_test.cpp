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
}  // namespace signaling
