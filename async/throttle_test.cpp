/*
 * Checks the throttle's delay curve, client keys, blocking, expiry and shutdown. Most tests use a
 * fixture with a clock moved by hand and a delay that is only recorded, so hours pass without
 * waiting. The standalone throttler tests use the real clock and sleep, to see that cancelling a
 * context ends a penalty and the housekeeping task. The metric counters are shared by the whole
 * process, so tests compare them with a value read beforehand.
 */
#include "async/throttle.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "log/log.h"

namespace signaling::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// io_ is declared before the throttler and so destroyed after it, which keeps the executor valid
// while the throttler shuts down.
class ThrottleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock and the delay capture the fixture, so the throttler must not use them after the
    // fixture is gone. The delay returns at once, which lets a penalty finish within one poll.
    throttler_ = NewCustomMemoryThrottler(
        io_.get_executor(), Context::Background(), [this] { return now_; },
        [this](Context, std::chrono::nanoseconds d) -> asio::awaitable<void> {
          delays_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
          co_return;
        });
  }
  void TearDown() override { throttler_->Close(); }

  // Runs one check; on success (or always, when fail is set) applies the
  // penalty. Returns the check's status.
  Status attempt(std::string_view client, std::string_view action = "HelloResume") {
    // The penalty is run whatever the status is, so each call adds one failure, even when the
    // check refuses the client.
    auto r = throttler_->CheckBruteforce(ctx_, client, action);
    EXPECT_TRUE(r.throttle);
    asio::co_spawn(io_, r.throttle(ctx_), asio::detached);
    // restart clears a stopped state left by an earlier run. poll then runs only what is ready and
    // doesn't wait for the housekeeping sleep.
    io_.restart();
    io_.poll();
    return r.status;
  }

  asio::io_context io_;
  std::shared_ptr<log::MemoryLogger> logger_ = std::make_shared<log::MemoryLogger>();
  Context ctx_ = Context::Background().WithLogger(logger_);
  // A fixed start makes the results independent of the real time. Only the tests move it.
  ThrottleClock::time_point now_ = ThrottleClock::time_point(std::chrono::hours(500000));
  std::vector<std::chrono::milliseconds> delays_;
  std::shared_ptr<MemoryThrottler> throttler_;
};

// The cases sit around the cap: 8 is the last doubled value and 9 the first capped one. 64 and
// 1000 would be too large for the shift and must take the early return.
TEST(ThrottleDelayTest, DoublesUpToMaximum) {
  const std::vector<std::pair<size_t, std::chrono::milliseconds>> cases = {
      {1, 100ms},   {2, 200ms},    {3, 400ms},    {4, 800ms},    {5, 1600ms},
      {6, 3200ms},  {7, 6400ms},   {8, 12800ms},  {9, 25000ms},  {10, 25000ms},
      {64, 25000ms}, {1000, 25000ms},
  };
  for (auto [n, want] : cases) EXPECT_EQ(ThrottleDelay(n), want) << n;
}

// Two addresses of one /64 must give the same key, while IPv4, mapped IPv4, other text and the
// empty string come back unchanged.
TEST(ThrottleClientKeyTest, MasksIPv6To64) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::"},
      {"2001:db8:1:2::ffff", "2001:db8:1:2::"},
      {"192.168.1.2", "192.168.1.2"},
      {"::ffff:192.168.1.2", "::ffff:192.168.1.2"},
      {"not-an-ip", "not-an-ip"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ThrottleClientKey(in), want) << in;
}

// Failures are recorded at 0, 5, ... 40 s and the tenth at 45 s, so the first one is the tenth
// most recent.
TEST_F(ThrottleTest, DelayGrowsThenBruteforceIsDetected) {
  // Nine failures within a minute.
  for (int i = 0; i < 9; ++i) {
    EXPECT_TRUE(attempt("192.0.2.1").ok()) << i;
    now_ += 5s;
  }
  std::vector<std::chrono::milliseconds> want = {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 6400ms, 12800ms, 25000ms};
  EXPECT_EQ(delays_, want);
  // 1.6 s is the fifth penalty: 100 ms * 2^4.
  EXPECT_TRUE(logger_->Contains("Failed attempt on \"HelloResume\" from 192.0.2.1, throttling by 1.6s"));
  EXPECT_TRUE(logger_->Contains("throttling by 25s"));

  // The tenth check still passes, its failure costs 25 s.
  EXPECT_TRUE(attempt("192.0.2.1").ok());
  EXPECT_EQ(delays_.back(), 25000ms);

  // Now blocked, for this action only and this client only.
  double before = ThrottleBruteforceTotal().WithLabelValues("HelloResume")->Value();
  // Calls the check directly and leaves the penalty unused, so the list stays at ten entries for
  // the steps below.
  auto r = throttler_->CheckBruteforce(ctx_, "192.0.2.1", "HelloResume");
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error().Text(), "bruteforce detected");
  EXPECT_TRUE(r.status.error().Is(kErrBruteforceDetected));
  EXPECT_TRUE(r.throttle);
  EXPECT_TRUE(logger_->Contains("Detected bruteforce attempt on \"HelloResume\" from 192.0.2.1"));
  EXPECT_EQ(ThrottleBruteforceTotal().WithLabelValues("HelloResume")->Value(), before + 1);
  EXPECT_TRUE(throttler_->CheckBruteforce(ctx_, "192.0.2.1", "BackendRoomAuth").status.ok());
  EXPECT_TRUE(throttler_->CheckBruteforce(ctx_, "192.0.2.2", "HelloResume").status.ok());

  // Still blocked exactly 30 minutes after the tenth most recent failure
  // (the first one, 45 s ago)...
  now_ += 30min - 45s;
  // The first failure is now exactly 30 minutes old, and the window includes its end.
  EXPECT_FALSE(throttler_->CheckBruteforce(ctx_, "192.0.2.1", "HelloResume").status.ok());
  // ...and free again after 31 minutes of silence; the next failure is the
  // 11th entry and costs 25 s.
  now_ += 1min;
  EXPECT_TRUE(attempt("192.0.2.1").ok());
  EXPECT_EQ(delays_.back(), 25000ms);
  // Leaving the window unblocks the client but deletes nothing: entries stay for 12 hours, so the
  // count goes on from ten.
  EXPECT_EQ(throttler_->FailureCount("192.0.2.1", "HelloResume"), 11u);
}

TEST_F(ThrottleTest, DelayedMetricCarriesMilliseconds) {
  // A new client's first failure costs 100 ms, hence the label "100".
  double before = ThrottleDelayedTotal().WithLabelValues("HelloInternal", "100")->Value();
  EXPECT_TRUE(attempt("198.51.100.7", "HelloInternal").ok());
  EXPECT_EQ(ThrottleDelayedTotal().WithLabelValues("HelloInternal", "100")->Value(), before + 1);
}

TEST_F(ThrottleTest, IPv6NetworkSharesCountIPv4DoesNot) {
  // Both addresses lie in 2001:db8::/64, so the ten failures add up under one key and reach the
  // limit.
  for (int i = 0; i < 10; ++i) (void)attempt(i % 2 ? "2001:db8::1" : "2001:db8::2:3");
  EXPECT_FALSE(throttler_->CheckBruteforce(ctx_, "2001:db8::ffff", "HelloResume").status.ok());
  // This address is in the neighbouring /64 and has no failures.
  EXPECT_TRUE(throttler_->CheckBruteforce(ctx_, "2001:db8:0:1::1", "HelloResume").status.ok());

  // The same ten attempts split into five for each IPv4 address, which blocks neither.
  for (int i = 0; i < 10; ++i) (void)attempt(i % 2 ? "203.0.113.1" : "203.0.113.2");
  EXPECT_TRUE(throttler_->CheckBruteforce(ctx_, "203.0.113.1", "HelloResume").status.ok());
  EXPECT_EQ(throttler_->FailureCount("203.0.113.1", "HelloResume"), 5u);
}

TEST_F(ThrottleTest, EntriesExpireAfterTwelveHours) {
  // Three failures at the start and one six hours later give the housekeeping both old and newer
  // entries to tell apart.
  for (int i = 0; i < 3; ++i) (void)attempt("192.0.2.9");
  now_ += 6h;
  (void)attempt("192.0.2.9");
  EXPECT_EQ(throttler_->FailureCount("192.0.2.9", "HelloResume"), 4u);

  // The housekeeping drops only what is older than 12 hours.
  now_ += 6h + 1s;
  // The cutoff is now one second after the first three failures; the fourth is only 6 h 1 s old
  // and stays.
  throttler_->CleanupExpired();
  EXPECT_EQ(throttler_->FailureCount("192.0.2.9", "HelloResume"), 1u);

  // A check drops expired entries too, so the delay starts over.
  now_ += 6h;
  delays_.clear();
  // The fourth failure is now 12 h 1 s old. The check drops it before the penalty counts, so the
  // new failure is number one again.
  EXPECT_TRUE(attempt("192.0.2.9").ok());
  EXPECT_EQ(delays_, std::vector<std::chrono::milliseconds>{100ms});

  now_ += 13h;
  throttler_->CleanupExpired();
  EXPECT_EQ(throttler_->FailureCount("192.0.2.9", "HelloResume"), 0u);
}

TEST(ThrottleStandardTest, PenaltyEndsWithCancelledContext) {
  asio::io_context io;
  auto ctx = Context::Background().WithLogger(std::make_shared<log::MemoryLogger>()).WithCancel();
  // The throttler gets its own background context, so cancelling ctx below ends the penalty but
  // not the housekeeping.
  auto throttler = NewMemoryThrottler(io.get_executor(), Context::Background());
  auto r = throttler->CheckBruteforce(ctx, "192.0.2.1", "HelloResume");
  ASSERT_TRUE(r.status.ok());
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await r.throttle(ctx);
    done = true;
  }, asio::detached);
  // Starts the penalty and leaves it waiting in its 100 ms sleep.
  io.poll();
  EXPECT_FALSE(done);
  auto start = std::chrono::steady_clock::now();
  ctx.Cancel();
  // (the housekeeping task keeps the io_context busy: run only until done)
  while (!done && std::chrono::steady_clock::now() - start < 2s) io.run_one_for(100ms);
  EXPECT_TRUE(done);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  throttler->Close();
  // The second call checks that closing twice does no harm.
  throttler->Close();
}

// The housekeeping task ends with the throttler's owner or with Close.
TEST(ThrottleStandardTest, HousekeepingEndsWithOwnerOrClose) {
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "closed" : "owner's context canceled");
    asio::io_context io;
    auto logger = std::make_shared<log::MemoryLogger>();
    auto owner = Context::Background().WithLogger(logger).WithCancel();
    auto throttler = NewMemoryThrottler(io.get_executor(), owner);
    // Lets the housekeeping task reach its sleep, so that the end of a running wait is tested.
    io.poll();
    ASSERT_EQ(throttler->Tasks().Size(), 1u);
    if (close) {
      throttler->Close();
    } else {
      owner.Cancel();
    }
    // Nothing else keeps the loop busy: run returns once the task has ended.
    io.restart();
    // Five seconds is far below the 60 s cleanup interval, so the task can't have ended through a
    // normal wake-up.
    io.run_for(5s);
    EXPECT_EQ(throttler->Tasks().Size(), 0u);
    EXPECT_FALSE(logger->Contains("ended with")) << logger->Text();
    throttler->Close();
  }
}

}  // namespace
}  // namespace signaling::async
