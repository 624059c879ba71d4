/*
 * Runs the gRPC server over real loopback connections and checks what a peer sees: status codes,
 * messages, replies and streams. The fixture wires a fake hub into a server on its own loop; a
 * test fills the hub's tables, makes blocking stub calls from its own thread and then looks at
 * what the hub recorded. Those tables are shared between the test's thread and the loop, so the
 * tests take the hub's mutex to touch them and release it before calling. Creation failures and
 * the time before SetHub are tested without the fixture, and a few plain tests cover target
 * decoding, server ids and the exposed metric families.
 */
#include "grpc/server.h"

#include <chrono>
#include <functional>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include "grpc/metrics.h"
#include "metrics/registry.h"
#include "grpc/target.h"
#include "grpc/testing/fake_hub.h"
#include "proto/grpc/backend.grpc.pb.h"
#include "proto/grpc/internal.grpc.pb.h"
#include "proto/grpc/sessions.grpc.pb.h"
#include "proto/grpc/sfu.grpc.pb.h"
#include "internal/strings.h"

namespace signaling::grpc {
namespace {

namespace asio = boost::asio;
using ::grpc::StatusCode;
using testing::FakeHub;
using testing::Loop;
using testing::MakeBackend;
using namespace std::chrono_literals;

// Port 0 lets the system choose a free port, so several servers can listen at once and test runs
// don't collide; the real port is read back with Server::Port().
config::Config ListenConfig(const std::string& listen = "127.0.0.1:0") {
  auto config = config::Config::Parse("[grpc]\nlisten = " + listen + "\n");
  EXPECT_TRUE(config.ok());
  return *config;
}

// A session counted against a backend's limit.
struct Session : backend::BackendSession {
  explicit Session(std::string id) : id(std::move(id)) {}
  std::string ClientType() const override { return "client"; }
  std::string PublicId() const override { return id; }
  std::string id;
};

// A server with a fake hub on a loop of its own, and stubs that call it
// from the test's thread.
class ServerTest : public ::testing::Test {
 protected:
  // The order matters: the server must be bound before Port() is meaningful, and the hub must be
  // installed before the first call, because earlier calls are answered with Unavailable.
  void SetUp() override {
    logger_ = std::make_shared<log::MemoryLogger>();
    hub_ = std::make_shared<FakeHub>(loop_.Executor());
    auto server = Server::Create(loop_.Executor(), Context::Background().WithLogger(logger_), ListenConfig(), "1.2.3");
    // A fatal failure here leaves server_ null and skips the test body, but gtest still runs
    // TearDown, which therefore checks the pointer.
    ASSERT_TRUE(server.ok()) << server.error().Text();
    server_ = *server;
    server_->SetServerId("the-server-id");
    server_->SetHub(hub_, loop_.Executor());
    // The configuration names no TLS files, so the server runs unencrypted and the channel has to
    // be insecure as well. The four stubs share this one channel.
    auto channel = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->Port()),
                                         ::grpc::InsecureChannelCredentials());
    backend_ = ::grpc::RpcBackend::NewStub(channel);
    internal_ = ::grpc::RpcInternal::NewStub(channel);
    mcu_ = ::grpc::RpcMcu::NewStub(channel);
    sessions_ = ::grpc::RpcSessions::NewStub(channel);

    // Held to the end of SetUp, since the hub is already reachable from the loop through the
    // server.
    std::lock_guard lock(hub_->mu);
    hub_->backends = {MakeBackend("one", {"https://one.example.com/"}),
                      MakeBackend("two", {"https://two.example.com/", "https://two.example.org/"})};
    // Two sessions count against the second backend's limit.
    hub_->backends[1]->sessionLimit_ = 10;
    for (const char* id : {"a", "b"}) ASSERT_TRUE(hub_->backends[1]->AddSession(Session(id)).ok());
  }
  // Close is a coroutine and has to be driven on the loop. The pointer is null when SetUp failed
  // or when a test has closed and released the server itself.
  void TearDown() override {
    if (server_) loop_.Run(server_->Close());
  }

  // A call with a deadline, as peers make them.
  static std::unique_ptr<::grpc::ClientContext> Call(std::chrono::milliseconds timeout = 5s) {
    // A ClientContext can't be copied or moved and serves a single call, hence a new one on the
    // heap each time. In Call().get() the temporary lives until the end of the full expression,
    // which covers a blocking unary call; a streaming test must keep the pointer in a variable
    // until Finish has returned.
    auto ctx = std::make_unique<::grpc::ClientContext>();
    // The deadline turns a server that doesn't answer into a failed status instead of a hanging
    // test.
    ctx->set_deadline(std::chrono::system_clock::now() + timeout);
    return ctx;
  }

  // Declared first so that it is destroyed last: the server and the hub hold its executor.
  Loop loop_;
  std::shared_ptr<log::MemoryLogger> logger_;
  std::shared_ptr<FakeHub> hub_;
  std::shared_ptr<Server> server_;
  std::unique_ptr<::grpc::RpcBackend::Stub> backend_;
  std::unique_ptr<::grpc::RpcInternal::Stub> internal_;
  std::unique_ptr<::grpc::RpcMcu::Stub> mcu_;
  std::unique_ptr<::grpc::RpcSessions::Stub> sessions_;
};

// One call of a table: its status, and the reply as text for comparison.
struct Answer {
  ::grpc::Status status;
  // Filled from the reply whatever the status is, but compared for successful calls only.
  std::string reply;
};

// One table covers the unary methods, with successes next to the failures that must be told apart:
// malformed URL, unknown backend, unknown room, unknown session. The hub is filled once, so the
// rows must not change it for one another.
TEST_F(ServerTest, MethodsAnswerFromTheHub) {
  {
    // The lock is confined to this block. If it were still held during the calls below, the hub
    // could block on it while the test waits for the reply.
    std::lock_guard lock(hub_->mu);
    hub_->resumeIds["private-1"] = "public-1";
    hub_->roomSessionIds["room-session-1"] = "public-1";
    // The value names the room and backend URL the session is in call in. Asked about room-1,
    // public-1 is in call; public-2 is in the room "other" and gets an OK answer of not in call;
    // public-3 has no entry and gets NOT_FOUND.
    hub_->inCall["public-1"] = "room-1@https://one.example.com/";
    hub_->inCall["public-2"] = "other@https://one.example.com/";
    InternalSessions sessions;
    sessions.internalSessions.emplace_back();
    sessions.internalSessions.back().set_sessionid("internal-1");
    sessions.internalSessions.back().set_incall(3);
    sessions.internalSessions.back().add_features("audio");
    sessions.virtualSessions.emplace_back();
    sessions.virtualSessions.back().set_sessionid("virtual-1");
    sessions.virtualSessions.back().set_incall(1);
    // Rooms are keyed by room id and backend id, so the same room id can exist on two backends.
    // The entry under "compat" is what a request without a URL finds: an existing room with no
    // sessions, which is OK with an empty reply rather than NOT_FOUND.
    hub_->rooms["room-1@one"].sessions = sessions;
    hub_->rooms["room-1@compat"].sessions = InternalSessions{};
    api::TransientDataEntry forever;
    forever.value = boost::json::value(42);
    api::TransientDataEntry expiring;
    expiring.value = boost::json::parse(R"({"a":"b"})");
    // The expiry crosses the wire as microseconds since the epoch, so this time point must come
    // back as exactly 1700000000123456. The entry without an expiry comes back as 0.
    expiring.expires = std::chrono::system_clock::time_point(std::chrono::microseconds(1700000000123456));
    hub_->rooms["room-1@one"].transient = {{"forever", forever}, {"expiring", expiring}};
    // The room exists but holds no transient data. That has to be reported differently from a room
    // that doesn't exist, though both use NOT_FOUND.
    hub_->rooms["empty@one"] = {};
    ::grpc::GetPublisherIdReply publisher;
    publisher.set_publisherid("publisher-1");
    publisher.set_proxyurl("https://proxy.example.com/");
    publisher.set_ip("192.0.2.1");
    publisher.set_connecttoken("connect");
    publisher.set_publishertoken("publish");
    // Keyed by session id and stream type, so the publisher is found for "video" of public-1.
    hub_->publishers["public-1/video"] = publisher;
  }
  const std::string unknownUrl = "https://unknown.example.com/";
  // The space in the host makes this unparsable, which gives INVALID_ARGUMENT. The URL above is
  // well formed but belongs to no backend, which gives NOT_FOUND.
  const std::string invalidUrl = "https://exa mple.com/";

  // This helper and those after it make one blocking call each and flatten the reply to a string,
  // so that replies of different types fit into one table.
  auto resume = [&](std::string id) {
    ::grpc::LookupResumeIdRequest request;
    request.set_resumeid(id);
    ::grpc::LookupResumeIdReply reply;
    auto status = sessions_->LookupResumeId(Call().get(), request, &reply);
    return Answer{status, reply.sessionid()};
  };
  // The reason decides whether the lookup also disconnects the session that was found; the table
  // passes one only for an unknown id.
  auto lookup = [&](std::string id, std::string reason) {
    ::grpc::LookupSessionIdRequest request;
    request.set_roomsessionid(id);
    request.set_disconnectreason(reason);
    ::grpc::LookupSessionIdReply reply;
    auto status = sessions_->LookupSessionId(Call().get(), request, &reply);
    return Answer{status, reply.sessionid()};
  };
  auto inCall = [&](std::string id, std::string room, std::string url) {
    ::grpc::IsSessionInCallRequest request;
    request.set_sessionid(id);
    request.set_roomid(room);
    request.set_backendurl(url);
    ::grpc::IsSessionInCallReply reply;
    auto status = sessions_->IsSessionInCall(Call().get(), request, &reply);
    return Answer{status, reply.incall() ? "in call" : "not in call"};
  };
  // Backends can be named in two ways: by the single URL field or by the repeated one. The rows
  // use one or the other and must get the same sessions; with neither, the compatibility backend
  // is asked.
  auto internal = [&](std::string room, std::string single, std::vector<std::string> urls) {
    ::grpc::GetInternalSessionsRequest request;
    request.set_roomid(room);
    request.set_backendurl(single);
    for (auto& u : urls) request.add_backendurls(u);
    ::grpc::GetInternalSessionsReply reply;
    auto status = sessions_->GetInternalSessions(Call().get(), request, &reply);
    std::string text;
    // Internal sessions give, for example, "internal internal-1 3 audio;", that is the id, the
    // in-call flags and the features joined by commas. Virtual sessions have no feature part.
    for (const auto& s : reply.internalsessions()) {
      text += "internal " + s.sessionid() + " " + std::to_string(s.incall()) + " " + Join({s.features().begin(), s.features().end()}, ",") + ";";
    }
    for (const auto& s : reply.virtualsessions()) text += "virtual " + s.sessionid() + " " + std::to_string(s.incall()) + ";";
    return Answer{status, text};
  };
  auto transient = [&](std::string room, std::vector<std::string> urls) {
    ::grpc::GetTransientDataRequest request;
    request.set_roomid(room);
    for (auto& u : urls) request.add_backendurls(u);
    ::grpc::GetTransientDataReply reply;
    auto status = internal_->GetTransientData(Call().get(), request, &reply);
    // Protobuf maps iterate in no defined order. Sorting by key makes the text stable: "expiring"
    // comes before "forever".
    std::map<std::string, std::string> sorted;
    for (const auto& [key, entry] : reply.entries()) sorted[key] = entry.value() + "@" + std::to_string(entry.expires());
    std::string text;
    for (const auto& [key, value] : sorted) text += key + "=" + value + ";";
    return Answer{status, text};
  };
  auto count = [&](std::string url) {
    ::grpc::GetSessionCountRequest request;
    request.set_url(url);
    ::grpc::GetSessionCountReply reply;
    auto status = backend_->GetSessionCount(Call().get(), request, &reply);
    return Answer{status, std::to_string(reply.count())};
  };
  auto publisher = [&](std::string id, std::string type) {
    ::grpc::GetPublisherIdRequest request;
    request.set_sessionid(id);
    request.set_streamtype(type);
    ::grpc::GetPublisherIdReply reply;
    auto status = mcu_->GetPublisherId(Call().get(), request, &reply);
    return Answer{status, reply.publisherid() + " " + reply.proxyurl() + " " + reply.ip() + " " +
                              reply.connecttoken() + " " + reply.publishertoken()};
  };
  auto serverId = [&] {
    ::grpc::GetServerIdRequest request;
    ::grpc::GetServerIdReply reply;
    auto status = internal_->GetServerId(Call().get(), request, &reply);
    return Answer{status, reply.serverid() + " " + reply.version()};
  };

  struct Case {
    const char* name;
    // Deferred, so that the request is made inside the loop, under the trace that names its row.
    std::function<Answer()> call;
    StatusCode code;
    std::string message;  // the status message, or the reply when OK
  };
  // The lambdas capture the helpers and URLs by reference, which is fine as long as the table is
  // run within this function.
  const Case cases[] = {
      {"server id", serverId, StatusCode::OK, "the-server-id 1.2.3"},
      {"known resume id", [&] { return resume("private-1"); }, StatusCode::OK, "public-1"},
      {"unknown resume id", [&] { return resume("private-2"); }, StatusCode::NOT_FOUND, "no such room session id"},
      {"known room session", [&] { return lookup("room-session-1", ""); }, StatusCode::OK, "public-1"},
      {"unknown room session", [&] { return lookup("room-session-2", "x"); }, StatusCode::NOT_FOUND,
       "no such room session id"},
      {"failing room session lookup", [&] { return lookup("broken", ""); }, StatusCode::UNKNOWN,
       "room session table is broken"},
      {"in call", [&] { return inCall("public-1", "room-1", "https://one.example.com/"); }, StatusCode::OK, "in call"},
      {"in another room", [&] { return inCall("public-2", "room-1", "https://one.example.com/"); }, StatusCode::OK,
       "not in call"},
      {"unknown session in call", [&] { return inCall("public-3", "room-1", ""); }, StatusCode::NOT_FOUND,
       "no such session id"},
      {"internal sessions", [&] { return internal("room-1", "", {"https://one.example.com/"}); }, StatusCode::OK,
       "internal internal-1 3 audio;virtual virtual-1 1;"},
      {"internal sessions, single URL of older peers", [&] { return internal("room-1", "https://one.example.com/", {}); },
       StatusCode::OK, "internal internal-1 3 audio;virtual virtual-1 1;"},
      {"internal sessions, no URL: compatibility backend", [&] { return internal("room-1", "", {}); }, StatusCode::OK,
       ""},
      {"internal sessions, invalid URL", [&] { return internal("room-1", "", {invalidUrl}); },
       StatusCode::INVALID_ARGUMENT, "invalid url"},
      {"internal sessions, unknown backend", [&] { return internal("room-1", "", {unknownUrl}); },
       StatusCode::NOT_FOUND, "no such backend"},
      {"internal sessions, unknown room", [&] { return internal("room-2", "", {"https://one.example.com/"}); },
       StatusCode::NOT_FOUND, "no such room"},
      {"transient data", [&] { return transient("room-1", {"https://one.example.com/"}); }, StatusCode::OK,
       "expiring={\"a\":\"b\"}@1700000000123456;forever=42@0;"},
      {"transient data of an empty room", [&] { return transient("empty", {"https://one.example.com/"}); },
       StatusCode::NOT_FOUND, "room has no transient data"},
      {"transient data of an unknown room", [&] { return transient("room-2", {"https://one.example.com/"}); },
       StatusCode::NOT_FOUND, "no such room"},
      {"transient data, invalid URL", [&] { return transient("room-1", {invalidUrl}); }, StatusCode::INVALID_ARGUMENT,
       "invalid url"},
      {"transient data, unknown backend", [&] { return transient("room-1", {unknownUrl}); }, StatusCode::NOT_FOUND,
       "no such backend"},
      {"session count", [&] { return count("https://two.example.org/"); }, StatusCode::OK, "2"},
      {"session count of the compatibility backend", [&] { return count(""); }, StatusCode::OK, "0"},
      {"session count, invalid URL", [&] { return count(invalidUrl); }, StatusCode::INVALID_ARGUMENT, "invalid url"},
      {"session count, unknown backend", [&] { return count(unknownUrl); }, StatusCode::NOT_FOUND, "no such backend"},
      {"publisher", [&] { return publisher("public-1", "video"); }, StatusCode::OK,
       "publisher-1 https://proxy.example.com/ 192.0.2.1 connect publish"},
      {"publisher of an unknown session", [&] { return publisher("public-9", "video"); }, StatusCode::NOT_FOUND,
       "no such session"},
      {"publisher token failure", [&] { return publisher("token-fails", "screen"); }, StatusCode::INTERNAL,
       "error creating proxy connect token"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure. The checks are EXPECT, so one bad row doesn't keep the
    // later ones from running.
    SCOPED_TRACE(c.name);
    Answer answer = c.call();
    EXPECT_EQ(answer.status.error_code(), c.code) << answer.status.error_message();
    if (c.code == StatusCode::OK) {
      EXPECT_EQ(answer.reply, c.message);
    } else {
      EXPECT_EQ(answer.status.error_message(), c.message);
    }
  }
  // Neither the successful lookup without a reason nor the lookup of an unknown id with reason "x"
  // may have disconnected a session.
  std::lock_guard lock(hub_->mu);
  EXPECT_TRUE(hub_->disconnected.empty());
}

// The counterpart of the table's lookups: a known id together with a reason both returns the
// session and disconnects it.
TEST_F(ServerTest, LookupWithReasonDisconnectsTheSession) {
  {
    std::lock_guard lock(hub_->mu);
    hub_->roomSessionIds["room-session-1"] = "public-1";
  }
  ::grpc::LookupSessionIdRequest request;
  request.set_roomsessionid("room-session-1");
  request.set_disconnectreason("room_session_reconnected");
  ::grpc::LookupSessionIdReply reply;
  auto status = sessions_->LookupSessionId(Call().get(), request, &reply);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(reply.sessionid(), "public-1");
  std::lock_guard lock(hub_->mu);
  // The hub notes session id, room session id and reason. The list is read right after the call
  // returns, so the disconnect must have reached the hub before the reply was sent.
  EXPECT_EQ(hub_->disconnected, std::vector<std::string>{"public-1 room-session-1 room_session_reconnected"});
}

// Two URLs of one backend must lead to one question to the hub; asking per URL would return the
// room's sessions twice.
TEST_F(ServerTest, EachBackendIsAskedOnce) {
  {
    std::lock_guard lock(hub_->mu);
    hub_->rooms["room-1@two"].sessions = InternalSessions{};
  }
  ::grpc::GetInternalSessionsRequest request;
  request.set_roomid("room-1");
  request.add_backendurls("https://two.example.com/");
  request.add_backendurls("https://two.example.org/");
  ::grpc::GetInternalSessionsReply reply;
  auto status = sessions_->GetInternalSessions(Call().get(), request, &reply);
  ASSERT_TRUE(status.ok()) << status.error_message();
  std::lock_guard lock(hub_->mu);
  // Two URLs were sent, but both resolve to the backend "two", so the count is 1 and not 2.
  EXPECT_EQ(hub_->internalSessionCalls, 1);
}

// The counters belong to the process and not to the server, so calls made by other tests are
// included. The test therefore compares with values read beforehand instead of with fixed numbers.
TEST_F(ServerTest, CallsAreCountedByMethod) {
  auto& calls = ServerCallsTotal();
  double before = calls.WithLabelValues("SessionCount")->Value();
  double lookups = calls.WithLabelValues("LookupResumeId")->Value();
  ::grpc::GetSessionCountRequest request;
  ::grpc::GetSessionCountReply reply;
  (void)backend_->GetSessionCount(Call().get(), request, &reply);
  // The label is "SessionCount", without the "Get" of the RPC's name. The unchanged LookupResumeId
  // counter shows that a call is counted under its own method alone.
  EXPECT_EQ(calls.WithLabelValues("SessionCount")->Value(), before + 1);
  EXPECT_EQ(calls.WithLabelValues("LookupResumeId")->Value(), lookups);
}

TEST_F(ServerTest, PublisherWaitEndsWithTheCallersDeadline) {
  ::grpc::GetPublisherIdRequest request;
  request.set_sessionid("waits");
  ::grpc::GetPublisherIdReply reply;
  // The hub is expected to leave this session id waiting, so the deadline is what ends the call.
  // 300 ms replaces the default of 5 s to keep the test short.
  auto status = mcu_->GetPublisherId(Call(300ms).get(), request, &reply);
  EXPECT_EQ(status.error_code(), StatusCode::DEADLINE_EXCEEDED);
}

TEST_F(ServerTest, ProxySessionNeedsMetadata) {
  auto ctx = Call();
  auto stream = sessions_->ProxySession(ctx.get());
  ::grpc::ServerSessionMessage message;
  // A false Read means that the server has ended the stream; the reason becomes available through
  // Finish.
  EXPECT_FALSE(stream->Read(&message));
  auto status = stream->Finish();
  EXPECT_EQ(status.error_code(), StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(), "no metadata provided");
}

// Follows one proxied session from its metadata through two exchanges to a quiet end, first from
// the client's side and then from what the hub recorded.
TEST_F(ServerTest, ProxySessionStreamsBothWays) {
  auto ctx = Call();
  // gRPC requires metadata keys in lower case, so the names are written without capitals.
  ctx->AddMetadata("sessionid", "public-1");
  ctx->AddMetadata("remoteaddr", "192.0.2.7");
  ctx->AddMetadata("country", "DE");
  ctx->AddMetadata("useragent", "test agent");
  auto stream = sessions_->ProxySession(ctx.get());
  // Write and Read alternate, so "echo:one" must arrive before "two" is sent. A server that held
  // replies back until the client had finished writing would fail here at the deadline.
  for (std::string text : {"one", "two"}) {
    ::grpc::ClientSessionMessage out;
    out.set_message(text);
    ASSERT_TRUE(stream->Write(out));
    ::grpc::ServerSessionMessage in;
    ASSERT_TRUE(stream->Read(&in));
    EXPECT_EQ(in.message(), "echo:" + text);
  }
  // Closes the client's half only. The hub's Read then yields no message, which it records as "end
  // of stream", and its normal return becomes the OK status.
  stream->WritesDone();
  ::grpc::ServerSessionMessage in;
  EXPECT_FALSE(stream->Read(&in));
  EXPECT_TRUE(stream->Finish().ok());
  // Finish has returned by now, so the hub's session coroutine is through and its records are
  // complete.
  std::lock_guard lock(hub_->mu);
  ASSERT_EQ(hub_->proxied.size(), 1u);
  EXPECT_EQ(hub_->proxied[0].sessionId, "public-1");
  EXPECT_EQ(hub_->proxied[0].remoteAddr, "192.0.2.7");
  EXPECT_EQ(hub_->proxied[0].country, "DE");
  EXPECT_EQ(hub_->proxied[0].userAgent, "test agent");
  EXPECT_EQ(hub_->proxyEnds, std::vector<std::string>{"end of stream"});
}

TEST_F(ServerTest, ProxySessionErrorOfTheHubEndsTheCall) {
  auto ctx = Call();
  // The session id alone is enough to open the stream; the other three metadata keys are left out
  // here.
  ctx->AddMetadata("sessionid", "public-1");
  auto stream = sessions_->ProxySession(ctx.get());
  ::grpc::ClientSessionMessage out;
  out.set_message("fail");
  ASSERT_TRUE(stream->Write(out));
  ::grpc::ServerSessionMessage in;
  EXPECT_FALSE(stream->Read(&in));
  auto status = stream->Finish();
  // An error returned by the hub's ProxySession reaches the peer as INTERNAL with the error's text
  // as message. A failing room session lookup, in the table above, arrives as UNKNOWN instead.
  EXPECT_EQ(status.error_code(), StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "failed on request");
}

TEST_F(ServerTest, CloseCancelsOpenStreams) {
  auto ctx = Call();
  ctx->AddMetadata("sessionid", "public-1");
  auto stream = sessions_->ProxySession(ctx.get());
  ::grpc::ClientSessionMessage out;
  out.set_message("one");
  ASSERT_TRUE(stream->Write(out));
  ::grpc::ServerSessionMessage in;
  // Waiting for the echo proves that the hub is serving the stream. Without it, the close could
  // come before the call had reached the server, and no open stream would be cancelled.
  ASSERT_TRUE(stream->Read(&in));
  // The unclean variant cancels at once. Close would first give the open stream up to 10 s to
  // finish, longer than the call's own deadline of 5 s.
  loop_.Run(server_->CloseUnclean());
  EXPECT_FALSE(stream->Read(&in));
  // The exact code is left open; what counts is that a cancelled stream doesn't look like a normal
  // end.
  EXPECT_FALSE(stream->Finish().ok());
  // Keeps TearDown from closing the server a second time.
  server_.reset();
}

// Works without the fixture because it needs servers that fail to start and one that has no hub
// yet.
TEST(ServerCreateTest, ListenerAndHubs) {
  Loop loop;
  auto logger = std::make_shared<log::MemoryLogger>();
  auto ctx = Context::Background().WithLogger(logger);

  // Without a listener nothing is served, and Run returns at once.
  auto idle = Server::Create(loop.Executor(), ctx, ListenConfig(""), "1.0");
  ASSERT_TRUE(idle.ok()) << idle.error().Text();
  EXPECT_EQ((*idle)->Port(), 0);
  // If Run waited for a close here, this line would block, as nothing closes the idle server.
  loop.Run((*idle)->Run());
  // Checked before another server is created, so the warning must come from the idle one: it is
  // logged even when nothing listens.
  EXPECT_TRUE(logger->Contains("WARNING: No GRPC server certificate and/or key configured, running unencrypted"));

  // A port in use.
  auto first = Server::Create(loop.Executor(), ctx, ListenConfig(), "1.0");
  ASSERT_TRUE(first.ok()) << first.error().Text();
  // The system has just given this port to the first server, which stays open, so the second bind
  // is certain to meet a taken port.
  std::string taken = "127.0.0.1:" + std::to_string((*first)->Port());
  auto second = Server::Create(loop.Executor(), ctx, ListenConfig(taken), "1.0");
  ASSERT_FALSE(second.ok());
  // rfind from position 0 is a prefix test. What follows the colon depends on the system and isn't
  // compared.
  EXPECT_EQ(second.error().Text().rfind("could not create GRPC listener " + taken + ": ", 0), 0u)
      << second.error().Text();

  // The port must be a number: a name is refused with a message of its own, which can be compared
  // in full.
  auto badPort = Server::Create(loop.Executor(), ctx, ListenConfig("127.0.0.1:grpc"), "1.0");
  ASSERT_FALSE(badPort.ok());
  EXPECT_EQ(badPort.error().Text(), "could not create GRPC listener 127.0.0.1:grpc: invalid port \"grpc\"");

  // Before the hub is installed, calls that need it are refused.
  auto channel = ::grpc::CreateChannel(taken, ::grpc::InsecureChannelCredentials());
  // This talks to the first server, which listens but has had no SetHub call. It also shows that
  // the failed second bind left the first listener working.
  auto sessions = ::grpc::RpcSessions::NewStub(channel);
  ::grpc::ClientContext call;
  call.set_deadline(std::chrono::system_clock::now() + 5s);
  ::grpc::LookupResumeIdRequest request;
  ::grpc::LookupResumeIdReply reply;
  EXPECT_EQ(sessions->LookupResumeId(&call, request, &reply).error_code(), StatusCode::UNAVAILABLE);
  // There is no TearDown here, so the server is closed by hand. The one call has already ended and
  // Close has nothing to wait for.
  loop.Run((*first)->Close());
}

// Covers the JSON form in which a target is described. One trailing slash is removed from the
// address and no more, so "host:9090//" becomes "host:9090/"; unknown keys such as "other" don't
// matter.
TEST(TargetInformationTest, DecodeAndValidate) {
  struct Case {
    const char* json;
    const char* address;  // after validation
    const char* error;    // of decoding or validation
  };
  const Case cases[] = {
      {R"({"address":"host:9090"})", "host:9090", ""},
      {R"({"address":"host:9090/"})", "host:9090", ""},
      {R"({"address":"host:9090//"})", "host:9090/", ""},
      {R"({"address":"","other":1})", "", "address missing"},
      {R"({})", "", "address missing"},
      {R"({"address":5})", "", "\"address\" is not a string"},
      {R"(["host"])", "", "expected a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto info = DecodeTargetInformation(c.json);
    // Folds a decoding error and a validation error into one status, so a row needn't say which
    // step refuses it. The address is compared after CheckValid, as the table expects it.
    Status status = info ? info->CheckValid() : Status(info.error());
    // Looks at the first character of the expected error: a row without an error text expects
    // success.
    if (*c.error) {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().Text(), c.error);
    } else {
      ASSERT_TRUE(status.ok()) << status.error().Text();
      EXPECT_EQ(info->address, c.address);
    }
  }
  EXPECT_EQ(EncodeTargetInformation({"host:9090"}), R"({"address":"host:9090"})");
}

TEST(ServerIdTest, IsHexSha256AndFresh) {
  std::string a = NewServerId(), b = NewServerId();
  // SHA-256 yields 32 bytes, at two hex digits each 64 characters.
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Both ids come from the same host and process, so the random part is what makes them differ.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace signaling::grpc

namespace signaling::grpc {
namespace {

// The collectors are shared by the process while the registry is local to the test, so registering
// them here can't collide with another test's registry.
TEST(GrpcMetricsTest, FamiliesAsExposed) {
  metrics::Registry registry;
  for (const auto& collector : Collectors()) ASSERT_TRUE(registry.Register(collector).ok());
  // Touching a label value makes its line part of the output even when this test runs alone.
  ClientCallsTotal().WithLabelValues("GetServerId")->Inc();
  ServerCallsTotal().WithLabelValues("SessionCount")->Inc();
  // Set is absolute, so the gauge can be expected with its value 3. The counters may have been
  // raised by earlier tests, so their lines are matched without a value.
  ClientsGauge().Set(3);
  std::string text = registry.Exposition();
  for (const char* line : {
           "# HELP signaling_grpc_client_calls_total The total number of GRPC client calls",
           "# TYPE signaling_grpc_client_calls_total counter",
           "signaling_grpc_client_calls_total{method=\"GetServerId\"}",
           "# HELP signaling_grpc_server_calls_total The total number of GRPC server calls",
           "signaling_grpc_server_calls_total{method=\"SessionCount\"}",
           "# HELP signaling_grpc_clients The current number of GRPC clients",
           "# TYPE signaling_grpc_clients gauge",
           "signaling_grpc_clients 3",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

}  // namespace
}  // namespace signaling::grpc
