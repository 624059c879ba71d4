#include <gtest/gtest.h>

#include "log/log.h"
#include "server/hub.h"
#include "server/hub_settings.h"
#include "server/session_registry.h"

namespace signaling::server {
namespace {

using Clock = std::chrono::steady_clock;

TEST(DeadlinesTest, TakesOnlyWhatIsDueAndOnlyOnce) {
  Deadlines<int> deadlines;
  auto now = Clock::now();
  deadlines.Set(1, now - std::chrono::seconds(1));
  deadlines.Set(2, now);
  deadlines.Set(3, now + std::chrono::seconds(1));
  deadlines.Set(4, now - std::chrono::seconds(2));
  deadlines.Erase(4);
  // A new deadline replaces the old one.
  deadlines.Set(5, now - std::chrono::seconds(1));
  deadlines.Set(5, now + std::chrono::seconds(5));

  EXPECT_EQ(deadlines.TakeDue(now), (std::vector<int>{1, 2}));
  EXPECT_TRUE(deadlines.TakeDue(now).empty());
  EXPECT_EQ(deadlines.TakeDue(now + std::chrono::seconds(10)), (std::vector<int>{3, 5}));
  EXPECT_TRUE(deadlines.Keys().empty());
}

struct SettingsCase {
  const char* name;
  const char* config;
  const char* error;  // empty: parses
  const char* trusted;  // "private": the default private networks
  int perHost;
  int timeout;
};

class HubSettingsTest : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(HubSettingsTest, Parse) {
  const auto& c = GetParam();
  auto config = config::Config::Parse(c.config);
  ASSERT_TRUE(config.ok()) << config.error().Text();
  auto settings = HubSettings::Parse(*config, nullptr);
  if (*c.error) {
    ASSERT_FALSE(settings.ok());
    EXPECT_NE(settings.error().Text().find(c.error), std::string::npos) << settings.error().Text();
    return;
  }
  ASSERT_TRUE(settings.ok()) << settings.error().Text();
  std::string trusted = c.trusted;
  if (trusted == "private") trusted = container::DefaultPrivateIPs().String();
  EXPECT_EQ(settings->trustedProxies->String(), trusted);
  EXPECT_EQ(settings->connectionsPerHost, c.perHost);
  EXPECT_EQ(settings->backendTimeout.count(), c.timeout);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HubSettingsTest,
    ::testing::Values(
        SettingsCase{"defaults", "", "", "private", 8, 10},
        SettingsCase{"given", "[app]\ntrustedproxies = 192.0.2.1/32\n[backend]\nconnectionsperhost = 3\ntimeout = 4\n",
                     "", "[192.0.2.1/32]", 3, 4},
        SettingsCase{"invalid numbers fall back", "[backend]\nconnectionsperhost = 0\ntimeout = -1\n", "",
                     "private", 8, 10},
        SettingsCase{"bad proxy list", "[app]\ntrustedproxies = 192.0.2.1/33\n", "192.0.2.1/33", "", 0, 0},
        SettingsCase{"bad block key", "[sessions]\nblockkey = 12345\n", "block key must be 16, 24 or 32 bytes", "", 0,
                     0}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (auto& ch : name) {
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST(HubSettingsLogTest, ReportsAtStartUp) {
  auto config = config::Config::Parse("[backend]\ntimeout = 7\n");
  ASSERT_TRUE(config.ok());
  log::MemoryLogger logger;
  auto settings = HubSettings::Parse(*config, &logger);
  ASSERT_TRUE(settings.ok());
  std::string text = logger.Text();
  EXPECT_NE(text.find("WARNING: No shared secret has been set for internal clients."), std::string::npos) << text;
  EXPECT_NE(text.find("Using a timeout of 7s for backend connections"), std::string::npos) << text;
  EXPECT_NE(text.find("No trusted proxies configured, only allowing for"), std::string::npos) << text;
}

TEST(InternalTokenTest, AcceptsOnlyTheLowerCaseHmacOfALongEnoughRandom) {
  // HMAC-SHA256 under "internal-secret" of the 32 and 31 character texts.
  const std::string random32 = "0123456789abcdef0123456789abcdef";
  const std::string token32 = "fac084f8a4a7c635a2c79d675cbe1171e482c565cd193bed681fb061f4b03ee9";
  const std::string random31 = random32.substr(0, 31);
  const std::string token31 = "2e6dfc8d40040cb19bd0feef81faebe5b41c32a094da535482a8fe80afbc7e2d";
  std::string upper = token32;
  for (auto& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::string random, token, secret;
    bool valid;
  } cases[] = {
      {"valid", random32, token32, "internal-secret", true},
      {"longer random", random32 + "x", token32, "internal-secret", false},
      {"random too short", random31, token31, "internal-secret", false},
      {"upper-case hex", random32, upper, "internal-secret", false},
      {"other secret", random32, token32, "other-secret", false},
      {"no secret", random32, token32, "", false},
      {"truncated token", random32, token32.substr(0, 63), "internal-secret", false},
      {"empty token", random32, "", "internal-secret", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidInternalToken(c.random, c.token, c.secret), c.valid) << c.name;
  }
}

}  // namespace
}  // namespace signaling::server
