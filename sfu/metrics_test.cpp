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
  EXPECT_NE(text.find("signaling_mcu_messages_total{type=\"offer\"} 1\n"), std::string::npos) << text;

  UnregisterCommonMetrics(registry);
  for (const auto& f : kCommonFamilies) EXPECT_FALSE(registry.IsRegistered(f.name)) << f.name;

  m.publishersCurrent->Reset();
  m.publishersTotal->Reset();
  m.subscribersCurrent->Reset();
  m.subscribersTotal->Reset();
  m.noPublisherTotal->Reset();
  m.messagesTotal->Reset();
}

}  // namespace
}  // namespace signaling::sfu
