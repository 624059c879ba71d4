#pragma once

// Decoding of the web application's capabilities answer and conversion of
// its values, without any I/O (fetching and caching are in capabilities.h).

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "internal/error.h"

namespace signaling::backend {

struct DecodedCapabilities {
  // The application's capabilities; null when the answer has none for it
  // (entry missing, null or an empty object) or when its entry is no object.
  std::shared_ptr<const boost::json::object> capabilities;
  // The application's entry when it is present but no object.
  std::optional<boost::json::value> unsupported;
};

// DecodeCapabilities reads the body of a capabilities answer: an OCS
// envelope whose data is {"capabilities": {"<app>": {...}, ...}}. It fails
// for a body that is no envelope, an envelope without data
// (ErrIncompleteResponse), and data that is no object or whose
// "capabilities" is neither an object nor null.
Result<DecodedCapabilities> DecodeCapabilities(std::string_view body, std::string_view app);

// CapabilityInteger converts a number of the capabilities' "config" to an
// integer (a fraction is cut off); other values and numbers outside the
// range of int64_t give nothing.
std::optional<int64_t> CapabilityInteger(const boost::json::value& value);

}  // namespace signaling::backend
