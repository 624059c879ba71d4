#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "api/bandwidth.h"
#include "config/config.h"
#include "internal/error.h"
#include "log/log.h"

namespace signaling::sfu {

// CommonSettings are the [mcu] settings that every media layer reads: the
// bitrate limits of published streams and the time limit of requests to
// the media server. They are read at start and again on every reload; the
// accessors may be called from any thread while a reload runs.
class CommonSettings {
 public:
  // 1 Mbps and 2 Mbps (1 Kbps = 1024 bit/s).
  static constexpr api::Bandwidth kDefaultMaxStreamBitrate{1024 * 1024};
  static constexpr api::Bandwidth kDefaultMaxScreenBitrate{2 * 1024 * 1024};
  static constexpr std::chrono::seconds kDefaultTimeout{10};

  // Until Load succeeds the defaults are in effect.
  explicit CommonSettings(std::shared_ptr<log::Logger> logger);
  virtual ~CommonSettings();
  CommonSettings(const CommonSettings&) = delete;
  CommonSettings& operator=(const CommonSettings&) = delete;

  // Upper limit of a "video" publisher's bitrate.
  api::Bandwidth MaxStreamBitrate() const { return maxStreamBitrate_.Load(); }
  // Upper limit of a "screen" publisher's bitrate.
  api::Bandwidth MaxScreenBitrate() const { return maxScreenBitrate_.Load(); }
  // Time limit of every request to the media server.
  std::chrono::nanoseconds Timeout() const {
    return std::chrono::nanoseconds(timeout_.load(std::memory_order_relaxed));
  }

  // Load reads "maxstreambitrate", "maxscreenbitrate" and "timeout" of
  // [mcu] (missing, unparsable and non-positive values take the defaults)
  // and logs the values in effect. Media layers with more settings extend
  // it; a failing Load leaves every setting as it was.
  virtual Status Load(const config::Config& config);
  Status Reload(const config::Config& config) { return Load(config); }

 protected:
  log::Logger& logger() const { return *logger_; }

 private:
  std::shared_ptr<log::Logger> logger_;
  api::AtomicBandwidth maxStreamBitrate_{kDefaultMaxStreamBitrate};
  api::AtomicBandwidth maxScreenBitrate_{kDefaultMaxScreenBitrate};
  std::atomic<int64_t> timeout_{std::chrono::nanoseconds(kDefaultTimeout).count()};
};

}  // namespace signaling::sfu
