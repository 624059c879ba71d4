/*
 * Checks the event bus at three levels. Plain tests pin the subject strings, the JSON text and the
 * decoding of payloads. Registration tests run against CountingClient, a bus client that counts
 * subscriptions and can pause one call. The fixtures run an io_context on two threads while the
 * test body blocks on its own thread: EventsTest uses the in-process loopback, and NatsEventsTest
 * adds a nats-server process and is skipped where none is installed. A TestListener's queue is
 * polled with a deadline, so a lost message ends in a failure and not in a hang.
 */
#include "async/events/events.h"
#include "nats/loopback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "log/log.h"
#include "nats/native.h"
#include "nats/testing/nats_server.h"

namespace signaling::events {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The expected subjects are written out as text and not computed, because servers find each
// other's messages by these exact strings. The ids cover the three padding cases: "user" has 4
// bytes and ends in "==", "user|backend-1" has 14 and ends in "=", and "room1|backend-1" has 15
// and needs no padding.
TEST(SubjectTest, Encodings) {
  const BackendRef compat{"compat", false};
  const BackendRef withUrls{"backend-1", true};
  struct Case {
    std::string got;
    std::string want;
  };
  const std::vector<Case> cases = {
      // base64 of "room1" and of "room1|backend-1"
      {GetSubjectForRoomId("room1", compat), "room.cm9vbTE="},
      {GetSubjectForRoomId("room1", withUrls), "room.cm9vbTF8YmFja2VuZC0x"},
      {GetSubjectForRoomId("room1", {}), "room.cm9vbTE="},
      {GetSubjectForBackendRoomId("room1", compat), "backend.room.cm9vbTE="},
      {GetSubjectForBackendRoomId("room1", withUrls), "backend.room.cm9vbTF8YmFja2VuZC0x"},
      // "user" -> dXNlcg==, "user|backend-1" -> dXNlcnxiYWNrZW5kLTE=
      {GetSubjectForUserId("user", compat), "user.dXNlcg=="},
      {GetSubjectForUserId("user", withUrls), "user.dXNlcnxiYWNrZW5kLTE="},
      // standard alphabet: ">>>" -> Pj4+, ">>?" -> Pj4/
      {GetSubjectForRoomId(">>>", compat), "room.Pj4+"},
      {GetSubjectForRoomId(">>?", compat), "room.Pj4/"},
      {GetSubjectForRoomId("", compat), "room."},
      // session ids are used as they are
      {GetSubjectForSessionId("abc-DEF_123", withUrls), "session.abc-DEF_123"},
      {GetSubjectForSessionId("abc-DEF_123", compat), "session.abc-DEF_123"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Compares whole JSON strings, which fixes the key order and the rule for empty fields: room,
// permissions and the optional records are left out, while sendtime and an empty id are still
// written.
TEST(AsyncMessageTest, EncodesInKeyOrderAndRoundTrips) {
  AsyncMessage m;
  // 120 microseconds are .000120 seconds; the trailing zero is dropped, which gives .00012 in the
  // text.
  m.send_time = SendTime(std::chrono::seconds(1715000000) + std::chrono::microseconds(120));
  m.type = "message";
  api::ServerMessage sm;
  sm.type = "message";
  sm.message.emplace().data = api::RawJson(R"({"a":1})");
  m.message = sm;
  EXPECT_EQ(api::ToJson(m), R"({"sendtime":"2024-05-06T12:53:20.00012Z","type":"message","message":)" +
                                api::ToJson(sm) + R"(,"id":""})");

  // Leaves send_time at its default, the epoch, so the expected text needs no clock.
  AsyncMessage p;
  p.type = "permissions";
  p.permissions = {"publish-media", "publish-screen"};
  p.room = api::RawJson(R"({"type":"update","update":{"userids":["x"]}})");
  p.async_room = AsyncRoomMessage{"sessionjoined", "sess", ""};
  // The empty message id is omitted, but missing data is written as null.
  p.send_offer = SendOfferMessage{"", "sess2", std::nullopt};
  p.id = "42";
  std::string json = api::ToJson(p);
  EXPECT_EQ(json,
            R"({"sendtime":"1970-01-01T00:00:00Z","type":"permissions",)"
            R"("room":{"type":"update","update":{"userids":["x"]}},"permissions":["publish-media","publish-screen"],)"
            R"("asyncroom":{"type":"sessionjoined","sessionid":"sess"},"sendoffer":{"sessionid":"sess2","data":null},)"
            R"("id":"42"})");

  AsyncMessage back;
  ASSERT_TRUE(api::DecodeJson(std::string_view(json), back).ok());
  EXPECT_EQ(api::ToJson(back), json);
  EXPECT_EQ(back.room.view(), p.room.view());  // raw bytes kept
}

TEST(AsyncMessageTest, SendTimeHasNoSubMicrosecondDigits) {
  for (int i = 0; i < 100; ++i) {
    std::string text = FormatSendTime(NowSendTime());
    auto dot = text.find('.');
    if (dot != std::string::npos) {
      // Subtracts the point and the Z: for ".123456Z" that is 8 - 2 = 6 digits. A whole second has
      // no point, hence the check above.
      EXPECT_LE(text.size() - dot - 2, 6u) << text;  // digits before "Z"
    }
  }
  struct Case {
    std::string in;
    std::string want;
  };
  // Offsets are removed by subtracting them: 14:53:20.5 at +02:00 is 12:53:20.5 in UTC, and
  // 10:53:20 at -02:00 is 12:53:20. The year 0001 checks a time far before the epoch, where the
  // count is negative.
  const std::vector<Case> cases = {
      {"2024-05-06T12:53:20.123456789Z", "2024-05-06T12:53:20.123456Z"},
      {"2024-05-06T12:53:20Z", "2024-05-06T12:53:20Z"},
      {"2024-05-06T14:53:20.5+02:00", "2024-05-06T12:53:20.5Z"},
      {"2024-05-06T10:53:20-02:00", "2024-05-06T12:53:20Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseSendTime(c.in);
    ASSERT_TRUE(t.ok()) << c.in;
    EXPECT_EQ(FormatSendTime(*t), c.want);
  }
  // The last two are well formed but leave the range in UTC: 00:30 at +01:00 on the first day of
  // year 0000 is 23:30 of the day before, and 23:30 at -01:00 on the last day of 9999 is 00:30 in
  // year 10000.
  for (std::string bad : {"", "2024-05-06", "2024-05-06T12:53:20", "2024-13-06T12:53:20Z", "2024-05-06T12:53:20.Z",
                          "2024-05-06T12:53:20Zjunk",
                          // An offset must not move the time out of the years 0000-9999.
                          "0000-01-01T00:30:00+01:00", "9999-12-31T23:30:00-01:00"}) {
    EXPECT_FALSE(ParseSendTime(bad).ok()) << bad;
  }
}

TEST(DecodeTest, TargetsAndBadPayloads) {
  // The raw string includes the quotes, so the data is 7 bytes long. The text target loses them
  // and the byte target keeps them.
  nats::Message quoted{"s", R"("hello")"};
  std::string text;
  ASSERT_TRUE(Decode(quoted, text).ok());
  EXPECT_EQ(text, "hello");
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(Decode(quoted, bytes).ok());
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), R"("hello")");
  nats::Message plain{"s", "plain"};
  ASSERT_TRUE(Decode(plain, text).ok());
  EXPECT_EQ(text, "plain");

  log::MemoryLogger logger;
  for (std::string bad : {"", "{", "not json", R"({"type":1})", R"({"sendtime":"yesterday"})", "\xff\xfe"}) {
    EXPECT_FALSE(DecodeAsyncMessage(nats::Message{"room.x", bad}, logger).has_value()) << bad;
  }
  EXPECT_TRUE(logger.Contains("Could not decode message on room.x: "));
  auto ok = DecodeAsyncMessage(nats::Message{"room.x", R"({"type":"message","id":"1","extra":true})"}, logger);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->id, "1");

  // Decoded once for all listeners, from several threads at once; failures
  // are not kept.
  auto shared = std::make_shared<const nats::Message>(nats::Message{"room.x", R"({"type":"message","id":"2"})"});
  // One slot for each thread, sized before they start, so the threads write without a lock and the
  // join makes the results visible here.
  std::vector<std::shared_ptr<const SharedAsyncMessage>> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      auto decoded = DecodeShared(*shared);
      if (decoded.ok()) seen[i] = *decoded;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : seen) {
    ASSERT_TRUE(s);
    // Equal pointers show that one decoded object was kept and handed to all threads, and not
    // eight equal copies.
    EXPECT_EQ(s.get(), seen[0].get());
    EXPECT_EQ(s->message.id, "2");
  }
  nats::Message broken{"room.x", "{"};
  EXPECT_FALSE(DecodeShared(broken).ok());
  // Still empty, so a failed decoding isn't remembered as a result.
  EXPECT_FALSE(broken.decoded.Get());
}

TEST(ServerInfoTest, Json) {
  nats::ServerInfo info;
  info.urls = {"nats://loopback"};
  info.connected = true;
  info.serverUrl = "nats://loopback";
  EXPECT_EQ(api::ToJson(info), R"({"urls":["nats://loopback"],"connected":true,"serverurl":"nats://loopback"})");
  EXPECT_EQ(api::ToJson(nats::ServerInfo{}), R"({"urls":[]})");
}

// A listener with nothing but a queue. The capacity is a parameter so that a test can make the
// queue fill up after a single message.
struct TestListener : AsyncEventListener {
  explicit TestListener(const asio::any_io_executor& ex, size_t capacity = 256)
      : queue(std::make_shared<nats::MessageQueue>(ex, capacity)) {}
  std::shared_ptr<nats::MessageQueue> AsyncChannel() const override { return queue; }

  // Waits (polling, from the test thread) for the next decodable message.
  std::optional<AsyncMessage> next(std::chrono::milliseconds timeout = 5000ms) {
    log::MemoryLogger logger;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto m = queue->TryReceive()) {
        if (auto decoded = DecodeAsyncMessage(*m, logger)) return decoded;
        continue;
      }
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }

  std::shared_ptr<nats::MessageQueue> queue;
};

// An io_context running on two threads, like the server's.
class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    // The guard has to go first: with it in place run() doesn't return and the joins would wait
    // forever. After that run() ends when the remaining work is done, which is why the tests close
    // their clients at the end.
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  // Runs a coroutine on io_ and blocks the calling thread for its result. Call it from the test
  // thread; on one of the two io threads it would block half of what has to run the coroutine.
  template <typename T>
  T await(asio::awaitable<T> a) {
    // Shared with the coroutine, which may still be finishing set_value when get() returns here
    // and the local variables go away.
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    asio::co_spawn(
        io_, [p, a = std::move(a)]() mutable -> asio::awaitable<void> { p->set_value(co_await std::move(a)); },
        asio::detached);
    return f.get();
  }
  std::shared_ptr<AsyncEvents> connect(const std::string& url) {
    auto events = await(NewAsyncEvents(ctx_, io_.get_executor(), url));
    // EXPECT and not ASSERT, since ASSERT returns without a value and doesn't compile in a
    // function that returns one. Callers check for null themselves.
    EXPECT_TRUE(events.ok()) << (events.ok() ? "" : events.error().Text());
    return events.ok() ? *events : nullptr;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::shared_ptr<log::MemoryLogger> logger_ = std::make_shared<log::MemoryLogger>();
  Context ctx_ = Context::Background().WithLogger(logger_);
};

TEST_F(EventsTest, LoopbackListenersAndRegistration) {
  auto events = connect(":loopback:");
  ASSERT_TRUE(events);
  EXPECT_TRUE(logger_->Contains("WARNING: events url :loopback: is deprecated, please use nats://loopback instead"));
  EXPECT_EQ(api::ToJson(events->GetServerInfoNats()),
            R"({"urls":["nats://loopback"],"connected":true,"serverurl":"nats://loopback"})");

  const BackendRef backend{"b1", true};
  TestListener a(io_.get_executor()), b(io_.get_executor());
  ASSERT_TRUE(events->RegisterRoomListener("room", backend, &a).ok());
  ASSERT_TRUE(events->RegisterRoomListener("room", backend, &b).ok());
  auto again = events->RegisterRoomListener("room", backend, &a);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), "already registered");
  // The same listener may listen to other subjects.
  ASSERT_TRUE(events->RegisterRoomListener("room", BackendRef{"b2", true}, &a).ok());
  ASSERT_TRUE(events->RegisterSessionListener("sid", backend, &a).ok());

  AsyncMessage msg;
  msg.type = "message";
  msg.id = "m1";
  ASSERT_TRUE(events->PublishRoomMessage("room", backend, msg).ok());
  // Publishing stamps the caller's own object, which is what allows the exact comparison with the
  // received time below.
  EXPECT_NE(msg.send_time, SendTime{});
  for (auto* l : {&a, &b}) {
    auto got = l->next();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->id, "m1");
    EXPECT_EQ(got->send_time, msg.send_time);
  }

  // A listener that unregistered gets nothing more; unknown ones are fine.
  ASSERT_TRUE(events->UnregisterRoomListener("room", backend, &a).ok());
  ASSERT_TRUE(events->UnregisterRoomListener("room", backend, &a).ok());
  ASSERT_TRUE(events->UnregisterUserListener("nobody", backend, &a).ok());
  msg.id = "m2";
  ASSERT_TRUE(events->PublishRoomMessage("room", backend, msg).ok());
  ASSERT_EQ(b.next()->id, "m2");
  // b already has m2 at this point, so a copy for a would be due as well; the short wait covers a
  // late delivery.
  EXPECT_FALSE(a.next(100ms).has_value());
  // Registering again after unregistering works.
  ASSERT_TRUE(events->RegisterRoomListener("room", backend, &a).ok());

  EXPECT_TRUE(await(events->Close(ctx_)).ok());
  auto st = events->PublishRoomMessage("room", backend, msg);
  EXPECT_TRUE(!st.ok() && st.error().Is(nats::kErrConnectionClosed));
}

// CountingClient is a bus client that keeps count of live subscriptions;
// it can hold one Subscribe call until the test lets it go on.
class CountingClient : public nats::Client {
 public:
  Status Publish(std::string_view, std::string_view) override { return Ok(); }
  Result<std::unique_ptr<nats::Subscription>> Subscribe(std::string_view,
                                                        std::shared_ptr<nats::MessageQueue>) override {
    // exchange lets a single call take the hold; calls from other threads pass meanwhile.
    if (holdNext.exchange(false)) {
      held.set_value();
      // get_future works once for a promise, so a client can hold one call in its lifetime.
      release.get_future().wait();
    }
    std::this_thread::yield();  // widens the window between the two halves of a registration
    uint64_t id = next_.fetch_add(1);
    {
      std::lock_guard lock(mu_);
      live_.insert(id);
    }
    // Sub keeps a plain pointer to the client, so the client must outlive its subscriptions.
    return std::unique_ptr<nats::Subscription>(new Sub(this, id));
  }
  asio::awaitable<Status> Close(Context) override { co_return Ok(); }

  size_t Live() {
    std::lock_guard lock(mu_);
    return live_.size();
  }
  int DoubleUnsubscribes() {
    std::lock_guard lock(mu_);
    return doubles_;
  }

  std::atomic<bool> holdNext{false};
  std::promise<void> held, release;

 private:
  struct Sub : nats::Subscription {
    Sub(CountingClient* c, uint64_t id) : client(c), id(id) {}
    Status Unsubscribe() override {
      std::lock_guard lock(client->mu_);
      if (client->live_.erase(id) == 0) client->doubles_++;
      return Ok();
    }
    CountingClient* client;
    uint64_t id;
  };
  std::atomic<uint64_t> next_{1};
  std::mutex mu_;
  std::set<uint64_t> live_;
  int doubles_ = 0;
};

// Registrations of one subject from several threads, and one listener
// registered and unregistered at the same time from two threads, leave no
// subscription behind and never unsubscribe one twice.
TEST(EventsRegistrationTest, ConcurrentRegisterAndUnregisterOfOneSubject) {
  asio::io_context io;
  auto client = std::make_shared<CountingClient>();
  auto events = NewAsyncEventsWithClient(client, std::make_shared<log::MemoryLogger>());
  const BackendRef backend{"b1", true};
  constexpr int kRounds = 2000;
  TestListener own1(io.get_executor()), own2(io.get_executor()), shared(io.get_executor());
  std::atomic<int> failures{0};
  // mayBeRegistered is true for the thread that registers shared over and over: whether the other
  // thread has unregistered it in between is chance, so "already registered" is a valid answer
  // there and nowhere else.
  auto check = [&](const Status& st, bool mayBeRegistered) {
    if (!st.ok() && !(mayBeRegistered && st.error().Is(kErrAlreadyRegistered))) failures++;
  };
  std::vector<std::thread> threads;
  for (auto* own : {&own1, &own2}) {
    threads.emplace_back([&, own] {
      for (int i = 0; i < kRounds; ++i) {
        check(events->RegisterRoomListener("room", backend, own), false);
        check(events->UnregisterRoomListener("room", backend, own), false);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) check(events->RegisterRoomListener("room", backend, &shared), true);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) check(events->UnregisterRoomListener("room", backend, &shared), false);
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Either thread may have had the last word on shared, so this brings it to a known state; it
  // succeeds whether or not the listener is registered.
  ASSERT_TRUE(events->UnregisterRoomListener("room", backend, &shared).ok());
  EXPECT_EQ(client->Live(), 0u);
  EXPECT_EQ(client->DoubleUnsubscribes(), 0);
  // Nothing stale is left in the table: the listener registers again.
  ASSERT_TRUE(events->RegisterRoomListener("room", backend, &shared).ok());
  EXPECT_EQ(client->Live(), 1u);
  ASSERT_TRUE(events->UnregisterRoomListener("room", backend, &shared).ok());
  EXPECT_EQ(client->Live(), 0u);
}

// While the bus client subscribes, other registrations go on (no lock is
// held across the call); a registration unregistered meanwhile drops the
// subscription it gets, and a second registration of it is refused.
TEST(EventsRegistrationTest, SubscribingHoldsNoLock) {
  asio::io_context io;
  auto client = std::make_shared<CountingClient>();
  auto events = NewAsyncEventsWithClient(client, std::make_shared<log::MemoryLogger>());
  const BackendRef backend{"b1", true};
  TestListener slow(io.get_executor()), other(io.get_executor());
  client->holdNext = true;
  // launch::async gives the call a thread of its own; a deferred call would not run before get(),
  // and held would never be set.
  auto registering = std::async(std::launch::async, [&] { return events->RegisterUserListener("slow", backend, &slow); });
  // From here on the entry for slow is in the table and its Subscribe call has not returned.
  ASSERT_EQ(client->held.get_future().wait_for(5s), std::future_status::ready);

  // Registers another listener under another subject, but through the same mutex. If
  // registerListener kept the lock while subscribing, this would hang until the release.
  auto elsewhere = std::async(std::launch::async, [&] {
    Status st = events->RegisterRoomListener("room", backend, &other);
    if (st.ok()) st = events->UnregisterRoomListener("room", backend, &other);
    return st;
  });
  // Destructors of std::async futures wait for their threads, so the held call has to be released
  // before the test may fail.
  if (elsewhere.wait_for(5s) != std::future_status::ready) {
    client->release.set_value();  // so that the test ends
    FAIL() << "a registration waited for another one's subscribing";
  }
  EXPECT_TRUE(elsewhere.get().ok());
  auto twice = events->RegisterUserListener("slow", backend, &slow);
  EXPECT_TRUE(!twice.ok() && twice.error().Is(kErrAlreadyRegistered));
  // Finds the entry without a subscription, marks it removed and returns at once, leaving nothing
  // to unsubscribe here.
  EXPECT_TRUE(events->UnregisterUserListener("slow", backend, &slow).ok());

  // The held call now gets its subscription, finds the entry marked and unsubscribes, so it
  // reports Ok and no subscription is live afterwards.
  client->release.set_value();
  EXPECT_TRUE(registering.get().ok());
  EXPECT_EQ(client->Live(), 0u);
  EXPECT_EQ(client->DoubleUnsubscribes(), 0);
}

// A listener that reads slowly holds the in-process delivery back and
// loses nothing; one that stops reading loses messages once the stall limit
// has passed, and only its own.
TEST_F(EventsTest, LoopbackWaitsForSlowListenersAndDropsOnlyForStuckOnes) {
  auto events = NewAsyncEventsWithClient(nats::LoopbackClient::New(io_.get_executor(), logger_, 50ms), logger_);
  const BackendRef backend{"b1", true};
  // slow and stuck have room for one message, so a second one has to wait until they read; fast
  // takes the default of 256.
  TestListener slow(io_.get_executor(), 1), stuck(io_.get_executor(), 1), fast(io_.get_executor());
  ASSERT_TRUE(events->RegisterBackendRoomListener("r", backend, &slow).ok());
  ASSERT_TRUE(events->RegisterBackendRoomListener("r", backend, &fast).ok());
  AsyncMessage msg;
  msg.type = "room";
  for (int i = 0; i < 10; ++i) {
    msg.id = std::to_string(i);
    ASSERT_TRUE(events->PublishBackendRoomMessage("r", backend, msg).ok());
  }
  for (int i = 0; i < 10; ++i) {
    auto got = slow.next();
    ASSERT_TRUE(got.has_value()) << i;
    EXPECT_EQ(got->id, std::to_string(i));
    // 5ms between reads is a tenth of the 50ms stall limit, so this listener counts as slow but
    // not as stuck.
    std::this_thread::sleep_for(5ms);
  }
  for (int i = 0; i < 10; ++i) ASSERT_EQ(fast.next()->id, std::to_string(i));
  EXPECT_FALSE(logger_->Contains("Slow consumer"));

  ASSERT_TRUE(events->RegisterBackendRoomListener("r2", backend, &stuck).ok());
  ASSERT_TRUE(events->RegisterBackendRoomListener("r2", backend, &fast).ok());
  // Message 0 fills the queue of stuck; 1 and 2 find it full and are expected to be lost after the
  // stall limit.
  for (int i = 0; i < 3; ++i) {
    msg.id = std::to_string(i);
    ASSERT_TRUE(events->PublishBackendRoomMessage("r2", backend, msg).ok());
  }
  for (int i = 0; i < 3; ++i) ASSERT_EQ(fast.next()->id, std::to_string(i));
  // The fast listener is not held back; the stuck one reads nothing for
  // longer than the stall limit (bounded wait for the stall).
  for (auto deadline = std::chrono::steady_clock::now() + 2s;
       !logger_->Contains("Slow consumer ") && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(stuck.next()->id, "0");
  EXPECT_FALSE(stuck.next(100ms).has_value());
  EXPECT_TRUE(logger_->Contains("Slow consumer " + GetSubjectForBackendRoomId("r2", backend) + ", dropping message"));
  EXPECT_TRUE(await(events->Close(ctx_)).ok());
}

class NatsEventsTest : public EventsTest {
 protected:
  void SetUp() override {
    // Skipping comes before the base SetUp, so no threads or server exist then. googletest still
    // calls TearDown, which copes with that: there is no server to reset and no thread to join.
    if (!nats::testing::HaveNatsServer()) GTEST_SKIP() << "nats-server not installed";
    EventsTest::SetUp();
    server_ = std::make_unique<nats::testing::NatsServer>();
    ASSERT_TRUE(server_->Running());
  }
  void TearDown() override {
    server_.reset();
    EventsTest::TearDown();
  }
  std::unique_ptr<nats::testing::NatsServer> server_;
};

TEST_F(NatsEventsTest, TwoServersExchangeRoomUserAndSessionMessages) {
  // Two bus clients on one nats-server. Publications go out on one and the listeners are on two,
  // so the messages have to pass through the server.
  auto one = connect(server_->Url());
  auto two = connect(server_->Url());
  ASSERT_TRUE(one && two);
  auto info = one->GetServerInfoNats();
  EXPECT_TRUE(info.connected);
  EXPECT_EQ(info.serverUrl, server_->Url());
  EXPECT_FALSE(info.serverId.empty());

  const BackendRef backend{"b1", true};
  auto strand = asio::make_strand(io_);
  TestListener room(strand), user(strand), session(strand), otherBackend(strand);
  ASSERT_TRUE(two->RegisterRoomListener("room", backend, &room).ok());
  ASSERT_TRUE(two->RegisterUserListener("alice", backend, &user).ok());
  ASSERT_TRUE(two->RegisterSessionListener("sid-1", backend, &session).ok());
  // Same room id but another backend, so the subject differs and the message for b1 must not
  // arrive here.
  ASSERT_TRUE(two->RegisterRoomListener("room", BackendRef{"b2", true}, &otherBackend).ok());
  // Let the subscriptions reach the server before the first publication.
  std::this_thread::sleep_for(200ms);

  AsyncMessage msg;
  msg.type = "message";
  msg.id = "room-msg";
  ASSERT_TRUE(one->PublishRoomMessage("room", backend, msg).ok());
  AsyncMessage perms;
  perms.type = "permissions";
  perms.permissions = {"publish-media"};
  ASSERT_TRUE(one->PublishUserMessage("alice", backend, perms).ok());
  AsyncMessage offer;
  offer.type = "sendoffer";
  offer.send_offer = SendOfferMessage{"mid", "sid-0", std::nullopt};
  ASSERT_TRUE(one->PublishSessionMessage("sid-1", backend, offer).ok());

  auto gotRoom = room.next();
  ASSERT_TRUE(gotRoom.has_value());
  EXPECT_EQ(gotRoom->id, "room-msg");
  auto gotUser = user.next();
  ASSERT_TRUE(gotUser.has_value());
  EXPECT_EQ(gotUser->permissions, std::vector<std::string>{"publish-media"});
  auto gotSession = session.next();
  ASSERT_TRUE(gotSession.has_value() && gotSession->send_offer.has_value());
  EXPECT_EQ(gotSession->send_offer->message_id, "mid");
  EXPECT_FALSE(otherBackend.next(100ms).has_value());

  // Undecodable payloads published by someone else are dropped by the
  // listener without harm, and the next message still arrives.
  auto raw = await(nats::NewClient(ctx_, io_.get_executor(), server_->Url()));
  // A bare bus client is needed because the publish methods of AsyncEvents encode an AsyncMessage
  // and can't send arbitrary text.
  ASSERT_TRUE(raw.ok());
  // (one connection for both, so that they arrive in this order)
  ASSERT_TRUE((*raw)->Publish(GetSubjectForSessionId("sid-1", backend), "{garbage").ok());
  msg.id = "after-garbage";
  ASSERT_TRUE((*raw)->Publish(GetSubjectForSessionId("sid-1", backend), api::ToJson(msg)).ok());
  auto logger = std::make_shared<log::MemoryLogger>();
  auto received = std::make_shared<std::promise<std::optional<AsyncMessage>>>();
  // The captures are by value: if the wait below times out, the test body ends while the coroutine
  // may still be suspended and using them.
  asio::co_spawn(
      strand,
      [queue = session.queue, logger, received]() -> asio::awaitable<void> {
        received->set_value(co_await ReceiveAsyncMessage(queue, *logger));
      },
      asio::detached);
  auto future = received->get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  auto after = future.get();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->id, "after-garbage");
  EXPECT_TRUE(logger->Contains("Could not decode message on session.sid-1: "));

  EXPECT_TRUE(await((*raw)->Close(ctx_)).ok());
  EXPECT_TRUE(await(one->Close(ctx_)).ok());
  EXPECT_TRUE(await(two->Close(ctx_)).ok());
}

// Stops and restarts the server under two connected clients. Subscriptions have to come back
// without a new register call, since AsyncEventsNats does nothing about reconnecting itself.
TEST_F(NatsEventsTest, RecoversAfterServerRestart) {
  auto one = connect(server_->Url());
  auto two = connect(server_->Url());
  ASSERT_TRUE(one && two);
  const BackendRef backend{"b1", true};
  TestListener listener(io_.get_executor());
  ASSERT_TRUE(two->RegisterSessionListener("sid", backend, &listener).ok());
  std::this_thread::sleep_for(200ms);

  AsyncMessage msg;
  msg.type = "message";
  msg.id = "before";
  ASSERT_TRUE(one->PublishSessionMessage("sid", backend, msg).ok());
  ASSERT_EQ(listener.next()->id, "before");

  server_->Stop();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The loss of the connection is noticed with a delay, so it is polled for up to ten seconds.
  while (one->GetServerInfoNats().connected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(one->GetServerInfoNats().connected);
  // Published while the server is away: may be lost, must not fail hard.
  msg.id = "meanwhile";
  (void)one->PublishSessionMessage("sid", backend, msg);

  ASSERT_TRUE(server_->Start());
  // Delivery resumes without new clients or registrations.
  std::optional<AsyncMessage> got;
  deadline = std::chrono::steady_clock::now() + 20s;
  int n = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // Publishes a new numbered message in each round: those sent before both clients are connected
    // again can get lost, so a single one would not be enough.
    msg.id = "after-" + std::to_string(n++);
    (void)one->PublishSessionMessage("sid", backend, msg);
    // The wait also paces the rounds. The message from the outage may have been buffered and
    // arrive first, so it is skipped below.
    got = listener.next(200ms);
    while (got && got->id == "meanwhile") got = listener.next(200ms);
    if (got) break;
  }
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->id.rfind("after-", 0), 0u) << got->id;
  EXPECT_TRUE(logger_->Contains("NATS client disconnected"));
  EXPECT_TRUE(logger_->Contains("NATS client reconnected to " + server_->Url()));
  EXPECT_TRUE(one->GetServerInfoNats().connected);

  EXPECT_TRUE(await(one->Close(ctx_)).ok());
  EXPECT_TRUE(await(two->Close(ctx_)).ok());
}

}  // namespace
}  // namespace signaling::events
