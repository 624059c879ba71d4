// The hub with its connections and sessions spread over several loops: a
// session is touched only on the loop that owns it, whichever loop the work
// for it starts on (a resumed connection, the hub's housekeeping, a backend
// request). Debug builds check every owner (ASSERT_OWNER); a violation
// aborts the test.
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "async/loops.h"
#include "config/config.h"
#include "internal/http/server.h"
#include "log/log.h"
#include "backend/checksum.h"
#include "server/hub.h"

namespace signaling::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view kSignalingPath = "/ocs/v2.php/apps/parlix/api/v1/signaling/backend";

// The loops: the hub's (housekeeping, backend room requests) and two that
// own connections and sessions.
enum LoopIndex : size_t { kHubLoop = 0, kLoopA = 1, kLoopB = 2, kLoops = 3 };

// Text is a JSON string's text, empty for anything else.
std::string Text(const json::value& v) { return v.is_string() ? std::string(v.as_string()) : std::string(); }

// TestClient is a blocking WebSocket client on the test's thread.
class TestClient {
 public:
  // Connects, shakes hands and consumes the "welcome", so the first Read of a test returns the
  // answer to its own message. The io_context is not run, since the calls are blocking.
  explicit TestClient(uint16_t port) : ws_(io_) {
    auto& socket = beast::get_lowest_layer(ws_);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // A reply that never comes fails the read instead of hanging the test.
    timeval timeout{5, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ws_.handshake("127.0.0.1", "/parlix");
    EXPECT_EQ(Text(Read()["type"]), "welcome");
  }

  void Send(const json::value& message) {
    ws_.text(true);
    ws_.write(asio::buffer(json::serialize(message)));
  }
  // Returns one whole message, however many frames it came in. It throws if the connection ends or
  // the message is not a JSON object, which fails the test.
  json::object Read() {
    beast::flat_buffer buffer;
    ws_.read(buffer);
    return json::parse(beast::buffers_to_string(buffer.data())).as_object();
  }
  // ReadType skips what comes before the first message of the type (room
  // events, for example).
  json::object ReadType(std::string_view type) {
    // Messages of other types are dropped for good, so a test that needs one of them must read it
    // first.
    for (;;) {
      auto m = Read();
      if (Text(m["type"]) == type) return m;
    }
  }
  // RoundTrip returns once the hub has handled everything sent before: a
  // "transient" outside a room is answered with an error, in order.
  void RoundTrip() {
    // Works only for a client outside a room, as the expected code is "not_in_room"; the delete
    // test uses this to show that the client has left.
    Send({{"type", "transient"}, {"id", "sync"}, {"transient", {{"type", "set"}, {"key", "k"}}}});
    auto m = ReadType("error");
    EXPECT_EQ(Text(m["id"]), "sync");
    EXPECT_EQ(Text(m["error"].at("code")), "not_in_room");
  }
  void Close() { ws_.close(websocket::close_code::normal); }

 private:
  // Declared before ws_, which is built on it and must be destroyed first.
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
};

// What a hello returns: the public id, used to address messages to the session, and the id with
// which a later connection resumes it. Both are empty if the hello failed.
struct Ids {
  std::string sessionId;
  std::string resumeId;
};

class HubLoopsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps the log in memory, where WaitLog searches it.
    logger_ = std::make_shared<log::MemoryLogger>();
    ctx_ = Context::Background().WithLogger(logger_);
    for (auto& io : ios_) {
      io = std::make_unique<asio::io_context>(1);
      // Done before the threads start, so a loop is registered by the time it runs its first
      // handler.
      async::RegisterLoop(*io);
      // Keeps run() from returning while a loop has nothing to do; TearDown drops the guards.
      guards_.push_back(asio::make_work_guard(*io));
    }
    // The reference is to the array element, not to a loop variable, and stays valid until the
    // threads are joined.
    for (auto& io : ios_) threads_.emplace_back([&io] { io->run(); });
    tasks_ = async::TaskGroup::Create(logger_, "test");

    router_ = std::make_shared<http::Router>();
    // The backend: every user is who the hello says, every room admits.
    router_->Handle(std::string(kSignalingPath), [](http::Exchange& exchange) -> asio::awaitable<void> {
      // The handler touches nothing of the fixture, so it needs no lock on whichever loop it runs.
      json::object request = json::parse(exchange.request.body()).as_object();
      json::object answer;
      if (Text(request["type"]) == "auth") {
        // A hello without a userid is answered with an empty one, which makes the session a guest.
        json::value userId = "";
        if (auto* params = request["auth"].as_object().if_contains("params")) {
          if (params->is_object() && params->as_object().contains("userid")) userId = params->as_object().at("userid");
        }
        answer = {{"type", "auth"}, {"auth", {{"version", "1.0"}, {"userid", userId}}}};
      } else if (Text(request["type"]) == "session") {
        answer = {{"type", "session"}, {"session", {{"version", "1.0"}, {"roomid", request["session"].at("roomid")}}}};
      } else {
        answer = {{"type", "room"}, {"room", {{"version", "1.0"}, {"roomid", request["room"].at("roomid")}}}};
      }
      // The answer is wrapped in an OCS envelope: the status goes into "meta", the payload into
      // "data".
      json::object ocs = {{"ocs", {{"meta", {{"status", "ok"}, {"statuscode", 200}, {"message", "OK"}}},
                                   {"data", answer}}}};
      exchange.Reply(http::HttpStatus::ok, json::serialize(ocs), "application/json");
      co_return;
    });
    // One listener per loop, whose connections that loop owns.
    auto server = std::make_shared<http::HttpServer>(router_, http::ServerOptions{}, logger_);
    for (size_t i = 0; i < kLoops; ++i) {
      // Port 0 lets the system choose a free port, which PortOf and backendUrl_ read back later.
      auto listener = http::Listener::Create(*ios_[i], "127.0.0.1:0");
      ASSERT_TRUE(listener.ok()) << listener.error().Text();
      listeners_[i] = *listener;
      // The lambda has no captures and gets what it needs as arguments: those are copied into the
      // coroutine frame, while captures would die with the temporary lambda at the end of this
      // statement.
      tasks_->Spawn(ios_[i]->get_executor(),
                    [](std::shared_ptr<http::Listener> listener, std::shared_ptr<http::HttpServer> server,
                       asio::io_context* loop) -> asio::awaitable<void> {
                      (void)co_await listener->Serve(server, [loop]() -> asio::io_context& { return *loop; });
                    }(listeners_[i], server, ios_[i].get()));
    }

    busExecutor_ = ios_[kHubLoop]->get_executor();
    // (co_spawn needs a result type that can be made empty.)
    auto events = asio::co_spawn(
                      busExecutor_,
                      [this]() -> asio::awaitable<std::optional<Result<std::shared_ptr<events::AsyncEvents>>>> {
                        co_return co_await events::NewAsyncEvents(ctx_, busExecutor_, "nats://loopback");
                      },
                      asio::use_future)
                      .get();
    ASSERT_TRUE(events && events->ok());
    // One star takes off the optional, the other the Result; both were checked above.
    events_ = **events;

    // Needs the listeners, whose ports are known only now. The backend's requests therefore arrive
    // on the hub's own loop.
    backendUrl_ = "http://127.0.0.1:" + std::to_string(listeners_[kHubLoop]->Port()) + "/";
    // Only parsed here. The hub is created later, so a test can still change config_ before
    // StartHub.
    auto config = config::Config::Parse(
        "[sessions]\nhashkey = 0123456789abcdef0123456789abcdef\nblockkey = 0123456789abcdef\n"
        "[backend]\nbackends = b1\n[b1]\nurls = " +
        backendUrl_ + "\nsecret = the-shared-secret\n");
    ASSERT_TRUE(config.ok());
    config_ = std::move(*config);
  }

  // The order matters. New connections stop first, then the hub and the tasks, all while the loops
  // still run, because their shutdown needs them. The event bus is closed on its own executor
  // next. Only then do the loops end and the threads join, and the hub is released when nothing
  // else runs. The null checks cover a SetUp that failed early and a test that did not call
  // StartHub.
  void TearDown() override {
    for (auto& listener : listeners_) {
      if (listener) (void)listener->Close();
    }
    if (hub_) hub_->Stop();
    tasks_->Stop();
    EXPECT_TRUE(tasks_->WaitBlocking(5s));
    if (hub_) EXPECT_TRUE(hub_->WaitStopped(5s));
    if (events_) {
      auto events = events_;
      (void)asio::co_spawn(busExecutor_, [events]() -> asio::awaitable<Status> {
        auto ctx = Context::Background();
        co_return co_await events->Close(ctx);
      }, asio::use_future).get();
    }
    guards_.clear();
    // Ends run() even if handlers are still queued, so the joins below do not wait for them.
    for (auto& io : ios_) io->stop();
    for (auto& t : threads_) t.join();
    // With the threads joined, the test's thread is the only one left to touch the hub.
    if (hub_) hub_->Release();
    hub_.reset();
    events_.reset();
    for (auto& io : ios_) async::UnregisterLoop(*io);
  }

  // StartHub creates the hub on its loop and runs it; rooms live on loop B.
  void StartHub(Hub::Timeouts timeouts = {}) {
    auto hub = Hub::Create(*ios_[kHubLoop], ctx_, config_, events_, nullptr, router_, "test", timeouts);
    ASSERT_TRUE(hub.ok()) << hub.error().Text();
    hub_ = *hub;
    // Set before Run starts, so the first room is already placed on loop B. A session on loop A
    // then has its room on another loop, which is the case these tests are after.
    hub_->SetRoomLoop([this](std::string_view) -> asio::any_io_executor { return ios_[kLoopB]->get_executor(); });
    tasks_->SpawnMember(ios_[kHubLoop]->get_executor(), hub_, &Hub::Run);
  }

  // The port whose connections the loop owns.
  uint16_t PortOf(LoopIndex loop) const { return listeners_[loop]->Port(); }

  // Reads exactly one message, so the answer must be the next thing the hub sends. A failure is
  // recorded and gives empty ids rather than ending the test here.
  Ids Hello(TestClient& client, const std::string& userId) {
    json::object params;
    if (!userId.empty()) params["userid"] = userId;
    client.Send({{"type", "hello"},
                 {"id", "hello"},
                 {"hello", {{"version", "1.0"}, {"auth", {{"url", backendUrl_}, {"params", params}}}}}});
    auto m = client.Read();
    EXPECT_EQ(Text(m["type"]), "hello") << json::serialize(m);
    if (Text(m["type"]) != "hello") return {};
    return Ids{json::value_to<std::string>(m["hello"].at("sessionid")),
               json::value_to<std::string>(m["hello"].at("resumeid"))};
  }

  static json::value Resume(const std::string& resumeId) {
    return {{"type", "hello"}, {"id", "resume"}, {"hello", {{"version", "1.0"}, {"resumeid", resumeId}}}};
  }
  // The number n comes back in the delivered message, so a test can check which message arrived
  // and in what order.
  static json::value MessageTo(const std::string& sessionId, int n) {
    return {{"type", "message"},
            {"message", {{"recipient", {{"type", "session"}, {"sessionid", sessionId}}}, {"data", {{"n", n}}}}}};
  }
  // The room session id is derived from the room: "room1" gives "room1-rs", which the test of the
  // resumed connection looks for in the log.
  static json::value JoinRoom(const std::string& roomId) {
    return {{"type", "room"}, {"id", "join"}, {"room", {{"roomid", roomId}, {"sessionid", roomId + "-rs"}}}};
  }

  // Looks at the log every 5 ms until the text appears or the time is up. The log is kept from the
  // start, so a line written before the call counts too.
  bool WaitLog(const std::string& text, std::chrono::milliseconds timeout = 5s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!logger_->Contains(text)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // RunOn runs fn on a loop and waits for it.
  template <typename F>
  auto RunOn(LoopIndex loop, F fn) {
    // Must not be called from the loop itself: get() would block the one thread that could run the
    // task. What fn throws reaches the caller through the future.
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    asio::post(*ios_[loop], [&task] { task(); });
    return result.get();
  }

  std::shared_ptr<log::MemoryLogger> logger_;
  Context ctx_ = Context::Background();
  std::array<std::unique_ptr<asio::io_context>, kLoops> ios_;
  // One guard per loop, in the order of ios_.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::shared_ptr<async::TaskGroup> tasks_;
  std::shared_ptr<http::Router> router_;
  // Indexed by LoopIndex, like ios_. An entry is null until SetUp has opened its listener.
  std::array<std::shared_ptr<http::Listener>, kLoops> listeners_;
  // The hub's loop; the event bus is created and closed on it.
  asio::any_io_executor busExecutor_;
  std::shared_ptr<events::AsyncEvents> events_;
  std::string backendUrl_;
  config::Config config_;
  // Null until StartHub, which a test may leave out if it makes its own hub.
  std::shared_ptr<Hub> hub_;
};

TEST_F(HubLoopsTest, ResumedConnectionOnAnotherLoopIsServedOnTheSessionsLoop) {
  StartHub();
  TestClient first(PortOf(kLoopA));
  Ids s1 = Hello(first, "u1");
  TestClient other(PortOf(kLoopA));
  Ids s2 = Hello(other, "u2");
  first.Close();
  // Without this wait the messages below could still go to the closing connection instead of being
  // kept for the session.
  ASSERT_TRUE(WaitLog("Unregister " + s1.sessionId));

  // Kept for the detached session, in order.
  for (int n = 0; n < 5; ++n) other.Send(MessageTo(s1.sessionId, n));
  // The resume goes over another connection, and nothing orders the two. Waiting here makes sure
  // that all five messages were handled before it is sent.
  other.RoundTrip();

  TestClient resumed(PortOf(kLoopB));
  resumed.Send(Resume(s1.resumeId));
  auto hello = resumed.Read();
  ASSERT_EQ(Text(hello["type"]), "hello") << json::serialize(hello);
  EXPECT_EQ(Text(hello["hello"].at("sessionid")), s1.sessionId);
  // Read, not ReadType: the kept messages must follow the hello directly, as 0 to 4, with nothing
  // in between.
  for (int n = 0; n < 5; ++n) {
    auto m = resumed.Read();
    ASSERT_EQ(Text(m["type"]), "message") << json::serialize(m);
    EXPECT_EQ(Text(m["message"].at("sender").at("sessionid")), s2.sessionId);
    EXPECT_EQ(m["message"].at("data").at("n").as_int64(), n);
  }

  // What the connection on loop B sends is handled on loop A, the session's:
  // a message, a room join with its backend request and the room's answer.
  resumed.Send(MessageTo(s2.sessionId, 42));
  auto relayed = other.Read();
  ASSERT_EQ(Text(relayed["type"]), "message") << json::serialize(relayed);
  EXPECT_EQ(Text(relayed["message"].at("sender").at("sessionid")), s1.sessionId);
  EXPECT_EQ(relayed["message"].at("data").at("n").as_int64(), 42);
  resumed.Send(JoinRoom("room1"));
  // The join may also bring room events, which are skipped here and in the last read below.
  auto room = resumed.ReadType("room");
  EXPECT_EQ(Text(room["room"].at("roomid")), "room1") << json::serialize(room);
  EXPECT_TRUE(WaitLog("Session " + s1.sessionId + " joined room room1 with room session id room1-rs"));

  // Messages from the session's loop reach the connection on the other one.
  other.Send(MessageTo(s1.sessionId, 7));
  auto back = resumed.ReadType("message");
  EXPECT_EQ(back["message"].at("data").at("n").as_int64(), 7);
}

TEST_F(HubLoopsTest, HousekeepingEndsSessionsOnTheirOwnLoops) {
  Hub::Timeouts timeouts;
  // The deadlines are 300 ms and the hub looks every 50 ms, so both cases are due long before the
  // 5 seconds that the waits allow.
  timeouts.anonymousJoin = 300ms;
  timeouts.sessionExpire = 300ms;
  timeouts.housekeeping = 50ms;
  StartHub(timeouts);

  // A detached session expires.
  {
    TestClient client(PortOf(kLoopA));
    Ids ids = Hello(client, "u1");
    client.Close();
    ASSERT_TRUE(WaitLog("Closing expired session " + ids.sessionId));
    // Resumes over the other loop, where the expired session must be unknown just as on its own.
    TestClient again(PortOf(kLoopB));
    again.Send(Resume(ids.resumeId));
    auto m = again.Read();
    ASSERT_EQ(Text(m["type"]), "error") << json::serialize(m);
    EXPECT_EQ(Text(m["error"].at("code")), "no_such_session");
  }

  // A guest that joins no room is sent away.
  TestClient guest(PortOf(kLoopA));
  // An empty user id makes a guest, whose join deadline applies because it sends nothing more.
  Hello(guest, "");
  auto bye = guest.ReadType("bye");
  EXPECT_EQ(Text(bye["bye"].at("reason")), "room_join_timeout") << json::serialize(bye);

  // The session may leave the hub a little after its "bye" went out, so the count is polled. The
  // check after the loop then fails with the actual number if the time ran out.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (hub_->GetStats()["sessions"] != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(hub_->GetStats()["sessions"], 0);
}

TEST_F(HubLoopsTest, BackendDeleteTakesSessionsOutOfTheRoomOnTheirLoops) {
  StartHub();
  TestClient client(PortOf(kLoopA));
  Ids ids = Hello(client, "u1");
  client.Send(JoinRoom("room1"));
  ASSERT_EQ(Text(client.ReadType("room")["room"].at("roomid")), "room1");

  // Also shows that the room is registered under this backend, before the request is built on it.
  auto room = hub_->GetRoomForBackend("room1", hub_->GetBackend(backendUrl_));
  ASSERT_NE(room, nullptr);
  // The request comes from the room's loop (B) and is applied on the hub's.
  auto request = std::make_shared<BackendServerRoomRequest>();
  request->type = "delete";
  // The future gives the result of queueing only. The deletion is applied later, so the test waits
  // for its effect on the client below.
  Status queued = asio::co_spawn(*ios_[kLoopB], hub_->QueueBackendRoomRequest(room, request), asio::use_future).get();
  ASSERT_TRUE(queued.ok()) << queued.error().Text();

  // An answer with an empty room id tells the client that it is in no room any more. Text also
  // gives "" for a missing id, so both forms pass.
  auto left = client.ReadType("room");
  EXPECT_EQ(Text(left["room"].as_object()["roomid"]), "")
      << json::serialize(left);
  client.RoundTrip();  // no longer in a room
  EXPECT_TRUE(WaitLog("Session " + ids.sessionId + " joined room room1"));
}

TEST_F(HubLoopsTest, VirtualSessionLivesOnItsOwnersLoop) {
  // Set before StartHub, as the hub takes its settings from the config when it is created. Without
  // it the internal hello would be refused with "invalid_client_type".
  config_.Set("clients", "internalsecret", "internal-secret");
  StartHub();
  // A participant in the room (whose loop is B), the internal client on A.
  TestClient user(PortOf(kLoopB));
  Ids userIds = Hello(user, "u1");
  user.Send(JoinRoom("room1"));
  // The user must be in the room before the participant is added, or it could miss the join event
  // it waits for below.
  ASSERT_EQ(Text(user.ReadType("room")["room"].at("roomid")), "room1");

  TestClient gateway(PortOf(kLoopA));
  // Has 32 characters, the least that ValidInternalToken accepts. The token below is computed from
  // it with the same call the hub uses.
  const std::string random = "0123456789abcdef0123456789abcdef";
  json::object params = {{"random", random},
                         {"token", backend::CalculateBackendChecksum(random, "", "internal-secret")},
                         {"backend", backendUrl_}};
  gateway.Send({{"type", "hello"},
                {"id", "hello"},
                {"hello", {{"version", "1.0"}, {"auth", {{"type", "internal"}, {"params", params}}}}}});
  auto hello = gateway.Read();
  ASSERT_EQ(Text(hello["type"]), "hello") << json::serialize(hello);
  const std::string gatewayId = Text(hello["hello"].at("sessionid"));

  gateway.Send({{"type", "internal"},
                {"internal",
                 {{"type", "addsession"},
                  {"addsession", {{"sessionid", "sip-1"}, {"roomid", "room1"}, {"userid", "phone"}, {"flags", 2}}}}}});
  std::string virtualId;
  // The user may also be told of its own join, so its own id is skipped; the first other id is
  // that of the virtual session.
  while (virtualId.empty()) {
    auto event = user.ReadType("event");
    auto& e = event["event"].as_object();
    if (Text(e["target"]) == "room" && Text(e["type"]) == "join") {
      std::string joined = Text(e["join"].as_array().at(0).at("sessionid"));
      if (joined != userIds.sessionId) virtualId = joined;
    }
  }
  EXPECT_TRUE(WaitLog("Session " + gatewayId + " added virtual session " + virtualId + " with initial flags 2"));
  // The user, the gateway and the virtual session, which is counted like the others.
  EXPECT_EQ(hub_->GetStats()["sessions"], 3);
  // Found under the gateway's public id together with the id the gateway chose, not by the virtual
  // session's public id.
  ASSERT_NE(hub_->GetVirtualSession(gatewayId, "sip-1"), nullptr);

  // Routed from the user's loop through the bus to the owner's loop, then
  // to the gateway's connection addressed with its own id.
  user.Send(MessageTo(virtualId, 5));
  auto relayed = gateway.ReadType("message");
  // The user wrote to the public id; the gateway must see the id it gave the participant itself.
  EXPECT_EQ(Text(relayed["message"].at("recipient").at("sessionid")), "sip-1") << json::serialize(relayed);
  EXPECT_EQ(Text(relayed["message"].at("recipient").at("userid")), "phone");
  EXPECT_EQ(relayed["message"].at("data").at("n").as_int64(), 5);

  // The room (loop B) hears of changes made on the owner's loop.
  gateway.Send({{"type", "internal"},
                {"internal",
                 {{"type", "updatesession"}, {"updatesession", {{"sessionid", "sip-1"}, {"roomid", "room1"}, {"flags", 6}}}}}});
  // Waits for the value 6, so an event that still carries the initial flags 2 is passed over.
  for (;;) {
    auto event = user.ReadType("event");
    auto& e = event["event"].as_object();
    if (Text(e["target"]) == "participants" && Text(e["type"]) == "flags" && e["flags"].at("flags").as_int64() == 6) {
      EXPECT_EQ(Text(e["flags"].at("sessionid")), virtualId);
      break;
    }
  }

  // The owner's end takes the participant out of the room and the hub.
  gateway.Send({{"type", "bye"}, {"bye", json::object()}});
  for (;;) {
    auto event = user.ReadType("event");
    auto& e = event["event"].as_object();
    if (Text(e["target"]) == "room" && Text(e["type"]) == "leave") {
      // Entries of a leave event are plain session ids, while those of a join are objects.
      EXPECT_EQ(Text(e["leave"].as_array().at(0)), virtualId);
      break;
    }
  }
  // From three sessions to one: the gateway and its virtual session both go. Their removal can
  // trail the leave event, so the count is polled.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (hub_->GetStats()["sessions"] != 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(hub_->GetStats()["sessions"], 1);
  // The count alone would not show a stale entry, so the lookup by owner and the one by public id
  // are checked too, and that the user's session is still there.
  EXPECT_EQ(hub_->GetVirtualSession(gatewayId, "sip-1"), nullptr);
  EXPECT_EQ(hub_->GetSessionByPublicId(virtualId), nullptr);
  EXPECT_NE(hub_->GetSessionByPublicId(userIds.sessionId), nullptr);
}

TEST_F(HubLoopsTest, SessionOutlivingItsHubLeavesItAlone) {
  // Made directly instead of by StartHub: hub_ stays null, Run is not started and TearDown leaves
  // this hub alone, so the test can end it midway. It gets a router of its own.
  auto hub = Hub::Create(*ios_[kHubLoop], ctx_, config_, events_, nullptr, std::make_shared<http::Router>(), "test");
  ASSERT_TRUE(hub.ok()) << hub.error().Text();
  std::weak_ptr<Hub> weakHub = *hub;

  ClientSession::Params params;
  params.hub = *hub;
  // Shares ownership of the hub's task group, so the group lives on for the session after the hub
  // is gone.
  params.tasks = (*hub)->Tasks().shared_from_this();
  params.events = events_;
  params.logger = logger_;
  params.parent = ctx_;
  params.executor = ios_[kLoopA]->get_executor();
  params.privateId = "private-1";
  params.publicId = "public-1";
  params.data.set_sid(1);
  params.backend = (*hub)->GetBackend(backendUrl_);
  params.backendUrl = backendUrl_;
  params.clientType = std::string(kClientTypeClient);
  params.userId = "u1";
  auto created = ClientSession::Create(std::move(params));
  ASSERT_TRUE(created.ok()) << created.error().Text();
  auto session = *created;
  // The session belongs to loop A, so its methods are called there, while the test's thread waits
  // for the result.
  Status subscribed = RunOn(kLoopA, [&] { return session->SubscribeRoomEvents("room1", "room1-rs"); });
  ASSERT_TRUE(subscribed.ok()) << subscribed.error().Text();

  (*hub)->Stop();
  *hub = nullptr;
  // Proves that neither the session nor its subscription keeps the hub alive; otherwise the calls
  // below would still reach it.
  ASSERT_TRUE(weakHub.expired());

  // Everything that would have reached the hub finds it gone.
  Status updated = RunOn(kLoopA, [&] { return session->UpdateRoomSessionId("room1-other"); });
  // A change that needs the hub must come back as an error, not crash.
  EXPECT_FALSE(updated.ok());
  session->Close();
  EXPECT_TRUE(RunOn(kLoopA, [&] { return session->IsClosed(); }));
  EXPECT_TRUE(RunOn(kLoopA, [&] { return session->RoomSessionId().empty(); }));
  session->SendMessage(std::make_shared<const api::ServerMessage>());
  // An empty task used as a barrier: it returns after what was queued on loop A before it, so the
  // last reference is dropped only then.
  RunOn(kLoopA, [] { return 0; });
  session.reset();
}

}  // namespace
}  // namespace signaling::server
