/*
 * Tests the JSON writer and readers through their public functions. The writer tests compare exact
 * text, and the number tests also read that text back to show that no value changes. The reader
 * tests mostly decode into Sample, whose ReadJson shows the usual pattern of dispatching on keys
 * inside ForEachField. Single numbers are wrapped in an array before decoding, since DecodeJson
 * refuses a scalar as the whole document.
 */
#include "api/json.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cmath>
#include <limits>

namespace signaling::api {
namespace {

std::string Escaped(std::string_view s) {
  std::string out;
  AppendEscapedString(out, s);
  return out;
}

TEST(JsonWriterTest, EscapesLikeTheStandardEncoder) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<script>&</script>", R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
      {"line\nfeed\ttab\rcr", R"("line\nfeed\ttab\rcr")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x1f", R"("\u001f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"sep\xe2\x80\xa8para\xe2\x80\xa9", R"("sep\u2028para\u2029")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"trunc\xc3", R"("trunc\ufffd")"},
      {"surrogate\xed\xa0\x80", R"("surrogate\ufffd\ufffd\ufffd")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Escaped(c.in), c.want) << c.in;
}

// Mixes containers and scalars so that a comma is due after each kind of value, but not after an
// opening bracket or a colon.
TEST(JsonWriterTest, CommasAndNesting) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(-1);
  w.Uint(std::numeric_limits<uint64_t>::max());
  w.Bool(true);
  w.Null();
  w.BeginObject();
  w.EndObject();
  w.EndArray();
  w.Key("b<");
  // The inner and outer spaces must survive, since Raw copies its bytes. The following comma
  // therefore comes after the trailing space.
  w.Raw(R"( { "x" : 1 } )");
  w.Key("c");
  // An empty raw value still has to yield a value, or the key before it would leave the object
  // malformed.
  w.Raw("");
  w.EndObject();
  EXPECT_EQ(out, R"({"a":[-1,18446744073709551615,true,null,{}],"b\u003c": { "x" : 1 } ,"c":null})");
}

// The cases sit on both sides of each change of notation: 0.000001 is plain and 1e-7 has an
// exponent, while the largest double below 2^64 is plain and 2^64 itself has an exponent.
TEST(JsonWriterTest, Doubles) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {0, "0"},          {1, "1"},           {1.5, "1.5"},          {-0.1, "-0.1"},
      {1e20, "1e+20"},                       {1e21, "1e+21"},       {1e-7, "1e-7"},
      // Integers beyond 64 bits would not read back.
      {18446744073709549568.0, "18446744073709549568"},             {0x1p64, "1.8446744073709552e+19"},
      {0.000001, "0.000001"},                {123456789.125, "123456789.125"},
      {std::nan(""), "null"},                {INFINITY, "null"},
      {-0.0, "-0.0"},  // "-0" would read back as the integer 0
  };
  for (const auto& c : cases) {
    std::string out;
    // The writer is a temporary, but it holds only a reference to out, so the text remains after
    // it is gone.
    JsonWriter(out).Double(c.in);
    EXPECT_EQ(out, c.want) << c.in;
    // NaN and infinity were written as null, which a list reads as a default element, so there is
    // no number to compare.
    if (!std::isfinite(c.in)) continue;
    std::vector<double> back;
    ASSERT_TRUE(DecodeJson("[" + out + "]", back).ok()) << out;
    EXPECT_EQ(back[0], c.in) << out;
    // 0.0 and -0.0 compare equal, so the sign needs a check of its own.
    EXPECT_EQ(std::signbit(back[0]), std::signbit(c.in)) << out;
  }
}

// The keys are out of order at both levels, which shows that sorting also applies to nested
// objects, while array elements stay in place.
TEST(JsonWriterTest, BoostValueSortsKeys) {
  boost::json::value v = boost::json::parse(R"({"b":[1,2.5,"x<"],"a":{"z":null,"y":false}})");
  EXPECT_EQ(ToJson(v), R"({"a":{"y":false,"z":null},"b":[1,2.5,"x\u003c"]})");
}

// Has one field for each kind of reader under test. The optional tells an absent "on" from a false
// one, and payload keeps the received bytes.
struct Sample {
  std::string name;
  int64_t count = 0;
  uint32_t flags = 0;
  std::optional<bool> on;
  std::vector<std::string> tags;
  RawJson payload;
};

// A record of another namespace brings the scalar readers in beside its own.
using signaling::api::ReadJson;

// ForEachField drops null members before calling the lambda, so no branch has to handle null. The
// final Ok() leaves an unknown key's value unread, and the iteration then skips it.
Status ReadJson(JsonValue& v, Sample& out) {
  return ForEachField(v, [&](std::string_view key, JsonValue& val) -> Status {
    if (key == "name") return ReadJson(val, out.name);
    if (key == "count") return ReadJson(val, out.count);
    if (key == "flags") return ReadJson(val, out.flags);
    if (key == "on") return ReadJson(val, out.on);
    if (key == "tags") return ReadJson(val, out.tags);
    if (key == "payload") return ReadJson(val, out.payload);
    return Ok();
  });
}

// The last case lies 750 ms before 1970, where a plain division would round to the wrong second.
TEST(JsonTimestampTest, WritesUtcWithTheFractionNeeded) {
  using namespace std::chrono;
  const auto base = sys_days(year(2024) / 5 / 6) + hours(7) + minutes(8) + seconds(9);
  struct Case {
    system_clock::time_point t;
    const char* want;
  } cases[] = {
      {base, "2024-05-06T07:08:09Z"},
      {base + milliseconds(500), "2024-05-06T07:08:09.5Z"},
      {base + microseconds(123456), "2024-05-06T07:08:09.123456Z"},
      {base + nanoseconds(1), "2024-05-06T07:08:09.000000001Z"},
      {system_clock::time_point(seconds(-1)) + milliseconds(250), "1969-12-31T23:59:59.25Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTimestamp(c.t), c.want);
}

// "Name" differs from "name" only in case and must be skipped like "extra". The escape in the name
// is decoded to UTF-8, whereas payload keeps its odd spacing and loses only the space after its
// closing brace.
TEST(JsonReaderTest, DecodesInAnyOrderAndSkipsUnknownKeys) {
  Sample s;
  ASSERT_TRUE(DecodeJson(
      R"({"payload" :  {"b": [1, 2 ],  "a":"<x>"}  , "extra": {"deep": [1, {"n": null}]},
          "Name": "wrong case", "name": "caf\u00e9", "count": -5, "flags": 7, "on": false,
          "tags": ["a", null, "b"]})",
      s).ok());
  EXPECT_EQ(s.name, "caf\xc3\xa9");
  EXPECT_EQ(s.count, -5);
  EXPECT_EQ(s.flags, 7u);
  EXPECT_EQ(s.on, false);
  EXPECT_EQ(s.tags, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(s.payload.view(), R"({"b": [1, 2 ],  "a":"<x>"})");
}

// Scalars take another path than objects and arrays: their token may carry the white space that
// follows, which must go. 1.50e3 must not be normalized, and a null member leaves payload empty
// instead of holding the word null.
TEST(JsonReaderTest, RawScalarsKeepTheirBytes) {
  struct Case {
    std::string json;
    std::string raw;
  } cases[] = {
      {R"({"payload": "a\"b" })", R"("a\"b")"},
      {R"({"payload":1.50e3 , "x": 1})", "1.50e3"},
      {R"({"payload":[ ]})", "[ ]"},
      {"{\"payload\":\ttrue\n}", "true"},
      {R"({"payload": null})", ""},
  };
  for (const auto& c : cases) {
    Sample s;
    ASSERT_TRUE(DecodeJson(c.json, s).ok()) << c.json;
    EXPECT_EQ(s.payload.view(), c.raw) << c.json;
  }
}

// The name set beforehand must survive, which shows that null means "not touched" rather than
// "reset". A document that is just null also succeeds and decodes nothing.
TEST(JsonReaderTest, NullLeavesFieldsUnset) {
  Sample s;
  s.name = "keep";
  ASSERT_TRUE(DecodeJson(R"({"name": null, "on": null, "tags": null})", s).ok());
  EXPECT_EQ(s.name, "keep");
  EXPECT_FALSE(s.on.has_value());
  EXPECT_TRUE(DecodeJson("null", s).ok());
}

// Three kinds of input have to fail: malformed JSON, well-formed JSON of the wrong type or range,
// and a root that is not an object. The broken values under "extra" and "payload" matter most: no
// typed reader looks inside them, so only validating the whole input first catches them.
TEST(JsonReaderTest, Failures) {
  const char* cases[] = {
      "",
      "{",
      R"({"name": 1})",
      R"({"count": "1"})",
      R"({"count": 1.5})",
      R"({"count": 99999999999999999999})",
      R"({"flags": 4294967296})",
      R"({"flags": -1})",
      R"({"on": "true"})",
      R"({"tags": "a"})",
      R"({"tags": [1]})",
      R"({"name": "x"} trailing)",
      R"({"name": "x"}})",
      R"({"extra": [1, 2})",
      R"({"extra": {"a" 1}})",
      R"({"payload": [1, 2,]})",
      "{\"name\": \"bad \xff utf8\"}",
      "{\"payload\": \"bad \xc3\"}",
      R"("scalar")",
      R"([1, 2])",
  };
  for (const char* c : cases) {
    Sample s;
    auto st = DecodeJson(std::string_view(c), s);
    EXPECT_FALSE(st.ok()) << c;
    if (!st.ok()) {
      // Callers can tell decoding errors by their kind, so each failure must carry it, whether it
      // comes from validation or from a reader.
      EXPECT_TRUE(st.error().Is(kJsonErrorKind)) << c;
    }
  }
}

TEST(JsonReaderTest, NestedDecodingWhileReading) {
  // A reader that decodes a raw value while the outer document is open.
  struct Outer {
    Sample inner;
  } outer;
  // Does by hand what DecodeJson does, without the validation, so that the outer lease is plainly
  // still held when the inner decode starts. The lambda ends the lease before the results are
  // checked.
  auto st = [&] {
    std::string_view json = R"({"a": "{\"name\": \"in\"}", "b": 2})";
    detail::ParserLease lease;
    auto padded = lease.Padded(json);
    simdjson::ondemand::document doc;
    EXPECT_EQ(lease.parser().iterate(padded).get(doc), simdjson::SUCCESS);
    JsonValue root;
    bool is_null = false;
    EXPECT_TRUE(detail::ReadDocumentValue(doc, root, is_null).ok());
    return ForEachField(root, [&](std::string_view key, JsonValue& val) -> Status {
      if (key != "a") return Ok();
      std::string text;
      if (auto st = ReadJson(val, text); !st) return st;
      // Takes a second lease. If it shared the first one's parser, the loop could not go on to "b"
      // afterwards.
      return DecodeJson(text, outer.inner);
    });
  }();
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(outer.inner.name, "in");
}

// Each text is read as a free-form value and as a double, then the written form is read and
// written again. That second output must equal the first, so repeated passes do not drift. 1e-400
// is below the smallest double and gives 0, and its negative keeps the sign.
TEST(JsonReaderTest, NumbersReadExactly) {
  // Free-form values keep the kind of each number; every decimal reads as the
  // nearest double, so that writing it again gives the same value.
  struct Case {
    std::string json;
    boost::json::kind kind;
    std::string written;
  } cases[] = {
      {"0.002583880013122808013122808483", boost::json::kind::double_, "0.002583880013122808"},
      {"2.2222222222222222e+79", boost::json::kind::double_, "2.2222222222222222e+79"},
      {"12.50", boost::json::kind::double_, "12.5"},
      {"-0.0", boost::json::kind::double_, "-0.0"},
      {"1e-400", boost::json::kind::double_, "0"},
      {"-1e-400", boost::json::kind::double_, "-0.0"},
      {"2e-0000000000000000000000001500880123", boost::json::kind::double_, "0"},
      {"0.0000000000000000000000000000001e-300", boost::json::kind::double_, "0"},
      {"-0", boost::json::kind::int64, "0"},
      {"-9223372036854775808", boost::json::kind::int64, "-9223372036854775808"},
      {"9223372036854775808", boost::json::kind::uint64, "9223372036854775808"},
      {"18446744073709551615", boost::json::kind::uint64, "18446744073709551615"},
  };
  for (const auto& c : cases) {
    std::vector<boost::json::value> values;
    ASSERT_TRUE(DecodeJson("[" + c.json + "]", values).ok()) << c.json;
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].kind(), c.kind) << c.json;
    EXPECT_EQ(ToJson(values[0]), c.written) << c.json;
    std::vector<double> doubles;
    ASSERT_TRUE(DecodeJson("[" + c.json + "]", doubles).ok()) << c.json;
    std::vector<boost::json::value> again;
    ASSERT_TRUE(DecodeJson("[" + c.written + "]", again).ok()) << c.written;
    EXPECT_EQ(ToJson(again[0]), c.written);
    // Integers are left out here, because get_double may be called only on a value that holds a
    // double.
    if (c.kind == boost::json::kind::double_) {
      EXPECT_EQ(doubles[0], values[0].get_double()) << c.json;
      EXPECT_EQ(std::signbit(doubles[0]), std::signbit(values[0].get_double())) << c.json;
    }
  }
  std::vector<double> doubles;
  // A number inside a string and a boolean are both refused; nothing is converted.
  EXPECT_FALSE(DecodeJson(R"(["1.5"])", doubles).ok());
  EXPECT_FALSE(DecodeJson(R"([true])", doubles).ok());
}

// Tries the depths around the limit: 31 and 32 pass, 33 fails.
TEST(JsonReaderTest, FreeFormValuesNestAtMost32Deep) {
  for (int depth : {31, 32, 33}) {
    const std::string nested = std::string(depth, '[') + std::string(depth, ']');
    std::vector<boost::json::value> values;
    // The added outer brackets belong to the vector and are read by its own reader, so they do not
    // count toward the depth.
    EXPECT_EQ(DecodeJson("[" + nested + "]", values).ok(), depth <= 32) << depth;
  }
  std::vector<boost::json::value> values;
  ASSERT_TRUE(DecodeJson(R"([{"a":1,"b":{"c":"é"},"a":2}])", values).ok());
  EXPECT_EQ(ToJson(values[0]), R"({"a":2,"b":{"c":"é"}})") << "the last of duplicate keys counts";
}

// A scalar document is valid JSON here, although DecodeJson would refuse it. The third input lacks
// only its last brace.
TEST(JsonReaderTest, IsValidJson) {
  EXPECT_TRUE(IsValidJson(R"({"a": [1, {"b": "c"}]})"));
  EXPECT_TRUE(IsValidJson("\"scalar\""));
  EXPECT_FALSE(IsValidJson(R"({"a": [1, {"b": "c"}])"));
  EXPECT_FALSE(IsValidJson(""));
}

}  // namespace
}  // namespace signaling::api
