/*
 * Checks which registrations a Registry accepts, how it tells duplicates from real conflicts, and
 * what text it then produces. Most tests use a local Registry, while the process family and
 * promtool tests go through the process-wide one. Statuses are inspected by kind, because
 * RegisterAll skips duplicates but ends the process on any other failure. The last test hands a
 * full exposition to promtool where that is installed.
 */
#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace signaling::metrics {
namespace {

// Moves on by one character after a hit, so overlapping matches count: "aa" occurs twice in "aaa".
size_t countOf(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

TEST(RegistryTest, RegisteringTwiceIsDuplicateAndNotExposedTwice) {
  Registry registry;
  auto limit = NewGaugeVec({"signaling", "backend", "session_limit", "The session limit of a backend"}, {"backend"});
  ASSERT_TRUE(registry.Register(limit));
  limit->WithLabelValues("b1")->Set(10);

  auto again = registry.Register(limit);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kErrDuplicate));
  EXPECT_EQ(again.error().Text(), "duplicate metrics collector registration attempted");

  // An equal family from another object is also "already registered" and
  // names the registered collector.
  auto twin = NewGaugeVec({"signaling", "backend", "session_limit", "The session limit of a backend"}, {"backend"});
  // Has the same descriptors but is another object and has no children, so the registry must
  // compare descriptions and not pointers.
  auto twinStatus = registry.Register(twin);
  ASSERT_FALSE(twinStatus);
  EXPECT_TRUE(twinStatus.error().Is(kErrDuplicate));
  const auto* detail = AsErrorType<AlreadyRegisteredError>(twinStatus.error());
  ASSERT_NE(detail, nullptr);
  // The detail leads to the collector that is already in place, which lets a caller go on with
  // that one.
  EXPECT_EQ(detail->existing, limit);

  // Any failure other than a duplicate would end the test process here.
  RegisterAll(registry, {limit, twin});  // skipped silently
  std::string text = registry.Exposition();
  EXPECT_EQ(countOf(text, "# TYPE signaling_backend_session_limit gauge"), 1u);
  // Shows that the sample comes from the first object and is written once.
  EXPECT_EQ(countOf(text, "signaling_backend_session_limit{backend=\"b1\"} 10\n"), 1u);
}

TEST(RegistryTest, OtherFailuresAreNotDuplicates) {
  Registry registry;
  ASSERT_TRUE(registry.Register(NewCounterVec({"signaling", "x", "total", "help"}, {"a"})));
  struct Case {
    std::string_view what;
    std::shared_ptr<Collector> collector;
  };
  // The first three rows clash with the registered signaling_x_total in labels, help or type. The
  // remaining ones, apart from the null pointer, carry an invalid description of their own. "le"
  // is refused for histograms because their bucket lines use that label for the bound.
  const Case cases[] = {
      {"other labels", NewCounterVec({"signaling", "x", "total", "help"}, {"b"})},
      {"other help", NewCounterVec({"signaling", "x", "total", "other help"}, {"a"})},
      {"other type", NewGaugeVec({"signaling", "x", "total", "help"}, {"a"})},
      {"bad name", NewCounter({"signaling", "x", "bad-name", "help"})},
      {"empty name", NewCounter({"", "", "", "help"})},
      {"bad label", NewCounterVec({"", "", "ok", "help"}, {"1abc"})},
      {"reserved label", NewCounterVec({"", "", "ok", "help"}, {"__name"})},
      {"repeated label", NewCounterVec({"", "", "ok", "help"}, {"a", "a"})},
      {"le in histogram", NewHistogramVec({"", "", "h", "help", {}}, {"le"})},
      {"unsorted buckets", NewHistogram({"", "", "h", "help", {1, 3, 2}})},
      {"missing", nullptr},
  };
  for (const auto& c : cases) {
    // A refused collector is not stored, so rows that reuse the names "ok" and "h" do not affect
    // each other.
    auto status = registry.Register(c.collector);
    ASSERT_FALSE(status) << c.what;
    // A conflict reported as a duplicate would be skipped silently by RegisterAll.
    EXPECT_FALSE(status.error().Is(kErrDuplicate)) << c.what << ": " << status.error().Text();
  }
  // The same label names in another order describe the same family.
  Registry other;
  ASSERT_TRUE(other.Register(NewCounterVec({"", "", "pair", "help"}, {"a", "b"})));
  EXPECT_TRUE(other.Register(NewCounterVec({"", "", "pair", "help"}, {"b", "a"})).error().Is(kErrDuplicate));
}

TEST(RegistryTest, UnregisterRemovesFamily) {
  Registry registry;
  auto common = NewGauge({"signaling", "mcu", "publishers_now", "help"});
  auto janus = NewCounter({"signaling", "mcu", "media_rtt_total", "help"});
  RegisterAll(registry, {common, janus});
  EXPECT_TRUE(registry.IsRegistered("signaling_mcu_media_rtt_total"));
  // Only one of the two is removed, and common stays registered.
  UnregisterAll(registry, {janus});
  EXPECT_FALSE(registry.IsRegistered("signaling_mcu_media_rtt_total"));
  // A second removal finds no entry and says so.
  EXPECT_FALSE(registry.Unregister(janus));
  EXPECT_EQ(registry.Exposition().find("media_rtt"), std::string::npos);
  // It can be registered again afterwards.
  EXPECT_TRUE(registry.Register(janus));
}

TEST(RegistryTest, ExpositionIsOrderedByName) {
  Registry registry;
  // Registered in reverse order, so insertion order alone would fail the check.
  RegisterAll(registry, {NewGauge({"", "", "zeta", "z"}), NewGauge({"", "", "alpha", "a"})});
  std::string text = registry.Exposition();
  EXPECT_LT(text.find("alpha"), text.find("zeta"));
}

TEST(RegistryDeathTest, RegisterAllExitsOnRealFailure) {
  Registry registry;
  ASSERT_TRUE(registry.Register(NewGauge({"", "", "name", "help"})));
  // A counter meets a gauge of the same name, which is a conflict and no duplicate. EXPECT_EXIT
  // runs the statement in a child process, so _Exit does not end the test run, and matches the
  // message against the child's stderr.
  EXPECT_EXIT(RegisterAll(registry, {NewCounter({"", "", "name", "help"})}), ::testing::ExitedWithCode(1),
              "Could not register metrics collector");
}

TEST(RegistryTest, DefaultRegistryHasProcessFamilies) {
  std::string text = DefaultRegistry().Exposition();
  for (std::string_view name : {"process_resident_memory_bytes", "process_open_fds", "process_start_time_seconds",
                                "process_cpu_seconds_total", "process_max_fds", "process_virtual_memory_bytes"}) {
    // The leading line break and the trailing blank match only the sample line, as the HELP and
    // TYPE lines have "# " and a keyword before the name.
    EXPECT_NE(text.find("\n" + std::string(name) + " "), std::string::npos) << name;
  }
  EXPECT_NE(text.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos);
  // Every process collector describes the same families, so a second object counts as a duplicate.
  EXPECT_TRUE(DefaultRegistry().Register(NewProcessCollector()).error().Is(kErrDuplicate));
}

TEST(PromtoolTest, ExpositionPassesCheck) {
  const char* promtool = "/usr/bin/promtool";
  // Skips instead of failing on machines without the tool.
  if (!std::filesystem::exists(promtool)) GTEST_SKIP() << "promtool is not installed";

  auto rooms = NewGaugeVec({"signaling", "hub", "rooms", "The current number of rooms per backend"}, {"backend"});
  auto errors = NewCounterVec({"signaling", "backend", "client_requests_errors_total",
                               "The total number of backend client requests that had an error"},
                              {"backend", "error"});
  auto duration = NewHistogramVec({"signaling", "backend", "client_requests_duration",
                                   "The duration of backend client requests in seconds",
                                   ExponentialBucketsRange(0.01, 30, 30)},
                                  {"backend"});
  auto rtt = NewHistogram({"signaling", "client", "rtt", "The roundtrip time of WebSocket ping messages in milliseconds",
                           ExponentialBucketsRange(1, 30000, 50)});
  auto failed = NewCounter({"signaling", "hub", "sessions_resume_failed_total",
                            "The total number of failed session resume requests"});
  auto load = NewGauge({"signaling", "proxy", "load", "The current load of the signaling proxy"});
  rooms->WithLabelValues("https://cloud.example.com/")->Inc();
  // Quotes and a backslash in the value make promtool check the label escaping.
  rooms->WithLabelValues("https://other.example.com/\"quoted\"\\")->Set(3);
  errors->WithLabelValues("https://cloud.example.com/", "timeout")->Add(2);
  duration->WithLabelValues("https://cloud.example.com/")->Observe(0.2);
  // Above the top bound of 30, so it is counted only in the +Inf bucket.
  duration->WithLabelValues("https://cloud.example.com/")->Observe(45);
  rtt->Observe(12.5);
  failed->Inc();
  // Large enough to be written in exponent form, as 1.234567e+06.
  load->Set(1234567);

  // The process-wide registry brings its process families into the check as well.
  Registry& registry = DefaultRegistry();
  Collectors all = {rooms, errors, duration, rtt, failed, load};
  RegisterAll(registry, all);
  std::string text = registry.Exposition();
  // Done before any assertion can leave the test early, so other tests do not find these families
  // in the shared registry.
  UnregisterAll(registry, all);

  // The process id keeps test runs that happen at the same time from sharing a file.
  auto path = std::filesystem::temp_directory_path() / ("metrics_test_" + std::to_string(getpid()) + ".prom");
  {
    // The enclosing block closes the stream, and so flushes it, before promtool reads the file.
    std::ofstream out(path);
    out << text;
  }
  // Merges stderr into the pipe so that promtool's complaints end up in the failure message.
  std::string command = std::string(promtool) + " check metrics < " + path.string() + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  // The output has been read to its end by now, so promtool cannot be stuck on a full pipe. pclose
  // returns the wait status, which is 0 only for a normal exit with code 0.
  int status = pclose(pipe);
  std::filesystem::remove(path);
  EXPECT_EQ(status, 0) << output << "\n--- exposition ---\n" << text;
}

}  // namespace
}  // namespace signaling::metrics
