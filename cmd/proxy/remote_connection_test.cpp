/*
 * Drives a RemoteConnection against a scripted FakeProxy on a real event loop and checks what a
 * remote publisher would see. Each script receives the messages of the link and answers, refuses
 * or aborts, so a test steers the handshake and the failures from the far end. The test body, the
 * link and the scripts run on the loop stored in the fixture, which is why plain counters and
 * vectors are shared without locks. A body sets that loop before it connects, and closes the link
 * and waits for its tasks before it returns. The URL cases need no loop.
 */
#include "cmd/proxy/remote_connection.h"

#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "async/testing/run_loop.h"
#include "internal/ws/connection.h"
#include "internal/ws/handshake.h"
#include "log/log.h"
#include "proxy/testing/fake_proxy.h"

namespace signaling::proxy {
namespace {

using testing::FakePeer;
using testing::FakeProxy;

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// Makes a fresh key pair for signing. The pointer starts as null because EVP_PKEY_keygen then
// allocates the key itself; the returned handle owns it and releases it with EVP_PKEY_free.
jwt::Key NewRsaKey() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048);
  EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  return jwt::Key(key, EVP_PKEY_free);
}

// Copies the id of the hello, since the link matches an answer to its request by id.
ServerMessage HelloReply(const ClientMessage& hello, std::string sessionId) {
  ServerMessage reply{.id = hello.id, .type = "hello"};
  reply.hello = HelloServerMessage{"1.0", std::move(sessionId), std::nullopt};
  return reply;
}

ServerMessage ErrorReply(const ClientMessage& request, std::string code) {
  return NewErrorServerMessage(request, api::NewError(std::move(code), "refused"));
}

// Member order matters here: ctx and tasks are initialised from logger, so logger has to be
// declared before them.
class RemoteConnectionTest : public ::testing::Test {
 protected:
  // Uses exec() as owner, so the loop must have been set before. The short backoff (10 to 20 ms in
  // place of the default 1 to 16 s) lets the reconnect tests finish well within their request
  // limits.
  std::shared_ptr<RemoteConnection> Connect(const std::string& url) {
    RemoteConnection::Options options;
    options.url = url;
    options.tokenId = "proxy-b";
    options.tokenKey = key;
    options.initialBackoff = 10ms;
    options.maxBackoff = 20ms;
    // The handler captures the fixture, so the link must be finished before the test ends. It runs
    // on the owner loop, the same one that later reads the vector.
    auto conn = RemoteConnection::Create(ctx, exec(), tasks, options,
                                         [this](const std::string& id) { closedPublishers.push_back(id); });
    EXPECT_TRUE(conn.ok()) << (conn.ok() ? "" : conn.error().Text());
    return conn.ok() ? *conn : nullptr;
  }
  // The test's loop, which owns the link.
  asio::any_io_executor exec() const { return loop; }
  // Static, so that the captureless coroutine lambda below can call it without a fixture object.
  static ClientMessage Command(std::string type, std::string clientId) {
    ClientMessage message{.type = "command"};
    message.command = CommandClientMessage{.type = std::move(type), .client_id = std::move(clientId)};
    return message;
  }
  // Ends the link and what it runs, so that the loop runs out of work.
  asio::awaitable<void> Finish(const std::shared_ptr<RemoteConnection>& conn, FakeProxy& fake) {
    // The link is closed first, then its tasks are waited for, and the fake goes last so that it
    // is still there while the link shuts down.
    conn->Close();
    tasks->Stop();
    co_await tasks->Wait();
    fake.Close();
  }

  // Set as the first step of every coroutine body; each RunLoop call needs its own value, as the
  // previous one has ended.
  asio::any_io_executor loop;
  jwt::Key key = NewRsaKey();
  std::shared_ptr<log::MemoryLogger> logger = std::make_shared<log::MemoryLogger>();
  Context ctx = NewLoggerContext(Context::Background(), logger);
  std::shared_ptr<async::TaskGroup> tasks = async::TaskGroup::Create(logger, "remote");
  std::vector<std::string> closedPublishers;
};

TEST(RemoteProxyUrlTest, ResolvesTheEndpoint) {
  struct Case {
    const char* base;
    const char* want;  // empty: refused
  };
  const Case cases[] = {
      {"http://proxy.example:8080/", "ws://proxy.example:8080/proxy"},
      {"https://proxy.example/media/", "wss://proxy.example/media/proxy"},
      // Without the trailing slash the last segment is replaced.
      {"https://proxy.example/media", "wss://proxy.example/proxy"},
      {"ftp://proxy.example/", ""},
      {"not a url", ""},
      {"http:///nohost", ""},
  };
  for (const auto& c : cases) {
    auto got = RemoteProxyUrl(c.base);
    // An empty want marks a URL that has to be refused; only its first character needs a look.
    if (*c.want == '\0') {
      EXPECT_FALSE(got.ok()) << c.base << " -> " << *got;
    } else {
      // A fatal check, because the next line reads the value. It works by a plain return, so it is
      // usable here but not in the coroutine bodies below, which use EXPECT and branch by hand.
      ASSERT_TRUE(got.ok()) << c.base << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The hello goes first and carries a token of this proxy; requests made
// before the hello is answered follow it, and answers find their request
// by id whatever their order. An error answer is the failure.
TEST_F(RemoteConnectionTest, RequestsWaitForTheHelloAndGetTheirAnswers) {
  async::testing::RunLoop([&]() -> asio::awaitable<void> {
    loop = co_await asio::this_coro::executor;
    std::vector<ClientMessage> held;
    FakeProxy fake(co_await asio::this_coro::executor, [&](FakePeer& peer, const ClientMessage& m) {
      if (m.type == "hello") {
        peer.Reply(HelloReply(m, "session-1"));
        return;
      }
      // Nothing is answered until both commands are in. This proves that the link sends the second
      // without waiting for the answer to the first; otherwise both would run into their 5 s
      // limit.
      held.push_back(m);
      if (held.size() < 2) return;
      // Answered in reverse order.
      ServerMessage streams{.id = held[1].id, .type = "command"};
      streams.command = CommandServerMessage{.id = held[1].command->client_id};
      streams.command->streams.push_back(sfu::PublisherStream{.mid = "0", .type = "video"});
      peer.Reply(streams);
      peer.Reply(ErrorReply(held[0], "unknown_client"));
    });
    auto conn = Connect(fake.Url());
    // Shared with the spawned coroutine, which holds its own reference and fills in the result
    // when it ends.
    auto first = std::make_shared<std::optional<Result<ServerMessage>>>();
    // Everything the coroutine needs is passed as a parameter, which is copied into its frame.
    // Captures would live in the temporary lambda and be gone after this statement. The script
    // relies on this request reaching the fake first: held[0] must be the "missing" one, which
    // gets the error.
    asio::co_spawn(co_await asio::this_coro::executor,
                   [](std::shared_ptr<RemoteConnection> conn, Context ctx,
                      std::shared_ptr<std::optional<Result<ServerMessage>>> out) -> asio::awaitable<void> {
                     *out = co_await conn->RequestMessage(ctx, Command("publish-remote", "missing"));
                   }(conn, ctx.WithTimeout(exec(), 5s), first),
                   asio::detached);
    auto second = co_await conn->RequestMessage(ctx.WithTimeout(exec(), 5s), Command("get-publisher-streams", "pub"));
    EXPECT_TRUE(second.ok() && second->command && second->command->streams.size() == 1u)
        << (second.ok() ? second->String() : second.error().Text());
    // The answer to the second request is sent first, so the first request may still be open at
    // this point.
    EXPECT_TRUE(co_await async::testing::WaitUntil([&] { return first->has_value(); }));
    if (first->has_value()) {
      EXPECT_FALSE((*first)->ok());
      if (!(*first)->ok()) EXPECT_EQ(api::ToError((*first)->error()).code, "unknown_client");
    }

    EXPECT_EQ(fake.paths, std::vector<std::string>{"/proxy"});
    auto received = fake.Received();
    EXPECT_EQ(received.size(), 3u);
    // Repeats the size check as a branch, since the lines below index the messages. Finish has to
    // run on this way out too, or the link would keep the loop busy.
    if (received.size() != 3u || received[0].type != "hello") {
      ADD_FAILURE() << "the hello does not come first";
      co_await Finish(conn, fake);
      co_return;
    }
    const auto& hello = *received[0].hello;
    // No resume id: there is no earlier session to go back to.
    EXPECT_TRUE(hello.resume_id.empty());
    // The token is this proxy's: issuer = token id, no subject, verified by
    // its public key.
    jwt::VerifyOptions verify;
    verify.algorithms = {"RS256"};
    auto token = jwt::Parse(hello.token, verify, [&](const jwt::Token&) -> Result<jwt::Key> { return key; });
    EXPECT_TRUE(token.ok()) << token.error().Text();
    if (token.ok()) {
      EXPECT_EQ(token->claims.at("iss").as_string(), "proxy-b");
      EXPECT_FALSE(token->claims.contains("sub"));
      EXPECT_TRUE(token->claims.contains("iat"));
    }
    EXPECT_NE(received[1].id, received[2].id);
    co_await Finish(conn, fake);
  });
}

// Failures of the link reach every waiting request at once, each with the
// cause: a refused hello, a lost link, a proxy that is not there. A request
// that nobody answers ends with its own time limit.
TEST_F(RemoteConnectionTest, FailuresEndTheWaitingRequests) {
  struct Case {
    const char* name;
    std::function<void(FakePeer&, const ClientMessage&)> script;
    std::string wantCode;  // of the api::Error carried, if any
    // The value "deadline" also selects the short time limit further down.
    std::string wantText;  // part of the failure's text
  };
  const Case cases[] = {
      {"hello refused",
       [](FakePeer& peer, const ClientMessage& m) {
         if (m.type == "hello") peer.Reply(ErrorReply(m, "auth_failed"));
       },
       "auth_failed", "refused"},
      {"link lost",
       [](FakePeer& peer, const ClientMessage& m) {
         if (m.type == "hello") {
           peer.Reply(HelloReply(m, "s"));
         } else {
           peer.Abort();
         }
       },
       "", "lost"},
      {"no answer",
       [](FakePeer& peer, const ClientMessage& m) {
         if (m.type == "hello") peer.Reply(HelloReply(m, "s"));
       },
       "", "deadline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Finish stopped the group of the previous case, so each case gets a new one.
    tasks = async::TaskGroup::Create(logger, "remote");
    async::testing::RunLoop([&]() -> asio::awaitable<void> {
      loop = co_await asio::this_coro::executor;
      FakeProxy fake(co_await asio::this_coro::executor, c.script);
      auto conn = Connect(fake.Url());
      // The limit is long for the failures that must come first.
      auto limit = c.wantText == "deadline" ? 300ms : 10s;
      auto got = co_await conn->RequestMessage(ctx.WithTimeout(exec(), limit), Command("get-publisher-streams", "p"));
      EXPECT_FALSE(got.ok());
      if (!got.ok()) {
        if (!c.wantCode.empty()) EXPECT_EQ(api::ToError(got.error()).code, c.wantCode);
        // The text tells the causes apart: a request that merely ran out of time would not contain
        // "refused" or "lost".
        EXPECT_NE(got.error().Text().find(c.wantText), std::string::npos) << got.error().Text();
      }
      co_await Finish(conn, fake);
    });
  }

  // Nothing listens: the connect fails and so does the request.
  async::testing::RunLoop([&]() -> asio::awaitable<void> {
    loop = co_await asio::this_coro::executor;
    tasks = async::TaskGroup::Create(logger, "remote");
    std::string url;
    {
      // The inner block destroys the fake before the link is created, which leaves a well-formed
      // URL whose port no longer has a listener.
      FakeProxy gone(co_await asio::this_coro::executor, [](FakePeer&, const ClientMessage&) {});
      url = gone.Url();
    }
    auto conn = Connect(url);
    auto got = co_await conn->RequestMessage(ctx.WithTimeout(exec(), 10s), Command("get-publisher-streams", "p"));
    EXPECT_FALSE(got.ok());
    if (!got.ok()) {
      EXPECT_NE(got.error().Text().find("could not connect to proxy at " + url), std::string::npos)
          << got.error().Text();
    }
    // The steps of Finish by hand, as no fake is left to close.
    conn->Close();
    tasks->Stop();
    co_await tasks->Wait();
  });
}

// After a lost link the session is resumed; a proxy that no longer knows it
// gets a new hello with a token. Events of the other proxy reach the
// handler.
TEST_F(RemoteConnectionTest, ResumesAndRegistersAnew) {
  async::testing::RunLoop([&]() -> asio::awaitable<void> {
    loop = co_await asio::this_coro::executor;
    // Counted across connections, because the same script serves every reconnect. The expected
    // course is hello 1 accepted, command 1 aborts, hello 2 refused, hello 3 accepted, command 2
    // answered.
    int hellos = 0, commands = 0;
    FakeProxy fake(co_await asio::this_coro::executor, [&](FakePeer& peer, const ClientMessage& m) {
      if (m.type != "hello") {
        // The first command loses the link.
        if (++commands == 1) {
          peer.Abort();
          return;
        }
        ServerMessage reply{.id = m.id, .type = "command"};
        reply.command = CommandServerMessage{.id = m.command->client_id};
        peer.Reply(reply);
        return;
      }
      switch (++hellos) {
        case 1: {
          peer.Reply(HelloReply(m, "first"));
          // Carries no id: an event is not the answer to a request.
          ServerMessage closed{.type = "event"};
          closed.event = EventServerMessage{.type = "publisher-closed", .client_id = "pub-1"};
          peer.Reply(closed);
          break;
        }
        case 2:  // the resume
          peer.Reply(ErrorReply(m, "no_such_session"));
          break;
        default:
          peer.Reply(HelloReply(m, "second"));
      }
    });
    auto conn = Connect(fake.Url());
    // A request caught by the lost link fails and is not sent again on the next connection.
    auto lost = co_await conn->RequestMessage(ctx.WithTimeout(exec(), 10s), Command("publish-remote", "p"));
    EXPECT_FALSE(lost.ok());
    // Made while the link is down or being set up again, so it has to outlast the refused resume
    // and go out after the third hello.
    auto got = co_await conn->RequestMessage(ctx.WithTimeout(exec(), 10s), Command("publish-remote", "p"));
    EXPECT_TRUE(got.ok()) << got.error().Text();
    std::vector<std::pair<std::string, std::string>> hellosSeen;  // (resumeid, token set)
    for (const auto& m : fake.Received()) {
      if (m.type == "hello") hellosSeen.emplace_back(m.hello->resume_id, m.hello->token.empty() ? "" : "token");
    }
    // The first hello has a token only, the resume has the session id "first" and no token, and
    // the new registration has a token and no longer names the old session.
    const std::vector<std::pair<std::string, std::string>> want = {{"", "token"}, {"first", ""}, {"", "token"}};
    EXPECT_EQ(hellosSeen, want);
    EXPECT_EQ(closedPublishers, std::vector<std::string>{"pub-1"});
    co_await Finish(conn, fake);
  });
}

}  // namespace
}  // namespace signaling::proxy
