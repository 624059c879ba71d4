/*
 * Runs the certificate and CA pool reloaders against real PEM files in a temporary directory and
 * checks which file changes they accept. One test feeds unusable files to Create and compares the
 * error text. The other two change the watched files under a running reloader, first with content
 * that must be refused and then with content that must be taken over. The two CAs and two leaf
 * certificates are made once and shared by the tests, which copy them into directories of their
 * own before changing anything.
 */
#include "security/certificate_reloader.h"

#include <gtest/gtest.h>

#include "async/testing/run_loop.h"
#include "security/testing/test_certs.h"

namespace signaling::security {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using async::testing::RunLoop;
using async::testing::Sleep;
using async::testing::WaitUntil;
using testing::TempDir;

// Two CAs and a certificate of each, made once for all tests.
class CertificateReloaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // Within this namespace testing means signaling::security::testing, the openssl helpers;
    // gtest's own namespace needs the leading :: as in the base class.
    auto ca1 = testing::MakeCA(dir_->Path(), "ca1");
    auto ca2 = testing::MakeCA(dir_->Path(), "ca2");
    ASSERT_TRUE(ca1.ok() && ca2.ok());
    auto leaf1 = testing::MakeCert(dir_->Path(), "leaf1", *ca1);
    auto leaf2 = testing::MakeCert(dir_->Path(), "leaf2", *ca2);
    ASSERT_TRUE(leaf1.ok() && leaf2.ok());
    ca1_ = new CertFiles(*ca1);
    ca2_ = new CertFiles(*ca2);
    leaf1_ = new CertFiles(*leaf1);
    leaf2_ = new CertFiles(*leaf2);
  }
  static void TearDownTestSuite() {
    delete ca1_;
    delete ca2_;
    delete leaf1_;
    delete leaf2_;
    delete dir_;
  }
  // Holds paths, not PEM text. Inside the fixture this name hides testing::CertFiles, and the
  // converting constructor copies the helper's result into it.
  struct CertFiles {
    std::string cert, key;
    CertFiles(const testing::CertFiles& f) : cert(f.cert), key(f.key) {}  // NOLINT
  };
  static std::string Read(const std::string& path) { return *testing::ReadFile(path); }
  // Copies a certificate and key to cert.pem / key.pem of dir.
  static void Install(const TempDir& dir, const CertFiles& files) {
    ASSERT_TRUE(testing::ReplaceFile(dir.File("cert.pem"), Read(files.cert)).ok());
    ASSERT_TRUE(testing::ReplaceFile(dir.File("key.pem"), Read(files.key)).ok());
  }

  // Set by SetUpTestSuite before the first test and freed after the last. They start as null, so
  // the deletes in TearDownTestSuite do nothing for a pointer that set-up did not reach.
  static inline TempDir* dir_ = nullptr;
  static inline CertFiles* ca1_ = nullptr;
  static inline CertFiles* ca2_ = nullptr;
  static inline CertFiles* leaf1_ = nullptr;
  static inline CertFiles* leaf2_ = nullptr;
};

TEST_F(CertificateReloaderTest, CreateRefusesUnusableFiles) {
  struct Case {
    const char* name;
    std::string cert, key;
    // The start of the expected message; what follows it is not compared, such as the path after
    // "open ".
    const char* error;
  };
  const Case cases[] = {
      {"missing certificate", dir_->File("missing.crt"), leaf1_->key, "could not load certificate / key: open "},
      {"key of another certificate", leaf1_->cert, leaf2_->key,
       "could not load certificate / key: tls: private key does not match public key"},
      {"key file is a certificate", leaf1_->cert, leaf1_->cert,
       "could not load certificate / key: tls: failed to find any PEM data in key input"},
      {"certificate file is a key", leaf1_->key, leaf1_->key,
       "could not load certificate / key: tls: failed to find any PEM data in certificate input"},
  };
  RunLoop([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // The loop body uses EXPECT and explicit exits because the ASSERT macros contain a plain
      // return, which a coroutine does not allow.
      auto reloader = CertificateReloader::Create(executor, log::StdLoggerPtr(), c.cert, c.key);
      EXPECT_FALSE(reloader.ok());
      if (reloader) continue;
      // rfind with position 0 can match only at index 0, so a result of 0 means the message starts
      // with the expected text.
      EXPECT_EQ(reloader.error().Text().rfind(c.error, 0), 0u) << reloader.error().Text();
    }
    // A key file is readable PEM but holds no certificate, so the pool must be refused too. Here
    // the full message is compared.
    auto pool = CertPoolReloader::Create(executor, log::StdLoggerPtr(), leaf1_->key);
    EXPECT_FALSE(pool.ok());
    if (pool) co_return;
    EXPECT_EQ(pool.error().Text(), "invalid CA in " + leaf1_->key + ": no certificates found");
  });
}

TEST_F(CertificateReloaderTest, RenewedPairIsInstalledAndBrokenOneIgnored) {
  TempDir dir;
  Install(dir, *leaf1_);
  auto logger = std::make_shared<log::MemoryLogger>();
  RunLoop([&]() -> asio::awaitable<void> {
    auto created = CertificateReloader::Create(co_await asio::this_coro::executor, logger, dir.File("cert.pem"),
                                               dir.File("key.pem"));
    EXPECT_TRUE(created.ok()) << created.error().Text();
    if (!created) co_return;
    auto reloader = *created;
    // Copied as a string, so it still holds the old chain after the reloader has moved on to the
    // new pair.
    const std::string first = reloader->GetCertificate()->certificateChain;
    EXPECT_EQ(reloader->GetReloadCounter(), 0u);

    // A key that does not belong to the certificate keeps the current pair.
    EXPECT_TRUE(testing::ReplaceFile(dir.File("key.pem"), Read(leaf2_->key)).ok());
    // A refused pair leaves the counter at 0, so the log line is what shows that the change was
    // noticed. Checking the counter without this wait could pass before the reload was even tried.
    EXPECT_TRUE(co_await WaitUntil([&] { return logger->Contains("could not load certificate / key: tls: private key does not match public key"); }));
    EXPECT_EQ(reloader->GetReloadCounter(), 0u);
    EXPECT_EQ(reloader->GetCertificate()->certificateChain, first);

    // The matching certificate completes the renewal.
    EXPECT_TRUE(testing::ReplaceFile(dir.File("cert.pem"), Read(leaf2_->cert)).ok());
    // The counter reaches 1, not 2, although two files were replaced: the attempt with the
    // mismatched key was not counted.
    EXPECT_TRUE(co_await WaitUntil([&] { return reloader->GetReloadCounter() == 1; }));
    EXPECT_NE(reloader->GetCertificate()->certificateChain, first);
    EXPECT_EQ(reloader->GetClientCertificate()->privateKey, Read(leaf2_->key));
    EXPECT_TRUE(logger->Contains("reloading certificate from " + dir.File("cert.pem") + " with " + dir.File("key.pem")));
    reloader->Close();
  });
}

TEST_F(CertificateReloaderTest, PoolFollowsItsFile) {
  TempDir dir;
  // The pool file is rewritten in place throughout this test, while the pair test replaces its
  // files by rename, so both ways of updating a file are covered.
  ASSERT_TRUE(testing::WriteFile(dir.File("ca.pem"), Read(ca1_->cert)).ok());
  auto logger = std::make_shared<log::MemoryLogger>();
  RunLoop([&]() -> asio::awaitable<void> {
    auto created = CertPoolReloader::Create(co_await asio::this_coro::executor, logger, dir.File("ca.pem"));
    EXPECT_TRUE(created.ok()) << created.error().Text();
    if (!created) co_return;
    auto reloader = *created;
    EXPECT_EQ(reloader->GetCertPool()->count, 1u);

    // Half written: no certificate in it yet.
    EXPECT_TRUE(testing::WriteFile(dir.File("ca.pem"), "-----BEGIN CERTIFICATE-----\nMIIB").ok());
    EXPECT_TRUE(co_await WaitUntil([&] { return logger->Contains("could not load certificate pool: no certificates found"); }));
    EXPECT_EQ(reloader->GetCertPool()->count, 1u);
    EXPECT_EQ(reloader->GetReloadCounter(), 0u);

    // Both CAs.
    EXPECT_TRUE(testing::WriteFile(dir.File("ca.pem"), Read(ca1_->cert) + Read(ca2_->cert)).ok());
    // The half-written file did not count, so the first accepted content brings the counter from 0
    // to 1 and the pool from one certificate to two.
    EXPECT_TRUE(co_await WaitUntil([&] { return reloader->GetReloadCounter() == 1; }));
    EXPECT_EQ(reloader->GetCertPool()->count, 2u);
    EXPECT_TRUE(logger->Contains("reloading certificate pool from " + dir.File("ca.pem")));
    reloader->Close();
  });
}

}  // namespace
}  // namespace signaling::security
