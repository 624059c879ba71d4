/*
 * Feeds Monitor scripted lookups and compares what its callbacks report. Tests built on Pass()
 * never start the task: they run a single pass on the test thread until the io_context has no work
 * left, so the results can be read without locking. Two tests start the real task on a runner
 * thread and follow it through promises with time limits. The rest cover the system resolver, the
 * ticker wait and the splitting of host and port.
 */
#include "dns/monitor.h"

#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace signaling::dns {
namespace {

namespace asio = boost::asio;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""h;

asio::ip::address IP(const char* s) { return asio::ip::make_address(s); }

// Keeps the list order, so the expected strings check order as well as content; an empty list
// gives an empty string.
std::string Join(const IPList& ips) {
  std::string out;
  for (const auto& ip : ips) {
    if (!out.empty()) out += ",";
    out += ip.to_string();
  }
  return out;
}

// The defaulted comparison and the stream operator let EXPECT_EQ compare whole vectors of reports
// and print them readably.
struct Report {
  std::string url, all, added, kept, removed;
  bool operator==(const Report&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Report& r) {
  return os << r.url << " all=[" << r.all << "] added=[" << r.added << "] kept=[" << r.kept << "] removed=["
            << r.removed << "]";
}

// A lookup function that answers from scripted results per host name; the
// last result of a host repeats. Hosts without a script fail.
class FakeResolver {
 public:
  // Appends, so a second call for the same host extends its script.
  void Script(const std::string& host, std::vector<Result<IPList>> results) {
    std::lock_guard lock(mu_);
    for (auto& r : results) scripts_[host].push_back(std::move(r));
  }
  int Calls(const std::string& host) {
    std::lock_guard lock(mu_);
    return calls_[host];
  }
  // The function captures this, so the resolver must outlive the monitor that uses it. The fixture
  // declares resolver_ before monitor_, so it is destroyed later.
  MonitorLookupFunc Func() {
    return [this](std::string host) -> asio::awaitable<Result<IPList>> { co_return Next(host); };
  }

 private:
  Result<IPList> Next(const std::string& host) {
    std::lock_guard lock(mu_);
    calls_[host]++;
    auto& q = scripts_[host];
    if (q.empty()) return Error("no such host");
    Result<IPList> r = q.front();
    // Keeps the last result in the queue: a script of A, B answers A, B, B and so on.
    if (q.size() > 1) q.pop_front();
    return r;
  }

  std::mutex mu_;
  std::map<std::string, std::deque<Result<IPList>>> scripts_;
  std::map<std::string, int> calls_;
};

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_ = std::make_shared<log::MemoryLogger>();
    // With an interval of an hour no tick falls within a test, so a pass comes only from Pass() or
    // from the wake-up of an idle task.
    monitor_ = Monitor::NewMonitor(ioc_.get_executor(), logger_, 1h, resolver_.Func());
  }

  // Runs one pass on the test thread.
  void Pass() {
    asio::co_spawn(monitor_->Executor(), monitor_->CheckHostnames(), asio::detached);
    // Returns once the pass has finished and no work remains. The context then counts as stopped,
    // and without restart() the next run() would return at once.
    ioc_.run();
    ioc_.restart();
  }

  std::shared_ptr<MonitorEntry> Add(const std::string& url) {
    // The callback writes to reports_ without a lock, so this helper suits only tests that run the
    // io_context on the test thread.
    auto r = monitor_->Add(url, [this](const std::shared_ptr<MonitorEntry>& e, const IPList& all,
                                       const IPList& added, const IPList& kept, const IPList& removed) {
      reports_.push_back({e->URL(), Join(all), Join(added), Join(kept), Join(removed)});
    });
    EXPECT_TRUE(r.ok()) << url;
    return r.ok() ? *r : nullptr;
  }

  // Empties the list as it returns it, so each check sees only the reports since the last one.
  std::vector<Report> TakeReports() { return std::exchange(reports_, {}); }

  // Declared first so that it is destroyed last, after the monitor whose strand and channels use
  // its executor.
  asio::io_context ioc_;
  std::shared_ptr<log::MemoryLogger> logger_;
  FakeResolver resolver_;
  std::shared_ptr<Monitor> monitor_;
  std::vector<Report> reports_;
};

TEST_F(MonitorTest, ReportsAddedKeptAndRemovedAddresses) {
  const std::string url = "https://signaling.example:8443/path";
  resolver_.Script("signaling.example", {
      IPList{IP("192.0.2.1"), IP("192.0.2.2")},
      IPList{IP("192.0.2.2"), IP("192.0.2.3")},
      IPList{IP("192.0.2.3"), IP("192.0.2.2")},  // same set, other order
      Error("temporary failure"),
      IPList{IP("192.0.2.2"), IP("192.0.2.3"), IP("2001:db8::1")},
      IPList{},
      IPList{IP("192.0.2.9")},
  });
  // The returned registration can be dropped, because the monitor holds it as well.
  Add(url);
  // One step for each of the seven scripted answers. The failure in the fourth removes nothing,
  // while the empty list in the sixth is a successful answer and removes all three addresses.
  struct Step {
    std::vector<Report> want;
  } steps[] = {
      {{{url, "192.0.2.1,192.0.2.2", "192.0.2.1,192.0.2.2", "", ""}}},
      {{{url, "192.0.2.2,192.0.2.3", "192.0.2.3", "192.0.2.2", "192.0.2.1"}}},
      {{}},  // reordered: nothing changed
      {{}},  // lookup failure keeps the addresses
      {{{url, "192.0.2.2,192.0.2.3,2001:db8::1", "2001:db8::1", "192.0.2.2,192.0.2.3", ""}}},
      {{{url, "", "", "", "192.0.2.2,192.0.2.3,2001:db8::1"}}},
      {{{url, "192.0.2.9", "192.0.2.9", "", ""}}},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    Pass();
    EXPECT_EQ(TakeReports(), steps[i].want) << "pass " << i;
  }
  EXPECT_TRUE(logger_->Contains("Could not lookup signaling.example: temporary failure")) << logger_->Text();
}

TEST_F(MonitorTest, MonitorsTheHostNameOfEachUrlForm) {
  // Only the forms with "://" go through the URL parser; the others are split as text. Where that
  // finds no port, the whole text, less any enclosing brackets, becomes the host name.
  struct Case {
    std::string url;
    std::string lookedUp;  // empty: an IP literal, never looked up
    std::string reported;
  } cases[] = {
      {"https://named.example:8443/some/path", "named.example", "192.0.2.10"},
      {"plain.example", "plain.example", "192.0.2.11"},
      {"withport.example:9000", "withport.example", "192.0.2.12"},
      {"10.1.2.3:9000", "", "10.1.2.3"},
      {"http://[2001:db8::7]:8080/x", "", "2001:db8::7"},
      {"[2001:db8::8]", "", "2001:db8::8"},
      {"2001:db8::9", "", "2001:db8::9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    if (!c.lookedUp.empty()) resolver_.Script(c.lookedUp, {IPList{IP(c.reported.c_str())}});
    auto entry = Add(c.url);
    Pass();
    Pass();  // unchanged: no second report
    EXPECT_EQ(TakeReports(), (std::vector<Report>{{c.url, c.reported, c.reported, "", ""}}));
    if (!c.lookedUp.empty()) {
      // A name is looked up in both passes even though only the first one reports.
      EXPECT_EQ(resolver_.Calls(c.lookedUp), 2);
    }
    // Removing the only registration drops the host, so the next case starts with an empty map and
    // its passes touch only its own name.
    monitor_->Remove(entry);
    EXPECT_EQ(monitor_->HostCount(), 0u);
  }
}

TEST_F(MonitorTest, UnparsableUrlIsRejected) {
  // The space makes the parser fail before the map is touched, so the empty callback is never
  // stored or called.
  auto r = monitor_->Add("http://bad host/", {});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("parse \"http://bad host/\""), std::string::npos) << r.error().Text();
  EXPECT_EQ(monitor_->HostCount(), 0u);
}

TEST_F(MonitorTest, RegistrationsOfOneHostShareTheLookup) {
  // The first two answers are equal, so in the second pass only the new registration has something
  // to hear; the third answer changes the address for both.
  resolver_.Script("shared.example", {IPList{IP("192.0.2.1")}, IPList{IP("192.0.2.1")}, IPList{IP("192.0.2.2")}});
  Add("shared.example:1");
  Pass();
  EXPECT_EQ(TakeReports().size(), 1u);
  // A later registration of a known host learns the current addresses at
  // the next pass, even though they did not change.
  Add("shared.example:2");
  EXPECT_EQ(monitor_->HostCount(), 1u);
  Pass();
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{"shared.example:2", "192.0.2.1", "192.0.2.1", "", ""}}));
  Pass();
  // Reports follow the order of registration.
  EXPECT_EQ(TakeReports(), (std::vector<Report>{
                               {"shared.example:1", "192.0.2.2", "192.0.2.2", "", "192.0.2.1"},
                               {"shared.example:2", "192.0.2.2", "192.0.2.2", "", "192.0.2.1"},
                           }));
  // Three passes make three lookups, although two registrations took part in the last two passes.
  EXPECT_EQ(resolver_.Calls("shared.example"), 3);
}

TEST_F(MonitorTest, RemoveIsIdempotentAndWorksFromCallbacks) {
  resolver_.Script("a.example", {IPList{IP("192.0.2.1")}, IPList{IP("192.0.2.2")}, IPList{IP("192.0.2.3")}});
  int calls = 0;
  auto r = monitor_->Add("a.example", [&](const std::shared_ptr<MonitorEntry>& e, const IPList&, const IPList&,
                                          const IPList&, const IPList&) {
    ++calls;
    // Removes the registration while checkHost is still going through its copied list. The second
    // call finds the host link already cleared and returns early.
    monitor_->Remove(e);
    monitor_->Remove(e);
  });
  ASSERT_TRUE(r.ok());
  // A second registration keeps the host in the map after the first removes itself, so the next
  // pass still looks it up.
  auto other = Add("a.example");
  Pass();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(TakeReports().size(), 1u);
  Pass();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(TakeReports().size(), 1u);
  monitor_->Remove(other);
  monitor_->Remove(other);
  EXPECT_EQ(monitor_->HostCount(), 0u);
  Pass();
  // The third pass finds no hosts, so the third scripted answer is never asked for.
  EXPECT_EQ(resolver_.Calls("a.example"), 2);
  EXPECT_TRUE(TakeReports().empty());
}

TEST_F(MonitorTest, IdleMonitorResolvesTheFirstHostAtOnceAndStops) {
  resolver_.Script("first.example", {IPList{IP("192.0.2.1")}});
  std::promise<Report> got;
  // A promise can be set only once and throws on a second attempt, so any later report is ignored.
  std::atomic<bool> once{false};
  ASSERT_TRUE(monitor_->Start().ok());
  // Keeps run() from returning while the task has nothing to do.
  auto guard = asio::make_work_guard(ioc_);
  std::thread runner([&] { ioc_.run(); });
  // Gives the task time to start and find the map empty. If the host were there at its first look,
  // it would wait for the tick, an hour away, instead of resolving at once.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(monitor_->HostCount(), 0u);
  auto entry = monitor_->Add("first.example", [&](const std::shared_ptr<MonitorEntry>& e, const IPList& all,
                                                  const IPList& added, const IPList& kept, const IPList& removed) {
    if (!once.exchange(true)) got.set_value({e->URL(), Join(all), Join(added), Join(kept), Join(removed)});
  });
  ASSERT_TRUE(entry.ok());
  auto future = got.get_future();
  // The interval is an hour: only the wake-up of the idle task can explain a
  // report now.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(future.get(), (Report{"first.example", "192.0.2.1", "192.0.2.1", "", ""}));

  // Waiting for this before Stop means the stop meets a task that has finished its first pass and
  // moved on to the hour-long tick wait.
  std::promise<Status> ticker;
  asio::co_spawn(ioc_, [&]() -> asio::awaitable<void> {
    ticker.set_value(co_await monitor_->WaitForTicker(Context::Background()));
  }, asio::detached);
  auto tf = ticker.get_future();
  ASSERT_EQ(tf.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(tf.get().ok());

  monitor_->Stop();
  std::promise<void> stopped;
  monitor_->Stopped().OnSet([&] { stopped.set_value(); });
  EXPECT_EQ(stopped.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  guard.reset();
  ioc_.stop();
  runner.join();
  // The single lookup is the one made on wake-up; stopping must not start another pass.
  EXPECT_EQ(resolver_.Calls("first.example"), 1);
}

// Stopping does not wait for a slow lookup: the monitor's group cancels
// the pass, the task ends and Stopped() is set, with no callback.
TEST(MonitorStopTest, StopCutsASlowLookupShort) {
  asio::io_context ioc;
  auto logger = std::make_shared<log::MemoryLogger>();
  std::promise<void> looking;
  // The host is added before Start, so the task goes straight to the tick wait; 10ms keeps the
  // time to the first lookup short.
  auto monitor = Monitor::NewMonitor(ioc.get_executor(), logger, 10ms,
                                     [&looking](std::string) -> asio::awaitable<Result<IPList>> {
                                       looking.set_value();
                                       asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
                                       // Without as_tuple a cancelled wait throws, so the pass is
                                       // abandoned here and the address below is never returned.
                                       co_await forever.async_wait(asio::use_awaitable);
                                       co_return IPList{IP("192.0.2.1")};
                                     });
  bool called = false;
  ASSERT_TRUE(monitor->Add("slow.example", [&](const std::shared_ptr<MonitorEntry>&, const IPList&, const IPList&,
                                                const IPList&, const IPList&) { called = true; }).ok());
  ASSERT_TRUE(monitor->Start().ok());
  auto guard = asio::make_work_guard(ioc);
  std::thread runner([&] { ioc.run(); });
  // Makes sure the lookup is under way, so that Stop arrives in the middle of it.
  ASSERT_EQ(looking.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  monitor->Stop();
  EXPECT_TRUE(monitor->Tasks().WaitBlocking(std::chrono::seconds(5)));
  EXPECT_TRUE(monitor->Stopped().IsSet());
  guard.reset();
  // The context is not stopped by hand: join returns only when no work is left, so a timer still
  // pending would hold it up.
  runner.join();
  // Read after the join, so the runner thread can no longer write to it.
  EXPECT_FALSE(called);
  EXPECT_FALSE(logger->Contains("ended with")) << logger->Text();
}

TEST_F(MonitorTest, WaitForTickerEndsWithItsContext) {
  // The monitor is never started, so the ticker flag stays false and the cancelled context is the
  // only way out of the wait. It is noticed before the first sleep.
  auto ctx = Context::Background().WithCancel();
  ctx.Cancel();
  std::optional<Status> result;
  asio::co_spawn(ioc_, [&]() -> asio::awaitable<void> { result = co_await monitor_->WaitForTicker(ctx); },
                 asio::detached);
  ioc_.run();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  EXPECT_TRUE(result->error().Is(kErrCanceled));
}

TEST(MonitorSystemResolverTest, ResolvesLocalhost) {
  asio::io_context ioc;
  // No lookup function is passed, so this goes through the default one and the real resolver.
  auto monitor = Monitor::NewMonitor(ioc.get_executor(), std::make_shared<log::MemoryLogger>(), 1h);
  std::string all;
  ASSERT_TRUE(monitor->Add("http://localhost:8080", [&](const std::shared_ptr<MonitorEntry>&, const IPList& a,
                                                        const IPList&, const IPList&, const IPList&) {
    all = Join(a);
  }).ok());
  asio::co_spawn(monitor->Executor(), monitor->CheckHostnames(), asio::detached);
  ioc.run();
  // Either loopback address will do, because which families localhost resolves to depends on the
  // system.
  EXPECT_TRUE(all.find("127.0.0.1") != std::string::npos || all.find("::1") != std::string::npos) << all;
}

TEST(SplitHostPortTest, Forms) {
  struct Case {
    std::string in;
    bool ok;
    std::string host, port;
  } cases[] = {
      {"host:80", true, "host", "80"},  {"[::1]:443", true, "::1", "443"}, {"host", false, "", ""},
      {"::1", false, "", ""},           {"[::1]", false, "", ""},          {":80", true, "", "80"},
  };
  for (const auto& c : cases) {
    std::string h, p;
    EXPECT_EQ(SplitHostPort(c.in, h, p), c.ok) << c.in;
    // The outputs are compared only on success, as a refused text leaves them untouched. The ":80"
    // case shows that an empty host with a port is accepted.
    if (c.ok) {
      EXPECT_EQ(h, c.host) << c.in;
      EXPECT_EQ(p, c.port) << c.in;
    }
  }
}

}  // namespace
}  // namespace signaling::dns
