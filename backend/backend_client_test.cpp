/*
 * Drives a BackendClient against a local FakeBackend and checks what goes over the wire, how
 * answers and failures come back, and which metrics and log lines they leave. The fixture runs an
 * io_context on its own thread, while the test thread starts each request as a coroutine there and
 * blocks on its future. A test first calls MakeClient, usually with ConfigText, because client_ is
 * null until then. It may then install a raw handler on the fake to misbehave, calls Perform, and
 * inspects the status, the response and the requests the fake recorded. The TLS fixture reuses
 * this machinery with a generated certificate.
 */
#include "backend/backend_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "backend/checksum.h"
#include "backend/metrics.h"
#include "backend/testing/fake_backend.h"

namespace signaling::backend {
namespace {

namespace asio = boost::asio;
using testing::FakeBackend;
using namespace std::chrono_literals;

// Suspends the calling coroutine on a timer of its own executor, so a handler can delay one answer
// while that executor keeps serving other requests.
asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

class BackendClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_ = std::make_shared<log::MemoryLogger>();
    // run() does not return for lack of work here, because work_ was constructed together with the
    // fixture. The thread starts before the first assertion, so TearDown can join it even when
    // SetUp stops early.
    thread_ = std::thread([this] { io_.run(); });
    auto fake = FakeBackend::Start();
    ASSERT_TRUE(fake.ok()) << fake.error().Text();
    fake_ = std::move(*fake);
  }
  // The order matters: the client is dropped first, then the work guard, then the loop is stopped
  // and its thread joined. A std::thread that is still joinable when destroyed would terminate the
  // process.
  void TearDown() override {
    client_.reset();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // Builds the configuration text. Backend "one" is the fake with its real secret; a non-empty
  // extraBackend adds a section "two" with that URL and the same secret.
  std::string ConfigText(int perHost = 8, std::string extraBackend = {}) {
    std::string text = "[backend]\nbackends = one" + std::string(extraBackend.empty() ? "" : ", two") + "\n[one]\nurl = " +
                       fake_->Url() + "\nsecret = " + fake_->Secret() + "\n";
    if (!extraBackend.empty()) text += "[two]\nurl = " + extraBackend + "\nsecret = " + fake_->Secret() + "\n";
    (void)perHost;
    return text;
  }

  // Replaces client_, so a test can call it again to get a fresh pool and capabilities cache under
  // another configuration. It returns void because the ASSERT macros need that.
  void MakeClient(const std::string& text, int perHost = 8, TransportOptions extra = {}) {
    auto cfg = config::Config::Parse(text);
    ASSERT_TRUE(cfg.ok());
    auto c = BackendClient::Create(io_.get_executor(), Context::Background().WithLogger(logger_), *cfg, perHost, "1.2.3", nullptr, extra);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    client_ = *c;
  }

  // Starts the coroutine on io_ and blocks until it ends; get() rethrows an exception the
  // coroutine threw. Calling this on the io_ thread would deadlock, as that thread has to run the
  // coroutine.
  template <typename T>
  T Run(asio::awaitable<T> a) {
    return asio::co_spawn(io_, std::move(a), asio::use_future).get();
  }

  Context Ctx(std::chrono::milliseconds timeout = 5000ms) {
    return Context::Background().WithLogger(logger_).WithTimeout(io_.get_executor(), timeout);
  }

  // PerformJSONRequest takes request and response by reference, which works with temporaries here
  // because Run does not return before the coroutine has finished. The URL check is an EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  Status Perform(const std::string& url, const BackendClientRequest& request, BackendClientResponse& response,
                 std::chrono::milliseconds timeout = 5000ms) {
    auto parsed = ParseUrl(url);
    EXPECT_TRUE(parsed.ok());
    return Run(client_->PerformJSONRequest(Ctx(timeout), *parsed, request, response));
  }

  // The path constant has no leading slash, so base must end with one. An empty base means the
  // fake's own URL.
  std::string Endpoint(const std::string& base = {}) {
    return (base.empty() ? fake_->Url() : base) + std::string(kBackendSignalingPath);
  }

  // Reads the error counter of backend "one", the name used in ConfigText. Tests compare it before
  // and after a request, so counts left by earlier tests do not matter.
  double ErrorCount(const std::string& label) {
    return Metrics().clientRequestsErrors->WithLabelValues("one", label)->Value();
  }

  // Members are destroyed in reverse order, so declaring io_ first makes it outlive everything
  // below, and work_ can use its executor at construction.
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread thread_;
  std::shared_ptr<log::MemoryLogger> logger_;
  std::unique_ptr<FakeBackend> fake_;
  std::shared_ptr<BackendClient> client_;
};

// The signature depends on the random value, the body and the secret. Changing one of them, or
// cutting the checksum to 63 characters, must fail validation.
TEST(ChecksumTest, ValidatesOnlyTheExactSignature) {
  std::string body = "{\"type\":\"auth\"}\n";
  std::string checksum = CalculateBackendChecksum("random", body, "secret");
  EXPECT_EQ(checksum.size(), 64u);
  EXPECT_TRUE(ValidateBackendChecksumValue(checksum, "random", body, "secret"));
  EXPECT_FALSE(ValidateBackendChecksumValue(checksum, "random", body, "other"));
  EXPECT_FALSE(ValidateBackendChecksumValue(checksum, "", body, "secret"));
  EXPECT_FALSE(ValidateBackendChecksumValue(checksum.substr(0, 63), "random", body, "secret"));
  // Dropping the final newline breaks the signature. PerformJSONRequest appends that newline
  // before signing, so it belongs to the signed bytes.
  EXPECT_FALSE(ValidateBackendChecksumValue(checksum, "random", body.substr(0, body.size() - 1), "secret"));

  http::Request request;
  request.body() = body;
  AddBackendChecksum(request, body, "secret");
  EXPECT_EQ(request[kHeaderBackendSignalingRandom].size(), 64u);
  EXPECT_TRUE(ValidateBackendChecksum(request, body, "secret"));
  // Validation takes the random value from the request header, so a request without that header
  // cannot match.
  request.erase(kHeaderBackendSignalingRandom);
  EXPECT_FALSE(ValidateBackendChecksum(request, body, "secret"));
}

TEST_F(BackendClientTest, SignedAuthRequest) {
  MakeClient(ConfigText());
  client_->SetFeaturesFunc([] { return std::vector<std::string>{"mcu", "simulcast"}; });
  BackendClientResponse response;
  // RawJson is copied into the body as it stands, so "<" stays unescaped in the expected body
  // below, unlike the room id in EscapedBodyIsSigned.
  auto request = NewBackendClientAuthRequest(RawJson(R"({"userid":"a<b"})"));
  ASSERT_TRUE(Perform(Endpoint(), request, response).ok()) << logger_->Text();
  EXPECT_EQ(response.type, "auth");
  ASSERT_TRUE(response.auth);
  EXPECT_EQ(response.auth->userId, "user-a<b");

  auto requests = fake_->SignalingRequests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_TRUE(r.signatureValid);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, "{\"type\":\"auth\",\"auth\":{\"version\":\"1.0\",\"params\":{\"userid\":\"a<b\"}}}\n");
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(r.Header("accept"), "application/json");
  EXPECT_EQ(r.Header("ocs-apirequest"), "true");
  EXPECT_EQ(r.Header("user-agent"), "quillbank-parlix-signaling/1.2.3");
  // The two names returned by the features function are joined with a comma and a space.
  EXPECT_EQ(r.Header("x-parlix-signaling-features"), "mcu, simulcast");
  EXPECT_EQ(r.Header("parlix-signaling-random").size(), 64u);
}

TEST_F(BackendClientTest, EscapedBodyIsSigned) {
  MakeClient(ConfigText());
  BackendClientResponse response;
  auto request = NewBackendClientRoomRequest("room<1>&", "user", "sid");
  ASSERT_TRUE(Perform(Endpoint(), request, response).ok());
  auto requests = fake_->SignalingRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find("room\\u003c1\\u003e\\u0026"), std::string::npos) << requests[0].body;
  EXPECT_TRUE(requests[0].body.ends_with("}\n"));
  EXPECT_TRUE(requests[0].signatureValid);
  // No features function was installed, so nothing is announced.
  EXPECT_EQ(requests[0].Header("x-parlix-signaling-features"), "");
  ASSERT_TRUE(response.room);
  EXPECT_EQ(response.room->roomId, "room<1>&");
}

TEST_F(BackendClientTest, WrongSecretIsAnErrorAnswer) {
  std::string text = "[backend]\nbackends = one\n[one]\nurl = " + fake_->Url() + "\nsecret = not-the-secret\n";
  MakeClient(text);
  BackendClientResponse response;
  // The fake reports the bad signature inside a well-formed answer, so the status is a success and
  // the failure shows in response.type and response.error.
  ASSERT_TRUE(Perform(Endpoint(), NewBackendClientAuthRequest(RawJson("{}")), response).ok());
  EXPECT_EQ(response.type, "error");
  ASSERT_TRUE(response.error);
  EXPECT_EQ(response.error->code, "invalid_request");
  EXPECT_FALSE(fake_->SignalingRequests()[0].signatureValid);
}

TEST_F(BackendClientTest, UnknownBackendAndMissingUrl) {
  MakeClient(ConfigText());
  BackendClientResponse response;
  auto st = Perform("https://unknown.example/" + std::string(kBackendSignalingPath),
                    NewBackendClientAuthRequest(RawJson("{}")), response);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "no backend configured for https://unknown.example/" + std::string(kBackendSignalingPath));
  // The request is refused before anything is sent: the fake sees no capabilities lookup either.
  EXPECT_TRUE(fake_->Requests().empty());
}

// Answers of broken backends: each gives its error and metric label.
TEST_F(BackendClientTest, BadAnswers) {
  MakeClient(ConfigText());
  struct Case {
    std::string name;
    int status;
    std::string contentType;
    std::string body;
    // "*" accepts whatever text the error has, for cases where it comes from the JSON decoder; the
    // metric label is still checked.
    std::string error;  // empty: success
    std::string label;
  } cases[] = {
      {"charset", 200, "application/json; charset=utf-8",
       FakeBackend::OcsEnvelope(R"({"type":"room","room":{"version":"1.0","roomid":"r"}})"), "", ""},
      {"html", 200, "text/html", "<html>error</html>", "unsupported content-type", "invalid_content_type"},
      {"html-500", 500, "text/html; charset=utf-8", "<html>oops</html>", "unsupported content-type",
       "invalid_content_type"},
      {"not-json", 200, "application/json", "this is not json", "*", "error_decoding_ocs"},
      {"truncated", 200, "application/json", R"({"ocs":{"meta":{"status":"ok","statuscode":200},"data":{"ty)", "*",
       "error_decoding_ocs"},
      {"no-ocs", 200, "application/json", R"({"other":1})", "incomplete OCS response", "error_incomplete_ocs"},
      {"no-data", 200, "application/json", R"({"ocs":{"meta":{"status":"ok","statuscode":200,"message":""}}})",
       "incomplete OCS response", "error_incomplete_ocs"},
      {"throttled", 429, "application/json",
       FakeBackend::OcsEnvelope(R"({"type":"room","room":{"version":"1.0","roomid":"r"}})", 429),
       "throttled OCS response", "throttled"},
      {"bad-data", 200, "application/json", FakeBackend::OcsEnvelope(R"({"type":5})"), "*",
       "error_decoding_ocs_data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case is captured by value because the handler stays installed after this loop step,
    // until the next step replaces it.
    fake_->SetRawHandler([c](http::Exchange& ex) -> asio::awaitable<bool> {
      // Returning false leaves the request to the fake's normal handling, so the capabilities
      // lookup still works and just the signaling answer is broken.
      if (ex.request.target().find("/signaling/backend") == std::string_view::npos) co_return false;
      ex.Reply(static_cast<http::HttpStatus>(c.status), c.body, c.contentType);
      co_return true;
    });
    double before = c.label.empty() ? 0 : ErrorCount(c.label);
    BackendClientResponse response;
    auto st = Perform(Endpoint(), NewBackendClientRoomRequest("r", "u", "s"), response);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().Text();
      EXPECT_EQ(response.type, "room");
      continue;
    }
    // In the "html-500" case the expected error is about the content type, so that check decides
    // the outcome rather than status 500.
    ASSERT_FALSE(st.ok());
    if (c.error != "*") {
      EXPECT_EQ(st.error().Text(), c.error);
    }
    EXPECT_EQ(ErrorCount(c.label), before + 1);
  }
  // The logger collects lines over all cases, so these two checks can wait until the loop is done.
  EXPECT_TRUE(logger_->Contains("Throttled OCS response"));
  EXPECT_TRUE(logger_->Contains("Received unsupported content-type from"));
}

TEST_F(BackendClientTest, SignalingV3PathRewrite) {
  MakeClient(ConfigText());
  BackendClientResponse response;
  // This fake does not announce "signaling-v3", so the v1 path goes out unchanged.
  ASSERT_TRUE(Perform(Endpoint(), NewBackendClientAuthRequest(RawJson("{}")), response).ok());
  auto requests = fake_->SignalingRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/ocs/v2.php/apps/parlix/api/v1/signaling/backend");

  // A second backend (other URL, so other capabilities) announces v3.
  auto v3 = FakeBackend::Start();
  ASSERT_TRUE(v3.ok());
  (*v3)->SetCapabilities({"signaling-v3"});
  std::string text = "[backend]\nbackends = one\n[one]\nurl = " + (*v3)->Url() + "\nsecret = " + (*v3)->Secret() + "\n";
  MakeClient(text);
  ASSERT_TRUE(Perform(Endpoint((*v3)->Url()), NewBackendClientAuthRequest(RawJson("{}")), response).ok());
  requests = (*v3)->SignalingRequests();
  ASSERT_EQ(requests.size(), 1u);
  // The caller passed the v1 endpoint; the announced feature changes just the version segment. The
  // signature stays valid because it is computed from the random value, body and secret, not from
  // the path.
  EXPECT_EQ(requests[0].target, "/ocs/v2.php/apps/parlix/api/v3/signaling/backend");
  EXPECT_TRUE(requests[0].signatureValid);
}

// The handler answers after 3000 ms and the deadline is 300 ms. Finishing in under 2000 ms shows
// that the deadline ended the request, with ample room for a slow machine.
TEST_F(BackendClientTest, HangingBackendIsCutAtTheDeadline) {
  MakeClient(ConfigText());
  fake_->SetRawHandler([](http::Exchange& ex) -> asio::awaitable<bool> {
    if (ex.request.target().find("/signaling/backend") == std::string_view::npos) co_return false;
    co_await Sleep(3000ms);
    ex.Reply(http::HttpStatus::ok, "{}", "application/json");
    co_return true;
  });
  double before = ErrorCount("timeout");
  auto start = std::chrono::steady_clock::now();
  BackendClientResponse response;
  auto st = Perform(Endpoint(), NewBackendClientAuthRequest(RawJson("{}")), response, 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(kErrDeadlineExceeded)) << st.error().Text();
  EXPECT_LT(took, 2000ms);
  EXPECT_EQ(ErrorCount("timeout"), before + 1);
  EXPECT_TRUE(logger_->Contains("Could not send request"));
}

TEST_F(BackendClientTest, PerHostLimit) {
  // Backend "two" is the same server under another host name.
  MakeClient(ConfigText(1, fake_->Url("localhost")), 1);
  fake_->SetRawHandler([](http::Exchange& ex) -> asio::awaitable<bool> {
    std::string_view target = ex.request.target();
    // After the delay the handler returns false, so the slow request still gets a normal,
    // successful answer.
    if (ex.request.body().find("\"slow\"") != std::string::npos) co_await Sleep(600ms);
    (void)target;
    co_return false;
  });
  auto start = std::chrono::steady_clock::now();
  // Each call runs on its own thread because Perform blocks. Times are measured from the shared
  // start, not from the call itself; start is read by reference when timed is called, so the reset
  // after the warm-up takes effect.
  auto timed = [&](std::string url, std::string room) {
    return std::async(std::launch::async, [this, url, room, start] {
      BackendClientResponse response;
      auto st = Perform(url, NewBackendClientRoomRequest(room, "u", "s"), response);
      EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().Text());
      return std::chrono::steady_clock::now() - start;
    });
  };
  // Warm the capabilities cache for both hosts first so that only the
  // signaling requests compete for the single client.
  BackendClientResponse response;
  ASSERT_TRUE(Perform(Endpoint(), NewBackendClientRoomRequest("warm", "u", "s"), response).ok());
  ASSERT_TRUE(Perform(Endpoint(fake_->Url("localhost")), NewBackendClientRoomRequest("warm", "u", "s"), response).ok());
  start = std::chrono::steady_clock::now();
  auto slow = timed(Endpoint(), "slow");
  // Gives the slow request time to take the host's single client. Otherwise the fast one could get
  // it first and finish early.
  std::this_thread::sleep_for(100ms);
  auto sameHost = timed(Endpoint(), "fast");
  auto otherHost = timed(Endpoint(fake_->Url("localhost")), "other");
  auto slowTook = slow.get();
  auto sameTook = sameHost.get();
  auto otherTook = otherHost.get();
  EXPECT_GE(slowTook, 600ms);
  // With a slow finish at 610 ms, the fast request must finish at 560 ms or later; without waiting
  // it would be done shortly after 100 ms. The 50 ms allow for thread scheduling.
  EXPECT_GE(sameTook, slowTook - 50ms) << "the second request to the same host must wait";
  // The pool counts clients per host name, so this request has a client of its own and finishes
  // well before the 600 ms delay ends.
  EXPECT_LT(otherTook, 500ms) << "another host must not wait";
}

TEST_F(BackendClientTest, CrossHostRedirectIsRefused) {
  MakeClient(ConfigText());
  // Same server and port under another host name, so the host name alone makes the redirect
  // foreign.
  std::string other = fake_->Url("localhost") + "elsewhere";
  fake_->SetRawHandler([other](http::Exchange& ex) -> asio::awaitable<bool> {
    std::string_view target = ex.request.target();
    if (target.find("/signaling/backend") == std::string_view::npos) co_return false;
    ex.response.set("Location", other);
    ex.Reply(http::HttpStatus::found, "");
    co_return true;
  });
  BackendClientResponse response;
  auto st = Perform(Endpoint(), NewBackendClientAuthRequest(RawJson("{}")), response);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Text().find("not redirecting to different host"), std::string::npos) << st.error().Text();
  // The redirect must be refused before the follow-up is sent, so the signed request does not
  // reach the other host.
  for (const auto& r : fake_->Requests()) EXPECT_EQ(r.target.find("elsewhere"), std::string::npos);
}

TEST_F(BackendClientTest, RedirectsOnSameHostStopAfterTen) {
  MakeClient(ConfigText());
  fake_->SetRawHandler([](http::Exchange& ex) -> asio::awaitable<bool> {
    std::string target(ex.request.target());
    if (target.find("/signaling/backend") == std::string::npos) co_return false;
    int n = 0;
    // Each answer redirects to the next number: a target without "?n=" counts as 0 and leads to
    // n=1, then n=2, and so on, so the chain has no end of its own.
    if (auto pos = target.find("?n="); pos != std::string::npos) n = std::stoi(target.substr(pos + 3));
    ex.response.set("Location", "/ocs/v2.php/apps/parlix/api/v1/signaling/backend?n=" + std::to_string(n + 1));
    ex.Reply(http::HttpStatus::temporary_redirect, "");
    co_return true;
  });
  BackendClientResponse response;
  auto st = Perform(Endpoint(), NewBackendClientAuthRequest(RawJson("{}")), response);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Text().find("stopped after 10 redirects"), std::string::npos) << st.error().Text();
  // The first request plus ten followed redirects (n=1 to n=10) make 11. The redirect to n=11 is
  // the one refused.
  EXPECT_EQ(fake_->SignalingRequests().size(), 11u);
}

// TLS: a self-signed certificate made with the openssl command line.
class TlsBackendTest : public BackendClientTest {
 protected:
  // Repeats the base steps instead of calling them, because the certificate files must exist
  // before the fake starts. The process id in the directory name keeps parallel test processes
  // apart.
  void SetUp() override {
    logger_ = std::make_shared<log::MemoryLogger>();
    thread_ = std::thread([this] { io_.run(); });
    dir_ = std::filesystem::temp_directory_path() / ("backend-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                      "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                      (dir_ / "key.pem").string() + " -out " + (dir_ / "cert.pem").string() + " >/dev/null 2>&1";
    // Needs the openssl tool on the path. Its output is discarded, so a non-zero exit code is the
    // sole sign of a failure.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    FakeBackend::Options options;
    options.certFile = (dir_ / "cert.pem").string();
    options.keyFile = (dir_ / "key.pem").string();
    auto fake = FakeBackend::Start(options);
    ASSERT_TRUE(fake.ok()) << fake.error().Text();
    fake_ = std::move(*fake);
  }
  // The base class stops the client and its thread before the certificate files are removed.
  void TearDown() override {
    BackendClientTest::TearDown();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(TlsBackendTest, VerificationSwitch) {
  BackendClientResponse response;
  MakeClient(ConfigText());
  auto st = Perform(Endpoint(), NewBackendClientAuthRequest(RawJson("{}")), response);
  EXPECT_FALSE(st.ok()) << "self-signed certificate must not verify";

  // The appended text opens a second [backend] section. The test relies on the parser merging it
  // with the first, since "backends = one" must still apply.
  MakeClient(ConfigText() + "[backend]\nskipverify = true\n");
  EXPECT_TRUE(logger_->Contains("WARNING: Backend verification is disabled!"));
  st = Perform(Endpoint(), NewBackendClientAuthRequest(RawJson("{}")), response);
  EXPECT_TRUE(st.ok()) << st.error().Text();

  // A self-signed certificate is its own issuer, so naming it as the CA file lets verification
  // succeed without skipverify.
  TransportOptions trusted;
  trusted.caFile = (dir_ / "cert.pem").string();
  MakeClient(ConfigText(), 8, trusted);
  st = Perform(Endpoint(), NewBackendClientAuthRequest(RawJson("{}")), response);
  EXPECT_TRUE(st.ok()) << st.error().Text();
  EXPECT_TRUE(fake_->SignalingRequests().back().signatureValid);
}

TEST_F(TlsBackendTest, HttpsToHttpRedirectIsRefused) {
  MakeClient(ConfigText() + "[backend]\nskipverify = true\n");
  // Address and port match the fake and just the scheme differs. The client must treat this as a
  // different host, or the request would continue unencrypted.
  std::string target = "http://127.0.0.1:" + std::to_string(fake_->Port()) + "/" + std::string(kBackendSignalingPath);
  fake_->SetRawHandler([target](http::Exchange& ex) -> asio::awaitable<bool> {
    if (ex.request.target().find("/signaling/backend") == std::string_view::npos) co_return false;
    ex.response.set("Location", target);
    ex.Reply(http::HttpStatus::moved_permanently, "");
    co_return true;
  });
  BackendClientResponse response;
  auto st = Perform(Endpoint(), NewBackendClientAuthRequest(RawJson("{}")), response);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Text().find("not redirecting to different host"), std::string::npos) << st.error().Text();
}

}  // namespace
}  // namespace signaling::backend
