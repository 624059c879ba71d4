/*
 * Creates the metric families of the proxy program and gathers the full list it registers at
 * start. GetProxyMetrics() builds one ProxyMetrics on first use and returns the same object
 * afterwards, so code that updates a family and code that registers it share one metric.
 * ProgramCollectors() starts from that object's own list and appends the groups of the client,
 * throttle and backend code.
 */
#include "cmd/proxy/metrics.h"

#include "async/throttle.h"
#include "backend/metrics.h"
#include "client/metrics.h"

namespace signaling::proxy {

namespace {

// A family added to ProxyMetrics has to be created here and listed in Collectors() as well:
// without the first its pointer stays null, without the second ProgramCollectors() does not return
// it.
ProxyMetrics* NewMetrics() {
  auto* m = new ProxyMetrics();
  m->sessions = metrics::NewGauge({"signaling", "proxy", "sessions", "The current number of sessions"});
  m->sessionsTotal =
      metrics::NewCounter({"signaling", "proxy", "sessions_total", "The total number of created sessions"});
  m->sessionsResumedTotal = metrics::NewCounter(
      {"signaling", "proxy", "sessions_resumed_total", "The total number of resumed sessions"});
  m->publishers =
      metrics::NewGaugeVec({"signaling", "proxy", "publishers", "The current number of publishers"}, {"type"});
  m->publishersTotal = metrics::NewCounterVec(
      {"signaling", "proxy", "publishers_total", "The total number of created publishers"}, {"type"});
  m->subscribers =
      metrics::NewGaugeVec({"signaling", "proxy", "subscribers", "The current number of subscribers"}, {"type"});
  m->subscribersTotal = metrics::NewCounterVec(
      {"signaling", "proxy", "subscribers_total", "The total number of created subscribers"}, {"type"});
  m->commandMessagesTotal = metrics::NewCounterVec(
      {"signaling", "proxy", "command_messages_total", "The total number of command messages"}, {"type"});
  m->payloadMessagesTotal = metrics::NewCounterVec(
      {"signaling", "proxy", "payload_messages_total", "The total number of payload messages"}, {"type"});
  m->tokenErrorsTotal = metrics::NewCounterVec(
      {"signaling", "proxy", "token_errors_total", "The total number of token errors"}, {"reason"});
  m->load = metrics::NewGauge({"signaling", "proxy", "load", "The current load of the signaling proxy"});
  return m;
}

}  // namespace

metrics::Collectors ProxyMetrics::Collectors() const {
  return {sessions,    sessionsTotal,    sessionsResumedTotal, publishers,       publishersTotal, subscribers,
          subscribersTotal, commandMessagesTotal, payloadMessagesTotal, tokenErrorsTotal, load};
}

ProxyMetrics& GetProxyMetrics() {
  // The initializer runs once even if several threads make the first call together.
  static ProxyMetrics* m = NewMetrics();  // lives until exit
  return *m;
}

metrics::Collectors ProgramCollectors() {
  metrics::Collectors all = GetProxyMetrics().Collectors();
  // Looping over a braced list needs all groups to have the same type; the list holds copies of
  // them.
  for (const auto& group : {client::ClientMetricCollectors(), async::ThrottleCollectors(),
                            backend::SessionLimitCollectors(), backend::BackendClientCollectors(),
                            backend::HttpClientPoolCollectors()}) {
    all.insert(all.end(), group.begin(), group.end());
  }
  return all;
}

}  // namespace signaling::proxy
