/*
 * Checks how Error carries text, kinds and typed details through Wrap, and how Result and Status
 * tell a value from an error. What was set on an inner error must still be found from the
 * outermost one.
 */
#include "internal/error.h"

#include <gtest/gtest.h>

namespace signaling {
namespace {

struct Detail {
  int code;
};

TEST(ErrorTest, WrapPrintsPrefixAndCause) {
  Error cause("bad digit", "parse");
  Error wrapped = Error::Wrap("could not parse x: ", cause, "outer");
  EXPECT_EQ(wrapped.Text(), "could not parse x: bad digit");
  EXPECT_TRUE(wrapped.Is("outer"));
  EXPECT_TRUE(wrapped.Is("parse"));
  EXPECT_FALSE(wrapped.Is("other"));
  EXPECT_FALSE(wrapped.Is(""));
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Text(), "bad digit");
}

TEST(ErrorTest, AsErrorTypeFindsDetailThroughWraps) {
  Error inner("inner", {}, Detail{42});
  // Detail{42} sits two wraps below outer, and the lookup must still reach it from there.
  Error outer = Error::Wrap("outer: ", Error::Wrap("middle: ", inner));
  const Detail* d = AsErrorType<Detail>(outer);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->code, 42);
  EXPECT_EQ(AsErrorType<int>(outer), nullptr);
}

TEST(ResultTest, ValueAndError) {
  Result<int> good(5);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  Result<int> bad(Error("nope"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "nope");
  Status s = Ok();
  EXPECT_TRUE(s.ok());
  Status f = Error("failed");
  EXPECT_FALSE(f.ok());
}

}  // namespace
}  // namespace signaling
