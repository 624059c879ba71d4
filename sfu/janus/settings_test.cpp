/*
 * Exercises loading and reloading of the candidate lists from configuration text. One test runs a
 * table of configurations through a first Load and compares the error, or the lists and log lines.
 * The other loads good settings, applies bad reloads that must leave no trace, and ends with a
 * good one.
 */
#include "sfu/janus/settings.h"

#include <gtest/gtest.h>

namespace signaling::sfu::janus {
namespace {

// A syntax error fails the test but still yields an empty configuration, so the caller can go on.
config::Config Parse(std::string_view text) {
  auto config = config::Config::Parse(text);
  EXPECT_TRUE(config.ok()) << config.error().Text();
  return config.ok() ? *config : config::Config();
}

TEST(JanusSettingsTest, LoadReadsCandidateLists) {
  struct Case {
    const char* name;
    std::string_view config;
    std::string_view error;  // empty: success
    std::string_view allowed;
    std::string_view blocked;
    std::vector<std::string_view> logs;
  };
  const Case cases[] = {
      {"not configured", "[mcu]\n", "", "[]", "[]", {"No candidates allowlist", "No candidates blocklist"}},
      {"both lists",
       "[mcu]\nallowedcandidates = 10.0.0.0/8, 192.168.1.5\nblockedcandidates = 10.1.0.0/16,,\n",
       "",
       "[10.0.0.0/8, 192.168.1.5/32]",
       "[10.1.0.0/16]",
       {"Candidates allowlist: [10.0.0.0/8, 192.168.1.5/32]", "Candidates blocklist: [10.1.0.0/16]",
        "Maximum bandwidth 1 Mbps per publishing stream"}},
      {"blank lists count as none",
       "[mcu]\nallowedcandidates =\nblockedcandidates = ,\n",
       "",
       "[]",
       "[]",
       {"No candidates allowlist", "No candidates blocklist"}},
      {"bad allowed entry",
       "[mcu]\nallowedcandidates = 10.0.0.1, nonsense\n",
       "invalid allowedcandidates: invalid IP address nonsense",
       "",
       "",
       {}},
      {"bad blocked network",
       "[mcu]\nblockedcandidates = 10.0.0.0/40\n",
       "invalid blockedcandidates: invalid IP address/subnet 10.0.0.0/40: invalid CIDR address: 10.0.0.0/40",
       "",
       "",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto logger = std::make_shared<log::MemoryLogger>();
    // Each case gets fresh settings and a fresh logger, so no list or log line carries over from
    // the case before.
    Settings settings(logger);
    auto st = settings.Load(Parse(c.config));
    if (!c.error.empty()) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Text(), c.error);
      // The lists are not compared after a failure; the reload test covers what remains then.
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().Text();
    EXPECT_EQ(settings.AllowedCandidates()->String(), c.allowed);
    EXPECT_EQ(settings.BlockedCandidates()->String(), c.blocked);
    // The bandwidth line comes from the common settings, which shows that Load runs that part as
    // well.
    for (auto line : c.logs) EXPECT_TRUE(logger->Contains(line)) << line << "\n" << logger->Text();
  }
}

TEST(JanusSettingsTest, FailedReloadChangesNothing) {
  auto logger = std::make_shared<log::MemoryLogger>();
  Settings settings(logger);
  // Before the first load the lists exist and are empty.
  ASSERT_NE(settings.AllowedCandidates(), nullptr);
  EXPECT_TRUE(settings.BlockedCandidates()->Empty());

  ASSERT_TRUE(settings
                  .Load(Parse("[mcu]\nmaxstreambitrate = 5000\ntimeout = 4\n"
                              "allowedcandidates = 10.0.0.0/8\nblockedcandidates = 172.16.0.0/12\n"))
                  .ok());
  // Kept for two checks: pointer identity after failed reloads, and validity after a good one has
  // replaced the list.
  const auto allowed = settings.AllowedCandidates();
  // Drops the lines of the first load, so the empty-log check below sees only the failed reloads.
  logger->Clear();

  // The second text has a good allowlist and a bad blocklist, so it fails if the first list is
  // stored before the second is checked. The bitrate of 9000 would show up if the common settings
  // were applied too early.
  for (std::string_view bad : {"[mcu]\nmaxstreambitrate = 9000\nallowedcandidates = x\n",
                               "[mcu]\nmaxstreambitrate = 9000\nallowedcandidates = 10.0.0.0/8\nblockedcandidates = y\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(settings.Reload(Parse(bad)).ok());
    EXPECT_EQ(settings.MaxStreamBitrate().Bits(), 5000u);
    EXPECT_EQ(settings.Timeout(), std::chrono::seconds(4));
    // Compares pointers, not contents: even an equal copy would count as a change.
    EXPECT_EQ(settings.AllowedCandidates(), allowed);
    EXPECT_EQ(settings.BlockedCandidates()->String(), "[172.16.0.0/12]");
  }
  EXPECT_EQ(logger->Text(), "");

  // A good reload replaces the lists; one removed from the file is empty.
  ASSERT_TRUE(settings.Reload(Parse("[mcu]\nblockedcandidates = 10.2.0.0/16\n")).ok());
  EXPECT_TRUE(settings.AllowedCandidates()->Empty());
  EXPECT_TRUE(settings.BlockedCandidates()->Contains("10.2.3.4"));
  EXPECT_FALSE(settings.BlockedCandidates()->Contains("172.16.0.1"));
  // A list handed out before stays valid and unchanged.
  EXPECT_TRUE(allowed->Contains("10.9.9.9"));
}

}  // namespace
}  // namespace signaling::sfu::janus
