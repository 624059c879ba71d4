#pragma once

// JSON foundation shared by every record type of the project: a fast writer
// with the escaping of the standard encoder, and typed decoding on top of
// simdjson's on-demand parser.
//
// Writing: every record type T provides `void WriteJson(JsonWriter&, const T&)`
// (found by argument-dependent lookup); ToJson / AppendJson encode a whole
// value. Reading: every record type provides
// `Status ReadJson(JsonValue&, T&)`, usually written with ForEachField;
// DecodeJson(bytes, value) parses a complete document into it.
//
// Decoding rules: keys are matched exactly (case-sensitive) in any order,
// unknown keys are skipped, a null value leaves the field unset, and a
// RawJson field keeps the exact bytes of its value. The whole input is
// validated as JSON (syntax and UTF-8) before it is decoded, so raw values
// that are passed on verbatim are always well-formed.

#include <simdjson.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/error.h"

namespace signaling::api {

// Kind of the errors returned by the decoding functions.
inline constexpr std::string_view kJsonErrorKind = "json";

// RawJson holds one JSON value as the exact bytes received. Empty means the
// value is absent; it is written back verbatim, never re-encoded.
class RawJson {
 public:
  RawJson() = default;
  explicit RawJson(std::string bytes) : bytes_(std::move(bytes)) {}
  explicit RawJson(std::string_view bytes) : bytes_(bytes) {}
  explicit RawJson(const char* bytes) : bytes_(bytes) {}

  bool empty() const { return bytes_.empty(); }
  std::string_view view() const { return bytes_; }
  const std::string& str() const { return bytes_; }
  std::string& mutable_str() { return bytes_; }
  void clear() { bytes_.clear(); }

  friend bool operator==(const RawJson&, const RawJson&) = default;

 private:
  std::string bytes_;
};

// JsonWriter appends JSON text to a string. Commas are inserted
// automatically: call Key before every value of an object.
// Strings are escaped as the standard encoder does: '"', '\\' and control
// characters, the HTML-significant "<", ">", "&" as \u003c, \u003e, \u0026,
// U+2028 and U+2029 as \u2028 and \u2029; invalid UTF-8 becomes \ufffd.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void BeginObject() { Sep(); out_.push_back('{'); comma_ = false; }
  void EndObject() { out_.push_back('}'); comma_ = true; }
  void BeginArray() { Sep(); out_.push_back('['); comma_ = false; }
  void EndArray() { out_.push_back(']'); comma_ = true; }

  // Key writes an object key; keys are escaped like strings.
  void Key(std::string_view key);
  void String(std::string_view s) { Sep(); AppendString(s); comma_ = true; }
  void Int(int64_t v);
  void Uint(uint64_t v);
  // Double writes the shortest form that reads back exactly, in plain
  // notation between 1e-6 and 2^64 (the reader refuses longer integers) and
  // in exponent form outside; negative zero is written -0.0 and values that
  // are not finite as null.
  void Double(double v);
  void Bool(bool v) { Sep(); out_.append(v ? "true" : "false"); comma_ = true; }
  void Null() { Sep(); out_.append("null"); comma_ = true; }
  // Raw inserts a JSON value verbatim; an empty one is written as null.
  void Raw(std::string_view json) {
    if (json.empty()) return Null();
    Sep();
    out_.append(json);
    comma_ = true;
  }
  // Value writes any JSON value of Boost.JSON; object keys are sorted, as
  // the standard encoder does for maps.
  void Value(const boost::json::value& v);

  std::string& out() { return out_; }

 private:
  void Sep() {
    if (comma_) out_.push_back(',');
  }
  void AppendString(std::string_view s);

  std::string& out_;
  bool comma_ = false;
};

// AppendEscapedString appends s as a quoted, escaped JSON string.
void AppendEscapedString(std::string& out, std::string_view s);

// FormatTimestamp writes a moment as a JSON timestamp: RFC 3339 in UTC with
// the fraction of a second that is needed ("2024-05-06T07:08:09.5Z").
std::string FormatTimestamp(std::chrono::system_clock::time_point t);

// Scalar writers, so that generic code can call WriteJson for every field.
inline void WriteJson(JsonWriter& w, std::string_view v) { w.String(v); }
inline void WriteJson(JsonWriter& w, const std::string& v) { w.String(v); }
inline void WriteJson(JsonWriter& w, bool v) { w.Bool(v); }
inline void WriteJson(JsonWriter& w, int32_t v) { w.Int(v); }
inline void WriteJson(JsonWriter& w, int64_t v) { w.Int(v); }
inline void WriteJson(JsonWriter& w, uint32_t v) { w.Uint(v); }
inline void WriteJson(JsonWriter& w, uint64_t v) { w.Uint(v); }
inline void WriteJson(JsonWriter& w, double v) { w.Double(v); }
inline void WriteJson(JsonWriter& w, const RawJson& v) { w.Raw(v.view()); }
inline void WriteJson(JsonWriter& w, const boost::json::value& v) { w.Value(v); }
void WriteJson(JsonWriter& w, const boost::json::object& v);

template <typename T>
void WriteJson(JsonWriter& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const auto& e : list) WriteJson(w, e);
  w.EndArray();
}

template <typename T>
void WriteJson(JsonWriter& w, const std::optional<T>& v) {
  if (v) {
    WriteJson(w, *v);
  } else {
    w.Null();
  }
}

// AppendJson appends the encoding of value to out; ToJson returns it.
template <typename T>
void AppendJson(std::string& out, const T& value) {
  JsonWriter w(out);
  WriteJson(w, value);
}

template <typename T>
std::string ToJson(const T& value) {
  std::string out;
  AppendJson(out, value);
  return out;
}

// ----------------------------------------------------------------------------
// Reading.

using JsonValue = simdjson::ondemand::value;

// JsonError makes a decoding error (kind kJsonErrorKind).
signaling::Error JsonError(std::string text);
// JsonError for a simdjson failure while reading the given key (may be empty).
signaling::Error JsonError(simdjson::error_code code, std::string_view key = {});

// Scalar readers. A number that does not fit the target type, a fraction
// for an integer, or a value of another JSON type is an error.
Status ReadJson(JsonValue& v, std::string& out);
Status ReadJson(JsonValue& v, bool& out);
Status ReadJson(JsonValue& v, int64_t& out);
Status ReadJson(JsonValue& v, int32_t& out);
Status ReadJson(JsonValue& v, uint64_t& out);
Status ReadJson(JsonValue& v, uint32_t& out);
Status ReadJson(JsonValue& v, double& out);
// Any value, kept as its exact bytes (surrounding white space removed).
Status ReadJson(JsonValue& v, RawJson& out);
// Any value, decoded into a Boost.JSON value (for payloads that are changed).
Status ReadJson(JsonValue& v, boost::json::value& out);
// An object, decoded into a Boost.JSON object.
Status ReadJson(JsonValue& v, boost::json::object& out);

// RawJsonOf returns the exact bytes of the value (any type) and consumes it.
Result<std::string_view> RawJsonOf(JsonValue& v);

template <typename T>
Status ReadJson(JsonValue& v, std::optional<T>& out);

// A list; a null element leaves its element default-constructed.
template <typename T>
Status ReadJson(JsonValue& v, std::vector<T>& out) {
  simdjson::ondemand::array arr;
  if (auto ec = v.get_array().get(arr)) return JsonError(ec);
  out.clear();
  for (auto element : arr) {
    JsonValue ev;
    if (auto ec = element.get(ev)) return JsonError(ec);
    T& item = out.emplace_back();
    bool is_null = false;
    if (auto ec = ev.is_null().get(is_null)) return JsonError(ec);
    if (is_null) continue;
    if (auto st = ReadJson(ev, item); !st) return st;
  }
  return Ok();
}

template <typename T>
Status ReadJson(JsonValue& v, std::optional<T>& out) {
  T value{};
  if (auto st = ReadJson(v, value); !st) return st;
  out = std::move(value);
  return Ok();
}

// ForEachField calls fn(key, value) -> Status for every member of the object
// v whose value is not null; keys are unescaped. fn must consume the value
// it handles and return Ok() without touching values of unknown keys
// (they are skipped). The first failure stops the iteration.
template <typename Fn>
Status ForEachField(JsonValue& v, Fn&& fn) {
  simdjson::ondemand::object obj;
  if (auto ec = v.get_object().get(obj)) return JsonError(ec);
  for (auto field : obj) {
    std::string_view key;
    if (auto ec = field.unescaped_key().get(key)) return JsonError(ec);
    JsonValue fv;
    if (auto ec = field.value().get(fv)) return JsonError(ec, key);
    bool is_null = false;
    if (auto ec = fv.is_null().get(is_null)) return JsonError(ec, key);
    if (is_null) continue;
    if (auto st = fn(key, fv); !st) return st;
  }
  return Ok();
}

namespace detail {

// A parser per thread and nesting level (decoding may decode nested raw
// values while an outer document is still being read).
class ParserLease {
 public:
  ParserLease();
  ~ParserLease();
  ParserLease(const ParserLease&) = delete;
  ParserLease& operator=(const ParserLease&) = delete;

  simdjson::ondemand::parser& parser() { return *parser_; }
  // Validate checks that json (padded) is one well-formed JSON document.
  Status Validate(simdjson::padded_string_view json);
  // Padded returns a padded view of data, copying it into a per-lease
  // buffer when its padding cannot be vouched for.
  simdjson::padded_string_view Padded(std::string_view data);

 private:
  simdjson::ondemand::parser* parser_;
  simdjson::dom::parser* validator_;
  std::string* buffer_;
};

// ReadDocumentValue gets the root value of doc; a null document sets
// is_null, a scalar document is an error.
Status ReadDocumentValue(simdjson::ondemand::document& doc, JsonValue& out, bool& is_null);

}  // namespace detail

// DecodeJson for input whose buffer is known to have at least
// simdjson::SIMDJSON_PADDING readable bytes after its end. The document
// must be an object or an array (or null, which decodes nothing).
template <typename T>
Status DecodeJson(simdjson::padded_string_view data, T& value) {
  detail::ParserLease lease;
  if (auto st = lease.Validate(data); !st) return st;
  simdjson::ondemand::document doc;
  if (auto ec = lease.parser().iterate(data).get(doc)) return JsonError(ec);
  JsonValue root;
  bool is_null = false;
  if (auto st = detail::ReadDocumentValue(doc, root, is_null); !st) return st;
  if (is_null) return Ok();
  return ReadJson(root, value);
}

// DecodeJson parses one complete JSON document into value. The input need
// not be padded (it is copied into a padded per-thread buffer).
template <typename T>
Status DecodeJson(std::string_view data, T& value) {
  detail::ParserLease lease;
  auto padded = lease.Padded(data);
  if (auto st = lease.Validate(padded); !st) return st;
  simdjson::ondemand::document doc;
  if (auto ec = lease.parser().iterate(padded).get(doc)) return JsonError(ec);
  JsonValue root;
  bool is_null = false;
  if (auto st = detail::ReadDocumentValue(doc, root, is_null); !st) return st;
  if (is_null) return Ok();
  return ReadJson(root, value);
}

// DecodeJson of a raw value (empty: nothing is decoded, no error).
template <typename T>
Status DecodeJson(const RawJson& raw, T& value) {
  if (raw.empty()) return Ok();
  return DecodeJson(raw.view(), value);
}

// Read and Write are qualified entry points for code of other namespaces:
// api::Read(value, field) finds the readers declared here and, by
// argument-dependent lookup, those of the field's own type. (A namespace
// that declares its own ReadJson/WriteJson overloads hides these unless it
// also says `using api::ReadJson; using api::WriteJson;`.)
template <typename T>
Status Read(JsonValue& v, T& out) {
  return ReadJson(v, out);
}
template <typename T>
void Write(JsonWriter& w, const T& v) {
  WriteJson(w, v);
}

// IsValidJson reports whether data is one well-formed JSON document.
bool IsValidJson(std::string_view data);

}  // namespace signaling::api
