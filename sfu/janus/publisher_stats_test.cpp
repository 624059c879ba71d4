/*
 * Runs the counter against a recording sink and against the real gauges. The first test walks one
 * counter through a fixed sequence of changes, the second compares gauge values with those read at
 * its start, and the third changes subscribers and media from several threads at once. The
 * recording sink has no lock: it relies on the counter making its calls under its own lock, and
 * the tests read it only while no other thread is running.
 */
#include "sfu/janus/publisher_stats.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include "sfu/janus/metrics.h"

namespace signaling::sfu::janus {
namespace {

// Keeps the two counts per media kind, as the gauges would.
class RecordingStats : public PublisherStatsCounterStats {
 public:
  void IncPublisherStream(std::string_view type) override { publishers[std::string(type)] += 1; }
  void DecPublisherStream(std::string_view type) override { publishers[std::string(type)] -= 1; }
  void IncSubscriberStream(std::string_view type) override { subscribers[std::string(type)] += 1; }
  void DecSubscriberStream(std::string_view type) override { subscribers[std::string(type)] -= 1; }
  void AddSubscriberStreams(std::string_view type, size_t n) override {
    // The cast keeps the arithmetic signed, so taking back too much shows up as a negative count
    // instead of wrapping around.
    subscribers[std::string(type)] += static_cast<int64_t>(n);
  }
  void SubSubscriberStreams(std::string_view type, size_t n) override {
    subscribers[std::string(type)] -= static_cast<int64_t>(n);
  }

  // "video:1/3 audio:0/0" for the kinds asked.
  std::string Counts(std::initializer_list<std::string_view> types) {
    std::string out;
    for (auto t : types) {
      if (!out.empty()) out += " ";
      // Indexing the map creates a missing kind with 0, which is why a kind never reported reads
      // as "0/0".
      out += std::string(t) + ":" + std::to_string(publishers[std::string(t)]) + "/" +
             std::to_string(subscribers[std::string(t)]);
    }
    return out;
  }

  std::map<std::string, int64_t> publishers;
  std::map<std::string, int64_t> subscribers;
};

TEST(PublisherStatsCounterTest, CountsStreamsOfReceivedKindsPerSubscriber) {
  auto stats = std::make_shared<RecordingStats>();
  PublisherStatsCounter counter(stats);

  struct Step {
    const char* what;
    std::function<void()> action;
    std::string_view counts;  // video and audio, "published/subscribed"
  };
  // The steps share one counter and build on each other, so their order matters: moving or
  // removing one changes the counts expected from those after it.
  const Step steps[] = {
      {"subscribers before any media count nothing",
       [&] {
         counter.AddSubscriber("1");
         counter.AddSubscriber("2");
         counter.AddSubscriber("3");
       },
       "video:0/0 audio:0/0"},
      {"first video brings every subscriber's stream", [&] { counter.EnableStream("video", true); },
       "video:1/3 audio:0/0"},
      {"repeated receiving changes nothing", [&] { counter.EnableStream("video", true); }, "video:1/3 audio:0/0"},
      {"a subscriber added twice counts once",
       [&] {
         counter.AddSubscriber("4");
         counter.AddSubscriber("4");
       },
       "video:1/4 audio:0/0"},
      {"audio joins", [&] { counter.EnableStream("audio", true); }, "video:1/4 audio:1/4"},
      {"a leaving subscriber takes one stream per kind", [&] { counter.RemoveSubscriber("2"); },
       "video:1/3 audio:1/3"},
      {"unknown subscribers are ignored", [&] { counter.RemoveSubscriber("2"); counter.RemoveSubscriber("9"); },
       "video:1/3 audio:1/3"},
      {"video stops", [&] { counter.EnableStream("video", false); }, "video:0/0 audio:1/3"},
      {"stopping twice changes nothing", [&] { counter.EnableStream("video", false); }, "video:0/0 audio:1/3"},
      {"reset takes back what is left", [&] { counter.Reset(); }, "video:0/0 audio:0/0"},
      {"reset keeps the subscribers", [&] { counter.EnableStream("video", true); }, "video:1/3 audio:0/0"},
      {"a kind never received cannot stop", [&] { counter.EnableStream("screen", false); }, "video:1/3 audio:0/0"},
  };
  for (const auto& step : steps) {
    step.action();
    EXPECT_EQ(stats->Counts({"video", "audio"}), step.counts) << step.what;
  }
  // The "screen" stop in the last step must not have reached the sink, where it would have left -1
  // published streams.
  EXPECT_EQ(stats->Counts({"screen"}), "screen:0/0");
}

TEST(PublisherStatsCounterTest, DefaultSinkMovesTheGauges) {
  const auto& m = GetJanusMetrics();
  auto published = m.publisherStreams->WithLabelValues("screen");
  auto subscribed = m.subscriberStreams->WithLabelValues("screen");
  // The gauges belong to the whole process and may already hold a value, so the checks below use
  // differences from this starting point.
  const double published0 = published->Value();
  const double subscribed0 = subscribed->Value();
  {
    PublisherStatsCounter counter;
    counter.AddSubscriber("7");
    counter.AddSubscriber("8");
    counter.EnableStream("screen", true);
    // Two subscribers are counted in bulk when "screen" starts and this one singly on joining,
    // which makes the 3 expected below and covers both paths.
    counter.AddSubscriber("9");
    EXPECT_EQ(published->Value() - published0, 1);
    EXPECT_EQ(subscribed->Value() - subscribed0, 3);
    // Has to run before the counter goes out of scope, as its destruction would leave the gauges
    // raised.
    counter.Reset();
  }
  EXPECT_EQ(published->Value(), published0);
  EXPECT_EQ(subscribed->Value(), subscribed0);
}

TEST(PublisherStatsCounterTest, ConcurrentChangesKeepCountsConsistent) {
  auto stats = std::make_shared<RecordingStats>();
  PublisherStatsCounter counter(stats);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t while the thread
    // runs.
    threads.emplace_back([&counter, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Gives each thread its own range of ids, for example 50 to 99 for thread 1, so no two
        // threads add or remove the same subscriber.
        const std::string id = std::to_string(t * kPerThread + i);
        counter.AddSubscriber(id);
        // Removes i = 0, 5, ..., 45, which is 10 of the 50 ids of a thread.
        if (i % 5 == 0) counter.RemoveSubscriber(id);
      }
    });
  }
  // Toggles video while the threads add and remove, so both ways of counting a subscriber
  // interleave. The last pass has i = 99, which is odd and therefore stops it.
  for (int i = 0; i < 100; ++i) counter.EnableStream("video", i % 2 == 0);
  for (auto& t : threads) t.join();
  // 100 toggles end with video stopped; starting it again counts every
  // remaining subscriber exactly once.
  EXPECT_EQ(stats->Counts({"video"}), "video:0/0");
  counter.EnableStream("video", true);
  // 4 * 50 * 4 / 5 = 160 subscribers remain.
  EXPECT_EQ(stats->Counts({"video"}), "video:1/" + std::to_string(kThreads * kPerThread * 4 / 5));
}

}  // namespace
}  // namespace signaling::sfu::janus
