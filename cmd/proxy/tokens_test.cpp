/*
 * Runs the token check and both key sources, configuration files and etcd, against freshly
 * generated keys. Key texts from PublicPem go into a TempDir or an etcd test server, a token
 * source is built from a small configuration text, and its coroutines are driven to the end on a
 * local io_context. A MemoryLogger in the context lets the tests read back what was logged. The
 * etcd lookups share one io_context, because the client created on it has to keep working from one
 * lookup to the next.
 */
#include "cmd/proxy/tokens.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "etcd/test_server.h"
#include "log/log.h"

namespace signaling::proxy {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Any type other than "RSA" gives a P-256 key. The comparison goes through string_view because ==
// on two char pointers would compare addresses. The returned jwt::Key takes over the key and frees
// it with EVP_PKEY_free.
jwt::Key Generate(const char* type) {
  EVP_PKEY* key = std::string_view(type) == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                                                  : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  return jwt::Key(key, EVP_PKEY_free);
}

// Writes the key into a memory BIO. BIO_get_mem_data hands out a pointer into the BIO's own
// buffer, so the text is copied before BIO_free. The tests also use this text to compare two keys
// by content, since keys parsed separately are different objects.
std::string PublicPem(const jwt::Key& key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key.get());
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

// Run runs a coroutine to its end on an io_context of its own.
template <typename T>
T Run(std::function<asio::awaitable<T>()> body) {
  // io.run returns once the coroutine has ended and no work is left, so done.get does not wait for
  // a loop that nobody runs. An exception thrown in the coroutine comes out of get and fails the
  // test.
  asio::io_context io;
  auto done = asio::co_spawn(io, std::move(body), asio::use_future);
  io.run();
  return done.get();
}

// A directory of its own for each test, removed with its files at the end of the scope. mkdtemp
// replaces the XXXXXX in place, so it needs the writable buffer of a string and not a literal.
class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "proxy-tokens-XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& content) const {
    std::string file = path_ + "/" + name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file; a reader that gets the returned path finds the full content.
    std::ofstream(file) << content;
    return file;
  }

 private:
  std::string path_;
};

config::Config Config(const std::string& text) {
  auto cfg = config::Config::Parse(text);
  EXPECT_TRUE(cfg.ok());
  return std::move(*cfg);
}

// Hands the logger out as a plain pointer that owns nothing. Keep the returned context for as long
// as the pointer is read.
Context TestContext(log::MemoryLogger*& logger) {
  auto memory = std::make_shared<log::MemoryLogger>();
  logger = memory.get();
  return NewLoggerContext(Context::Background(), memory);
}

// Cuts off the fraction, so the result is less than one second behind the time point. A claim of t
// + 61 is therefore still more than 60 seconds ahead of now.
int64_t Seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The token check with keys from the configuration: what passes, and the
// reason and error of what does not.
TEST(ProxyTokens, CheckToken) {
  TempDir dir;
  const jwt::Key key = Generate("RSA");
  const jwt::Key otherKey = Generate("RSA");
  const jwt::Key ecKey = Generate("EC");
  auto cfg = Config("[tokens]\nserver1 = " + dir.Write("server1.pem", PublicPem(key)) + "\n");
  log::MemoryLogger* logger = nullptr;
  Context ctx = TestContext(logger);
  auto tokens = NewStaticTokens(ctx, cfg);
  ASSERT_TRUE(tokens.ok()) << tokens.error().Text();

  // One fixed time is used for the claims and passed to CheckToken, so the cases one second beside
  // a limit do not depend on how long generating keys and signing takes.
  const auto now = std::chrono::system_clock::now();
  const int64_t t = Seconds(now);
  auto sign = [](const char* alg, const jwt::Key& k, boost::json::object claims) {
    auto token = jwt::Sign(alg, claims, k);
    EXPECT_TRUE(token.ok());
    return *token;
  };
  // A token signed with a shared secret: header, claims and any signature.
  const std::string hs256 = jwt::Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})") + "." +
                            jwt::Base64UrlEncode(R"({"iss":"server1","iat":)" + std::to_string(t) + "}") + ".c2ln";

  struct Case {
    const char* name;
    std::string token;
    const char* reason;  // nullptr: accepted
    const char* code;
  };
  // The times sit on both sides of the limits: 59 and 61 seconds ahead around the leeway of 60,
  // and 361 seconds of age just past the maximum of 360. A token without "iat" counts as expired
  // even though its "exp" lies 100 seconds ahead.
  const Case cases[] = {
      {"RS256", sign("RS256", key, {{"iss", "server1"}, {"iat", t}}), nullptr, nullptr},
      {"RS384", sign("RS384", key, {{"iss", "server1"}, {"iat", t}}), nullptr, nullptr},
      {"RS512 with subject", sign("RS512", key, {{"iss", "server1"}, {"iat", t}, {"sub", "pub"}}), nullptr, nullptr},
      {"issued 59 s ahead", sign("RS256", key, {{"iss", "server1"}, {"iat", t + 59}}), nullptr, nullptr},
      {"issued 61 s ahead", sign("RS256", key, {{"iss", "server1"}, {"iat", t + 61}}), "not-valid-yet",
       "token_not_valid_yet"},
      {"not before 61 s ahead", sign("RS256", key, {{"iss", "server1"}, {"iat", t}, {"nbf", t + 61}}), "not-valid-yet",
       "token_not_valid_yet"},
      {"issued 361 s ago", sign("RS256", key, {{"iss", "server1"}, {"iat", t - 361}}), "expired", "token_expired"},
      {"issued 300 s ago", sign("RS256", key, {{"iss", "server1"}, {"iat", t - 300}}), nullptr, nullptr},
      {"without iat", sign("RS256", key, {{"iss", "server1"}, {"exp", t + 100}}), "expired", "token_expired"},
      {"expired", sign("RS256", key, {{"iss", "server1"}, {"iat", t}, {"exp", t - 61}}), "expired", "token_expired"},
      {"unknown issuer", sign("RS256", key, {{"iss", "server2"}, {"iat", t}}), "unsupported-issuer", "auth_failed"},
      {"other key", sign("RS256", otherKey, {{"iss", "server1"}, {"iat", t}}), "auth-failed", "auth_failed"},
      {"ES256", sign("ES256", ecKey, {{"iss", "server1"}, {"iat", t}}), "auth-failed", "auth_failed"},
      {"HS256", hs256, "auth-failed", "auth_failed"},
      {"issuer of the wrong type", sign("RS256", key, {{"iss", 1}, {"iat", t}}), "unsupported-claims", "auth_failed"},
      {"malformed", "not.a.token", "auth-failed", "auth_failed"},
      {"empty", "", "auth-failed", "auth_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = Run<std::variant<TokenClaims, TokenFailure>>(
        [&]() -> asio::awaitable<std::variant<TokenClaims, TokenFailure>> {
          co_return co_await CheckToken(ctx, **tokens, c.token, now);
        });
    if (c.reason == nullptr) {
      // The streamed text is evaluated when the assertion fails, so std::get for the failure does
      // not throw on an accepted token.
      ASSERT_TRUE(std::holds_alternative<TokenClaims>(result)) << std::get<TokenFailure>(result).reason;
      EXPECT_EQ(std::get<TokenClaims>(result).issuer, "server1");
    } else {
      ASSERT_TRUE(std::holds_alternative<TokenFailure>(result));
      EXPECT_EQ(std::get<TokenFailure>(result).reason, c.reason);
      EXPECT_EQ(std::get<TokenFailure>(result).error.code, c.code);
    }
  }
  // The logger collects the lines of all cases; this one comes from the unknown issuer, whose
  // client is answered with a plain auth_failed.
  EXPECT_NE(logger->Text().find("Issuer server2 is not supported"), std::string::npos);
}

// Loading keys from the configuration: strict at start, lenient on reload.
TEST(ProxyTokens, StaticKeys) {
  TempDir dir;
  const std::string good = dir.Write("good.pem", PublicPem(Generate("RSA")));
  const std::string bad = dir.Write("bad.pem", "no key here");
  // Adding a suffix to a file that was written gives a path in the same directory that does not
  // exist.
  const std::string missing = dir.Write("x", "") + ".missing";
  struct Case {
    std::string entry;
    const char* failure;
  };
  const Case cases[] = {
      {"a = " + good, nullptr},
      {"a = ", "no filename given for token a"},
      {"a = " + missing, "could not read public key from "},
      {"a = " + bad, "could not parse public key from "},
  };
  log::MemoryLogger* logger = nullptr;
  Context ctx = TestContext(logger);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto tokens = NewStaticTokens(ctx, Config("[tokens]\n" + c.entry + "\n"));
    if (c.failure == nullptr) {
      EXPECT_TRUE(tokens.ok());
    } else {
      ASSERT_FALSE(tokens.ok());
      // rfind with position 0 can match at the start alone, so this tests for a prefix. The rest
      // of the text holds the path, which changes with each run.
      EXPECT_EQ(tokens.error().Text().rfind(c.failure, 0), 0u) << tokens.error().Text();
    }
  }
  // Without [tokens]: no keys.
  EXPECT_TRUE(NewStaticTokens(ctx, Config("[app]\n")).ok());

  // Written as b before a, while the log line is expected in sorted order.
  auto tokens = NewStaticTokens(ctx, Config("[tokens]\nb = " + good + "\na = " + good + "\n"));
  ASSERT_TRUE(tokens.ok());
  EXPECT_NE(logger->Text().find("Enabled token keys: [a b]"), std::string::npos) << logger->Text();
  auto has = [&](const char* id) {
    return Run<bool>([&]() -> asio::awaitable<bool> {
      auto token = co_await (*tokens)->Get(id);
      co_return token.ok() && token->has_value();
    });
  };
  // A reload drops the entries it cannot read and keeps going.
  (*tokens)->Reload(Config("[tokens]\na = " + good + "\nb = " + bad + "\nc = \n"));
  EXPECT_TRUE(has("a"));
  // b had a good key before the reload. Its file no longer parses, so the id is dropped and its
  // former key is not kept.
  EXPECT_FALSE(has("b"));
  EXPECT_FALSE(has("c"));
  EXPECT_NE(logger->Text().find("Could not parse public key from " + bad + ", ignoring: "), std::string::npos);
  EXPECT_NE(logger->Text().find("No filename given for token c, ignoring"), std::string::npos);
  (*tokens)->Close();
  EXPECT_FALSE(has("a"));
}

// Keys from etcd: the formats are tried in order, a changed value is
// parsed again.
TEST(ProxyTokens, EtcdKeys) {
  if (!fs::exists("/usr/bin/etcd")) GTEST_SKIP() << "etcd is not installed";
  auto etcd = etcd::testing::EtcdServer::Start();
  ASSERT_TRUE(etcd.ok()) << etcd.error().Text();
  const jwt::Key first = Generate("RSA");
  const jwt::Key second = Generate("RSA");
  // etcdctl takes a value that starts with "-" for a flag: the stored PEM
  // texts start with a blank line.
  auto pem = [](const jwt::Key& key) { return "\n" + PublicPem(key); };
  // Stored under the second format, so the first lookup has to get past /keys/one/server1, which
  // has no value yet.
  ASSERT_TRUE((*etcd)->Put("/keys/two/server1", pem(first)).ok());

  asio::io_context io;
  log::MemoryLogger* logger = nullptr;
  Context ctx = TestContext(logger);
  auto cfg = Config("[etcd]\nendpoints = " + (*etcd)->Endpoint() + "\n[tokens]\nkeyformat = /keys/one/%s, /keys/two/%s\n");
  auto tokens = NewEtcdTokens(ctx, io.get_executor(), cfg);
  ASSERT_TRUE(tokens.ok()) << tokens.error().Text();
  // Drives one lookup on the shared io_context. restart is needed because an earlier run may have
  // left io stopped, and run_until limits the lookup to 10 seconds. The future is tested before
  // get, which would otherwise block with nobody running io. A failure, a timeout and an unknown
  // id all come back as nullopt.
  auto get = [&](const char* id) -> std::optional<ProxyToken> {
    auto done = asio::co_spawn(io, [&]() -> asio::awaitable<std::optional<ProxyToken>> {
      auto token = co_await (*tokens)->Get(id);
      co_return token.ok() ? *token : std::nullopt;
    }, asio::use_future);
    io.restart();
    io.run_until(std::chrono::steady_clock::now() + 10s);
    return done.wait_for(0s) == std::future_status::ready ? done.get() : std::nullopt;
  };
  auto one = get("server1");
  ASSERT_TRUE(one);
  EXPECT_EQ(PublicPem(one->key), PublicPem(first));
  // Unchanged: the same parsed key from the cache.
  auto again = get("server1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->key.get(), one->key.get());
  // Changed: parsed again.
  ASSERT_TRUE((*etcd)->Put("/keys/two/server1", pem(second)).ok());
  auto changed = get("server1");
  ASSERT_TRUE(changed);
  EXPECT_EQ(PublicPem(changed->key), PublicPem(second));
  // The first format wins once it has a value.
  ASSERT_TRUE((*etcd)->Put("/keys/one/server1", pem(first)).ok());
  auto preferred = get("server1");
  ASSERT_TRUE(preferred);
  EXPECT_EQ(PublicPem(preferred->key), PublicPem(first));
  EXPECT_FALSE(get("unknown"));
  (*tokens)->Close();
}

// Needs no etcd program: without an [etcd] section the creation itself fails, before any lookup.
TEST(ProxyTokens, EtcdWithoutEndpoints) {
  asio::io_context io;
  log::MemoryLogger* logger = nullptr;
  auto tokens = NewEtcdTokens(TestContext(logger), io.get_executor(), Config("[tokens]\nkeyformat = /%s\n"));
  ASSERT_FALSE(tokens.ok());
  EXPECT_EQ(tokens.error().Text(), "no etcd endpoints configured");
}

}  // namespace
}  // namespace signaling::proxy
