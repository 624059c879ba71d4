/*
 * Exercises the etcd client on three levels: settings, discovery and creation without a server,
 * calls to endpoints that refuse or stay silent, and reads and watches against a running etcd. The
 * client's coroutines run on the thread of a Loop, while the test body stays on its own thread and
 * blocks on futures. Watch events cross from one thread to the other through a mutex-guarded list,
 * whose first line, "created ...", tells a test that the stream is open. Log text is captured in
 * memory, so messages are part of what is checked. A test must end its calls before its Loop goes
 * away, because the Loop stops without waiting for them.
 */
#include "etcd/etcd_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "async/task_group.h"
#include "etcd/test_server.h"

namespace signaling::etcd {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs an io_context on a thread of its own for the test's lifetime.
class Loop {
 public:
  // The work guard exists before the thread starts. Without it run() would return at once, as
  // nothing is queued yet, and later calls would not be executed.
  Loop() : guard_(asio::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}
  ~Loop() {
    // stop() makes run() return even when coroutines are still suspended, so unfinished calls are
    // abandoned. The join has to follow, since the thread uses ioc_ and destroying a joinable
    // std::thread terminates the program.
    guard_.reset();
    ioc_.stop();
    thread_.join();
  }
  asio::any_io_executor Executor() { return ioc_.get_executor(); }
  template <typename T>
  T Run(asio::awaitable<T> aw) {
    // Blocks the calling thread until the coroutine has ended. Called from the loop's own thread
    // it would wait for itself for ever.
    return Spawn(std::move(aw)).get();
  }
  // Starts the coroutine on the loop thread and returns at once. If it throws, detached drops the
  // exception, the promise is destroyed without a value, and get() on the future throws a
  // broken_promise error instead of hanging.
  template <typename T>
  std::future<T> Spawn(asio::awaitable<T> aw) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    // co_spawn keeps the lambda object for as long as its coroutine runs, so the captured promise
    // and awaitable remain valid after Spawn has returned.
    asio::co_spawn(
        ioc_,
        [promise, aw = std::move(aw)]() mutable -> asio::awaitable<void> {
          // A void awaitable yields nothing that could be passed to set_value, so the two kinds
          // need separate branches, chosen at compile time.
          if constexpr (std::is_void_v<T>) {
            co_await std::move(aw);
            promise->set_value();
          } else {
            promise->set_value(co_await std::move(aw));
          }
        },
        asio::detached);
    return future;
  }

 private:
  // The order of these members matters: they are built from top to bottom, and the guard and the
  // thread both use ioc_, so it comes first and is destroyed last.
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Records watch events as lines ("put key=value prev=old", "delete key
// prev=old", "created key").
class RecordingWatcher : public ClientWatcher {
 public:
  // The creation of a watch counts as an event. Tests use WaitFor(1) as a barrier: once it returns
  // this line, the watch is open and later changes will reach it.
  void EtcdWatchCreated(Client&, const std::string& key) override { add("created " + key); }
  void EtcdKeyUpdated(Client&, const std::string& key, const std::string& value, const std::string& prev) override {
    add("put " + key + "=" + value + " prev=" + prev);
  }
  void EtcdKeyDeleted(Client&, const std::string& key, const std::string& prev) override {
    add("delete " + key + " prev=" + prev);
  }
  // Waits until n events were recorded and returns all of them.
  std::vector<std::string> WaitFor(size_t n, std::chrono::seconds timeout = 20s) {
    // A timeout is not reported. The caller gets whatever has arrived, perhaps fewer than n events
    // or more, and its own comparison then fails with the real list in the message. The list is
    // copied while the lock is held, because the loop thread may still be adding to it.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
    return events_;
  }
  // Makes the next WaitFor count from zero, so one watcher can serve two watches in a row.
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  void add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// Signals the test thread through a promise. A promise can be set once, so a second notification
// of the same listener would throw.
class CountingListener : public ClientListener {
 public:
  void EtcdClientCreated(Client&) override { created.set_value(); }
  std::promise<void> created;
};

// The owner's context of a client in these tests.
Context LoggerContext(std::shared_ptr<log::Logger> logger) { return Context::Background().WithLogger(std::move(logger)); }

using Options = std::map<std::pair<std::string, std::string>, std::string>;
// The map is captured by copy, so the getter does not depend on the caller's object. An option
// that is not in the map gives an empty string, which is how OptionGetter reports an unset value.
OptionGetter Getter(const Options& options) {
  return [options](std::string_view section, std::string_view option) {
    auto it = options.find({std::string(section), std::string(option)});
    return it == options.end() ? std::string() : it->second;
  };
}

// Each case is read with "mcu" as the older section. In the first one the blanks around the URLs
// are trimmed and the trailing comma adds no empty endpoint. In the second one the endpoints are
// taken over with a warning, but the level "debug" is not, because loglevel is read from "etcd"
// alone.
TEST(ReadClientSettingsTest, SectionsAndFallback) {
  struct Case {
    std::string name;
    Options options;
    std::vector<std::string> endpoints;
    std::string logLevel;
    std::string warning;  // expected deprecation warning, if any
  } cases[] = {
      {"etcd section", {{{"etcd", "endpoints"}, " http://a:2379 , http://b:2379 ,"}}, {"http://a:2379", "http://b:2379"}, "", ""},
      {"older section only",
       {{{"mcu", "endpoints"}, "http://old:2379"}, {{"mcu", "loglevel"}, "debug"}},
       {"http://old:2379"},
       "",
       "WARNING: Configuring etcd option \"endpoints\" in section \"mcu\" is deprecated, use section \"etcd\" instead"},
      {"etcd wins", {{{"etcd", "endpoints"}, "http://new:2379"}, {{"mcu", "endpoints"}, "http://old:2379"}}, {"http://new:2379"}, "", ""},
      {"loglevel", {{{"etcd", "loglevel"}, "warn"}}, {}, "warn", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::MemoryLogger logger;
    auto s = ReadClientSettings(logger, Getter(c.options), "mcu");
    EXPECT_EQ(s.endpoints, c.endpoints);
    EXPECT_EQ(s.logLevel, c.logLevel);
    // An empty expectation is strict: the log may then hold no warning at all, not merely a
    // different one.
    if (c.warning.empty()) {
      EXPECT_FALSE(logger.Contains("WARNING")) << logger.Text();
    } else {
      EXPECT_TRUE(logger.Contains(c.warning)) << logger.Text();
    }
  }
}

TEST(NewClientTest, FromConfigurationFile) {
  Loop loop;
  auto logger = std::make_shared<log::MemoryLogger>();
  // The etcd section exists but has no endpoints, so the fallback works for each option and not
  // for the section as a whole. The level "nonsense" sits in the older section and must be
  // ignored, since an unknown level would make creation fail.
  auto config = config::Config::Parse(
      "[etcd]\n"
      "clientkey = /nonexistent/key.pem\n"
      "[mcu]\n"
      "endpoints = http://127.0.0.1:2379, http://127.0.0.2:2379\n"
      "loglevel = nonsense\n");
  ASSERT_TRUE(config.ok()) << config.error().Text();
  auto client = NewClient(loop.Executor(), LoggerContext(logger), *config, "mcu");
  ASSERT_TRUE(client.ok()) << client.error().Text();
  EXPECT_EQ((*client)->Endpoints(), (std::vector<std::string>{"http://127.0.0.1:2379", "http://127.0.0.2:2379"}));
  EXPECT_TRUE(logger->Contains(
      "WARNING: Configuring etcd option \"endpoints\" in section \"mcu\" is deprecated, use section \"etcd\" instead"))
      << logger->Text();
  EXPECT_TRUE(logger->Contains("Using etcd endpoints [http://127.0.0.1:2379 http://127.0.0.2:2379]")) << logger->Text();
  auto info = (*client)->GetServerInfoEtcd();
  ASSERT_TRUE(info.has_value());
  // Before any connection the first endpoint is reported as active, without its scheme. Connected
  // is present and false, which differs from being absent.
  EXPECT_EQ(info->Active, "127.0.0.1:2379");
  EXPECT_EQ(info->Connected, std::optional<bool>(false));
}

// With the service name "prod" two names are looked up, one with "-ssl" and one without. The first
// gives an https URL and the second an http URL, in that order, and the final dot of each target
// is removed.
TEST(DiscoverEndpointsTest, UsesEtcdClientSrvRecords) {
  std::vector<std::string> asked;
  auto lookup = [&](const std::string& name) -> Result<std::vector<SrvRecord>> {
    asked.push_back(name);
    if (name == "_etcd-client-ssl-prod._tcp.example.com") return std::vector<SrvRecord>{{"etcd1.example.com.", 2379}};
    if (name == "_etcd-client-prod._tcp.example.com") return std::vector<SrvRecord>{{"etcd2.example.com.", 2380}};
    return Error("lookup " + name + ": no such host");
  };
  auto urls = DiscoverEndpoints("example.com", "prod", lookup);
  ASSERT_TRUE(urls.ok()) << urls.error().Text();
  EXPECT_EQ(*urls, (std::vector<std::string>{"https://etcd1.example.com:2379", "http://etcd2.example.com:2380"}));

  Loop loop;
  ClientSettings settings;
  // No record exists for this domain, so every lookup fails. Failed discovery makes creation fail,
  // unlike an endpoint that cannot be reached, and the message carries the error of the lookup
  // without "-ssl".
  settings.discoverySrv = "example.org";
  auto client = NewClient(loop.Executor(), LoggerContext(std::make_shared<log::MemoryLogger>()), settings, {.srvLookup = lookup});
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().Text(),
            "could not discover etcd endpoints for example.org: lookup _etcd-client._tcp.example.org: no such host");
}

TEST(NewClientTest, CreationFailuresAndUnconfigured) {
  Loop loop;
  auto logger = std::make_shared<log::MemoryLogger>();
  {
    // Empty settings still give a client. It reports no server information, and a read returns an
    // error at once instead of waiting for a connection.
    auto client = NewClient(loop.Executor(), LoggerContext(logger), {});
    ASSERT_TRUE(client.ok());
    EXPECT_FALSE((*client)->IsConfigured());
    EXPECT_FALSE((*client)->GetServerInfoEtcd().has_value());
    auto get = loop.Run((*client)->Get(Context::Background(), "/x", {}));
    ASSERT_FALSE(get.ok());
    EXPECT_EQ(get.error().Text(), "no etcd endpoints configured");
  }
  ClientSettings bad;
  bad.endpoints = {"http://127.0.0.1:1"};
  // An unknown level is refused when the client is created, before any call is made.
  bad.logLevel = "chatty";
  auto client = NewClient(loop.Executor(), LoggerContext(logger), bad);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().Text(), "unsupported etcd log level chatty: unrecognized level: \"chatty\"");

  // Without a CA file, TLS is not used and the files are not even read.
  ClientSettings noCA;
  noCA.endpoints = {"http://127.0.0.1:1"};
  noCA.clientKey = "/nonexistent/key.pem";
  noCA.clientCert = "/nonexistent/cert.pem";
  EXPECT_TRUE(NewClient(loop.Executor(), LoggerContext(logger), noCA).ok());

  // The CA file is the one difference from the settings that have just worked. It turns TLS on, so
  // the missing key file is now opened and creation fails.
  ClientSettings tls = noCA;
  tls.caCert = "/nonexistent/ca.pem";
  client = NewClient(loop.Executor(), LoggerContext(logger), tls);
  ASSERT_FALSE(client.ok());
  // rfind with position 0 tests whether the text starts with this string. The rest of the message,
  // the reason why the file could not be opened, is left open.
  EXPECT_EQ(client.error().Text().rfind("could not setup etcd TLS configuration: open /nonexistent/key.pem", 0), 0u)
      << client.error().Text();
}

// The end of the range is the prefix with its last byte raised by one: "/" is 0x2f and becomes
// "0", 0x30. A final 0xff cannot be raised, so it is dropped and the byte before it is raised,
// which turns "a\xff" into "b". An empty prefix gives a single zero byte, which etcd takes as no
// upper bound.
TEST(PrefixRangeEndTest, Values) {
  EXPECT_EQ(PrefixRangeEnd("/a/"), "/a0");
  EXPECT_EQ(PrefixRangeEnd("ab"), "ac");
  EXPECT_EQ(PrefixRangeEnd(std::string("a\xff", 2)), "b");
  EXPECT_EQ(PrefixRangeEnd(""), std::string(1, '\0'));
}

// Empty and absent fields are left out, but a Connected that is set to false is still written. The
// comparison is on text, so the order of the fields counts as well.
TEST(BackendServerInfoEtcdTest, Json) {
  BackendServerInfoEtcd info{{"http://a:2379"}, "", std::nullopt};
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(info)), R"({"endpoints":["http://a:2379"]})");
  info.Active = "a:2379";
  info.Connected = false;
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(info)),
            R"({"endpoints":["http://a:2379"],"active":"a:2379","connected":false})");
}

TEST(UnreachableTest, NeverBlocksAndRetriesWithBackoff) {
  Loop loop;
  auto logger = std::make_shared<log::MemoryLogger>();
  ClientSettings settings;
  settings.endpoints = {"http://127.0.0.1:" + std::to_string(testing::FreePort())};
  auto start = std::chrono::steady_clock::now();
  auto client = NewClient(loop.Executor(), LoggerContext(logger), settings);
  ASSERT_TRUE(client.ok());
  // The limit is half of the default dial time of 1 s, so a creation that waited for a connection
  // attempt would exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_TRUE((*client)->IsConfigured());

  auto ctx = Context::Background().WithTimeout(loop.Executor(), 2500ms);
  auto status = loop.Run((*client)->WaitForConnection(ctx));
  ASSERT_FALSE(status.ok());
  // The error must be the deadline of the context and not the failure of the last attempt, so
  // callers can tell that time ran out.
  EXPECT_TRUE(status.error().Is(kErrDeadlineExceeded)) << status.error().Text();
  // Attempts at 0 s and 1 s (+1 s deadline each), then a wait of 2 s.
  EXPECT_TRUE(logger->Contains("etcd client to connect to the cluster, retry in 1s") ||
              logger->Contains("Could not sync etcd client with the cluster, retry in 1s"))
      << logger->Text();
  // No event arrives, so the revision passed in comes back unchanged and a caller that resumes
  // from it misses nothing.
  auto result = loop.Run((*client)->Watch(Context::Background().WithTimeout(loop.Executor(), 3s), "/k", 5,
                                          std::make_shared<RecordingWatcher>()));
  EXPECT_EQ(result.nextRevision, 5);
  EXPECT_TRUE((*client)->Close().ok());
}

// SilentEndpoint accepts TCP connections (in the kernel's backlog) and
// never answers: a gRPC call to it waits for the connection until it is
// cancelled or gRPC gives up.
class SilentEndpoint {
 public:
  // Port 0 lets the kernel pick a free port, which getsockname then reads back. If a step fails,
  // port_ stays 0, and the test checks for that before it uses the URL.
  SilentEndpoint() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~SilentEndpoint() { ::close(fd_); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A call that waits for its connection ends as soon as whoever may end it
// does: the caller's context, the owner's context given at creation, or the
// task group that runs the caller. The calls have no deadline of their own.
TEST(CancellationTest, CallsEndWithTheirCallerOwnerOrTaskGroup) {
  enum class By { kCallerContext, kOwnerContext, kTaskGroup };
  struct Case {
    std::string name;
    By by;
    bool watch;  // a watch stream, else a read
  } cases[] = {
      {"read, caller's context", By::kCallerContext, false},
      {"read, owner's context", By::kOwnerContext, false},
      {"read, task group stopped", By::kTaskGroup, false},
      {"watch, caller's context", By::kCallerContext, true},
      {"watch, owner's context", By::kOwnerContext, true},
      {"watch, task group stopped", By::kTaskGroup, true},
  };
  SilentEndpoint silent;
  ASSERT_NE(silent.Port(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    auto logger = std::make_shared<log::MemoryLogger>();
    // The owner's context goes to NewClient and a separate one goes to the call. Neither derives
    // from the other, so each case shows that its own source is enough to end the call.
    auto owner = LoggerContext(logger).WithCancel();
    ClientSettings settings;
    settings.endpoints = {silent.Url()};
    auto client = NewClient(loop.Executor(), owner, settings);
    ASSERT_TRUE(client.ok()) << client.error().Text();
    auto ctx = Context::Background().WithCancel();
    auto tasks = async::TaskGroup::Create(logger, "test");
    auto result = std::make_shared<std::promise<Status>>();
    auto future = result->get_future();
    // The coroutine reads its captures from this lambda object, so the object must outlive the
    // task. That is why the group is waited for below before the iteration ends. The outcome of a
    // read is reduced to a Status so that both kinds of call can share one promise.
    auto call = [client = *client, ctx, watch = c.watch, result]() -> asio::awaitable<void> {
      if (watch) {
        auto r = co_await client->Watch(ctx, "/silent/", 0, std::make_shared<RecordingWatcher>());
        result->set_value(r.status);
      } else {
        auto r = co_await client->Get(ctx, "/silent/");
        result->set_value(r.ok() ? Ok() : Status(r.error()));
      }
    };
    ASSERT_TRUE(tasks->Spawn(loop.Executor(), call()));
    // Let the call reach gRPC before it is ended.
    std::this_thread::sleep_for(200ms);
    switch (c.by) {
      case By::kCallerContext: ctx.Cancel(); break;
      case By::kOwnerContext: owner.Cancel(); break;
      case By::kTaskGroup: tasks->Stop(); break;
    }
    // Left alone, gRPC would give up on the connection after the dial
    // time and fail the call as unavailable, not canceled.
    if (c.by == By::kTaskGroup) {
      // Once the group has ended no further result can arrive, so looking at the future without
      // waiting is enough.
      ASSERT_TRUE(tasks->WaitBlocking(10s));
      // A stopped task may also end at its next wait, with no result.
      if (future.wait_for(0s) != std::future_status::ready) continue;
    } else {
      // The result is awaited before the group is stopped. In the other order the stop could have
      // ended the call, and the case would prove nothing about the context.
      ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
      tasks->Stop();
      ASSERT_TRUE(tasks->WaitBlocking(10s));
    }
    Status status = future.get();
    if (c.watch) {
      // A watch that its context or its client's owner ends is no failure.
      EXPECT_TRUE(status.ok()) << status.error().Text();
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_TRUE(status.error().Is(kErrCanceled)) << status.error().Text();
    }
    EXPECT_TRUE((*client)->Close().ok());
  }
}

// One etcd for every test of a suite.
class EtcdServerTest : public ::testing::Test {
 protected:
  // A failed ASSERT returns from this function and leaves server_ null, which SetUp then turns
  // into a failure of each test. On success ownership passes to the static pointer, and
  // TearDownTestSuite deletes it. Data stays in the server between the tests of a suite, so each
  // test works under a key prefix of its own.
  static void SetUpTestSuite() {
    auto server = testing::EtcdServer::Start();
    ASSERT_TRUE(server.ok()) << server.error().Text();
    server_ = std::move(*server).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr); }

  static testing::EtcdServer* server_;
};
testing::EtcdServer* EtcdServerTest::server_ = nullptr;

// A connected client for each test.
class EtcdTest : public EtcdServerTest {
 protected:
  void SetUp() override {
    EtcdServerTest::SetUp();
    // An ASSERT in the base SetUp leaves just that function. Without this check the code would go
    // on and use the null server_.
    if (HasFatalFailure()) return;
    logger_ = std::make_shared<log::MemoryLogger>();
    ClientSettings settings;
    settings.endpoints = {server_->Endpoint()};
    auto client = NewClient(loop_.Executor(), LoggerContext(logger_), settings);
    ASSERT_TRUE(client.ok()) << client.error().Text();
    client_ = *client;
    // The background context has no deadline, so this waits until the client has synced. Tests of
    // this fixture therefore start with a connected client.
    auto status = loop_.Run(client_->WaitForConnection(Context::Background()));
    ASSERT_TRUE(status.ok()) << status.error().Text();
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after SetUp has failed, and client_ may then be null.
    if (client_) {
      EXPECT_TRUE(client_->Close().ok());
    }
  }

  // Declared first and so destroyed last: the client's calls run on this loop, which must outlast
  // client_.
  Loop loop_;
  std::shared_ptr<log::MemoryLogger> logger_;
  std::shared_ptr<Client> client_;
};

TEST_F(EtcdTest, ReadsKeysAndPrefixes) {
  EXPECT_TRUE(logger_->Contains("Using etcd endpoints [" + server_->Endpoint() + "]")) << logger_->Text();
  EXPECT_TRUE(logger_->Contains("Client synced, using endpoints [" + server_->Endpoint() + "]")) << logger_->Text();
  // The keys are written in the order b, a and expected back in the order a, b, so the result is
  // sorted by key and not by time. "/reader" lies outside the prefix because the slash belongs to
  // it: the range ends at "/read0", and "e" sorts after "0".
  ASSERT_TRUE(server_->Put("/read/b", "2").ok());
  ASSERT_TRUE(server_->Put("/read/a", "1").ok());
  ASSERT_TRUE(server_->Put("/reader", "other").ok());

  auto all = loop_.Run(client_->Get(Context::Background(), "/read/", {.prefix = true}));
  ASSERT_TRUE(all.ok()) << all.error().Text();
  ASSERT_EQ(all->kvs.size(), 2u);
  EXPECT_EQ(all->kvs[0].key, "/read/a");
  EXPECT_EQ(all->kvs[0].value, "1");
  EXPECT_EQ(all->kvs[1].key, "/read/b");
  EXPECT_GT(all->revision, 0);

  auto one = loop_.Run(client_->Get(Context::Background(), "/reader", {}));
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->kvs.size(), 1u);
  EXPECT_EQ(one->kvs[0].value, "other");

  // A missing key is not an error: the read succeeds with an empty list.
  auto none = loop_.Run(client_->Get(Context::Background(), "/missing", {}));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->kvs.empty());

  auto info = client_->GetServerInfoEtcd();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Endpoints, std::vector<std::string>{server_->Endpoint()});
  EXPECT_EQ(info->Active, server_->Endpoint().substr(7));
  EXPECT_EQ(info->Connected, std::optional<bool>(true));

  auto listener = std::make_shared<CountingListener>();
  auto created = listener->created.get_future();
  // The connection object already exists, so the listener is told from a new task. The call may
  // therefore come after AddListener has returned, hence the wait on a future.
  client_->AddListener(listener);
  EXPECT_EQ(created.wait_for(5s), std::future_status::ready);
  client_->RemoveListener(listener);
}

TEST_F(EtcdTest, WatchDeliversPrefixChangesInOrder) {
  ASSERT_TRUE(server_->Put("/watch/existing", "old").ok());
  auto initial = loop_.Run(client_->Get(Context::Background(), "/watch/", {.prefix = true}));
  ASSERT_TRUE(initial.ok());
  auto watcher = std::make_shared<RecordingWatcher>();
  auto ctx = Context::Background().WithCancel();
  // Starting one past the revision of the read leaves no gap and no overlap: the earlier write of
  // "old" is not reported, and a change made between the read and the watch would be.
  auto done = loop_.Spawn(client_->Watch(ctx, "/watch/", initial->revision + 1, watcher, {.prefix = true}));
  ASSERT_EQ(watcher->WaitFor(1), std::vector<std::string>{"created /watch/"});

  ASSERT_TRUE(server_->Put("/watch/new", "1").ok());
  ASSERT_TRUE(server_->Put("/watch/existing", "updated").ok());
  ASSERT_TRUE(server_->Put("/watching-not", "x").ok());
  ASSERT_TRUE(server_->Delete("/watch/existing").ok());
  ASSERT_TRUE(server_->Put("/watch/new", "2").ok());
  // Five is the creation plus four changes. "/watching-not" lacks the slash of the prefix and must
  // not appear.
  auto events = watcher->WaitFor(5);
  EXPECT_EQ(events, (std::vector<std::string>{
                        "created /watch/",
                        "put /watch/new=1 prev=",
                        "put /watch/existing=updated prev=old",
                        "delete /watch/existing prev=updated",
                        "put /watch/new=2 prev=1",
                    }));
  // The last write to the prefix gives the revision to expect. If the first read was at 10, the
  // five changes take 11 to 15, "/watch/new" is last modified at 15, and the watch must return 16.
  auto last = loop_.Run(client_->Get(Context::Background(), "/watch/new", {}));
  ASSERT_TRUE(last.ok());

  ctx.Cancel();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto result = done.get();
  EXPECT_TRUE(result.status.ok()) << result.status.error().Text();
  EXPECT_EQ(result.nextRevision, last->kvs[0].modRevision + 1);
  EXPECT_TRUE(logger_->Contains("Wait for leader and start watching on /watch/ (rev=")) << logger_->Text();
  EXPECT_TRUE(logger_->Contains("Watch created for /watch/")) << logger_->Text();

  // Watching again from the returned revision replays nothing.
  watcher->Clear();
  auto ctx2 = Context::Background().WithCancel();
  auto again = loop_.Spawn(client_->Watch(ctx2, "/watch/", result.nextRevision, watcher, {.prefix = true}));
  // The second watch has to be open before the next write, so that anything replayed from the old
  // revisions would show up ahead of it in the list.
  watcher->WaitFor(1);
  ASSERT_TRUE(server_->Put("/watch/final", "f").ok());
  EXPECT_EQ(watcher->WaitFor(2), (std::vector<std::string>{"created /watch/", "put /watch/final=f prev="}));
  ctx2.Cancel();
  ASSERT_EQ(again.wait_for(10s), std::future_status::ready);
}

TEST_F(EtcdTest, WatchFromCompactedRevisionFails) {
  ASSERT_TRUE(server_->Put("/compact/a", "1").ok());
  ASSERT_TRUE(server_->Put("/compact/a", "2").ok());
  auto now = loop_.Run(client_->Get(Context::Background(), "/compact/a", {}));
  ASSERT_TRUE(now.ok());
  // Compact through etcdctl.
  ASSERT_TRUE(server_->Compact(now->revision).ok());
  auto result = loop_.Run(client_->Watch(Context::Background(), "/compact/", 1, std::make_shared<RecordingWatcher>(),
                                         {.prefix = true}));
  ASSERT_FALSE(result.status.ok());
  EXPECT_NE(result.status.error().Text().find("compacted"), std::string::npos) << result.status.error().Text();
  // The start revision comes back unchanged, so the caller can see that nothing was delivered.
  EXPECT_EQ(result.nextRevision, 1);
}

// Clients are created and dropped while their calls still run, with no
// other client alive in between: each time, the last user of the client's
// gRPC channel lets go of it only once gRPC is done with those calls.
class ClientLifetimeTest : public EtcdServerTest {};

TEST_F(ClientLifetimeTest, ClientsComeAndGoWithCallsInFlight) {
  struct Case {
    std::string name;
    bool reachable;  // the endpoint is the running etcd, or a closed port
    bool close;      // Close() ends the calls, or their context does
  } cases[] = {
      {"running etcd, client closed", true, true},
      {"running etcd, calls canceled", true, false},
      {"unreachable endpoint, client closed", false, true},
      {"unreachable endpoint, calls canceled", false, false},
  };
  // Four cases of 25 rounds create a hundred clients, each with four calls running at once.
  // Repeating the round varies the moment at which the calls are ended.
  constexpr int kRounds = 25;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      ClientSettings settings;
      settings.endpoints = {c.reachable ? server_->Endpoint()
                                        : "http://127.0.0.1:" + std::to_string(testing::FreePort())};
      auto created = NewClient(loop.Executor(), LoggerContext(std::make_shared<log::MemoryLogger>()), settings);
      ASSERT_TRUE(created.ok()) << created.error().Text();
      std::shared_ptr<Client> client = *created;
      auto ctx = Context::Background().WithCancel();
      // The single watch and the repeated one get a recorder each. With a shared one, two
      // "created" lines could not be told apart from one watch that was opened twice.
      auto watcher = std::make_shared<RecordingWatcher>();
      auto keeper = std::make_shared<RecordingWatcher>();
      auto watch = loop.Spawn(client->Watch(ctx, "/lifetime/", 0, watcher, {.prefix = true}));
      auto keep = loop.Spawn(client->KeepWatching(ctx, "/lifetime/", 0, keeper, {.prefix = true}));
      auto connect = loop.Spawn(client->WaitForConnection(ctx));
      auto get = loop.Spawn(client->Get(ctx, "/lifetime/", {.prefix = true}));
      if (c.reachable) {
        // Both streams are open at etcd.
        ASSERT_EQ(watcher->WaitFor(1), std::vector<std::string>{"created /lifetime/"});
        ASSERT_EQ(keeper->WaitFor(1), std::vector<std::string>{"created /lifetime/"});
      }
      if (c.close) {
        EXPECT_TRUE(client->Close().ok());
      } else {
        ctx.Cancel();
      }
      client.reset();

      // In the cases that close the client, ctx has not been cancelled yet. The futures becoming
      // ready thus shows that Close alone ends the calls, including the retry loop of
      // KeepWatching.
      ASSERT_EQ(watch.wait_for(10s), std::future_status::ready);
      ASSERT_EQ(keep.wait_for(10s), std::future_status::ready);
      ASSERT_EQ(connect.wait_for(10s), std::future_status::ready);
      ASSERT_EQ(get.wait_for(10s), std::future_status::ready);
      auto connected = connect.get();
      // With a running etcd the connection may be made before the calls are ended, so its status
      // is left open and the watch, known to have been created, must end without error. With a
      // closed port the wait cannot have succeeded and must report that it was cancelled.
      if (c.reachable) {
        auto result = watch.get();
        EXPECT_TRUE(result.status.ok()) << result.status.error().Text();
      } else {
        ASSERT_FALSE(connected.ok());
        EXPECT_TRUE(connected.error().Is(kErrCanceled)) << connected.error().Text();
      }
      ctx.Cancel();
    }
  }
}

// A watcher survives etcd going away and coming back, and sees the change
// made while it was reconnecting.
TEST(EtcdRestartTest, WatcherKeepsWorkingAcrossRestart) {
  // This test stops its etcd, so it starts one of its own and does not use the shared server of
  // the fixtures.
  auto started = testing::EtcdServer::Start();
  ASSERT_TRUE(started.ok()) << started.error().Text();
  auto& server = *started;
  Loop loop;
  auto logger = std::make_shared<log::MemoryLogger>();
  auto client = NewClient(loop.Executor(), LoggerContext(logger), [&] {
    ClientSettings s;
    s.endpoints = {server->Endpoint()};
    return s;
  }());
  ASSERT_TRUE(client.ok());
  auto watcher = std::make_shared<RecordingWatcher>();
  auto ctx = Context::Background().WithCancel();
  auto done = loop.Spawn((*client)->KeepWatching(ctx, "/restart/", 0, watcher, {.prefix = true}));
  // Revision 0 means from now on, so a write made before the watch is open would be missed. The
  // wait has to come before the first Put.
  ASSERT_EQ(watcher->WaitFor(1), std::vector<std::string>{"created /restart/"});
  ASSERT_TRUE(server->Put("/restart/a", "1").ok());
  ASSERT_EQ(watcher->WaitFor(2).size(), 2u);

  ASSERT_TRUE(server->Stop().ok());
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(server->Restart().ok());
  // Changed before the watcher is back.
  ASSERT_TRUE(server->Put("/restart/a", "2").ok());
  ASSERT_TRUE(server->Put("/restart/b", "3").ok());
  // The wait is longer than the default because retries back off by up to 8 s. Failed attempts
  // record nothing, so exactly one more "created" line is expected. The previous value 1 shows
  // that the data outlived the restart, and both later writes arrive because the new watch
  // continues from the revision after the first one.
  auto events = watcher->WaitFor(5, 30s);
  EXPECT_EQ(events, (std::vector<std::string>{
                        "created /restart/",
                        "put /restart/a=1 prev=",
                        "created /restart/",
                        "put /restart/a=2 prev=1",
                        "put /restart/b=3 prev=",
                    }));
  EXPECT_TRUE(logger->Contains("Error processing watch for /restart/ (")) << logger->Text();
  ctx.Cancel();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE((*client)->Close().ok());
}

}  // namespace
}  // namespace signaling::etcd
