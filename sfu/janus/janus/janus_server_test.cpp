// The gateway against a real Janus server (videoroom plugin, WebSocket
// transport), started once for this test program. Where janus is not
// installed the tests are skipped.

#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "async/fan_out.h"
#include "async/loops.h"
#include "async/testing/run_loop.h"
#include "log/log.h"
#include "sfu/janus/janus/gateway.h"
#include "sfu/janus/janus/testing/janus_process.h"

namespace signaling::janus {
namespace {

namespace asio = boost::asio;
using async::testing::RunBodyOn;
using async::testing::Sleep;
using namespace std::chrono_literals;
using testing::JanusProcess;

// Drives the gateway client through connecting, creating sessions, attaching handles, plugin
// requests, keepalives and teardown, and checks both the replies and the client's own counters. A
// global test environment fills one shared holder with the server process or its start error, and
// the fixture turns that into a URL, a memory logger, a context and a set of threaded loops. Test
// bodies are coroutines run on a chosen loop, while the gateway gets the executor that ForKey
// picks for the URL, so calls may come from another loop than the gateway's. Most tests use the
// shared server; the last one starts its own, because it pauses and kills it.
constexpr const char* kVideoRoom = "janus.plugin.videoroom";

// The Janus server shared by the tests of this program.
struct SharedJanus {
  // Null until the environment has started Janus, and null again after TearDown. The fixture fails
  // a test when it finds this null although janus is installed.
  std::unique_ptr<JanusProcess> process;
  // Set when starting failed, so that each test can report the reason. When janus is not
  // installed, both fields stay empty.
  std::optional<Error> error;
};
// The function-local static is built on first use, so it does not depend on the initialization
// order of the other globals.
SharedJanus& Shared() {
  static SharedJanus shared;
  return shared;
}

class JanusEnvironment : public ::testing::Environment {
 public:
  // Runs before the first test. A failed start is recorded instead of asserted here; the fixture
  // then reports it for each test.
  void SetUp() override {
    if (!JanusProcess::Installed()) return;
    auto started = JanusProcess::Start();
    if (started.ok()) {
      Shared().process = std::move(*started);
    } else {
      Shared().error = started.error();
    }
  }
  // Ends the process object after the last test instead of leaving it to the destruction of
  // statics at exit.
  void TearDown() override { Shared().process.reset(); }
};
// The registration has to happen before RUN_ALL_TESTS, which initializing a global ensures.
// GoogleTest takes ownership of the environment, so nothing here deletes it.
[[maybe_unused]] auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new JanusEnvironment);

class CountingListener : public GatewayListener {
 public:
  explicit CountingListener(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  asio::any_io_executor ListenerExecutor() const override { return executor_; }
  void ConnectionInterrupted() override { ++interrupted; }
  // Atomic because the test reads it from loop 0 and from the test's main thread, while the
  // listener's executor belongs to loop 2.
  std::atomic<int> interrupted{0};

 private:
  asio::any_io_executor executor_;
};

// The value of key in the plugin's answer of a reply.
boost::json::value PluginValue(const Message& reply, const char* key) {
  // A reply without plugin data and an answer without the key both give a JSON null, so a
  // comparison with an expected value fails as an ordinary test failure. An answer that is not
  // valid JSON, or not an object, makes Boost.JSON throw.
  if (!reply.plugindata) return nullptr;
  auto data = boost::json::parse(reply.plugindata->data.view());
  const auto* found = data.as_object().if_contains(key);
  // Returns a copy, since found points into the local data.
  return found ? *found : boost::json::value(nullptr);
}

class JanusServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP and ASSERT_TRUE both return from SetUp, and GoogleTest then leaves out the test
    // body, so a body can rely on url being set.
    if (!JanusProcess::Installed()) GTEST_SKIP() << "janus is not installed (command -v janus): skipping";
    ASSERT_TRUE(Shared().process) << "janus did not start: " << (Shared().error ? Shared().error->Text() : "");
    url = Shared().process->Url();
  }

  std::string url;
  std::shared_ptr<log::MemoryLogger> logger = std::make_shared<log::MemoryLogger>();
  // Built from logger, so it must stay declared after it: members are initialized in declaration
  // order.
  Context ctx = Context::Background().WithLogger(logger);
  // Declared last and therefore destroyed first, while the url, logger and ctx used by the
  // coroutines still exist.
  async::testing::ThreadedLoops test;
};

TEST_F(JanusServerTest, InfoDescribesTheServer) {
  RunBodyOn(test.loops.At(0), [&]() -> asio::awaitable<void> {
    auto gw = co_await NewGateway(ctx, test.loops.ForKey(url).get_executor(), url, {});
    // ASSERT macros contain a plain return, which a coroutine does not allow. The bodies therefore
    // use EXPECT followed by an explicit co_return before the result is dereferenced. The streamed
    // error text is evaluated only when the expectation fails.
    EXPECT_TRUE(gw.ok()) << gw.error().Text();
    if (!gw.ok()) co_return;
    auto info = co_await (*gw)->Info(ctx);
    EXPECT_TRUE(info.ok()) << info.error().Text();
    if (info.ok()) {
      EXPECT_EQ(info->name, "Janus WebRTC Server");
      EXPECT_GE(info->version, 1100);
      EXPECT_FALSE(info->version_string.empty());
      EXPECT_FALSE(info->author.empty());
      EXPECT_TRUE(info->data_channels);
      EXPECT_EQ(info->plugins.count(kVideoRoom), 1u);
      // Together with the line above, this requires videoroom to be the one plugin the test server
      // has loaded.
      EXPECT_EQ(info->plugins.size(), 1u);
      EXPECT_EQ(info->transports.count("janus.transport.websockets"), 1u);
      EXPECT_FALSE(info->dependencies.libnice.empty());
    }
    (*gw)->Close();
  });
}

TEST_F(JanusServerTest, SessionsHandlesAndPluginMessages) {
  RunBodyOn(test.loops.At(1), [&]() -> asio::awaitable<void> {
    auto gw = co_await NewGateway(ctx, test.loops.ForKey(url).get_executor(), url, {});
    EXPECT_TRUE(gw.ok()) << gw.error().Text();
    if (!gw.ok()) co_return;
    auto session = co_await (*gw)->Create(ctx);
    EXPECT_TRUE(session.ok()) << session.error().Text();
    if (!session.ok()) co_return;
    EXPECT_NE((*session)->Id(), 0u);
    auto handle = co_await (*session)->Attach(ctx, kVideoRoom, {});
    EXPECT_TRUE(handle.ok()) << handle.error().Text();
    if (!handle.ok()) co_return;
    auto h = *handle;

    // A synchronous plugin request: the answer is in the "success" reply.
    auto created = co_await h->Request(ctx, RawJson(R"({"request":"create","publishers":1})"));
    EXPECT_TRUE(created.ok()) << created.error().Text();
    if (!created.ok()) co_return;
    EXPECT_EQ(created->plugindata->plugin, kVideoRoom);
    EXPECT_EQ(PluginValue(*created, "videoroom"), "created");
    // The create request names no room, so the id comes from the server. It stays a JSON value to
    // be compared with the list entries and serialized into the join request: an id of 1234 ends
    // up there as "room":1234.
    const auto room = PluginValue(*created, "room");
    EXPECT_TRUE(room.is_number());
    auto listed = co_await h->Request(ctx, RawJson(R"({"request":"list"})"));
    EXPECT_TRUE(listed.ok());
    if (listed.ok()) {
      bool found = false;
      const auto list = PluginValue(*listed, "list");
      for (const auto& r : list.as_array()) found = found || r.at("room") == room;
      EXPECT_TRUE(found) << listed->plugindata->data.view();
    }
    // An asynchronous one: acknowledged, then answered with an "event".
    auto joined = co_await h->Message(
        ctx, RawJson(R"({"request":"join","ptype":"publisher","room":)" + boost::json::serialize(room) + "}"), RawJson());
    EXPECT_TRUE(joined.ok()) << joined.error().Text();
    if (joined.ok()) {
      EXPECT_EQ(joined->kind, MessageKind::kEvent);
      EXPECT_EQ(PluginValue(*joined, "videoroom"), "joined");
    }
    // The plugin's own errors come in its answer, not as Janus errors.
    auto missing = co_await h->Request(ctx, RawJson(R"({"request":"destroy","room":987654321})"));
    EXPECT_TRUE(missing.ok());
    if (missing.ok()) EXPECT_EQ(PluginValue(*missing, "error_code"), 426);

    EXPECT_TRUE((co_await (*session)->KeepAlive(ctx)).ok());
    auto trickled = co_await h->Trickle(ctx, RawJson(R"({"completed":true})"));
    EXPECT_TRUE(trickled.ok()) << trickled.error().Text();

    // The counters follow the lifecycle: one session and one handle now, no handle after Detach,
    // no session after Destroy. The final check for zero transactions shows that no request made
    // above is still registered as waiting.
    auto stats = co_await (*gw)->Stats();
    EXPECT_EQ(stats.sessions, 1u);
    EXPECT_EQ(stats.handles, 1u);
    EXPECT_TRUE((co_await h->Detach(ctx)).ok());
    EXPECT_EQ((co_await (*gw)->Stats()).handles, 0u);
    EXPECT_TRUE((co_await (*session)->Destroy(ctx)).ok());
    stats = co_await (*gw)->Stats();
    EXPECT_EQ(stats.sessions, 0u);
    EXPECT_EQ(stats.transactions, 0u);
    (*gw)->Close();
  });
}

TEST_F(JanusServerTest, PingsKeepTheConnectionAlive) {
  // Pings every 20 ms, and a connection without anything read for 150 ms
  // counts as dead: only Janus's pongs keep this one open while no request
  // is made.
  GatewayOptions options;
  options.pingPeriod = 20ms;
  options.pongWait = 150ms;
  RunBodyOn(test.loops.At(2), [&]() -> asio::awaitable<void> {
    auto gw = co_await NewGateway(ctx, test.loops.ForKey(url).get_executor(), url, {}, options);
    EXPECT_TRUE(gw.ok());
    if (!gw.ok()) co_return;
    auto session = co_await (*gw)->Create(ctx);
    EXPECT_TRUE(session.ok());
    // Four times pongWait, with time for about 30 pings. Without pongs the connection would count
    // as dead well before the sleep ends.
    co_await Sleep(600ms);
    EXPECT_TRUE((*gw)->Connected());
    // The session is kept alive with "keepalive" requests.
    if (session.ok()) {
      auto ack = co_await (*session)->KeepAlive(ctx);
      EXPECT_TRUE(ack.ok()) << ack.error().Text();
      if (ack.ok()) EXPECT_EQ(ack->kind, MessageKind::kAck);
    }
    // This is the log text that the last test expects after its server is killed, so finding it
    // here would mean that reading had failed.
    EXPECT_FALSE(logger->Contains("conn.NextReader")) << logger->Text();
    (*gw)->Close();
  });
}

TEST_F(JanusServerTest, UnknownSessionsAndHandlesGiveTheirErrorCodes) {
  RunBodyOn(test.loops.At(0), [&]() -> asio::awaitable<void> {
    auto gw = co_await NewGateway(ctx, test.loops.ForKey(url).get_executor(), url, {});
    EXPECT_TRUE(gw.ok());
    if (!gw.ok()) co_return;
    auto session = co_await (*gw)->Create(ctx);
    EXPECT_TRUE(session.ok());
    if (!session.ok()) co_return;
    auto s = *session;
    auto handle = co_await s->Attach(ctx, kVideoRoom, {});
    EXPECT_TRUE(handle.ok());
    if (!handle.ok()) co_return;

    // Built directly instead of through Attach, so the server knows nothing of it. The session has
    // a single attached handle, and an id 1000 above that one cannot match it.
    auto unknownHandle = std::make_shared<Handle>((*handle)->Id() + 1000, s->Id(), *gw, std::weak_ptr<HandleListener>());
    auto r = co_await unknownHandle->Request(ctx, RawJson(R"({"request":"list"})"));
    EXPECT_FALSE(r.ok());
    if (!r.ok()) EXPECT_EQ(ErrorCode(r.error()), kErrorNoSuchHandle) << r.error().Text();
    r = co_await unknownHandle->Detach(ctx);
    EXPECT_FALSE(r.ok());
    if (!r.ok()) EXPECT_EQ(ErrorCode(r.error()), kErrorNoSuchHandle) << r.error().Text();

    EXPECT_TRUE((co_await (*handle)->Detach(ctx)).ok());
    EXPECT_TRUE((co_await s->Destroy(ctx)).ok());
    // The destroyed session is unknown now, and so are its handles.
    r = co_await s->KeepAlive(ctx);
    EXPECT_FALSE(r.ok());
    if (!r.ok()) EXPECT_EQ(ErrorCode(r.error()), kErrorNoSuchSession) << r.error().Text();
    auto attached = co_await s->Attach(ctx, kVideoRoom, {});
    EXPECT_FALSE(attached.ok());
    if (!attached.ok()) EXPECT_EQ(ErrorCode(attached.error()), kErrorNoSuchSession);
    // The handle was detached before its session was destroyed, yet the expected code is the
    // session's: the missing session takes precedence over the missing handle.
    r = co_await (*handle)->Request(ctx, RawJson(R"({"request":"list"})"));
    EXPECT_FALSE(r.ok());
    if (!r.ok()) EXPECT_EQ(ErrorCode(r.error()), kErrorNoSuchSession) << r.error().Text();
    // Requests answered with an error must also leave the transaction table.
    EXPECT_EQ((co_await (*gw)->Stats()).transactions, 0u);
    (*gw)->Close();
  });
}

TEST_F(JanusServerTest, ManyHandlesWithRequestsFromSeveralLoops) {
  constexpr int kHandles = 500;
  // Kept outside the coroutine because the later bodies, on other loops, share this one gateway
  // and session.
  std::shared_ptr<Gateway> gw;
  std::shared_ptr<Session> session;
  RunBodyOn(test.loops.At(0), [&]() -> asio::awaitable<void> {
    auto dialed = co_await NewGateway(ctx, test.loops.ForKey(url).get_executor(), url, {});
    EXPECT_TRUE(dialed.ok());
    if (!dialed.ok()) co_return;
    gw = *dialed;
    auto created = co_await gw->Create(ctx);
    EXPECT_TRUE(created.ok());
    if (created.ok()) session = *created;
  });
  ASSERT_TRUE(session);

  // Every loop attaches its share of the handles at once; each handle
  // creates a room with an id of its own and must get that id back.
  // Room ids not used before by this Janus (the test may run repeatedly).
  static uint64_t runs = 0;
  // The first run uses rooms 100000 to 100499, the second 100500 to 100999, and so on.
  const uint64_t firstRoom = 100000 + kHandles * runs++;
  // Guards roomOfHandle and failures, which coroutines on several loop threads write.
  std::mutex mu;
  std::map<uint64_t, uint64_t> roomOfHandle;
  std::vector<std::string> failures;
  std::vector<std::future<void>> running;
  for (size_t loop = 0; loop < test.loops.Size(); ++loop) {
    std::vector<int> mine;
    // Deals the indexes out in turn. With 4 loops, loop 1 gets 1, 5, 9 up to 497, and each loop
    // gets 125 of the 500.
    for (int i = static_cast<int>(loop); i < kHandles; i += static_cast<int>(test.loops.Size())) mine.push_back(i);
    auto ex = test.loops.At(loop).get_executor();
    // ex and mine are captured by value because they end with this loop iteration, while the
    // coroutine runs on. The future carries its completion, or an exception, back to the test
    // thread.
    running.push_back(asio::co_spawn(
        ex,
        [&, ex, mine]() -> asio::awaitable<void> {
          co_await async::FanOut(ex, mine, [&](int i) -> asio::awaitable<void> {
            auto handle = co_await session->Attach(ctx, kVideoRoom, {});
            if (!handle.ok()) {
              std::lock_guard lock(mu);
              failures.push_back("attach: " + handle.error().Text());
              co_return;
            }
            const uint64_t room = firstRoom + static_cast<uint64_t>(i);
            auto reply =
                co_await (*handle)->Request(ctx, RawJson(R"({"request":"create","room":)" + std::to_string(room) + "}"));
            // Evaluated before the detach; the check of reply.ok() comes first so that a failed
            // reply is not dereferenced.
            const bool ok = reply.ok() && PluginValue(*reply, "room") == room;
            auto detached = co_await (*handle)->Detach(ctx);
            // Locked only after the last co_await. A mutex held across a suspension could block
            // the loop's other coroutines that want it.
            std::lock_guard lock(mu);
            if (!ok) failures.push_back("create " + std::to_string(room) + ": " + (reply.ok() ? reply->plugindata->data.str() : reply.error().Text()));
            if (!detached.ok()) failures.push_back("detach: " + detached.error().Text());
            // Keyed by handle id, so two handles with the same id would collapse into one entry
            // and leave the map smaller than kHandles.
            roomOfHandle[(*handle)->Id()] = room;
          });
        },
        asio::use_future));
  }
  for (auto& f : running) {
    // The time limit turns a lost reply into a test failure instead of an endless wait. The get()
    // below rethrows whatever the coroutine threw.
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready) << "requests hang";
    f.get();
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
  EXPECT_EQ(roomOfHandle.size(), static_cast<size_t>(kHandles)) << "handle ids are unique";

  RunBodyOn(test.loops.At(2), [&]() -> asio::awaitable<void> {
    auto stats = co_await gw->Stats();
    EXPECT_EQ(stats.transactions, 0u);
    EXPECT_EQ(stats.handles, 0u);
    EXPECT_TRUE((co_await session->Destroy(ctx)).ok());
    gw->Close();
  });
}

TEST_F(JanusServerTest, AServerThatStopsAnsweringAndThenDies) {
  // A Janus of this test's own: it is paused and killed.
  auto own = JanusProcess::Start();
  ASSERT_TRUE(own.ok()) << own.error().Text();
  const std::string ownUrl = (*own)->Url();
  auto listener = std::make_shared<CountingListener>(test.loops.At(2).get_executor());
  std::shared_ptr<Gateway> gw;
  // A second gateway to the same server, so that the timeout can be tested in 300 ms while
  // requests on gw keep their own limit and are still waiting when the server is killed.
  std::shared_ptr<Gateway> quick;  // with a short time limit
  std::shared_ptr<Session> session;
  std::shared_ptr<Handle> handle;
  RunBodyOn(test.loops.At(0), [&]() -> asio::awaitable<void> {
    auto owner = test.loops.ForKey(ownUrl).get_executor();
    auto dialed = co_await NewGateway(ctx, owner, ownUrl, listener);
    EXPECT_TRUE(dialed.ok());
    if (!dialed.ok()) co_return;
    gw = *dialed;
    GatewayOptions options;
    options.requestTimeout = 300ms;
    dialed = co_await NewGateway(ctx, owner, ownUrl, {}, options);
    EXPECT_TRUE(dialed.ok());
    if (!dialed.ok()) co_return;
    quick = *dialed;
    auto created = co_await gw->Create(ctx);
    EXPECT_TRUE(created.ok());
    if (!created.ok()) co_return;
    session = *created;
    auto attached = co_await session->Attach(ctx, kVideoRoom, {});
    EXPECT_TRUE(attached.ok());
    if (attached.ok()) handle = *attached;
  });
  // The handle is the last object set in the body above, so this one check also covers gw, quick
  // and session.
  ASSERT_TRUE(handle);

  (*own)->Pause();
  // Nothing is answered: a request ends at its time limit.
  RunBodyOn(test.loops.At(1), [&]() -> asio::awaitable<void> {
    auto info = co_await quick->Info(ctx);
    EXPECT_FALSE(info.ok());
    if (!info.ok()) EXPECT_TRUE(info.error().Is(kErrTimeout)) << info.error().Text();
  });

  // Requests from every loop wait; then Janus dies.
  constexpr int kPerLoop = 8;
  std::mutex mu;
  std::vector<std::string> outcomes;
  std::vector<std::future<void>> running;
  for (size_t loop = 0; loop < test.loops.Size(); ++loop) {
    auto ex = test.loops.At(loop).get_executor();
    std::vector<int> which(kPerLoop);
    for (int i = 0; i < kPerLoop; ++i) which[i] = i;
    running.push_back(asio::co_spawn(
        ex,
        [&, ex, which]() -> asio::awaitable<void> {
          co_await async::FanOut(ex, which, [&](int i) -> asio::awaitable<void> {
            Status st = Ok();
            // Mixes three kinds of request, because each must end in the same way. For i from 0 to
            // 7, Info gets 0, 3 and 6, KeepAlive gets 1, 4 and 7, and Message gets 2 and 5.
            if (i % 3 == 0) {
              auto r = co_await gw->Info(ctx);
              if (!r.ok()) st = r.error();
            } else if (i % 3 == 1) {
              auto r = co_await session->KeepAlive(ctx);
              if (!r.ok()) st = r.error();
            } else {
              auto r = co_await handle->Message(ctx, RawJson(R"({"request":"list"})"), RawJson());
              if (!r.ok()) st = r.error();
            }
            std::lock_guard lock(mu);
            // Joins the error text and its code, so that one string comparison below checks both.
            // An unexpected success shows up as "answered".
            outcomes.push_back(st.ok() ? "answered" : st.error().Text() + " " + std::to_string(ErrorCode(st.error())));
          });
        },
        asio::use_future));
  }
  RunBodyOn(test.loops.At(0), [&]() -> asio::awaitable<void> {
    const size_t all = test.loops.Size() * kPerLoop;
    // Waits up to about 5 seconds until every request is registered. Killing the server earlier
    // could let a late request find the connection gone and fail with "not connected" instead of
    // "cancelled".
    for (int i = 0; i < 1000 && (co_await gw->Stats()).transactions < all; ++i) co_await Sleep(5ms);
    EXPECT_EQ((co_await gw->Stats()).transactions, all);
  });
  (*own)->Kill();
  for (auto& f : running) {
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready) << "a request hangs after Janus died";
    f.get();
  }
  EXPECT_EQ(outcomes.size(), test.loops.Size() * kPerLoop);
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome, "cancelled 500");

  RunBodyOn(test.loops.At(0), [&]() -> asio::awaitable<void> {
    // The interruption is reported through the listener's own executor, so it may arrive after the
    // requests have ended; this polls for it for about 5 seconds at most.
    for (int i = 0; i < 1000 && listener->interrupted.load() == 0; ++i) co_await Sleep(5ms);
    EXPECT_FALSE(gw->Connected());
    // A request made after the loss is refused with an error of its own, different from that of
    // the requests that were waiting.
    auto after = co_await gw->Info(ctx);
    EXPECT_FALSE(after.ok());
    if (!after.ok()) EXPECT_EQ(after.error().Text(), "not connected");
    auto stats = co_await gw->Stats();
    EXPECT_EQ(stats.transactions, 0u);
    EXPECT_FALSE(stats.connected);
    quick->Close();
  });
  // One lost connection gives one notification, however many requests it ended. The count comes
  // from gw alone, since quick was dialed without a listener.
  EXPECT_EQ(listener->interrupted.load(), 1);
  EXPECT_TRUE(logger->Contains("conn.NextReader: "));
}

}  // namespace
}  // namespace signaling::janus
