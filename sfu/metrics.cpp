/*
 * Builds the process-wide signaling_mcu_* metric families once and adds them to or removes them
 * from a metrics registry. GetCommonMetrics creates the families, and both registering and
 * unregistering take their list from CommonMetrics::Collectors, so the two act on the same
 * objects. RegisterMediaMetrics builds on this to swap the families of one kind of media layer for
 * those of the other.
 */
#include "sfu/metrics.h"

namespace signaling::sfu {

namespace {

metrics::Opts McuOpts(std::string name, std::string help) {
  return metrics::Opts{"signaling", "mcu", std::move(name), std::move(help)};
}

}  // namespace

// A family added to CommonMetrics must be listed here too; otherwise it counts but is neither
// registered nor unregistered.
metrics::Collectors CommonMetrics::Collectors() const {
  return {publishersCurrent, publishersTotal, subscribersCurrent, subscribersTotal, noPublisherTotal, messagesTotal};
}

const CommonMetrics& GetCommonMetrics() {
  // The initialiser of a function-local static runs once even when several threads come here
  // first, so callers share the same families.
  static const CommonMetrics m = [] {
    CommonMetrics r;
    r.publishersCurrent = metrics::NewGaugeVec(McuOpts("publishers", "The current number of publishers"), {"type"});
    r.publishersTotal =
        metrics::NewCounterVec(McuOpts("publishers_total", "The total number of created publishers"), {"type"});
    r.subscribersCurrent = metrics::NewGaugeVec(McuOpts("subscribers", "The current number of subscribers"), {"type"});
    r.subscribersTotal =
        metrics::NewCounterVec(McuOpts("subscribers_total", "The total number of created subscribers"), {"type"});
    r.noPublisherTotal = metrics::NewCounterVec(
        McuOpts("nopublisher_total", "The total number of subscribe requests where no publisher exists"), {"type"});
    r.messagesTotal = metrics::NewCounterVec(McuOpts("messages_total", "The total number of MCU messages"), {"type"});
    return r;
  }();
  return m;
}

void RegisterCommonMetrics(metrics::Registry& registry) {
  metrics::RegisterAll(registry, GetCommonMetrics().Collectors());
}
void RegisterCommonMetrics() { RegisterCommonMetrics(metrics::DefaultRegistry()); }

void UnregisterCommonMetrics(metrics::Registry& registry) {
  metrics::UnregisterAll(registry, GetCommonMetrics().Collectors());
}
void UnregisterCommonMetrics() { UnregisterCommonMetrics(metrics::DefaultRegistry()); }

Status RegisterMediaMetrics(std::string_view type, const MediaMetricGroups& groups, metrics::Registry& registry) {
  // Both groups are picked before the registry is touched, so an unknown type returns its error
  // with the registry unchanged.
  const metrics::Collectors* used;
  const metrics::Collectors* other;
  if (type == "janus") {
    used = &groups.janus;
    other = &groups.proxy;
  } else if (type == "proxy") {
    used = &groups.proxy;
    other = &groups.janus;
  } else {
    return Error("unsupported media type for metrics: " + std::string(type));
  }
  // The common group stays registered across the switch (registering it
  // again is a no-op), so that no scrape meanwhile misses it.
  metrics::UnregisterAll(registry, *other);
  RegisterCommonMetrics(registry);
  metrics::RegisterAll(registry, *used);
  return Ok();
}

Status RegisterMediaMetrics(std::string_view type, const MediaMetricGroups& groups) {
  return RegisterMediaMetrics(type, groups, metrics::DefaultRegistry());
}

}  // namespace signaling::sfu
