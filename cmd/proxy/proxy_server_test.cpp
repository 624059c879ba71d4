/*
 * Tests the proxy server in memory, with fake media clients instead of real streams. The fixture
 * builds servers from configuration text; the tests then change the client table directly and read
 * back load, lookups and shutdown state. No test runs the io_context, so whatever is checked must
 * happen within the call itself and not in a task left on the executor.
 */
#include "cmd/proxy/proxy_server.h"

#include <regex>
#include <set>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "log/log.h"

namespace signaling::proxy {
namespace {

namespace asio = boost::asio;

// A publisher or subscriber that reports no bandwidth of its own.
class FakeClient final : public sfu::Publisher, public sfu::Subscriber {
 public:
  FakeClient(std::string id, api::Bandwidth maxBitrate) : id_(std::move(id)), maxBitrate_(maxBitrate) {}
  asio::awaitable<void> Close(Context) override { co_return; }
  std::string Id() const override { return id_; }
  api::Bandwidth MaxBitrate() const override { return maxBitrate_; }
  // Answers inside the call with an empty map, so the callback runs before SendMessage returns.
  void SendMessage(Context, const api::MessageClientMessage&, std::shared_ptr<api::MessageClientMessageData>,
                   sfu::MessageCallback callback) override {
    callback(api::StringMap());
  }
  std::string Sid() const override { return {}; }
  std::string StreamType() const override { return "video"; }
  bool HasMedia(sfu::MediaType) const override { return true; }
  std::string PublisherId() const override { return id_; }
  void SetMedia(sfu::MediaType) override {}
  std::string Publisher() const override { return id_; }

 private:
  const std::string id_;
  const api::Bandwidth maxBitrate_;
};

class ProxyServerTest : public ::testing::Test {
 protected:
  // Reports a failed start as a test failure and returns nullptr. ASSERT macros return void and
  // cannot be used here, so a test that must stop on failure checks the pointer itself.
  std::shared_ptr<ProxyServer> NewServer(const std::string& text = "") {
    auto cfg = config::Config::Parse(text);
    EXPECT_TRUE(cfg.ok());
    auto server = ProxyServer::Create(ctx, io.get_executor(), std::make_shared<http::Router>(), "1.0.0", *cfg);
    EXPECT_TRUE(server.ok()) << (server.ok() ? "" : server.error().Text());
    return server.ok() ? *server : nullptr;
  }
  // The publisher flag decides the direction: the Load test sees publishers under incoming and
  // subscribers under outgoing.
  ProxyServer::ClientEntry Entry(std::shared_ptr<FakeClient> client, bool publisher) {
    return ProxyServer::ClientEntry{client, io.get_executor(), publisher, client->MaxBitrate()};
  }

  asio::io_context io;
  std::shared_ptr<log::MemoryLogger> logger = std::make_shared<log::MemoryLogger>();
  // Built from logger, which must therefore be declared first: members are initialised in
  // declaration order.
  Context ctx = NewLoggerContext(Context::Background(), logger);
};

// The load is the number of media clients or their bitrates in KiB/s,
// whichever is smaller.
TEST_F(ProxyServerTest, Load) {
  auto server = NewServer();
  ASSERT_TRUE(server);
  std::vector<std::shared_ptr<FakeClient>> clients;
  // Ten publishers of 1048576 bits make 10485760 bits incoming, or 1280 KiB. The count of 10 is
  // smaller and becomes the load.
  for (int i = 0; i < 10; ++i) {
    clients.push_back(std::make_shared<FakeClient>("p" + std::to_string(i), api::Bandwidth(1048576)));
    server->StoreClient("c" + std::to_string(i), Entry(clients.back(), true));
  }
  auto load = server->GetClientsLoad();
  EXPECT_EQ(load.load, 10u);
  EXPECT_EQ(load.incoming.Bits(), 10u * 1048576);
  EXPECT_EQ(load.outgoing.Bits(), 0u);

  // Few bits per client: the bitrate decides.
  auto slow = std::make_shared<FakeClient>("s", api::Bandwidth(2048));
  auto other = NewServer();
  other->StoreClient("s", Entry(slow, false));
  load = other->GetClientsLoad();
  EXPECT_EQ(load.load, 1u);
  EXPECT_EQ(load.outgoing.Bits(), 2048u);
  EXPECT_TRUE(other->DeleteClient("s", slow.get()));
  EXPECT_EQ(other->GetClientsLoad().load, 0u);
}

// The client table: entries by client id, the reverse lookup by media id,
// and removal only of the entry's own client.
TEST_F(ProxyServerTest, ClientTable) {
  auto server = NewServer();
  ASSERT_TRUE(server);
  auto a = std::make_shared<FakeClient>("7", api::Bandwidth(1));
  auto b = std::make_shared<FakeClient>("8", api::Bandwidth(1));
  server->StoreClient("client-a", Entry(a, true));
  EXPECT_TRUE(server->HasClients());
  EXPECT_EQ(server->GetClientId(*a), "client-a");
  EXPECT_EQ(server->GetClientId(*b), "");
  ASSERT_TRUE(server->GetClient("client-a"));
  EXPECT_FALSE(server->GetClient("client-b"));
  // The right client id with the wrong media client must leave the entry in place, which the
  // successful delete on the next line proves. Only one delete per entry returns true, and
  // ProxySession relies on that to lower its gauges once.
  EXPECT_FALSE(server->DeleteClient("client-a", b.get()));
  EXPECT_TRUE(server->DeleteClient("client-a", a.get()));
  EXPECT_FALSE(server->DeleteClient("client-a", a.get()));
  EXPECT_FALSE(server->HasClients());
  EXPECT_EQ(server->GetClientId(*a), "");
}

// A scheduled shutdown fires once the last media client is gone, at once
// when there is none.
TEST_F(ProxyServerTest, ScheduledShutdown) {
  auto idle = NewServer();
  idle->ScheduleShutdown();
  EXPECT_TRUE(idle->ShutdownEvent()->IsSet());

  auto busy = NewServer();
  auto a = std::make_shared<FakeClient>("1", api::Bandwidth(1));
  auto b = std::make_shared<FakeClient>("2", api::Bandwidth(1));
  busy->StoreClient("a", Entry(a, true));
  busy->StoreClient("b", Entry(b, false));
  EXPECT_FALSE(busy->ShutdownEvent()->IsSet());
  busy->ScheduleShutdown();
  EXPECT_TRUE(busy->ShutdownScheduled());
  // Two clients remain, so the shutdown is only noted. The first delete leaves one and changes
  // nothing; the second empties the table and sets the event.
  EXPECT_FALSE(busy->ShutdownEvent()->IsSet());
  busy->DeleteClient("a", a.get());
  EXPECT_FALSE(busy->ShutdownEvent()->IsSet());
  busy->DeleteClient("b", b.get());
  EXPECT_TRUE(busy->ShutdownEvent()->IsSet());
}

// Settings read at start: what fails the start, and what is logged.
TEST_F(ProxyServerTest, Settings) {
  // One start of the server. Each row sets exactly one of failure and logged: a prefix of the
  // error text, or text the log must contain.
  struct Case {
    const char* config;
    const char* failure;  // nullptr: starts
    const char* logged;
  };
  // A country is upper-cased before it is checked, so "de" is logged as DE and errors quote upper
  // case too. A missing token id only disables remote streams, while a token id without a key
  // stops the start.
  const Case cases[] = {
      {"", nullptr, "Not sending country information"},
      {"[app]\ncountry = de\n", nullptr, "Sending DE as country information"},
      {"[app]\ncountry = Unknown-Country\n", "invalid country: UNKNOWN-COUNTRY", nullptr},
      {"[app]\ncountry = no-country\n", "invalid country: NO-COUNTRY", nullptr},
      {"[app]\ntokentype = other\n", "unsupported token type configured: other", nullptr},
      {"[app]\ntrustedproxies = 300.1.2.3\n", "error parsing trusted proxies ips from \"300.1.2.3\": ", nullptr},
      {"[app]\ntrustedproxies = 192.0.2.0/24\n", nullptr, "Trusted proxies: [192.0.2.0/24]"},
      {"[stats]\nallowed_ips = 192.0.2.1\n", nullptr, "Only allowing access to the stats endpoint from 192.0.2.1"},
      {"[bandwidth]\nincoming = 10\noutgoing = -1\n", nullptr, "Target bandwidth for incoming streams: 10 Mbps"},
      {"[bandwidth]\noutgoing = -1\n", nullptr, "Target bandwidth for outgoing streams: unlimited"},
      {"[app]\ntoken_id = me\n", "no token key configured", nullptr},
      {"[app]\ntoken_id = me\ntoken_key = /nonexistent/key.pem\n",
       "could not read private key from /nonexistent/key.pem: ", nullptr},
      {"", nullptr, "No token id configured, remote streams will be disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    // All rows share the logger, so without this a line from an earlier row could satisfy a later
    // one.
    logger->Clear();
    auto cfg = config::Config::Parse(c.config);
    ASSERT_TRUE(cfg.ok());
    auto server = ProxyServer::Create(ctx, io.get_executor(), std::make_shared<http::Router>(), "1.0.0", *cfg);
    if (c.failure != nullptr) {
      ASSERT_FALSE(server.ok());
      // rfind at position 0 matches only a prefix. Some rows end at a colon and leave out the
      // detail that follows, so equality would be too strict.
      EXPECT_EQ(server.error().Text().rfind(c.failure, 0), 0u) << server.error().Text();
    } else {
      ASSERT_TRUE(server.ok()) << server.error().Text();
      EXPECT_TRUE(logger->Contains(c.logged)) << logger->Text();
    }
  }
}

TEST(ProxyUuid, Form) {
  // Version 4 layout: the third group starts with 4, and the fourth with 8, 9, a or b, which carry
  // the variant bits 10.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewUuid();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace signaling::proxy
