/*
 * Runs gRPC servers and clients over loopback TLS and checks which certificate setups let a
 * GetServerId call through, that replaced certificate and CA files take effect, and that unusable
 * settings are refused with an exact text. The certificates are made once for the suite, while
 * each test has its own loop, hub and logger. StartServer and NewClient record what they create,
 * and TearDown closes it while the loop still runs. Ask is the probe: it makes one call on the
 * loop and returns its Result to the test thread.
 */
#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "grpc/client.h"
#include "grpc/credentials.h"
#include "grpc/server.h"
#include "grpc/testing/fake_hub.h"
#include "security/testing/test_certs.h"

// gRPC resolves "localhost" through c-ares, which keeps a few bytes of
// its own until the process ends; that is no leak of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcares.so\n"; }

namespace signaling::grpc {
namespace {

namespace asio = boost::asio;
using security::testing::CertFiles;
using security::testing::TempDir;
using testing::FakeHub;
using testing::Loop;
using namespace std::chrono_literals;

// Two CAs, a server certificate of each and a client certificate of the
// first, made once for all tests.
class TlsTest : public ::testing::Test {
 protected:
  // The results are copied to the heap because the locals end with this function, while the tests
  // need the paths until TearDownTestSuite.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    auto ca1 = security::testing::MakeCA(dir_->Path(), "ca1");
    auto ca2 = security::testing::MakeCA(dir_->Path(), "ca2");
    ASSERT_TRUE(ca1.ok() && ca2.ok());
    auto server1 = security::testing::MakeCert(dir_->Path(), "server1", *ca1);
    auto server2 = security::testing::MakeCert(dir_->Path(), "server2", *ca2);
    auto client1 = security::testing::MakeCert(dir_->Path(), "client1", *ca1);
    ASSERT_TRUE(server1.ok() && server2.ok() && client1.ok());
    ca1_ = new CertFiles(*ca1);
    ca2_ = new CertFiles(*ca2);
    server1_ = new CertFiles(*server1);
    server2_ = new CertFiles(*server2);
    client1_ = new CertFiles(*client1);
  }
  // Deleting a null pointer does nothing, so this also works when an assertion ended the setup
  // early.
  static void TearDownTestSuite() {
    for (auto* files : {ca1_, ca2_, server1_, server2_, client1_}) delete files;
    delete dir_;
  }

  Context Ctx() { return Context::Background().WithLogger(logger_); }

  // A server whose settings are the lines given.
  std::shared_ptr<Server> StartServer(const std::string& settings) {
    // Port 0 lets the system pick a free port, which NewClient reads back through Port(). The
    // given lines follow the header directly and so belong to the [grpc] section.
    auto config = config::Config::Parse("[grpc]\nlisten = 127.0.0.1:0\n" + settings);
    EXPECT_TRUE(config.ok());
    auto server = Server::Create(loop_.Executor(), Ctx(), *config, "1.0");
    EXPECT_TRUE(server.ok()) << server.error().Text();
    // EXPECT_TRUE does not stop the function, so a failed Create yields null here and the tests
    // assert on the pointer.
    if (!server) return nullptr;
    (*server)->SetServerId("tls-server");
    (*server)->SetHub(hub_, loop_.Executor());
    servers_.push_back(*server);
    return *server;
  }

  std::shared_ptr<Client> NewClient(const std::shared_ptr<Server>& server, const TlsFiles& files,
                                    const std::string& host = "127.0.0.1") {
    auto credentials = ClientCredentials::Create(loop_.Executor(), logger_, files);
    EXPECT_TRUE(credentials.ok()) << credentials.error().Text();
    auto client = Client::Create(Ctx(), host + ":" + std::to_string(server->Port()), std::nullopt, *credentials);
    EXPECT_TRUE(client.ok());
    clients_.push_back(*client);
    return *client;
  }

  // GetServerId within a time limit.
  Result<ServerIdReply> Ask(const std::shared_ptr<Client>& client, std::chrono::milliseconds timeout = 2s) {
    // Run blocks the test thread until the coroutine ends, so the deadline is what bounds a call
    // that cannot connect. The client and the context are parameters of the lambda, not captures,
    // so the coroutine frame owns them.
    auto ctx = Ctx();
    auto executor = loop_.Executor();
    return loop_.Run([](std::shared_ptr<Client> client, Context ctx) -> asio::awaitable<Result<ServerIdReply>> {
      co_return co_await client->GetServerId(ctx);
    }(client, ctx.WithTimeout(executor, timeout)));
  }

  // The predicate is tried at least once, and the limit is checked only between tries. With a
  // predicate that takes 500 ms and the pause of 50 ms, 10 s allow about 18 tries.
  static bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  static std::string Read(const std::string& path) { return *security::testing::ReadFile(path); }

  // Clients go first, so that no server is closed under a client that is still open. A server's
  // Close is a coroutine and needs the running loop.
  void TearDown() override {
    for (auto& client : clients_) client->Close();
    for (auto& server : servers_) loop_.Run(server->Close());
  }

  static inline TempDir* dir_ = nullptr;
  static inline CertFiles* ca1_ = nullptr;
  static inline CertFiles* ca2_ = nullptr;
  static inline CertFiles* server1_ = nullptr;
  static inline CertFiles* server2_ = nullptr;
  static inline CertFiles* client1_ = nullptr;

  // Declared first and so destroyed last: the clients, servers and hub are released before the
  // loop waits for its remaining work to run out.
  Loop loop_;
  std::shared_ptr<log::MemoryLogger> logger_ = std::make_shared<log::MemoryLogger>();
  std::shared_ptr<FakeHub> hub_ = std::make_shared<FakeHub>(loop_.Executor());
  std::vector<std::shared_ptr<Server>> servers_;
  std::vector<std::shared_ptr<Client>> clients_;
};

TEST_F(TlsTest, ServerAndMutualAuthentication) {
  auto tls = StartServer("servercertificate = " + server1_->cert + "\nserverkey = " + server1_->key + "\n");
  auto mutual = StartServer("servercertificate = " + server1_->cert + "\nserverkey = " + server1_->key +
                            "\nclientca = " + ca1_->cert + "\n");
  ASSERT_TRUE(tls && mutual);
  EXPECT_TRUE(tls->Secure());

  // The fields are certificate, key and CA, in this order. An empty first pair means that the
  // client presents no certificate.
  const TlsFiles trustsCa1{"", "", ca1_->cert};
  const TlsFiles trustsCa2{"", "", ca2_->cert};
  const TlsFiles withCertificate{client1_->cert, client1_->key, ca1_->cert};
  struct Case {
    const char* name;
    std::shared_ptr<Server> server;
    TlsFiles files;
    std::string host;
    bool works;
  };
  const Case cases[] = {
      {"server verified by its CA", tls, trustsCa1, "127.0.0.1", true},
      {"server verified by name", tls, trustsCa1, "localhost", true},
      {"server of another CA", tls, trustsCa2, "127.0.0.1", false},
      {"plain client to a TLS server", tls, {}, "127.0.0.1", false},
      {"client certificate where none is asked for", tls, withCertificate, "127.0.0.1", true},
      {"mutual TLS without a client certificate", mutual, trustsCa1, "127.0.0.1", false},
      {"mutual TLS", mutual, withCertificate, "127.0.0.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NewClient(c.server, c.files, c.host);
    // Calls that should work get 5 s, so that a slow machine does not fail them; those that should
    // fail are cut off after 1 s.
    auto reply = Ask(client, c.works ? 5s : 1s);
    // The message picks the side that exists, because error() on a successful Result would throw,
    // as would the value of a failed one.
    EXPECT_EQ(reply.ok(), c.works) << (reply.ok() ? reply->serverId : reply.error().Text());
    if (reply) EXPECT_EQ(reply->serverId, "tls-server");
  }
}

TEST_F(TlsTest, RotatedServerCertificateIsUsedForTheNextConnection) {
  // The files are replaced below, so the test works on copies and leaves the suite's shared
  // certificates alone.
  TempDir dir;
  ASSERT_TRUE(security::testing::WriteFile(dir.File("server.crt"), Read(server1_->cert)).ok());
  ASSERT_TRUE(security::testing::WriteFile(dir.File("server.key"), Read(server1_->key)).ok());
  auto server = StartServer("servercertificate = " + dir.File("server.crt") + "\nserverkey = " + dir.File("server.key") + "\n");
  ASSERT_TRUE(server);
  EXPECT_TRUE(Ask(NewClient(server, {"", "", ca1_->cert})).ok());
  // The counter-check: the second CA is refused before the swap, so its later success must come
  // from the new files.
  EXPECT_FALSE(Ask(NewClient(server, {"", "", ca2_->cert}), 500ms).ok());

  // The renewed pair, as a deployment tool writes it: both files replaced.
  ASSERT_TRUE(security::testing::ReplaceFile(dir.File("server.key"), Read(server2_->key)).ok());
  // Between the two replacements the key of server2 lies beside the certificate of server1. The
  // server may look at the files in that state, so the test polls below instead of expecting the
  // first call to work.
  ASSERT_TRUE(security::testing::ReplaceFile(dir.File("server.crt"), Read(server2_->cert)).ok());
  // Each try makes a new client, because the new certificate can only show in a new handshake.
  EXPECT_TRUE(Eventually([&] { return Ask(NewClient(server, {"", "", ca2_->cert}), 500ms).ok(); }));
  EXPECT_FALSE(Ask(NewClient(server, {"", "", ca1_->cert}), 500ms).ok());
}

TEST_F(TlsTest, RenewedCaIsUsedWhenTheClientConnectsAgain) {
  TempDir dir;
  // Starts with the CA that did not sign server1, so the first call has to fail.
  ASSERT_TRUE(security::testing::WriteFile(dir.File("ca.crt"), Read(ca2_->cert)).ok());
  auto server = StartServer("servercertificate = " + server1_->cert + "\nserverkey = " + server1_->key + "\n");
  ASSERT_TRUE(server);
  auto client = NewClient(server, {"", "", dir.File("ca.crt")});
  EXPECT_FALSE(Ask(client, 500ms).ok());
  ASSERT_TRUE(security::testing::ReplaceFile(dir.File("ca.crt"), Read(ca1_->cert)).ok());
  // The same client: its connection failed, so the next one uses the new CA.
  EXPECT_TRUE(Eventually([&] { return Ask(client, 500ms).ok(); }));
}

TEST_F(TlsTest, ServerCredentialErrors) {
  struct Case {
    std::string settings;
    std::string error;
  };
  // The first case pairs the certificate of one server with the key of another. The second names a
  // key file as CA: it can be read but holds no certificate.
  const Case cases[] = {
      {"servercertificate = " + server1_->cert + "\nserverkey = " + server2_->key + "\n",
       "invalid GRPC server certificate / key in " + server1_->cert + " / " + server2_->key +
           ": could not load certificate / key: tls: private key does not match public key"},
      {"clientca = " + server1_->key + "\n", "invalid CA in " + server1_->key + ": no certificates found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    auto config = config::Config::Parse("[grpc]\nlisten = 127.0.0.1:0\n" + c.settings);
    ASSERT_TRUE(config.ok());
    // Called directly, since StartServer would report the expected failure as a test failure.
    auto server = Server::Create(loop_.Executor(), Ctx(), *config, "1.0");
    ASSERT_FALSE(server.ok());
    EXPECT_EQ(server.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace signaling::grpc
