/*
 * Runs the capabilities cache against a local fake backend and counts the requests that reach it,
 * which tells a cached answer from a fetched one. Coroutines run on a separate io_context thread
 * while the test thread blocks in Run for their result. Cache time comes from now_, which moves
 * only through Advance, so lifetimes of an hour are tested without waiting.
 */
#include "backend/capabilities.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include "backend/configuration.h"
#include "backend/testing/fake_backend.h"

namespace signaling::backend {
namespace {

namespace asio = boost::asio;
using testing::FakeBackend;
using namespace std::chrono_literals;

// Owns the event loop, its thread, the fake backend and the cache under test. The loop starts
// before the first assertion in SetUp, so TearDown has a thread to join even when setup fails
// early.
class CapabilitiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_ = std::make_shared<log::MemoryLogger>();
    thread_ = std::thread([this] { io_.run(); });
    auto fake = FakeBackend::Start();
    ASSERT_TRUE(fake.ok());
    fake_ = std::move(*fake);
    auto pool = HttpClientPool::Create({}, 4);
    ASSERT_TRUE(pool.ok());
    caps_ = std::make_shared<Capabilities>("1.0", *pool, [this] { return now_.load(); });
    url_ = *ParseUrl(fake_->Url());
  }
  void TearDown() override {
    // The order matters: the cache goes while the loop still exists, then the loop is stopped, and
    // the join comes last because destroying a joinable std::thread ends the process.
    caps_.reset();
    work_.reset();
    io_.stop();
    thread_.join();
  }
  template <typename T>
  T Run(asio::awaitable<T> a) {
    // Must be called from the test thread: on the loop's own thread get() would block the loop
    // that has to produce the result. An exception in the coroutine is rethrown here.
    return asio::co_spawn(io_, std::move(a), asio::use_future).get();
  }
  // Built anew per call, so the 5 s limit applies to one operation and not to the whole test.
  Context Ctx() { return Context::Background().WithLogger(logger_).WithTimeout(io_.get_executor(), 5s); }
  bool Has(const std::string& feature) { return Run(caps_->HasCapabilityFeature(Ctx(), url_, feature)); }
  void Advance(std::chrono::seconds d) { now_ = now_.load() + d; }

  asio::io_context io_;
  // Keeps io_.run() from returning while no coroutine is pending between two calls of Run.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread thread_;
  std::shared_ptr<log::MemoryLogger> logger_;
  std::unique_ptr<FakeBackend> fake_;
  std::shared_ptr<Capabilities> caps_;
  // Atomic because the cache's clock function can read it on the loop's thread while the test
  // thread advances it.
  std::atomic<Capabilities::Clock::time_point> now_{Capabilities::Clock::time_point() + 1000h};
  boost::urls::url url_;
};

// The four rows show that a max-age below the minimum, no-cache and a missing header all end at 60
// s, while 3600 is taken as given.
TEST_F(CapabilitiesTest, LifetimeFromCacheControl) {
  struct Case {
    std::string cacheControl;
    std::chrono::seconds lifetime;
  } cases[] = {{"max-age=3600", 3600s}, {"max-age=10", 60s}, {"no-cache, max-age=3600", 60s}, {"", 60s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cacheControl);
    fake_->SetCapabilities({"signaling-v3"}, {}, c.cacheControl);
    // A new cache per row, since one kept from the previous row could still hold that row's answer
    // and lifetime.
    caps_ = std::make_shared<Capabilities>("1.0", *HttpClientPool::Create({}, 4), [this] { return now_.load(); });
    fake_->ClearRequests();
    EXPECT_TRUE(Has("signaling-v3"));
    EXPECT_FALSE(Has("federation-v2"));
    EXPECT_EQ(fake_->CapabilitiesRequests(), 1u);
    Advance(c.lifetime - 1s);
    EXPECT_TRUE(Has("signaling-v3"));
    EXPECT_EQ(fake_->CapabilitiesRequests(), 1u);
    // One second before the end plus two gives one second past it: for 3600 s the lookups happen
    // at 0, 3599 and 3601 s, and the last one fetches.
    Advance(2s);
    EXPECT_TRUE(Has("signaling-v3"));
    EXPECT_EQ(fake_->CapabilitiesRequests(), 2u);
    EXPECT_EQ(fake_->Requests().back().Header("user-agent"), "quillbank-parlix-signaling/1.0");
  }
}

TEST_F(CapabilitiesTest, EtagRevalidation) {
  fake_->SetCapabilities({"signaling-v3"}, {}, "max-age=60", "\"v1\"");
  EXPECT_TRUE(Has("signaling-v3"));
  Advance(61s);
  EXPECT_TRUE(Has("signaling-v3"));
  auto requests = fake_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].Header("if-none-match"), "\"v1\"");
  EXPECT_TRUE(logger_->Contains("have not changed"));
  // The 304 restarted the lifetime.
  Advance(59s);
  EXPECT_TRUE(Has("signaling-v3"));
  // This is 120 s after the first fetch but 59 s after the revalidation at 61 s, so a lifetime
  // counted from the first fetch would have caused a third request.
  EXPECT_EQ(fake_->CapabilitiesRequests(), 2u);
}

// An expired entry meets a failing backend twice. The first 500 leaves the old features usable;
// the second, sent with must-revalidate, removes them.
TEST_F(CapabilitiesTest, FailingBackendKeepsOrDropsCapabilities) {
  fake_->SetCapabilities({"signaling-v3"}, {{"signaling", {{"hello-v2-token-key", "KEY"}}}}, "max-age=60");
  EXPECT_TRUE(Has("signaling-v3"));
  std::atomic<bool> mustRevalidate{false};
  fake_->SetRawHandler([&](http::Exchange& ex) -> asio::awaitable<bool> {
    ex.response.set("Cache-Control", mustRevalidate ? "max-age=60, must-revalidate" : "max-age=60");
    ex.Reply(http::HttpStatus::internal_server_error, "<html>broken</html>", "text/html");
    co_return true;
  });
  Advance(61s);
  EXPECT_TRUE(Has("signaling-v3")) << "a 500 without must-revalidate keeps the capabilities";
  EXPECT_TRUE(logger_->Contains("Received unexpected HTTP status from"));
  mustRevalidate = true;
  Advance(61s);
  // LoadCapabilities is called directly because HasCapabilityFeature reports a failure just as
  // false. The lambda's captures live in a temporary that lasts until the end of this statement,
  // and Run blocks within it, so the coroutine does not outlive them.
  auto loaded = Run([&]() -> asio::awaitable<std::string> {
    auto r = co_await caps_->LoadCapabilities(Ctx(), url_);
    co_return r.ok() ? std::string("ok") : r.error().Text();
  }());
  EXPECT_EQ(loaded, "unexpected_http_status");
  EXPECT_FALSE(Has("signaling-v3")) << "dropped after must-revalidate";
}

// All steps fit in 61 s of a 3600 s lifetime, so expiry cannot explain a request: the second and
// third come from the first and third invalidation, and the one in between has no effect.
TEST_F(CapabilitiesTest, InvalidateAtMostOncePerMinute) {
  fake_->SetCapabilities({"signaling-v3"}, {}, "max-age=3600");
  EXPECT_TRUE(Has("signaling-v3"));
  caps_->InvalidateCapabilities(url_);
  EXPECT_TRUE(Has("signaling-v3"));
  EXPECT_EQ(fake_->CapabilitiesRequests(), 2u);
  caps_->InvalidateCapabilities(url_);
  EXPECT_TRUE(Has("signaling-v3"));
  EXPECT_EQ(fake_->CapabilitiesRequests(), 2u);
  Advance(61s);
  caps_->InvalidateCapabilities(url_);
  EXPECT_TRUE(Has("signaling-v3"));
  EXPECT_EQ(fake_->CapabilitiesRequests(), 3u);
}

TEST_F(CapabilitiesTest, ConfigValues) {
  // 50.0 is stored as a double to show that integer lookups accept it; "50" as a string is refused
  // with a log entry.
  boost::json::object config{{"signaling",
                              {{"hello-v2-token-key", "PEM"}, {"session-ping-limit", 50.0}, {"as-string", "50"}}}};
  fake_->SetCapabilities({}, config);
  auto key = Run(caps_->GetStringConfig(Ctx(), url_, "signaling", "hello-v2-token-key"));
  EXPECT_TRUE(key.found);
  EXPECT_FALSE(key.cached) << "this call fetched the capabilities";
  EXPECT_EQ(key.value, "PEM");
  auto limit = Run(caps_->GetIntegerConfig(Ctx(), url_, "signaling", "session-ping-limit"));
  EXPECT_TRUE(limit.found);
  EXPECT_TRUE(limit.cached);
  EXPECT_EQ(limit.value, 50);
  auto text = Run(caps_->GetIntegerConfig(Ctx(), url_, "signaling", "as-string"));
  EXPECT_FALSE(text.found);
  EXPECT_TRUE(logger_->Contains("Invalid config value for \"as-string\""));
  EXPECT_FALSE(Run(caps_->GetStringConfig(Ctx(), url_, "signaling", "missing")).found);
  EXPECT_FALSE(Run(caps_->GetStringConfig(Ctx(), url_, "other", "x")).found);
}

// A plain base URL gets the path appended, with or without a trailing slash. A URL that already
// leads into /ocs/v2.php has its remainder replaced, so that part appears once in the result.
TEST(CapabilitiesUrlTest, Paths) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"https://cloud.example/", "https://cloud.example/ocs/v2.php/cloud/capabilities"},
      {"https://cloud.example/sub", "https://cloud.example/sub/ocs/v2.php/cloud/capabilities"},
      {"https://cloud.example/ocs/v2.php/apps/parlix/api/v1/signaling/backend",
       "https://cloud.example/ocs/v2.php/cloud/capabilities"},
  };
  for (const auto& c : cases) EXPECT_EQ(Capabilities::CapabilitiesUrl(*ParseUrl(c.in)), c.out);
}

}  // namespace
}  // namespace signaling::backend
