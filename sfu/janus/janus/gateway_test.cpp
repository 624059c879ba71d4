// The gateway against a scripted peer that speaks the Janus protocol as the
// test tells it to (replies in any order, no replies, bad messages, a
// dropped connection). Tests against a real Janus are in
// janus_server_test.cpp.

#include "async/testing/run_loop.h"
#include "sfu/janus/janus/gateway.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "async/fan_out.h"
#include "async/loops.h"
#include "internal/ws/connection.h"
#include "internal/ws/handshake.h"
#include "log/log.h"

namespace signaling::janus {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

using async::testing::Sleep;

// A loop that does not end within 20s fails the test.
void RunLoop(std::function<asio::awaitable<void>()> body) { async::testing::RunLoop(std::move(body), 20s); }

using async::testing::WaitUntil;

// A second loop on a thread of its own, for listeners that live elsewhere.
class OtherLoop {
 public:
  // With start false nothing runs the loop yet: work posted to Executor() piles up until Start()
  // is called. The work guard keeps run() from returning while the loop is idle, so the thread
  // lives until the destructor.
  explicit OtherLoop(bool start = true) {
    async::RegisterLoop(io_);
    if (start) Start();
  }
  ~OtherLoop() {
    // The order matters. Dropping the guard lets run() return once the work already queued is
    // done, join waits for that, and only then is the loop unregistered. A loop that was never
    // started has no thread, and joining it would throw, hence the joinable check.
    guard_.reset();
    if (thread_.joinable()) thread_.join();
    async::UnregisterLoop(io_);
  }
  void Start() {
    thread_ = std::thread([this] { io_.run(); });
  }
  asio::any_io_executor Executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// The scripted peer.

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  using OnRequest = std::function<void(Peer&, const boost::json::object&)>;
  // The script is held by pointer to FakeJanus::onRequest, not by copy, so a test may assign or
  // replace it after the peer has connected. It also means the FakeJanus must outlive the messages
  // its peers handle.
  Peer(OnRequest* onRequest) : onRequest_(onRequest), core_(this, ws::ConnectionOptions{}) {}
  ws::Connection<Peer>& core() { return core_; }

  // The text goes out as it is, with no check that it is JSON, which is what lets a test send
  // broken messages.
  void Send(std::string text) { core_.Enqueue(ws::Message::Text(std::move(text))); }
  // Reply answers a request: kind and further fields ("" or ",\"k\":v...").
  void Reply(const boost::json::object& request, std::string_view kind, std::string_view rest = "") {
    // The reply copies the request's transaction id, which is how the gateway finds the caller.
    // For transaction "7", kind "ack" and no rest, this gives {"janus":"ack","transaction":"7"}.
    // The rest is pasted in before the closing brace, so it must begin with a comma when it is not
    // empty.
    Send(std::string(R"({"janus":")") + std::string(kind) + R"(","transaction":")" +
         std::string(request.at("transaction").as_string()) + "\"" + std::string(rest) + "}");
  }

  bool wsText(std::string&& message) {
    auto parsed = boost::json::parse(message);
    // Recorded before the script runs, so that a test can inspect requests the script ignores. The
    // script receives a reference into this vector, which the next request may invalidate by
    // growing it: a script that wants to answer later must keep a copy.
    requests.push_back(parsed.as_object());
    // An empty script is allowed; the request is then recorded and stays unanswered.
    if (*onRequest_) (*onRequest_)(*this, requests.back());
    return true;
  }
  bool wsBinary(std::string&&) { return true; }
  void wsPing(std::string_view) {}
  void wsPong(std::string_view) {}
  void wsPeerClosed(uint16_t, std::string_view) {}
  void wsReadError(std::string_view) {}
  void wsWriteFailed(const ws::Message&, std::string_view) {}
  void wsQueueFull(size_t, size_t) {}
  void wsWritten(const ws::Message&) {}
  bool wsBusy() const { return false; }
  void wsFinished(std::vector<ws::MessagePtr>) { finished = true; }

  std::vector<boost::json::object> requests;
  bool finished = false;

 private:
  OnRequest* onRequest_;
  ws::Connection<Peer> core_;
};

// FakeJanus accepts gateway connections on 127.0.0.1 (subprotocol
// "janus-protocol") and hands each request to onRequest.
class FakeJanus {
 public:
  explicit FakeJanus(asio::any_io_executor executor)
      : acceptor_(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // The endpoint's port 0 lets the system choose a free port, which Url() reads back from the
    // acceptor. Accepting runs as a detached coroutine and ends when Close() closes the acceptor.
    asio::co_spawn(executor, accept(), asio::detached);
  }
  ~FakeJanus() { Close(); }
  void Close() {
    error_code ec;
    // The pending async_accept completes with an error, which ends the accept loop. Close() runs
    // again from the destructor after a test has called it, so the overload with an error code is
    // used: it does not throw.
    acceptor_.close(ec);
    for (auto& peer : peers) peer->core().Abort();
  }
  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }
  // The first gateway that connected. at() throws when none has, so call it only after a
  // successful Connect.
  Peer& peer() { return *peers.at(0); }

  Peer::OnRequest onRequest;
  std::vector<std::shared_ptr<Peer>> peers;
  std::string protocol;  // the subprotocol asked for

 private:
  // Handles one handshake at a time. A connection that fails to send a proper upgrade request is
  // dropped, and the loop goes on to the next; an accept error ends the loop.
  asio::awaitable<void> accept() {
    for (;;) {
      error_code ec;
      tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto token = asio::redirect_error(asio::use_awaitable, ec);
      http::AnyStream stream(http::MakeTcpStream(std::move(socket)));
      beast::flat_buffer buffer;
      beast::http::request<beast::http::empty_body> request;
      co_await beast::http::async_read(stream, buffer, request, token);
      if (ec || !beast::websocket::is_upgrade(request)) continue;
      // Stored for the test to check. The response below names the fixed subprotocol whatever was
      // asked for, so a gateway asking for the wrong one shows up here.
      protocol = std::string(request[beast::http::field::sec_websocket_protocol]);
      std::string response =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Protocol: janus-protocol\r\nSec-WebSocket-Accept: " +
          ws::AcceptKey(std::string(request[beast::http::field::sec_websocket_key])) + "\r\n\r\n";
      // The accept key in the response is computed from the key the client sent, as the WebSocket
      // handshake demands; a fixed value would be refused by a client that verifies it.
      auto peer = std::make_shared<Peer>(&onRequest);
      // async_read may take more bytes from the socket than the HTTP request holds. Whatever is
      // left in the buffer already belongs to the WebSocket stream and is handed on with it;
      // otherwise the first frame could be lost or cut.
      std::string ahead(static_cast<const char*>(buffer.data().data()), buffer.size());
      peer->core().Attach(ws::WithReadAhead(std::move(stream), std::move(ahead)), acceptor_.get_executor(),
                          ws::Message::Raw(std::move(response)));
      // There is no suspension between starting the peer and listing it. With the gateway on the
      // same loop, peer() therefore works as soon as Connect has returned.
      peer->core().Start();
      peers.push_back(peer);
    }
  }

  tcp::acceptor acceptor_;
};

// Answers "create" and "attach" like Janus (session 5, handles counted
// from 6) and hands every other request to `other`.
Peer::OnRequest SessionsAnd(std::function<void(Peer&, const boost::json::object&)> other) {
  // The counter is shared through a pointer because std::function copies its target: copies of
  // this script go on counting together, 6, 7 and so on, instead of each starting at 6 again. It
  // also lets the const call operator change the count.
  auto nextHandle = std::make_shared<uint64_t>(6);
  return [other = std::move(other), nextHandle](Peer& peer, const boost::json::object& request) {
    const auto& kind = request.at("janus").as_string();
    // Each "create" gets the same id 5, so a test using this script should create one session per
    // gateway.
    if (kind == "create") return peer.Reply(request, "success", R"(,"data":{"id":5})");
    if (kind == "attach") {
      return peer.Reply(request, "success",
                        R"(,"session_id":5,"data":{"id":)" + std::to_string((*nextHandle)++) + "}");
    }
    other(peer, request);
  };
}

// Counts the notices of a broken connection and checks that each arrives on the executor the
// listener named. The count is atomic because the notice may come on another loop's thread while
// the test reads it from its own.
class CountingListener : public GatewayListener {
 public:
  explicit CountingListener(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  asio::any_io_executor ListenerExecutor() const override { return executor_; }
  void ConnectionInterrupted() override {
    EXPECT_TRUE(async::RunningOn(executor_));
    ++interrupted;
  }
  std::atomic<int> interrupted{0};

 private:
  asio::any_io_executor executor_;
};

// Keeps the events of one or more handles in the order they were delivered, each with the id of
// its handle. Events are appended on the listener's loop and read from the test's, so the mutex
// guards everything, and Events() hands out a copy.
class RecordingHandleListener : public HandleListener {
 public:
  explicit RecordingHandleListener(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  asio::any_io_executor ListenerExecutor() const override { return executor_; }
  void OnHandleEvent(const std::shared_ptr<Handle>& handle, Message message) override {
    std::lock_guard lock(mu_);
    // Remembered rather than asserted here: the flag stays set after a single event on the wrong
    // executor, and the test checks it once at the end.
    if (!async::RunningOn(executor_)) offExecutor_ = true;
    events_.emplace_back(handle->Id(), std::move(message));
  }
  std::vector<std::pair<uint64_t, Message>> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  bool OffExecutor() const {
    std::lock_guard lock(mu_);
    return offExecutor_;
  }

 private:
  asio::any_io_executor executor_;
  mutable std::mutex mu_;
  std::vector<std::pair<uint64_t, Message>> events_;
  bool offExecutor_ = false;
};

// A context whose log lines are kept in memory, so that tests can search them. The logger must be
// declared before ctx, whose initializer uses it.
struct Fixture {
  std::shared_ptr<log::MemoryLogger> logger = std::make_shared<log::MemoryLogger>();
  Context ctx = Context::Background().WithLogger(logger);
};

// Runs the gateway on the calling test's own executor, so gateway, peer and test body share one
// thread and need no locks between them. On failure it returns null after recording the failure,
// and callers must check. The ASSERT macros cannot be used for this: they expand to a plain
// return, which a coroutine does not allow.
asio::awaitable<std::shared_ptr<Gateway>> Connect(const Fixture& f, const FakeJanus& janus,
                                                  std::weak_ptr<GatewayListener> listener = {},
                                                  GatewayOptions options = {}) {
  auto gw = co_await NewGateway(f.ctx, co_await asio::this_coro::executor, janus.Url(), std::move(listener), options);
  // The streamed text is evaluated only when the expectation fails, so error() is not touched on a
  // good result.
  EXPECT_TRUE(gw.ok()) << gw.error().Text();
  if (!gw.ok()) co_return nullptr;
  co_return *gw;
}

// InfoThenMark expects "info" to fail and then marks that it went on.
asio::awaitable<void> InfoThenMark(std::shared_ptr<Gateway> gw, Context ctx, bool* ended) {
  // Cancelling the task makes Info return an error here rather than ending the coroutine at the
  // co_await. The mark set at the end proves that the code after it still ran.
  auto r = co_await gw->Info(ctx);
  EXPECT_FALSE(r.ok());
  if (!r.ok()) EXPECT_EQ(r.error().Text(), "request canceled");
  *ended = true;
}

// ---------------------------------------------------------------------------

TEST(GatewayTest, RepliesReachTheirOwnCallerInAnyOrder) {
  RunLoop([]() -> asio::awaitable<void> {
    Fixture f;
    FakeJanus janus(co_await asio::this_coro::executor);
    // Both attach requests are held, then answered in reverse order, each
    // with a handle id that tells the plugin it was asked for.
    std::vector<boost::json::object> held;
    // "create" is answered by the base script at once, while "attach" is caught before it can
    // reach that script. Nothing is answered until two attach requests are held, so the test must
    // have both under way at the same time.
    janus.onRequest = [&, base = SessionsAnd([](Peer&, const boost::json::object&) {})](
                          Peer& peer, const boost::json::object& request) {
      if (request.at("janus").as_string() != "attach") return base(peer, request);
      held.push_back(request);
      if (held.size() < 2) return;
      for (auto it = held.rbegin(); it != held.rend(); ++it) {
        // The handle id depends on the plugin in the request, not on the order of arrival. Were
        // replies matched to callers by order, the two ids would be swapped and the checks below
        // would fail.
        const bool a = it->at("plugin").as_string() == "plugin.a";
        peer.Reply(*it, "success", a ? R"(,"data":{"id":100})" : R"(,"data":{"id":200})");
      }
    };
    auto gw = co_await Connect(f, janus);
    if (!gw) co_return;
    EXPECT_EQ(janus.protocol, "janus-protocol");
    auto session = co_await gw->Create(f.ctx);
    EXPECT_TRUE(session.ok());
    if (!session.ok()) co_return;
    EXPECT_EQ((*session)->Id(), 5u);

    std::vector<std::string> plugins = {"plugin.a", "plugin.b"};
    std::map<std::string, uint64_t> ids;
    // The two attaches must overlap: awaited one after the other, the first would wait for a reply
    // the peer holds back until the second arrives. Both coroutines run on the test's executor, so
    // they can write to the map without a lock.
    co_await async::FanOut(co_await asio::this_coro::executor, plugins,
                           [&, s = *session](std::string plugin) -> asio::awaitable<void> {
                             auto handle = co_await s->Attach(f.ctx, plugin, {});
                             EXPECT_TRUE(handle.ok()) << plugin;
                             if (handle.ok()) ids[plugin] = (*handle)->Id();
                           });
    EXPECT_EQ(ids["plugin.a"], 100u);
    EXPECT_EQ(ids["plugin.b"], 200u);
    EXPECT_EQ(held.size(), 2u);
    if (held.size() != 2) co_return;
    const auto t0 = std::stoull(std::string(held[0].at("transaction").as_string()));
    const auto t1 = std::stoull(std::string(held[1].at("transaction").as_string()));
    // "create" took transaction 1, so the attaches have 2 and 3. Which of them came first is not
    // assumed, hence max and min: 3 == 2 + 1.
    EXPECT_EQ(std::max(t0, t1), std::min(t0, t1) + 1);
    // The first request of a gateway has transaction 1.
    EXPECT_EQ(janus.peer().requests.at(0).at("transaction").as_string(), "1");
    // Ids go out as numbers.
    EXPECT_TRUE(held[0].at("session_id").is_number());

    // A transaction is removed when its reply ends it, while the session and both its handles stay
    // registered until they are destroyed, detached or the gateway closes.
    auto stats = co_await gw->Stats();
    EXPECT_EQ(stats.transactions, 0u);
    EXPECT_EQ(stats.sessions, 1u);
    EXPECT_EQ(stats.handles, 2u);
    gw->Close();
  });
}

TEST(GatewayTest, EachRequestAcceptsOnlyItsReplies) {
  // What the peer sends back (after "ack" where the case says so) and what
  // the caller gets.
  struct Case {
    const char* op;
    std::vector<std::string> replies;  // kind and rest, "kind|rest"
    const char* error;                 // empty: success
    // Compared only when an error is expected. An error reply carries Janus's own code, while a
    // reply of the wrong kind gives 0.
    int64_t code;
  };
  // The op names are the test's own. "request" and "message" both go out as the Janus kind
  // "message", which is why both name 'message' in their errors. They differ in how they treat an
  // "ack": it ends a "request" with an error, but a "message" passes over it and waits for the
  // next reply.
  const std::vector<Case> cases = {
      {"info", {"server_info|,\"name\":\"J\",\"version\":1102"}, "", 0},
      {"info", {"success|"}, "unexpected response received to 'info' request", 0},
      {"create", {"error|,\"error\":{\"code\":490,\"reason\":\"boom\"}"}, "boom", 490},
      {"create", {"ack|"}, "unexpected response received to 'create' request", 0},
      {"attach", {"error|,\"error\":{\"code\":458,\"reason\":\"No such session 5\"}"}, "No such session 5", 458},
      {"keepalive", {"ack|"}, "", 0},
      {"keepalive", {"success|"}, "unexpected response received to 'keepalive' request", 0},
      {"destroy", {"success|"}, "", 0},
      {"destroy", {"ack|"}, "", 0},
      {"request", {"success|,\"plugindata\":{\"plugin\":\"p\",\"data\":{\"list\":[]}}"}, "", 0},
      {"request", {"ack|"}, "unexpected response received to 'message' request", 0},
      {"message", {"ack|", "event|,\"plugindata\":{\"plugin\":\"p\",\"data\":{}},\"jsep\":{\"type\":\"answer\"}"}, "", 0},
      {"message", {"ack|", "error|,\"error\":{\"code\":426,\"reason\":\"No such room\"}"}, "No such room", 426},
      {"message", {"success|"}, "unexpected response received to 'message' request", 0},
      {"trickle", {"ack|"}, "", 0},
      {"trickle", {"success|"}, "unexpected response received to 'trickle' request", 0},
      {"detach", {"success|"}, "", 0},
      {"detach", {"error|,\"error\":{\"code\":459,\"reason\":\"No such handle\"}"}, "No such handle", 459},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " answered with " + c.replies.back());
    // Each case has its own loop, peer and gateway, so transaction and handle ids start afresh and
    // a failed case leaves nothing behind for the next.
    RunLoop([&]() -> asio::awaitable<void> {
      Fixture f;
      FakeJanus janus(co_await asio::this_coro::executor);
      // Shows that the request under test really reached the script. Without it, a case expecting
      // success could pass although its op never sent anything.
      bool scripted = false;
      auto script = [&](Peer& peer, const boost::json::object& request) {
        scripted = true;
        for (const auto& reply : c.replies) {
          // Splits at the first bar: "ack|" gives the kind "ack" and an empty rest. All replies of
          // a case are sent back to back, so an "ack" and the "event" after it may reach the
          // gateway together.
          const auto bar = reply.find('|');
          peer.Reply(request, reply.substr(0, bar), reply.substr(bar + 1));
        }
      };
      const std::string op = c.op;
      // The base script would answer "create" and "attach" with success by itself, so when one of
      // them is the op under test it is sent to the case's script first. For "attach", the
      // "create" before it still gets the normal answer.
      janus.onRequest = [&, base = SessionsAnd(script)](Peer& peer, const boost::json::object& request) {
        const auto& kind = request.at("janus").as_string();
        if ((op == "create" && kind == "create") || (op == "attach" && kind == "attach")) return script(peer, request);
        base(peer, request);
      };
      auto gw = co_await Connect(f, janus);
      if (!gw) co_return;
      // Starts as success and is overwritten only by errors. An error in a preparing step, such as
      // "create", is therefore reported too instead of being taken for the op's success. The
      // lambda is generic because the operations return different result types.
      Result<bool> outcome = true;
      auto take = [&](const auto& result) {
        if (!result.ok()) outcome = result.error();
      };
      if (op == "info") {
        take(co_await gw->Info(f.ctx));
      } else {
        auto session = co_await gw->Create(f.ctx);
        take(session);
        if (session.ok() && op == "attach") {
          take(co_await (*session)->Attach(f.ctx, "janus.plugin.videoroom", {}));
        } else if (session.ok() && op == "keepalive") {
          take(co_await (*session)->KeepAlive(f.ctx));
        } else if (session.ok() && op == "destroy") {
          take(co_await (*session)->Destroy(f.ctx));
          // A session is forgotten only when "destroy" succeeds, so the expected count follows the
          // outcome.
          EXPECT_EQ((co_await gw->Stats()).sessions, outcome.ok() ? 0u : 1u);
        } else if (session.ok() && op != "create") {
          auto handle = co_await (*session)->Attach(f.ctx, "janus.plugin.videoroom", {});
          EXPECT_TRUE(handle.ok());
          if (!handle.ok()) co_return;
          auto h = *handle;
          if (op == "request") {
            auto reply = co_await h->Request(f.ctx, RawJson(R"({"request":"list"})"));
            take(reply);
            if (reply.ok()) EXPECT_EQ(reply->plugindata->data.view(), R"({"list":[]})");
          } else if (op == "message") {
            auto reply = co_await h->Message(f.ctx, RawJson(R"({"request":"configure"})"), RawJson(R"({"type":"offer"})"));
            take(reply);
            if (reply.ok()) EXPECT_EQ(reply->jsep.view(), R"({"type":"answer"})");
            // Nothing is sent after the message, so the last recorded request is the one under
            // test. Its handle id is 6, the first that the base script gives out.
            const auto& sent = janus.peer().requests.back();
            EXPECT_EQ(sent.at("jsep").at("type").as_string(), "offer");
            EXPECT_EQ(sent.at("handle_id").as_int64(), 6);
          } else if (op == "trickle") {
            take(co_await h->Trickle(f.ctx, RawJson(R"({"completed":true})")));
            EXPECT_TRUE(janus.peer().requests.back().at("candidate").at("completed").as_bool());
          } else if (op == "detach") {
            take(co_await h->Detach(f.ctx));
            // In the case answered with error 459 the handle stays registered and the count is 1;
            // after a success it is 0.
            EXPECT_EQ((co_await gw->Stats()).handles, outcome.ok() ? 0u : 1u);
          }
        }
      }
      EXPECT_TRUE(scripted);
      if (c.error[0] == '\0') {
        EXPECT_TRUE(outcome.ok()) << outcome.error().Text();
      } else {
        EXPECT_FALSE(outcome.ok());
        if (!outcome.ok()) {
          EXPECT_EQ(outcome.error().Text(), c.error);
          EXPECT_EQ(ErrorCode(outcome.error()), c.code);
        }
      }
      // Holds for the failed cases as well: a reply of the wrong kind still ends its transaction
      // and must not leave an entry in the table.
      EXPECT_EQ((co_await gw->Stats()).transactions, 0u);
      gw->Close();
    });
  }
}

TEST(GatewayTest, InvalidOutgoingJsonIsRefusedBeforeSending) {
  RunLoop([]() -> asio::awaitable<void> {
    Fixture f;
    FakeJanus janus(co_await asio::this_coro::executor);
    janus.onRequest = SessionsAnd([](Peer&, const boost::json::object&) {});
    auto gw = co_await Connect(f, janus);
    if (!gw) co_return;
    auto session = co_await gw->Create(f.ctx);
    auto handle = co_await (*session)->Attach(f.ctx, "p", {});
    EXPECT_TRUE(handle.ok());
    if (!handle.ok()) co_return;
    // Taken after "create" and "attach", so any growth from here on means that a refused request
    // was sent after all.
    const size_t sent = janus.peer().requests.size();
    // The three calls cover a body cut off in the middle, a valid body with a broken jsep, and an
    // empty candidate. Empty is refused for a candidate, whereas an empty jsep is allowed and
    // simply left out.
    EXPECT_FALSE((co_await (*handle)->Request(f.ctx, RawJson(R"({"request":)"))).ok());
    EXPECT_FALSE((co_await (*handle)->Message(f.ctx, RawJson("{}"), RawJson("{,}"))).ok());
    EXPECT_FALSE((co_await (*handle)->Trickle(f.ctx, RawJson())).ok());
    EXPECT_EQ(janus.peer().requests.size(), sent);
    EXPECT_EQ((co_await gw->Stats()).transactions, 0u);
    gw->Close();
  });
}

TEST(GatewayTest, AnUnansweredRequestEndsAtItsTimeLimitOrWithItsCaller) {
  RunLoop([]() -> asio::awaitable<void> {
    Fixture f;
    FakeJanus janus(co_await asio::this_coro::executor);
    std::vector<boost::json::object> unanswered;
    // Nothing is ever answered, so each request below must end by the caller's side or the time
    // limit. The copies are kept for a late reply at the end.
    janus.onRequest = [&](Peer&, const boost::json::object& request) { unanswered.push_back(request); };
    GatewayOptions options;
    // Much longer than the 20ms used below, so the error text tells which limit struck first. It
    // appears in the message as 0.2s.
    options.requestTimeout = 200ms;
    auto gw = co_await Connect(f, janus, {}, options);
    if (!gw) co_return;

    // The gateway's time limit.
    auto info = co_await gw->Info(f.ctx);
    EXPECT_FALSE(info.ok());
    if (!info.ok()) {
      EXPECT_TRUE(info.error().Is(kErrTimeout));
      EXPECT_EQ(info.error().Text(), "no reply to 'info' request within 0.2s");
    }
    // The caller's deadline, before the gateway's.
    auto ex = co_await asio::this_coro::executor;
    info = co_await gw->Info(f.ctx.WithTimeout(ex, 20ms));
    EXPECT_FALSE(info.ok());
    if (!info.ok()) EXPECT_EQ(info.error().Text(), "context deadline exceeded");
    // The caller's context cancelled while it waits.
    auto cancelled = f.ctx.WithCancel();
    // The lambda's copy of the context shares its state with the one Info waits on, so cancelling
    // the copy ends the request. It runs in a coroutine of its own because the test itself is
    // suspended in Info.
    asio::co_spawn(ex, [cancelled]() -> asio::awaitable<void> {
      co_await Sleep(20ms);
      cancelled.Cancel();
    }, asio::detached);
    info = co_await gw->Info(cancelled);
    EXPECT_FALSE(info.ok());
    if (!info.ok()) EXPECT_EQ(info.error().Text(), "context canceled");
    // A context that has ended already.
    info = co_await gw->Info(cancelled);
    EXPECT_FALSE(info.ok());
    // The caller's task cancelled.
    auto tasks = async::TaskGroup::Create(f.logger, "callers");
    bool ended = false;
    tasks->Spawn(ex, InfoThenMark(gw, f.ctx, &ended));
    // Gives the request time to reach the peer, so that Stop() cancels one that is really waiting
    // for a reply.
    co_await Sleep(20ms);
    tasks->Stop();
    // Waiting for the group is needed before reading the flag, and also because the task writes
    // through a pointer to this local variable.
    co_await tasks->Wait();
    EXPECT_TRUE(ended);
    EXPECT_EQ((co_await gw->Stats()).transactions, 0u);

    // A late reply finds no transaction.
    EXPECT_EQ(unanswered.size(), 4u);
    janus.peer().Reply(unanswered.at(0), "server_info");
    EXPECT_TRUE(co_await WaitUntil([&] {
      return f.logger->Contains("Received event for unknown transaction, ignoring: {\"janus\":\"server_info\",\"transaction\":\"1\"}");
    }));
    EXPECT_TRUE(gw->Connected());
    gw->Close();
  });
}

TEST(GatewayTest, PendingRequestsFailAtOnceWhenTheConnectionEnds) {
  for (bool peerDrops : {true, false}) {
    SCOPED_TRACE(peerDrops ? "the peer drops the connection" : "the gateway is closed");
    RunLoop([&]() -> asio::awaitable<void> {
      Fixture f;
      FakeJanus janus(co_await asio::this_coro::executor);
      size_t received = 0;
      janus.onRequest = SessionsAnd([&](Peer&, const boost::json::object&) { ++received; });
      auto ex = co_await asio::this_coro::executor;
      // The listener lives on another thread than the gateway, so the notice has to cross over to
      // the executor the listener names.
      OtherLoop listenerLoop;
      auto listener = std::make_shared<CountingListener>(listenerLoop.Executor());
      // The gateway holds the listener weakly; the local shared pointer keeps it alive until the
      // end of the test.
      auto gw = co_await Connect(f, janus, listener);
      if (!gw) co_return;
      auto session = co_await gw->Create(f.ctx);
      EXPECT_TRUE(session.ok());
      if (!session.ok()) co_return;
      auto s = *session;
      auto handle = co_await s->Attach(f.ctx, "janus.plugin.videoroom", {});
      EXPECT_TRUE(handle.ok());
      if (!handle.ok()) co_return;
      auto h = *handle;

      // Three requests wait (the peer does not answer them).
      std::vector<std::optional<Error>> errors(3);
      std::vector<int> which = {0, 1, 2};
      auto waiting = std::make_shared<OneShotEvent>();
      // Spawned rather than awaited, because the test has to go on and end the connection while
      // the requests wait. The coroutines refer to local variables, so the event set on completion
      // must be awaited before those are read or go out of scope.
      asio::co_spawn(ex, async::FanOut(ex, which, [&, gw, s, h](int i) -> asio::awaitable<void> {
        Status st = Ok();
        if (i == 0) {
          auto r = co_await gw->Info(f.ctx);
          if (!r.ok()) st = r.error();
        } else if (i == 1) {
          auto r = co_await s->KeepAlive(f.ctx);
          if (!r.ok()) st = r.error();
        } else {
          auto r = co_await h->Message(f.ctx, RawJson(R"({"request":"configure"})"), RawJson());
          if (!r.ok()) st = r.error();
        }
        if (!st.ok()) errors[i] = st.error();
      }), [waiting](std::exception_ptr) { waiting->Set(); });
      // The peer must have seen all three first. A request made after the connection ended would
      // fail with "not connected" and not show how pending ones are treated. The count leaves out
      // "create" and "attach", which the base script answers.
      EXPECT_TRUE(co_await WaitUntil([&] { return received == 3; }));
      EXPECT_EQ((co_await gw->Stats()).transactions, 3u);

      if (peerDrops) {
        janus.peer().core().Abort();
      } else {
        gw->Close();
      }
      co_await waiting->Wait();
      for (int i : which) {
        EXPECT_TRUE(errors[i].has_value()) << i;
        if (errors[i]) {
          EXPECT_EQ(errors[i]->Text(), "cancelled");
          EXPECT_EQ(ErrorCode(*errors[i]), kErrorCancelled);
        }
      }
      EXPECT_FALSE(gw->Connected());
      // A new request on a dead gateway is refused with an error text of its own, different from
      // the one for requests that were cut off.
      auto after = co_await gw->Info(f.ctx);
      EXPECT_FALSE(after.ok());
      if (!after.ok()) EXPECT_EQ(after.error().Text(), "not connected");
      auto stats = co_await gw->Stats();
      EXPECT_EQ(stats.transactions, 0u);
      EXPECT_EQ(stats.sessions, 0u);
      if (peerDrops) {
        EXPECT_TRUE(co_await WaitUntil([&] { return listener->interrupted.load() == 1; }));
        EXPECT_TRUE(f.logger->Contains("conn.NextReader: "));
      }
      gw->Close();  // again: nothing happens
      // Leaves time for a second or unwanted notice to arrive, since its absence cannot be waited
      // for. The listener must have been told once after a drop and not at all after Close().
      co_await Sleep(50ms);
      EXPECT_EQ(listener->interrupted.load(), peerDrops ? 1 : 0);
    });
  }
}

TEST(GatewayTest, BadMessagesAreLoggedAndSkipped) {
  RunLoop([]() -> asio::awaitable<void> {
    Fixture f;
    FakeJanus janus(co_await asio::this_coro::executor);
    // Before answering "info", the peer sends everything a broken server
    // might; one line is logged for each, and only the request waits on.
    struct Bad {
      std::string message;
      std::string logged;
    };
    std::vector<Bad> bad;
    janus.onRequest = [&](Peer& peer, const boost::json::object& request) {
      const std::string t(request.at("transaction").as_string());
      // The table is built here because several rows need the id of the waiting "info" request.
      // The truncated message, the one whose version is a string and the one of unknown kind all
      // carry it, and none of them may end that request.
      bad = {
          {R"({"janus":"server_info","transaction":")" + t, "json.Unmarshal of {\"janus\":\"server_info\",\"transaction\":\"" + t + ": json"},
          {"not json at all", "json.Unmarshal of not json at all: json"},
          {R"({"janus":"server_info","transaction":")" + t + R"(","version":"x"})", "key \"version\""},
          {R"({"janus":"surprise","transaction":")" + t + R"("})", "Unknown message type received: {\"janus\":\"surprise\""},
          {R"({"janus":"ack","transaction":"x1"})", "Could not decode transaction id x1: invalid syntax"},
          {R"({"janus":"ack","transaction":"99999999999999999999"})", "Could not decode transaction id 99999999999999999999: value out of range"},
          {R"({"janus":"event","session_id":77,"sender":5})", "Unable to deliver message {\"janus\":\"event\",\"session_id\":77,\"sender\":5}. Session 77 gone?"},
          {R"({"janus":"timeout","session_id":77})", "Received event without handle, ignoring: {\"janus\":\"timeout\",\"session_id\":77}"},
          {R"({"janus":"ack","transaction":"4242"})", "Received event for unknown transaction, ignoring: {\"janus\":\"ack\",\"transaction\":\"4242\"}"},
      };
      // All the bad messages go out before the good reply on the same connection. When Info
      // returns, the gateway has read them all, so the log can be checked without waiting.
      for (const auto& b : bad) peer.Send(b.message);
      peer.Reply(request, "server_info", R"(,"name":"after all")");
    };
    auto gw = co_await Connect(f, janus);
    if (!gw) co_return;
    auto info = co_await gw->Info(f.ctx);
    EXPECT_TRUE(info.ok()) << info.error().Text();
    if (info.ok()) EXPECT_EQ(info->name, "after all");
    const std::string log = f.logger->Text();
    for (const auto& b : bad) {
      // Texts longer than 20 characters must also appear just once. Of these rows, only the one
      // about the key "version", with 13 characters, is exempt from that.
      const size_t at = log.find(b.logged);
      EXPECT_NE(at, std::string::npos) << b.logged << "\n" << log;
      // Each once.
      if (at != std::string::npos && b.logged.size() > 20) EXPECT_EQ(log.find(b.logged, at + 1), std::string::npos);
    }
    EXPECT_TRUE(gw->Connected());
    gw->Close();
  });
}

TEST(GatewayTest, EventsReachTheHandleListenerInOrderOnItsExecutor) {
  RunLoop([]() -> asio::awaitable<void> {
    Fixture f;
    FakeJanus janus(co_await asio::this_coro::executor);
    // Only "detach" gets an answer besides "create" and "attach"; the events are sent by the test
    // itself and not in reply to a request.
    janus.onRequest = SessionsAnd([](Peer& peer, const boost::json::object& request) {
      if (request.at("janus").as_string() == "detach") peer.Reply(request, "success");
    });
    OtherLoop listenerLoop;
    auto listener = std::make_shared<RecordingHandleListener>(listenerLoop.Executor());
    auto gw = co_await Connect(f, janus);
    if (!gw) co_return;
    auto session = co_await gw->Create(f.ctx);
    auto first = co_await (*session)->Attach(f.ctx, "janus.plugin.videoroom", listener);
    auto second = co_await (*session)->Attach(f.ctx, "janus.plugin.videoroom", listener);
    EXPECT_TRUE(first.ok() && second.ok());
    if (!first.ok() || !second.ok()) co_return;
    EXPECT_EQ((*first)->Id(), 6u);
    EXPECT_EQ((*second)->Id(), 7u);
    // Events alternate between the two handles, even numbers to 6 and odd ones to 7, and n counts
    // through both. As one listener serves both handles, this checks the order across handles and
    // not just within each.
    for (int i = 0; i < 50; ++i) {
      janus.peer().Send(R"({"janus":"event","session_id":5,"sender":)" + std::to_string(6 + i % 2) +
                        R"(,"plugindata":{"plugin":"janus.plugin.videoroom","data":{"n":)" + std::to_string(i) + "}}}");
    }
    janus.peer().Send(R"({"janus":"webrtcup","session_id":5,"sender":6})");
    // A message with a transaction goes to its transaction, never to a handle.
    janus.peer().Send(R"({"janus":"event","session_id":5,"sender":6,"transaction":"777"})");
    // The 50 events and the "webrtcup" make 51; the message with transaction 777 must not be
    // counted.
    EXPECT_TRUE(co_await WaitUntil([&] { return listener->Count() == 51; }));
    auto events = listener->Events();
    EXPECT_EQ(events.size(), 51u);
    if (events.size() != 51) co_return;
    for (int i = 0; i < 50; ++i) {
      EXPECT_EQ(events[i].first, 6u + i % 2);
      EXPECT_EQ(events[i].second.plugindata->data.view(), "{\"n\":" + std::to_string(i) + "}");
    }
    EXPECT_EQ(events[50].second.kind, MessageKind::kWebrtcUp);
    EXPECT_FALSE(listener->OffExecutor());

    // After "detach" the handle's events are dropped.
    EXPECT_TRUE((co_await (*first)->Detach(f.ctx)).ok());
    janus.peer().Send(R"({"janus":"hangup","session_id":5,"sender":6,"reason":"gone"})");
    // The log line is the sign that the gateway has handled the "hangup". Checking the count
    // without waiting for it would prove nothing, as the message might still be on its way.
    EXPECT_TRUE(co_await WaitUntil([&] { return f.logger->Contains(". Handle 6 gone?"); }));
    EXPECT_EQ(listener->Count(), 51u);
    gw->Close();
  });
}

TEST(GatewayTest, ASlowListenerHoldsReadingBack) {
  RunLoop([]() -> asio::awaitable<void> {
    Fixture f;
    FakeJanus janus(co_await asio::this_coro::executor);
    std::optional<boost::json::object> infoRequest;
    janus.onRequest = SessionsAnd([&](Peer&, const boost::json::object& request) { infoRequest = request; });
    OtherLoop listenerLoop(/*start=*/false);  // not running yet
    auto listener = std::make_shared<RecordingHandleListener>(listenerLoop.Executor());
    auto gw = co_await Connect(f, janus);
    if (!gw) co_return;
    auto session = co_await gw->Create(f.ctx);
    auto handle = co_await (*session)->Attach(f.ctx, "janus.plugin.videoroom", listener);
    EXPECT_TRUE(handle.ok());
    if (!handle.ok()) co_return;
    // More events than the gateway hands out without their being taken,
    // then the reply to a request.
    auto ex = co_await asio::this_coro::executor;
    bool answered = false;
    // Started before the events are sent, so its request is already with the peer and the test can
    // choose when the reply goes out.
    asio::co_spawn(ex, [&, gw]() -> asio::awaitable<void> {
      auto info = co_await gw->Info(f.ctx);
      EXPECT_TRUE(info.ok());
      answered = true;
    }, asio::detached);
    EXPECT_TRUE(co_await WaitUntil([&] { return infoRequest.has_value(); }));
    // Must stay above the number of undelivered events at which the gateway pauses reading; below
    // it, the reply would be read at once and the check further down would fail.
    constexpr int kEvents = 600;
    for (int i = 0; i < kEvents; ++i) {
      janus.peer().Send(R"({"janus":"media","session_id":5,"sender":6,"type":"audio","receiving":true,"n":)" +
                        std::to_string(i) + "}");
    }
    // Queued behind the events on the same connection, so the gateway can reach it only by reading
    // past all of them.
    janus.peer().Reply(*infoRequest, "server_info");
    // Long enough for the gateway to read whatever it is willing to, yet far below the default
    // request limit of 10 seconds, so the waiting "info" does not time out.
    co_await Sleep(200ms);
    EXPECT_FALSE(answered) << "reading went on past the undelivered events";
    // The queued events now run and the number of undelivered ones falls, which lets the paused
    // read loop continue to the reply. The full count below shows that events were held back, not
    // thrown away.
    listenerLoop.Start();
    EXPECT_TRUE(co_await WaitUntil([&] { return answered; }));
    EXPECT_EQ(listener->Count(), static_cast<size_t>(kEvents));
    gw->Close();
  });
}

TEST(GatewayTest, DialErrorsAreReturned) {
  RunLoop([]() -> asio::awaitable<void> {
    Fixture f;
    auto ex = co_await asio::this_coro::executor;
    // Nothing listens there.
    tcp::acceptor probe(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Binding to port 0 and closing again yields a port that was free a moment ago. The number
    // must be read before the close, since a closed acceptor has no local endpoint.
    const auto port = probe.local_endpoint().port();
    probe.close();
    auto gw = co_await NewGateway(f.ctx, ex, "ws://127.0.0.1:" + std::to_string(port) + "/", {});
    EXPECT_FALSE(gw.ok());
    if (!gw.ok()) EXPECT_NE(gw.error().Text().find("connect"), std::string::npos) << gw.error().Text();
    // A URL with the http scheme instead of ws must fail as well; the test does not fix the text
    // of that error.
    gw = co_await NewGateway(f.ctx, ex, "http://127.0.0.1/", {});
    EXPECT_FALSE(gw.ok());
  });
}

}  // namespace
}  // namespace signaling::janus
