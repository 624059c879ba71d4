/*
 * Checks that CommonSettings turns config text into limits, falls back to defaults, and stays
 * readable while it reloads. The first two tests go through Load and Reload on one thread and
 * compare accessors, and in the table also log lines. The last one runs a reader thread against
 * repeated reloads.
 */
#include "sfu/settings.h"

#include <gtest/gtest.h>

#include <thread>

namespace signaling::sfu {
namespace {

using namespace std::chrono_literals;

// ASSERT macros cannot be used in a function that returns a value, so a failed parse is recorded
// with EXPECT and an empty Config lets the caller carry on.
config::Config Parse(std::string_view text) {
  auto config = config::Config::Parse(text);
  EXPECT_TRUE(config.ok()) << config.error().Text();
  return config.ok() ? *config : config::Config();
}

TEST(CommonSettingsTest, LoadTakesValuesOrDefaults) {
  struct Case {
    const char* name;
    std::string_view config;
    uint64_t stream;
    uint64_t screen;
    std::chrono::nanoseconds timeout;
    std::vector<std::string_view> logs;
  };
  // Bitrates are given in bits per second and logged in units of 1024: 1536000 / 1048576 is
  // 1.4648, shown as 1.46 Mbps, while 1000 stays below one Kbps and is shown as bps. The value 1.5
  // yields the default 2097152 and not 1, so a number is not accepted by its leading digits.
  const Case cases[] = {
      {"missing section",
       "",
       1048576,
       2097152,
       10s,
       {"Maximum bandwidth 1 Mbps per publishing stream", "Maximum bandwidth 2 Mbps per screensharing stream",
        "Using a timeout of 10s for MCU requests"}},
      {"values set",
       "[mcu]\nmaxstreambitrate = 1536000\nmaxscreenbitrate = 4194304\ntimeout = 3\n",
       1536000,
       4194304,
       3s,
       {"Maximum bandwidth 1.46 Mbps per publishing stream", "Maximum bandwidth 4 Mbps per screensharing stream",
        "Using a timeout of 3s for MCU requests"}},
      {"zero and negative take the defaults",
       "[mcu]\nmaxstreambitrate = 0\nmaxscreenbitrate = -5\ntimeout = -1\n",
       1048576,
       2097152,
       10s,
       {"Maximum bandwidth 1 Mbps per publishing stream", "Maximum bandwidth 2 Mbps per screensharing stream",
        "Using a timeout of 10s for MCU requests"}},
      {"unparsable values take the defaults",
       "[mcu]\nmaxstreambitrate = fast\nmaxscreenbitrate = 1.5\ntimeout = 10s\n",
       1048576,
       2097152,
       10s,
       {"Maximum bandwidth 1 Mbps per publishing stream", "Using a timeout of 10s for MCU requests"}},
      {"small values in bits", "[mcu]\nmaxstreambitrate = 1000\ntimeout = 30\n", 1000, 2097152, 30s,
       {"Maximum bandwidth 1000 bps per publishing stream", "Using a timeout of 30s for MCU requests"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new logger and new settings for each case keep lines and values of one case from
    // satisfying the next.
    auto logger = std::make_shared<log::MemoryLogger>();
    CommonSettings settings(logger);
    ASSERT_TRUE(settings.Load(Parse(c.config)).ok());
    EXPECT_EQ(settings.MaxStreamBitrate().Bits(), c.stream);
    EXPECT_EQ(settings.MaxScreenBitrate().Bits(), c.screen);
    EXPECT_EQ(settings.Timeout(), c.timeout);
    for (auto line : c.logs) EXPECT_TRUE(logger->Contains(line)) << line << "\n" << logger->Text();
  }
}

TEST(CommonSettingsTest, ReloadReplacesEveryValue) {
  auto logger = std::make_shared<log::MemoryLogger>();
  CommonSettings settings(logger);
  // The defaults hold before the first load.
  EXPECT_EQ(settings.MaxStreamBitrate(), CommonSettings::kDefaultMaxStreamBitrate);
  EXPECT_EQ(settings.Timeout(), 10s);

  ASSERT_TRUE(settings.Load(Parse("[mcu]\nmaxstreambitrate = 2000\nmaxscreenbitrate = 3000\ntimeout = 5\n")).ok());
  // The second config names only the stream bitrate. Load starts each value from its default, not
  // from the current one, so 3000 and 5 seconds must not survive.
  ASSERT_TRUE(settings.Reload(Parse("[mcu]\nmaxstreambitrate = 4000\n")).ok());
  EXPECT_EQ(settings.MaxStreamBitrate().Bits(), 4000u);
  // Options removed from the file go back to their defaults.
  EXPECT_EQ(settings.MaxScreenBitrate(), CommonSettings::kDefaultMaxScreenBitrate);
  EXPECT_EQ(settings.Timeout(), 10s);
}

TEST(CommonSettingsTest, ReadersSeeWholeValuesDuringReload) {
  CommonSettings settings(std::make_shared<log::MemoryLogger>());
  const auto a = Parse("[mcu]\nmaxstreambitrate = 1000\ntimeout = 1\n");
  const auto b = Parse("[mcu]\nmaxstreambitrate = 2000\ntimeout = 2\n");
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      const auto bits = settings.MaxStreamBitrate().Bits();
      const auto timeout = settings.Timeout();
      // 1048576 and 10s are possible until the first reload has stored its values. Bitrate and
      // timeout are checked apart because they are separate atomics: 1000 together with 2s is a
      // legal sight in the middle of a reload.
      ASSERT_TRUE(bits == 1048576 || bits == 1000 || bits == 2000) << bits;
      ASSERT_TRUE(timeout == 10s || timeout == 1s || timeout == 2s) << timeout.count();
    }
  });
  // Even rounds load b and odd ones a, so the values change on each pass and the reader has real
  // transitions to observe.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(settings.Reload(i % 2 ? a : b).ok());
  // Must come before join, as the reader loops until it sees the flag.
  stop = true;
  reader.join();
}

}  // namespace
}  // namespace signaling::sfu
