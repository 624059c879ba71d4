/*
 * Runs WebSocket connections end to end against a real listener on the loopback interface and
 * checks what the server side reports and what the peer receives. The fixture's route upgrades a
 * request, pairs a Client with a TestHandler, stores the pair and starts the client; the test then
 * drives the peer's end and waits on the handler's condition variable. Connection settings live in
 * fixture fields that the route reads when a request arrives, so a test must set them before it
 * connects. Handler state is guarded by the handler's own mutex, the list of accepted connections
 * by the fixture's. A parameterised fixture repeats the paused-reader scenario over TCP and TLS.
 */
#include "client/client.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <condition_variable>
#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include "async/task_group.h"
#include "client/metrics.h"
#include "client/real_ip.h"
#include "internal/http/server.h"

namespace signaling::client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;

// TestHandler records what a connection reports.
class TestHandler : public Handler,
                    public InRoomHandler,
                    public SessionCloserHandler,
                    public UnsentMessagesHandler {
 public:
  PublicSessionId GetSessionId() const override { return {}; }

  // Counts calls instead of setting a flag, so a test can assert that a connection reports its end
  // exactly once.
  void OnClosed() override {
    std::lock_guard lock(mu);
    ++closed;
    cv.notify_all();
  }

  // The delay is awaited before the mutex is taken, so the lock is not held across a suspension. A
  // message whose processing is cancelled during the delay is therefore not counted in received.
  asio::awaitable<void> OnMessageReceived(std::string& message) override {
    if (delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, delay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    std::shared_ptr<Client> c;
    {
      std::lock_guard lock(mu);
      // Detects an ordering violation: a message processed after OnClosed sets this flag, which
      // the ordering tests expect to stay false.
      if (closed != 0) messageAfterClose = true;
      if (onMessage) onMessage(message);
      if (keepMessages) messages.push_back(message);
      ++received;
      // The pointer is taken under the lock but used after it is released, so SendMessage runs
      // without mu held and cannot deadlock with a callback that locks mu.
      c = client.lock();
      cv.notify_all();
    }
    if (echo && c) c->SendMessage(OutgoingMessage::Make(message));
  }

  void OnRTTReceived(std::chrono::nanoseconds rtt) override {
    std::lock_guard lock(mu);
    rtts.push_back(rtt);
    cv.notify_all();
  }

  // An empty room means the handler is in no room, so even an empty roomId does not match.
  bool IsInRoom(std::string_view roomId) override { return !room.empty() && roomId == room; }

  void CloseSession() override {
    std::lock_guard lock(mu);
    ++sessionsClosed;
  }

  // Keeps the latest list and counts the calls, so tests can tell "not called" (unsentCalls 0)
  // from "called with an empty list".
  void OnUnsentMessages(std::vector<OutgoingMessagePtr> list) override {
    std::lock_guard lock(mu);
    unsent = std::move(list);
    ++unsentCalls;
  }

  // Evaluates pred with mu held, so pred may read the fields directly but must not lock mu itself.
  // Returns pred's value at the end, so false means the timeout passed without it becoming true.
  // Progress is noticed through the callbacks that notify cv.
  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, pred);
  }
  // The count is not reset, so this returns at once if the connection closed before the wait
  // began.
  bool WaitClosed(std::chrono::milliseconds timeout = 5s) {
    return WaitFor([&] { return closed > 0; }, timeout);
  }

  std::mutex mu;
  std::condition_variable cv;
  // Weak, so the handler does not keep the client alive; echoing is skipped once the client is
  // gone.
  std::weak_ptr<Client> client;
  bool echo = false;
  // Turned off in high-volume tests, where only the count or the order matters and storing the
  // texts would cost memory.
  bool keepMessages = true;
  std::chrono::milliseconds delay{0};
  std::string room;
  // Called with mu held, so it must not call WaitFor or lock mu. In return, calls for the same
  // handler are serialised and can use plain counters.
  std::function<void(const std::string&)> onMessage;
  std::vector<std::string> messages;
  size_t received = 0;
  int closed = 0;
  bool messageAfterClose = false;
  std::vector<std::chrono::nanoseconds> rtts;
  int sessionsClosed = 0;
  std::vector<OutgoingMessagePtr> unsent;
  int unsentCalls = 0;
};

// One upgraded connection as the route saw it. Holding both pointers keeps client and handler
// available for checks after the connection has ended.
struct Accepted {
  std::shared_ptr<Client> client;
  std::shared_ptr<TestHandler> handler;
  std::string subprotocol;
};

// ServerFixture runs a listener with a WebSocket route on 127.0.0.1 with
// two I/O threads.
class ClientTest : public ::testing::Test {
 protected:
  // Sets up logger, context, route, listener and I/O threads in that order. The listener takes
  // tls_ here, so a derived fixture must fill tls_ before calling this; the other settings are
  // read per connection.
  void SetUp() override {
    logger_ = std::make_shared<log::MemoryLogger>();
    ctx_ = Context::Background().WithLogger(logger_);
    auto router = std::make_shared<http::Router>();
    router->Handle("/ws", [this](http::Exchange& exchange) -> asio::awaitable<void> {
      auto up = co_await AcceptWebSocket(exchange, upgrade_);
      // A failed upgrade leaves accepted_ unchanged, and nothing is written from here; the
      // plain-request test expects the peer to have its 400 response regardless.
      if (!up.ok()) co_return;
      auto handler = std::make_shared<TestHandler>();
      // Runs on an I/O thread before the handler is attached to the client, so the first callback
      // already sees the configured values.
      if (configure_) configure_(*handler);
      auto c = Client::Create(options_);
      handler->client = c;
      const std::string agent(exchange.request[beast::http::field::user_agent]);
      // Copied out before up is moved into SetConn below.
      const std::string subprotocol = up->subprotocol;
      c->SetConn(ctx_, std::move(*up), GetRealUserIP(exchange, trusted_ ? &*trusted_ : nullptr), agent, logRTT_,
                 handler);
      {
        // The pair is published before Start, so a test may hold the connection slightly before
        // its processing begins. The lock ends before the notify, and Start runs without mu_ held.
        std::lock_guard lock(mu_);
        accepted_.push_back({c, handler, subprotocol});
      }
      cv_.notify_all();
      c->Start();
    });
    server_ = std::make_shared<http::HttpServer>(router, http::ServerOptions{}, logger_);
    // Port 0 lets the system pick a free port, which is then read back into port_, so test runs in
    // parallel do not collide.
    auto listener = http::Listener::Create(io_, "127.0.0.1:0", tls_);
    ASSERT_TRUE(listener.ok());
    listener_ = *listener;
    port_ = listener_->Port();
    // The lambda's captures keep the listener and the server alive while the accept loop runs,
    // independent of the fixture's own pointers.
    asio::co_spawn(
        io_, [l = listener_, s = server_]() -> asio::awaitable<void> { (void)co_await l->Serve(s); }, asio::detached);
    // Two threads mean that callbacks of different connections can run at the same time, which is
    // why shared test state needs a mutex or atomics.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  // Order matters: close the listener, close the clients, wait for their OnClosed, and only then
  // stop the context. Once io_ is stopped no further handler runs, so a wait placed after it could
  // not see a connection finish. The threads are joined last, before the members they use are
  // destroyed.
  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "server log:\n%s", logger_->Text().c_str());
    (void)listener_->Close();
    {
      std::lock_guard lock(mu_);
      for (auto& a : accepted_) a.client->Close();
    }
    for (auto& a : accepted_) a.handler->WaitClosed(2s);
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // WaitAccepted returns the n-th accepted connection (0-based).
  Accepted WaitAccepted(size_t n = 0) {
    // On timeout the EXPECT records a failure and an empty Accepted is returned, so callers that
    // go on to use the client can check the pointer first.
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 5s, [&] { return accepted_.size() > n; }));
    return accepted_.size() > n ? accepted_[n] : Accepted{};
  }

  // A blocking client; reads fail after 5 seconds instead of hanging.
  struct SyncClient {
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
    websocket::response_type response;

    void Connect(uint16_t port, std::function<void(websocket::request_type&)> decorate = {}) {
      ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      timeval tv{5, 0};
      ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      // The decorator edits the upgrade request while it is being built, so it has to be installed
      // before the handshake.
      if (decorate) ws.set_option(websocket::stream_base::decorator(decorate));
      ws.handshake(response, "127.0.0.1:" + std::to_string(port), "/ws");
    }
    // Reading also drives the protocol: Beast answers pings and close frames inside read, so a
    // peer that does not call Read sends no pongs and does not complete a close started by the
    // server.
    std::string Read(boost::system::error_code& ec) {
      beast::flat_buffer buffer;
      ws.read(buffer, ec);
      return beast::buffers_to_string(buffer.data());
    }
    // For reads that must succeed: an error is recorded as a test failure and whatever arrived is
    // returned.
    std::string Read() {
      boost::system::error_code ec;
      auto text = Read(ec);
      EXPECT_FALSE(ec) << ec.message();
      return text;
    }
  };

  asio::io_context io_{2};
  // Keeps io_.run() from returning while no work is pending; reset in TearDown.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::shared_ptr<log::MemoryLogger> logger_;
  Context ctx_ = Context::Background();
  std::shared_ptr<http::HttpServer> server_;
  std::shared_ptr<http::Listener> listener_;
  uint16_t port_ = 0;

  // Passed to Client::Create for each new connection. Changing it after Connect has no effect
  // through the route on a connection that was already created.
  ClientOptions options_;
  std::shared_ptr<asio::ssl::context> tls_;  // set before SetUp for a TLS listener
  UpgradeOptions upgrade_;
  // When empty, the route passes a null list to GetRealUserIP.
  std::optional<container::IPList> trusted_;
  bool logRTT_ = false;
  std::function<void(TestHandler&)> configure_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Accepted> accepted_;
};

// Brackets the size limit from both sides: 65536 bytes are delivered whole and the connection
// stays, one byte more ends it without the handler receiving anything.
TEST_F(ClientTest, MessageSizeLimit) {
  struct Case {
    size_t size;
    bool accepted;
  };
  for (const Case& c : {Case{65536, true}, Case{65537, false}}) {
    SCOPED_TRACE(c.size);
    // Taken before connecting: the fixture keeps earlier connections in accepted_, so the old size
    // is the index the new one will get. The second case thus waits for index 1.
    const size_t index = accepted_.size();
    SyncClient sc;
    sc.Connect(port_);
    auto a = WaitAccepted(index);
    ASSERT_TRUE(a.client);
    sc.ws.write(asio::buffer(std::string(c.size, 'x')));
    if (c.accepted) {
      ASSERT_TRUE(a.handler->WaitFor([&] { return a.handler->received == 1; }));
      EXPECT_EQ(a.handler->messages[0].size(), c.size);
      EXPECT_TRUE(a.client->IsConnected());
    } else {
      // The close frame (1009) may be lost to the reset caused by the
      // unread rest of the message; either way the connection ends.
      boost::system::error_code ec;
      sc.Read(ec);
      EXPECT_TRUE(ec);
      // The close code can be checked only if the close frame got through; after a reset, ec holds
      // a different error and there is no reason to read.
      if (ec == websocket::error::closed) {
        EXPECT_EQ(sc.ws.reason().code, websocket::close_code::too_big);
      }
      ASSERT_TRUE(a.handler->WaitClosed());
      EXPECT_EQ(a.handler->received, 0u);
      EXPECT_FALSE(a.client->IsConnected());
      EXPECT_TRUE(logger_->Contains("Error reading from 127.0.0.1"));
    }
  }
}

// An unsupported frame type is a recoverable error: the peer gets an error message, the handler is
// not called, and a following text message is received as the first one.
TEST_F(ClientTest, BinaryFrameIsAnsweredAndConnectionStays) {
  SyncClient sc;
  sc.Connect(port_);
  auto a = WaitAccepted();
  sc.ws.binary(true);
  // The explicit length builds the string from exactly two bytes. The 2 in the expected log line
  // is the protocol's opcode for a binary frame.
  sc.ws.write(asio::buffer(std::string("\x01\x02", 2)));
  const std::string reply = sc.Read();
  EXPECT_EQ(reply, R"({"type":"error","error":{"code":"invalid_format","message":"Invalid data format."}})");
  EXPECT_TRUE(logger_->Contains("Unsupported message type 2 from 127.0.0.1"));
  // The binary setting stays on the stream for later writes, so it must be switched back before
  // sending text.
  sc.ws.text(true);
  sc.ws.write(asio::buffer(std::string("hello")));
  ASSERT_TRUE(a.handler->WaitFor([&] { return a.handler->received == 1; }));
  EXPECT_EQ(a.handler->messages[0], "hello");
  EXPECT_TRUE(a.client->IsConnected());
}

// Covers the whole shutdown after a bye: the bye is still delivered, a message sent right after it
// is refused even though the peer has read nothing yet, and the session is closed once.
TEST_F(ClientTest, ByeThenCloseAndLaterSendsFail) {
  SyncClient sc;
  sc.Connect(port_);
  auto a = WaitAccepted();
  api::ClientMessage request;
  request.id = "abc";
  request.type = "bye";
  EXPECT_TRUE(a.client->SendByeResponseWithReason(&request, "bye-test"));
  EXPECT_FALSE(a.client->SendMessage(OutgoingMessage::Make(R"({"type":"late"})")));
  EXPECT_EQ(sc.Read(), R"({"id":"abc","type":"bye","bye":{"reason":"bye-test"}})");
  boost::system::error_code ec;
  // Receives the close frame and replies to it, which lets the server finish the closing
  // handshake.
  sc.Read(ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(sc.ws.reason().code, websocket::close_code::normal);
  ASSERT_TRUE(a.handler->WaitClosed());
  EXPECT_EQ(a.handler->sessionsClosed, 1);
  EXPECT_FALSE(a.client->IsConnected());
  EXPECT_FALSE(a.client->SendMessage(OutgoingMessage::Make(R"({"type":"later"})")));
  EXPECT_FALSE(a.client->SendError(api::NewError("x", "y")));
  // Leaves time for a wrongly repeated OnClosed to arrive before the count is compared with 1.
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(a.handler->mu);
  EXPECT_EQ(a.handler->closed, 1);
  // The bye was written, so nothing is left in the queue to hand back.
  EXPECT_EQ(a.handler->unsentCalls, 0);
}

// A null request leaves out the id, and a missing reason leaves out the whole bye object, so the
// reply is just its type.
TEST_F(ClientTest, ByeWithoutRequestOrReason) {
  SyncClient sc;
  sc.Connect(port_);
  auto a = WaitAccepted();
  EXPECT_TRUE(a.client->SendByeResponse(nullptr));
  EXPECT_EQ(sc.Read(), R"({"type":"bye"})");
  boost::system::error_code ec;
  sc.Read(ec);  // answers the close frame
  EXPECT_EQ(ec, websocket::error::closed);
  ASSERT_TRUE(a.handler->WaitClosed());
}

// A disinvite reaches the peer in both cases, but it ends the connection and closes the session
// only if its room matches what the handler's IsInRoom accepts. With the handler in room1, a
// disinvite for room2 is just delivered.
TEST_F(ClientTest, DisinviteClosesOnlyForTheCurrentRoom) {
  configure_ = [](TestHandler& h) { h.room = "room1"; };
  struct Case {
    const char* room;
    bool closes;
  };
  for (const Case& c : {Case{"room2", false}, Case{"room1", true}}) {
    SCOPED_TRACE(c.room);
    const size_t index = accepted_.size();
    SyncClient sc;
    sc.Connect(port_);
    auto a = WaitAccepted(index);
    api::ServerMessage message;
    message.type = "event";
    // event and disinvite are optional members, so they are emplaced before their fields are
    // filled in.
    message.event.emplace();
    message.event->target = "roomlist";
    message.event->type = "disinvite";
    message.event->disinvite.emplace();
    message.event->disinvite->room_id = c.room;
    EXPECT_TRUE(a.client->SendMessage(message));
    EXPECT_NE(sc.Read().find("disinvite"), std::string::npos);
    if (c.closes) {
      boost::system::error_code ec;
      sc.Read(ec);
      EXPECT_EQ(ec, websocket::error::closed);
      ASSERT_TRUE(a.handler->WaitClosed());
      EXPECT_EQ(a.handler->sessionsClosed, 1);
    } else {
      // The absence of a close can only be observed by waiting, so this turn spends the full 200
      // ms and then proves the connection still works with a message.
      EXPECT_FALSE(a.handler->WaitClosed(200ms));
      EXPECT_TRUE(a.client->SendMessage(OutgoingMessage::Make("{}")));
      EXPECT_EQ(sc.Read(), "{}");
    }
  }
}

// Close refuses new messages at once but lets queued ones drain: the peer reads 0 to 49 in order,
// then a normal close frame. The refused "late" does not appear, and nothing is reported as
// unsent.
TEST_F(ClientTest, CloseWritesQueuedMessagesFirst) {
  SyncClient sc;
  sc.Connect(port_);
  auto a = WaitAccepted();
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(a.client->SendMessage(OutgoingMessage::Make(std::to_string(i))));
  a.client->Close();
  EXPECT_FALSE(a.client->IsConnected());
  EXPECT_FALSE(a.client->SendMessage(OutgoingMessage::Make("late")));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(sc.Read(), std::to_string(i));
  boost::system::error_code ec;
  sc.Read(ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(sc.ws.reason().code, websocket::close_code::normal);
  ASSERT_TRUE(a.handler->WaitClosed());
  EXPECT_EQ(a.handler->unsentCalls, 0);
  EXPECT_TRUE(a.client->Closed().IsClosed());
}

// Pings go out about every 50 ms, and the peer's pongs turn into round-trip times that reach the
// handler, the log and the metrics.
TEST_F(ClientTest, RttMeasuredFromPongs) {
  options_.pingPeriod = 50ms;
  logRTT_ = true;
  SyncClient sc;
  sc.Connect(port_);
  auto a = WaitAccepted();
  // The client answers pings while it reads.
  std::thread reader([&] {
    boost::system::error_code ec;
    sc.Read(ec);
  });
  EXPECT_TRUE(a.handler->WaitFor([&] { return a.handler->rtts.size() >= 2; }));
  // The reader's single Read handles control frames internally and returns only for a data
  // message, so this message is what ends the thread.
  a.client->SendMessage(OutgoingMessage::Make("done"));
  reader.join();
  {
    std::lock_guard lock(a.handler->mu);
    for (auto rtt : a.handler->rtts) {
      // Bounds rather than exact values, because the timing depends on the machine: a duration
      // must not be negative and should stay under a second on loopback.
      EXPECT_GE(rtt.count(), 0);
      EXPECT_LT(rtt, 1s);
    }
  }
  EXPECT_TRUE(logger_->Contains("Client from 127.0.0.1"));
  EXPECT_TRUE(logger_->Contains(" has RTT of "));
  std::string text;
  for (const auto& c : ClientMetricCollectors()) c->WriteText(text);
  EXPECT_NE(text.find("signaling_client_rtt_bucket"), std::string::npos);
  EXPECT_NE(text.find("signaling_client_bytes_total{direction=\"outgoing\"}"), std::string::npos);
}

// Pings are sent but no pong comes back, so the read deadline runs out after pongWait and the
// close is logged as a timeout.
TEST_F(ClientTest, SilentClientIsClosedAfterPongWait) {
  options_.pingPeriod = 50ms;
  options_.pongWait = 300ms;
  SyncClient sc;
  sc.Connect(port_);
  const auto start = std::chrono::steady_clock::now();
  auto a = WaitAccepted();
  // Never reading means never answering a ping.
  ASSERT_TRUE(a.handler->WaitClosed(3s));
  // The start time is taken after the handshake, when the server's deadline may already be
  // running, so the lower bound is 250 ms rather than the full 300.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_TRUE(logger_->Contains("Error reading from 127.0.0.1"));
  EXPECT_TRUE(logger_->Contains("i/o timeout"));
  EXPECT_TRUE(a.handler->rtts.empty());
}

// The one-hour ping period keeps the server's own pings out of the test, so the peer's unsolicited
// pongs are what renews the deadline. Their payload is not a number, so no round-trip time may be
// reported.
TEST_F(ClientTest, PongWithoutNumberOnlyRenewsDeadline) {
  options_.pingPeriod = 1h;
  options_.pongWait = 300ms;
  SyncClient sc;
  sc.Connect(port_);
  auto a = WaitAccepted();
  // Twelve pongs 50 ms apart cover about 600 ms, twice the 300 ms pongWait; without renewal the
  // connection would have closed halfway. Once they stop, the deadline expires and the final wait
  // succeeds.
  for (int i = 0; i < 12; ++i) {
    sc.ws.pong(websocket::ping_data("abc"));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(a.client->IsConnected());
  EXPECT_EQ(a.handler->closed, 0);
  EXPECT_TRUE(a.handler->rtts.empty());
  ASSERT_TRUE(a.handler->WaitClosed(3s));
}

// The peer does not read, so messages pile up until the 64-entry limit is exceeded. The connection
// then closes, and the handler gets the messages that were not sent back in a single call.
TEST_F(ClientTest, FullOutgoingQueueClosesAndHandsBackMessages) {
  options_.maxQueuedOutgoing = 64;
  SyncClient sc;
  sc.Connect(port_);
  auto a = WaitAccepted();
  auto big = OutgoingMessage::Make(std::string(65536, 'x'));
  int accepted = 0;
  for (int i = 0; i < 200; ++i) {
    // The first refused message ends the loop and is not counted, so accepted is an upper bound
    // for the number handed back; messages already written may make the list shorter.
    if (!a.client->SendMessage(big)) break;
    ++accepted;
  }
  EXPECT_LE(accepted, 200);
  ASSERT_TRUE(a.handler->WaitClosed());
  EXPECT_TRUE(logger_->Contains("Outgoing queue of 127.0.0.1"));
  EXPECT_TRUE(logger_->Contains("closing connection"));
  std::lock_guard lock(a.handler->mu);
  EXPECT_EQ(a.handler->unsentCalls, 1);
  EXPECT_FALSE(a.handler->unsent.empty());
  EXPECT_LE(a.handler->unsent.size(), static_cast<size_t>(accepted));
  for (const auto& m : a.handler->unsent) EXPECT_EQ(m, big);  // shared, not copied
}

TEST_F(ClientTest, PeerThatStopsReadingHitsWriteDeadline) {
  options_.writeWait = 300ms;
  // Raised to 2 GiB so that the byte limit does not close the connection first: 800 messages of
  // 65536 bytes are 50 MiB. The expected end is therefore the 300 ms write deadline.
  options_.maxQueuedOutgoingBytes = size_t{1} << 31;
  SyncClient sc;
  sc.Connect(port_);
  auto a = WaitAccepted();
  auto big = OutgoingMessage::Make(std::string(65536, 'y'));
  // Far more than the socket buffers take.
  for (int i = 0; i < 800; ++i) ASSERT_TRUE(a.client->SendMessage(big)) << i;
  ASSERT_TRUE(a.handler->WaitClosed(5s));
  EXPECT_TRUE(logger_->Contains("Could not send message"));
  EXPECT_TRUE(logger_->Contains("i/o timeout"));
  std::lock_guard lock(a.handler->mu);
  EXPECT_EQ(a.handler->unsentCalls, 1);
  EXPECT_GT(a.handler->unsent.size(), 0u);
}

// The peer closes right after sending ten messages, while the handler needs 20 ms for each. The
// close must wait for the backlog: all ten arrive in order before OnClosed, and a normal close
// must not be logged as a read error.
TEST_F(ClientTest, OnClosedFollowsLastMessage) {
  configure_ = [](TestHandler& h) { h.delay = 20ms; };
  options_.maxQueuedIncoming = 4;  // the read loop pauses on the way
  SyncClient sc;
  sc.Connect(port_);
  auto a = WaitAccepted();
  for (int i = 0; i < 10; ++i) sc.ws.write(asio::buffer(std::to_string(i)));
  sc.ws.close(websocket::close_code::normal);
  ASSERT_TRUE(a.handler->WaitClosed());
  std::lock_guard lock(a.handler->mu);
  EXPECT_FALSE(a.handler->messageAfterClose);
  ASSERT_EQ(a.handler->messages.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(a.handler->messages[i], std::to_string(i));
  EXPECT_EQ(a.handler->closed, 1);
  EXPECT_FALSE(logger_->Contains("Error reading"));
}

// The offer "foo, janus-events" selects the second entry, since it is the one upgrade_ supports.
// The route and the response header must agree on the choice, and an offer without a match still
// gets its connection.
TEST_F(ClientTest, UpgradeNegotiatesSubprotocolAndHeaders) {
  upgrade_.subprotocols = {"janus-events"};
  upgrade_.headers = {{"Server", "signaling-test"}};
  struct Case {
    const char* offered;
    const char* selected;
  };
  for (const Case& c : {Case{"foo, janus-events", "janus-events"}, Case{"", ""}, Case{"other", ""}}) {
    SCOPED_TRACE(c.offered);
    const size_t index = accepted_.size();
    SyncClient sc;
    sc.Connect(port_, [&](websocket::request_type& req) {
      if (*c.offered) req.set(beast::http::field::sec_websocket_protocol, c.offered);
      req.set(beast::http::field::user_agent, "test-agent");
    });
    auto a = WaitAccepted(index);
    EXPECT_EQ(a.subprotocol, c.selected);
    EXPECT_EQ(std::string(sc.response[beast::http::field::sec_websocket_protocol]), c.selected);
    EXPECT_EQ(std::string(sc.response[beast::http::field::server]), "signaling-test");
    EXPECT_EQ(a.client->UserAgent(), "test-agent");
  }
}

TEST_F(ClientTest, PlainRequestOnUpgradeRouteGetsBadRequest) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  beast::http::request<beast::http::empty_body> req(beast::http::verb::get, "/ws", 11);
  req.set(beast::http::field::host, "localhost");
  beast::http::write(socket, req);
  beast::flat_buffer buffer;
  beast::http::response<beast::http::string_body> res;
  beast::http::read(socket, buffer, res);
  EXPECT_EQ(res.result(), beast::http::status::bad_request);
  EXPECT_TRUE(res.keep_alive());
}

TEST_F(ClientTest, RealUserIPBehindTrustedProxy) {
  // The test's peer connects from loopback, so trusting loopback is what makes its forwarding
  // header count. The last entry in that header is trusted too, so the expected client address is
  // the one before it.
  trusted_ = *container::ParseIPList("127.0.0.1/32");
  SyncClient sc;
  sc.Connect(port_, [](websocket::request_type& req) { req.set("X-Forwarded-For", "203.0.113.7, 127.0.0.1"); });
  auto a = WaitAccepted();
  EXPECT_EQ(a.client->RemoteAddr(), "203.0.113.7");
  EXPECT_EQ(a.client->Country(), kUnknownCountry);
}

// A peer that sends pings and never reads has at most one pong waiting for
// it: reading from it pauses until that pong is written, so its flood stays
// in its own socket. The connection's queue stays bounded, and other
// connections are served meanwhile.
TEST_F(ClientTest, PingFloodFromPeerThatDoesNotRead) {
  options_.writeWait = 60s;  // the flooding peer must still be connected when checked
  configure_ = [](TestHandler& h) { h.echo = true; };
  SyncClient flood;
  auto& socket = flood.ws.next_layer();
  // Opened by hand so the buffer sizes are in place before the connection is made. Small buffers
  // on the peer's side bring the flood to a standstill after less data.
  socket.open(tcp::v4());
  int window = 4096;
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &window, sizeof(window));
  int sendWindow = 16384;
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDBUF, &sendWindow, sizeof(sendWindow));
  flood.Connect(port_);
  auto a = WaitAccepted(0);
  SyncClient other;
  other.Connect(port_);
  auto b = WaitAccepted(1);
  ASSERT_TRUE(a.client && b.client);

  // Masked ping frames written straight to the socket.
  std::string bytes;
  // Far more than the buffers should absorb: a frame is a 6-byte header (2 plus the 4-byte mask)
  // and a payload of 6 to 11 bytes, about 8.4 MB in total.
  constexpr int kPings = 500000;
  for (int i = 0; i < kPings; ++i) {
    std::string payload = "ping-" + std::to_string(i);
    const uint8_t mask[4] = {0x12, 0x34, 0x56, static_cast<uint8_t>(i)};
    uint8_t header[ws::kMaxHeaderSize];
    // Header and payload must use the same mask. The payload is masked in place, so its size is
    // taken before and its bytes are appended after that.
    const size_t n = ws::EncodeHeader(header, ws::Opcode::kPing, payload.size(), mask);
    ws::Mask(payload.data(), payload.size(), mask);
    bytes.append(reinterpret_cast<const char*>(header), n);
    bytes += payload;
  }
  // Writes must return would_block instead of waiting; otherwise the loop would hang once the
  // server stops reading.
  socket.non_blocking(true);
  size_t offset = 0;
  int stalls = 0;
  bool served = false;
  // Written until the server stops taking them.
  while (offset < bytes.size() && stalls < 40) {
    boost::system::error_code ec;
    const size_t n = socket.write_some(asio::buffer(bytes.data() + offset, bytes.size() - offset), ec);
    if (ec == asio::error::would_block) {
      ++stalls;
      std::this_thread::sleep_for(25ms);
    } else {
      ASSERT_FALSE(ec) << ec.message();
      offset += n;
      stalls = 0;
    }
    // Triggered once, after about 84 kB of the flood has been accepted, so the second connection
    // is tested while the server is already handling pings.
    if (!served && offset > bytes.size() / 100) {
      // Served while the flood goes on.
      other.ws.write(asio::buffer(std::string("still there")));
      EXPECT_EQ(other.Read(), "still there");
      served = true;
    }
  }
  EXPECT_TRUE(served);
  EXPECT_LT(offset, bytes.size()) << "the server read the whole flood";
  EXPECT_TRUE(a.client->IsConnected());
  // At most one pong and one ping of ours wait.
  const auto queued = a.client->QueuedOutgoing();
  EXPECT_LE(queued.frames, 2u);
  EXPECT_LE(queued.bytes, 2 * ws::kMaxControlPayload);
  other.ws.write(asio::buffer(std::string("after")));
  EXPECT_EQ(other.Read(), "after");
}

// WaitUntil polls pred; false when it did not come true within 5 seconds.
bool WaitUntil(const std::function<bool()>& pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// The processing task runs in the owner's task group: stopping the group
// while a message is processed ends the connection, and so does a message
// that arrives once the group has stopped; the group sees its tasks end.
TEST_F(ClientTest, StoppingTheOwnersTaskGroupEndsTheConnection) {
  struct Case {
    const char* name;
    bool whileProcessing;
  };
  for (const Case& c : {Case{"while processing", true}, Case{"then a message", false}}) {
    SCOPED_TRACE(c.name);
    auto tasks = async::TaskGroup::Create(logger_, "owner");
    options_.tasks = tasks;
    // In the first case the two-second delay keeps the message inside OnMessageReceived while the
    // group is stopped.
    configure_ = [&](TestHandler& h) { h.delay = c.whileProcessing ? 2000ms : 0ms; };
    const size_t index = accepted_.size();
    SyncClient sc;
    sc.Connect(port_);
    auto a = WaitAccepted(index);
    if (c.whileProcessing) {
      sc.ws.write(asio::buffer(std::string("slow")));
      // Waits until the processing task exists; stopping earlier would test the second case
      // instead.
      ASSERT_TRUE(WaitUntil([&] { return tasks->Size() == 1; }));
      tasks->Stop();
    } else {
      tasks->Stop();
      sc.ws.write(asio::buffer(std::string("refused")));
    }
    ASSERT_TRUE(a.handler->WaitClosed());
    EXPECT_TRUE(tasks->WaitBlocking(2000ms));
    EXPECT_FALSE(a.client->IsConnected());
    boost::system::error_code ec;
    sc.Read(ec);
    EXPECT_TRUE(ec);
    std::lock_guard lock(a.handler->mu);
    EXPECT_EQ(a.handler->closed, 1);
    // Zero in both cases: the delayed message is cut off before it is counted, and the other one
    // is not processed at all.
    EXPECT_EQ(a.handler->received, 0u);
  }
}

// 1,000 connections each send 100 messages; the handler checks the order of
// its connection and echoes, the clients check the order of the echoes.
TEST_F(ClientTest, ManyConnectionsKeepOrder) {
  constexpr int kConnections = 1000;
  constexpr int kMessages = 100;
  std::atomic<int> outOfOrder{0};
  std::atomic<int> serverReceived{0};
  configure_ = [&](TestHandler& h) {
    h.echo = true;
    h.keepMessages = false;
    // Created per handler and captured by value, so each connection has its own sequence that
    // lives as long as the callback. A plain int is enough because onMessage runs under the
    // handler's mutex; the totals are shared between connections and therefore atomic.
    auto expected = std::make_shared<int>(0);
    h.onMessage = [&, expected](const std::string& m) {
      // "<connection>:<seq>"
      const int seq = std::stoi(m.substr(m.find(':') + 1));
      // For "7:3" the text after the colon gives 3, which must equal the number of messages this
      // connection has delivered so far.
      if (seq != (*expected)++) ++outOfOrder;
      ++serverReceived;
    };
  };
  std::atomic<int> echoed{0};
  std::atomic<int> clientErrors{0};
  asio::io_context cio;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kConnections; ++i) {
    asio::co_spawn(
        cio,
        [&, i]() -> asio::awaitable<void> {
          boost::system::error_code ec;
          // Errors are stored in ec instead of being thrown, so the conditions below must check it
          // after an operation.
          auto token = asio::redirect_error(asio::use_awaitable, ec);
          websocket::stream<tcp::socket> ws(co_await asio::this_coro::executor);
          co_await ws.next_layer().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), token);
          if (!ec) co_await ws.async_handshake("127.0.0.1", "/ws", token);
          if (ec) {
            ++clientErrors;
            co_return;
          }
          for (int seq = 0; seq < kMessages && !ec; ++seq) {
            // The temporary string lives until the awaited write completes, so the buffer stays
            // valid. The hundred messages are written before the first echo is read, so the echoes
            // wait in buffers meanwhile.
            co_await ws.async_write(asio::buffer(std::to_string(i) + ":" + std::to_string(seq)), token);
          }
          beast::flat_buffer buffer;
          for (int seq = 0; seq < kMessages && !ec; ++seq) {
            // Reads append to the buffer, so without this the comparison would see earlier echoes
            // as well.
            buffer.clear();
            co_await ws.async_read(buffer, token);
            if (ec) break;
            if (beast::buffers_to_string(buffer.data()) != std::to_string(i) + ":" + std::to_string(seq)) {
              ++outOfOrder;
            }
            ++echoed;
          }
          // Counted before the close, which overwrites ec; the result of the close itself is not
          // checked.
          if (ec) ++clientErrors;
          co_await ws.async_close(websocket::close_code::normal, token);
        },
        asio::detached);
  }
  // Returns when the last client coroutine has finished, so the client counters are final
  // afterwards. An echo is sent after the message is counted, so the server's count is final as
  // well.
  cio.run();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  std::printf("%d connections x %d messages echoed in %lld ms\n", kConnections, kMessages,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  EXPECT_EQ(clientErrors.load(), 0);
  EXPECT_EQ(outOfOrder.load(), 0);
  EXPECT_EQ(serverReceived.load(), kConnections * kMessages);
  EXPECT_EQ(echoed.load(), kConnections * kMessages);
  std::lock_guard lock(mu_);
  ASSERT_EQ(accepted_.size(), static_cast<size_t>(kConnections));
  for (auto& a : accepted_) {
    EXPECT_TRUE(a.handler->WaitClosed());
    EXPECT_FALSE(a.handler->messageAfterClose);
  }
}

// A peer that stops reading fills the socket buffers: the server's writes
// (messages, its pings and the pongs it owes) then wait and resume later.
// Every byte the peer reads afterwards must still be exactly what was sent,
// over plain TCP and over TLS alike.
class PausedReaderTest : public ClientTest, public ::testing::WithParamInterface<bool> {
 protected:
  // For TLS, a throwaway self-signed certificate is created and loaded first, because the base
  // SetUp hands tls_ to the listener. The process id in the directory name keeps parallel runs
  // apart.
  void SetUp() override {
    if (GetParam()) {
      dir_ = std::filesystem::temp_directory_path() / ("client-tls-" + std::to_string(::getpid()));
      std::filesystem::create_directories(dir_);
      const std::string cmd =
          "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 "
          "-keyout " + (dir_ / "key.pem").string() + " -out " + (dir_ / "cert.pem").string() + " >/dev/null 2>&1";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
      auto loaded = http::LoadServerTls((dir_ / "cert.pem").string(), (dir_ / "key.pem").string());
      ASSERT_TRUE(loaded.ok());
      tls_ = *loaded;
    }
    ClientTest::SetUp();
  }
  void TearDown() override {
    // The server is shut down before its certificate files are removed. For plain TCP dir_ stays
    // empty and nothing is deleted.
    ClientTest::TearDown();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Connect opens a WebSocket to the fixture's listener; a small receive
  // window makes the server's writes wait as soon as the peer stops reading.
  template <typename Ws>
  void Connect(Ws& ws, int receiveBuffer) {
    // Reaches the TCP socket under either stream type. It is opened here so the receive buffer can
    // be set before connecting.
    auto& socket = beast::get_lowest_layer(ws);
    socket.open(tcp::v4());
    if (receiveBuffer > 0) ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(int));
    timeval tv{10, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    // Must be a compile-time branch: the plain stream's next layer is a TCP socket, which has no
    // handshake method. TLS has to be established before the WebSocket handshake runs over it.
    if constexpr (!std::is_same_v<Ws, websocket::stream<tcp::socket>>) {
      ws.next_layer().handshake(asio::ssl::stream_base::client);
    }
    ws.handshake("127.0.0.1:" + std::to_string(port_), "/ws");
  }

  // A body identifies its connection and position and has a fixed size, so lost, swapped or
  // mixed-up bytes show in a plain comparison. Body('A', 27) is "A27:" filled up to 4096 bytes
  // with 'b', as 27 % 26 is 1.
  static std::string Body(char tag, int i) {
    std::string text = std::string(1, tag) + std::to_string(i) + ":";
    text.resize(4096, static_cast<char>('a' + i % 26));
    return text;
  }

  // ReadAll reads `count` text messages and checks each one.
  template <typename Ws>
  static void ReadAll(Ws& ws, char tag, int count, std::atomic<int>& bad) {
    for (int i = 0; i < count; ++i) {
      beast::flat_buffer buffer;
      boost::system::error_code ec;
      ws.read(buffer, ec);
      if (ec || !ws.got_text() || beast::buffers_to_string(buffer.data()) != Body(tag, i)) {
        ADD_FAILURE() << "connection " << tag << ", message " << i << ": "
                      << (ec ? ec.message() : "corrupt or out of order");
        // Stops at the first bad message, since after a gap or a broken stream the following
        // comparisons would fail too. The counter is atomic because two threads may read at once.
        ++bad;
        return;
      }
    }
  }

  // Run: one peer sends pings and then stops reading while the server
  // queues far more than the socket buffers hold; meanwhile a second peer
  // is served at full speed, so the server's threads keep writing to other
  // connections. Afterwards every frame of the paused peer must be intact.
  template <typename Ws>
  void Run(Ws& paused, Ws& busy) {
    // Connected one after the other, so index 0 is the paused peer and index 1 the busy one.
    Connect(paused, 4096);
    auto a = WaitAccepted(0);
    Connect(busy, 0);
    auto b = WaitAccepted(1);
    ASSERT_TRUE(a.client && b.client);

    constexpr int kPings = 20;
    constexpr int kMessages = 3000;
    std::vector<std::string> pongs;
    int serverPings = 0;
    int badPings = 0;
    // Beast calls this from within operations that read on paused. Those happen on this thread, so
    // the captured variables need no lock. The server's ping payloads are expected to consist of
    // digits.
    paused.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) {
        pongs.emplace_back(payload.data(), payload.size());
      } else if (kind == websocket::frame_type::ping) {
        ++serverPings;
        for (char ch : payload) {
          if (ch < '0' || ch > '9') {
            ++badPings;
            break;
          }
        }
      }
    });
    // Sent before the peer stops reading, so the pongs the server owes compete with its messages
    // and its own pings.
    for (int i = 0; i < kPings; ++i) paused.ping(websocket::ping_data("p" + std::to_string(i)));
    std::atomic<int> bad{0};
    // The second peer reads on its own thread, so it keeps draining while this thread queues
    // messages and then sleeps.
    std::thread busyReader([&] { ReadAll(busy, 'B', kMessages, bad); });
    for (int i = 0; i < kMessages; ++i) {
      ASSERT_TRUE(a.client->SendMessage(OutgoingMessage::Make(Body('A', i)))) << i;
      ASSERT_TRUE(b.client->SendMessage(OutgoingMessage::Make(Body('B', i)))) << i;
    }
    std::this_thread::sleep_for(1500ms);  // not reading: the server's writes wait
    busyReader.join();
    ReadAll(paused, 'A', kMessages, bad);
    EXPECT_EQ(bad.load(), 0);
    // The server reads the later pings only as the peer drains, so their
    // pongs may come after the last message: read markers until the last
    // ping is answered (pongs are seen only while reading).
    const std::string lastPong = "p" + std::to_string(kPings - 1);
    for (int i = 0; i < 500 && (pongs.empty() || pongs.back() != lastPong); ++i) {
      ASSERT_TRUE(a.client->SendMessage(OutgoingMessage::Make(Body('M', i))));
      beast::flat_buffer marker;
      boost::system::error_code ec;
      paused.read(marker, ec);
      ASSERT_FALSE(ec) << ec.message();
      std::this_thread::sleep_for(10ms);
    }
    // At most one pong waits per connection: a ping that arrives while the
    // previous pong is still unwritten may have it answer the latest ping
    // instead. So the pongs answer pings in order, none twice, and the last
    // one answers the last ping.
    ASSERT_FALSE(pongs.empty());
    // Starts below zero so that "p0" is accepted. Numbers may be skipped but must rise strictly:
    // p0, p3, p19 passes, while a repeated or late pong fails.
    int previous = -1;
    for (const auto& pong : pongs) {
      ASSERT_EQ(pong.rfind("p", 0), 0u) << pong;
      int n = std::stoi(pong.substr(1));
      EXPECT_GT(n, previous) << pong;
      previous = n;
    }
    EXPECT_EQ(pongs.back(), lastPong);
    // Shows that the server's own pings really were part of the traffic.
    EXPECT_GT(serverPings, 0);
    EXPECT_EQ(badPings, 0);
    // No write failed while the peer paused (a ping in flight when the peer
    // closes below may be cut off; that is not checked).
    EXPECT_FALSE(logger_->Contains("Could not send"));
    paused.close(websocket::close_code::normal);
    busy.close(websocket::close_code::normal);
    EXPECT_TRUE(a.handler->WaitClosed());
  }

  std::filesystem::path dir_;
};

TEST_P(PausedReaderTest, EveryFrameArrivesIntactAfterThePause) {
  options_.pingPeriod = 20ms;  // the server's pings queue up during the pause too
  // Both limits leave room for the backlog, so the queue does not close the connection: 3000
  // messages stay below 4096, and 3000 times 4096 bytes, about 12 MB, stay below 64 MiB.
  options_.maxQueuedOutgoing = 4096;
  options_.maxQueuedOutgoingBytes = 64 << 20;
  configure_ = [](TestHandler& h) { h.keepMessages = false; };
  asio::io_context cio;
  if (GetParam()) {
    // No verification mode is set, so the handshake accepts the self-signed certificate. The
    // context is declared before the streams that use it and so outlives them.
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    websocket::stream<asio::ssl::stream<tcp::socket>> paused(cio, ctx), busy(cio, ctx);
    Run(paused, busy);
  } else {
    websocket::stream<tcp::socket> paused(cio), busy(cio);
    Run(paused, busy);
  }
}

// Runs the test once per transport; the generator names the instances Tcp and Tls instead of
// numbering them.
INSTANTIATE_TEST_SUITE_P(Transports, PausedReaderTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Tcp"; });

}  // namespace
}  // namespace signaling::client
