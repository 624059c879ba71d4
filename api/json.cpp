/*
 * Converts between JSON text and C++ values. On the writing side, JsonWriter's comma flag places
 * the separators and one escaping routine serves both keys and strings. On the reading side, each
 * typed reader takes a simdjson on-demand value and turns a simdjson error code into a JsonError,
 * while free-form values are rebuilt recursively as Boost.JSON values. Parsers and padded buffers
 * come from a per-thread stack through ParserLease, so one decode can run inside another. A caller
 * pads the input, validates it, iterates it and takes its root, in that order, and must keep the
 * lease alive for as long as it uses values or views from the document.
 */
#include "api/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include <boost/json/error.hpp>

namespace signaling::api {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// 0: copy as is; 1: ASCII byte that needs an escape; 2: non-ASCII byte.
struct EscapeTable {
  uint8_t t[256];
  constexpr EscapeTable() : t() {
    // The index is the byte value itself. JSON demands escapes only below 0x20, so DEL (0x7f)
    // keeps 0 and is copied.
    for (int i = 0; i < 0x20; ++i) t[i] = 1;
    t[static_cast<uint8_t>('"')] = 1;
    t[static_cast<uint8_t>('\\')] = 1;
    t[static_cast<uint8_t>('<')] = 1;
    t[static_cast<uint8_t>('>')] = 1;
    t[static_cast<uint8_t>('&')] = 1;
    // These bytes cannot be judged alone: the caller has to look at the whole UTF-8 sequence.
    for (int i = 0x80; i < 0x100; ++i) t[i] = 2;
  }
};
constexpr EscapeTable kEscape;

void AppendUnicodeEscape(std::string& out, uint32_t c) {
  char buf[6] = {'\\', 'u', kHex[(c >> 12) & 0xf], kHex[(c >> 8) & 0xf], kHex[(c >> 4) & 0xf],
                 kHex[c & 0xf]};
  out.append(buf, 6);
}

// Utf8Length returns the length of the valid UTF-8 sequence starting at
// s[i] (a byte >= 0x80), or 0 when it is not valid.
size_t Utf8Length(const unsigned char* s, size_t n, size_t i) {
  unsigned char c = s[i];
  // Checks the bound before reading, so a sequence cut off by the end of the input counts as
  // invalid.
  auto cont = [&](size_t k) { return i + k < n && (s[i + k] & 0xc0) == 0x80; };
  // Lead bytes 0xc0 and 0xc1 could only start overlong forms, so the range begins at 0xc2. A stray
  // continuation byte (0x80 to 0xbf) or a lead above 0xf4 matches no range and ends at the final
  // return 0.
  if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    if (!cont(1) || !cont(2)) return 0;
    unsigned char c1 = s[i + 1];
    if (c == 0xe0 && c1 < 0xa0) return 0;  // overlong
    if (c == 0xed && c1 > 0x9f) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    unsigned char c1 = s[i + 1];
    if (c == 0xf0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xf4 && c1 > 0x8f) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

void AppendEscapedString(std::string& out, std::string_view str) {
  const auto* s = reinterpret_cast<const unsigned char*>(str.data());
  const size_t n = str.size();
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  size_t start = 0;
  size_t i = 0;
  while (i < n) {
    const uint8_t kind = kEscape.t[s[i]];
    if (kind == 0) {
      ++i;
      continue;
    }
    if (kind == 2) {
      size_t len = Utf8Length(s, n, i);
      // U+2028 and U+2029 are e2 80 a8 and e2 80 a9 in UTF-8. They are valid text but still get
      // escaped, so this test has to come before the one that keeps valid sequences.
      if (len == 3 && s[i] == 0xe2 && s[i + 1] == 0x80 && (s[i + 2] == 0xa8 || s[i + 2] == 0xa9)) {
        out.append(str.data() + start, i - start);
        AppendUnicodeEscape(out, s[i + 2] == 0xa8 ? 0x2028 : 0x2029);
        i += 3;
        start = i;
        continue;
      }
      if (len != 0) {
        i += len;
        continue;
      }
      // Only one byte is dropped and scanning resumes at the next, so each bad byte gets its own
      // replacement: the encoded surrogate ed a0 80 yields three.
      out.append(str.data() + start, i - start);
      out.append("\\ufffd");
      ++i;
      start = i;
      continue;
    }
    out.append(str.data() + start, i - start);
    const unsigned char c = s[i];
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default: AppendUnicodeEscape(out, c); break;
    }
    ++i;
    start = i;
  }
  out.append(str.data() + start, n - start);
  out.push_back('"');
}

// Sep sets this member apart from the previous one. Clearing comma_ afterwards stops the value's
// own Sep from putting a comma behind the colon.
void JsonWriter::Key(std::string_view key) {
  Sep();
  AppendString(key);
  out_.push_back(':');
  comma_ = false;
}

void JsonWriter::AppendString(std::string_view s) { AppendEscapedString(out_, s); }

void JsonWriter::Int(int64_t v) {
  Sep();
  // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, r.ptr);
  comma_ = true;
}

void JsonWriter::Uint(uint64_t v) {
  Sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, r.ptr);
  comma_ = true;
}

void JsonWriter::Double(double v) {
  // Null writes its own separator, so this test must come before Sep or the output would get two
  // commas.
  if (!std::isfinite(v)) return Null();
  Sep();
  if (v == 0 && std::signbit(v)) {
    // "-0" reads back as the integer 0.
    out_.append("-0.0");
    comma_ = true;
    return;
  }
  // Large enough for both forms: the longest fixed one has a sign, "0.", five zeros and 17 digits,
  // 25 characters in all.
  char buf[64];
  const double a = std::fabs(v);
  // Integers beyond 64 bits are refused by the reader: from 2^64 on, the
  // exponent form is written.
  const bool exp = a != 0 && (a < 1e-6 || a >= 0x1p64);
  auto r = std::to_chars(buf, buf + sizeof(buf), v,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(r.ptr - buf);
  // "1e-07" is written "1e-7".
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out_.append(buf, n);
  comma_ = true;
}

// Containers recurse: array elements come back here directly, object members through WriteJson,
// which sorts them.
void JsonWriter::Value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: Null(); break;
    case boost::json::kind::bool_: Bool(v.get_bool()); break;
    case boost::json::kind::int64: Int(v.get_int64()); break;
    case boost::json::kind::uint64: Uint(v.get_uint64()); break;
    case boost::json::kind::double_: Double(v.get_double()); break;
    case boost::json::kind::string: String(v.get_string()); break;
    case boost::json::kind::array:
      BeginArray();
      for (const auto& e : v.get_array()) Value(e);
      EndArray();
      break;
    case boost::json::kind::object: WriteJson(*this, v.get_object()); break;
  }
}

// Sorts pointers to the members, which leaves obj unchanged and copies no values. Keys compare
// bytewise, and as they are unique within a Boost.JSON object, the order is the same on every run.
void WriteJson(JsonWriter& w, const boost::json::object& obj) {
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(obj.size());
  for (const auto& kv : obj) members.push_back(&kv);
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });
  w.BeginObject();
  for (const auto* kv : members) {
    w.Key(kv->key());
    w.Value(kv->value());
  }
  w.EndObject();
}

// ----------------------------------------------------------------------------

signaling::Error JsonError(std::string text) {
  return signaling::Error(std::move(text), kJsonErrorKind);
}

// With the key "name" the text ends in (key "name"); with an empty key that part is left out.
signaling::Error JsonError(simdjson::error_code code, std::string_view key) {
  std::string text = "json: ";
  text += simdjson::error_message(code);
  if (!key.empty()) {
    text += " (key \"";
    text += key;
    text += "\")";
  }
  return JsonError(std::move(text));
}

// Copies the text, because the view lies in the parser's string buffer and ends with the next
// document that parser reads.
Status ReadJson(JsonValue& v, std::string& out) {
  std::string_view s;
  if (auto ec = v.get_string().get(s)) return JsonError(ec);
  out.assign(s.data(), s.size());
  return Ok();
}

Status ReadJson(JsonValue& v, bool& out) {
  if (auto ec = v.get_bool().get(out)) return JsonError(ec);
  return Ok();
}

Status ReadJson(JsonValue& v, int64_t& out) {
  if (auto ec = v.get_int64().get(out)) return JsonError(ec);
  return Ok();
}

Status ReadJson(JsonValue& v, int32_t& out) {
  // Reads through 64 bits first, so that a number such as 2147483648 is refused rather than
  // wrapped. out changes only on success.
  int64_t n = 0;
  if (auto ec = v.get_int64().get(n)) return JsonError(ec);
  if (n < INT32_MIN || n > INT32_MAX) return JsonError(simdjson::NUMBER_OUT_OF_RANGE);
  out = static_cast<int32_t>(n);
  return Ok();
}

Status ReadJson(JsonValue& v, uint64_t& out) {
  if (auto ec = v.get_uint64().get(out)) return JsonError(ec);
  return Ok();
}

Status ReadJson(JsonValue& v, uint32_t& out) {
  uint64_t n = 0;
  // A negative number already fails in get_uint64; the check below catches those from 4294967296
  // up.
  if (auto ec = v.get_uint64().get(n)) return JsonError(ec);
  if (n > UINT32_MAX) return JsonError(simdjson::NUMBER_OUT_OF_RANGE);
  out = static_cast<uint32_t>(n);
  return Ok();
}

namespace {

// TooSmall reports whether a JSON number out of the range of double is too
// small for one (rather than too large): the decimal exponent of its first
// significant digit is negative.
bool TooSmall(std::string_view t) {
  auto digit = [&](size_t i) { return i < t.size() && t[i] >= '0' && t[i] <= '9'; };
  size_t i = !t.empty() && t[0] == '-' ? 1 : 0;
  const size_t start = i;
  while (digit(i)) ++i;
  // lead is the power of ten of the first nonzero digit: 2 for 123.4, 0 for 5, -3 for 0.0025. Once
  // found is set, later digits no longer change it.
  int64_t lead = 0;
  bool found = false;
  for (size_t k = start; k < i && !found; ++k) {
    if (t[k] != '0') {
      lead = static_cast<int64_t>(i - k) - 1;
      found = true;
    }
  }
  if (i < t.size() && t[i] == '.') {
    int64_t place = 0;
    for (++i; digit(i); ++i) {
      --place;
      if (!found && t[i] != '0') {
        lead = place;
        found = true;
      }
    }
  }
  // With no nonzero digit the number is zero, which counts as small.
  if (!found) return true;
  int64_t exponent = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) negative = t[i++] == '-';
    // The cap keeps a very long exponent from overflowing: even ten times 2^40 fits in int64_t,
    // and the sign of the final sum stays clear.
    for (; digit(i); ++i) exponent = std::min<int64_t>(exponent * 10 + (t[i] - '0'), int64_t{1} << 40);
  }
  // For 1e-400 this is 0 - 400, so it is too small; for 1e400 it is 400, so it is not. Comparing
  // with zero suffices because numbers that are out of range lie hundreds of powers of ten away
  // from it.
  return lead + (negative ? -exponent : exponent) < 0;
}

// ReadDouble reads a number as the nearest double. simdjson's on-demand
// reader (3.0) misreads some numbers with many digits (for example
// 0.002583880013122808013122808483 as 3.38e-12), so the text is converted by
// the standard library. A number too small for a double reads as zero, one
// too large fails.
Status ReadDouble(JsonValue& v, double& out) {
  std::string_view text = v.raw_json_token();
  // std::from_chars also accepts words such as "nan" and "inf", so text that starts with a letter
  // or a quote is turned into invalid_argument without calling it.
  const bool number = !text.empty() && (text[0] == '-' || (text[0] >= '0' && text[0] <= '9'));
  double d = 0;
  auto r = number ? std::from_chars(text.data(), text.data() + text.size(), d)
                  : std::from_chars_result{text.data(), std::errc::invalid_argument};
  if (r.ec == std::errc::result_out_of_range) {
    if (!TooSmall(text)) return JsonError(simdjson::NUMBER_ERROR);
    // Keeps the sign, so -1e-400 becomes -0.0.
    d = std::copysign(0.0, text[0] == '-' ? -1.0 : 1.0);
  } else if (r.ec != std::errc()) {
    // No number: simdjson tells what it is instead.
    if (auto ec = v.get_double().get(d)) return JsonError(ec);
    return JsonError(simdjson::NUMBER_ERROR);
  }
  out = d;
  return Ok();
}

}  // namespace

Status ReadJson(JsonValue& v, double& out) { return ReadDouble(v, out); }

namespace {

// A raw token can reach up to the start of the next one, so "1.50e3 " before a comma arrives with
// its space. Only the four white space characters of JSON are removed.
std::string_view TrimTrailingSpace(std::string_view s) {
  while (!s.empty()) {
    char c = s.back();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

// The view points into the document's input and is valid only while that buffer is. Objects and
// arrays have to be walked to their closing bracket to find where they end; a scalar is its token,
// quotes included for a string.
Result<std::string_view> RawJsonOf(JsonValue& v) {
  simdjson::ondemand::json_type type;
  if (auto ec = v.type().get(type)) return JsonError(ec);
  std::string_view raw;
  switch (type) {
    case simdjson::ondemand::json_type::object: {
      simdjson::ondemand::object obj;
      if (auto ec = v.get_object().get(obj)) return JsonError(ec);
      if (auto ec = obj.raw_json().get(raw)) return JsonError(ec);
      break;
    }
    case simdjson::ondemand::json_type::array: {
      simdjson::ondemand::array arr;
      if (auto ec = v.get_array().get(arr)) return JsonError(ec);
      if (auto ec = arr.raw_json().get(raw)) return JsonError(ec);
      break;
    }
    default:
      raw = v.raw_json_token();
      break;
  }
  return TrimTrailingSpace(raw);
}

Status ReadJson(JsonValue& v, RawJson& out) {
  auto raw = RawJsonOf(v);
  if (!raw) return raw.error();
  // Copies the bytes, so the RawJson may outlive the input buffer.
  out.mutable_str().assign(raw->data(), raw->size());
  return Ok();
}

namespace {

// Nesting depth that Boost.JSON's parser accepts by default.
constexpr int kMaxBoostDepth = 32;

// Uses Boost.JSON's own message, so the limit reads the same as when its parser reports it.
signaling::Error TooDeep() { return JsonError("json: " + make_error_code(boost::json::error::too_deep).message()); }

// ToBoostValue builds the value from simdjson's reading rather than by
// parsing the bytes again with Boost.JSON, whose parser (1.81) does not
// round every decimal number to the nearest double: a value read and written
// again would then change. Integers become int64 or, above its range, uint64;
// other numbers double; of duplicate keys the last one counts, as with
// Boost.JSON's parser.
Status ToBoostValue(JsonValue& v, boost::json::value& out, int depth) {
  // depth is the number of containers around v, starting at 0. The check runs before a container
  // is opened, so the 32nd level passes and the 33rd fails, which also bounds the recursion. On
  // failure out may be left partly filled.
  simdjson::ondemand::json_type type;
  if (auto ec = v.type().get(type)) return JsonError(ec);
  switch (type) {
    case simdjson::ondemand::json_type::object: {
      if (depth >= kMaxBoostDepth) return TooDeep();
      simdjson::ondemand::object obj;
      if (auto ec = v.get_object().get(obj)) return JsonError(ec);
      boost::json::object& o = out.emplace_object();
      for (auto field : obj) {
        std::string_view key;
        // key remains usable after the recursion below: strings unescaped later are placed behind
        // it in the parser's buffer, which is reused only for the next document.
        if (auto ec = field.unescaped_key().get(key)) return JsonError(ec);
        boost::json::value item;
        JsonValue fv;
        if (auto ec = field.value().get(fv)) return JsonError(ec, key);
        if (auto st = ToBoostValue(fv, item, depth + 1); !st) return st;
        o.insert_or_assign(key, std::move(item));
      }
      return Ok();
    }
    case simdjson::ondemand::json_type::array: {
      if (depth >= kMaxBoostDepth) return TooDeep();
      simdjson::ondemand::array arr;
      if (auto ec = v.get_array().get(arr)) return JsonError(ec);
      boost::json::array& a = out.emplace_array();
      for (auto element : arr) {
        JsonValue ev;
        if (auto ec = element.get(ev)) return JsonError(ec);
        // The element is added first as null and then filled in place. The recursion touches only
        // that element, so the reference to it stays valid.
        if (auto st = ToBoostValue(ev, a.emplace_back(nullptr), depth + 1); !st) return st;
      }
      return Ok();
    }
    case simdjson::ondemand::json_type::number: {
      simdjson::ondemand::number_type kind;
      if (auto ec = v.get_number_type().get(kind)) return JsonError(ec);
      if (kind == simdjson::ondemand::number_type::signed_integer) {
        int64_t n = 0;
        if (auto ec = v.get_int64().get(n)) return JsonError(ec);
        out = n;
      } else if (kind == simdjson::ondemand::number_type::unsigned_integer) {
        uint64_t n = 0;
        if (auto ec = v.get_uint64().get(n)) return JsonError(ec);
        out = n;
      } else {
        double d = 0;
        // Takes the same path as the plain double reader, so both give the same bits for the same
        // text.
        if (auto st = ReadDouble(v, d); !st) return st;
        out = d;
      }
      return Ok();
    }
    case simdjson::ondemand::json_type::string: {
      std::string_view str;
      if (auto ec = v.get_string().get(str)) return JsonError(ec);
      out = str;
      return Ok();
    }
    case simdjson::ondemand::json_type::boolean: {
      bool b = false;
      if (auto ec = v.get_bool().get(b)) return JsonError(ec);
      out = b;
      return Ok();
    }
    case simdjson::ondemand::json_type::null: {
      bool is_null = false;
      // type() decides by the first byte only, so the word itself is checked here.
      if (auto ec = v.is_null().get(is_null)) return JsonError(ec);
      if (!is_null) return JsonError(simdjson::INCORRECT_TYPE);
      out = nullptr;
      return Ok();
    }
  }
  return JsonError(simdjson::INCORRECT_TYPE);
}

}  // namespace

Status ReadJson(JsonValue& v, boost::json::value& out) { return ToBoostValue(v, out, 0); }

Status ReadJson(JsonValue& v, boost::json::object& out) {
  // Looks at the type first, so an array or scalar is refused without being built. out is replaced
  // only once the whole object has been read.
  simdjson::ondemand::json_type type;
  if (auto ec = v.type().get(type)) return JsonError(ec);
  if (type != simdjson::ondemand::json_type::object) return JsonError(simdjson::INCORRECT_TYPE);
  boost::json::value value;
  if (auto st = ReadJson(v, value); !st) return st;
  out = std::move(value.get_object());
  return Ok();
}

namespace detail {

namespace {

// What one decode needs for itself. On-demand values and strings refer to their parser and input
// buffer, so a nested decode that used the same slot would invalidate the outer document.
struct ParserSlot {
  simdjson::ondemand::parser parser;
  simdjson::dom::parser validator;
  std::string buffer;
};

// Slots below depth are leased and the rest are idle, with depth never above slots.size(). Slots
// are kept for reuse until the thread ends. They are held by pointer so that growing the vector
// does not move a parser that is in use.
struct ParserStack {
  std::vector<std::unique_ptr<ParserSlot>> slots;
  size_t depth = 0;
};

thread_local ParserStack tls_parsers;

}  // namespace

// Takes the next idle slot and adds one only when all are leased: an outer decode gets slot 0, a
// decode nested in it slot 1.
ParserLease::ParserLease() {
  auto& stack = tls_parsers;
  if (stack.depth == stack.slots.size()) stack.slots.push_back(std::make_unique<ParserSlot>());
  ParserSlot* slot = stack.slots[stack.depth++].get();
  parser_ = &slot->parser;
  validator_ = &slot->validator;
  buffer_ = &slot->buffer;
}

// Gives back the topmost slot, whichever lease ends. Leases must therefore end in reverse order of
// creation and on the thread that made them, as local variables do.
ParserLease::~ParserLease() { --tls_parsers.depth; }

// The returned view lasts until the next Padded call on this lease or until the lease ends. data
// must not lie in this lease's buffer, which may move while it grows.
simdjson::padded_string_view ParserLease::Padded(std::string_view data) {
  const size_t n = data.size();
  if (buffer_->size() < n + simdjson::SIMDJSON_PADDING) {
    buffer_->resize(n + simdjson::SIMDJSON_PADDING);
  }
  if (n > 0) std::memcpy(buffer_->data(), data.data(), n);
  // The buffer never shrinks, so bytes of an earlier, longer document may follow the new one; the
  // padding is cleared of them.
  std::memset(buffer_->data() + n, 0, simdjson::SIMDJSON_PADDING);
  return simdjson::padded_string_view(buffer_->data(), n, buffer_->size());
}

Status ParserLease::Validate(simdjson::padded_string_view json) {
  simdjson::dom::element root;
  // The false tells simdjson not to copy the input to get padding, so it relies on the padding the
  // view promises. The separate DOM parser reads every value, whereas the on-demand parser checks
  // little of what it skips.
  if (auto ec = validator_->parse(json.data(), json.length(), false).get(root)) {
    return JsonError(ec);
  }
  return Ok();
}

// On null out is not set, so callers must test is_null before they use it. Other scalars are
// refused because simdjson hands out a document's root as a value only for an object or array.
Status ReadDocumentValue(simdjson::ondemand::document& doc, JsonValue& out, bool& is_null) {
  simdjson::ondemand::json_type type;
  if (auto ec = doc.type().get(type)) return JsonError(ec);
  is_null = false;
  switch (type) {
    case simdjson::ondemand::json_type::null:
      is_null = true;
      return Ok();
    case simdjson::ondemand::json_type::object:
    case simdjson::ondemand::json_type::array:
      if (auto ec = doc.get_value().get(out)) return JsonError(ec);
      return Ok();
    default:
      return JsonError(simdjson::INCORRECT_TYPE);
  }
}

}  // namespace detail

// Unlike DecodeJson this accepts a scalar as the whole document; empty input is not valid.
bool IsValidJson(std::string_view data) {
  detail::ParserLease lease;
  return lease.Validate(lease.Padded(data)).ok();
}

std::string FormatTimestamp(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Division rounds toward zero, so a moment before 1970 leaves a negative remainder. For -750 ms
  // secs is 0 and frac -750000000; borrowing a second gives -1 and 250000000, written as
  // 23:59:59.25.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (frac != 0) {
    // All nine digits are written first and trailing zeros then removed: .500000000 becomes .5.
    // frac is not zero here, so a nonzero digit stops the removal before the point.
    char f[16];
    std::snprintf(f, sizeof(f), ".%09ld", frac);
    std::string fs(f);
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  return out + "Z";
}

}  // namespace signaling::api
