/*
 * Converts event messages to JSON and back, with send times as RFC 3339 text in UTC. The writers
 * leave out most empty optional parts, while the readers take fields by name and ignore unknown
 * ones. The functions for the outer message call the ones for its nested parts, and its send time
 * passes through FormatSendTime and ParseSendTime. Both work in microseconds, so a formatted time
 * with a four-digit year parses back to the same value.
 */
#include "async/events/async_message.h"

#include <cctype>

#include "log/log.h"

namespace signaling::events {

using namespace std::chrono;

// Cuts off anything finer than a microsecond, which the text form could not carry.
SendTime NowSendTime() { return floor<microseconds>(system_clock::now()); }

std::string FormatSendTime(SendTime t) {
  // Rounding down, not towards zero, keeps the time of day non-negative for dates before 1970 too.
  auto day = floor<days>(t);
  year_month_day ymd(day);
  hh_mm_ss<microseconds> hms(t - day);
  std::string out = log::Sprintf("%04d-%02u-%02uT%02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
                                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                 static_cast<long long>(hms.hours().count()),
                                 static_cast<long long>(hms.minutes().count()),
                                 static_cast<long long>(hms.seconds().count()));
  // Whole seconds get no fraction. Otherwise 1500 microseconds become "001500" and then ".0015"; a
  // non-zero value has a digit at which the trimming stops.
  if (auto us = hms.subseconds().count()) {
    std::string frac = log::Sprintf("%06lld", static_cast<long long>(us));
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  out += "Z";
  return out;
}

namespace {

// Reads exactly n digits at pos, and fails instead of reading past the end. On failure out may
// hold a partial number.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Result<SendTime> ParseSendTime(std::string_view s) {
  auto bad = [&] { return Error("parsing time " + log::Quote(s) + " as RFC 3339: invalid format"); };
  int y, mo, d, h, mi, sec;
  // The size check comes before the first direct index. Twenty characters are the shortest valid
  // form: 19 for date and time, and one for "Z".
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return bad();
  }
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ok() refuses days that the month lacks, such as 30 February. A leap second written as 60 is
  // refused as well.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return bad();
  size_t pos = 19;
  long long us = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The weight of the first fraction digit in microseconds: ".12" gives 100000 + 20000. After
    // six digits the division reaches 0, so further digits are accepted but add nothing.
    int scale = 100000;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      us += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    // A dot needs at least one digit after it.
    if (pos == start) return bad();
  }
  seconds offset{0};
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om)) {
      return bad();
    }
    offset = hours(oh) + minutes(om);
    if (s[pos] == '-') offset = -offset;
    // Skips the sign, two digits, the colon and two digits.
    pos += 6;
  } else {
    return bad();
  }
  // Text after the zone makes the whole time invalid.
  if (pos != s.size()) return bad();
  // Subtracting the offset gives UTC: 12:00 at +02:00 is 10:00Z.
  SendTime t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) + microseconds(us) - offset;
  // FormatSendTime writes four-digit years; an offset may move a time out of them.
  if (t < sys_days(year(0) / 1 / 1) || t >= sys_days(year(10000) / 1 / 1)) {
    // For example, 0000-01-01T00:00:00+01:00 is an hour before year 0.
    return Error("parsing time " + log::Quote(s) + " as RFC 3339: year outside of range [0,9999]");
  }
  return t;
}

void WriteJson(api::JsonWriter& w, const AsyncRoomMessage& v) {
  w.BeginObject();
  w.Key("type");
  w.String(v.type);
  if (!v.session_id.empty()) {
    w.Key("sessionid");
    w.String(v.session_id);
  }
  if (!v.client_type.empty()) {
    w.Key("clienttype");
    w.String(v.client_type);
  }
  w.EndObject();
}

Status ReadJson(api::JsonValue& v, AsyncRoomMessage& out) {
  return api::ForEachField(v, [&](std::string_view key, api::JsonValue& val) -> Status {
    if (key == "type") return api::ReadJson(val, out.type);
    if (key == "sessionid") return api::ReadJson(val, out.session_id);
    if (key == "clienttype") return api::ReadJson(val, out.client_type);
    // Unknown fields are skipped, so a sender may add some without breaking this reader.
    return Ok();
  });
}

void WriteJson(api::JsonWriter& w, const SendOfferMessage& v) {
  w.BeginObject();
  if (!v.message_id.empty()) {
    w.Key("messageid");
    w.String(v.message_id);
  }
  w.Key("sessionid");
  w.String(v.session_id);
  // Written even without data, as null, unlike the message id, which is left out when empty.
  w.Key("data");
  if (v.data) {
    api::WriteJson(w, *v.data);
  } else {
    w.Null();
  }
  w.EndObject();
}

Status ReadJson(api::JsonValue& v, SendOfferMessage& out) {
  return api::ForEachField(v, [&](std::string_view key, api::JsonValue& val) -> Status {
    if (key == "messageid") return api::ReadJson(val, out.message_id);
    if (key == "sessionid") return api::ReadJson(val, out.session_id);
    // emplace creates a fresh value to read into, so the optional is set even if the read then
    // fails.
    if (key == "data") return api::ReadJson(val, out.data.emplace());
    return Ok();
  });
}

void WriteJson(api::JsonWriter& w, const AsyncMessage& v) {
  w.BeginObject();
  w.Key("sendtime");
  w.String(FormatSendTime(v.send_time));
  w.Key("type");
  w.String(v.type);
  if (v.message) {
    w.Key("message");
    api::WriteJson(w, *v.message);
  }
  if (!v.room.empty()) {
    w.Key("room");
    // Room is kept as JSON text and written unquoted, so it must already be valid JSON.
    w.Raw(v.room.view());
  }
  if (!v.permissions.empty()) {
    w.Key("permissions");
    api::WriteJson(w, v.permissions);
  }
  if (v.async_room) {
    w.Key("asyncroom");
    // Unqualified, so it picks the overload in this namespace; the api:: calls go to the shared
    // ones.
    WriteJson(w, *v.async_room);
  }
  if (v.send_offer) {
    w.Key("sendoffer");
    WriteJson(w, *v.send_offer);
  }
  w.Key("id");
  w.String(v.id);
  w.EndObject();
}

Status ReadJson(api::JsonValue& v, AsyncMessage& out) {
  return api::ForEachField(v, [&](std::string_view key, api::JsonValue& val) -> Status {
    if (key == "sendtime") {
      std::string text;
      if (auto st = api::ReadJson(val, text); !st) return st;
      auto t = ParseSendTime(text);
      // Wraps the time's parse error as a JSON error, so that callers see one kind of failure.
      if (!t.ok()) return api::JsonError(t.error().Text());
      out.send_time = *t;
      return Ok();
    }
    if (key == "type") return api::ReadJson(val, out.type);
    if (key == "message") return api::ReadJson(val, out.message.emplace());
    if (key == "room") return api::ReadJson(val, out.room);
    if (key == "permissions") return api::ReadJson(val, out.permissions);
    if (key == "asyncroom") return ReadJson(val, out.async_room.emplace());
    if (key == "sendoffer") return ReadJson(val, out.send_offer.emplace());
    if (key == "id") return api::ReadJson(val, out.id);
    return Ok();
  });
}

std::string AsyncMessage::String() const { return api::ToJson(*this); }

}  // namespace signaling::events
