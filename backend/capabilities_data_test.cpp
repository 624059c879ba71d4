/*
 * Checks decoding and number conversion with tables of literal JSON, without network or clock.
 * Expected objects are compared in serialized form, with an empty string standing for an absent
 * result. Failure messages carry the input, which identifies the row.
 */
#include "backend/capabilities_data.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "backend/errors.h"

namespace signaling::backend {
namespace {

TEST(DecodeCapabilitiesTest, Answers) {
  // Opens the envelope and stops right after "data":, so each row using it supplies the data value
  // and then two closing braces, one for "ocs" and one for the outermost object.
  const std::string ok = R"({"ocs":{"meta":{"status":"ok","statuscode":200},"data":)";
  struct Case {
    std::string body;
    bool fails;
    std::string_view kind;     // of the failure, when set
    std::string capabilities;  // serialized, empty for none
    std::string unsupported;   // serialized entry, empty for none
  } cases[] = {
      {ok + R"({"capabilities":{"core":{},"parlix":{"features":["audio"]}}}}})", false, {},
       R"({"features":["audio"]})", ""},
      {ok + R"({"capabilities":{"parlix":{}}}}})", false, {}, "", ""},
      {ok + R"({"capabilities":{"parlix":null}}}})", false, {}, "", ""},
      {ok + R"({"capabilities":{"other":{"x":1}}}}})", false, {}, "", ""},
      {ok + R"({"capabilities":null}}})", false, {}, "", ""},
      {ok + R"({"version":{}}}})", false, {}, "", ""},
      {ok + R"({"capabilities":{"parlix":["audio"]}}}})", false, {}, "", R"(["audio"])"},
      {ok + R"({"capabilities":[]}}})", true, {}, "", ""},
      {ok + R"([]}})", true, {}, "", ""},
      {R"({"ocs":{"meta":{"status":"ok","statuscode":200}}})", true, kErrIncompleteResponse, "", ""},
      {R"({"ocs":null})", true, kErrIncompleteResponse, "", ""},
      {"<html>Maintenance</html>", true, {}, "", ""},
      {"", true, {}, "", ""},
  };
  for (const auto& c : cases) {
    auto r = DecodeCapabilities(c.body, "parlix");
    // A fatal assertion, because a wrong outcome would make the later access to the value or the
    // error invalid.
    ASSERT_EQ(!r.ok(), c.fails) << c.body;
    if (!r.ok()) {
      EXPECT_FALSE(r.error().Text().empty()) << c.body;
      // Rows without a kind, such as the HTML page, merely need some error with a text.
      if (!c.kind.empty()) {
        EXPECT_TRUE(r.error().Is(c.kind)) << c.body << ": " << r.error().Text();
      }
      continue;
    }
    EXPECT_EQ(r->capabilities ? boost::json::serialize(*r->capabilities) : "", c.capabilities) << c.body;
    EXPECT_EQ(r->unsupported ? boost::json::serialize(*r->unsupported) : "", c.unsupported) << c.body;
  }
}

// Covers the three number forms the parser yields: int64 where the value fits, uint64 for larger
// integers up to 18446744073709551615, and double for input with a fraction or exponent. The rows
// around 2^63 pin the borders: -2^63 is accepted in both integer and double form, 2^63 is refused
// in both.
TEST(CapabilityIntegerTest, NumbersInRange) {
  struct Case {
    std::string json;
    std::optional<int64_t> want;
  } cases[] = {
      {"50", 50},
      {"-3", -3},
      {"50.9", 50},
      {"-50.9", -50},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775808.0", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"9223372036854775808.0", std::nullopt},
      {"2e89", std::nullopt},
      {"-1e300", std::nullopt},
      {"\"50\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CapabilityInteger(boost::json::parse(c.json)), c.want) << c.json;
  }
}

}  // namespace
}  // namespace signaling::backend
