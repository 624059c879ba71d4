/*
 * Exercises the client side of the server-to-server calls against real servers on 127.0.0.1. A
 * peer runs a server with a fake hub on its own loop, while the clients under test run on the
 * fixture's loop, so calls cross a TCP connection. The first tests talk through a single client;
 * the later ones build a whole set from configuration, DNS or etcd and compare its target list and
 * log lines. Hub and receiver state is touched by several threads and read under their mutexes.
 * Changes that arrive asynchronously are polled or waited for with a limit.
 */
#include "grpc/clients.h"

#include <chrono>
#include <condition_variable>
#include <functional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "etcd/test_server.h"
#include "grpc/metrics.h"
#include "grpc/session_proxy.h"
#include "grpc/target.h"
#include "grpc/testing/fake_hub.h"

namespace signaling::grpc {
namespace {

namespace asio = boost::asio;
using testing::FakeHub;
using testing::Loop;
using testing::MakeBackend;
using namespace std::chrono_literals;

// The check is EXPECT and not ASSERT because gtest's ASSERT macros return without a value and so
// only fit void functions. The text is added to the failure message.
config::Config Config(const std::string& text) {
  auto config = config::Config::Parse(text);
  EXPECT_TRUE(config.ok()) << text;
  return *config;
}

// A peer: a server with a fake hub on a loop of its own.
class Peer {
 public:
  // Port 0 lets the system pick a free port, which Address and Port then report; a fixed port is
  // passed only to bring a peer back at its old address. hub_ can use loop_ in the initializer
  // list because loop_ is declared first, which also makes it the last member destroyed.
  explicit Peer(std::string id, int port = 0) : hub_(std::make_shared<FakeHub>(loop_.Executor())) {
    auto server = Server::Create(loop_.Executor(), Context::Background().WithLogger(log_),
                                 Config("[grpc]\nlisten = 127.0.0.1:" + std::to_string(port) + "\n"), "1.0");
    EXPECT_TRUE(server.ok()) << server.error().Text();
    if (!server) return;
    server_ = *server;
    // This id is what the peer answers to GetServerId. A set created with the same id treats the
    // peer as itself.
    server_->SetServerId(std::move(id));
    server_->SetHub(hub_, loop_.Executor());
  }
  // Stop may already have been called by the test; server_ is null by then and the second call
  // does nothing.
  ~Peer() { Stop(); }
  void Stop() {
    // Runs the shutdown to its end on the peer's own loop before the last reference held here is
    // dropped.
    if (server_) loop_.Run(server_->CloseUnclean());
    server_.reset();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(server_->Port()); }
  // Like Address, this reads the running server, so a test that needs the port later must take it
  // before stopping the peer.
  int Port() const { return server_->Port(); }
  FakeHub& Hub() { return *hub_; }

 private:
  Loop loop_;
  std::shared_ptr<log::MemoryLogger> log_ = std::make_shared<log::MemoryLogger>();
  std::shared_ptr<FakeHub> hub_;
  std::shared_ptr<Server> server_;
};

// The clients' side: a loop, a logger and an owner context.
class ClientsTest : public ::testing::Test {
 protected:
  Context Ctx() { return Context::Background().WithLogger(logger_); }
  // Builds one client without a set around it: no self-check, no table, and no fixed IP for the
  // target. Tests that use it close the client themselves where that matters.
  std::shared_ptr<Client> NewClient(const std::string& target) {
    auto credentials = ClientCredentials::Create(loop_.Executor(), logger_, {});
    EXPECT_TRUE(credentials.ok());
    auto client = Client::Create(Ctx(), target, std::nullopt, *credentials);
    EXPECT_TRUE(client.ok());
    return *client;
  }
  // The default id "this-server" is the one a test gives to a peer that has to be recognised as
  // the local server.
  Result<std::shared_ptr<Clients>> NewClients(const std::string& config, std::string serverId = "this-server",
                                              std::shared_ptr<etcd::Client> etcd = nullptr,
                                              std::shared_ptr<dns::Monitor> dns = nullptr) {
    return Clients::Create(loop_.Executor(), Ctx(), Config(config), std::move(etcd), std::move(dns), "1.0",
                           Clients::Options{std::move(serverId)});
  }
  static std::vector<std::string> Targets(const std::vector<std::shared_ptr<Client>>& clients) {
    std::vector<std::string> out;
    for (const auto& c : clients) out.push_back(c->Target());
    // Sorted so that comparisons do not depend on the order in which the set lists its clients.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Polls pred on the test's thread.
  static bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    // pred is tried before the clock is looked at, so it runs at least once even with a limit of
    // zero. It runs on the calling thread and has to lock whatever it shares with a loop.
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // A call context with a time limit, made on the clients' loop.
  template <typename T>
  T RunWithTimeout(std::chrono::milliseconds timeout, std::function<asio::awaitable<T>(Context)> body) {
    auto ctx = Ctx();
    auto executor = loop_.Executor();
    // The lambda captures nothing and takes all it needs as parameters, which are copied into the
    // coroutine frame; captures would live in the lambda object instead and have to outlive each
    // suspension.
    return loop_.Run([](Context ctx, asio::any_io_executor executor, std::chrono::milliseconds timeout,
                        std::function<asio::awaitable<T>(Context)> body) -> asio::awaitable<T> {
      // The deadline is created inside the coroutine, so its time starts when the body starts
      // running and not while the call is still being prepared.
      co_return co_await body(ctx.WithTimeout(executor, timeout));
    }(ctx, executor, timeout, std::move(body)));
  }

  Loop loop_;
  std::shared_ptr<log::MemoryLogger> logger_ = std::make_shared<log::MemoryLogger>();
};

TEST_F(ClientsTest, CallsAndNotFoundAsEmptyResults) {
  Peer peer("peer-id");
  {
    // The hub belongs to the peer's loop, so it is filled under its mutex; the enclosing block
    // releases the lock before the first call goes out.
    std::lock_guard lock(peer.Hub().mu);
    peer.Hub().resumeIds["private-1"] = "public-1";
    peer.Hub().roomSessionIds["room-session-1"] = "public-1";
    peer.Hub().inCall["public-1"] = "room-1@https://one.example.com/";
    peer.Hub().backends = {MakeBackend("one", {"https://one.example.com/"})};
    InternalSessions sessions;
    sessions.internalSessions.emplace_back();
    sessions.internalSessions.back().set_sessionid("internal-1");
    sessions.virtualSessions.emplace_back();
    sessions.virtualSessions.back().set_sessionid("virtual-1");
    peer.Hub().rooms["room-1@one"].sessions = sessions;
    api::TransientDataEntry expiring;
    expiring.value = boost::json::parse(R"({"a":"b"})");
    // The odd microseconds (…123456) make a loss of precision on the way visible: an expiry cut to
    // milliseconds would come back as …123000.
    expiring.expires = std::chrono::system_clock::time_point(std::chrono::microseconds(1700000000123456));
    peer.Hub().rooms["room-1@one"].transient = {{"forever", {boost::json::value(42), {}}}, {"expiring", expiring}};
    peer.Hub().rooms["undecodable@one"].transient = {{"key", {boost::json::value(1), {}}}};
    ::grpc::GetPublisherIdReply publisher;
    publisher.set_publisherid("publisher-1");
    publisher.set_proxyurl("https://proxy.example.com/");
    publisher.set_ip("192.0.2.1");
    peer.Hub().publishers["public-1/video"] = publisher;
  }
  auto client = NewClient(peer.Address());
  auto backend = MakeBackend("one", {"https://one.example.com/"});
  // The counter is shared by the whole process, so the test compares the difference and not the
  // absolute value.
  double before = ClientCallsTotal().WithLabelValues("LookupResumeId")->Value();

  loop_.Run([](std::shared_ptr<Client> client, Context ctx, backend::BackendPtr backend) -> asio::awaitable<void> {
    auto id = co_await client->GetServerId(ctx);
    EXPECT_TRUE(id.ok() && id->serverId == "peer-id" && id->version == "1.0");

    auto resumed = co_await client->LookupResumeId(ctx, "private-1");
    EXPECT_TRUE(resumed.ok() && *resumed == "public-1");
    auto unknownResume = co_await client->LookupResumeId(ctx, "private-2");
    // A missing resume id stays an error for the caller, unlike the missing sessions, rooms and
    // publishers further down, which come back as empty successes.
    EXPECT_TRUE(!unknownResume.ok() && unknownResume.error().Text() == "unknown resume id");

    auto session = co_await client->LookupSessionId(ctx, "room-session-1", "");
    EXPECT_TRUE(session.ok() && *session == "public-1");
    auto unknownSession = co_await client->LookupSessionId(ctx, "room-session-2", "");
    // Callers can tell this case by the error's identity and need not compare its text.
    EXPECT_TRUE(!unknownSession.ok() && unknownSession.error().Is(kErrUnknownRoomSessionId));
    // The conditional avoids asking a successful result for its error, so a wrong outcome shows up
    // as a failed comparison.
    EXPECT_EQ(unknownSession.ok() ? "" : unknownSession.error().Text(), "unknown room session id");

    auto inCall = co_await client->IsSessionInCall(ctx, "public-1", "room-1", "https://one.example.com/");
    EXPECT_TRUE(inCall.ok() && *inCall);
    auto unknownInCall = co_await client->IsSessionInCall(ctx, "public-9", "room-1", "https://one.example.com/");
    // A session the peer does not know counts as "not in call": the result is ok and holds false.
    EXPECT_TRUE(unknownInCall.ok() && !*unknownInCall);

    auto internal = co_await client->GetInternalSessions(ctx, "room-1", {"https://one.example.com/"});
    EXPECT_TRUE(internal.ok() && internal->internalSessions.count("internal-1") == 1 &&
                internal->virtualSessions.count("virtual-1") == 1);
    auto noRoom = co_await client->GetInternalSessions(ctx, "room-2", {"https://one.example.com/"});
    EXPECT_TRUE(noRoom.ok() && noRoom->internalSessions.empty() && noRoom->virtualSessions.empty());
    // Errors other than NotFound are errors.
    auto badUrl = co_await client->GetInternalSessions(ctx, "room-1", {"https://exa mple.com/"});
    EXPECT_FALSE(badUrl.ok());

    auto publisher = co_await client->GetPublisherId(ctx, "public-1", "video");
    EXPECT_TRUE(publisher.ok() && publisher->publisherId == "publisher-1" &&
                publisher->proxyUrl == "https://proxy.example.com/" && publisher->ip &&
                publisher->ip->to_string() == "192.0.2.1");
    auto noPublisher = co_await client->GetPublisherId(ctx, "public-9", "video");
    // No publisher is also a success; callers have to test for an empty publisherId, and ip is
    // unset and not an empty address.
    EXPECT_TRUE(noPublisher.ok() && noPublisher->publisherId.empty() && !noPublisher->ip);

    auto count = co_await client->GetSessionCount(ctx, "https://unknown.example.com/");
    EXPECT_TRUE(count.ok() && *count == 0);

    auto transient = co_await client->GetTransientData(ctx, "room-1", backend);
    EXPECT_TRUE(transient.ok());
    if (transient) {
      EXPECT_EQ(transient->size(), 2u);
      EXPECT_EQ((*transient)["forever"].value, boost::json::value(42));
      // An entry without an expiry arrives with a time point of zero since the epoch, the same
      // default value it was stored with.
      EXPECT_EQ((*transient)["forever"].expires.time_since_epoch().count(), 0);
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>((*transient)["expiring"].expires.time_since_epoch())
                    .count(),
                1700000000123456);
    }
    auto noTransient = co_await client->GetTransientData(ctx, "room-2", backend);
    EXPECT_TRUE(noTransient.ok() && noTransient->empty());
    client->Close();
    // A closed client has to refuse further calls with an error, so that a caller still holding it
    // gets an answer.
    auto closed = co_await client->GetServerId(ctx);
    EXPECT_FALSE(closed.ok());
  }(client, Ctx(), backend));
  // Two lookups were made, "private-1" and "private-2"; the one that ended with an unknown id is
  // counted as well.
  EXPECT_EQ(ClientCallsTotal().WithLabelValues("LookupResumeId")->Value(), before + 2);
  EXPECT_TRUE(logger_->Contains("Lookup room session room-session-1 on " + peer.Address()));
  // Resume ids are credentials: never in a log line.
  EXPECT_FALSE(logger_->Contains("private-1"));
}

// Collects what a proxied session receives, on the loop it names.
class Receiver : public ProxySessionReceiver {
 public:
  // These three values travel to the holding server when the stream opens; the first proxy test
  // finds them again in the peer's hub.
  std::string RemoteAddr() const override { return "192.0.2.7"; }
  std::string Country() const override { return "DE"; }
  std::string UserAgent() const override { return "test agent"; }
  // Called on the loop passed to ProxySession while the test thread waits, hence the lock and the
  // notification.
  Status OnProxyMessage(const ::grpc::ServerSessionMessage& message) override {
    std::lock_guard lock(mu);
    messages.push_back(message.message());
    cv.notify_all();
    return Ok();
  }
  void OnProxyClose(const std::optional<Error>& error) override {
    std::lock_guard lock(mu);
    // An end without an error is recorded as "quiet". Every end is appended, so the tests can also
    // see that the close is reported exactly once.
    closes.push_back(error ? error->Text() : "quiet");
    cv.notify_all();
  }
  // pred runs with mu held and must read the fields directly; locking mu again inside it would
  // deadlock, as std::mutex is not recursive.
  bool WaitFor(const std::function<bool()>& pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, pred);
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> messages;
  std::vector<std::string> closes;
};

TEST_F(ClientsTest, ProxySessionCarriesMessagesBothWays) {
  Peer peer("peer-id");
  auto client = NewClient(peer.Address());
  auto receiver = std::make_shared<Receiver>();
  auto proxy = client->ProxySession(Ctx(), "public-1", receiver, loop_.Executor());
  ASSERT_TRUE(proxy.ok()) << proxy.error().Text();
  loop_.Run([](std::shared_ptr<SessionProxy> proxy) -> asio::awaitable<void> {
    for (const char* text : {"one", "two", "three"}) {
      ::grpc::ClientSessionMessage message;
      message.set_message(text);
      // Each Send is awaited before the next one starts, so the echoes are expected in the order
      // one, two, three.
      auto status = co_await proxy->Send(std::move(message));
      EXPECT_TRUE(status.ok());
    }
  }(*proxy));
  ASSERT_TRUE(receiver->WaitFor([&] { return receiver->messages.size() == 3; }));
  EXPECT_EQ(receiver->messages, (std::vector<std::string>{"echo:one", "echo:two", "echo:three"}));
  // Closing the sending side ends the call quietly on both ends.
  (*proxy)->Close();
  ASSERT_TRUE(receiver->WaitFor([&] { return !receiver->closes.empty(); }));
  EXPECT_EQ(receiver->closes, std::vector<std::string>{"quiet"});
  // Checks that the session id given to ProxySession and the receiver's address, country and user
  // agent reached the other side.
  std::lock_guard lock(peer.Hub().mu);
  ASSERT_EQ(peer.Hub().proxied.size(), 1u);
  EXPECT_EQ(peer.Hub().proxied[0].sessionId, "public-1");
  EXPECT_EQ(peer.Hub().proxied[0].remoteAddr, "192.0.2.7");
  EXPECT_EQ(peer.Hub().proxied[0].country, "DE");
  EXPECT_EQ(peer.Hub().proxied[0].userAgent, "test agent");
}

TEST_F(ClientsTest, ProxySessionEndsWhenTheHoldingServerStops) {
  auto peer = std::make_unique<Peer>("peer-id");
  auto client = NewClient(peer->Address());
  auto receiver = std::make_shared<Receiver>();
  auto proxy = client->ProxySession(Ctx(), "public-1", receiver, loop_.Executor());
  ASSERT_TRUE(proxy.ok()) << proxy.error().Text();
  loop_.Run([](std::shared_ptr<SessionProxy> proxy) -> asio::awaitable<void> {
    ::grpc::ClientSessionMessage message;
    message.set_message("one");
    EXPECT_TRUE((co_await proxy->Send(std::move(message))).ok());
  }(*proxy));
  // Waiting for the echo proves that the stream is established; otherwise Stop could hit a call
  // that is still connecting.
  ASSERT_TRUE(receiver->WaitFor([&] { return receiver->messages.size() == 1; }));
  peer->Stop();
  ASSERT_TRUE(receiver->WaitFor([&] { return !receiver->closes.empty(); }));
  // Only the number of ends is checked: whether a stopping server looks like an error or a quiet
  // end is left open here.
  EXPECT_EQ(receiver->closes.size(), 1u);
  // Sending after the end fails instead of waiting.
  loop_.Run([](std::shared_ptr<SessionProxy> proxy) -> asio::awaitable<void> {
    ::grpc::ClientSessionMessage message;
    message.set_message("two");
    EXPECT_FALSE((co_await proxy->Send(std::move(message))).ok());
  }(*proxy));
}

// The streams of proxied sessions are in gRPC's hands until their receive
// tasks end: the set's Wait covers them, for clients closed with the set and
// for clients dropped earlier by a reload, so that a program stopping its
// loops after Wait leaves no stream to come back to a loop that is gone.
// Their sessions hear that the stream ended.
TEST_F(ClientsTest, WaitCoversTheStreamsOfClosedClients) {
  // Both ways a client can leave the set are run with new peers and a new set each time, as the
  // second needs a reload before the close.
  for (bool droppedByReload : {false, true}) {
    SCOPED_TRACE(droppedByReload ? "dropped by a reload" : "closed with the set");
    Peer a("peer-a"), b("peer-b");
    auto created = NewClients("[grpc]\ntargets = " + a.Address() + "\n");
    ASSERT_TRUE(created.ok()) << created.error().Text();
    auto clients = *created;
    ASSERT_TRUE(loop_.Run(clients->WaitForInitialized(Ctx())).ok());
    loop_.Run(clients->WaitForSelfCheck());
    ASSERT_EQ(clients->GetClients().size(), 1u);
    // This reference keeps the client alive after the set has dropped it, so that its task group
    // can be inspected at the end.
    auto client = clients->GetClients()[0];
    auto receiver = std::make_shared<Receiver>();
    auto proxy = client->ProxySession(Ctx(), "public-1", receiver, loop_.Executor());
    ASSERT_TRUE(proxy.ok()) << proxy.error().Text();
    // The stream has to be open on the peer before anything is closed, or the test would not cover
    // a stream that is really in use.
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lock(a.Hub().mu);
      return a.Hub().proxied.size() == 1;
    }));
    if (droppedByReload) {
      // The new list names only b, so a's client is closed while its proxied stream is still
      // running.
      loop_.Run(clients->Reload(Config("[grpc]\ntargets = " + b.Address() + "\n")));
      EXPECT_EQ(Targets(clients->GetClients()), std::vector<std::string>{b.Address()});
    }
    loop_.Run([](std::shared_ptr<Clients> clients) -> asio::awaitable<void> {
      // Close comes first: it cancels the calls, and Wait then completes once their tasks have
      // come back to the loop.
      clients->Close();
      co_await clients->Wait();
    }(clients));
    // An empty group right after Wait shows that the receive task of the closed client was waited
    // for, in the reload case too.
    EXPECT_EQ(client->Tasks()->Size(), 0u);
    // The session heard that its stream is gone.
    std::lock_guard lock(receiver->mu);
    EXPECT_EQ(receiver->closes, std::vector<std::string>{"quiet"});
  }
}

TEST_F(ClientsTest, UnreachablePeersEndWithTheCallersDeadline) {
  // A port where nobody listens, and a listener that accepts and never
  // speaks.
  int closedPort = etcd::testing::FreePort();
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::vector<asio::ip::tcp::socket> accepted;
  std::function<void()> accept = [&] {
    silent.async_accept([&](boost::system::error_code ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      // Accepted sockets are kept, since destroying one would close the connection and the peer
      // would no longer be silent. Each accept then starts the next.
      accepted.push_back(std::move(socket));
      accept();
    });
  };
  accept();
  std::thread ioThread([&] { io.run(); });

  // The refused connection and the silent one must end alike: a call waits for a usable connection
  // until the caller's deadline, here 300 ms, and does not fail at the first refusal.
  for (int port : {closedPort, static_cast<int>(silent.local_endpoint().port())}) {
    SCOPED_TRACE(port);
    auto client = NewClient("127.0.0.1:" + std::to_string(port));
    auto result = RunWithTimeout<Result<std::string>>(300ms, [client](Context ctx) {
      return client->LookupResumeId(ctx, "private-1");
    });
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().Is(kErrDeadlineExceeded)) << result.error().Text();
    client->Close();
  }
  // Posted so that acceptor and sockets are touched on their own thread only. Closing the acceptor
  // completes the pending accept with an error, no new one is started, run() is out of work and
  // the join returns.
  asio::post(io, [&] {
    silent.close();
    accepted.clear();
  });
  ioThread.join();
}

TEST_F(ClientsTest, RestartedPeerIsReconnected) {
  auto peer = std::make_unique<Peer>("peer-id");
  int port = peer->Port();
  auto client = NewClient(peer->Address());
  auto first = RunWithTimeout<Result<ServerIdReply>>(5s, [client](Context ctx) { return client->GetServerId(ctx); });
  ASSERT_TRUE(first.ok()) << first.error().Text();
  // The old peer must be gone before the new one starts, because both listen on the same port.
  peer.reset();
  peer = std::make_unique<Peer>("restarted-id", port);
  // A call that went out on the broken connection fails; the client
  // connects again for the next ones (which wait for the connection within
  // their time limit).
  std::optional<Result<ServerIdReply>> second;
  // Stops at the first success and gives up after five attempts of at most 5 s each.
  for (int attempt = 0; attempt < 5 && !(second && second->ok()); ++attempt) {
    second = RunWithTimeout<Result<ServerIdReply>>(5s, [client](Context ctx) { return client->GetServerId(ctx); });
  }
  ASSERT_TRUE(second->ok()) << second->error().Text();
  // The new id proves that the answer came from the restarted server through the same client
  // object.
  EXPECT_EQ((*second)->serverId, "restarted-id");
  client->Close();
}

TEST_F(ClientsTest, StaticTargetsSelfCheckAndReload) {
  Peer a("peer-a"), b("peer-b"), self("this-server");
  // The blank entry between the two commas must be skipped and neither rejected nor turned into a
  // target.
  auto created = NewClients("[grpc]\ntargets = " + a.Address() + ", ," + self.Address() + "\n");
  ASSERT_TRUE(created.ok()) << created.error().Text();
  auto clients = *created;
  EXPECT_TRUE(loop_.Run(clients->WaitForInitialized(Ctx())).ok());
  // A target is recognised as this server only from its answer, so the list is compared after the
  // self-checks have ended.
  loop_.Run(clients->WaitForSelfCheck());
  EXPECT_EQ(Targets(clients->GetClients()), std::vector<std::string>{a.Address()});
  EXPECT_TRUE(logger_->Contains("GRPC target " + self.Address() + " is this server, removing"));
  EXPECT_TRUE(logger_->Contains("Checked GRPC server id of " + a.Address() + " running version 1.0"));
  EXPECT_EQ(ClientsGauge().Value(), 2);  // the self client stays in the table

  // The connection state and the version are filled in by traffic with the peer, so the entry is
  // polled until it reports connected.
  ASSERT_TRUE(Eventually([&] { return clients->GetServerInfoGrpc().size() == 1 && clients->GetServerInfoGrpc()[0].connected; }));
  auto info = clients->GetServerInfoGrpc()[0];
  EXPECT_EQ(info.target, a.Address());
  EXPECT_EQ(info.version, "1.0");
  // A static target has no address of its own, and the empty ip is left out of the JSON.
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(info)),
            R"({"target":")" + a.Address() + R"(","connected":true,"version":"1.0"})");

  // b replaces a; the self client is not created again.
  loop_.Run(clients->Reload(Config("[grpc]\ntargets = " + b.Address() + "," + self.Address() + "\n")));
  loop_.Run(clients->WaitForSelfCheck());
  EXPECT_EQ(Targets(clients->GetClients()), std::vector<std::string>{b.Address()});
  EXPECT_TRUE(logger_->Contains("Deleting GRPC target " + a.Address()));
  EXPECT_TRUE(logger_->Contains("Adding " + b.Address() + " as GRPC target"));
  clients->Close();
  EXPECT_TRUE(clients->GetClients().empty());
}

TEST_F(ClientsTest, ConfigurationErrors) {
  struct Case {
    const char* config;
    const char* error;
  };
  const Case cases[] = {
      {"[grpc]\ntargettype = zookeeper\n", "unknown GRPC target type: zookeeper"},
      {"[grpc]\ntargettype = etcd\ntargetprefix = /targets\n", "no etcd endpoints configured"},
      {"[grpc]\nserverca = /nonexistent/ca.pem\n", "invalid CA in /nonexistent/ca.pem: open /nonexistent/ca.pem: "},
      {"[grpc]\nclientcertificate = /nonexistent/c.pem\nclientkey = /nonexistent/k.pem\n",
       "invalid GRPC client certificate / key in /nonexistent/c.pem / /nonexistent/k.pem: could not load "
       "certificate / key: open /nonexistent/c.pem: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    auto clients = NewClients(c.config);
    ASSERT_FALSE(clients.ok());
    // rfind with position 0 only matches at the start, so this is a prefix test. The end of the
    // file errors is the system's own text and may differ between platforms.
    EXPECT_EQ(clients.error().Text().rfind(c.error, 0), 0u) << clients.error().Text();
  }
  // A section without targets is valid: the set is created, and the missing CA only leads to a
  // warning.
  auto plain = NewClients("[grpc]\n");
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(logger_->Contains("WARNING: No GRPC CA configured, expecting unencrypted connections"));
  (*plain)->Close();
}

TEST_F(ClientsTest, DnsDiscoveryFollowsTheAddresses) {
  // Shared with the lookup, which keeps its own references; changing this list later changes what
  // the next resolution returns.
  auto addresses = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"127.0.0.1", "127.0.0.2"});
  auto mu = std::make_shared<std::mutex>();
  auto lookup = [addresses, mu](std::string host) -> asio::awaitable<Result<dns::IPList>> {
    dns::IPList list;
    // The lock is held inside a coroutine, which is fine here because nothing is awaited before it
    // is released.
    std::lock_guard lock(*mu);
    if (host != "cluster.example") co_return Error("no such host");
    for (const auto& a : *addresses) list.push_back(asio::ip::make_address(a));
    co_return list;
  };
  auto monitor = dns::Monitor::NewMonitor(loop_.Executor(), logger_, 50ms, lookup);
  ASSERT_TRUE(monitor->Start().ok());
  auto created = NewClients("[grpc]\ntargets = cluster.example:9090\ndnsdiscovery = true\n", "this-server", nullptr,
                            monitor);
  ASSERT_TRUE(created.ok()) << created.error().Text();
  auto clients = *created;
  // Clients appear only after the monitor has delivered its first result, so creating the set
  // successfully does not mean the list is filled.
  ASSERT_TRUE(Eventually([&] { return clients->GetClients().size() == 2; }));
  EXPECT_EQ(Targets(clients->GetClients()),
            (std::vector<std::string>{"cluster.example:9090 (127.0.0.1)", "cluster.example:9090 (127.0.0.2)"}));
  // Keeps the two original clients for comparing pointers below; equal target names alone would
  // not show that a connection was reused.
  auto kept = clients->GetClients();
  {
    std::lock_guard lock(*mu);
    *addresses = {"127.0.0.2"};
  }
  ASSERT_TRUE(Eventually([&] { return clients->GetClients().size() == 1; }));
  EXPECT_EQ(Targets(clients->GetClients()), std::vector<std::string>{"cluster.example:9090 (127.0.0.2)"});
  // The remaining address keeps its client.
  auto remaining = clients->GetClients()[0];
  EXPECT_TRUE(std::find(kept.begin(), kept.end(), remaining) != kept.end());
  EXPECT_TRUE(logger_->Contains("Removing connection to cluster.example:9090 (127.0.0.1)"));
  auto info = clients->GetServerInfoGrpc();
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].target, "cluster.example:9090");
  EXPECT_EQ(info[0].ip, "127.0.0.2");

  // Switching discovery off drops the monitor's registration.
  loop_.Run(clients->Reload(Config("[grpc]\ntargets = cluster.example:9090\n")));
  // The plain target needs no monitoring, so the host registered for discovery must be gone after
  // the reload.
  EXPECT_EQ(monitor->HostCount(), 0u);
  // The set is closed and waited for while the monitor still exists; the monitor is then stopped
  // and its end awaited on the loop it uses.
  clients->Close();
  loop_.Run(clients->Wait());
  monitor->Stop();
  loop_.Run(monitor->Stopped().Wait());
}

TEST_F(ClientsTest, EtcdTargets) {
  auto etcdServer = etcd::testing::EtcdServer::Start();
  ASSERT_TRUE(etcdServer.ok()) << etcdServer.error().Text();
  auto& server = **etcdServer;
  Peer a("peer-a"), b("peer-b"), self("this-server");
  // The announced address ends in a slash, yet the target compared below has none: the slash is
  // stripped when the announcement is read.
  ASSERT_TRUE(server.Put("/targets/a", EncodeTargetInformation({a.Address() + "/"})).ok());
  ASSERT_TRUE(server.Put("/targets/self", EncodeTargetInformation({self.Address()})).ok());
  // Stored before the set starts, so the first listing meets it; one value that cannot be decoded
  // must not keep the others from loading.
  ASSERT_TRUE(server.Put("/targets/broken", "{not json").ok());

  etcd::ClientSettings settings;
  settings.endpoints = {server.Endpoint()};
  auto etcdClient = etcd::NewClient(loop_.Executor(), Ctx(), settings);
  ASSERT_TRUE(etcdClient.ok()) << etcdClient.error().Text();
  auto created = NewClients("[grpc]\ntargettype = etcd\ntargetprefix = /targets/\n", "this-server", *etcdClient);
  ASSERT_TRUE(created.ok()) << created.error().Text();
  auto clients = *created;
  // Bounded to 20 s because completion depends on the first listing from the etcd server and not
  // only on the configuration.
  EXPECT_TRUE(loop_.Run(clients->WaitForInitialized(Ctx().WithTimeout(loop_.Executor(), 20s))).ok());
  loop_.Run(clients->WaitForSelfCheck());
  // Of the three keys only one is left: "self" is dropped by the self-check and "broken" never
  // becomes a client.
  EXPECT_EQ(Targets(clients->GetClients()), std::vector<std::string>{a.Address()});
  EXPECT_TRUE(logger_->Contains("Could not decode GRPC target /targets/broken={not json: "));

  // A second key with the same address adds nothing.
  ASSERT_TRUE(server.Put("/targets/a2", EncodeTargetInformation({a.Address()})).ok());
  ASSERT_TRUE(Eventually([&] { return logger_->Contains("GRPC target " + a.Address() + " already exists, ignoring /targets/a2"); }));
  // An invalid announcement is logged.
  ASSERT_TRUE(server.Put("/targets/empty", R"({"address":""})").ok());
  ASSERT_TRUE(Eventually([&] { return logger_->Contains("Received invalid GRPC target /targets/empty={\"address\":\"\"}: address missing"); }));

  // A changed address replaces the client.
  ASSERT_TRUE(server.Put("/targets/a", EncodeTargetInformation({b.Address()})).ok());
  // The key /targets/a2 still holds a's address, but it was ignored when it arrived, so b is
  // expected to be the only target.
  ASSERT_TRUE(Eventually([&] { return Targets(clients->GetClients()) == std::vector<std::string>{b.Address()}; }));
  EXPECT_TRUE(logger_->Contains("Removing connection to " + a.Address() + " (from /targets/a)"));

  ASSERT_TRUE(server.Delete("/targets/a").ok());
  // Deleting the key is enough to drop its client; nothing has to be reloaded.
  ASSERT_TRUE(Eventually([&] { return clients->GetClients().empty(); }));
  // This key was never stored, so the deletion has no client to remove.
  ASSERT_TRUE(server.Delete("/targets/unknown").ok());
  clients->Close();
  (void)(*etcdClient)->Close();
}

}  // namespace
}  // namespace signaling::grpc
