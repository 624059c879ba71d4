/*
 * Tests the static and etcd stores, mostly through BackendConfiguration, along with session limits
 * and the validation of etcd records. Results are checked through lookups, captured log text and a
 * counting stats object. The static tests run entirely on the calling thread. The etcd tests run
 * an io_context on a second thread, so they wait on futures or poll for changes, and they let the
 * store's task end before its loop goes away.
 */
#include "backend/storage.h"

#include <atomic>
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "api/signaling.h"
#include "backend/configuration.h"
#include "etcd/test_server.h"

namespace signaling::backend {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Keeps the net number of backends, so a double count or a missed removal during a reload or watch
// shows up as a wrong total.
class CountingStats : public BackendStorageStats {
 public:
  void AddBackends(int n) override { count += n; }
  void RemoveBackends(int n) override { count -= n; }
  void IncBackends() override { ++count; }
  void DecBackends() override { --count; }
  std::atomic<int> count{0};  // changed by the watch, read by the test
};

config::Config Parse(const std::string& text) {
  auto c = config::Config::Parse(text);
  EXPECT_TRUE(c.ok());
  return *c;
}

// Each fixture has its own logger and counter, so a test that builds several configurations uses
// one fixture for each to keep their messages and counts apart.
struct Fixture {
  std::shared_ptr<log::MemoryLogger> logger = std::make_shared<log::MemoryLogger>();
  std::shared_ptr<CountingStats> stats = std::make_shared<CountingStats>();
  std::shared_ptr<BackendConfiguration> Make(const std::string& text) {
    // Only supplies the executor that Create asks for. It is never run, as the static store does
    // its work inside the calls.
    asio::io_context io;
    auto r = BackendConfiguration::Create(io.get_executor(), Context::Background().WithLogger(logger), Parse(text), nullptr, stats);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Text());
    return *r;
  }
};

// Turns a missing backend into a printable id, so hits and misses can share one table of expected
// strings.
std::string IdOf(const BackendPtr& b) { return b ? b->Id() : std::string("<none>"); }

TEST(StaticStorageTest, Lookup) {
  Fixture f;
  // The list names "one" twice, which must yield a single backend. "two" has no secret of its own
  // and falls back to the common one.
  auto cfg = f.Make(
      "[backend]\nbackends = one, two, one\nsecret = common\n"
      "[one]\nurl = https://cloud.example/app\nsecret = s1\nsessionlimit = -4\n"
      "[two]\nurls = http://other.example:8080/x, https://cloud.example/second/\n");
  // The default port 443 and a trailing slash make no difference, while the scheme does. A path
  // matches only at a segment boundary: /app covers /app/ocs/v2.php but not /application.
  struct Case {
    std::string url, id;
  } cases[] = {
      {"https://cloud.example/app", "one"},
      {"https://cloud.example:443/app/", "one"},
      {"https://cloud.example/app/ocs/v2.php", "one"},
      {"https://cloud.example/application", "<none>"},
      {"http://cloud.example/app", "<none>"},
      {"https://cloud.example/second", "two"},
      {"http://other.example:8080/x/y", "two"},
      {"https://unknown.example/app", "<none>"},
      {"ftp://cloud.example/app", "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(IdOf(cfg->GetBackend(c.url)), c.id) << c.url;
  EXPECT_EQ(f.stats->count, 2);
  EXPECT_EQ(cfg->GetBackends().size(), 2u);
  // The configured session limit of -4 is read as 0.
  EXPECT_EQ(cfg->GetBackend("https://cloud.example/app")->Limit(), 0u);
  EXPECT_EQ(cfg->GetSecret("https://cloud.example/second"), "common");
  EXPECT_TRUE(f.logger->Contains("Backend two has no own shared secret set, using common shared secret"));
  EXPECT_FALSE(cfg->IsUrlAllowed(""));
  EXPECT_EQ(cfg->GetCompatBackend(), nullptr);
}

TEST(StaticStorageTest, DuplicateUrlAndMissingSecret) {
  Fixture f;
  auto cfg = f.Make(
      "[backend]\nbackends = one, two, three\n"
      "[one]\nurl = https://cloud.example/\nsecret = s1\n"
      "[two]\nurl = https://cloud.example:443\nsecret = s2\n"
      "[three]\nurl = https://third.example/\n");
  EXPECT_TRUE(f.logger->Contains("Url https://cloud.example/ in backend two was already used in backend one, skipping"));
  EXPECT_TRUE(f.logger->Contains("backend three is missing or incomplete, skipping"));
  EXPECT_EQ(IdOf(cfg->GetBackend("https://cloud.example/")), "one");
  EXPECT_EQ(f.stats->count, 1);
}

TEST(StaticStorageTest, AllowAllAndAllowed) {
  Fixture f;
  // With allowall, one backend with the id "compat" answers for whatever host is asked for.
  auto all = f.Make("[backend]\nallowall = true\nsecret = s\nsessionlimit = 3\n");
  EXPECT_EQ(IdOf(all->GetBackend("https://any.example/")), "compat");
  EXPECT_TRUE(f.logger->Contains("WARNING: All backend hostnames are allowed"));
  EXPECT_TRUE(f.logger->Contains("Allow a maximum of 3 sessions"));

  Fixture g;
  auto allowed = g.Make("[backend]\nallowed = Cloud.Example/path, other.example\nsecret = s\n");
  EXPECT_EQ(IdOf(allowed->GetBackend("https://cloud.example/x")), "compat");
  EXPECT_EQ(IdOf(allowed->GetBackend("https://third.example/x")), "<none>");
  EXPECT_TRUE(g.logger->Contains("WARNING: Removing path from allowed hostname \"Cloud.Example/path\""));
  EXPECT_TRUE(g.logger->Contains("WARNING: Using deprecated backend configuration."));
  // A store in the old style keeps its settings on reload, even when the new configuration lists
  // backends by id.
  allowed->Reload(Parse("[backend]\nbackends = x\n[x]\nurl = https://x.example/\nsecret = s\n"));
  EXPECT_TRUE(g.logger->Contains("Old-style configuration active, reload is not supported"));

  Fixture h;
  // An empty section is a warning and not an error: Make still expects a valid configuration, just
  // one with no backends.
  h.Make("[backend]\n");
  EXPECT_TRUE(h.logger->Contains("WARNING: No backends configured, client connections will not be possible."));
  EXPECT_EQ(h.stats->count, 0);
}

TEST(StaticStorageTest, Reload) {
  Fixture f;
  // Both backends share a host on purpose, so the reloads below must change one entry of a host's
  // list without disturbing the other.
  std::string base = "[backend]\nbackends = one, two\n[one]\nurl = https://cloud.example/one\nsecret = s1\n"
                     "[two]\nurl = https://cloud.example/two\nsecret = s2\n";
  auto cfg = f.Make(base);
  auto one = cfg->GetBackend("https://cloud.example/one");
  ASSERT_TRUE(one);
  EXPECT_EQ(f.stats->count, 2);

  // Unchanged: the same objects stay.
  cfg->Reload(Parse(base));
  // Compares pointers, not ids: sessions are added to a Backend object, so replacing it for an
  // unchanged configuration would lose track of them.
  EXPECT_EQ(cfg->GetBackend("https://cloud.example/one"), one);
  EXPECT_EQ(f.stats->count, 2);

  // Remove "two" from the shared host: "one" stays reachable, one removal.
  f.logger->Clear();
  cfg->Reload(Parse("[backend]\nbackends = one\n[one]\nurl = https://cloud.example/one\nsecret = s1\n"));
  EXPECT_EQ(cfg->GetBackend("https://cloud.example/one"), one);
  EXPECT_EQ(IdOf(cfg->GetBackend("https://cloud.example/two")), "<none>");
  std::string text = f.logger->Text();
  size_t removals = 0;
  // Stepping one character past each match makes the next search find a new one. Exactly one
  // removal must be logged, since the host itself stays and only "two" leaves it.
  for (size_t pos = 0; (pos = text.find("removed for", pos)) != std::string::npos; ++pos) ++removals;
  EXPECT_EQ(removals, 1u) << text;
  // The log shows the canonical URL, with the trailing slash that the configuration left out.
  EXPECT_NE(text.find("Backend two removed for https://cloud.example/two/"), std::string::npos) << text;
  EXPECT_EQ(f.stats->count, 1);

  // Changed secret: replaced in place, still counted once.
  cfg->Reload(Parse("[backend]\nbackends = one, three\n[one]\nurl = https://cloud.example/one\nsecret = new\n"
                    "[three]\nurl = https://third.example/\nsecret = s3\n"));
  auto updated = cfg->GetBackend("https://cloud.example/one");
  ASSERT_TRUE(updated);
  // A changed secret gives a new object under the same id, while the old pointer held by the test
  // stays valid.
  EXPECT_NE(updated, one);
  EXPECT_EQ(updated->Secret(), "new");
  // The replacement takes over the counted state, so that a later removal lowers the total once.
  EXPECT_TRUE(updated->Counted());
  EXPECT_TRUE(f.logger->Contains("Backend one updated for https://cloud.example/one/"));
  EXPECT_TRUE(f.logger->Contains("Backend three added for https://third.example/"));
  // The total was 1 after "two" left; "one" is replaced without a change and "three" adds one,
  // giving 2.
  EXPECT_EQ(f.stats->count, 2);

  // Everything removed.
  cfg->Reload(Parse("[backend]\n"));
  EXPECT_TRUE(cfg->GetBackends().empty());
  EXPECT_EQ(f.stats->count, 0);
}

// Supplies just a client type and a public id, which is enough to exercise the limit without a
// real session.
class FakeSession : public BackendSession {
 public:
  FakeSession(std::string type, std::string id) : type_(std::move(type)), id_(std::move(id)) {}
  std::string ClientType() const override { return type_; }
  std::string PublicId() const override { return id_; }

 private:
  std::string type_, id_;
};

TEST(BackendTest, SessionLimit) {
  // Built directly, with its fields set by hand, so the limit is tested without a configuration or
  // a store.
  Backend b;
  b.id_ = "limited";
  b.sessionLimit_ = 2;
  FakeSession s1("client", "1"), s2("client", "2"), s3("client", "3"), internal("internal", "i"), virt("virtual", "v");
  EXPECT_TRUE(b.AddSession(s1).ok());
  EXPECT_TRUE(b.AddSession(s2).ok());
  auto st = b.AddSession(s3);
  ASSERT_FALSE(st.ok());
  // The refusal must carry the typed API error, because the code and message are checked as
  // separate fields.
  auto* record = AsErrorType<api::Error>(st.error());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->code, "session_limit_exceeded");
  EXPECT_EQ(record->message, "Too many sessions connected for this backend.");
  // Internal and virtual sessions are accepted even though the limit of 2 is reached, and they do
  // not add to Len().
  EXPECT_TRUE(b.AddSession(internal).ok());
  EXPECT_TRUE(b.AddSession(virt).ok());
  EXPECT_EQ(b.Len(), 2u);
  b.RemoveSession(s1);
  // Removing s1 brings the count from 2 to 1, so the session refused before now fits.
  EXPECT_TRUE(b.AddSession(s3).ok());
}

TEST(BackendTest, EtcdRecordValidation) {
  struct Case {
    std::string json, error;
  } cases[] = {
      {R"({"url":"https://a.example/"})", "secret missing"},
      {R"({"secret":"s"})", "urls missing"},
      {R"({"secret":"s","url":"https://a.example:443/x"})", ""},
      {R"({"secret":"s","urls":["https://b.example/","https://b.example:443/"],"url":"ignored"})", ""},
  };
  for (const auto& c : cases) {
    BackendInformationEtcd info;
    // Every record here is valid JSON of the right shape, so a missing field is found by
    // CheckValid and not by the decoder.
    ASSERT_TRUE(api::DecodeJson(std::string_view(c.json), info).ok());
    auto st = info.CheckValid();
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.json;
      EXPECT_EQ(info.urls.size(), 1u) << c.json;
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
}

TEST(EtcdStorageTest, FollowsPrefix) {
  auto server = etcd::testing::EtcdServer::Start();
  ASSERT_TRUE(server.ok()) << server.error().Text();
  auto& etcdServer = **server;
  // Written before the store exists, so this key arrives through the initial list; the later ones
  // arrive through the watch.
  ASSERT_TRUE(etcdServer.Put("/backends/one", R"({"url":"https://cloud.example/app","secret":"s1"})").ok());

  asio::io_context io;
  // Keeps io.run() from returning while the loop has nothing to do, for example before the client
  // is created.
  auto work = asio::make_work_guard(io);
  std::thread thread([&] { io.run(); });
  auto logger = std::make_shared<log::MemoryLogger>();
  etcd::ClientSettings settings;
  settings.endpoints = {etcdServer.Endpoint()};
  auto client = etcd::NewClient(io.get_executor(), Context::Background().WithLogger(logger), settings);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  auto stats = std::make_shared<CountingStats>();
  auto cfg = BackendConfiguration::Create(io.get_executor(), Context::Background().WithLogger(logger),
                                          Parse("[backend]\nbackendtype = etcd\nbackendprefix = /backends/\n"),
                                          *client, stats);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  // The configuration exposes only the general store interface; the etcd type is needed for access
  // to its task group.
  auto store = std::dynamic_pointer_cast<BackendStorageEtcd>((*cfg)->StoragePtr());
  ASSERT_TRUE(store);
  // The wait is a coroutine on the loop's thread. The future brings its result back to the test's
  // thread, and the timeout of 10 seconds turns a stuck start into an error text.
  auto ready = asio::co_spawn(io, [&]() -> asio::awaitable<std::string> {
    auto ctx = Context::Background().WithTimeout(io.get_executor(), 10s);
    auto st = co_await store->WaitForInitialized(ctx);
    co_return st.ok() ? "" : st.error().Text();
  }, asio::use_future);
  ASSERT_EQ(ready.get(), "");
  EXPECT_EQ(IdOf((*cfg)->GetBackend("https://cloud.example/app")), "/backends/one");
  // Stored without trailing "/": prefix match on the exact string.
  EXPECT_EQ(IdOf((*cfg)->GetBackend("https://cloud.example/application")), "/backends/one");

  auto eventually = [&](auto pred) {
    // Watch events arrive on the other thread, so the condition is polled up to 100 times, 50 ms
    // apart, for about 5 seconds. The final call reports the state after the last sleep.
    for (int i = 0; i < 100 && !pred(); ++i) std::this_thread::sleep_for(50ms);
    return pred();
  };
  // Valid JSON but without a secret, so it passes the decoder and is rejected by CheckValid. The
  // next write fails in the decoder itself.
  ASSERT_TRUE(etcdServer.Put("/backends/two", R"({"urls":["https://two.example/"]})").ok());
  EXPECT_TRUE(eventually([&] { return logger->Contains("Received invalid backend information"); }));
  ASSERT_TRUE(etcdServer.Put("/backends/two", "not json").ok());
  EXPECT_TRUE(eventually([&] { return logger->Contains("Could not decode backend information not json"); }));
  ASSERT_TRUE(etcdServer.Put("/backends/two", R"({"urls":["https://two.example/"],"secret":"s2"})").ok());
  EXPECT_TRUE(eventually([&] { return (*cfg)->GetBackend("https://two.example/") != nullptr; }));
  // The two rejected writes to /backends/two were not counted; only the accepted one was, next to
  // /backends/one.
  EXPECT_EQ(stats->count, 2);

  // Moving a backend to another host stops serving the old one.
  ASSERT_TRUE(etcdServer.Put("/backends/two", R"({"urls":["https://moved.example/"],"secret":"s2"})").ok());
  EXPECT_TRUE(eventually([&] { return (*cfg)->GetBackend("https://moved.example/") != nullptr; }));
  // Needs no polling: the update drops the old host and adds the new one under one lock, so once
  // the new host answers the old one is already gone.
  EXPECT_EQ((*cfg)->GetBackend("https://two.example/"), nullptr);
  EXPECT_EQ(stats->count, 2);

  ASSERT_TRUE(etcdServer.Delete("/backends/one").ok());
  EXPECT_TRUE(eventually([&] { return (*cfg)->GetBackend("https://cloud.example/app") == nullptr; }));
  EXPECT_TRUE(logger->Contains("Removing backend https://cloud.example/app (from /backends/one)"));
  // The deletion changes the map, writes the log line and lowers the count under the same lock.
  EXPECT_EQ(stats->count, 1);

  (*cfg)->Close();
  // The store's task ends before its loop does.
  EXPECT_TRUE(store->Tasks().WaitBlocking(10s));
  (void)(*client)->Close();
  // With the guard gone and the loop stopped, run() returns and the thread can be joined.
  work.reset();
  io.stop();
  thread.join();
}

// The store's task ends with whatever ends the store: its owner's context,
// Close, or the etcd client giving up before it connected, which is the
// store's fatal start-up failure and is handed to whoever waits for the
// initial list (the program ends on it).
TEST(EtcdStorageTest, TaskEndsWithItsOwner) {
  enum class By { kOwnerContext, kClose, kClientClosed };
  struct Case {
    std::string name;
    By by;
    bool fails;  // WaitForInitialized reports the store's failure
  } cases[] = {
      {"owner's context canceled", By::kOwnerContext, false},
      {"store closed", By::kClose, false},
      {"client closed before it connected", By::kClientClosed, true},
  };
  // The closing client ends a running attempt ("context canceled") or the
  // wait between two ("etcd client closed").
  const std::string failure = "Error waiting for etcd connection: ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread thread([&] { io.run(); });
    auto logger = std::make_shared<log::MemoryLogger>();
    // A context separate from the client's, so cancelling it ends the store while the client is
    // still open.
    auto owner = Context::Background().WithLogger(logger).WithCancel();
    etcd::ClientSettings settings;
    // Nobody listens there: the store waits for its connection until ended.
    settings.endpoints = {"http://127.0.0.1:" + std::to_string(etcd::testing::FreePort())};
    // The client belongs to someone else: only the store's owner ends here.
    auto client = etcd::NewClient(io.get_executor(), Context::Background().WithLogger(logger), settings);
    ASSERT_TRUE(client.ok()) << client.error().Text();
    auto store = BackendStorageEtcd::Create(io.get_executor(), owner,
                                            Parse("[backend]\nbackendtype = etcd\nbackendprefix = /b/\n"), *client);
    ASSERT_TRUE(store.ok()) << store.error().Text();
    // The client's listener call starts the task.
    for (int i = 0; i < 100 && (*store)->Tasks().Size() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ((*store)->Tasks().Size(), 1u);
    // Waits on a context that is not cancelled, so only the store itself can end the wait. The
    // captured shared_ptr keeps the store alive meanwhile.
    auto initialized = asio::co_spawn(io, [store = *store]() -> asio::awaitable<std::string> {
      auto st = co_await store->WaitForInitialized(Context::Background());
      co_return st.ok() ? "" : st.error().Text();
    }, asio::use_future);

    switch (c.by) {
      case By::kOwnerContext: owner.Cancel(); break;
      case By::kClose: (*store)->Close(); break;
      case By::kClientClosed: ASSERT_TRUE((*client)->Close().ok()); break;
    }
    // Checked with a time limit first, because get() alone would hang the test if the waiter were
    // not released.
    ASSERT_EQ(initialized.wait_for(10s), std::future_status::ready);
    std::string error = initialized.get();
    // rfind with position 0 tests for a prefix. A cancelled owner or a closed store is no failure,
    // so in those cases the text is empty and the comparison is false.
    EXPECT_EQ(error.rfind(failure, 0) == 0, c.fails) << error;
    // The task has ended, or ends now that the store closes.
    (*store)->Close();
    EXPECT_TRUE((*store)->Tasks().WaitBlocking(10s));
    EXPECT_EQ(logger->Contains(failure), c.fails) << logger->Text();
    EXPECT_FALSE(logger->Contains("ended with")) << logger->Text();
    (void)(*client)->Close();
    // The loop is not stopped here: run() returns once the guard is gone and no work is left, so
    // the join also depends on the store and client leaving nothing pending.
    work.reset();
    thread.join();
  }
}

TEST(StorageFactoryTest, Errors) {
  // Never run, since both errors come straight from Create before any task starts.
  asio::io_context io;
  auto logger = std::make_shared<log::MemoryLogger>();
  auto unknown = BackendConfiguration::Create(io.get_executor(), Context::Background().WithLogger(logger), Parse("[backend]\nbackendtype = foo\n"), nullptr);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Text(), "unknown backend type: foo");
  // The prefix is valid, so the missing client is the only thing left to complain about.
  auto noEtcd = BackendConfiguration::Create(io.get_executor(), Context::Background().WithLogger(logger),
                                             Parse("[backend]\nbackendtype = etcd\nbackendprefix = /b/\n"), nullptr);
  ASSERT_FALSE(noEtcd.ok());
  EXPECT_EQ(noEtcd.error().Text(), "no etcd endpoints configured");
}

}  // namespace
}  // namespace signaling::backend
