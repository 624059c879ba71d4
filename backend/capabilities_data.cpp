/*
 * Turns an HTTP body into one application's settings in two parses: the envelope first, then the
 * text held in its data. Shape errors of the inner document are gathered in ec and reported at one
 * point, while an absent application is a success with an empty result. CapabilityInteger is
 * independent of this and works on single values.
 */
#include "backend/capabilities_data.h"

#include <boost/json/parse.hpp>

#include "api/json.h"
#include "backend/api.h"
#include "backend/errors.h"

namespace signaling::backend {

Result<DecodedCapabilities> DecodeCapabilities(std::string_view body, std::string_view app) {
  OcsResponse ocs;
  if (auto st = api::DecodeJson(body, ocs); !st) return st.error();
  if (!ocs.ocs || ocs.ocs->data.empty()) return ErrIncompleteResponse();
  boost::system::error_code ec;
  boost::json::value data = boost::json::parse(ocs.ocs->data.view(), ec);
  const boost::json::object* apps = nullptr;
  if (!ec && data.is_object()) {
    if (auto* c = data.as_object().if_contains("capabilities")) {
      if (c->is_object()) {
        apps = &c->as_object();
      } else if (!c->is_null()) {
        // A missing or null "capabilities" leaves apps null without an error; another type, such
        // as [], fails here.
        ec = boost::json::make_error_code(boost::json::error::not_object);
      }
    }
  } else if (!ec) {
    ec = boost::json::make_error_code(boost::json::error::not_object);
  }
  if (ec) return Error(ec.message());

  DecodedCapabilities out;
  const boost::json::value* entry = apps ? apps->if_contains(app) : nullptr;
  if (entry == nullptr || entry->is_null() || (entry->is_object() && entry->as_object().empty())) return out;
  if (!entry->is_object()) {
    out.unsupported = *entry;
    return out;
  }
  out.capabilities = std::make_shared<const boost::json::object>(entry->as_object());
  return out;
}

std::optional<int64_t> CapabilityInteger(const boost::json::value& value) {
  if (value.is_int64()) return value.as_int64();
  if (value.is_uint64()) {
    // Integers above INT64_MAX arrive as uint64 and would wrap to negative in the cast.
    if (value.as_uint64() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(value.as_uint64());
  }
  if (value.is_double()) {
    // -2^63 and 2^63 are exact as doubles; NaN fails both comparisons.
    const double d = value.as_double();
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
    // The cast cuts towards zero, so 50.9 gives 50 and -50.9 gives -50; outside the range checked
    // above it would be undefined.
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace signaling::backend
