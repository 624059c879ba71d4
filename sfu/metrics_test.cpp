#include "sfu/metrics.h"

#include <gtest/gtest.h>

namespace signaling::sfu {
namespace {

struct Family {
  std::string_view name;
  std::string_view type;
  std::string_view help;
};

// What dashboards read: names, kinds and help texts.
constexpr Family kCommonFamilies[] = {
    {"signaling_mcu_publishers", "gauge", "The current number of publishers"},
    {"signaling_mcu_publishers_total", "counter", "The total number of created publishers"},
    {"signaling_mcu_subscribers", "gauge", "The current number of subscribers"},
    {"signaling_mcu_subscribers_total", "counter", "The total number of created subscribers"},
    {"signaling_mcu_nopublisher_total", "counter", "The total number of subscribe requests where no publisher exists"},
    {"signaling_mcu_messages_total", "counter", "The total number of MCU messages"},
};

TEST(CommonMetricsTest, RegisterExposesEveryFamilyAndUnregisterRemovesThem) {
  metrics::Registry registry;
  const auto& m = GetCommonMetrics();
  // Each family gets one label value first, so that the exposition has a sample line for the
  // {type=" search to find.
  m.publishersCurrent->WithLabelValues("video")->Inc();
  m.publishersTotal->WithLabelValues("video")->Inc();
  m.subscribersCurrent->WithLabelValues("screen")->Inc();
  m.subscribersTotal->WithLabelValues("screen")->Inc();
  m.noPublisherTotal->WithLabelValues("video")->Inc();
  m.messagesTotal->WithLabelValues("offer")->Inc();

  RegisterCommonMetrics(registry);
  // A second registration (another SFU built after a reload) is harmless.
  RegisterCommonMetrics(registry);
  const std::string text = registry.Exposition();
  for (const auto& f : kCommonFamilies) {
    SCOPED_TRACE(f.name);
    EXPECT_NE(text.find("# HELP " + std::string(f.name) + " " + std::string(f.help) + "\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("# TYPE " + std::string(f.name) + " " + std::string(f.type) + "\n"), std::string::npos);
    EXPECT_NE(text.find(std::string(f.name) + "{type=\""), std::string::npos);
  }
  // One Inc on "offer" must read 1 even though the families were registered twice.
  EXPECT_NE(text.find("signaling_mcu_messages_total{type=\"offer\"} 1\n"), std::string::npos) << text;

  UnregisterCommonMetrics(registry);
  for (const auto& f : kCommonFamilies) EXPECT_FALSE(registry.IsRegistered(f.name)) << f.name;

  // Without the resets the counts would carry over into any later test that runs in this process.
  m.publishersCurrent->Reset();
  m.publishersTotal->Reset();
  m.subscribersCurrent->Reset();
  m.subscribersTotal->Reset();
  m.noPublisherTotal->Reset();
  m.messagesTotal->Reset();
}

// Stand-ins for the groups of the two kinds of media layer, each with an
// unlabelled family so that it shows in the exposition as soon as it is
// registered.
struct FakeGroups {
  std::shared_ptr<metrics::GaugeMetric> janusGauge =
      metrics::NewGauge({"test", "janus", "gauge", "A family of the Janus group"});
  std::shared_ptr<metrics::GaugeMetric> proxyGauge =
      metrics::NewGauge({"test", "proxy", "gauge", "A family of the proxy group"});
  // Member initialisers run in declaration order, so the gauges must stay above the groups that
  // copy their pointers.
  MediaMetricGroups groups{{janusGauge}, {proxyGauge}};
};

TEST(MediaMetricsTest, SwitchingTheTypeSwapsTheGroups) {
  metrics::Registry registry;
  FakeGroups fake;
  struct Step {
    std::string_view type;
    bool janus;
    bool proxy;
  };
  // Each step starts from the registry the previous one left.
  const Step steps[] = {
      {"janus", true, false},
      {"janus", true, false},  // again: nothing doubles, nothing fails
      {"proxy", false, true},
      {"proxy", false, true},
      {"janus", true, false},
  };
  // The order of the steps matters: a repeated type checks that registering is idempotent, and the
  // return to janus checks that a group can come back after it was unregistered.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.type);
    ASSERT_TRUE(RegisterMediaMetrics(step.type, fake.groups, registry).ok());
    EXPECT_TRUE(registry.IsRegistered("signaling_mcu_publishers"));
    EXPECT_TRUE(registry.IsRegistered("signaling_mcu_messages_total"));
    EXPECT_EQ(registry.IsRegistered("test_janus_gauge"), step.janus);
    EXPECT_EQ(registry.IsRegistered("test_proxy_gauge"), step.proxy);
    const std::string text = registry.Exposition();
    const std::string family = step.janus ? "test_janus_gauge" : "test_proxy_gauge";
    // The second search starts one character after the first hit, so a further TYPE line of the
    // same family is found and fails the step.
    auto first = text.find("# TYPE " + family + " ");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("# TYPE " + family + " ", first + 1), std::string::npos) << "exposed twice:\n" << text;
  }
}

TEST(MediaMetricsTest, UnknownTypeFailsAndChangesNothing) {
  metrics::Registry registry;
  FakeGroups fake;
  ASSERT_TRUE(RegisterMediaMetrics("janus", fake.groups, registry).ok());
  // The registry already holds the Janus group, so the checks below would notice if the failing
  // call had unregistered it before returning.
  auto status = RegisterMediaMetrics("sip", fake.groups, registry);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().Text(), "unsupported media type for metrics: sip");
  EXPECT_TRUE(registry.IsRegistered("test_janus_gauge"));
  EXPECT_FALSE(registry.IsRegistered("test_proxy_gauge"));
}

}  // namespace
}  // namespace signaling::sfu
