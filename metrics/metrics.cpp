/*
 * Keeps counters, gauges and histograms, alone or as sets of children keyed by label values, and
 * renders them in the Prometheus text format. Constructors record the first invalid name, label or
 * bucket list in desc_.error instead of throwing. For labelled metrics, a lookup finds or creates
 * a child under the mutex and returns a shared cell, which callers then update without that lock.
 * WriteText emits the HELP and TYPE header and then the samples, with labels rendered once, when
 * the child is created.
 */
#include "metrics/metrics.h"

#include <charconv>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace signaling::metrics {

namespace {

bool validMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // Digits are allowed anywhere but first, and colons are allowed here though not in label
    // names.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool validLabelName(std::string_view name) {
  // Names starting with two underscores are reserved for internal use by Prometheus.
  if (name.empty() || name.starts_with("__")) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Length of the valid UTF-8 sequence at text[i], 0 when invalid.
size_t utf8SequenceLength(std::string_view text, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = b(i);
  // The lead byte decides the length and supplies the top bits; each continuation byte adds six
  // more. For C3 A9, 0x03 shifted left by 6 plus 0x29 gives 0xE9, with length 2.
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if ((c & 0xe0) == 0xc0) {
    n = 2;
    cp = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3;
    cp = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop below, which reads n - 1 bytes past i without checking the end.
  if (i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  // Smallest code point that needs n bytes, indexed by n. It rejects overlong forms: C0 80 decodes
  // to 0, below the 0x80 required for two bytes. Surrogates and values above 0x10ffff fail too.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

bool validUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t n = utf8SequenceLength(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string sanitizeUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t n = utf8SequenceLength(text, i);
    if (n == 0) {
      // This is U+FFFD in UTF-8. Only one input byte is skipped, so a valid sequence right after a
      // bad byte survives, and a truncated E2 82 becomes two replacement characters.
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Line feeds must be escaped because they end a line in the output. Quotes are escaped only in
// label values, which are themselves quoted; help text keeps them as they are.
void appendEscaped(std::string& out, std::string_view text, bool quotes) {
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        if (quotes) {
          out += "\\\"";
        } else {
          out += c;
        }
        break;
      default:
        out += c;
    }
  }
}

// Appends one sample line: name + suffix + labels (+ le) + value.
void appendSample(std::string& out, const std::string& name, std::string_view suffix, const std::string& labels,
                  std::string_view le, std::string_view value) {
  out += name;
  out += suffix;
  // labels arrives from labelText with its opening brace but no closing one, so that le can still
  // be added. Labels {code="200" with le 0.5 become {code="200",le="0.5"}; with both empty, no
  // braces are written.
  if (!labels.empty() || !le.empty()) {
    if (labels.empty()) {
      out += '{';
    } else {
      out += labels;
      if (!le.empty()) out += ',';
    }
    if (!le.empty()) {
      out += "le=\"";
      out += le;
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  out += value;
  out += '\n';
}

void appendHistogram(std::string& out, const std::string& name, const std::string& labels, const Histogram& h) {
  const auto& bounds = h.Bounds();
  // The bucket lines and _count all use this one snapshot, so the +Inf bucket equals _count even
  // while other threads keep observing.
  auto counts = h.CumulativeCounts();
  for (size_t i = 0; i < bounds.size(); ++i) {
    appendSample(out, name, "_bucket", labels, FormatFloat(bounds[i]), std::to_string(counts[i]));
  }
  appendSample(out, name, "_bucket", labels, "+Inf", std::to_string(counts.back()));
  appendSample(out, name, "_sum", labels, {}, FormatFloat(h.Sum()));
  appendSample(out, name, "_count", labels, {}, std::to_string(counts.back()));
}

// Checks the bounds and drops a trailing +Inf; returns an error text.
std::string prepareBuckets(std::vector<double>& bounds) {
  if (bounds.empty()) bounds = DefaultBuckets();
  // The +Inf bucket is implicit: the histogram has an extra slot for it and appendHistogram writes
  // its line, so keeping the bound would print it twice.
  if (!bounds.empty() && std::isinf(bounds.back()) && bounds.back() > 0) bounds.pop_back();
  for (size_t i = 1; i < bounds.size(); ++i) {
    // Written as a negated less-than so that NaN on either side fails as well as equal or falling
    // bounds.
    if (!(bounds[i - 1] < bounds[i])) {
      return "histogram buckets must be in increasing order: " + FormatFloat(bounds[i - 1]) +
             " >= " + FormatFloat(bounds[i]);
    }
  }
  // Reached with a NaN only when it is the sole bound, since the loop above compares nothing then.
  for (double b : bounds) {
    if (std::isnan(b)) return "histogram bucket bound is NaN";
  }
  return {};
}

}  // namespace

std::string_view TypeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kHistogram:
      return "histogram";
  }
  // Reached only if type holds a value outside the enumerators.
  return "untyped";
}

// Empty parts leave no stray underscore: "app", "" and "up" give "app_up". An empty name yields an
// empty result whatever the other parts are, and Family then records it as invalid.
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  if (name.empty()) return {};
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    if (part.empty()) continue;
    if (!out.empty()) out += '_';
    out += part;
  }
  return out;
}

std::vector<double> DefaultBuckets() { return {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10}; }

std::vector<double> ExponentialBuckets(double start, double factor, int count) {
  if (count < 1 || start <= 0 || factor <= 1) {
    throw std::invalid_argument("ExponentialBuckets needs count >= 1, start > 0 and factor > 1");
  }
  std::vector<double> buckets(count);
  for (int i = 0; i < count; ++i) {
    // Each bound is the previous one times factor: start 1, factor 2 and count 4 give 1, 2, 4, 8.
    buckets[i] = start;
    start *= factor;
  }
  return buckets;
}

std::vector<double> ExponentialBucketsRange(double min, double max, int count) {
  if (count < 1 || min <= 0 || max < min) {
    throw std::invalid_argument("ExponentialBucketsRange needs count >= 1 and 0 < min <= max");
  }
  // A single bound must return early, because the exponent below would divide by zero.
  if (count == 1) return {min};
  // There are count - 1 steps between count bounds. For 1 to 100 with 3 bounds, factor is the
  // square root of 100, giving 1, 10, 100.
  double factor = std::pow(max / min, 1.0 / (count - 1));
  std::vector<double> buckets(count);
  for (int i = 0; i < count; ++i) buckets[i] = min * std::pow(factor, i);
  // Rounding must not leave the last bound short of (or past) max.
  buckets.back() = max;
  return buckets;
}

// Produces the shortest text that parses back to the same double, switching notation by exponent:
// 250000 has exponent 5 and stays "250000", while 1000000 becomes "1e+06" and 0.00001 becomes
// "1e-05".
std::string FormatFloat(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, sci.ptr - buf);
  int exp = 0;
  auto e = text.find('e');
  std::string_view expText = text.substr(e + 1);
  // from_chars accepts a minus sign but not a plus, so "+05" would fail to parse and leave exp at
  // 0.
  if (!expText.empty() && expText[0] == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(text);
  // Overwrites buf, which text and expText point into; neither may be used after this.
  auto fixed = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, fixed.ptr - buf);
}

Histogram::Histogram(std::shared_ptr<const std::vector<double>> bounds)
    : bounds_(std::move(bounds)), counts_(new std::atomic<uint64_t>[bounds_->size() + 1]) {
  // There is one slot more than there are bounds; the last counts values above the highest bound.
  for (size_t i = 0; i <= bounds_->size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double value) {
  // The first bound not below the value: "le" buckets include their bound.
  size_t i = std::lower_bound(bounds_->begin(), bounds_->end(), value) - bounds_->begin();
  // Only the one matching slot is raised, and the totals are built when read. With bounds 1 and 5,
  // a value of 5 goes to slot 1 and a value of 7 to slot 2, the +Inf slot.
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.Add(value);
}

std::vector<uint64_t> Histogram::CumulativeCounts() const {
  std::vector<uint64_t> counts(bounds_->size() + 1);
  uint64_t total = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    // Turns separate slots into running totals: 2, 1, 3 becomes 2, 3, 6. The last entry is
    // therefore the number of all observations counted.
    total += counts_[i].load(std::memory_order_relaxed);
    counts[i] = total;
  }
  return counts;
}

uint64_t Histogram::Count() const { return CumulativeCounts().back(); }

Family::Family(std::string name, std::string help, MetricType type, std::vector<std::string> labelNames) {
  desc_.name = std::move(name);
  desc_.help = std::move(help);
  desc_.type = type;
  desc_.labelNames = std::move(labelNames);
  if (!validMetricName(desc_.name)) desc_.error = "\"" + desc_.name + "\" is not a valid metric name";
  // Stops at the first error, so desc_.error names the earliest problem and a bad metric name
  // hides label errors.
  for (size_t i = 0; i < desc_.labelNames.size() && desc_.error.empty(); ++i) {
    const auto& label = desc_.labelNames[i];
    if (!validLabelName(label)) {
      desc_.error = "\"" + label + "\" is not a valid label name";
    } else if (type == MetricType::kHistogram && label == "le") {
      // Histograms write their own le label on bucket lines, so a user label of that name would
      // appear twice.
      desc_.error = "\"le\" is not allowed as label name in histograms";
    } else if (std::find(desc_.labelNames.begin(), desc_.labelNames.begin() + i, label) !=
               desc_.labelNames.begin() + i) {
      desc_.error = "duplicate label name \"" + label + "\"";
    }
  }
  sortedLabels_.resize(desc_.labelNames.size());
  // Holds positions rather than names, because values arrive in declaration order. For the labels
  // method and code it becomes 1, 0, so code is printed first but still takes values[1].
  std::iota(sortedLabels_.begin(), sortedLabels_.end(), 0);
  std::sort(sortedLabels_.begin(), sortedLabels_.end(),
            [this](size_t a, size_t b) { return desc_.labelNames[a] < desc_.labelNames[b]; });
}

void Family::writeHeader(std::string& out) const {
  out += "# HELP ";
  out += desc_.name;
  out += ' ';
  appendEscaped(out, desc_.help, false);
  out += "\n# TYPE ";
  out += desc_.name;
  out += ' ';
  out += TypeName(desc_.type);
  out += '\n';
}

// Requires one value per label name. The closing brace is left to appendSample, and without labels
// the result is empty.
std::string Family::labelText(std::span<const std::string> values) const {
  std::string out;
  for (size_t i : sortedLabels_) {
    out += out.empty() ? "{" : ",";
    out += desc_.labelNames[i];
    out += "=\"";
    appendEscaped(out, values[i], true);
    out += '"';
  }
  return out;
}

CounterMetric::CounterMetric(const Opts& opts)
    : Family(BuildFQName(opts.ns, opts.subsystem, opts.name), opts.help, MetricType::kCounter, {}) {}

void CounterMetric::WriteText(std::string& out) const {
  writeHeader(out);
  appendSample(out, desc_.name, {}, {}, {}, FormatFloat(Value()));
}

GaugeMetric::GaugeMetric(const Opts& opts)
    : Family(BuildFQName(opts.ns, opts.subsystem, opts.name), opts.help, MetricType::kGauge, {}) {}

void GaugeMetric::WriteText(std::string& out) const {
  writeHeader(out);
  appendSample(out, desc_.name, {}, {}, {}, FormatFloat(Value()));
}

namespace {
std::shared_ptr<const std::vector<double>> makeBounds(std::vector<double> buckets, std::string& error) {
  // Keeps an earlier error (an invalid name) in place.
  std::string bucketError = prepareBuckets(buckets);
  // The error string is the family's desc_.error, so that base must be constructed before this is
  // called. The bounds are returned even when they are invalid.
  if (error.empty()) error = bucketError;
  return std::make_shared<const std::vector<double>>(std::move(buckets));
}
}  // namespace

HistogramMetric::HistogramMetric(const HistogramOpts& opts)
    : Family(BuildFQName(opts.ns, opts.subsystem, opts.name), opts.help, MetricType::kHistogram, {}),
      Histogram(makeBounds(opts.buckets, desc_.error)) {}

void HistogramMetric::WriteText(std::string& out) const {
  writeHeader(out);
  appendHistogram(out, desc_.name, {}, *this);
}

template <typename Cell>
Result<std::shared_ptr<Cell>> MetricVec<Cell>::GetMetricWithLabelValues(std::span<const std::string_view> values) {
  if (values.size() != desc_.labelNames.size()) {
    return Error("inconsistent label cardinality for " + desc_.name + ": expected " +
                 std::to_string(desc_.labelNames.size()) + " label values but got " + std::to_string(values.size()));
  }
  bool valid = std::all_of(values.begin(), values.end(), [](std::string_view v) { return validUtf8(v); });
  // Filled only when some value is invalid, so the usual lookup of an existing child copies no
  // strings. Values that differ only in their bad bytes can end up sharing one child.
  std::vector<std::string> sanitized;
  if (!valid) {
    for (auto v : values) sanitized.push_back(sanitizeUtf8(v));
  }
  // Lookup and insertion share one lock, so two threads asking for the same new values get the
  // same cell.
  std::lock_guard lock(mu_);
  auto it = valid ? children_.find(values) : children_.find(sanitized);
  if (it != children_.end()) return it->second.cell;
  std::vector<std::string> key = valid ? std::vector<std::string>(values.begin(), values.end()) : std::move(sanitized);
  // The label text has to be built before key is moved into the map, and cell copied before child
  // is.
  Child child{labelText(key), newCell()};
  auto cell = child.cell;
  children_.emplace(std::move(key), std::move(child));
  return cell;
}

template <typename Cell>
std::shared_ptr<Cell> MetricVec<Cell>::WithLabelValues(std::span<const std::string_view> values) {
  // For callers that treat a wrong number of values as a programming error: the same lookup, but
  // failure throws.
  auto result = GetMetricWithLabelValues(values);
  if (!result) throw std::invalid_argument(result.error().Text());
  return std::move(result).value();
}

template <typename Cell>
bool MetricVec<Cell>::DeleteLabelValues(std::span<const std::string_view> values) {
  if (values.size() != desc_.labelNames.size()) return false;
  std::lock_guard lock(mu_);
  auto it = children_.find(values);
  if (it == children_.end()) return false;
  // Callers that still hold the cell can go on updating it, but it is no longer written out. A
  // later lookup with the same values creates a new cell.
  children_.erase(it);
  return true;
}

template <typename Cell>
int MetricVec<Cell>::DeletePartialMatch(std::string_view labelName, std::string_view value) {
  auto pos = std::find(desc_.labelNames.begin(), desc_.labelNames.end(), labelName);
  if (pos == desc_.labelNames.end()) return 0;
  size_t index = pos - desc_.labelNames.begin();
  int removed = 0;
  std::lock_guard lock(mu_);
  for (auto it = children_.begin(); it != children_.end();) {
    // Keys keep values in declaration order, so the label's position in labelNames is also its
    // position in the key.
    if (it->first[index] == value) {
      // erase returns the next element, so the iterator advances here only when nothing was
      // removed.
      it = children_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

template <typename Cell>
void MetricVec<Cell>::Reset() {
  std::lock_guard lock(mu_);
  children_.clear();
}

template <typename Cell>
size_t MetricVec<Cell>::Size() const {
  std::lock_guard lock(mu_);
  return children_.size();
}

template <typename Cell>
void MetricVec<Cell>::WriteText(std::string& out) const {
  // These pointers lead into children_ and are valid only while mu_ is held, so they are used
  // entirely inside the locked block.
  std::vector<const Child*> children;
  {
    std::lock_guard lock(mu_);
    children.reserve(children_.size());
    for (const auto& [values, child] : children_) children.push_back(&child);
    // A family without children writes nothing, not even its header.
    if (children.empty()) return;
    // Sorting by rendered labels makes the output order independent of how the map orders its
    // keys.
    std::sort(children.begin(), children.end(), [](const Child* a, const Child* b) { return a->labels < b->labels; });
    writeHeader(out);
    // Updates of children take no lock, so formatting under it delays only
    // the creation and deletion of children.
    for (const Child* child : children) writeCell(out, child->labels, *child->cell);
  }
}

// The member templates are defined in this source file, so other files can link only against the
// cell types instantiated here.
template class MetricVec<Counter>;
template class MetricVec<Gauge>;
template class MetricVec<Histogram>;

CounterVec::CounterVec(const Opts& opts, std::vector<std::string> labelNames)
    : MetricVec(BuildFQName(opts.ns, opts.subsystem, opts.name), opts.help, MetricType::kCounter,
                std::move(labelNames)) {}

void CounterVec::writeCell(std::string& out, const std::string& labels, const Counter& cell) const {
  appendSample(out, desc_.name, {}, labels, {}, FormatFloat(cell.Value()));
}

GaugeVec::GaugeVec(const Opts& opts, std::vector<std::string> labelNames)
    : MetricVec(BuildFQName(opts.ns, opts.subsystem, opts.name), opts.help, MetricType::kGauge,
                std::move(labelNames)) {}

void GaugeVec::writeCell(std::string& out, const std::string& labels, const Gauge& cell) const {
  appendSample(out, desc_.name, {}, labels, {}, FormatFloat(cell.Value()));
}

HistogramVec::HistogramVec(const HistogramOpts& opts, std::vector<std::string> labelNames)
    : MetricVec(BuildFQName(opts.ns, opts.subsystem, opts.name), opts.help, MetricType::kHistogram,
                std::move(labelNames)) {
  // Runs after the base constructor, which has already checked the names, so a bucket error is
  // recorded only if those were valid.
  bounds_ = makeBounds(opts.buckets, desc_.error);
}

void HistogramVec::writeCell(std::string& out, const std::string& labels, const Histogram& cell) const {
  appendHistogram(out, desc_.name, labels, cell);
}

}  // namespace signaling::metrics
