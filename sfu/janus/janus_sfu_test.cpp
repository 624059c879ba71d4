// The Janus SFU against a real Janus server (videoroom plugin, WebSocket
// transport), started once for this test program and restarted by the
// reconnect test; a second one receives remote streams. Where janus is not
// installed the tests are skipped.

#include "sfu/janus/janus_sfu.h"

#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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
#include "async/wait.h"
#include "config/config.h"
#include "log/log.h"
#include "sfu/janus/janus/testing/janus_process.h"
#include "sfu/janus/janus_client.h"

namespace signaling::sfu::janus {
namespace {

namespace asio = boost::asio;
using async::testing::RunBodyOn;
using async::testing::Sleep;
namespace json = boost::json;
using namespace std::chrono_literals;
using ::signaling::janus::testing::JanusProcess;

// ASSERT for coroutine bodies: fails the test and ends the coroutine.
#define CO_ASSERT(cond, ...)                                  \
  do {                                                        \
    if (!(cond)) {                                            \
      ADD_FAILURE() << "assertion failed: " #cond " " __VA_ARGS__; \
      co_return;                                              \
    }                                                         \
  } while (0)

// Both pointers stay null until JanusEnvironment::SetUp has started the processes. The error holds
// the first failed start, and since SetUp returns right there, a failure of the first server
// leaves the second pointer null as well.
struct SharedJanus {
  std::unique_ptr<JanusProcess> process;
  std::unique_ptr<JanusProcess> second;  // where remote streams go
  std::optional<Error> error;
};
// The static is built on the first call, and later calls return the same object. Tests that
// restart or pause a server therefore change it for the tests that run after them, so they have to
// leave it running.
SharedJanus& Shared() {
  static SharedJanus shared;
  return shared;
}

// GoogleTest runs SetUp once before the first test and TearDown once after the last. A failed
// start is not asserted here: the text is kept in Shared().error, and JanusSfuTest::SetUp reports
// it for each test that needs a server.
class JanusEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!JanusProcess::Installed()) return;
    // The loop walks over pointers to the two unique_ptr members, so a started process is moved
    // straight into its place. The first failure ends the setup and keeps its error.
    for (auto* process : {&Shared().process, &Shared().second}) {
      auto started = JanusProcess::Start();
      if (!started.ok()) {
        Shared().error = started.error();
        return;
      }
      *process = std::move(*started);
    }
  }
  void TearDown() override {
    Shared().process.reset();
    Shared().second.reset();
  }
};
// GoogleTest takes ownership of the pointer, so it is not deleted here. The variable exists so
// that its initializer runs before main and registers the environment, and nothing reads it
// afterwards.
[[maybe_unused]] auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new JanusEnvironment);

// An audio-only offer as a browser would send it (Janus answers it without
// any ICE having happened).
constexpr const char* kOffer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=candidate:1 1 udp 2122260223 10.1.2.3 50000 typ host\r\n"
    "a=candidate:2 1 udp 2122260223 192.0.2.7 50001 typ host\r\n"
    "a=ice-ufrag:abcd\r\n"
    "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sendonly\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n";

// Listener records what the SFU tells the session.
class Listener : public sfu::Listener {
 public:
  explicit Listener(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  asio::any_io_executor ListenerExecutor() const override { return executor_; }
  void OnIceCandidate(const std::shared_ptr<Client>&, const api::RawJson& candidate) override {
    // Callbacks arrive on the executor's loop while a test may look from its own thread. A vector
    // cannot be read and grown at once, so it needs the lock.
    std::lock_guard lock(mu);
    candidates.push_back(std::string(candidate.view()));
  }
  void OnIceCompleted(const std::shared_ptr<Client>&) override { ++completed; }
  void OnUpdateOffer(const std::shared_ptr<Client>&, const api::StringMap&) override { ++updatedOffers; }
  std::string PublicId() const override { return "session"; }
  void PublisherClosed(const std::shared_ptr<Publisher>&) override { ++publishersClosed; }
  void SubscriberClosed(const std::shared_ptr<Subscriber>&) override { ++subscribersClosed; }
  void SubscriberSidUpdated(const std::shared_ptr<Subscriber>&) override { ++sidUpdates; }

  std::mutex mu;
  std::vector<std::string> candidates;
  // The counters are atomic because the test thread polls them, for example while it waits for
  // subscribersClosed, as the listener's loop raises them. They do not need mu.
  std::atomic<int> completed{0}, updatedOffers{0}, publishersClosed{0}, subscribersClosed{0}, sidUpdates{0};

 private:
  asio::any_io_executor executor_;
};

// Send hands a message to a client and waits for its answer; none when no
// answer came within the limit.
asio::awaitable<std::optional<Result<api::StringMap>>> Send(const std::shared_ptr<Client>& client, Context ctx,
                                                           api::MessageClientMessageData data,
                                                           std::chrono::milliseconds limit = 15s) {
  // An invalid message fails the test through EXPECT but is still sent, so the client's own answer
  // to it can be seen too.
  auto st = data.CheckValid();
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().Text());
  // The result and the event are shared with the callback by value. The callback may run after
  // this coroutine has given up at the limit and its frame is gone, so it must not refer to
  // locals.
  auto answer = std::make_shared<std::optional<Result<api::StringMap>>>();
  auto got = std::make_shared<OneShotEvent>();
  // The callback stores the answer first and sets the event second. In the other order the waiting
  // coroutine could wake up and copy an empty optional.
  client->SendMessage(ctx, {}, std::make_shared<api::MessageClientMessageData>(std::move(data)),
                      [answer, got](Result<api::StringMap> r) {
                        *answer = std::move(r);
                        got->Set();
                      });
  // The outcome of the wait is not looked at: after the limit the optional is still empty, which
  // already tells the caller. An empty optional means no answer, while a Result holding an error
  // means the client answered with a refusal.
  co_await async::WaitAny({got}, async::Clock::now() + limit);
  co_return *answer;
}

api::MessageClientMessageData Offer(std::string sdp = kOffer) {
  api::MessageClientMessageData d;
  d.type = "offer";
  d.payload = json::object{{"type", "offer"}, {"sdp", sdp}};
  return d;
}

// The media id "0" and line index 0 name the single audio section of kOffer. An empty sid leaves
// the candidate without a session to compare, while a filled one has to match the publisher's.
api::MessageClientMessageData Candidate(std::string sid, std::string candidate) {
  api::MessageClientMessageData d;
  d.type = "candidate";
  d.sid = std::move(sid);
  d.payload = json::object{
      {"candidate", json::object{{"candidate", candidate}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}}};
  return d;
}

// The extra text is appended right after the type line, so its options land in the [mcu] section.
// With "timeout = 1\n" the parsed text is "[mcu]\ntype = janus\ntimeout = 1\n".
config::Config McuConfig(std::string extra = "") {
  auto cfg = config::Config::Parse("[mcu]\ntype = janus\n" + extra);
  EXPECT_TRUE(cfg.ok());
  return std::move(*cfg);
}

// Each test gets its own loops, logger and context, while the Janus processes are shared. By
// convention the SFU lives on loop 0, single-loop tests put their listener on loop 1, and direct
// questions to a server run on loop 2.
class JanusSfuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps GoogleTest from running the test body, so the bodies may rely on url
    // and secondUrl being set.
    if (!JanusProcess::Installed()) GTEST_SKIP() << "janus is not installed (command -v janus): skipping";
    // Both servers are required even by tests that use one of them. The error text is there when a
    // start failed.
    ASSERT_TRUE(Shared().process && Shared().second)
        << "janus did not start: " << (Shared().error ? Shared().error->Text() : "");
    url = Shared().process->Url();
    secondUrl = Shared().second->Url();
  }

  // NewSfu builds and starts an SFU on loop 0 (on the first Janus unless
  // another URL is given).
  std::shared_ptr<JanusSfu> NewSfu(const std::string& extra = "", std::string janusUrl = "") {
    if (janusUrl.empty()) janusUrl = url;
    // This stays null when Create fails, which is why each test checks the returned pointer before
    // going on. A failed Start is recorded as a test failure, yet the SFU is still returned.
    std::shared_ptr<JanusSfu> sfu;
    // The body captures locals by reference, and its result is read right after the call. This
    // relies on RunBodyOn returning once the coroutine has finished.
    RunBodyOn(test.loops.At(0), [&]() -> asio::awaitable<void> {
      auto created = co_await JanusSfu::Create(ctx, test.loops.At(0).get_executor(), janusUrl, McuConfig(extra));
      EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error().Text());
      if (!created) co_return;
      auto st = co_await (*created)->Start(ctx);
      EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().Text());
      sfu = *created;
    });
    return sfu;
  }

  void StopSfu(const std::shared_ptr<JanusSfu>& sfu) {
    // Stop runs on loop 0, the same loop that was handed to Create as the owner. The SFU's
    // connection state and maintenance task belong to that loop.
    RunBodyOn(test.loops.At(0), [&]() -> asio::awaitable<void> { co_await sfu->Stop(); });
  }

  // VideoRoom asks the videoroom plugin of a Janus through a connection of
  // its own: the plugin's answer.
  json::object VideoRoom(const std::string& janusUrl, const json::object& request) {
    // The answer stays an empty object whenever a step below fails. CO_ASSERT ends the coroutine
    // and not the test, so callers check for the key they need before reading it.
    json::object answer;
    // A connection of its own keeps these requests out of the SFU's gateway. HandleCount and the
    // transaction figures would otherwise include the handle attached here.
    RunBodyOn(test.loops.At(2), [&]() -> asio::awaitable<void> {
      auto gw = co_await ::signaling::janus::NewGateway(ctx, test.loops.At(2).get_executor(), janusUrl, {});
      CO_ASSERT(gw.ok(), << gw.error().Text());
      auto session = co_await (*gw)->Create(ctx);
      CO_ASSERT(session.ok(), << session.error().Text());
      auto handle = co_await (*session)->Attach(ctx, std::string(kPluginVideoRoom), {});
      CO_ASSERT(handle.ok(), << handle.error().Text());
      auto reply = co_await (*handle)->Request(ctx, api::RawJson(json::serialize(request)));
      // A failed request or a reply without plugin data is not reported as a test failure here.
      // The caller sees an empty object instead.
      if (reply.ok() && reply->plugindata) {
        if (auto data = ParsePluginData(reply->plugindata->data)) answer = std::move(*data);
      }
      (void)co_await (*session)->Destroy(ctx);
      (*gw)->Close();
    });
    return answer;
  }

  // Rooms lists the videoroom's rooms: description -> bitrate.
  std::map<std::string, uint64_t> Rooms(std::string janusUrl = "") {
    std::map<std::string, uint64_t> rooms;
    auto data = VideoRoom(janusUrl.empty() ? url : janusUrl, {{"request", "list"}});
    // An answer without a list gives an empty map, which a caller cannot tell from a server that
    // has no rooms.
    if (!data.contains("list")) return rooms;
    for (const auto& room : data.at("list").as_array()) {
      const auto& r = room.as_object();
      // The description is the key because the SFU puts the stream id there, which lets tests look
      // rooms up with GetStreamId. If two rooms had the same description, the later one in the
      // list would replace the earlier.
      rooms[std::string(r.at("description").as_string())] = r.at("bitrate").to_number<uint64_t>();
    }
    return rooms;
  }

  // RoomId finds the room of a stream; 0 when there is none.
  uint64_t RoomId(const std::string& janusUrl, const std::string& streamId) {
    auto data = VideoRoom(janusUrl, {{"request", "list"}});
    if (!data.contains("list")) return 0;
    for (const auto& room : data.at("list").as_array()) {
      const auto& r = room.as_object();
      // The comparison is made between JSON values, so a description that is not a string does not
      // match and does not throw.
      if (r.at("description") == json::value(streamId)) return r.at("room").to_number<uint64_t>();
    }
    return 0;
  }

  // HandleCount is the number of handles the SFU's gateway holds.
  size_t HandleCount(const std::shared_ptr<JanusSfu>& sfu) {
    // Zero comes back when the SFU is disconnected, together with a test failure from the check
    // below. An idle SFU gives 1, the handle it keeps for itself.
    size_t handles = 0;
    RunBodyOn(test.loops.At(0), [&]() -> asio::awaitable<void> {
      auto gw = sfu->CurrentGateway();
      CO_ASSERT(gw);
      auto stats = co_await gw->Stats();
      // Call this helper when no request is under way: a transaction still open at this point
      // fails the test, since it would mean that a request was never completed or removed.
      EXPECT_EQ(stats.transactions, 0u);
      handles = stats.handles;
    });
    return handles;
  }

  std::string url;
  std::string secondUrl;
  // Both SFUs of a test write to this one logger, so a search in its text covers either of them.
  // The text grows over the whole test, and a line found late may have been written early.
  std::shared_ptr<log::MemoryLogger> logger = std::make_shared<log::MemoryLogger>();
  // Members are initialized in the order they are declared, so the logger has to stand above the
  // context that uses it. The loops come last and are therefore destroyed first, while logger and
  // context still exist.
  Context ctx = Context::Background().WithLogger(logger);
  async::testing::ThreadedLoops test;
};

TEST(PluginValueTest, AcceptsNonNegativeIntegersInAnyNumberForm) {
  struct Case {
    const char* json;
    std::optional<uint64_t> want;
  } cases[] = {
      {R"({"room":1234})", 1234},
      {R"({"room":1234.0})", 1234},
      {R"({"room":18446744073709551615})", 18446744073709551615ull},
      {R"({"room":0})", 0},
      {R"({"room":-1})", std::nullopt},
      {R"({"room":1.5})", std::nullopt},
      {R"({"room":"1234"})", std::nullopt},
      {R"({"other":1})", std::nullopt},
  };
  log::MemoryLogger logger;
  for (const auto& c : cases) {
    auto data = json::parse(c.json).as_object();
    EXPECT_EQ(GetPluginIntValue(logger, data, "room"), c.want) << c.json;
  }
  // The log is shared by all the cases above, so this finds the line written for the -1 case. It
  // checks that a rejected value leaves a trace and is not dropped silently.
  EXPECT_NE(logger.Text().find("Invalid value -1 for room"), std::string::npos) << logger.Text();
}

TEST_F(JanusSfuTest, StartsAndDescribesTheServer) {
  auto sfu = NewSfu();
  ASSERT_TRUE(sfu);
  auto info = sfu->GetServerInfoSfu();
  EXPECT_EQ(info.at("mode"), "janus");
  const auto& janus = info.at("janus").as_object();
  EXPECT_EQ(janus.at("url"), json::value(url));
  EXPECT_EQ(janus.at("connected"), true);
  EXPECT_TRUE(janus.contains("version"));
  EXPECT_TRUE(janus.at("videoroom").as_object().contains("version"));
  auto stats = sfu->GetStats();
  EXPECT_EQ(stats.at("connected"), true);
  EXPECT_TRUE(stats.contains("uptime"));
  // The version is a single number, 1100 for 1.1.0, so 1000 stands for 1.0.0 and the check accepts
  // that or newer. A value of 0 would mean that no server information had been read.
  EXPECT_GE(sfu->Version(), 1000);
  // The line about the missing event handler is expected too: the test server runs without that
  // plugin, and the SFU logs this and starts all the same.
  for (const char* line : {"Connected to Janus WebRTC Server", "Found JANUS VideoRoom plugin",
                           "Plugin janus.eventhandler.wsevh not found, realtime usage will not be available",
                           "Data channels are supported", "Created Janus session", "Created Janus handle"}) {
    EXPECT_NE(logger->Text().find(line), std::string::npos) << line << "\n" << logger->Text();
  }
  StopSfu(sfu);
  // Stopping drops the connection but leaves the object usable. The server description can still
  // be asked for and reports that it is not connected.
  EXPECT_FALSE(sfu->Connected());
  EXPECT_EQ(sfu->GetServerInfoSfu().at("janus").as_object().at("connected"), false);
}

// The limits in force here are 1048576 (1024 * 1024) for video and 2097152 for screen. Asking for
// 4194304 is cut to 1048576, asking for 524288 is below the limit and kept, and 0 means that
// nothing was asked for, so the limit itself is used.
TEST_F(JanusSfuTest, PublisherRoomBitrateIsTheSmallerOfAskedAndLimit) {
  auto sfu = NewSfu();
  ASSERT_TRUE(sfu);
  auto listener = std::make_shared<Listener>(test.loops.At(1).get_executor());
  struct Case {
    const char* id;
    const char* type;
    uint64_t asked;
    uint64_t want;
  } cases[] = {
      {"pub-big", "video", 4 * 1024 * 1024, 1048576},
      {"pub-none", "video", 0, 1048576},
      {"pub-small", "video", 512 * 1024, 512 * 1024},
      {"pub-screen", "screen", 0, 2097152},
  };
  std::vector<std::shared_ptr<Publisher>> publishers;
  RunBodyOn(test.loops.At(1), [&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      NewPublisherSettings settings;
      settings.bitrate = api::Bandwidth(c.asked);
      auto p = co_await sfu->NewPublisher(ctx, listener, c.id, "sid-1", c.type, settings, nullptr);
      EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().Text());
      // A failed case is skipped so that the others still run. It is noticed again further down,
      // where its room is missing and the publisher count is not 4.
      if (!p) continue;
      EXPECT_EQ((*p)->MaxBitrate().Bits(), c.want) << c.id;
      publishers.push_back(*p);
    }
    // The stream type names a kind of stream and not a medium, so "audio" is refused although the
    // offers in these tests carry nothing but audio.
    auto bad = co_await sfu->NewPublisher(ctx, listener, "pub-x", "sid", "audio", {}, nullptr);
    CO_ASSERT(!(bad.ok()));
    EXPECT_EQ(bad.error().Text(), "unsupported stream type audio");
  });
  // The rooms are read from the server through a separate connection. This shows what Janus really
  // applied, where MaxBitrate above only shows what the SFU believes.
  auto rooms = Rooms();
  for (const auto& c : cases) {
    auto id = GetStreamId(c.id, c.type);
    ASSERT_TRUE(rooms.count(id)) << id;
    EXPECT_EQ(rooms[id], c.want) << id;
  }
  EXPECT_EQ(sfu->PublisherCount(), 4u);

  // Closing destroys the room and tells the listener once.
  RunBodyOn(test.loops.At(1), [&]() -> asio::awaitable<void> {
    for (auto& p : publishers) co_await p->Close(ctx);
    // The first publisher is closed a second time on purpose. The count below must stay at 4, one
    // for each publisher, and not become 5.
    co_await publishers[0]->Close(ctx);
  });
  EXPECT_EQ(listener->publishersClosed, 4);
  EXPECT_EQ(sfu->PublisherCount(), 0u);
  EXPECT_EQ(sfu->ClientCount(), 0u);
  rooms = Rooms();
  for (const auto& c : cases) EXPECT_FALSE(rooms.count(GetStreamId(c.id, c.type)));
  StopSfu(sfu);
}

TEST_F(JanusSfuTest, PublisherNegotiatesWithJanus) {
  auto sfu = NewSfu("blockedcandidates = 192.0.2.0/24\n");
  ASSERT_TRUE(sfu);
  auto listener = std::make_shared<Listener>(test.loops.At(1).get_executor());
  RunBodyOn(test.loops.At(1), [&]() -> asio::awaitable<void> {
    auto created = co_await sfu->NewPublisher(ctx, listener, "pub-offer", "sid-1", "video", {}, nullptr);
    CO_ASSERT(created.ok(), << created.error().Text());
    // The cast reaches members that the general Publisher interface does not offer, such as
    // SdpReady and OfferSdp.
    auto publisher = std::dynamic_pointer_cast<JanusPublisher>(*created);

    auto answer = co_await Send(publisher, ctx, Offer());
    CO_ASSERT(answer, << "no answer");
    CO_ASSERT(answer->ok(), << answer->error().Text());
    EXPECT_EQ((*answer)->at("type"), "answer");
    EXPECT_TRUE((*answer)->at("sdp").is_string());
    EXPECT_TRUE(publisher->SdpReady()->IsSet());
    CO_ASSERT(publisher->OfferSdp());
    // The blocked candidate was removed from the offer sent to Janus.
    std::string offer = publisher->OfferSdp()->Marshal();
    EXPECT_EQ(offer.find("192.0.2.7"), std::string::npos);
    EXPECT_NE(offer.find("10.1.2.3"), std::string::npos);

    // The sid is compared with "sid-1", the one given to NewPublisher. An empty sid is accepted,
    // "sid-2" is refused by name, and the last row has an acceptable sid and fails because of its
    // address.
    struct Case {
      const char* sid;
      const char* candidate;
      const char* error;  // empty: accepted
    } cases[] = {
        {"", "candidate:3 1 udp 2122260223 10.1.2.4 50002 typ host", ""},
        {"sid-1", "candidate:4 1 udp 2122260223 10.1.2.5 50003 typ host", ""},
        {"sid-2", "candidate:5 1 udp 2122260223 10.1.2.6 50004 typ host",
         "candidate message sid (sid-2) does not match publisher sid (sid-1)"},
        {"", "candidate:6 1 udp 2122260223 192.0.2.9 50005 typ host", "candidate was filtered"},
    };
    for (const auto& c : cases) {
      auto r = co_await Send(publisher, ctx, Candidate(c.sid, c.candidate));
      CO_ASSERT(r, << c.candidate);
      // This looks at the first character of the expected text, so an empty string selects the
      // branch for accepted candidates.
      if (*c.error) {
        CO_ASSERT(!(r->ok()), << c.candidate);
        EXPECT_EQ(r->error().Text(), c.error);
      } else {
        // GoogleTest evaluates the streamed text when the check fails, so error() is not called on
        // a Result that is ok.
        EXPECT_TRUE(r->ok()) << c.candidate << ": " << r->error().Text();
      }
    }

    api::MessageClientMessageData end;
    end.type = "endOfCandidates";
    // No answer is expected, so the whole limit is always waited out when the test passes. A short
    // one is given in place of the default 15 seconds.
    auto none = co_await Send(publisher, ctx, end, 300ms);
    EXPECT_FALSE(none) << "end of candidates gets no answer";

    api::MessageClientMessageData other;
    // The next test sends this type to a subscriber, where it starts joining the room. A publisher
    // refuses it and names the type in the error.
    other.type = "requestoffer";
    auto refused = co_await Send(publisher, ctx, other);
    CO_ASSERT(refused && !refused->ok());
    EXPECT_EQ(refused->error().Text(), "unsupported message type: requestoffer");

    co_await publisher->Close(ctx);
  });
  EXPECT_EQ(listener->publishersClosed, 1);
  StopSfu(sfu);
}

TEST_F(JanusSfuTest, SubscriberWaitsForItsPublisher) {
  auto sfu = NewSfu("timeout = 1\n");
  ASSERT_TRUE(sfu);
  auto listener = std::make_shared<Listener>(test.loops.At(1).get_executor());
  RunBodyOn(test.loops.At(1), [&]() -> asio::awaitable<void> {
    // Nobody publishes: the wait ends with the context.
    auto short_ctx = ctx.WithTimeout(co_await asio::this_coro::executor, 200ms);
    // The 200 ms of this context run out well before the request limit configured above, so the
    // error comes from the caller's context.
    auto none = co_await sfu->NewSubscriber(short_ctx, listener, "nobody", "video", nullptr);
    CO_ASSERT(!(none.ok()));
    EXPECT_TRUE(none.error().Is(kErrDeadlineExceeded)) << none.error().Text();
    // A waiter that gave up must take its entry out of the table again, otherwise names that never
    // publish would pile up there.
    EXPECT_EQ(sfu->WaitingCount(), 0u);

    // A publisher that appears while the subscriber waits is found.
    auto waiting = std::make_shared<std::optional<Result<std::shared_ptr<Subscriber>>>>();
    auto got = std::make_shared<OneShotEvent>();
    // The subscriber has to wait in a coroutine of its own. Awaiting it here would block this
    // body, which is the one that creates the publisher being waited for.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&, waiting, got]() -> asio::awaitable<void> {
          *waiting = co_await sfu->NewSubscriber(ctx, listener, "late", "video", nullptr);
          got->Set();
        },
        asio::detached);
    // The pause lets the spawned coroutine run as far as its wait. Without it the publisher could
    // be recorded first, and the waiting path would not be tested.
    co_await Sleep(100ms);
    EXPECT_EQ(sfu->WaitingCount(), 1u);
    auto publisher = co_await sfu->NewPublisher(ctx, listener, "late", "sid-1", "video", {}, nullptr);
    CO_ASSERT(publisher.ok());
    co_await async::WaitAny({got}, async::Clock::now() + 10s);
    // The two checks tell apart a call that has not returned within 10 seconds, which leaves the
    // optional empty, from one that returned an error.
    CO_ASSERT(*waiting && (*waiting)->ok());
    auto subscriber = (**waiting).value();
    EXPECT_EQ(subscriber->Publisher(), "late");
    // A subscriber has no session id from a caller, so its Sid is the Janus handle id written in
    // decimal.
    EXPECT_EQ(subscriber->Sid(), std::to_string(std::dynamic_pointer_cast<JanusClient>(subscriber)->HandleId()));

    // Joining while the publisher sends nothing yet: Janus says 428, the
    // subscriber waits for the publisher's media and, with none within the
    // request limit, is closed.
    api::MessageClientMessageData request;
    request.type = "requestoffer";
    // Send waits up to 15 seconds, far longer than the request limit set for this SFU. The error
    // is therefore the SFU's own answer and not the helper giving up.
    auto r = co_await Send(subscriber, ctx, request);
    CO_ASSERT(r);
    CO_ASSERT(!(r->ok()));
    EXPECT_TRUE(r->error().Is(kErrDeadlineExceeded)) << r->error().Text();
    EXPECT_EQ(listener->subscribersClosed, 1);
    EXPECT_NE(logger->Text().find("Publisher late not sending yet for video, wait and retry to join room"),
              std::string::npos);

    // Invalid selections are refused before anything is sent.
    api::MessageClientMessageData select;
    select.type = "selectStream";
    // The message names no stream to select. It is answered with success and an empty map, even
    // though the subscriber was closed by the failed join above.
    auto empty = co_await Send(subscriber, ctx, select);
    CO_ASSERT(empty && empty->ok());
    EXPECT_TRUE((*empty)->empty());

    co_await (*publisher)->Close(ctx);
  });
  StopSfu(sfu);
}

TEST_F(JanusSfuTest, ManyPublishersFromEveryLoop) {
  auto sfu = NewSfu();
  ASSERT_TRUE(sfu);
  // 501 handles on the one connection, requests from every loop at once.
  constexpr int kPerLoop = 167;
  // There is one listener for each loop because a publisher's negotiation runs on its listener's
  // executor. This spreads the work over three loops while they share one Janus connection.
  std::vector<std::shared_ptr<Listener>> listeners;
  for (int l = 0; l < 3; ++l) listeners.push_back(std::make_shared<Listener>(test.loops.At(l).get_executor()));
  std::vector<std::future<void>> done;
  std::mutex mu;
  // The loop number is stored with each publisher so that it can later be closed on the loop it
  // belongs to.
  std::vector<std::pair<int, std::shared_ptr<Publisher>>> publishers;
  for (int l = 0; l < 3; ++l) {
    // The future makes the test thread wait for the coroutine and brings an exception from it back
    // to the test, where a detached coroutine would give neither.
    done.push_back(asio::co_spawn(
        test.loops.At(l),
        [&, l]() -> asio::awaitable<void> {
          std::vector<int> ids(kPerLoop);
          for (int i = 0; i < kPerLoop; ++i) ids[i] = i;
          // The calls for all ids of this loop are under way at the same time, and the coroutine
          // goes on after the last one has finished. Replies must then be matched to the right
          // request among hundreds.
          co_await async::FanOut(co_await asio::this_coro::executor, ids, [&, l](int i) -> asio::awaitable<void> {
            auto id = "many-" + std::to_string(l) + "-" + std::to_string(i);
            auto p = co_await sfu->NewPublisher(ctx, listeners[l], id, "sid", "video", {}, nullptr);
            EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().Text());
            if (!p) co_return;
            auto answer = co_await Send(*p, ctx, Offer());
            EXPECT_TRUE(answer && answer->ok() && (*answer)->at("type") == "answer") << id;
            // The lock is taken after the last co_await, so it is not held while the coroutine is
            // suspended. Coroutines of three threads append to the same vector.
            std::lock_guard lock(mu);
            publishers.emplace_back(l, *p);
          });
        },
        asio::use_future));
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(publishers.size(), 3u * kPerLoop);
  EXPECT_EQ(sfu->ClientCount(), 3u * kPerLoop);
  for (auto& [l, p] : publishers) {
    RunBodyOn(test.loops.At(l), [&]() -> asio::awaitable<void> { co_await p->Close(ctx); });
  }
  EXPECT_EQ(sfu->ClientCount(), 0u);
  RunBodyOn(test.loops.At(0), [&]() -> asio::awaitable<void> {
    auto stats = co_await sfu->CurrentGateway()->Stats();
    // The failure text shows at most the last 6000 characters of the log. A shorter log is shown
    // from its start, since substr would throw on a position past the end.
    EXPECT_EQ(stats.transactions, 0u) << logger->Text().substr(logger->Text().size() > 6000 ? logger->Text().size() - 6000 : 0);
    EXPECT_EQ(stats.handles, 1u) << "only the SFU's own handle is left";
  });
  StopSfu(sfu);
}

// Restarting Janus: the SFU reconnects, publishers get new handles and
// rooms, subscribers that cannot find their publisher again are closed.
TEST_F(JanusSfuTest, ReconnectsAfterJanusRestarts) {
  auto sfu = NewSfu("timeout = 2\n");
  ASSERT_TRUE(sfu);
  // The callbacks are run by the SFU while the test thread polls the counters, so they are atomic.
  // They are set after Start has returned, so the first connection is not counted and the
  // reconnect gives exactly 1.
  std::atomic<int> connected{0}, disconnected{0};
  sfu->SetOnConnected([&] { ++connected; });
  sfu->SetOnDisconnected([&] { ++disconnected; });
  auto listener = std::make_shared<Listener>(test.loops.At(1).get_executor());
  std::shared_ptr<JanusPublisher> publisher;
  std::shared_ptr<JanusSubscriber> subscriber;
  RunBodyOn(test.loops.At(1), [&]() -> asio::awaitable<void> {
    auto p = co_await sfu->NewPublisher(ctx, listener, "restart", "sid-1", "video", {}, nullptr);
    CO_ASSERT(p.ok());
    publisher = std::dynamic_pointer_cast<JanusPublisher>(*p);
    auto s = co_await sfu->NewSubscriber(ctx, listener, "restart", "video", nullptr);
    CO_ASSERT(s.ok());
    subscriber = std::dynamic_pointer_cast<JanusSubscriber>(*s);
  });
  ASSERT_TRUE(publisher && subscriber);
  // The handle id is the sign of the move: the publisher object stays the same across the restart
  // while the handle behind it is replaced.
  uint64_t before = publisher->HandleId();

  // The SFU keeps the URL it was created with and dials it again, so the server has to come back
  // at the same address.
  ASSERT_TRUE(Shared().process->Restart().ok());
  // The first attempt comes after 1 s.
  for (int i = 0; i < 100 && connected == 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(disconnected, 1);
  ASSERT_EQ(connected, 1) << logger->Text();
  EXPECT_NE(logger->Text().find("Connection to Janus gateway was interrupted, reconnecting in 1s"),
            std::string::npos);
  EXPECT_NE(logger->Text().find("Reconnection to Janus gateway successful"), std::string::npos);

  // The publisher moves to a new handle and room.
  for (int i = 0; i < 50 && publisher->HandleId() == before; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_NE(publisher->HandleId(), before);
  EXPECT_TRUE(Rooms().count(GetStreamId("restart", "video")));
  // Its subscriber does not find it recorded again and is closed once the
  // request limit passed.
  for (int i = 0; i < 50 && listener->subscribersClosed == 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(listener->subscribersClosed, 1);
  EXPECT_NE(logger->Text().find("Could not reconnect subscriber for publisher restart"), std::string::npos);

  // New streams work on the new connection.
  RunBodyOn(test.loops.At(1), [&]() -> asio::awaitable<void> {
    // The same publisher object is used again, which shows that it can negotiate through its new
    // handle and not merely that it was given one.
    auto answer = co_await Send(publisher, ctx, Offer());
    EXPECT_TRUE(answer && answer->ok());
    co_await publisher->Close(ctx);
  });
  EXPECT_EQ(listener->publishersClosed, 1);
  StopSfu(sfu);
}

// Janus going away while a request waits: the caller gets an error within
// the request limit, nothing hangs.
TEST_F(JanusSfuTest, RequestsFailWhenJanusIsGone) {
  auto sfu = NewSfu("timeout = 1\n");
  ASSERT_TRUE(sfu);
  auto listener = std::make_shared<Listener>(test.loops.At(1).get_executor());
  std::shared_ptr<Publisher> publisher;
  RunBodyOn(test.loops.At(1), [&]() -> asio::awaitable<void> {
    auto p = co_await sfu->NewPublisher(ctx, listener, "paused", "sid-1", "video", {}, nullptr);
    CO_ASSERT(p.ok());
    publisher = *p;
  });
  // This check must stay ahead of Pause. A return from the test between Pause and Resume would
  // leave the shared server frozen for the tests that follow.
  ASSERT_TRUE(publisher);
  // The room already exists at this point, so the offer below is the request that meets the silent
  // server.
  Shared().process->Pause();
  RunBodyOn(test.loops.At(1), [&]() -> asio::awaitable<void> {
    // The limit of 5 seconds lies well above the configured request limit of 1 second, so a
    // missing answer means that the request hangs. A failing CO_ASSERT leaves this coroutine
    // alone, and Resume below is still reached.
    auto answer = co_await Send(publisher, ctx, Offer(), 5s);
    CO_ASSERT(answer, << "no answer within the request limit");
    EXPECT_FALSE(answer->ok());
  });
  // The server must run again before Close, which talks to Janus to give up the room and the
  // handle.
  Shared().process->Resume();
  RunBodyOn(test.loops.At(1), [&]() -> asio::awaitable<void> { co_await publisher->Close(ctx); });
  StopSfu(sfu);
}

// ---------------------------------------------------------------------------
// Remote streams: a publisher on the first Janus received on the second.

// Controller stands for the publisher on the first Janus: it lists the
// publisher's streams and makes it forward to (or stop forwarding to) the
// second Janus. Failures and fixed stream lists are set before use.
class Controller : public RemotePublisherController {
 public:
  // The publisher may be null. Tests that do not need real media pass nullptr and set fixed
  // streams, and the casts in the methods below then give null as well.
  Controller(std::string publisherId, std::shared_ptr<Publisher> publisher)
      : publisherId_(std::move(publisherId)), publisher_(std::move(publisher)) {}

  // The call is counted first, then delayed, and then the first source that is set decides: the
  // fixed error, the fixed list, and last the real publisher. A fixed list may be empty, which
  // differs from having none.
  asio::awaitable<Result<std::vector<PublisherStream>>> GetStreams(Context ctx) override {
    ++getStreams;
    if (delay.count() > 0) co_await Sleep(delay);
    if (!streamsError.empty()) co_return Error(streamsError);
    if (streams) co_return *streams;
    auto p = std::dynamic_pointer_cast<PublisherWithStreams>(publisher_);
    if (!p) co_return Error("publisher lists no streams");
    co_return co_await p->GetStreams(ctx);
  }
  std::string PublisherId() const override { return publisherId_; }
  asio::awaitable<Status> StartPublishing(Context ctx, std::shared_ptr<RemotePublisherProperties> remote) override {
    // The call is counted before the fixed error is returned, so a failed start shows up as one
    // start. The failure table relies on this.
    ++starts;
    if (!startError.empty()) co_return Error(startError);
    auto p = std::dynamic_pointer_cast<RemoteAwarePublisher>(publisher_);
    // Without a publisher that can forward, starting counts as a success. The receiving side can
    // then be tested alone, with its ports open and nothing sent to them.
    if (!p) co_return Ok();
    // The ports are those that the receiving Janus opened for the remote publisher. Both servers
    // run on this machine, hence the loopback address.
    co_return co_await p->PublishRemote(ctx, "remote-b", "127.0.0.1", remote->Port(), remote->RtcpPort());
  }
  asio::awaitable<Status> StopPublishing(Context ctx, std::shared_ptr<RemotePublisherProperties> remote) override {
    ++stops;
    auto p = std::dynamic_pointer_cast<RemoteAwarePublisher>(publisher_);
    if (!p) co_return Ok();
    // The id, address and ports must be the same as in StartPublishing, since they are what names
    // the forwarding to end.
    co_return co_await p->UnpublishRemote(ctx, "remote-b", "127.0.0.1", remote->Port(), remote->RtcpPort());
  }

  std::atomic<int> getStreams{0}, starts{0}, stops{0};
  std::chrono::milliseconds delay{0};
  std::string streamsError;
  std::string startError;
  std::optional<std::vector<PublisherStream>> streams;

 private:
  const std::string publisherId_;
  const std::shared_ptr<Publisher> publisher_;
};

// A remote publisher of another kind than the Janus SFU's.
class ForeignRemotePublisher : public RemotePublisher {
 public:
  asio::awaitable<void> Close(Context) override { co_return; }
  std::string Id() const override { return "foreign"; }
  api::Bandwidth MaxBitrate() const override { return {}; }
  void SendMessage(Context, const api::MessageClientMessage&, std::shared_ptr<api::MessageClientMessageData>,
                   MessageCallback) override {}
  std::string Sid() const override { return ""; }
  std::string StreamType() const override { return "video"; }
  int Port() const override { return 1; }
  int RtcpPort() const override { return 2; }
};

std::vector<PublisherStream> AudioStreams() {
  PublisherStream audio;
  audio.mid = "0";
  audio.type = "audio";
  audio.codec = "opus";
  return {audio};
}

TEST_F(JanusSfuTest, RemotePublisherReceivesAPublisherOfAnotherJanus) {
  auto sfuA = NewSfu();
  // The second SFU receives. It differs from the first in its URL and writes to the same logger.
  auto sfuB = NewSfu("", secondUrl);
  ASSERT_TRUE(sfuA && sfuB);
  ASSERT_GE(sfuB->Version(), 1100) << "remote publishers need Janus 1.1.0";
  auto listener = std::make_shared<Listener>(test.loops.At(1).get_executor());
  // Both servers use this id as the description of their room, so one string finds the stream on
  // either side.
  const std::string streamId = GetStreamId("pub-remote", "video");

  std::shared_ptr<Publisher> publisher;
  std::shared_ptr<Controller> controller;
  std::shared_ptr<RemotePublisher> remote;
  RunBodyOn(test.loops.At(1), [&]() -> asio::awaitable<void> {
    auto p = co_await sfuA->NewPublisher(ctx, listener, "pub-remote", "sid-1", "video", {}, nullptr);
    CO_ASSERT(p.ok(), << p.error().Text());
    publisher = *p;
    auto withStreams = std::dynamic_pointer_cast<PublisherWithStreams>(publisher);
    CO_ASSERT(withStreams);
    EXPECT_TRUE(std::dynamic_pointer_cast<RemoteAwarePublisher>(publisher));
    EXPECT_TRUE(std::dynamic_pointer_cast<ClientWithBandwidth>(publisher));

    // Before the offer is answered there is nothing to list.
    auto early = co_await withStreams->GetStreams(ctx.WithTimeout(co_await asio::this_coro::executor, 100ms));
    // GetStreams waits until the offer has been handled, so with a context of 100 ms it ends with
    // a deadline error and not with an empty list.
    CO_ASSERT(!early.ok());
    EXPECT_TRUE(early.error().Is(kErrDeadlineExceeded)) << early.error().Text();

    auto answer = co_await Send(publisher, ctx, Offer());
    CO_ASSERT(answer && answer->ok());
    auto streams = co_await withStreams->GetStreams(ctx);
    CO_ASSERT(streams.ok(), << streams.error().Text());
    CO_ASSERT(streams->size() == 1u, << api::ToJson(*streams));
    EXPECT_EQ((*streams)[0].type, "audio");
    EXPECT_EQ((*streams)[0].mid, "0");
    EXPECT_EQ((*streams)[0].codec, "opus");

    // The controller reports the id of the real publisher. Together with the stream type this
    // gives the same stream id on both sides.
    controller = std::make_shared<Controller>("pub-remote", publisher);
    auto r = co_await sfuB->NewRemotePublisher(ctx, listener, controller, "video");
    CO_ASSERT(r.ok(), << r.error().Text());
    remote = *r;
    EXPECT_GT(remote->Port(), 0);
    EXPECT_GT(remote->RtcpPort(), 0);
    // Client numbers start at 0 and are raised before use, so the first client of this SFU gets 0
    // + 1 = 1. Another client created earlier in this test would change the expected value.
    EXPECT_EQ(remote->Id(), "1") << "the client number is the feed id";

    // The same stream again: the same remote publisher, nobody asked.
    auto again = co_await sfuB->NewRemotePublisher(ctx, listener, controller, "video");
    CO_ASSERT(again.ok(), << again.error().Text());
    EXPECT_EQ(*again, remote);
  });
  ASSERT_TRUE(remote);
  EXPECT_EQ(controller->getStreams, 1);
  EXPECT_EQ(controller->starts, 1);
  // Both calls returned the same object and each took a reference, so it has to be closed twice.
  EXPECT_EQ(sfuB->RemoteReferences(streamId), 2);

  // The first Janus forwards the publisher to the ports of the second, where
  // the remote publisher sits in a room of its own.
  uint64_t roomA = RoomId(url, streamId);
  uint64_t roomB = RoomId(secondUrl, streamId);
  ASSERT_NE(roomA, 0u);
  ASSERT_NE(roomB, 0u);
  // Janus knows the forwarding: the same one again is refused with its
  // own error code.
  auto forwardAgain = [&]() {
    // The helper repeats exactly the forwarding that the controller set up, with the same id and
    // ports. It is used twice: once while the forwarding exists and once after it has ended.
    Status st = Ok();
    RunBodyOn(test.loops.At(1), [&]() -> asio::awaitable<void> {
      st = co_await std::dynamic_pointer_cast<RemoteAwarePublisher>(publisher)->PublishRemote(
          ctx, "remote-b", "127.0.0.1", remote->Port(), remote->RtcpPort());
    });
    return st;
  };
  auto duplicate = forwardAgain();
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(::signaling::janus::ErrorCode(duplicate.error()), 436) << duplicate.error().Text();
  auto participants = VideoRoom(secondUrl, {{"request", "listparticipants"}, {"room", roomB}});
  ASSERT_TRUE(participants.contains("participants")) << json::serialize(participants);
  // The single participant is the remote publisher. The room was set up without a subscriber so
  // far.
  EXPECT_EQ(participants.at("participants").as_array().size(), 1u) << json::serialize(participants);
  EXPECT_NE(logger->Text().find("Publishing pub-remote to 127.0.0.1 (port=" + std::to_string(remote->Port()) +
                                ", rtcpPort=" + std::to_string(remote->RtcpPort()) + ") for remote-b"),
            std::string::npos)
      << logger->Text();

  // A remote subscriber holds a reference of its own, given back once.
  RunBodyOn(test.loops.At(1), [&]() -> asio::awaitable<void> {
    auto s = co_await sfuB->NewRemoteSubscriber(ctx, listener, remote);
    CO_ASSERT(s.ok(), << s.error().Text());
    auto subscriber = *s;
    EXPECT_EQ(subscriber->Publisher(), "pub-remote");
    EXPECT_EQ(subscriber->StreamType(), "video");
    EXPECT_EQ(subscriber->Sid(), std::to_string(std::dynamic_pointer_cast<JanusClient>(subscriber)->HandleId()));
    // Two references come from the callers of NewRemotePublisher and the third from this
    // subscriber.
    EXPECT_EQ(sfuB->RemoteReferences(streamId), 3);
    co_await subscriber->Close(ctx);
    co_await subscriber->Close(ctx);
    EXPECT_EQ(sfuB->RemoteReferences(streamId), 2);
    // Each of the two Close calls tells the listener, so this counter reaches 2, while the
    // reference above went down by one. Code that counts closed subscribers from this callback has
    // to expect the repeat.
    EXPECT_EQ(listener->subscribersClosed, 2);

    auto foreign = co_await sfuB->NewRemoteSubscriber(ctx, listener, std::make_shared<ForeignRemotePublisher>());
    CO_ASSERT(!foreign.ok());
    EXPECT_EQ(foreign.error().Text(), "unsupported remote publisher");
    // The remote publisher has the right kind but belongs to the other SFU. Its feed lives on
    // another server, so it is refused with the same error as a foreign object.
    auto otherSfu = co_await sfuA->NewRemoteSubscriber(ctx, listener, remote);
    CO_ASSERT(!otherSfu.ok());
    EXPECT_EQ(otherSfu.error().Text(), "unsupported remote publisher");

    // One reference given back: the stream stays.
    co_await remote->Close(ctx);
  });
  // Of the two callers' references one is left, so the controller has not been told to stop and
  // the room still exists.
  EXPECT_EQ(sfuB->RemoteReferences(streamId), 1);
  EXPECT_EQ(controller->stops, 0);
  EXPECT_TRUE(Rooms(secondUrl).count(streamId));

  // The last one ends it on both sides.
  RunBodyOn(test.loops.At(1), [&]() -> asio::awaitable<void> { co_await remote->Close(ctx); });
  EXPECT_EQ(controller->stops, 1);
  EXPECT_EQ(sfuB->RemoteReferences(streamId), 0);
  EXPECT_EQ(sfuB->RemotePublisherCount(), 0u);
  EXPECT_FALSE(Rooms(secondUrl).count(streamId));
  // The forwarding has ended: it can be set up again (and ended again).
  auto forwarded = forwardAgain();
  // The same call was refused with code 436 while the forwarding existed. Its success now proves
  // that the sending Janus dropped it. The closed remote publisher still gives its port numbers.
  EXPECT_TRUE(forwarded.ok()) << forwarded.error().Text();
  // The forwarding made for this check is ended by hand, because no remote publisher stands behind
  // it that would end it.
  RunBodyOn(test.loops.At(1), [&]() -> asio::awaitable<void> {
    auto st = co_await std::dynamic_pointer_cast<RemoteAwarePublisher>(publisher)->UnpublishRemote(
        ctx, "remote-b", "127.0.0.1", remote->Port(), remote->RtcpPort());
    EXPECT_TRUE(st.ok()) << st.error().Text();
  });
  EXPECT_EQ(HandleCount(sfuB), 1u) << "only the SFU's own handle is left";
  for (const char* line : {"Unpublished remote pub-remote for remote-b", "Removed remote publisher: ",
                           "destroyed"}) {
    EXPECT_NE(logger->Text().find(line), std::string::npos) << line << "\n" << logger->Text();
  }

  // A later call builds a new one.
  RunBodyOn(test.loops.At(1), [&]() -> asio::awaitable<void> {
    auto r = co_await sfuB->NewRemotePublisher(ctx, listener, controller, "video");
    CO_ASSERT(r.ok(), << r.error().Text());
    // The old object is still held by this test, so its address cannot have been used again and
    // differing pointers really mean a new remote publisher.
    EXPECT_NE(*r, remote);
    co_await (*r)->Close(ctx);
    co_await publisher->Close(ctx);
  });
  EXPECT_EQ(controller->starts, 2);
  EXPECT_EQ(controller->stops, 2);
  EXPECT_FALSE(Rooms(secondUrl).count(streamId));
  StopSfu(sfuA);
  StopSfu(sfuB);
}

// What fails leaves nothing behind on the receiving Janus: no room, no
// handle, no table entry; the stream can be asked for again afterwards.
TEST_F(JanusSfuTest, FailedRemotePublishersLeaveNothingBehind) {
  auto sfu = NewSfu("", secondUrl);
  ASSERT_TRUE(sfu);
  auto listener = std::make_shared<Listener>(test.loops.At(1).get_executor());
  // The codec name is one that Janus does not know, so the failure comes from the server's own
  // check of the request and not from the SFU.
  PublisherStream bogus;
  bogus.mid = "0";
  bogus.type = "audio";
  bogus.codec = "no-such-codec";
  // The rows follow the order of creation, each failing one step later: the stream type, the
  // controller's answer, an empty list, the request to Janus, and the start of forwarding. In the
  // last row alone the remote publisher already exists, so it is the one with a start, and the
  // start is matched by a stop.
  struct Case {
    const char* name;
    const char* streamType;
    std::string streamsError;
    std::optional<std::vector<PublisherStream>> streams;
    std::string startError;
    const char* error;  // a prefix of the error text
    int starts;         // StartPublishing calls
    int stops;          // StopPublishing calls
  } cases[] = {
      {"stream type", "audio", "", AudioStreams(), "", "unsupported stream type audio", 0, 0},
      {"streams fail", "video", "the other side is gone", std::nullopt, "", "the other side is gone", 0, 0},
      {"no streams", "video", "", std::vector<PublisherStream>{}, "", "remote publisher has no streams", 0, 0},
      {"Janus refuses", "screen", "", std::vector<PublisherStream>{bogus}, "", "Invalid element value", 0, 0},
      {"start fails", "video", "", AudioStreams(), "no forwarding today", "no forwarding today", 1, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name is part of the publisher id, so each row has a stream and a room name of its
    // own and cannot be satisfied by what another row left.
    auto controller = std::make_shared<Controller>(std::string("failing-") + c.name, nullptr);
    controller->streamsError = c.streamsError;
    controller->streams = c.streams;
    controller->startError = c.startError;
    const std::string streamId = GetStreamId(controller->PublisherId(), c.streamType);
    RunBodyOn(test.loops.At(1), [&]() -> asio::awaitable<void> {
      auto r = co_await sfu->NewRemotePublisher(ctx, listener, controller, c.streamType);
      CO_ASSERT(!r.ok());
      EXPECT_TRUE(r.error().Text().starts_with(c.error)) << r.error().Text();
    });
    // A failed start is cleaned up in the background.
    for (int i = 0; i < 100 && controller->stops < c.stops; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(controller->starts, c.starts);
    EXPECT_EQ(controller->stops, c.stops);
    // The room may go a moment after the controller was stopped, so it is polled for. Rows that
    // never had a room leave the loop on the first look.
    for (int i = 0; i < 100 && Rooms(secondUrl).count(streamId); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(Rooms(secondUrl).count(streamId));
    // One handle is the SFU's own. A second one would be the handle attached for the failed
    // attempt.
    EXPECT_EQ(HandleCount(sfu), 1u) << logger->Text();
    EXPECT_EQ(sfu->RemotePublisherCount(), 0u);
  }
  EXPECT_NE(logger->Text().find("Room "), std::string::npos);

  // After a failed start the stream can be created: the second call waits
  // until the first one's remote publisher is gone.
  auto controller = std::make_shared<Controller>("retried", nullptr);
  controller->streams = AudioStreams();
  controller->startError = "not yet";
  RunBodyOn(test.loops.At(1), [&]() -> asio::awaitable<void> {
    auto first = co_await sfu->NewRemotePublisher(ctx, listener, controller, "video");
    CO_ASSERT(!first.ok());
    // The error is removed while the first attempt may still be cleaned up. The second call must
    // not join that dying remote publisher and has to create its own.
    controller->startError.clear();
    auto second = co_await sfu->NewRemotePublisher(ctx, listener, controller, "video");
    CO_ASSERT(second.ok(), << second.error().Text());
    co_await (*second)->Close(ctx);
  });
  // One stop belongs to the failed start and the other to the Close of the second remote
  // publisher.
  EXPECT_EQ(controller->stops, 2);
  EXPECT_EQ(HandleCount(sfu), 1u);
  StopSfu(sfu);
}

// Callers on every loop asking for one stream at once share one remote
// publisher; the controller is asked once.
TEST_F(JanusSfuTest, ConcurrentCallersShareOneRemotePublisher) {
  auto sfu = NewSfu("", secondUrl);
  ASSERT_TRUE(sfu);
  auto controller = std::make_shared<Controller>("shared", nullptr);
  controller->streams = AudioStreams();
  // The delay keeps the first creation under way long enough for the other callers to arrive. With
  // an instant answer they might find a finished entry, and the waiting would not be tested.
  controller->delay = 200ms;
  constexpr int kPerLoop = 4;
  std::mutex mu;
  std::vector<std::pair<int, std::shared_ptr<RemotePublisher>>> got;
  std::vector<std::future<void>> done;
  for (int l = 0; l < 3; ++l) {
    auto listener = std::make_shared<Listener>(test.loops.At(l).get_executor());
    done.push_back(asio::co_spawn(
        test.loops.At(l),
        [&, l, listener]() -> asio::awaitable<void> {
          // The values do not matter and stay 0. The vector's length gives the number of parallel
          // calls on this loop.
          std::vector<int> ids(kPerLoop);
          co_await async::FanOut(co_await asio::this_coro::executor, ids, [&, l, listener](int) -> asio::awaitable<void> {
            auto r = co_await sfu->NewRemotePublisher(ctx, listener, controller, "video");
            EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Text());
            if (!r) co_return;
            std::lock_guard lock(mu);
            got.emplace_back(l, *r);
          });
        },
        asio::use_future));
  }
  for (auto& f : done) f.get();
  ASSERT_EQ(got.size(), 3u * kPerLoop);
  for (auto& [l, r] : got) EXPECT_EQ(r, got.front().second);
  EXPECT_EQ(controller->getStreams, 1);
  EXPECT_EQ(controller->starts, 1);
  const std::string streamId = GetStreamId("shared", "video");
  // Three loops with four callers each hold 12 references on the one object.
  EXPECT_EQ(sfu->RemoteReferences(streamId), 3 * kPerLoop);
  // The same object is closed 12 times, from the loop of each caller. The first 11 calls lower the
  // count, and the last one ends the remote publisher, which gives the single stop checked below.
  for (auto& [l, r] : got) {
    RunBodyOn(test.loops.At(l), [&]() -> asio::awaitable<void> { co_await r->Close(ctx); });
  }
  EXPECT_EQ(controller->stops, 1);
  EXPECT_EQ(sfu->RemotePublisherCount(), 0u);
  EXPECT_FALSE(Rooms(secondUrl).count(streamId));
  EXPECT_EQ(HandleCount(sfu), 1u);
  StopSfu(sfu);
}

// After the receiving Janus restarted, the remote publisher of the lost
// connection is set aside: its subscriber, which finds no publisher, is
// closed; the next caller gets a new one; the old one ends with its last
// reference.
TEST_F(JanusSfuTest, ReconnectSetsRemotePublishersAside) {
  auto sfu = NewSfu("timeout = 1\n", secondUrl);
  ASSERT_TRUE(sfu);
  std::atomic<int> connected{0};
  sfu->SetOnConnected([&] { ++connected; });
  auto listener = std::make_shared<Listener>(test.loops.At(1).get_executor());
  auto controller = std::make_shared<Controller>("restarted", nullptr);
  controller->streams = AudioStreams();
  const std::string streamId = GetStreamId("restarted", "video");
  std::shared_ptr<RemotePublisher> old;
  std::shared_ptr<RemoteSubscriber> subscriber;
  RunBodyOn(test.loops.At(1), [&]() -> asio::awaitable<void> {
    auto r = co_await sfu->NewRemotePublisher(ctx, listener, controller, "video");
    CO_ASSERT(r.ok(), << r.error().Text());
    old = *r;
    auto s = co_await sfu->NewRemoteSubscriber(ctx, listener, old);
    CO_ASSERT(s.ok(), << s.error().Text());
    subscriber = *s;
  });
  ASSERT_TRUE(old && subscriber);
  // One reference is held by the caller and one by the subscriber, which matters after the restart
  // when the two are given back at different times.
  EXPECT_EQ(sfu->RemoteReferences(streamId), 2);

  ASSERT_TRUE(Shared().second->Restart().ok());
  for (int i = 0; i < 100 && connected == 0; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(connected, 1) << logger->Text();
  // The lookup goes by stream id and no longer finds the old entry, although its references are
  // still held. A zero here does not mean that the old remote publisher has ended.
  EXPECT_EQ(sfu->RemoteReferences(streamId), 0) << "set aside";
  for (int i = 0; i < 50 && listener->subscribersClosed == 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(listener->subscribersClosed, 1);
  EXPECT_NE(logger->Text().find("Could not reconnect remote subscriber for publisher restarted"), std::string::npos);
  // The closed subscriber gave back its reference, which leaves one on the old remote publisher.
  // Ending it now would pull it away from its caller.
  EXPECT_EQ(controller->stops, 0) << "the caller still holds the old one";

  RunBodyOn(test.loops.At(1), [&]() -> asio::awaitable<void> {
    auto r = co_await sfu->NewRemotePublisher(ctx, listener, controller, "video");
    CO_ASSERT(r.ok(), << r.error().Text());
    EXPECT_NE(*r, old);
    EXPECT_EQ(controller->starts, 2);
    // This is the last reference on the old object, so it ends here with one stop. It has the same
    // stream id as the new one, so the release must go by the object and not by the name.
    co_await old->Close(ctx);
    EXPECT_EQ(controller->stops, 1);
    EXPECT_EQ(sfu->RemoteReferences(streamId), 1) << "the new one stays";
    co_await (*r)->Close(ctx);
  });
  EXPECT_EQ(controller->stops, 2);
  // This count includes remote publishers set aside from a lost connection, so zero shows that
  // neither the old nor the new one is still recorded.
  EXPECT_EQ(sfu->RemotePublisherCount(), 0u);
  EXPECT_FALSE(Rooms(secondUrl).count(streamId));
  EXPECT_EQ(HandleCount(sfu), 1u);
  StopSfu(sfu);
}

}  // namespace
}  // namespace signaling::sfu::janus
