/*
 * Reads the bitrate limits and the request timeout into atomics that accessors may read meanwhile.
 * Load works out each value in a local that starts at the default and stores it once, so a reader
 * never sees the default flash by on the way to a configured value. The three stores are separate,
 * so a reader can briefly pair a new bitrate with an old timeout.
 */
#include "sfu/settings.h"

#include <algorithm>

#include "internal/strings.h"

namespace signaling::sfu {

namespace {

constexpr std::string_view kSection = "mcu";

// A positive integer option, or 0 when it is missing, unparsable or not
// positive.
int64_t PositiveOption(const config::Config& config, std::string_view option) {
  const int64_t value = config.GetIntOr(kSection, option, 0);
  return value > 0 ? value : 0;
}

}  // namespace

CommonSettings::CommonSettings(std::shared_ptr<log::Logger> logger)
    : logger_(logger ? std::move(logger) : log::StdLoggerPtr()) {}

CommonSettings::~CommonSettings() = default;

Status CommonSettings::Load(const config::Config& config) {
  api::Bandwidth maxStreamBitrate = kDefaultMaxStreamBitrate;
  if (const int64_t v = PositiveOption(config, "maxstreambitrate"); v > 0) {
    maxStreamBitrate = api::Bandwidth(static_cast<uint64_t>(v));
  }
  LOGF(logger(), "Maximum bandwidth %s per publishing stream", maxStreamBitrate.String().c_str());
  maxStreamBitrate_.Store(maxStreamBitrate);

  api::Bandwidth maxScreenBitrate = kDefaultMaxScreenBitrate;
  if (const int64_t v = PositiveOption(config, "maxscreenbitrate"); v > 0) {
    maxScreenBitrate = api::Bandwidth(static_cast<uint64_t>(v));
  }
  LOGF(logger(), "Maximum bandwidth %s per screensharing stream", maxScreenBitrate.String().c_str());
  maxScreenBitrate_.Store(maxScreenBitrate);

  std::chrono::nanoseconds timeout = kDefaultTimeout;
  // Whole seconds; a value too large for the clock is clamped.
  constexpr int64_t kMaxSeconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count();
  if (const int64_t v = PositiveOption(config, "timeout"); v > 0) {
    // Nanoseconds in 64 bits reach about 9223372036 seconds; a timeout of 10000000000 is cut to
    // that, since converting it unclamped would overflow.
    timeout = std::chrono::seconds(std::min(v, kMaxSeconds));
  }
  LOGF(logger(), "Using a timeout of %s for MCU requests", FormatDuration(timeout).c_str());
  // Relaxed order is enough because no other data is published through this value.
  timeout_.store(timeout.count(), std::memory_order_relaxed);
  return Ok();
}

}  // namespace signaling::sfu
