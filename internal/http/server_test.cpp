/*
 * Runs a real HttpServer and Listener on one background thread and talks to them with blocking
 * client sockets from the test thread. SetUp builds the routes, options and server; Listen opens a
 * listener and spawns its accept loop; RoundTrip sends a request and reads until the server
 * closes. The tests cover routing, body limits, timeouts, Unix sockets and the order in which
 * listener, server and connections may end.
 */
#include "internal/http/server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_future.hpp>

namespace signaling::http {
namespace {

namespace asio = boost::asio;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_ = std::make_shared<Router>();
    router_->Handle("/hello/{name}", [](Exchange& ex) -> asio::awaitable<void> {
      ex.Reply(HttpStatus::ok, "hello " + std::string(ex.Var("name")));
      co_return;
    }, {Verb::get});
    router_->Handle("/small", [](Exchange& ex) -> asio::awaitable<void> {
      ex.Reply(HttpStatus::ok, "got " + ex.request.body());
      co_return;
    }, {Verb::post}, 8);
    // The 16-byte server limit sits above the 8 bytes of /small, so the tests can tell the two
    // apart; the one-second read timeout keeps the idle test short.
    ServerOptions options;
    options.readTimeout = std::chrono::seconds(1);
    options.bodyLimit = 16;
    server_ = std::make_shared<HttpServer>(router_, options, log::StdLoggerPtr());
    thread_ = std::thread([this] { io_.run(); });
  }
  // io_.stop makes run return even with connections still open. The join must come before the
  // members are destroyed: the thread uses io_, and destroying a joinable std::thread ends the
  // program.
  void TearDown() override {
    work_.reset();
    for (auto& l : listeners_) (void)l->Close();
    io_.stop();
    thread_.join();
  }

  std::shared_ptr<Listener> Listen(const std::string& address) {
    auto l = Listener::Create(io_, address);
    EXPECT_TRUE(l.ok()) << (l.ok() ? "" : l.error().Text());
    auto listener = *l;
    listeners_.push_back(listener);
    asio::co_spawn(io_, listener->Serve(server_), [](std::exception_ptr, Status) {});
    return listener;
  }

  // Reads to the end of the connection, so the request needs "Connection: close" or an answer
  // after which the server closes, such as 413; otherwise the read timeout ends the wait.
  template <typename Socket>
  static std::string RoundTrip(Socket& socket, const std::string& request) {
    asio::write(socket, asio::buffer(request));
    std::string out;
    boost::system::error_code ec;
    char buf[1024];
    for (;;) {
      size_t n = socket.read_some(asio::buffer(buf), ec);
      if (ec) break;
      out.append(buf, n);
    }
    return out;
  }

  asio::io_context io_;
  // Keeps io_.run from returning before a first listener gives it work.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::shared_ptr<Router> router_;
  std::shared_ptr<HttpServer> server_;
  std::vector<std::shared_ptr<Listener>> listeners_;
  std::thread thread_;
};

TEST_F(ServerTest, ConnectionOutlivesItsListenerAndServer) {
  // Port 0 lets the system pick a free port, which Port() then reports.
  auto listener = Listen("127.0.0.1:0");
  asio::ip::tcp::socket socket(io_);
  socket.connect({asio::ip::make_address("127.0.0.1"), listener->Port()});
  // A first request proves the connection was accepted and is being served.
  const std::string request = "GET /hello/a HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  char buf[256];
  // A single read, because this connection stays open and reading to its end would wait for the
  // timeout.
  size_t n = socket.read_some(asio::buffer(buf));
  EXPECT_NE(std::string(buf, n).find("hello a"), std::string::npos);
  // The program stops listening and lets go of the server while the
  // connection is still open: it goes on with what it has.
  (void)listener->Close();
  listeners_.clear();
  server_.reset();
  // Gives the loop thread time to run the close that Listener::Close only posted.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string out = RoundTrip(socket, "GET /hello/b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out.find("hello b"), std::string::npos) << out;
}

// Every connection is served by a task of the server's group: stopping the
// server ends the connections it serves, even idle ones whose read timeout
// is far away.
TEST_F(ServerTest, StopEndsTheConnectionsItServes) {
  // With an hour to wait, only Stop can end the connection within the five seconds below.
  ServerOptions options;
  options.readTimeout = std::chrono::hours(1);
  // Must come before Listen, which passes server_ to the accept loop.
  server_ = std::make_shared<HttpServer>(router_, options, log::StdLoggerPtr());
  auto listener = Listen("127.0.0.1:0");
  asio::ip::tcp::socket socket(io_);
  socket.connect({asio::ip::make_address("127.0.0.1"), listener->Port()});
  const std::string request = "GET /hello/a HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  char buf[256];
  size_t n = socket.read_some(asio::buffer(buf));
  EXPECT_NE(std::string(buf, n).find("hello a"), std::string::npos);
  EXPECT_EQ(server_->Connections().Size(), 1u);  // kept alive, waiting for the next request

  server_->Stop();
  ASSERT_TRUE(server_->Connections().WaitBlocking(std::chrono::seconds(5)));
  boost::system::error_code ec;
  socket.read_some(asio::buffer(buf), ec);
  EXPECT_TRUE(ec) << "the connection is still open";
}

TEST_F(ServerTest, TcpRoutesAnd404) {
  auto listener = Listen("127.0.0.1:0");
  // An empty expectBody checks the status alone, as find("") always succeeds. Content-Length 100
  // exceeds the server's 16 and gets 413 before routing, while length 0 passes and gets 405. On
  // /small, 12 is refused both as a declared length and as a chunk of hex size c; 8 equals the
  // limit and passes.
  struct Case {
    std::string request;
    std::string expectStatus;
    std::string expectBody;
  } cases[] = {
      {"GET /hello/world HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200", "hello world"},
      {"GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404", "404 page not found\n"},
      {"POST /hello/world HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405", ""},
      {"POST /hello/world HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 100\r\n\r\n", "HTTP/1.1 413", ""},
      // A route's own, smaller limit: the declared length is refused before
      // any of the body arrives (none is sent here).
      {"POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n\r\n", "HTTP/1.1 413", "Request entity too large"},
      {"POST /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
       "c\r\n0123456789ab\r\n0\r\n\r\n", "HTTP/1.1 413", ""},
      {"POST /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 8\r\n\r\n01234567", "HTTP/1.1 200",
       "got 01234567"},
  };
  for (const auto& c : cases) {
    asio::ip::tcp::socket socket(io_);
    socket.connect({asio::ip::make_address("127.0.0.1"), listener->Port()});
    std::string response = RoundTrip(socket, c.request);
    EXPECT_EQ(response.substr(0, c.expectStatus.size()), c.expectStatus) << response;
    EXPECT_NE(response.find(c.expectBody), std::string::npos) << response;
  }
}

TEST_F(ServerTest, UnixSocketReplacesStaleFile) {
  std::string path = ::testing::TempDir() + "signaling-http-test.sock";
  { std::ofstream stale(path); stale << "stale"; }
  // Create removes the plain file first; otherwise bind would fail with the address in use.
  Listen(path);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  asio::local::stream_protocol::socket socket(io_);
  socket.connect(asio::local::stream_protocol::endpoint(path));
  std::string response = RoundTrip(socket, "GET /hello/unix HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(response.find("hello unix"), std::string::npos) << response;
  ::unlink(path.c_str());
}

TEST_F(ServerTest, IdleConnectionClosedAfterReadTimeout) {
  auto listener = Listen("127.0.0.1:0");
  asio::ip::tcp::socket socket(io_);
  socket.connect({asio::ip::make_address("127.0.0.1"), listener->Port()});
  auto start = std::chrono::steady_clock::now();
  char buf[16];
  boost::system::error_code ec;
  // No byte is sent, so the header read stays pending until the watchdog closes the stream after
  // one second.
  socket.read_some(asio::buffer(buf), ec);
  EXPECT_TRUE(ec);  // closed by the server
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(ServerTest, CloseEndsServeWithClosedError) {
  auto l = Listener::Create(io_, "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  auto listener = *l;
  // The future carries Serve's result to this thread. The posted close may run before or after the
  // accept starts; closed_ is already set either way, so the error kind is the same.
  auto future = asio::co_spawn(io_, listener->Serve(server_), asio::use_future);
  (void)listener->Close();
  Status result = future.get();
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().Is(kErrListenerClosed));
  EXPECT_NE(result.error().Text().find("use of closed network connection"), std::string::npos);
}

// Covers the edges: brackets are removed, an empty host is allowed, and a missing colon, an empty
// port or one above 65535 is an error.
TEST(SplitHostPortTest, Cases) {
  EXPECT_EQ(SplitHostPort("127.0.0.1:80")->second, 80);
  EXPECT_EQ(SplitHostPort("[::1]:8080")->first, "::1");
  EXPECT_EQ(SplitHostPort(":9")->first, "");
  EXPECT_FALSE(SplitHostPort("nohost").ok());
  EXPECT_FALSE(SplitHostPort("h:99999").ok());
  EXPECT_FALSE(SplitHostPort("h:").ok());
}

}  // namespace
}  // namespace signaling::http
