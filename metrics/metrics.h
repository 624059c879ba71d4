#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/error.h"

namespace signaling::metrics {

enum class MetricType { kCounter, kGauge, kHistogram };
std::string_view TypeName(MetricType type);  // "counter", "gauge", "histogram"

// Opts names a family: namespace, subsystem and name are joined by "_"
// (empty parts left out), e.g. {"signaling", "hub", "rooms"}.
struct Opts {
  std::string ns;
  std::string subsystem;
  std::string name;
  std::string help;
};

struct HistogramOpts {
  std::string ns;
  std::string subsystem;
  std::string name;
  std::string help;
  // Upper bounds, strictly increasing; +Inf is added implicitly. Empty:
  // DefaultBuckets().
  std::vector<double> buckets;
};

std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);

// DefaultBuckets: .005 .01 .025 .05 .1 .25 .5 1 2.5 5 10.
std::vector<double> DefaultBuckets();
// ExponentialBuckets returns count bounds starting at start, each factor
// times the previous one.
std::vector<double> ExponentialBuckets(double start, double factor, int count);
// ExponentialBucketsRange returns count bounds growing by a constant factor
// from min to max inclusive. Requires 0 < min <= max and count >= 1.
std::vector<double> ExponentialBucketsRange(double min, double max, int count);

// FormatFloat formats a sample value like the Prometheus text format:
// shortest round-trip form, exponent notation below 1e-4 and from 1e6 on
// ("1e+06", "1.5e-05"), "+Inf", "-Inf", "NaN".
std::string FormatFloat(double value);

// Desc describes one family.
struct Desc {
  std::string name;
  std::string help;
  MetricType type = MetricType::kCounter;
  std::vector<std::string> labelNames;
  // Set when the options were invalid; reported by Registry::Register.
  std::string error;
};

// Collector is something the registry can expose: one or more families.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual std::vector<Desc> Describe() const = 0;
  // WriteText appends the families in the text exposition format. A family
  // without samples writes nothing.
  virtual void WriteText(std::string& out) const = 0;
};

namespace detail {

// A double updated with atomic compare-and-swap on its bits.
class AtomicDouble {
 public:
  void Store(double v) { bits_.store(std::bit_cast<uint64_t>(v), std::memory_order_relaxed); }
  double Load() const { return std::bit_cast<double>(bits_.load(std::memory_order_relaxed)); }
  void Add(double delta) {
    uint64_t old = bits_.load(std::memory_order_relaxed);
    while (!bits_.compare_exchange_weak(old, std::bit_cast<uint64_t>(std::bit_cast<double>(old) + delta),
                                        std::memory_order_relaxed)) {
    }
  }

 private:
  std::atomic<uint64_t> bits_{std::bit_cast<uint64_t>(0.0)};
};

}  // namespace detail

// Counter only goes up. Updates are lock-free.
class Counter {
 public:
  void Inc() { value_.Add(1); }
  // Add ignores negative (and NaN) values: a counter never decreases.
  void Add(double delta) {
    if (delta > 0) value_.Add(delta);
  }
  double Value() const { return value_.Load(); }

 private:
  detail::AtomicDouble value_;
};

// Gauge goes up and down. Updates are lock-free.
class Gauge {
 public:
  void Set(double value) { value_.Store(value); }
  void Inc() { value_.Add(1); }
  void Dec() { value_.Add(-1); }
  void Add(double delta) { value_.Add(delta); }
  void Sub(double delta) { value_.Add(-delta); }
  double Value() const { return value_.Load(); }

 private:
  detail::AtomicDouble value_;
};

// Histogram counts observations in buckets. Updates are lock-free.
class Histogram {
 public:
  explicit Histogram(std::shared_ptr<const std::vector<double>> bounds);

  void Observe(double value);

  const std::vector<double>& Bounds() const { return *bounds_; }
  // Cumulative counts per bound, the last one for +Inf (== Count()).
  std::vector<uint64_t> CumulativeCounts() const;
  uint64_t Count() const;
  double Sum() const { return sum_.Load(); }

 private:
  std::shared_ptr<const std::vector<double>> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // bounds + 1 (+Inf)
  detail::AtomicDouble sum_;
};

// Family is the common part of the collectors of one family.
class Family : public Collector {
 public:
  const std::string& Name() const { return desc_.name; }
  std::vector<Desc> Describe() const override { return {desc_}; }

 protected:
  Family(std::string name, std::string help, MetricType type, std::vector<std::string> labelNames);
  // "# HELP ...\n# TYPE ...\n".
  void writeHeader(std::string& out) const;
  // The label text of a child without the closing brace: {a="x",b="y"
  // (labels sorted by name, values escaped); empty without labels.
  std::string labelText(std::span<const std::string> values) const;

  Desc desc_;
  std::vector<size_t> sortedLabels_;  // label indices sorted by name
};

// Unlabeled families: a family that is also its only metric.
class CounterMetric : public Family, public Counter {
 public:
  explicit CounterMetric(const Opts& opts);
  void WriteText(std::string& out) const override;
};

class GaugeMetric : public Family, public Gauge {
 public:
  explicit GaugeMetric(const Opts& opts);
  void WriteText(std::string& out) const override;
};

class HistogramMetric : public Family, public Histogram {
 public:
  explicit HistogramMetric(const HistogramOpts& opts);
  void WriteText(std::string& out) const override;
};

// MetricVec is a family with labels. Children are created on first use with
// concrete label values; the child returned stays valid (and its updates
// are lock-free) even after it is deleted from the family, but a deleted
// child is no longer exposed. Resolve a child once and keep it where the
// label values do not change. Safe for concurrent use.
template <typename Cell>
class MetricVec : public Family {
 public:
  // WithLabelValues returns the child for the values, given in the order of
  // the label names. A wrong number of values is a programming error and
  // throws std::invalid_argument. Bytes that are no valid UTF-8 are replaced.
  std::shared_ptr<Cell> WithLabelValues(std::span<const std::string_view> values);
  std::shared_ptr<Cell> WithLabelValues(std::initializer_list<std::string_view> values) {
    return WithLabelValues(std::span<const std::string_view>(values.begin(), values.size()));
  }
  template <typename... S>
    requires(sizeof...(S) > 0 && (std::convertible_to<const S&, std::string_view> && ...))
  std::shared_ptr<Cell> WithLabelValues(const S&... values) {
    const std::string_view list[] = {std::string_view(values)...};
    return WithLabelValues(std::span<const std::string_view>(list));
  }
  // GetMetricWithLabelValues is WithLabelValues returning an error instead.
  Result<std::shared_ptr<Cell>> GetMetricWithLabelValues(std::span<const std::string_view> values);

  // DeleteLabelValues removes the child; false when there was none.
  bool DeleteLabelValues(std::span<const std::string_view> values);
  bool DeleteLabelValues(std::initializer_list<std::string_view> values) {
    return DeleteLabelValues(std::span<const std::string_view>(values.begin(), values.size()));
  }
  template <typename... S>
    requires(sizeof...(S) > 0 && (std::convertible_to<const S&, std::string_view> && ...))
  bool DeleteLabelValues(const S&... values) {
    const std::string_view list[] = {std::string_view(values)...};
    return DeleteLabelValues(std::span<const std::string_view>(list));
  }
  // DeletePartialMatch removes all children whose label name has the value;
  // returns how many were removed.
  int DeletePartialMatch(std::string_view labelName, std::string_view value);
  // Reset removes all children.
  void Reset();
  // Number of children.
  size_t Size() const;

  void WriteText(std::string& out) const override;

 protected:
  using Family::Family;
  virtual std::shared_ptr<Cell> newCell() const = 0;
  virtual void writeCell(std::string& out, const std::string& labels, const Cell& cell) const = 0;

 private:
  struct Child {
    std::string labels;  // label text as exposed
    std::shared_ptr<Cell> cell;
  };
  // Compares stored label values with looked-up ones without copying.
  struct ValuesLess {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                          [](std::string_view x, std::string_view y) { return x < y; });
    }
  };
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, Child, ValuesLess> children_;
};

class CounterVec : public MetricVec<Counter> {
 public:
  CounterVec(const Opts& opts, std::vector<std::string> labelNames);

 protected:
  std::shared_ptr<Counter> newCell() const override { return std::make_shared<Counter>(); }
  void writeCell(std::string& out, const std::string& labels, const Counter& cell) const override;
};

class GaugeVec : public MetricVec<Gauge> {
 public:
  GaugeVec(const Opts& opts, std::vector<std::string> labelNames);

 protected:
  std::shared_ptr<Gauge> newCell() const override { return std::make_shared<Gauge>(); }
  void writeCell(std::string& out, const std::string& labels, const Gauge& cell) const override;
};

class HistogramVec : public MetricVec<Histogram> {
 public:
  HistogramVec(const HistogramOpts& opts, std::vector<std::string> labelNames);

 protected:
  std::shared_ptr<Histogram> newCell() const override { return std::make_shared<Histogram>(bounds_); }
  void writeCell(std::string& out, const std::string& labels, const Histogram& cell) const override;

 private:
  std::shared_ptr<const std::vector<double>> bounds_;
};

inline std::shared_ptr<CounterMetric> NewCounter(const Opts& opts) { return std::make_shared<CounterMetric>(opts); }
inline std::shared_ptr<GaugeMetric> NewGauge(const Opts& opts) { return std::make_shared<GaugeMetric>(opts); }
inline std::shared_ptr<HistogramMetric> NewHistogram(const HistogramOpts& opts) {
  return std::make_shared<HistogramMetric>(opts);
}
inline std::shared_ptr<CounterVec> NewCounterVec(const Opts& opts, std::vector<std::string> labelNames) {
  return std::make_shared<CounterVec>(opts, std::move(labelNames));
}
inline std::shared_ptr<GaugeVec> NewGaugeVec(const Opts& opts, std::vector<std::string> labelNames) {
  return std::make_shared<GaugeVec>(opts, std::move(labelNames));
}
inline std::shared_ptr<HistogramVec> NewHistogramVec(const HistogramOpts& opts, std::vector<std::string> labelNames) {
  return std::make_shared<HistogramVec>(opts, std::move(labelNames));
}

extern template class MetricVec<Counter>;
extern template class MetricVec<Gauge>;
extern template class MetricVec<Histogram>;

}  // namespace signaling::metrics
