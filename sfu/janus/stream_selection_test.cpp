/*
 * Tests both directions of a stream selection: from a client's JSON payload into optional values,
 * and from those values into a videoroom request. Both tests are tables, with errors compared by
 * their full text and requests by their serialized form.
 */
#include "sfu/janus/stream_selection.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace signaling::sfu::janus {
namespace {

// Malformed text or a payload that is not an object throws, so a mistyped case cannot pass as an
// empty selection.
api::StringMap Payload(std::string_view json) { return boost::json::parse(json).as_object(); }

TEST(StreamSelectionTest, Parse) {
  struct Case {
    std::string_view payload;
    std::string_view error;  // empty: success
    StreamSelection want;
  };
  // Truncation goes toward zero: 1.9 gives 1 and -1.9 gives -1. 1e2 is a floating-point number in
  // JSON and still gives 100. 18446744073709551615 fits an unsigned 64-bit integer but not a
  // signed one, so it is refused. In the last case "video" comes first in the text, yet the error
  // names "substream", because keys are checked in the parser's own order.
  const Case cases[] = {
      {R"({})", "", {}},
      {R"({"substream": 1.9, "audio": false})", "", {.substream = 1, .audio = false}},
      {R"({"substream": -1.9, "temporal": 0})", "", {.substream = -1, .temporal = 0}},
      {R"({"temporal": 2, "video": true, "other": "ignored"})", "", {.temporal = 2, .video = true}},
      {R"({"substream": 2.0, "temporal": 1e2})", "", {.substream = 2, .temporal = 100}},
      {R"({"video": "yes"})", "unsupported video value: yes", {}},
      {R"({"audio": 1})", "unsupported audio value: 1", {}},
      {R"({"audio": null})", "unsupported audio value: null", {}},
      {R"({"substream": "1"})", "unsupported substream value: 1", {}},
      {R"({"temporal": true})", "unsupported temporal value: true", {}},
      {R"({"temporal": [1]})", "unsupported temporal value: [1]", {}},
      {R"({"substream": 1.5e30})", "unsupported substream value: 1.5e+30", {}},
      {R"({"substream": 18446744073709551615})", "unsupported substream value: 18446744073709551615", {}},
      // The first bad value ends parsing.
      {R"({"video": "no", "substream": {}})", "unsupported substream value: {}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto s = ParseStreamSelection(Payload(c.payload));
    if (!c.error.empty()) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().Text();
    EXPECT_EQ(*s, c.want);
    // Only the payload without known keys may report no values.
    EXPECT_EQ(s->HasValues(), c.want != StreamSelection{});
  }
}

// Presence decides, not truth: substream 0 and video false are set values and must reach the
// request.
TEST(StreamSelectionTest, AddToSetsOnlyTheChosenValues) {
  struct Case {
    StreamSelection selection;
    std::string_view request;
  };
  const Case cases[] = {
      {{}, R"({"request":"configure"})"},
      {{.substream = 0, .video = false}, R"({"request":"configure","substream":0,"video":false})"},
      {{.substream = 2, .temporal = 1, .audio = true, .video = true},
       R"({"request":"configure","substream":2,"temporal":1,"audio":true,"video":true})"},
  };
  for (const auto& c : cases) {
    boost::json::object request{{"request", "configure"}};
    c.selection.AddTo(request);
    // Comparing text also fixes the key order, and shows that the "request" entry already there is
    // kept.
    EXPECT_EQ(boost::json::serialize(request), c.request);
  }
}

}  // namespace
}  // namespace signaling::sfu::janus
