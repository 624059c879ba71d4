#include "server/room.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "nats/loopback.h"
#include "server/room_metrics.h"

namespace signaling::server {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using std::chrono::milliseconds;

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
  backend::BackendPtr Backend() const override { return nullptr; }
  bool HasPermission(std::string_view) const override { return true; }
  void LeaveRoom(bool) override {}
  std::optional<int> GetInCall() const override { return inCall; }
  std::vector<std::string> GetFeatures() const override { return features; }
  api::RoomSessionId RoomSessionId() const override { return roomSessionId_; }
  void LeaveCall() override { ++leftCall; }
  uint32_t GetFlags() const override { return flags; }
  bool SendMessage(std::shared_ptr<const api::ServerMessage> message) override {
    std::lock_guard lock(mu);
    messages.push_back(api::ToJson(*message));
    return true;
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(messages, {});
  }

  api::RawJson userData;
  std::string backendUrl = "https://cloud.example/";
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

class FakeHub : public RoomHub {
 public:
  void RemoveRoom(Room& room) override { removed.push_back(room.Id()); }
  SessionPtr GetSessionByPublicId(const api::PublicSessionId& id) override {
    auto it = sessions.find(id);
    return it == sessions.end() ? nullptr : it->second;
  }
  std::chrono::steady_clock::duration BackendTimeout() const override { return std::chrono::seconds(1); }
  std::shared_ptr<RoomPing> GetRoomPing() override { return nullptr; }
  async::TaskGroup& Tasks() override { return *tasks; }
  std::shared_ptr<async::TaskGroup> tasks = async::TaskGroup::Create(nullptr, "rooms");
  asio::awaitable<Status> QueueBackendRoomRequest(std::shared_ptr<Room> room,
                                                  std::shared_ptr<BackendServerRoomRequest> request) override {
    queued.push_back(request);
    co_return Ok();
  }
  bool HasClusterPeers() const override { return !remoteVirtual.empty() || !remoteTransient.empty(); }
  asio::awaitable<std::vector<ClusterInternalSessions>> GetClusterInternalSessions(Context, std::string,
                                                                                 std::vector<std::string>) override {
    ClusterInternalSessions r;
    r.target = "other";
    r.virtualSessions = remoteVirtual;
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
  explicit Subscriber(asio::io_context& io) : queue_(std::make_shared<nats::MessageQueue>(io.get_executor())) {}
  std::shared_ptr<nats::MessageQueue> AsyncChannel() const override { return queue_; }
  // Messages received so far, as the JSON of their "message".
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    while (auto m = queue_->TryReceive()) {
      events::AsyncMessage am;
      EXPECT_TRUE(events::Decode(*m, am).ok());
      out.push_back(am.message ? api::ToJson(*am.message) : am.String());
    }
    return out;
  }

 private:
  std::shared_ptr<nats::MessageQueue> queue_;
};

using Msgs = std::vector<std::string>;

class RoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_shared<backend::Backend>();
    backend_->id_ = "backend1";
    backend_->urls_ = {"https://cloud.example/"};
    events_ = events::NewAsyncEventsWithClient(nats::LoopbackClient::New(io_.get_executor(), logger_), logger_);
    auto room = Room::NewRoom(io_.get_executor(), logger_, "room1", api::RawJson(R"({"name":"Room"})"), &hub_,
                              events_, backend_);
    ASSERT_TRUE(room.ok()) << room.error().Text();
    room_ = *room;
    ASSERT_TRUE(events_->RegisterRoomListener("room1", ref(), &roomSub_).ok());
  }
  void TearDown() override {
    if (room_ && !room_->IsClosed()) room_->Close();
    (void)events_->UnregisterRoomListener("room1", ref(), &roomSub_);
    for (auto& [id, sub] : sessionSubs_) (void)events_->UnregisterSessionListener(id, ref(), sub.get());
    Run();
  }
  events::BackendRef ref() const { return {backend_->Id(), true}; }
  void Run(milliseconds d = milliseconds(50)) {
    io_.restart();
    io_.run_for(d);
  }
  std::shared_ptr<FakeSession> NewSession(const std::string& id, const std::string& type,
                                          const std::string& user = {}, const std::string& rsid = {}) {
    auto s = std::make_shared<FakeSession>(id, type, user, rsid);
    hub_.sessions[id] = s;
    auto sub = std::make_unique<Subscriber>(io_);
    EXPECT_TRUE(events_->RegisterSessionListener(id, ref(), sub.get()).ok());
    sessionSubs_[id] = std::move(sub);
    return s;
  }
  Subscriber& SessionSub(const std::string& id) { return *sessionSubs_.at(id); }
  void PublishBackendRequest(const std::string& json) {
    events::AsyncMessage am;
    am.type = "room";
    am.room = api::RawJson(json);
    ASSERT_TRUE(events_->PublishBackendRoomMessage("room1", ref(), am).ok());
  }
  double Gauge(const std::shared_ptr<metrics::GaugeVec>& vec, std::string_view type) {
    auto g = vec->GetMetricWithLabelValues(std::vector<std::string_view>{"backend1", "room1", type});
    return g.ok() ? (*g)->Value() : -1;
  }

  asio::io_context io_;
  std::shared_ptr<log::MemoryLogger> logger_ = std::make_shared<log::MemoryLogger>();
  backend::BackendPtr backend_;
  std::shared_ptr<events::AsyncEvents> events_;
  FakeHub hub_;
  std::shared_ptr<Room> room_;
  Subscriber roomSub_{io_};
  std::map<std::string, std::unique_ptr<Subscriber>> sessionSubs_;
};

TEST_F(RoomTest, JoinAndLeaveEvents) {
  auto s1 = NewSession("s1", "client", "alice", "rs1");
  s1->userData = api::RawJson(R"({"displayname":"Alice"})");
  s1->features = {"audio"};
  auto s2 = NewSession("s2", "client", "", "rs2");

  ASSERT_TRUE(room_->AddSession(s1, {}));
  Run();
  ASSERT_TRUE(room_->AddSession(s2, api::RawJson(R"({"userid":"bob"})")));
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
  ASSERT_TRUE(room_->AddSession(s1b, {}));
  Run();
  EXPECT_TRUE(roomSub_.Take().empty());
  EXPECT_EQ(Gauge(GetRoomMetrics().roomSessionsCurrent, "client"), 2);

  // Bad room session data is logged and dropped.
  auto s3 = NewSession("s3", "client", "carol", "rs3");
  ASSERT_TRUE(room_->AddSession(s3, api::RawJson("{bad")));
  EXPECT_TRUE(logger_->Contains("Error decoding room session data \"{bad\": "));
  EXPECT_FALSE(room_->GetRoomSessionData(*s3).has_value());
  Run();
  roomSub_.Take();

  EXPECT_TRUE(room_->RemoveSession(s3));
  EXPECT_TRUE(room_->RemoveSession(s2));
  Run();
  EXPECT_EQ(roomSub_.Take(), (Msgs{R"({"type":"event","event":{"target":"room","type":"leave","leave":["s3"]}})",
                                   R"({"type":"event","event":{"target":"room","type":"leave","leave":["s2"]}})"}));
  EXPECT_TRUE(hub_.removed.empty());

  // The last one closes the room; its leave is still published.
  EXPECT_FALSE(room_->RemoveSession(s1b));
  EXPECT_EQ(hub_.removed, std::vector<std::string>{"room1"});
  EXPECT_TRUE(room_->IsClosed());
  Run();
  EXPECT_EQ(roomSub_.Take(), (Msgs{R"({"type":"event","event":{"target":"room","type":"leave","leave":["s1"]}})"}));
  EXPECT_EQ(GetRoomMetrics().roomSessionsCurrent->GetMetricWithLabelValues(
                std::vector<std::string_view>{"backend1", "room1", "client"})
                .ok() &&
                GetRoomMetrics().roomSessionsCurrent->Size() > 0 &&
                Gauge(GetRoomMetrics().roomSessionsCurrent, "client") != 0,
            false);
  // A closed room takes nobody.
  EXPECT_FALSE(room_->AddSession(s1, {}));
}

TEST_F(RoomTest, InCallForEverybody) {
  auto a = NewSession("a", "client", "ua", "ra");
  auto b = NewSession("b", "client", "ub", "rb");
  auto internal = NewSession("i", "internal");
  auto fed = NewSession("f", "federation", "uf", "rf");
  for (auto& s : {a, b, internal, fed}) ASSERT_TRUE(room_->AddSession(s, {}));
  Run();
  for (auto& s : {a, b, internal, fed}) s->Take();

  const std::string in = R"({"type":"event","event":{"target":"participants","type":"update","update":{"roomid":"room1","incall":1,"all":true}}})";
  const std::string out = R"({"type":"event","event":{"target":"participants","type":"update","update":{"roomid":"room1","incall":0,"all":true}}})";
  struct Step {
    const char* incall;
    Msgs wantA, wantInternal, wantFed;
    int inCallCount;
  };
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
    room_->ApplyBackendRoomRequest(req);
    Run(milliseconds(10));
    EXPECT_EQ(a->Take(), step.wantA) << step.incall;
    EXPECT_EQ(internal->Take(), step.wantInternal) << step.incall;
    EXPECT_EQ(fed->Take(), step.wantFed) << step.incall;
    b->Take();
    EXPECT_EQ(room_->IsSessionInCall(*a), step.inCallCount > 0) << step.incall;
    EXPECT_FALSE(room_->IsSessionInCall(*internal));
    if (step.inCallCount > 0) EXPECT_EQ(Gauge(GetRoomMetrics().callSessionsCurrent, "client"), step.inCallCount);
  }
  EXPECT_EQ(a->leftCall.load(), 1);
  EXPECT_EQ(internal->leftCall.load(), 0);
  EXPECT_TRUE(logger_->Contains("Sessions [a b] joined call room1"));

  BackendServerRoomRequest bad;
  bad.type = "incall";
  bad.inCall.emplace();
  bad.inCall->all = true;
  bad.inCall->inCall = api::RawJson(R"("yes")");
  room_->ApplyBackendRoomRequest(bad);
  EXPECT_TRUE(logger_->Contains("Unsupported InCall flags type: \"yes\", ignoring"));
}

TEST_F(RoomTest, InCallChangesAndParticipants) {
  auto a = NewSession("a", "client", "ua", "ra");
  auto v = NewSession("v", "virtual", "uv");
  v->inCall = 3;
  ASSERT_TRUE(room_->AddSession(a, {}));
  ASSERT_TRUE(room_->AddSession(v, {}));
  Run();
  roomSub_.Take();

  struct Case {
    const char* changed;
    bool wantInCall;
  };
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
    room_->PublishUsersInCallChanged(changed, changed);
    Run(milliseconds(10));
    EXPECT_EQ(room_->IsSessionInCall(*a), c.wantInCall) << c.changed;
  }
  EXPECT_EQ(a->leftCall.load(), 2);
  roomSub_.Take();

  // Participants: permissions are dropped, entries without user id learn
  // about virtual sessions, and the virtual sessions are appended.
  hub_.remoteVirtual = {{"rv", 1}};
  auto users = json::parse(R"([{"sessionId":"a","userId":"ua","permissions":["x"]},{"sessionId":"v"},{"sessionId":"rv"}])");
  std::vector<api::StringMap> list;
  for (auto& e : users.as_array()) list.push_back(e.as_object());
  room_->PublishUsersChanged({}, list);
  Run();
  auto got = roomSub_.Take();
  ASSERT_EQ(got.size(), 1u);
  auto update = json::parse(got[0]).at("event").at("update");
  auto& u = update.at("users").as_array();
  ASSERT_EQ(u.size(), 3u);
  EXPECT_FALSE(u[0].as_object().contains("permissions"));
  EXPECT_EQ(u[1].at("virtual"), true);
  EXPECT_EQ(u[1].at("inCall"), 3);
  EXPECT_EQ(u[2].at("virtual"), true);
  EXPECT_EQ(u[2].at("inCall"), 1);
}

TEST_F(RoomTest, BackendRequestsInOrder) {
  auto a = NewSession("a", "client", "ua", "ra");
  auto internal = NewSession("i", "internal");
  ASSERT_TRUE(room_->AddSession(a, {}));
  ASSERT_TRUE(room_->AddSession(internal, {}));
  Run();
  roomSub_.Take();
  a->Take();
  internal->Take();
  SessionSub("a").Take();
  SessionSub("i").Take();

  PublishBackendRequest(R"({"type":"update","update":{"properties":{"n":2}},"received":200})");
  PublishBackendRequest(R"({"type":"update","update":{"properties":{"n":1}},"received":100})");
  PublishBackendRequest(R"({"type":"message","message":{"data":{"chat":{"refresh":true}}},"received":5})");
  PublishBackendRequest(R"({"type":"switchto","switchto":{"roomid":"other","sessionslist":["a"],"sessionsmap":{"i":{"x":1}}}})");
  PublishBackendRequest(R"({"type":"bogus"})");
  PublishBackendRequest(R"({"type":"transient","transient":{"action":"explode","key":"k"}})");
  PublishBackendRequest(R"({"type":"delete","delete":{}})");
  {
    events::AsyncMessage am;
    am.type = "room";
    am.room = api::RawJson("{bad json");
    // Still has to be a valid message on the wire.
    (void)events_->PublishBackendRoomMessage("room1", ref(), am);
  }
  Run();
  ASSERT_EQ(hub_.queued.size(), 2u);
  EXPECT_EQ(hub_.queued[0]->type, "update");
  EXPECT_EQ(hub_.queued[0]->roomId, "room1");
  EXPECT_EQ(hub_.queued[0]->update->properties.view(), R"({"n":2})");
  EXPECT_EQ(hub_.queued[1]->type, "delete");
  EXPECT_TRUE(logger_->Contains(R"(Ignore old backend room request for room1: {"type":"update","update":{"properties":{"n":1}},"received":100})"));
  EXPECT_TRUE(logger_->Contains("Unsupported backend room request with type bogus in room1"));
  EXPECT_TRUE(logger_->Contains("Unsupported transient action in room room1"));
  EXPECT_EQ(roomSub_.Take(),
            (Msgs{R"({"type":"event","event":{"target":"room","type":"message","message":{"roomid":"room1","data":{"chat":{"refresh":true}}}}})"}));
  EXPECT_EQ(SessionSub("a").Take(),
            (Msgs{R"({"type":"event","event":{"target":"room","type":"switchto","switchto":{"roomid":"other"}}})"}));
  EXPECT_EQ(SessionSub("i").Take(),
            (Msgs{R"({"type":"event","event":{"target":"room","type":"switchto","switchto":{"roomid":"other","details":{"x":1}}}})"}));
  EXPECT_EQ(internal->Take(), (Msgs{R"({"type":"event","event":{"target":"room","type":"delete"}})"}));
  EXPECT_TRUE(a->Take().empty());

  // The hub applies "update".
  room_->ApplyBackendRoomRequest(*hub_.queued[0]);
  room_->ApplyBackendRoomRequest(*hub_.queued[0]);  // unchanged: nothing
  Run();
  EXPECT_EQ(roomSub_.Take(), (Msgs{R"({"type":"room","room":{"roomid":"room1","properties":{"n":2}}})"}));
}

TEST_F(RoomTest, TransientDataThroughTheBus) {
  auto a = NewSession("a", "client", "ua", "ra");
  ASSERT_TRUE(room_->AddSession(a, {}));
  Run();
  a->Take();
  ASSERT_TRUE(room_->SetTransientData("k", json::value("v")).ok());
  ASSERT_TRUE(room_->SetTransientDataTTL("short", json::value(1), milliseconds(30)).ok());
  Run(milliseconds(10));
  EXPECT_EQ(a->Take(), (Msgs{R"({"type":"transient","transient":{"type":"set","key":"k","value":"v"}})",
                             R"({"type":"transient","transient":{"type":"set","key":"short","value":1}})"}));
  // A late joiner gets the whole store.
  auto b = NewSession("b", "client", "ub", "rb");
  ASSERT_TRUE(room_->AddSession(b, {}));
  EXPECT_EQ(b->Take(), (Msgs{R"({"type":"transient","transient":{"type":"initial","data":{"k":"v","short":1}}})"}));
  Run(milliseconds(60));
  EXPECT_EQ(a->Take(), (Msgs{R"({"type":"transient","transient":{"type":"remove","key":"short","oldvalue":1}})"}));
  // The session's own key goes when it leaves.
  ASSERT_TRUE(room_->SetTransientData("sd:b", json::value(true)).ok());
  Run(milliseconds(10));
  a->Take();
  EXPECT_TRUE(room_->RemoveSession(b));
  Run(milliseconds(20));
  EXPECT_EQ(a->Take(), (Msgs{R"({"type":"transient","transient":{"type":"remove","key":"sd:b","oldvalue":true}})"}));
  EXPECT_EQ(*room_->TransientData()->GetData(), json::parse(R"({"k":"v"})").as_object());
}

TEST_F(RoomTest, InitialTransientDataFromCluster) {
  hub_.remoteTransient = {{"remote", {json::value(5), {}}}};
  auto a = NewSession("a", "client", "ua", "ra");
  ASSERT_TRUE(room_->AddSession(a, {}));
  Run();
  auto msgs = a->Take();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(),
                      R"({"type":"transient","transient":{"type":"initial","data":{"remote":5}}})"),
            msgs.end());
  EXPECT_TRUE(logger_->Contains(R"(Received initial transient data {"remote":{"value":5}} from other)"));
}

TEST(IsInCallTest, Values) {
  const std::pair<const char*, std::optional<bool>> cases[] = {
      {"1", true}, {"3", true}, {"2", false}, {"0", false}, {"true", true}, {"false", false},
      {"1.9", true}, {"2.5", false}, {"\"1\"", std::nullopt}, {"null", std::nullopt}, {"[1]", std::nullopt},
      {"18446744073709551615", true},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(IsInCall(json::parse(text)), want) << text;
}

}  // namespace
}  // namespace signaling::server
