/*
 * Drives the room session table and the cluster lookup with scripted sessions and peers in place
 * of real servers. The peer function given to the table captures the test's vector by reference,
 * so a reassigned vector is the cluster that the next lookup sees. Each lookup runs on the calling
 * thread until the io_context has no work left, so cancelled or failed peer calls have ended too
 * before a test looks at the result.
 */
#include "server/builtin_room_sessions.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include "async/task_group.h"
#include "async/wait.h"

namespace signaling::server {
namespace {

namespace asio = boost::asio;

class IdSession : public Session {
 public:
  explicit IdSession(std::string id) : id_(std::move(id)) {}
  const api::PublicSessionId& PublicId() const override { return id_; }
  api::ClientType ClientType() const override { return "client"; }
  std::string UserId() const override { return {}; }
  api::RawJson UserData() const override { return {}; }
  std::string BackendUrl() const override { return {}; }
  backend::BackendPtr Backend() const override { return nullptr; }
  bool HasPermission(std::string_view) const override { return false; }
  void LeaveRoom(bool) override {}
  std::optional<int> GetInCall() const override { return 0; }
  bool SendMessage(std::shared_ptr<const api::ServerMessage>) override { return true; }

 private:
  std::string id_;
};

// The answer string is also the script: "error" makes the lookup fail, "throw" makes it raise an
// exception, and other text, the empty string included, is returned as the session id.
class FakePeer : public RoomSessionPeer {
 public:
  FakePeer(std::string target, std::string answer, std::chrono::milliseconds delay)
      : target_(std::move(target)), answer_(std::move(answer)), delay_(delay) {}
  std::string Target() const override { return target_; }
  asio::awaitable<Result<std::string>> LookupSessionId(Context ctx, std::string, std::string reason) override {
    // Recorded before the wait, so a peer that is cancelled while it sleeps still shows that it
    // was asked, and with which reason.
    reasons.push_back(reason);
    auto st = co_await async::Sleep(ctx, delay_);
    if (!st) co_return st.error();
    if (answer_ == "error") co_return Error("unavailable");
    if (answer_ == "throw") throw std::runtime_error("peer exploded");
    co_return answer_;
  }
  std::vector<std::string> reasons;

 private:
  std::string target_;
  std::string answer_;
  std::chrono::milliseconds delay_;
};

// Runs the lookup to its end on io.
Result<std::string> Lookup(asio::io_context& io, BuiltinRoomSessions& rs, Context ctx, std::string id,
                           std::string reason) {
  std::optional<Result<std::string>> out;
  // The lambda is handed over uncalled, so co_spawn keeps it alive while its coroutine runs. Its
  // references to this function's locals hold because run() below does not return before the
  // coroutine has ended.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await rs.LookupSessionId(ctx, id, reason)); },
                 asio::detached);
  // run() leaves the io_context stopped once it is out of work. Without the restart a second
  // lookup on the same io would return at once and leave out empty, which the dereference below
  // does not allow.
  io.restart();
  io.run();
  return std::move(*out);
}

TEST(BuiltinRoomSessionsTest, LocalMapping) {
  BuiltinRoomSessions rs(async::TaskGroup::Create(nullptr, "hub"));
  IdSession a("a"), b("b"), anonymous("");
  ASSERT_TRUE(rs.SetRoomSession(a, "r1").ok());
  EXPECT_EQ(*rs.GetSessionId("r1"), "a");
  ASSERT_TRUE(rs.SetRoomSession(a, "r2").ok());  // moves: r1 is forgotten
  EXPECT_FALSE(rs.GetSessionId("r1").ok());
  EXPECT_EQ(rs.GetSessionId("r1").error().Text(), "unknown room session id");
  // Taken over by another session; deleting the first keeps it.
  ASSERT_TRUE(rs.SetRoomSession(b, "r2").ok());
  EXPECT_EQ(*rs.GetSessionId("r2"), "b");
  rs.DeleteRoomSession(a);
  EXPECT_EQ(*rs.GetSessionId("r2"), "b");
  ASSERT_TRUE(rs.SetRoomSession(b, "").ok());  // empty: delete
  EXPECT_FALSE(rs.GetSessionId("r2").ok());
  // A session with an empty public id is accepted without an error but leaves no entry, so r3
  // stays unknown.
  ASSERT_TRUE(rs.SetRoomSession(anonymous, "r3").ok());
  EXPECT_FALSE(rs.GetSessionId("r3").ok());
}

TEST(BuiltinRoomSessionsTest, ClusterLookupTakesFirstAnswer) {
  asio::io_context io;
  auto logger = std::make_shared<log::MemoryLogger>();
  auto slow = std::make_shared<FakePeer>("slow", "from-slow", std::chrono::milliseconds(5000));
  auto fast = std::make_shared<FakePeer>("fast", "from-fast", std::chrono::milliseconds(10));
  auto empty = std::make_shared<FakePeer>("empty", "", std::chrono::milliseconds(1));
  auto broken = std::make_shared<FakePeer>("broken", "error", std::chrono::milliseconds(1));
  std::vector<std::shared_ptr<RoomSessionPeer>> peers = {slow, fast, empty, broken};
  BuiltinRoomSessions rs(async::TaskGroup::Create(logger, "hub"), [&] { return peers; });
  Context ctx = Context::Background().WithLogger(logger);

  auto start = std::chrono::steady_clock::now();
  auto r = Lookup(io, rs, ctx, "r1", "bye");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, "from-fast");
  // The run ends only when the slow peer's coroutine has ended as well. Staying under 2 s of its 5
  // s delay therefore proves that it was cancelled, not just ignored.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(slow->reasons, std::vector<std::string>{"bye"});
  EXPECT_TRUE(logger->Contains("Received empty session id for room session id r1 from empty"));
  EXPECT_TRUE(logger->Contains("Received error while checking for room session id r1 on broken: unavailable"));
  EXPECT_FALSE(logger->Contains("on slow"));  // cancelled, not an error

  // Nobody knows it.
  peers = {empty, broken};
  // An empty answer and an error both count as no answer, so the lookup ends with the same error
  // text as a failed local look-up.
  auto r2 = Lookup(io, rs, ctx, "r9", "");
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().Text(), "unknown room session id");

  // Without a cluster.
  peers.clear();
  EXPECT_FALSE(Lookup(io, rs, ctx, "r9", "").ok());
}

// A lookup whose part fails in any way still completes: one that throws
// ends like one that failed (the task group logs it), and a stopped owner
// asks nobody.
TEST(BuiltinRoomSessionsTest, ClusterLookupSurvivesThrowingPeer) {
  asio::io_context io;
  auto logger = std::make_shared<log::MemoryLogger>();
  auto throwing = std::make_shared<FakePeer>("throwing", "throw", std::chrono::milliseconds(1));
  auto empty = std::make_shared<FakePeer>("empty", "", std::chrono::milliseconds(1));
  // The 20 ms delay against 1 ms for the throwing peer makes sure that the exception comes before
  // the answer.
  auto slowAnswer = std::make_shared<FakePeer>("slow", "from-slow", std::chrono::milliseconds(20));
  auto tasks = async::TaskGroup::Create(logger, "hub");
  std::vector<std::shared_ptr<RoomSessionPeer>> peers;
  BuiltinRoomSessions rs(tasks, [&] { return peers; });
  Context ctx = Context::Background().WithLogger(logger);

  const struct {
    std::vector<std::shared_ptr<RoomSessionPeer>> peers;
    std::optional<std::string> want;
  } cases[] = {
      {{throwing, empty}, std::nullopt},
      {{throwing}, std::nullopt},
      {{throwing, slowAnswer}, "from-slow"},  // the answer after the throw still counts
  };
  for (const auto& c : cases) {
    peers = c.peers;
    auto r = Lookup(io, rs, ctx, "r1", "");
    if (c.want) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), "unknown room session id");
    }
    // Failed and throwing peer tasks must leave the group as well, or the owner would gather dead
    // tasks with every lookup.
    EXPECT_EQ(tasks->Size(), 0u);
  }
  EXPECT_TRUE(logger->Contains("Task of hub ended with an error: peer exploded"));

  tasks->Stop();
  peers = {slowAnswer};
  // This peer was already asked in the third case above. Without clearing its record the last
  // check would find that old entry.
  slowAnswer->reasons.clear();
  auto r = Lookup(io, rs, ctx, "r1", "");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(slowAnswer->reasons.empty());
}

}  // namespace
}  // namespace signaling::server
