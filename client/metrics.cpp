/*
 * Keeps the process-wide traffic and ping statistics of client connections. The functions in stats
 * go through Get(), which builds the one Families object on first use, and then update a counter
 * or the histogram inside it. ClientMetricCollectors() hands out the families of that same object,
 * so what a program registers is what the connections update.
 */
#include "client/metrics.h"

#include <memory>

namespace signaling::client {

namespace {

// Initializers run in declaration order, so bytes and messages must stay above the children and
// the collectors list that read them.
struct Families {
  std::shared_ptr<metrics::CounterVec> bytes = metrics::NewCounterVec(
      {"signaling", "client", "bytes_total", "The total number of bytes sent to or received by clients"},
      {"direction"});
  std::shared_ptr<metrics::CounterVec> messages = metrics::NewCounterVec(
      {"signaling", "client", "messages_total", "The total number of messages sent to or received by clients"},
      {"direction"});
  std::shared_ptr<metrics::HistogramMetric> rtt = metrics::NewHistogram(
      {"signaling", "client", "rtt", "The roundtrip time of WebSocket ping messages in milliseconds",
       metrics::ExponentialBucketsRange(1, 30000, 50)});

  // Children resolved once; their updates are lock-free.
  std::shared_ptr<metrics::Counter> bytesIn = bytes->WithLabelValues("incoming");
  std::shared_ptr<metrics::Counter> bytesOut = bytes->WithLabelValues("outgoing");
  std::shared_ptr<metrics::Counter> messagesIn = messages->WithLabelValues("incoming");
  std::shared_ptr<metrics::Counter> messagesOut = messages->WithLabelValues("outgoing");

  metrics::Collectors collectors{bytes, messages, rtt};
};

Families& Get() {
  // A function-local static is initialized once even when threads race for the first call. The
  // object is never deleted, so updates made during exit still find it.
  static Families* families = new Families();  // lives until exit
  return *families;
}

}  // namespace

const metrics::Collectors& ClientMetricCollectors() { return Get().collectors; }

namespace stats {

void AddIncomingBytes(size_t n) { Get().bytesIn->Add(static_cast<double>(n)); }
void AddOutgoingBytes(size_t n) { Get().bytesOut->Add(static_cast<double>(n)); }
void CountIncomingMessage() { Get().messagesIn->Inc(); }
void CountOutgoingMessage() { Get().messagesOut->Inc(); }
void ObserveRttMilliseconds(double ms) { Get().rtt->Observe(ms); }

}  // namespace stats

}  // namespace signaling::client
