/*
 * Exercises the metric types from the bottom up: number formatting and bucket helpers, then bare
 * counters, gauges and histograms, then the text a family writes, and last how labeled families
 * create, share and delete children. The exposition tests compare complete output strings, so
 * header lines, label order, escaping and line ends are pinned together. Values are set through a
 * metric or a child pointer and read back from that object, by a new lookup, or from WriteText. No
 * registry takes part, so each test owns the families it builds.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

namespace signaling::metrics {
namespace {

TEST(FormatFloatTest, MatchesPrometheusText) {
  struct Case {
    double value;
    std::string_view text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The rows sit on both sides of the two switches to exponent form: 0.0001 and 100000 stay plain,
  // 0.00001 and 1e6 do not. The sum 0.1 + 0.2 needs all 17 digits to round-trip, so formatting
  // with a fixed lower precision would fail there.
  const Case cases[] = {
      {0, "0"},           {1, "1"},
      {-1, "-1"},         {0.01, "0.01"},
      {2.5, "2.5"},       {100000, "100000"},
      {1e6, "1e+06"},     {1234567, "1.234567e+06"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"}, {1.7e9, "1.7e+09"},
      {0.1 + 0.2, "0.30000000000000004"},
      {inf, "+Inf"},      {-inf, "-Inf"},
      {std::nan(""), "NaN"},
  };
  // Comparing text rather than numbers is what allows a NaN row, as NaN never equals itself.
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.value), c.text) << c.value;
}

TEST(BucketsTest, ExponentialBucketsRange) {
  auto b = ExponentialBucketsRange(0.01, 30, 30);
  ASSERT_EQ(b.size(), 30u);
  EXPECT_DOUBLE_EQ(b.front(), 0.01);
  EXPECT_DOUBLE_EQ(b.back(), 30);
  // Thirty bounds have 29 steps between them, so the factor is (30 / 0.01)^(1/29), about 1.318.
  // The first ratio serves as reference for the others.
  double factor = b[1] / b[0];
  for (size_t i = 1; i < b.size(); ++i) {
    EXPECT_NEAR(b[i] / b[i - 1], factor, 1e-9) << i;
  }
  // Four bounds make three steps, and the cube root of 1000 gives the factor 10.
  auto decades = ExponentialBucketsRange(1, 1000, 4);
  ASSERT_EQ(decades.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(decades[i], std::pow(10, i), 1e-9);
  // With one bound there is no step from which to derive a factor, so min alone is expected,
  // compared exactly.
  EXPECT_EQ(ExponentialBucketsRange(5, 5, 1), (std::vector<double>{5}));
  EXPECT_THROW(ExponentialBucketsRange(0, 10, 3), std::invalid_argument);
  EXPECT_THROW(ExponentialBucketsRange(1, 10, 0), std::invalid_argument);
  EXPECT_EQ(ExponentialBuckets(1, 2, 4), (std::vector<double>{1, 2, 4, 8}));
}

TEST(MetricTest, CounterAndGauge) {
  Counter c;
  c.Inc();
  c.Add(2.5);
  c.Add(-10);  // ignored: counters never go down
  // 1 + 2.5, with the negative delta dropped.
  EXPECT_DOUBLE_EQ(c.Value(), 3.5);

  Gauge g;
  g.Set(10);
  g.Inc();
  g.Dec();
  g.Dec();
  g.Add(0.5);
  g.Sub(2);
  // 10 + 1 - 1 - 1 + 0.5 - 2 = 7.5.
  EXPECT_DOUBLE_EQ(g.Value(), 7.5);
}

// Each thread pairs an Inc on a freshly looked-up child with a Dec on the child held since the
// start. The sum returns to 0 only if both reach the same cell and no compare-and-swap loses an
// update. The steps 0.5 and 1 are exact in binary, so rounding cannot blur the result.
TEST(MetricTest, ConcurrentUpdatesAreNotLost) {
  auto vec = NewGaugeVec({"signaling", "test", "gauge", "help"}, {"kind"});
  auto child = vec->WithLabelValues("a");
  Counter counter;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        counter.Add(0.5);
        vec->WithLabelValues("a")->Inc();
        child->Dec();
      }
    });
  }
  // The updates use relaxed memory order, so it is the join that guarantees the reads below see
  // them all.
  for (auto& t : threads) t.join();
  // 4 threads x 10000 rounds x 0.5.
  EXPECT_DOUBLE_EQ(counter.Value(), 20000);
  EXPECT_DOUBLE_EQ(child->Value(), 0);
}

TEST(MetricTest, HistogramBucketsIncludeTheirBound) {
  auto h = NewHistogram({"", "", "latency", "help", {1, 2, 5}});
  // A value equal to a bound belongs to that bound's bucket: 0.5 and 1.0 count for 1, then 1.5 and
  // 2.0 raise the total to 4 for 2. Nothing lies between 2 and 5, so that count stays 4, and 6.0
  // appears only under +Inf.
  for (double v : {0.5, 1.0, 1.5, 2.0, 6.0}) h->Observe(v);
  EXPECT_EQ(h->CumulativeCounts(), (std::vector<uint64_t>{2, 4, 4, 5}));
  EXPECT_EQ(h->Count(), 5u);
  EXPECT_DOUBLE_EQ(h->Sum(), 11);
}

TEST(ExpositionTest, UnlabeledFamilies) {
  auto c = NewCounter({"signaling", "hub", "sessions_resume_failed_total", "The total number of failed session resume requests"});
  c->Inc();
  std::string out;
  c->WriteText(out);
  EXPECT_EQ(out,
            "# HELP signaling_hub_sessions_resume_failed_total The total number of failed session resume requests\n"
            "# TYPE signaling_hub_sessions_resume_failed_total counter\n"
            "signaling_hub_sessions_resume_failed_total 1\n");

  // Help text has the backslash and the line break escaped but keeps its quotes, unlike label
  // values, where quotes are escaped too.
  auto g = NewGauge({"signaling", "proxy", "load", "Help with \\ and\nnew line \"quoted\""});
  g->Set(0.25);
  // WriteText appends, so the counter's text has to go first.
  out.clear();
  g->WriteText(out);
  EXPECT_EQ(out,
            "# HELP signaling_proxy_load Help with \\\\ and\\nnew line \"quoted\"\n"
            "# TYPE signaling_proxy_load gauge\n"
            "signaling_proxy_load 0.25\n");
}

TEST(ExpositionTest, LabelsSortedAndEscaped) {
  auto vec = NewGaugeVec({"signaling", "room", "sessions", "The current number of sessions in a room"},
                         {"backend", "room", "clienttype"});
  // Values follow the declared order backend, room, clienttype, while the output sorts by label
  // name and puts clienttype before room. This child is created first but written second, because
  // children live in a map ordered by their values.
  vec->WithLabelValues("https://b/", "room\"1\"\\x\ny", "client")->Set(2);
  vec->WithLabelValues({"https://a/", "r", "internal"})->Inc();
  std::string out;
  vec->WriteText(out);
  EXPECT_EQ(out,
            "# HELP signaling_room_sessions The current number of sessions in a room\n"
            "# TYPE signaling_room_sessions gauge\n"
            "signaling_room_sessions{backend=\"https://a/\",clienttype=\"internal\",room=\"r\"} 1\n"
            "signaling_room_sessions{backend=\"https://b/\",clienttype=\"client\",room=\"room\\\"1\\\"\\\\x\\ny\"} 2\n");
}

TEST(ExpositionTest, HistogramFamily) {
  auto vec = NewHistogramVec({"signaling", "mcu", "media_rtt", "rtt", {1, 10, 100}}, {"media"});
  auto audio = vec->WithLabelValues("audio");
  // 5 first counts at le="10" and, as buckets are cumulative, again at 100 and +Inf. 500 exceeds
  // the last bound and shows up only in +Inf, the sum and the count.
  audio->Observe(5);
  audio->Observe(500);
  auto plain = NewHistogram({"", "", "plain", "p", {0.5}});
  plain->Observe(0.25);
  std::string out;
  vec->WriteText(out);
  plain->WriteText(out);
  EXPECT_EQ(out,
            "# HELP signaling_mcu_media_rtt rtt\n"
            "# TYPE signaling_mcu_media_rtt histogram\n"
            "signaling_mcu_media_rtt_bucket{media=\"audio\",le=\"1\"} 0\n"
            "signaling_mcu_media_rtt_bucket{media=\"audio\",le=\"10\"} 1\n"
            "signaling_mcu_media_rtt_bucket{media=\"audio\",le=\"100\"} 1\n"
            "signaling_mcu_media_rtt_bucket{media=\"audio\",le=\"+Inf\"} 2\n"
            "signaling_mcu_media_rtt_sum{media=\"audio\"} 505\n"
            "signaling_mcu_media_rtt_count{media=\"audio\"} 2\n"
            "# HELP plain p\n"
            "# TYPE plain histogram\n"
            "plain_bucket{le=\"0.5\"} 1\n"
            "plain_bucket{le=\"+Inf\"} 1\n"
            "plain_sum 0.25\n"
            "plain_count 1\n");
}

// googletest constructs a new fixture for each test, so no children carry over from one test to
// the next.
class VecTest : public ::testing::Test {
 protected:
  std::shared_ptr<CounterVec> vec_ =
      NewCounterVec({"signaling", "test", "requests_total", "help"}, {"backend", "error"});

  std::string text() const {
    std::string out;
    vec_->WriteText(out);
    return out;
  }
};

TEST_F(VecTest, ChildResolvedOnceIsShared) {
  auto a = vec_->WithLabelValues("b1", "timeout");
  // Other argument types with equal text must find the same child, not create a second one.
  auto again = vec_->WithLabelValues(std::string("b1"), std::string_view("timeout"));
  EXPECT_EQ(a, again);
  a->Inc();
  again->Inc();
  EXPECT_DOUBLE_EQ(vec_->WithLabelValues("b1", "timeout")->Value(), 2);
  EXPECT_EQ(vec_->Size(), 1u);
}

TEST_F(VecTest, EmptyFamilyWritesNothing) {
  EXPECT_EQ(text(), "");
  // Creating the child is enough to get the family written, even with its value still 0.
  vec_->WithLabelValues("b1", "x");
  EXPECT_NE(text(), "");
  vec_->Reset();
  EXPECT_EQ(text(), "");
}

TEST_F(VecTest, DeleteRemovesOnlyThatChild) {
  auto kept = vec_->WithLabelValues("b1", "timeout");
  // The test's own pointer keeps the cell alive once the family has dropped it.
  auto deleted = vec_->WithLabelValues("b2", "timeout");
  deleted->Inc();
  EXPECT_TRUE(vec_->DeleteLabelValues("b2", "timeout"));
  EXPECT_FALSE(vec_->DeleteLabelValues("b2", "timeout"));
  EXPECT_FALSE(vec_->DeleteLabelValues({"b1"}));  // wrong number of values
  deleted->Inc();  // still safe to use, just no longer exposed
  std::string out = text();
  EXPECT_NE(out.find("backend=\"b1\""), std::string::npos);
  EXPECT_EQ(out.find("backend=\"b2\""), std::string::npos);
  // A new child for the deleted values starts from zero.
  EXPECT_DOUBLE_EQ(vec_->WithLabelValues("b2", "timeout")->Value(), 0);
}

TEST_F(VecTest, DeletePartialMatch) {
  vec_->WithLabelValues("b1", "timeout");
  vec_->WithLabelValues("b1", "canceled");
  vec_->WithLabelValues("b2", "timeout");
  // Only the named label is compared, so both b1 children go whatever their error value. An
  // unknown label name matches nothing and gives 0 instead of an error.
  EXPECT_EQ(vec_->DeletePartialMatch("backend", "b1"), 2);
  EXPECT_EQ(vec_->DeletePartialMatch("unknown", "b1"), 0);
  EXPECT_EQ(vec_->Size(), 1u);
}

TEST_F(VecTest, WrongLabelCountAndInvalidUtf8) {
  EXPECT_THROW(vec_->WithLabelValues("only-one"), std::invalid_argument);
  // The same mistake comes back as an error value here, where WithLabelValues throws.
  auto bad = vec_->GetMetricWithLabelValues(std::vector<std::string_view>{"a", "b", "c"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "inconsistent label cardinality for signaling_test_requests_total: expected 2 label values but got 3");

  // \xff can never occur in UTF-8, and the final \xc3 starts a two-byte sequence that is cut
  // short. Each becomes U+FFFD (ef bf bd), while the complete pair c3 a9 is kept. Looking up the
  // already replaced text yields the same child, so the replacement happens before the key is
  // formed.
  auto child = vec_->WithLabelValues("b\xff", "\xc3\xa9t\xc3");
  EXPECT_EQ(child, vec_->WithLabelValues("b\xef\xbf\xbd", "\xc3\xa9t\xef\xbf\xbd"));
  EXPECT_NE(text().find("backend=\"b\xef\xbf\xbd\",error=\"\xc3\xa9t\xef\xbf\xbd\""), std::string::npos);
}

}  // namespace
}  // namespace signaling::metrics
