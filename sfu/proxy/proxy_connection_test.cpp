/*
 * Runs a ProxyConnection against scripted proxies in a run loop and compares what both ends saw.
 * The fixture supplies the signing key, owner, logger and task group; Connect starts a connection
 * and Finish takes it down again. A script lambda answers each client message by its type, while
 * FakeOwner and FakeListener record the callbacks that come back. Answers and events arrive
 * asynchronously, so the tests poll with WaitUntil before they look at the recorded state. The
 * last test needs no proxy and checks what holds before a connection is started.
 */
#include "sfu/proxy/proxy_connection.h"

#include <regex>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "async/testing/run_loop.h"
#include "internal/jwt.h"
#include "log/log.h"
#include "proxy/client.h"
#include "proxy/testing/fake_proxy.h"

namespace signaling::sfu::proxy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using wire::ClientMessage;
using wire::ServerMessage;
using FakePeer = ::signaling::proxy::testing::FakePeer;
using FakeProxy = ::signaling::proxy::testing::FakeProxy;

// Generates a fresh 2048 bit RSA key. The returned jwt::Key owns it and frees it through
// EVP_PKEY_free, while the generation context is released here. The same key signs the tokens in
// FakeOwner and verifies them in the tests.
jwt::Key NewRsaKey() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048);
  EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  return jwt::Key(key, EVP_PKEY_free);
}

// Stands in for the owner of the connections: it signs the tokens and records which streams were
// removed and how many connections closed.
class FakeOwner final : public ConnectionOwner {
 public:
  explicit FakeOwner(jwt::Key key) : key_(std::move(key)) {}
  Result<std::string> CreateProxyToken(const std::string& subject) const override {
    // The first argument ends up as the "iss" claim and the subject as "sub"; the tests read both
    // back from the tokens the proxy received.
    return wire::NewProxyToken("server1", key_, subject);
  }
  std::chrono::nanoseconds RequestTimeout() const override { return 2s; }
  bool VerifyTls() const override { return true; }
  // Keeps the stream id, such as "sess-a|video", which is not the client id the proxy assigned to
  // the publisher.
  void PublisherRemoved(const std::string& streamId, const ProxyConnection*) override {
    removed.push_back(streamId);
  }
  void ConnectionClosed(const std::shared_ptr<ProxyConnection>&) override { ++closed; }

  std::vector<std::string> removed;
  int closed = 0;

 private:
  jwt::Key key_;
};

// Records what the streams report to a session. The vectors have no lock: the tests hand in the
// executor of their own run loop and read the results on that same loop.
class FakeListener final : public Listener {
 public:
  explicit FakeListener(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  asio::any_io_executor ListenerExecutor() const override { return executor_; }
  void OnIceCandidate(const std::shared_ptr<Client>&, const api::RawJson& candidate) override {
    // Stored as raw JSON text, so a string candidate c1 is recorded with its quotes.
    candidates.push_back(candidate.str());
  }
  void OnIceCompleted(const std::shared_ptr<Client>&) override { ++completed; }
  void OnUpdateOffer(const std::shared_ptr<Client>&, const api::StringMap& offer) override { offers.push_back(offer); }
  std::string PublicId() const override { return "listener"; }
  // The closed streams are recorded by id, which lets the publisher or subscriber itself go away
  // while the test still compares the result.
  void PublisherClosed(const std::shared_ptr<Publisher>& p) override { closedPublishers.push_back(p->Id()); }
  void SubscriberClosed(const std::shared_ptr<Subscriber>& s) override { closedSubscribers.push_back(s->Id()); }
  void SubscriberSidUpdated(const std::shared_ptr<Subscriber>& s) override { sids.push_back(s->Sid()); }

  std::vector<std::string> candidates;
  std::vector<api::StringMap> offers;
  std::vector<std::string> closedPublishers;
  std::vector<std::string> closedSubscribers;
  std::vector<std::string> sids;
  int completed = 0;

 private:
  asio::any_io_executor executor_;
};

// Answers a hello. The id is copied from the request because the connection finds the waiting
// request by it; the session id is what a later hello sends back to resume.
ServerMessage HelloReply(const ClientMessage& hello, std::string sessionId, std::string country = {}) {
  ServerMessage reply{.id = hello.id, .type = "hello"};
  api::WelcomeServerMessage server;
  server.version = "test-proxy";
  server.features = {"remote-streams"};
  server.country = std::move(country);
  reply.hello = wire::HelloServerMessage{"1.0", std::move(sessionId), server};
  return reply;
}

// Answers a command under the id of its request. The bitrate is fixed at 300000 so that a test
// asking for another value can tell the proxy's answer from its own wish.
ServerMessage CommandReply(const ClientMessage& request, std::string id, std::string sid = {}) {
  ServerMessage reply{.id = request.id, .type = "command"};
  reply.command = wire::CommandServerMessage{.id = std::move(id), .sid = std::move(sid),
                                             .bitrate = api::Bandwidth(300000)};
  return reply;
}

ServerMessage Event(std::string type, std::string clientId = {}) {
  // An event answers no request, so it has no message id; the client id inside it selects the
  // stream it is meant for. An empty client id is used for events about the proxy as a whole, such
  // as its load.
  ServerMessage event{.type = "event"};
  event.event = wire::EventServerMessage{.type = std::move(type), .client_id = std::move(clientId)};
  return event;
}

// ASSERT_* cannot return from a coroutine: this ends the test body.
#define CO_ASSERT(cond)                   \
  if (!(cond)) {                          \
    ADD_FAILURE() << "failed: " #cond;    \
    co_await Finish(conn, fake);          \
    co_return;                            \
  }

// Shared setup of the tests that talk to a fake proxy. A test calls Connect inside its run loop
// and ends with Finish, also when CO_ASSERT gives up early.
class ProxyConnectionTest : public ::testing::Test {
 protected:
  std::shared_ptr<ProxyConnection> Connect(asio::any_io_executor executor, const std::string& url) {
    ProxyConnectionOptions options;
    // Reconnect delays of 10 to 20 ms let the tests that drop a connection see the next one well
    // within their waiting time.
    options.reconnectMin = 10ms;
    options.reconnectMax = 20ms;
    // Neither a fixed IP nor a connect token is given, so the connection has to sign its own token
    // through the owner.
    auto conn = ProxyConnection::Create(ctx, executor, tasks, owner, url, {}, {}, options);
    EXPECT_TRUE(conn.ok());
    (*conn)->Start();
    return *conn;
  }
  asio::awaitable<void> Finish(const std::shared_ptr<ProxyConnection>& conn, FakeProxy& fake) {
    // The order matters: the connection is stopped first, while its task group still runs, then
    // the group is stopped and waited for. The fake proxy closes last because it is the other end
    // of the connection until then.
    co_await conn->Stop(ctx.WithTimeout(co_await asio::this_coro::executor, 2s));
    tasks->Stop();
    co_await tasks->Wait();
    fake.Close();
  }

  // Members are initialised in this order: the owner copies the key, and the context and the task
  // group take the logger. Moving key or logger below their users would hand out uninitialised
  // values.
  jwt::Key key = NewRsaKey();
  std::shared_ptr<FakeOwner> owner = std::make_shared<FakeOwner>(key);
  std::shared_ptr<log::MemoryLogger> logger = std::make_shared<log::MemoryLogger>();
  Context ctx = NewLoggerContext(Context::Background(), logger);
  std::shared_ptr<async::TaskGroup> tasks = async::TaskGroup::Create(logger, "proxy");
};

// The hello carries the server's token; the proxy's answer, its load and
// its events reach the connection and the streams; answers find their
// request by id; a stream's payload answer reaches the session.
TEST_F(ProxyConnectionTest, HelloLoadRequestsAndEvents) {
  async::testing::RunLoop([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto listener = std::make_shared<FakeListener>(executor);
    // The script runs for each message the fake proxy receives. It captures by reference, so what
    // it uses must live until the proxy is closed.
    FakeProxy fake(executor, [&](FakePeer& peer, const ClientMessage& m) {
      if (m.type == "hello") {
        peer.Reply(HelloReply(m, "session-1", "DE"));
        ServerMessage load = Event("update-load");
        load.event->load = 42;
        // The incoming use is reported and the outgoing one left unset, which also covers a proxy
        // that reports a single direction.
        load.event->bandwidth = wire::EventServerBandwidth{.incoming = 12.5, .outgoing = std::nullopt};
        peer.Reply(load);
        return;
      }
      if (m.type == "command" && m.command->type == "create-publisher") {
        peer.Reply(CommandReply(m, "pub-1"));
        return;
      }
      if (m.type == "payload") {
        ServerMessage answer{.id = m.id, .type = "payload"};
        // The payload names the publisher's client id, while the message id above ties it to the
        // request. That makes it the answer for SendMessage and not a pushed payload.
        answer.payload = wire::PayloadServerMessage{"offer", "pub-1", api::StringMap{{"type", "answer"}}};
        peer.Reply(answer);
      }
    });
    auto conn = Connect(executor, fake.Url());
    // Nothing has been awaited since Connect, so the hello cannot have been answered on this loop
    // yet.
    EXPECT_EQ(conn->Load(), kLoadNotConnected);
    // The load comes in a message of its own after the hello, so being connected does not yet mean
    // that 42 has arrived.
    EXPECT_TRUE(co_await async::testing::WaitUntil([&] { return conn->IsConnected() && conn->Load() == 42; }));
    EXPECT_EQ(conn->Country(), "DE");
    EXPECT_EQ(conn->Version(), "test-proxy");
    // The connect time is a timestamp in both reports, as for Janus.
    for (const auto& report : {conn->GetStats(), conn->GetServerInfo()}) {
      const auto* uptime = report.if_contains("uptime");
      CO_ASSERT(uptime && uptime->is_string());
      // Accepts a UTC time with up to nine fractional digits, for example
      // 2001-02-03T04:05:06.789Z; a number or a local offset would fail.
      EXPECT_TRUE(std::regex_match(std::string(uptime->get_string()),
                                   std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)")))
          << uptime->get_string();
    }
    CO_ASSERT(conn->Bandwidth());
    // 12.5 is below the point where the proxy counts as full for incoming streams.
    EXPECT_TRUE(conn->Bandwidth()->AllowIncoming());

    // Pongs carry the time of their ping: a round trip of 500 ms or more is
    // logged, a faster one is not (the fast one goes first, so it has been
    // handled once the slow one shows).
    auto pongSent = [](std::chrono::milliseconds ago) {
      auto sent = std::chrono::system_clock::now() - ago;
      return std::to_string(
          std::chrono::duration_cast<std::chrono::nanoseconds>(sent.time_since_epoch()).count());
    };
    fake.peers[0]->core().Enqueue(ws::Message::Control(ws::Opcode::kPong, pongSent(5ms)));
    fake.peers[0]->core().Enqueue(ws::Message::Control(ws::Opcode::kPong, pongSent(750ms)));
    const std::string slow = "Proxy at " + conn->String() + " has RTT of ";
    EXPECT_TRUE(co_await async::testing::WaitUntil([&] { return logger->Contains(slow); })) << logger->Text();
    const std::string text = logger->Text();
    // The first and the last match are at the same position, so the text occurs once and the 5 ms
    // pong was not logged.
    EXPECT_EQ(text.find(slow), text.rfind(slow)) << text;  // logged once
    // The last digit is left open because handling takes time: a pong stamped 750 ms ago may be
    // measured as 752 ms, which still begins with 75.
    EXPECT_TRUE(logger->Contains(slow + "75")) << logger->Text();

    // Asks for 500000 so that it differs from the 300000 in the proxy's answer; both values are
    // checked below.
    NewPublisherSettings settings{.bitrate = api::Bandwidth(500000), .media_types = kMediaTypeVideo};
    auto pub = co_await conn->NewPublisher(ctx.WithTimeout(executor, 5s), listener, "sess-a", "s1", "video", settings);
    EXPECT_TRUE(pub.ok()) << pub.error().Text();
    CO_ASSERT(pub.ok());
    EXPECT_EQ((*pub)->Id(), "pub-1");
    // The limit comes from the proxy's answer (300000), not from the settings sent (500000).
    EXPECT_EQ((*pub)->MaxBitrate().Bits(), 300000u);
    // The connection finds its publishers by stream id, here "sess-a|video", and returns the id
    // the proxy gave them.
    EXPECT_EQ(conn->PublisherClientId(GetStreamId("sess-a", "video")), std::optional<std::string>("pub-1"));
    EXPECT_TRUE((*pub)->HasMedia(kMediaTypeVideo));
    EXPECT_FALSE((*pub)->HasMedia(kMediaTypeAudio));
    // Events and pushed payloads of the proxy reach the publisher's listener.
    fake.peers[0]->Reply(Event("ice-completed", "pub-1"));
    ServerMessage candidate{.type = "payload"};
    candidate.payload = wire::PayloadServerMessage{"candidate", "pub-1", api::StringMap{{"candidate", "c1"}}};
    fake.peers[0]->Reply(candidate);
    // No stream has this client id. The event must be logged and dropped without raising the
    // listener's count, which stays at 1.
    fake.peers[0]->Reply(Event("ice-completed", "nobody"));
    EXPECT_TRUE(co_await async::testing::WaitUntil([&] { return listener->completed == 1; }));
    EXPECT_TRUE(co_await async::testing::WaitUntil([&] { return listener->candidates.size() == 1; }));
    EXPECT_EQ(listener->candidates, std::vector<std::string>{"\"c1\""});
    EXPECT_TRUE(logger->Contains("Received event for unknown client")) << logger->Text();

    auto data = std::make_shared<api::MessageClientMessageData>();
    data->type = "offer";
    data->sid = "s1";
    data->payload = api::StringMap{{"type", "offer"}, {"sdp", "v=0"}};
    // Empty until the callback has run. SendMessage returns before the answer is there, so the
    // test waits for this to be set.
    std::optional<Result<api::StringMap>> answered;
    (*pub)->SendMessage(ctx, api::MessageClientMessage{}, data, [&](Result<api::StringMap> r) { answered = r; });
    EXPECT_TRUE(co_await async::testing::WaitUntil([&] { return answered.has_value(); }));
    CO_ASSERT(answered && answered->ok());
    EXPECT_EQ((**answered).at("type").as_string(), "answer");

    // The order of the received messages is fixed by the steps above: the hello, the creation of
    // the publisher, then the payload.
    auto received = fake.Received();
    CO_ASSERT(received.size() >= 3u);
    CO_ASSERT(received[0].type == "hello");
    jwt::VerifyOptions verify;
    verify.algorithms = {"RS256"};
    // Parse asks the callback for the verification key. This succeeds if the token was signed with
    // the fixture's key and uses RS256.
    auto token = jwt::Parse(received[0].hello->token, verify, [&](const jwt::Token&) -> Result<jwt::Key> { return key; });
    EXPECT_TRUE(token.ok()) << token.error().Text();
    CO_ASSERT(token.ok());
    EXPECT_EQ(token->claims.at("iss").as_string(), "server1");
    EXPECT_TRUE(token->claims.contains("iat"));
    const auto& create = *received[1].command;
    EXPECT_EQ(create.sid, "s1");
    EXPECT_EQ(create.stream_type, "video");
    // On the wire the request still carries the wanted 500000; the 300000 exists just in the
    // answer.
    EXPECT_EQ(create.bitrate.Bits(), 500000u);
    EXPECT_EQ(create.media_types, kMediaTypeVideo);
    CO_ASSERT(create.publisher_settings.has_value());
    EXPECT_EQ(*create.publisher_settings, settings);
    EXPECT_EQ(received[2].payload->client_id, "pub-1");
    // Requests that may be open at the same time need different ids, since the id is all that ties
    // an answer to its request.
    EXPECT_NE(received[1].id, received[2].id);

    // The proxy closes the publisher: the listener hears of it once.
    fake.peers[0]->Reply(Event("publisher-closed", "pub-1"));
    EXPECT_TRUE(co_await async::testing::WaitUntil([&] { return listener->closedPublishers.size() == 1; }));
    // The owner is told too, by stream id. It depends on this to forget where the publisher was.
    EXPECT_EQ(owner->removed, std::vector<std::string>{"sess-a|video"});
    EXPECT_EQ(conn->PublisherCount(), 0u);
    co_await Finish(conn, fake);
  });
}

// A proxy that answers garbage or nothing: the request ends by its time
// limit and the connection keeps working; a creation answered too late is
// deleted again. A lost connection fails what waits at once.
TEST_F(ProxyConnectionTest, GarbageSilenceLateAnswersAndLostConnections) {
  async::testing::RunLoop([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto listener = std::make_shared<FakeListener>(executor);
    // Keeps the creation requests unanswered, so that one can be answered after the caller has
    // given up.
    std::vector<ClientMessage> held;
    FakeProxy fake(executor, [&](FakePeer& peer, const ClientMessage& m) {
      if (m.type == "hello") {
        peer.Reply(HelloReply(m, "session-1"));
      } else if (m.command && m.command->type == "create-subscriber") {
        // Queues raw text below the message layer, because Reply takes a ServerMessage and could
        // not send broken JSON. The request gets no usable answer and has to run into its time
        // limit.
        peer.core().Enqueue(ws::Message::Text("{not json"));
      } else if (m.command && m.command->type == "create-publisher") {
        held.push_back(m);
      } else if (m.command && m.command->type == "delete-publisher") {
        // Needed for the clean-up of the late publisher: the connection logs the deletion the test
        // waits for once this answer is in.
        peer.Reply(CommandReply(m, m.command->client_id));
      } else if (m.command && m.command->type == "get-publisher-streams") {
        // Drops the connection while the request is still open, in place of an answer.
        peer.Abort();
      }
    });
    auto conn = Connect(executor, fake.Url());
    EXPECT_TRUE(co_await async::testing::WaitUntil([&] { return conn->IsConnected(); }));

    // The limit of 200 ms is shorter than the owner's 2 s, so the caller's context is what ends
    // the wait.
    auto sub = co_await conn->NewSubscriber(ctx.WithTimeout(executor, 200ms), listener, "pub-x", "sess-b", "video");
    EXPECT_FALSE(sub.ok());
    EXPECT_TRUE(logger->Contains("Error unmarshaling {not json from")) << logger->Text();

    auto pub = co_await conn->NewPublisher(ctx.WithTimeout(executor, 200ms), listener, "sess-a", "s1", "video", {});
    EXPECT_FALSE(pub.ok());
    CO_ASSERT(held.size() == 1u);
    // Answers with the id of a request that has already timed out. The proxy now holds a publisher
    // nobody uses, so the connection must send a delete-publisher for it.
    fake.peers[0]->Reply(CommandReply(held[0], "late-pub"));
    EXPECT_TRUE(co_await async::testing::WaitUntil([&] { return logger->Contains("Deleted publisher late-pub at"); }))
        << logger->Text();
    EXPECT_TRUE(logger->Contains("Created unused video publisher late-pub on"));

    ClientMessage lost{.type = "command"};
    lost.command = wire::CommandClientMessage{.type = "get-publisher-streams", .client_id = "p"};
    auto started = std::chrono::steady_clock::now();
    // The request may take 10 s but has to fail in less than 5 s. That gap shows that the lost
    // connection ended it and not the time limit.
    auto failed = co_await conn->PerformRequest(ctx.WithTimeout(executor, 10s), lost);
    EXPECT_FALSE(failed.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // It connects again.
    EXPECT_TRUE(co_await async::testing::WaitUntil([&] { return fake.peers.size() == 2 && conn->IsConnected(); }));
    co_await Finish(conn, fake);
  });
}

// After a lost connection the session is resumed; a proxy that no longer
// knows it (restarted) makes every stream on it closed and gets a new hello
// with a token.
TEST_F(ProxyConnectionTest, ResumeAndRegisterAnew) {
  async::testing::RunLoop([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto listener = std::make_shared<FakeListener>(executor);
    // Counts the hellos over all connections. The script picks its answer by this number: accept,
    // refuse to resume, then accept as a new session.
    int hellos = 0;
    FakeProxy fake(executor, [&](FakePeer& peer, const ClientMessage& m) {
      if (m.type == "hello") {
        switch (++hellos) {
          case 1:
            peer.Reply(HelloReply(m, "first"));
            break;
          case 2:
            // This error code tells the connection that its session is gone. It must then drop the
            // old session id and say hello again.
            peer.Reply(ServerMessage{.id = m.id, .type = "error", .error = api::NewError("no_such_session", "gone")});
            break;
          default:
            peer.Reply(HelloReply(m, "second"));
        }
      } else if (m.command && m.command->type == "create-subscriber") {
        peer.Reply(CommandReply(m, "sub-1", "sid-1"));
      }
    });
    auto conn = Connect(executor, fake.Url());
    auto sub = co_await conn->NewSubscriber(ctx.WithTimeout(executor, 5s), listener, "pub-x", "sess-b", "video");
    // (The first request may race the hello; retry once connected.)
    if (!sub.ok()) {
      EXPECT_TRUE(co_await async::testing::WaitUntil([&] { return conn->IsConnected(); }));
      sub = co_await conn->NewSubscriber(ctx.WithTimeout(executor, 5s), listener, "pub-x", "sess-b", "video");
    }
    EXPECT_TRUE(sub.ok()) << sub.error().Text();
    CO_ASSERT(sub.ok());
    EXPECT_EQ((*sub)->Sid(), "sid-1");
    fake.peers[0]->Reply(Event("subscriber-sid-updated", "sub-1"));
    // Cuts the connection without a close from the client's side, which is the case where the
    // session is worth resuming.
    fake.peers[0]->Abort();
    // The subscriber lived in the session "first". It is reported as closed once that session
    // turns out to be lost.
    EXPECT_TRUE(co_await async::testing::WaitUntil([&] { return listener->closedSubscribers.size() == 1; }))
        << logger->Text();
    EXPECT_TRUE(co_await async::testing::WaitUntil([&] { return hellos == 3 && conn->IsConnected(); }));
    std::vector<std::pair<std::string, bool>> seen;  // (resumeid, token set)
    for (const auto& m : fake.Received()) {
      if (m.type == "hello") seen.emplace_back(m.hello->resume_id, !m.hello->token.empty());
    }
    // One entry per hello: the first has a token and no session, the second names the session
    // "first" without a token, and the third starts over with a new token.
    const std::vector<std::pair<std::string, bool>> want = {{"", true}, {"first", false}, {"", true}};
    EXPECT_EQ(seen, want);
    EXPECT_TRUE(logger->Contains("Session first could not be resumed on")) << logger->Text();
    EXPECT_EQ(conn->SubscriberCount(), 0u);
    co_await Finish(conn, fake);
  });
}

// A subscriber on one proxy of a publisher on another names the publisher's
// proxy as configured and carries a token for that publisher: the given one,
// or one signed here with the publisher's client id as subject.
TEST_F(ProxyConnectionTest, RemoteSubscribersCarryThePublishersUrlAndToken) {
  async::testing::RunLoop([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto listener = std::make_shared<FakeListener>(executor);
    // Both fake proxies share this script, since the test cares about which proxy gets a request
    // and what the request holds.
    auto script = [&](FakePeer& peer, const ClientMessage& m) {
      if (m.type == "hello") {
        peer.Reply(HelloReply(m, "s"));
      } else if (m.command && m.command->type == "create-subscriber") {
        peer.Reply(CommandReply(m, "sub-" + std::to_string(m.id.size()), "sid"));
      }
    };
    FakeProxy fake(executor, script);
    FakeProxy other(executor, script);
    auto conn = Connect(executor, fake.Url());
    auto publisherConn = Connect(executor, other.Url());
    EXPECT_TRUE(co_await async::testing::WaitUntil([&] { return conn->IsConnected() && publisherConn->IsConnected(); }));

    // An empty token makes the connection sign one itself. The subject has to be the publisher's
    // client id, which is checked further down.
    auto signed_ = co_await conn->NewRemoteSubscriber(ctx.WithTimeout(executor, 5s), listener, "pub-on-other",
                                                      "sess-a", "video", publisherConn, "");
    auto given = co_await conn->NewRemoteSubscriber(ctx.WithTimeout(executor, 5s), listener, "pub-on-other", "sess-a",
                                                    "screen", publisherConn, "given-token");
    // Here the publisher's connection is the subscribing one, so this is an ordinary subscriber.
    // The token passed in must not reach the proxy.
    auto local = co_await conn->NewRemoteSubscriber(ctx.WithTimeout(executor, 5s), listener, "pub-here", "sess-b",
                                                    "video", conn, "ignored");
    EXPECT_TRUE(signed_.ok() && given.ok() && local.ok());
    if (signed_.ok()) EXPECT_EQ((*signed_)->PublisherConnection(), publisherConn);
    // A null publisher connection marks a subscriber whose publisher is on the same proxy.
    if (local.ok()) EXPECT_EQ((*local)->PublisherConnection(), nullptr);

    std::vector<wire::CommandClientMessage> creates;
    // Looks just at the proxy of the subscribers; they are created there, even where the publisher
    // is on the other one. The entries follow the order of the three calls above.
    for (const auto& m : fake.Received()) {
      if (m.command && m.command->type == "create-subscriber") creates.push_back(*m.command);
    }
    CO_ASSERT(creates.size() == 3u);
    EXPECT_EQ(creates[0].remote_url, other.Url());
    EXPECT_EQ(creates[0].publisher_id, "pub-on-other");
    jwt::VerifyOptions verify;
    verify.algorithms = {"RS256"};
    auto token = jwt::Parse(creates[0].remote_token, verify, [&](const jwt::Token&) -> Result<jwt::Key> { return key; });
    EXPECT_TRUE(token.ok()) << token.error().Text();
    if (token.ok()) {
      EXPECT_EQ(token->claims.at("iss").as_string(), "server1");
      EXPECT_EQ(token->claims.at("sub").as_string(), "pub-on-other");
    }
    EXPECT_EQ(creates[1].remote_token, "given-token");
    EXPECT_EQ(creates[1].stream_type, "screen");
    EXPECT_TRUE(creates[2].remote_url.empty());
    EXPECT_TRUE(creates[2].remote_token.empty());
    // The second connection uses the same task group, so it is stopped before Finish stops that
    // group and waits for it.
    co_await publisherConn->Stop(ctx.WithTimeout(executor, 2s));
    other.Close();
    co_await Finish(conn, fake);
  });
}

TEST(ProxyConnectionStringTest, NamesAndCountries) {
  // A null key is enough, because a token is signed when a connection says hello and these
  // connections are never started.
  auto owner = std::make_shared<FakeOwner>(nullptr);
  auto tasks = async::TaskGroup::Create(log::StdLoggerPtr(), "t");
  // This context is never run. Creating a connection must therefore work without doing any network
  // traffic.
  asio::io_context io;
  auto plain = ProxyConnection::Create(Context::Background(), io.get_executor(), tasks, owner, "https://p.example/");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ((*plain)->String(), "https://p.example/");
  auto withIp =
      ProxyConnection::Create(Context::Background(), io.get_executor(), tasks, owner, "https://p.example/", "10.0.0.1");
  ASSERT_TRUE(withIp.ok());
  EXPECT_EQ((*withIp)->String(), "https://p.example/ (10.0.0.1)");
  // The scheme is checked on creation, so a wrong URL shows up as an error here and not as a
  // connection that keeps failing.
  EXPECT_FALSE(ProxyConnection::Create(Context::Background(), io.get_executor(), tasks, owner, "ftp://x/").ok());
  // Before a hello the proxy has no country: any initiator matches.
  struct German final : Initiator {
    std::string Country() const override { return "DE"; }
  } de;
  EXPECT_TRUE((*plain)->IsSameCountry(&de));
  // A null initiator stands for a caller without a known place and matches as well.
  EXPECT_TRUE((*plain)->IsSameCountry(nullptr));
  EXPECT_FALSE((*plain)->IsConnected());
  EXPECT_EQ((*plain)->Load(), kLoadNotConnected);
}

}  // namespace
}  // namespace signaling::sfu::proxy
