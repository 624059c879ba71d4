/*
 * Moves both stream gauges, registers the families with a registry of its own and looks for their
 * help, type and sample lines in the exposition text, then checks that unregistering removes them.
 * The local registry keeps the test off the process-wide one, but the gauges themselves are shared
 * by the whole process.
 */
#include "sfu/janus/metrics.h"

#include <gtest/gtest.h>

namespace signaling::sfu::janus {
namespace {

TEST(JanusMetricsTest, RegisterExposesStreamGauges) {
  struct Family {
    std::string_view name;
    std::string_view help;
  };
  constexpr Family kFamilies[] = {
      {"signaling_mcu_publisher_streams", "The current number of published media streams"},
      {"signaling_mcu_subscriber_streams", "The current number of subscribed media streams"},
  };
  metrics::Registry registry;
  const auto& m = GetJanusMetrics();
  auto published = m.publisherStreams->WithLabelValues("audio");
  auto subscribed = m.subscriberStreams->WithLabelValues("audio");
  published->Inc();
  subscribed->Add(2);

  RegisterJanusMetrics(registry);
  const std::string text = registry.Exposition();
  for (const auto& f : kFamilies) {
    SCOPED_TRACE(f.name);
    EXPECT_NE(text.find("# HELP " + std::string(f.name) + " " + std::string(f.help) + "\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("# TYPE " + std::string(f.name) + " gauge\n"), std::string::npos);
    EXPECT_NE(text.find(std::string(f.name) + "{type=\"audio\"}"), std::string::npos);
  }
  UnregisterJanusMetrics(registry);
  for (const auto& f : kFamilies) EXPECT_FALSE(registry.IsRegistered(f.name)) << f.name;

  // Takes back exactly what was added above, 1 and 2, so that other tests in this process find the
  // shared gauges unchanged.
  published->Dec();
  subscribed->Sub(2);
}

}  // namespace
}  // namespace signaling::sfu::janus
