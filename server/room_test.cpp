/*
 * Drives a real Room against a fake hub, fake sessions and an in-process loopback bus, and
 * compares the JSON that comes out. Output is watched in two places: messages given directly to a
 * session collect in FakeSession, while events published on the bus collect in a Subscriber per
 * room or session subject. In the fixture one io_context runs on the test's own thread, so nothing
 * queued happens until OnRoom or Run pumps it. The loops test uses real threads instead, to
 * exercise joins, leaves and call changes that arrive from other loops.
 */
#include "server/room.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <sstream>
#include <thread>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "async/loops.h"
#include "nats/loopback.h"
#include "metrics/registry.h"
#include "server/room_metrics.h"

namespace signaling::server {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using std::chrono::milliseconds;

// A session with fixed identity and settable state. What the room sends it is kept as JSON until
// Take. The public fields are set by a test before the room reads them through the getters.
class FakeSession : public Session {
 public:
  FakeSession(std::string id, std::string clientType, std::string userId = {}, std::string roomSessionId = {})
      : id_(std::move(id)), clientType_(std::move(clientType)), userId_(std::move(userId)),
        roomSessionId_(std::move(roomSessionId)) {}

  const api::PublicSessionId& PublicId() const override { return id_; }
  api::ClientType ClientType() const override { return clientType_; }
  std::string UserId() const override { return userId_; }
  api::RawJson UserData() const override { return userData; }
  std::string BackendUrl() const override { return backendUrl; }
  // The room under test gets its backend from NewRoom, so the session needs none.
  backend::BackendPtr Backend() const override { return nullptr; }
  bool HasPermission(std::string_view) const override { return true; }
  void LeaveRoom(bool) override {}
  std::optional<int> GetInCall() const override { return inCall; }
  std::vector<std::string> GetFeatures() const override { return features; }
  api::RoomSessionId RoomSessionId() const override { return roomSessionId_; }
  // Counts instead of acting, so that a test can tell one end of a call from repeated ones. It is
  // atomic because in the loops test the room runs on another thread than the test.
  void LeaveCall() override { ++leftCall; }
  uint32_t GetFlags() const override { return flags; }
  // Stores the serialized form, not the shared message, so that expectations are plain string
  // comparisons. It always reports success.
  bool SendMessage(std::shared_ptr<const api::ServerMessage> message) override {
    std::lock_guard lock(mu);
    messages.push_back(api::ToJson(*message));
    return true;
  }
  // Hands over what was collected and leaves the list empty, so each check sees only the messages
  // since the previous Take.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(messages, {});
  }

  api::RawJson userData;
  std::string backendUrl = "https://cloud.example/";
  // Holds 0 by default, which means a known state of not being in the call, as opposed to no
  // value.
  std::optional<int> inCall = 0;
  std::vector<std::string> features;
  uint32_t flags = 0;
  std::atomic<int> leftCall{0};
  std::mutex mu;
  std::vector<std::string> messages;

 private:
  std::string id_;
  std::string clientType_;
  std::string userId_;
  std::string roomSessionId_;
};

// Stands in for the hub: it records the calls the room makes and answers cluster queries from two
// maps that a test fills. With both maps empty the room is on a single server.
class FakeHub : public RoomHub {
 public:
  // Only notes the id. The order and number of entries show whether a room reported its end
  // exactly once.
  void RemoveRoom(Room& room) override { removed.push_back(room.Id()); }
  SessionPtr GetSessionByPublicId(const api::PublicSessionId& id) override {
    auto it = sessions.find(id);
    return it == sessions.end() ? nullptr : it->second;
  }
  std::chrono::steady_clock::duration BackendTimeout() const override { return std::chrono::seconds(1); }
  // There is no pinger here, so the room gets null when it asks for one.
  std::shared_ptr<RoomPing> GetRoomPing() override { return nullptr; }
  async::TaskGroup& Tasks() override { return *tasks; }
  std::shared_ptr<async::TaskGroup> tasks = async::TaskGroup::Create(nullptr, "rooms");
  asio::awaitable<Status> QueueBackendRoomRequest(std::shared_ptr<Room> room,
                                                  std::shared_ptr<BackendServerRoomRequest> request) override {
    // The request is kept but not carried out. A test that wants its effect has to pass it to
    // ApplyBackendRoomRequest itself.
    queued.push_back(request);
    co_return Ok();
  }
  // True as soon as either remote map has an entry. The two queries below then answer as one peer
  // named other.
  bool HasClusterPeers() const override { return !remoteVirtual.empty() || !remoteTransient.empty(); }
  asio::awaitable<std::vector<ClusterInternalSessions>> GetClusterInternalSessions(Context, std::string,
                                                                                 std::vector<std::string>) override {
    ClusterInternalSessions r;
    r.target = "other";
    r.virtualSessions = remoteVirtual;
    // The peer is returned even when its map is empty, for instance when a test filled only the
    // transient data.
    co_return std::vector<ClusterInternalSessions>{r};
  }
  asio::awaitable<std::vector<ClusterTransientData>> GetClusterTransientData(Context, std::string,
                                                                           backend::BackendPtr) override {
    ClusterTransientData r;
    r.target = "other";
    r.entries = remoteTransient;
    co_return std::vector<ClusterTransientData>{r};
  }

  std::map<std::string, SessionPtr> sessions;
  std::vector<std::string> removed;
  std::vector<std::shared_ptr<BackendServerRoomRequest>> queued;
  std::map<api::PublicSessionId, int> remoteVirtual;
  api::TransientDataEntries remoteTransient;
};

// Records what arrives on one bus subject.
class Subscriber : public events::AsyncEventListener {
 public:
  // The queue is bound to the io_context's executor, which therefore has to outlive this object.
  explicit Subscriber(asio::io_context& io) : queue_(std::make_shared<nats::MessageQueue>(io.get_executor())) {}
  std::shared_ptr<nats::MessageQueue> AsyncChannel() const override { return queue_; }
  // Messages received so far, as the JSON of their "message".
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    // TryReceive does not wait, so this drains only what has been delivered already. A test has to
    // call Run first for events that are still on their way.
    while (auto m = queue_->TryReceive()) {
      events::AsyncMessage am;
      EXPECT_TRUE(events::Decode(*m, am).ok());
      // A bus message that carries no client message is recorded in its own text form, so that it
      // still shows up in a comparison.
      out.push_back(am.message ? api::ToJson(*am.message) : am.String());
    }
    return out;
  }

 private:
  std::shared_ptr<nats::MessageQueue> queue_;
};

using Msgs = std::vector<std::string>;

// Builds one room, room1 of backend1, on a single-threaded io_context, with a subscriber on the
// room's subject. SetUp runs no handlers: whatever the room queued at creation first runs in the
// test's first OnRoom or Run, so a test can still prepare the hub before that.
class RoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_shared<backend::Backend>();
    backend_->id_ = "backend1";
    backend_->urls_ = {"https://cloud.example/"};
    events_ = events::NewAsyncEventsWithClient(nats::LoopbackClient::New(io_.get_executor(), logger_), logger_);
    auto room = Room::NewRoom(io_.get_executor(), hubCtx_, "room1", api::RawJson(R"({"name":"Room"})"), hub_, events_,
                              backend_);
    ASSERT_TRUE(room.ok()) << room.error().Text();
    room_ = *room;
    // Listens next to the room itself, so roomSub_ sees the events that the room publishes for its
    // members.
    ASSERT_TRUE(events_->RegisterRoomListener("room1", ref(), &roomSub_).ok());
  }
  void TearDown() override {
    // Close has to run on the room's loop like other changes. The check skips rooms that a test
    // closed already and covers a SetUp that failed before room_ was set.
    if (room_ && !room_->IsClosed()) OnRoom([](Room& r) { r.Close(); });
    (void)events_->UnregisterRoomListener("room1", ref(), &roomSub_);
    // The bus was given raw pointers, so the listeners are taken off before the map that owns them
    // is destroyed.
    for (auto& [id, sub] : sessionSubs_) (void)events_->UnregisterSessionListener(id, ref(), sub.get());
    // Lets the handlers that Close and the unregistering left behind run while the fixture's
    // members still exist.
    Run();
  }
  events::BackendRef ref() const { return {backend_->Id(), true}; }
  // OnRoom runs fn on the room's loop (its strand here) and returns what it
  // returned; the room's tables may be touched there only.
  template <typename F>
  std::invoke_result_t<F, Room&> OnRoom(F fn) {
    // The packaged task carries the result, or an exception, back to the caller. Capturing by
    // reference works because this function does not return before the task has run.
    std::packaged_task<std::invoke_result_t<F, Room&>()> task([&] { return fn(*room_); });
    auto result = task.get_future();
    asio::post(room_->Executor(), [&] { task(); });
    // An io_context that ran out of work stays stopped, and run_one would then return at once
    // without running the posted task. Restarting clears that state. Handlers queued earlier may
    // run along with the task, but pumping ends once the result is there.
    io_.restart();
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io_.run_one();
    return result.get();
  }
  // Passes on what AddSession returns: true when the room took the session, false when it is
  // closed.
  bool Add(const SessionPtr& s, api::RawJson data = {}) {
    return OnRoom([&](Room& r) { return r.AddSession(s, data); });
  }
  // Passes on what RemoveSession returns: true while the room stays open, false when the last
  // member left and the room closed.
  bool Remove(const SessionPtr& s) {
    return OnRoom([&](Room& r) { return r.RemoveSession(s); });
  }
  // Applies a request directly on the room's loop, without the bus and without the hub's queue.
  void Apply(const BackendServerRoomRequest& request) {
    OnRoom([&](Room& r) { r.ApplyBackendRoomRequest(request); });
  }
  // Runs handlers for at most d, and returns earlier if no work is left. The time matters for
  // timers: a wait shorter than a time to live must not reach its expiry.
  void Run(milliseconds d = milliseconds(50)) {
    io_.restart();
    io_.run_for(d);
  }
  // Makes the session known to the hub and subscribes to its bus subject, but does not add it to
  // the room. Sessions built directly with make_shared, as the rejoining ones are, skip both
  // steps.
  std::shared_ptr<FakeSession> NewSession(const std::string& id, const std::string& type,
                                          const std::string& user = {}, const std::string& rsid = {}) {
    auto s = std::make_shared<FakeSession>(id, type, user, rsid);
    hub_->sessions[id] = s;
    auto sub = std::make_unique<Subscriber>(io_);
    EXPECT_TRUE(events_->RegisterSessionListener(id, ref(), sub.get()).ok());
    // Moving the unique_ptr leaves the subscriber at the same address, so the pointer registered
    // above stays valid.
    sessionSubs_[id] = std::move(sub);
    return s;
  }
  Subscriber& SessionSub(const std::string& id) { return *sessionSubs_.at(id); }
  // Wraps the JSON as the bus message a backend request arrives in. The room handles it only when
  // the io_context runs.
  void PublishBackendRequest(const std::string& json) {
    events::AsyncMessage am;
    am.type = "room";
    am.room = api::RawJson(json);
    ASSERT_TRUE(events_->PublishBackendRoomMessage("room1", ref(), am).ok());
  }
  // Returns -1 on an error. The look-up creates a missing series with value 0, so this cannot show
  // that a series was deleted; Room1Lines does that.
  double Gauge(const std::shared_ptr<metrics::GaugeVec>& vec, std::string_view type) {
    auto g = vec->GetMetricWithLabelValues(std::vector<std::string_view>{"backend1", "room1", type});
    return g.ok() ? (*g)->Value() : -1;
  }

  // Declared first and so destroyed last: the bus, the room and the subscribers below all use its
  // executor.
  asio::io_context io_;
  std::shared_ptr<log::MemoryLogger> logger_ = std::make_shared<log::MemoryLogger>();
  // Cancelable, so that a test can end the hub's context while the room goes on.
  Context hubCtx_ = Context::Background().WithLogger(logger_).WithCancel();
  backend::BackendPtr backend_;
  std::shared_ptr<events::AsyncEvents> events_;
  std::shared_ptr<FakeHub> hub_ = std::make_shared<FakeHub>();
  std::shared_ptr<Room> room_;
  Subscriber roomSub_{io_};
  std::map<std::string, std::unique_ptr<Subscriber>> sessionSubs_;
};

// Follows a room from its first join to its close and checks who hears about each step: the room's
// subject, the newcomer's own subject, the gauges and the hub.
TEST_F(RoomTest, JoinAndLeaveEvents) {
  auto s1 = NewSession("s1", "client", "alice", "rs1");
  s1->userData = api::RawJson(R"({"displayname":"Alice"})");
  s1->features = {"audio"};
  auto s2 = NewSession("s2", "client", "", "rs2");

  ASSERT_TRUE(Add(s1));
  Run();
  // This session has no user id of its own. The id bob comes from the room session data and shows
  // up in the join event below.
  ASSERT_TRUE(Add(s2, api::RawJson(R"({"userid":"bob"})")));
  Run();
  const std::string join1 =
      R"({"type":"event","event":{"target":"room","type":"join","join":[{"sessionid":"s1","userid":"alice","features":["audio"],"user":{"displayname":"Alice"},"roomsessionid":"rs1"}]}})";
  const std::string join2 =
      R"({"type":"event","event":{"target":"room","type":"join","join":[{"sessionid":"s2","userid":"bob","roomsessionid":"rs2"}]}})";
  EXPECT_EQ(roomSub_.Take(), (Msgs{join1, join2}));
  // The newcomer gets the members that were there before it, the first one
  // nobody.
  EXPECT_TRUE(SessionSub("s1").Take().empty());
  EXPECT_EQ(SessionSub("s2").Take(),
            (Msgs{R"({"type":"event","event":{"target":"room","type":"join","join":[{"sessionid":"s1","userid":"alice","features":["audio"],"user":{"displayname":"Alice"},"roomsessionid":"rs1"}]}})"}));
  EXPECT_EQ(room_->GetRoomSessionData(*s2), "bob");
  EXPECT_EQ(Gauge(GetRoomMetrics().roomSessionsCurrent, "client"), 2);

  // A rejoin with the same id replaces the entry without a second join.
  auto s1b = std::make_shared<FakeSession>("s1", "client", "alice", "rs1");
  ASSERT_TRUE(Add(s1b));
  Run();
  EXPECT_TRUE(roomSub_.Take().empty());
  EXPECT_EQ(Gauge(GetRoomMetrics().roomSessionsCurrent, "client"), 2);

  // Bad room session data is logged and dropped.
  auto s3 = NewSession("s3", "client", "carol", "rs3");
  // The join itself succeeds. Only the unreadable data is left out, so no room session data is
  // stored for s3.
  ASSERT_TRUE(Add(s3, api::RawJson("{bad")));
  EXPECT_TRUE(logger_->Contains("Error decoding room session data \"{bad\": "));
  EXPECT_FALSE(room_->GetRoomSessionData(*s3).has_value());
  Run();
  // Discards the join event of s3, which would otherwise precede the leave events checked next.
  roomSub_.Take();

  EXPECT_TRUE(Remove(s3));
  EXPECT_TRUE(Remove(s2));
  Run();
  EXPECT_EQ(roomSub_.Take(), (Msgs{R"({"type":"event","event":{"target":"room","type":"leave","leave":["s3"]}})",
                                   R"({"type":"event","event":{"target":"room","type":"leave","leave":["s2"]}})"}));
  EXPECT_TRUE(hub_->removed.empty());

  // The last one closes the room; its leave is still published.
  EXPECT_FALSE(Remove(s1b));
  // Checked without a Run in between: telling the hub and closing are part of the removal, while
  // the leave event still needs the loop.
  EXPECT_EQ(hub_->removed, std::vector<std::string>{"room1"});
  EXPECT_TRUE(room_->IsClosed());
  Run();
  EXPECT_EQ(roomSub_.Take(), (Msgs{R"({"type":"event","event":{"target":"room","type":"leave","leave":["s1"]}})"}));
  // The closed room's gauge is gone (looking it up would create it again).
  EXPECT_FALSE(GetRoomMetrics().roomSessionsCurrent->DeleteLabelValues("backend1", "room1", "client"));
  // A closed room takes nobody.
  EXPECT_FALSE(Add(s1));
}

// Checks the snapshot of internal and virtual members. It is read straight from the test, not
// through OnRoom, and has to be current as soon as an add or remove returns.
TEST_F(RoomTest, InternalMembersForOtherServers) {
  auto ids = [](const std::vector<SessionPtr>& sessions) {
    std::vector<std::string> out;
    for (const auto& s : sessions) out.push_back(s->PublicId());
    return out;
  };
  auto client = NewSession("c1", "client", "alice", "rs1");
  auto internal = NewSession("i1", "internal");
  auto phone = NewSession("v1", "virtual");
  // The plain client appears in neither list of the snapshot. It also keeps the room open when the
  // other two leave further down.
  for (const auto& s : {SessionPtr(client), SessionPtr(internal), SessionPtr(phone)}) ASSERT_TRUE(Add(s));
  Run();
  auto members = room_->GetInternalMembers();
  EXPECT_EQ(ids(members->internal), std::vector<std::string>{"i1"});
  EXPECT_EQ(ids(members->virtuals), std::vector<std::string>{"v1"});

  // A rejoin under the same id is what other servers see from then on.
  auto again = std::make_shared<FakeSession>("i1", "internal");
  ASSERT_TRUE(Add(again));
  members = room_->GetInternalMembers();
  ASSERT_EQ(members->internal.size(), 1u);
  // Both sessions have the id i1, so only the pointers can show that the snapshot holds the newer
  // one.
  EXPECT_EQ(members->internal[0].get(), again.get());

  // Leaving members are gone from the snapshot; a client leaving changes
  // nothing in it.
  EXPECT_TRUE(Remove(phone));
  EXPECT_TRUE(Remove(again));
  members = room_->GetInternalMembers();
  EXPECT_TRUE(members->internal.empty());
  EXPECT_TRUE(members->virtuals.empty());
  ASSERT_TRUE(Add(internal));
  EXPECT_FALSE(room_->GetInternalMembers()->internal.empty());
  // Closing empties the snapshot too, although i1 never left.
  OnRoom([](Room& r) { return r.Close(); });
  EXPECT_TRUE(room_->GetInternalMembers()->internal.empty());
  Run();
}

// Sends incall requests for everybody, one after the other, to one room. Each step starts from the
// state the previous step left, so the order of the table matters.
TEST_F(RoomTest, InCallForEverybody) {
  auto a = NewSession("a", "client", "ua", "ra");
  auto b = NewSession("b", "client", "ub", "rb");
  auto internal = NewSession("i", "internal");
  auto fed = NewSession("f", "federation", "uf", "rf");
  for (auto& s : {a, b, internal, fed}) ASSERT_TRUE(Add(s));
  Run();
  // Drops whatever the sessions were sent while joining, so that the first step starts with empty
  // lists.
  for (auto& s : {a, b, internal, fed}) s->Take();

  const std::string in = R"({"type":"event","event":{"target":"participants","type":"update","update":{"roomid":"room1","incall":1,"all":true}}})";
  const std::string out = R"({"type":"event","event":{"target":"participants","type":"update","update":{"roomid":"room1","incall":0,"all":true}}})";
  // One request value with the messages it should cause at a, the internal and the federation
  // session, and the number of plain clients in the call afterwards.
  struct Step {
    const char* incall;
    Msgs wantA, wantInternal, wantFed;
    int inCallCount;
  };
  // Going from out to in concerns a and b only, hence the count of 2, and neither the internal nor
  // the federation session is told. The way out is sent to all of them. A value that changes
  // nothing, such as true after 1, sends nothing.
  const Step steps[] = {
      {"0", {}, {}, {}, 0},             // nobody in the call: nothing
      {"1", {in}, {}, {}, 2},           // plain clients join
      {"true", {}, {}, {}, 2},          // everybody already in: nothing
      {"0", {out}, {out}, {out}, 0},    // everybody out, every client session told
      {"false", {}, {}, {}, 0},
  };
  for (const auto& step : steps) {
    BackendServerRoomRequest req;
    req.type = "incall";
    req.inCall.emplace();
    req.inCall->all = true;
    req.inCall->inCall = api::RawJson(step.incall);
    Apply(req);
    Run(milliseconds(10));
    EXPECT_EQ(a->Take(), step.wantA) << step.incall;
    EXPECT_EQ(internal->Take(), step.wantInternal) << step.incall;
    EXPECT_EQ(fed->Take(), step.wantFed) << step.incall;
    // Not compared, only emptied; b is a plain client like a.
    b->Take();
    EXPECT_EQ(room_->IsSessionInCall(*a), step.inCallCount > 0) << step.incall;
    EXPECT_FALSE(room_->IsSessionInCall(*internal));
    // Read only while the call has members. Looking the gauge up after the call emptied would
    // create the deleted series again.
    if (step.inCallCount > 0) EXPECT_EQ(Gauge(GetRoomMetrics().callSessionsCurrent, "client"), step.inCallCount);
  }
  // Three steps say that the call is over, but only the one that really ended it reached a. The
  // internal session was never in the call, so it is not asked to leave.
  EXPECT_EQ(a->leftCall.load(), 1);
  EXPECT_EQ(internal->leftCall.load(), 0);
  EXPECT_TRUE(logger_->Contains("Sessions [a b] joined call room1"));

  BackendServerRoomRequest bad;
  bad.type = "incall";
  bad.inCall.emplace();
  bad.inCall->all = true;
  // A JSON string is neither a number nor a boolean, so the request is logged and has no other
  // effect.
  bad.inCall->inCall = api::RawJson(R"("yes")");
  Apply(bad);
  EXPECT_TRUE(logger_->Contains("Unsupported InCall flags type: \"yes\", ignoring"));
}

// The exposed lines of a room family that carry room1's label.
std::vector<std::string> Room1Lines(std::string_view family) {
  // A new registry for each call, filled with the shared collectors. Reading the exposition text
  // creates no series, unlike a look-up by label values, so a deleted gauge really stays absent.
  metrics::Registry registry;
  metrics::RegisterAll(registry, RoomCollectors());
  std::istringstream lines(registry.Exposition());
  std::vector<std::string> out;
  for (std::string line; std::getline(lines, line);) {
    // The opening brace is part of the prefix, so that a family whose name merely starts the same
    // does not match.
    if (line.starts_with(std::string(family) + "{") && line.find("room=\"room1\"") != std::string::npos) {
      out.push_back(line);
    }
  }
  return out;
}

// Checks which series remain, not just their values: the call's series go when the call empties,
// the room's series when the room closes.
TEST_F(RoomTest, GaugesOfAnEmptiedCallAndAClosedRoomAreDeleted) {
  // The metrics are shared by the whole process and each fixture uses backend1 and room1. Without
  // the reset, series left by another test would show up in the lines compared here.
  GetRoomMetrics().roomSessionsCurrent->Reset();
  GetRoomMetrics().callSessionsCurrent->Reset();
  auto a = NewSession("a", "client", "ua", "ra");
  auto f = NewSession("f", "federation", "uf", "rf");
  auto i = NewSession("i", "internal");
  for (auto& s : {a, f, i}) ASSERT_TRUE(Add(s));
  // Puts everybody in or out of the call with one request, then runs the loop so that the effects
  // are done before the gauges are read.
  auto setInCall = [&](const char* value) {
    BackendServerRoomRequest req;
    req.type = "incall";
    req.inCall.emplace();
    req.inCall->all = true;
    req.inCall->inCall = api::RawJson(value);
    Apply(req);
    Run(milliseconds(10));
  };
  setInCall("1");
  // One member of each type gives three series with value 1 each.
  EXPECT_EQ(Room1Lines("signaling_room_sessions"),
            (std::vector<std::string>{
                R"(signaling_room_sessions{backend="backend1",clienttype="client",room="room1"} 1)",
                R"(signaling_room_sessions{backend="backend1",clienttype="federation",room="room1"} 1)",
                R"(signaling_room_sessions{backend="backend1",clienttype="internal",room="room1"} 1)"}));
  EXPECT_FALSE(Room1Lines("signaling_call_sessions").empty());

  // The call empties: its gauges go, the room's stay.
  setInCall("0");
  EXPECT_EQ(Room1Lines("signaling_call_sessions"), std::vector<std::string>{});
  EXPECT_EQ(Room1Lines("signaling_room_sessions").size(), 3u);

  // In the call again, then everybody leaves: the room closes with its call
  // open and nothing of it is left.
  setInCall("1");
  EXPECT_FALSE(Room1Lines("signaling_call_sessions").empty());
  EXPECT_TRUE(Remove(i));
  EXPECT_TRUE(Remove(f));
  // The last member is still in the call when it leaves, so this one removal ends both the call
  // and the room.
  EXPECT_FALSE(Remove(a));
  EXPECT_TRUE(room_->IsClosed());
  EXPECT_EQ(Room1Lines("signaling_room_sessions"), std::vector<std::string>{});
  EXPECT_EQ(Room1Lines("signaling_call_sessions"), std::vector<std::string>{});
}

// Covers the two participant updates: changes to who is in the call, and the list of users, which
// the room completes with what it knows about virtual sessions.
TEST_F(RoomTest, InCallChangesAndParticipants) {
  auto a = NewSession("a", "client", "ua", "ra");
  auto v = NewSession("v", "virtual", "uv");
  // The value 3 must turn up in the user list below, where the entry for v comes without one.
  v->inCall = 3;
  ASSERT_TRUE(Add(a));
  ASSERT_TRUE(Add(v));
  Run();
  roomSub_.Take();

  struct Case {
    const char* changed;
    bool wantInCall;
  };
  // The cases build on each other. The session id is found under both spellings of its key, and
  // the lowest bit decides: 1 and 7 mean in, 2 means out. The string in the third case leaves the
  // session in the call as the second case put it.
  const Case cases[] = {
      {R"([{"sessionId":"a","inCall":1}])", true},
      {R"([{"sessionid":"a","inCall":7.0}])", true},
      {R"([{"sessionId":"a","inCall":"1"}])", true},  // not understood: unchanged
      {R"([{"sessionId":"a","inCall":false}])", false},
      {R"([{"sessionId":"a","inCall":true}])", true},
      {R"([{"sessionId":"a","inCall":2}])", false},
  };
  for (const auto& c : cases) {
    std::vector<api::StringMap> changed;
    auto parsed = json::parse(c.changed);
    for (auto& e : parsed.as_array()) changed.push_back(e.as_object());
    // The same list serves as both arguments: the entries that changed and the full set of users.
    OnRoom([&](Room& r) { r.PublishUsersInCallChanged(changed, changed); });
    Run(milliseconds(10));
    EXPECT_EQ(room_->IsSessionInCall(*a), c.wantInCall) << c.changed;
  }
  // The session goes from in to out twice, at false and at the final 2. The other cases either put
  // it in or leave it there.
  EXPECT_EQ(a->leftCall.load(), 2);
  roomSub_.Take();

  // Participants: permissions are dropped, entries without user id learn
  // about virtual sessions, and the virtual sessions are appended.
  hub_->remoteVirtual = {{"rv", 1}};
  // Two entries lack a user id: v is a member of this room and rv is known only to the peer. Both
  // have to be completed, from different sources.
  auto users = json::parse(R"([{"sessionId":"a","userId":"ua","permissions":["x"]},{"sessionId":"v"},{"sessionId":"rv"}])");
  std::vector<api::StringMap> list;
  for (auto& e : users.as_array()) list.push_back(e.as_object());
  OnRoom([&](Room& r) { r.PublishUsersChanged({}, list); });
  Run();
  auto got = roomSub_.Take();
  ASSERT_EQ(got.size(), 1u);
  // Takes a copy of the inner value, because the parsed document is a temporary. The reference to
  // the users then points into that copy.
  auto update = json::parse(got[0]).at("event").at("update");
  auto& u = update.at("users").as_array();
  // Still three entries: virtual sessions that the list already names are completed in place, not
  // appended a second time.
  ASSERT_EQ(u.size(), 3u);
  EXPECT_FALSE(u[0].as_object().contains("permissions"));
  EXPECT_EQ(u[1].at("virtual"), true);
  // Comes from the local session's own state, while the 1 for rv below comes from the peer's map.
  EXPECT_EQ(u[1].at("inCall"), 3);
  EXPECT_EQ(u[2].at("virtual"), true);
  EXPECT_EQ(u[2].at("inCall"), 1);
}

// Sends requests of several types through the bus and checks where each one ends up: queued at the
// hub, handled by the room itself, or logged and dropped.
TEST_F(RoomTest, BackendRequestsInOrder) {
  auto a = NewSession("a", "client", "ua", "ra");
  auto internal = NewSession("i", "internal");
  ASSERT_TRUE(Add(a));
  ASSERT_TRUE(Add(internal));
  Run();
  roomSub_.Take();
  a->Take();
  internal->Take();
  SessionSub("a").Take();
  SessionSub("i").Take();

  // The newer update is published first, so the one with received 100 comes after 200 and is
  // ignored as old.
  PublishBackendRequest(R"({"type":"update","update":{"properties":{"n":2}},"received":200})");
  PublishBackendRequest(R"({"type":"update","update":{"properties":{"n":1}},"received":100})");
  // Its received value of 5 is below the 200 of the update, yet it is handled: the age check does
  // not compare requests of different types.
  PublishBackendRequest(R"({"type":"message","message":{"data":{"chat":{"refresh":true}}},"received":5})");
  // The list names sessions without details, the map gives details for each session. So a is told
  // only the new room, and i gets its details along with it.
  PublishBackendRequest(R"({"type":"switchto","switchto":{"roomid":"other","sessionslist":["a"],"sessionsmap":{"i":{"x":1}}}})");
  PublishBackendRequest(R"({"type":"bogus"})");
  PublishBackendRequest(R"({"type":"transient","transient":{"action":"explode","key":"k"}})");
  // Carries no received value and is not treated as old.
  PublishBackendRequest(R"({"type":"delete","delete":{}})");
  {
    events::AsyncMessage am;
    am.type = "room";
    am.room = api::RawJson("{bad json");
    // Still has to be a valid message on the wire.
    (void)events_->PublishBackendRoomMessage("room1", ref(), am);
  }
  Run();
  // Only update and delete go to the hub. The message, the switch and the transient request are
  // the room's own work.
  ASSERT_EQ(hub_->queued.size(), 2u);
  EXPECT_EQ(hub_->queued[0]->type, "update");
  // None of the published requests names a room; the id is filled in before the request is queued.
  EXPECT_EQ(hub_->queued[0]->roomId, "room1");
  EXPECT_EQ(hub_->queued[0]->update->properties.view(), R"({"n":2})");
  EXPECT_EQ(hub_->queued[1]->type, "delete");
  EXPECT_TRUE(logger_->Contains(R"(Ignore old backend room request for room1: {"type":"update","update":{"properties":{"n":1}},"received":100})"));
  EXPECT_TRUE(logger_->Contains("Unsupported backend room request with type bogus in room1"));
  EXPECT_TRUE(logger_->Contains("Unsupported transient action in room room1"));
  EXPECT_EQ(roomSub_.Take(),
            (Msgs{R"({"type":"event","event":{"target":"room","type":"message","message":{"roomid":"room1","data":{"chat":{"refresh":true}}}}})"}));
  EXPECT_EQ(SessionSub("a").Take(),
            (Msgs{R"({"type":"event","event":{"target":"room","type":"switchto","switchto":{"roomid":"other"}}})"}));
  EXPECT_EQ(SessionSub("i").Take(),
            (Msgs{R"({"type":"event","event":{"target":"room","type":"switchto","switchto":{"roomid":"other","details":{"x":1}}}})"}));
  // The room itself tells just the internal session about the deletion. The plain client gets
  // nothing directly.
  EXPECT_EQ(internal->Take(), (Msgs{R"({"type":"event","event":{"target":"room","type":"delete"}})"}));
  EXPECT_TRUE(a->Take().empty());

  // The hub applies "update".
  Apply(*hub_->queued[0]);
  Apply(*hub_->queued[0]);  // unchanged: nothing
  Run();
  EXPECT_EQ(roomSub_.Take(), (Msgs{R"({"type":"room","room":{"roomid":"room1","properties":{"n":2}}})"}));
}

// Follows transient data through setting, expiry, a late join and a leave, as seen by a member
// that is there all along.
TEST_F(RoomTest, TransientDataThroughTheBus) {
  auto a = NewSession("a", "client", "ua", "ra");
  ASSERT_TRUE(Add(a));
  Run();
  a->Take();
  ASSERT_TRUE(room_->SetTransientData("k", json::value("v")).ok());
  // The entry lives for 30 ms. The next run takes at most 10 ms, so its removal cannot be among
  // the messages checked there, and the later run of 60 ms covers it.
  ASSERT_TRUE(room_->SetTransientDataTTL("short", json::value(1), milliseconds(30)).ok());
  Run(milliseconds(10));
  EXPECT_EQ(a->Take(), (Msgs{R"({"type":"transient","transient":{"type":"set","key":"k","value":"v"}})",
                             R"({"type":"transient","transient":{"type":"set","key":"short","value":1}})"}));
  // A late joiner gets the whole store.
  auto b = NewSession("b", "client", "ub", "rb");
  ASSERT_TRUE(Add(b));
  // Checked without a Run: the store is sent to the newcomer as part of the join, not over the
  // bus.
  EXPECT_EQ(b->Take(), (Msgs{R"({"type":"transient","transient":{"type":"initial","data":{"k":"v","short":1}}})"}));
  Run(milliseconds(60));
  EXPECT_EQ(a->Take(), (Msgs{R"({"type":"transient","transient":{"type":"remove","key":"short","oldvalue":1}})"}));
  // The session's own key goes when it leaves.
  ASSERT_TRUE(room_->SetTransientData("sd:b", json::value(true)).ok());
  Run(milliseconds(10));
  a->Take();
  EXPECT_TRUE(Remove(b));
  Run(milliseconds(20));
  EXPECT_EQ(a->Take(), (Msgs{R"({"type":"transient","transient":{"type":"remove","key":"sd:b","oldvalue":true}})"}));
  // Both the expired key and the session's key are gone from the store itself, not only announced
  // as removed.
  EXPECT_EQ(*room_->TransientData()->GetData(), json::parse(R"({"k":"v"})").as_object());
}

// A room with a cluster peer takes over the peer's transient data and passes it on to its member
// as initial data.
TEST_F(RoomTest, InitialTransientDataFromCluster) {
  // Set before anything has run on the io_context, so the room finds the peer. The entry's second
  // part stays empty, which is why the log shows only the value.
  hub_->remoteTransient = {{"remote", {json::value(5), {}}}};
  auto a = NewSession("a", "client", "ua", "ra");
  ASSERT_TRUE(Add(a));
  Run();
  auto msgs = a->Take();
  // Searches instead of comparing the whole list, so other messages the session may get do not
  // matter.
  EXPECT_NE(std::find(msgs.begin(), msgs.end(),
                      R"({"type":"transient","transient":{"type":"initial","data":{"remote":5}}})"),
            msgs.end());
  EXPECT_TRUE(logger_->Contains(R"(Received initial transient data {"remote":{"value":5}} from other)"));
}

// A room outliving its hub (a late bus message, the last leave) finds no
// hub to call instead of freed memory.
TEST_F(RoomTest, LateCallbacksAfterTheHubIsGone) {
  auto a = NewSession("a", "client", "ua", "ra");
  ASSERT_TRUE(Add(a));
  // Finishes the work of the join while the hub is still there.
  Run(milliseconds(10));
  // Drops the hub together with its table of sessions. The test's own pointer keeps a alive for
  // the removal below.
  hub_.reset();
  PublishBackendRequest(R"({"type":"update","update":{"properties":{"n":3}},"received":1})");
  Run(milliseconds(10));
  EXPECT_TRUE(logger_->Contains("Could not apply backend room request update in room1: the hub is stopping"));
  // The last leave closes the room as usual, just without a hub to tell.
  EXPECT_FALSE(Remove(a));
  EXPECT_TRUE(room_->IsClosed());
}

// Joins, leaves and call changes come from the sessions' loops while the
// room lives on a loop of its own: its tables end consistent, and only its
// loop touches them (debug builds check that).
TEST(RoomLoopsTest, JoinsAndLeavesFromSeveralLoops) {
  // Loop 0 runs the room and the bus; loops 1 and 2 each run a worker that joins and leaves.
  async::Loops loops(3);
  auto logger = std::make_shared<log::MemoryLogger>();
  auto events = events::NewAsyncEventsWithClient(nats::LoopbackClient::New(loops.At(0).get_executor(), logger), logger);
  auto hub = std::make_shared<FakeHub>();
  auto backend = std::make_shared<backend::Backend>();
  backend->id_ = "loops";
  auto created = Room::NewRoom(loops.At(0).get_executor(), Context::Background().WithLogger(logger), "busy", {}, hub,
                               events, backend);
  ASSERT_TRUE(created.ok()) << created.error().Text();
  auto room = *created;
  // The loop owns the room itself: no strand around it.
  EXPECT_NE(room->Executor().target<asio::io_context::executor_type>(), nullptr);
  // The loops run beside the test's thread, which can therefore block on futures without stopping
  // them.
  std::thread runner([&] { loops.Run(); });

  // One member stays throughout, so that the room never runs empty.
  auto anchor = std::make_shared<FakeSession>("anchor", "client", "ua", "ra");
  // Runs a function on the room's loop and blocks until its result is there. It must be called
  // from the test's thread only: on loop 0 it would wait for itself.
  auto onRoom = [&](auto fn) { return asio::co_spawn(loops.At(0), room->Call(std::move(fn)), asio::use_future).get(); };
  ASSERT_TRUE(onRoom([&](Room& r) { return r.AddSession(anchor, {}); }));

  constexpr int kPerLoop = 150;
  struct Outcome {
    std::vector<std::shared_ptr<FakeSession>> kept;
    std::vector<std::shared_ptr<FakeSession>> left;
  };
  // The coroutine reaches room through the lambda object, so worker has to stay in scope until
  // both futures are done. It does, since it is a local of the test and both results are fetched
  // below.
  auto worker = [room](int loop) -> asio::awaitable<Outcome> {
    Outcome out;
    for (int i = 0; i < kPerLoop; ++i) {
      // The loop number keeps the ids of the two workers apart, as in l1-0 and l2-0.
      const std::string id = "l" + std::to_string(loop) + "-" + std::to_string(i);
      // Every tenth session is internal, so both client types are counted at once.
      auto s = std::make_shared<FakeSession>(id, i % 10 == 0 ? "internal" : "client", "", "rs-" + id);
      EXPECT_TRUE(co_await room->Join(s, api::RawJson(R"({"userid":"u-)" + id + R"("})")));
      // Readable from this loop at once.
      EXPECT_EQ(room->GetRoomSessionData(*s), "u-" + id);
      if (i % 3 == 0) {
        // The flag is set before the room is notified, because the notification says only that
        // something changed and not the new value.
        s->inCall = kFlagInCall;
        room->NotifySessionChanged(s, kSessionChangeInCall);
      }
      // Queued behind the call change on the room's loop.
      EXPECT_TRUE(co_await room->Contains(s));
      EXPECT_EQ(room->IsSessionInCall(*s), i % 3 == 0) << id;
      // Of the 150 sessions per worker the 75 even ones leave, every sixth of them out of a
      // running call. The internal ones have even numbers too, so none of them is kept.
      if (i % 2 == 0) {
        room->Leave(s);
        out.left.push_back(s);
      } else {
        out.kept.push_back(s);
      }
    }
    co_return out;
  };
  auto f1 = asio::co_spawn(loops.At(1), worker(1), asio::use_future);
  auto f2 = asio::co_spawn(loops.At(2), worker(2), asio::use_future);
  // Both workers were started before the first wait, so they overlap. The results are complete
  // once both futures are read.
  std::vector<Outcome> outcomes{f1.get(), f2.get()};

  std::set<std::string> want = {"anchor"};
  for (const auto& o : outcomes) {
    for (const auto& s : o.kept) want.insert(s->PublicId());
  }
  // This is queued on the room's loop behind the leaves, so the set no longer holds the sessions
  // that left.
  auto members = onRoom([](Room& r) {
    std::set<std::string> ids;
    for (const auto& s : r.Sessions()) ids.insert(s->PublicId());
    return ids;
  });
  // The anchor and 75 sessions from each worker make 151 members.
  EXPECT_EQ(members, want);
  auto gauge = [](std::string_view type) {
    auto g = GetRoomMetrics().roomSessionsCurrent->GetMetricWithLabelValues(
        std::vector<std::string_view>{"loops", "busy", type});
    return g.ok() ? (*g)->Value() : 0;
  };
  // All members that are left are plain clients, but the internal gauge is added in so that an
  // internal session that was not counted down would show.
  EXPECT_EQ(gauge("client") + gauge("internal"), static_cast<double>(want.size()));
  for (const auto& o : outcomes) {
    for (const auto& s : o.left) {
      // Leaving has to clear a session's call state and its room session data, also for those that
      // left while in the call.
      EXPECT_FALSE(room->IsSessionInCall(*s)) << s->PublicId();
      EXPECT_FALSE(room->GetRoomSessionData(*s).has_value()) << s->PublicId();
    }
  }

  // Everybody leaves from their own loops; the last one closes the room.
  std::vector<std::future<void>> leaving;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    // The handler owns copies of the room pointer and of the list. Its future is ready once each
    // Leave of that list was called, which does not mean that the room has handled them.
    leaving.push_back(asio::post(loops.At(i + 1), asio::use_future([room, kept = outcomes[i].kept] {
                                   for (const auto& s : kept) room->Leave(s);
                                 })));
  }
  for (auto& f : leaving) f.get();
  EXPECT_FALSE(room->IsClosed());
  // Queued behind the other leaves, so the anchor is the last member and its removal closes the
  // room.
  EXPECT_FALSE(onRoom([&](Room& r) { return r.RemoveSession(anchor); }));
  EXPECT_TRUE(room->IsClosed());
  // One entry, although several hundred sessions joined and left: the hub is told once, at the
  // close.
  EXPECT_EQ(hub->removed, std::vector<std::string>{"busy"});
  EXPECT_EQ(gauge("client") + gauge("internal"), 0);
  EXPECT_FALSE(onRoom([&](Room& r) { return r.AddSession(anchor, {}); }));

  // The thread returns from Run only after the stop, so the stop has to come before the join.
  loops.Stop();
  runner.join();
}

// A room's tasks belong to the hub: they end when the hub's context does,
// while the room itself stays open.
TEST_F(RoomTest, TasksEndWithTheHubsContext) {
  auto a = NewSession("a", "client", "ua", "ra");
  ASSERT_TRUE(Add(a));
  Run(milliseconds(10));
  EXPECT_EQ(hub_->tasks->Size(), 2u);  // bus messages and pings
  hubCtx_.Cancel();
  // Canceling only signals the tasks. They need the loop to run before they end and leave the
  // group.
  Run(milliseconds(10));
  EXPECT_EQ(hub_->tasks->Size(), 0u);
  EXPECT_FALSE(room_->IsClosed());
}

// Lists which JSON values count as being in the call, which as not, and which give no answer.
TEST(IsInCallTest, Values) {
  // Numbers count by the lowest bit of their whole part: 1.9 is taken as 1 and counts as in, 2.5
  // as 2 and counts as out. The largest unsigned 64-bit number does not fit a signed one but is
  // odd, so it counts as in. Strings, null and arrays give no value, which callers can tell from
  // false.
  const std::pair<const char*, std::optional<bool>> cases[] = {
      {"1", true}, {"3", true}, {"2", false}, {"0", false}, {"true", true}, {"false", false},
      {"1.9", true}, {"2.5", false}, {"\"1\"", std::nullopt}, {"null", std::nullopt}, {"[1]", std::nullopt},
      {"18446744073709551615", true},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(IsInCall(json::parse(text)), want) << text;
}

}  // namespace
}  // namespace signaling::server
