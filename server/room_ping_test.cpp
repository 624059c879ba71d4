/*
 * Tests the direct, combined and periodic ways of sending room pings against a fake backend that
 * records requests as JSON. The fixture drives an io_context by hand, so a coroutine or the
 * periodic task advances only while a test runs it. Limits are set per URL in the fake, and
 * changing them between queueing and flushing switches the path taken.
 */
#include "server/room_ping.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "api/json.h"
#include "async/task_group.h"

namespace signaling::server {
namespace {

namespace asio = boost::asio;

class FakePingBackend : public RoomPingBackend {
 public:
  asio::awaitable<std::optional<int64_t>> GetSessionPingLimit(Context, const boost::urls::url& url) override {
    auto it = limits.find(std::string(url.buffer()));
    // A URL without an entry stands for a backend that has no limit configured, which is different
    // from a stored 0.
    if (it == limits.end()) co_return std::nullopt;
    co_return it->second;
  }
  asio::awaitable<Status> SendPing(Context, const boost::urls::url& url, backend::BackendClientRequest request) override {
    // Recorded before the failure check, so failed attempts count in requests as well.
    requests.emplace_back(std::string(url.buffer()), api::ToJson(request));
    if (failing) co_return Error("backend said no");
    co_return Ok();
  }
  std::map<std::string, int64_t> limits;
  std::vector<std::pair<std::string, std::string>> requests;
  bool failing = false;
};

class RoomPingTest : public ::testing::Test {
 protected:
  template <typename T>
  T Await(asio::awaitable<T> a) {
    auto fut = asio::co_spawn(io, std::move(a), asio::use_future);
    // run() leaves the io_context stopped once it is out of work, and a later run would return at
    // once without restart(). After run() the future is ready, so get() does not block.
    io.restart();
    io.run();
    return fut.get();
  }
  Status Send(const std::string& room, const std::string& url, std::vector<backend::BackendPingEntry> entries) {
    return Await(ping->SendPings(Context::Background(), room, boost::urls::url(url), std::move(entries)));
  }

  asio::io_context io;
  std::shared_ptr<log::MemoryLogger> logger = std::make_shared<log::MemoryLogger>();
  std::shared_ptr<FakePingBackend> backend = std::make_shared<FakePingBackend>();
  Context hubCtx = Context::Background().WithLogger(logger).WithCancel();
  std::shared_ptr<async::TaskGroup> tasks = async::TaskGroup::Create(logger, "hub");
  std::shared_ptr<RoomPing> ping = RoomPing::New(io.get_executor(), hubCtx, backend);
};

const char* kUrl = "https://cloud.example/ocs/v2.php/apps/parlix/api/v1/signaling/backend";

TEST_F(RoomPingTest, WithoutLimitEachRoomAtOnce) {
  ASSERT_TRUE(Send("r1", kUrl, {{"u1", "s1"}}).ok());
  // A limit of 0 must behave like a missing one: the ping goes out directly and nothing is queued.
  backend->limits[kUrl] = 0;
  ASSERT_TRUE(Send("r2", kUrl, {{"", "s2"}}).ok());
  EXPECT_EQ(ping->QueuedRooms(), 0u);
  ASSERT_EQ(backend->requests.size(), 2u);
  EXPECT_EQ(backend->requests[0].second,
            R"({"type":"ping","ping":{"version":"1.0","roomid":"r1","entries":[{"userid":"u1","sessionid":"s1"}]}})");
  EXPECT_EQ(backend->requests[1].second,
            R"({"type":"ping","ping":{"version":"1.0","roomid":"r2","entries":[{"sessionid":"s2"}]}})");
  // On the direct path the backend's error comes back to the caller.
  backend->failing = true;
  auto st = Send("r3", kUrl, {{"u", "s"}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "backend said no");
}

TEST_F(RoomPingTest, CombinedInChunksOfTheLimit) {
  backend->limits[kUrl] = 2;
  for (auto room : {"r1", "r2", "r3"}) {
    ASSERT_TRUE(Send(room, kUrl, {{std::string("u") + room, std::string("s") + room}}).ok());
  }
  // Queued and then deleted, so this room must appear neither in the count nor in the requests.
  ASSERT_TRUE(Send("gone", kUrl, {{"x", "y"}}).ok());
  ping->DeleteRoom("gone");
  EXPECT_TRUE(backend->requests.empty());
  EXPECT_EQ(ping->QueuedRooms(), 3u);
  Await(ping->Flush());
  EXPECT_EQ(ping->QueuedRooms(), 0u);
  // Three entries with a limit of 2 make two requests, the first holding r1 and r2 and the second
  // r3, in the order of the room ids.
  ASSERT_EQ(backend->requests.size(), 2u);
  EXPECT_EQ(backend->requests[0].second,
            R"({"type":"ping","ping":{"version":"1.0","roomid":"","entries":[{"userid":"ur1","sessionid":"sr1"},{"userid":"ur2","sessionid":"sr2"}]}})");
  EXPECT_EQ(backend->requests[1].second,
            R"({"type":"ping","ping":{"version":"1.0","roomid":"","entries":[{"userid":"ur3","sessionid":"sr3"}]}})");

  // A failing chunk is logged and the next one still goes out.
  backend->requests.clear();
  backend->failing = true;
  // Queueing still succeeds although the backend is failing, because nothing is sent until the
  // flush.
  for (auto room : {"r1", "r2", "r3"}) ASSERT_TRUE(Send(room, kUrl, {{"u", room}}).ok());
  Await(ping->Flush());
  EXPECT_EQ(backend->requests.size(), 2u);
  EXPECT_TRUE(logger->Contains("Error sending combined ping session entries [{UserId:u SessionId:r1} {UserId:u SessionId:r2}] to "
                               "https://cloud.example/ocs/v2.php/apps/parlix/api/v1/signaling/backend: backend said no"));

  // The limit went away meanwhile: one request per room.
  backend->requests.clear();
  backend->failing = false;
  ASSERT_TRUE(Send("r1", kUrl, {{"u", "a"}}).ok());
  ASSERT_TRUE(Send("r2", kUrl, {{"u", "b"}}).ok());
  // The entries were queued under a limit of 2, so only the second look at the limit during the
  // flush can choose the direct path.
  backend->limits.erase(kUrl);
  Await(ping->Flush());
  ASSERT_EQ(backend->requests.size(), 2u);
  EXPECT_NE(backend->requests[0].second.find(R"("roomid":"r1")"), std::string::npos);
  EXPECT_NE(backend->requests[1].second.find(R"("roomid":"r2")"), std::string::npos);
}

TEST_F(RoomPingTest, TaskSendsEveryInterval) {
  // The short interval fits several ticks into the 100 ms run below.
  ping = RoomPing::New(io.get_executor(), hubCtx, backend, std::chrono::seconds(1), std::chrono::milliseconds(20));
  backend->limits[kUrl] = 10;
  ASSERT_TRUE(Send("r1", kUrl, {{"u", "s"}}).ok());
  ping->Start(*tasks);
  ping->Start(*tasks);  // once only
  EXPECT_EQ(tasks->Size(), 1u);
  io.restart();
  io.run_for(std::chrono::milliseconds(100));
  ping->Stop();
  // Stop only cancels; the task has to run once more to notice it and leave the group.
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  // One request despite several ticks, since the first flush empties the queue and later ones find
  // nothing to send.
  EXPECT_EQ(backend->requests.size(), 1u);
  EXPECT_EQ(tasks->Size(), 0u);
}

// The combining task belongs to the hub: it ends with the hub's context,
// without Stop, and queued entries are not sent after that.
TEST_F(RoomPingTest, TaskEndsWithTheHubsContext) {
  // With an interval of an hour no tick can occur during the test, so the task can end only
  // through the context.
  ping = RoomPing::New(io.get_executor(), hubCtx, backend, std::chrono::seconds(1), std::chrono::hours(1));
  backend->limits[kUrl] = 10;
  ASSERT_TRUE(Send("r1", kUrl, {{"u", "s"}}).ok());
  ping->Start(*tasks);
  io.restart();
  // Lets the task reach its sleep, so that the cancellation below has to wake a waiting task.
  io.run_for(std::chrono::milliseconds(10));
  ASSERT_EQ(tasks->Size(), 1u);
  hubCtx.Cancel();
  io.restart();
  io.run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(tasks->Size(), 0u);
  EXPECT_TRUE(backend->requests.empty());
}

}  // namespace
}  // namespace signaling::server
