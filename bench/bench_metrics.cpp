// The metrics hot path on our metrics/ library and on prometheus-cpp's core
// (Debian prometheus-cpp-dev 1.0): counter increment, increment of a
// labelled child looked up by its values (what call sites do where the
// label changes per call), increment of a child resolved once, histogram
// observation, and the text exposition of a registry of 50 families with
// 20 children each. Each pair runs in the same process; compare the two
// lines of a pair.
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "metrics/metrics.h"
#include "metrics/registry.h"

namespace {

using namespace signaling;

// One set of bounds, computed on first use and passed to both libraries, so their histograms are
// built with the same buckets.
const std::vector<double>& Buckets() {
  static const auto buckets = metrics::ExponentialBucketsRange(1, 10000, 25);
  return buckets;
}

// The lookups below index this with i++ & 3, which fits exactly four entries; another length needs
// another way to wrap.
const char* const kTypes[] = {"video", "screen", "audio", "data"};

// ---------------------------------------------------------------------------
// Counter increment.

void BM_Ours_CounterInc(benchmark::State& state) {
  // static because each benchmark thread enters this function: with two threads both update the
  // same counter, so the figure includes contention. It also survives repeated runs, so the value
  // keeps growing.
  static auto counter = metrics::NewCounter({"bench", "", "counter_total", "A counter"});
  for (auto _ : state) counter->Inc();
  benchmark::DoNotOptimize(counter->Value());
}
BENCHMARK(BM_Ours_CounterInc)->ThreadRange(1, 2);

void BM_PrometheusCpp_CounterInc(benchmark::State& state) {
  // The registry owns the family and the family owns the counter, so the registry has to live as
  // long as the reference below.
  static auto registry = std::make_shared<prometheus::Registry>();
  static auto& counter = prometheus::BuildCounter().Name("bench_counter_total").Help("A counter").Register(*registry).Add({});
  for (auto _ : state) counter.Increment();
  benchmark::DoNotOptimize(counter.Value());
}
BENCHMARK(BM_PrometheusCpp_CounterInc)->ThreadRange(1, 2);

// ---------------------------------------------------------------------------
// Labelled child: looked up by its values on every update.

void BM_Ours_LabelledLookupInc(benchmark::State& state) {
  static auto vec = metrics::NewCounterVec({"bench", "", "labelled_total", "A labelled counter"}, {"backend", "type"});
  size_t i = 0;
  // i is local to each thread, so each one goes through video, screen, audio and data in turn; at
  // i 4 the mask gives 0 and the cycle restarts.
  for (auto _ : state) vec->WithLabelValues("backend-1", kTypes[i++ & 3])->Inc();
}
BENCHMARK(BM_Ours_LabelledLookupInc)->ThreadRange(1, 2);

void BM_PrometheusCpp_LabelledLookupInc(benchmark::State& state) {
  static auto registry = std::make_shared<prometheus::Registry>();
  static auto& family =
      prometheus::BuildCounter().Name("bench_labelled_total").Help("A labelled counter").Register(*registry);
  size_t i = 0;
  // Add() returns the existing child when the labels are known, so once the four children exist
  // this is a lookup. Building the label map is part of the measured cost.
  for (auto _ : state) family.Add({{"backend", "backend-1"}, {"type", kTypes[i++ & 3]}}).Increment();
}
BENCHMARK(BM_PrometheusCpp_LabelledLookupInc)->ThreadRange(1, 2);

// Labelled child resolved once (the connections' byte counters).

void BM_Ours_ResolvedChildInc(benchmark::State& state) {
  static auto vec = metrics::NewCounterVec({"bench", "", "resolved_total", "A labelled counter"}, {"direction"});
  // Resolved outside the loop, so the loop times the update alone; compare with the lookup
  // benchmarks above.
  static auto child = vec->WithLabelValues("incoming");
  for (auto _ : state) child->Add(512);
}
BENCHMARK(BM_Ours_ResolvedChildInc)->ThreadRange(1, 2);

void BM_PrometheusCpp_ResolvedChildInc(benchmark::State& state) {
  static auto registry = std::make_shared<prometheus::Registry>();
  static auto& child = prometheus::BuildCounter()
                           .Name("bench_resolved_total")
                           .Help("A labelled counter")
                           .Register(*registry)
                           .Add({{"direction", "incoming"}});
  for (auto _ : state) child.Increment(512);
}
BENCHMARK(BM_PrometheusCpp_ResolvedChildInc)->ThreadRange(1, 2);

// ---------------------------------------------------------------------------
// Histogram observation (25 buckets, like the media round trip).

void BM_Ours_HistogramObserve(benchmark::State& state) {
  static auto histogram = metrics::NewHistogram({"bench", "", "histogram", "A histogram", Buckets()});
  double v = 0;
  for (auto _ : state) {
    histogram->Observe(v);
    // Steps through 0, 37, 74 and so on up to 20017, then starts over: 542 values, half of them
    // above 10000, the upper limit given for the buckets. The samples are thus spread over the
    // range and do not repeat a single value.
    v = v > 20000 ? 0 : v + 37;
  }
}
BENCHMARK(BM_Ours_HistogramObserve)->ThreadRange(1, 2);

void BM_PrometheusCpp_HistogramObserve(benchmark::State& state) {
  static auto registry = std::make_shared<prometheus::Registry>();
  static auto& histogram = prometheus::BuildHistogram()
                               .Name("bench_histogram")
                               .Help("A histogram")
                               .Register(*registry)
                               .Add({}, prometheus::Histogram::BucketBoundaries(Buckets()));
  double v = 0;
  for (auto _ : state) {
    histogram.Observe(v);
    // The same sequence as in the benchmark above, so that both histograms see equal values.
    v = v > 20000 ? 0 : v + 37;
  }
}
BENCHMARK(BM_PrometheusCpp_HistogramObserve)->ThreadRange(1, 2);

// ---------------------------------------------------------------------------
// Exposition: 40 counter and 10 histogram families, 20 children each.

constexpr int kFamilies = 50;
constexpr int kChildren = 20;

void BM_Ours_Exposition(benchmark::State& state) {
  metrics::Registry registry;
  // Keeps the families alive until the measurement is over, whether or not the registry shares
  // ownership.
  std::vector<std::shared_ptr<metrics::Collector>> keep;
  for (int f = 0; f < kFamilies; ++f) {
    std::string name = "family_" + std::to_string(f);
    // True for f 4, 9 and so on to 49, which is 10 of the 50 families. With 25 bounds a histogram
    // child takes 28 lines in the text format (one per bound, +Inf, sum and count), so these 200
    // children outweigh the 800 counters.
    if (f % 5 == 4) {
      auto vec = metrics::NewHistogramVec({"bench", "", name, "A histogram family", Buckets()}, {"room"});
      for (int c = 0; c < kChildren; ++c) vec->WithLabelValues("room-" + std::to_string(c))->Observe(c * 10.0);
      keep.push_back(vec);
    } else {
      auto vec = metrics::NewCounterVec({"bench", "", name + "_total", "A counter family"}, {"room"});
      for (int c = 0; c < kChildren; ++c) vec->WithLabelValues("room-" + std::to_string(c))->Add(c);
      keep.push_back(vec);
    }
    (void)registry.Register(keep.back());
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = registry.Exposition();
    // The metrics do not change during the loop, so the last size stands for all passes; the
    // counter shows whether the two libraries write a comparable amount of text.
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Ours_Exposition)->Unit(benchmark::kMicrosecond);

void BM_PrometheusCpp_Exposition(benchmark::State& state) {
  prometheus::Registry registry;
  for (int f = 0; f < kFamilies; ++f) {
    // The prefix is part of the name here, while the other benchmark passes "bench" in a field of
    // its own.
    std::string name = "bench_family_" + std::to_string(f);
    if (f % 5 == 4) {
      auto& family = prometheus::BuildHistogram().Name(name).Help("A histogram family").Register(registry);
      for (int c = 0; c < kChildren; ++c) {
        family.Add({{"room", "room-" + std::to_string(c)}}, prometheus::Histogram::BucketBoundaries(Buckets()))
            .Observe(c * 10.0);
      }
    } else {
      auto& family = prometheus::BuildCounter().Name(name + "_total").Help("A counter family").Register(registry);
      for (int c = 0; c < kChildren; ++c) family.Add({{"room", "room-" + std::to_string(c)}}).Increment(c);
    }
  }
  prometheus::TextSerializer serializer;
  size_t bytes = 0;
  for (auto _ : state) {
    // Collect() takes a snapshot of the families and Serialize() formats it. Both are timed, since
    // Exposition() goes from registry to text in one call.
    std::string text = serializer.Serialize(registry.Collect());
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PrometheusCpp_Exposition)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return signaling::bench::RunBenchmarks(
      argc, argv,
      "Compare each BM_Ours_* line with the BM_PrometheusCpp_* line of the same operation: "
      "metrics/ moves onto prometheus-cpp only where it is not slower on the hot path.");
}
