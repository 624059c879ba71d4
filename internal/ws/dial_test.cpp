/*
 * Runs WebSocket dialing end to end over loopback sockets against three kinds of peer: the
 * connection core in its server role on the test's own loop, blocking scripts on a separate
 * thread, and a Python child process. A typical test starts a peer on a port the system picks,
 * builds a URL from that port, and runs a coroutine that dials, sends and reads, then compares
 * what the client reports with what the peer recorded. Peers on the loop share their records
 * without locks; the threaded scripts hand theirs over when the peer's destructor joins the
 * thread. Coroutine bodies pair EXPECT with co_return, because the plain return inside ASSERT does
 * not compile in a coroutine.
 */
#include "async/testing/run_loop.h"
#include "internal/ws/dial.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <gtest/gtest.h>

#include "internal/http/server.h"

// POSIX leaves this declaration to the program; it is passed to posix_spawn so that the Python
// peer inherits the test's environment.
extern char** environ;

namespace signaling::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

using async::testing::Sleep;

// A loop that does not end within 10s fails the test.
void RunLoop(std::function<asio::awaitable<void>()> body) { async::testing::RunLoop(std::move(body), 10s); }

using async::testing::WaitUntil;

// ServerPeer is the accepting end of a test connection: the connection
// core in the server role, recording what it sees.
class ServerPeer : public std::enable_shared_from_this<ServerPeer> {
 public:
  // Only a raw pointer to the owner is handed over here: shared_from_this does not work until
  // make_shared has finished, so attaching and starting are left to the code that creates the
  // peer.
  explicit ServerPeer(const ConnectionOptions& options) : core_(this, options) {}
  Connection<ServerPeer>& core() { return core_; }

  bool wsText(std::string&& message) {
    // The echo is built from the message before the next line moves it away; in the other order
    // the client would get back a moved-from string.
    if (echo) core_.Enqueue(Message::Text(message));
    texts.push_back(std::move(message));
    return true;
  }
  bool wsBinary(std::string&&) { return true; }
  void wsPing(std::string_view) {}
  // Builds an owned string from the view, so the record does not depend on how long the frame's
  // bytes live.
  void wsPong(std::string_view payload) { pongs.emplace_back(payload); }
  void wsPeerClosed(uint16_t code, std::string_view reason) {
    closeCode = code;
    closeReason = std::string(reason);
  }
  void wsReadError(std::string_view what) { errors.emplace_back(what); }
  // Shares one list with read errors, so an empty list shows that neither kind was reported.
  void wsWriteFailed(const Message&, std::string_view what) { errors.emplace_back(what); }
  void wsQueueFull(size_t, size_t) {}
  void wsWritten(const Message&) {}
  bool wsBusy() const { return false; }
  void wsFinished(std::vector<MessagePtr>) { finished = true; }

  bool echo = true;
  std::string host;  // the request's "Host"
  std::vector<std::string> texts;
  std::vector<std::string> pongs;
  std::vector<std::string> errors;
  uint16_t closeCode = 0;
  std::string closeReason;
  bool finished = false;

 private:
  // Declared last, so it is constructed after the records above and destroyed before them: they
  // exist for the core's whole lifetime.
  Connection<ServerPeer> core_;
};

// TestServer accepts WebSockets on 127.0.0.1 (with TLS when given a
// context) on the test's loop.
class TestServer {
 public:
  // Port 0 lets the system choose a free port. The acceptor listens as soon as it is constructed,
  // so a client may connect before the accept coroutine has run. A null TLS context means plain
  // TCP.
  TestServer(asio::any_io_executor executor, std::shared_ptr<asio::ssl::context> tls = nullptr,
             ConnectionOptions options = {})
      : acceptor_(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        tls_(std::move(tls)),
        options_(options) {
    asio::co_spawn(executor, accept(), asio::detached);
  }
  ~TestServer() { Close(); }
  void Close() {
    error_code ec;
    // The overload with an error code does not throw, which matters because the destructor comes
    // through here too, possibly after an explicit Close.
    acceptor_.close(ec);
    for (auto& peer : peers) peer->core().Abort();
  }
  // Throws once the acceptor is closed, so the port has to be asked for before Close.
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }

  std::vector<std::string> subprotocols;  // spoken, in order of preference
  std::vector<std::shared_ptr<ServerPeer>> peers;

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      error_code ec;
      tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      // Closing the acceptor completes the pending accept with an error. By then the server may
      // already be destroyed, so the coroutine leaves without touching a member.
      if (ec) co_return;
      // Each connection gets its own coroutine, so one that stalls in its handshake does not hold
      // up the next accept.
      asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }

  // Does the server half of the upgrade by hand: optional TLS, reading the request, composing the
  // 101 response, then handing the stream to a new ServerPeer. An error at any step returns early,
  // and then no peer is recorded.
  asio::awaitable<void> serve(tcp::socket socket) {
    error_code ec;
    // The token refers to ec, so each operation that uses it overwrites the same variable; ec has
    // to be checked before the next one starts.
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    http::AnyStream stream(tls_ ? http::MakeTlsStream(std::move(socket), tls_) : http::MakeTcpStream(std::move(socket)));
    if (tls_) {
      // Adapts the callback-style handshake to co_await: the generated handler resumes this
      // coroutine and leaves the result in ec.
      co_await asio::async_initiate<decltype(token), void(error_code)>(
          [&](auto handler) { http::AsyncHandshake(stream.impl(), true, {}, http::ShutdownHandler(std::move(handler))); },
          token);
      if (ec) co_return;
    }
    beast::flat_buffer buffer;
    beast::http::request<beast::http::empty_body> request;
    co_await beast::http::async_read(stream, buffer, request, token);
    if (ec || !beast::websocket::is_upgrade(request)) co_return;
    std::string response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Accept: " +
                           AcceptKey(std::string(request[beast::http::field::sec_websocket_key])) + "\r\n";
    const std::string offered(request[beast::http::field::sec_websocket_protocol]);
    // The server's own order decides. With an empty list the header is left out, and the client
    // then reports an empty Subprotocol.
    for (const auto& protocol : subprotocols) {
      if (offered.find(protocol) != std::string::npos) {
        response += "Sec-WebSocket-Protocol: " + protocol + "\r\n";
        break;
      }
    }
    response += "\r\n";
    auto peer = std::make_shared<ServerPeer>(options_);
    peer->host = std::string(request[beast::http::field::host]);
    // Reading the request can pull in bytes that follow it. The parser consumes only the request,
    // so what is left in the buffer is passed on with the stream; otherwise those bytes would be
    // lost to the connection.
    std::string ahead(static_cast<const char*>(buffer.data().data()), buffer.size());
    // The upgrade response goes in as a raw message, without a frame header, because the client
    // still expects HTTP at this point.
    peer->core().Attach(WithReadAhead(std::move(stream), std::move(ahead)), acceptor_.get_executor(),
                        Message::Raw(std::move(response)));
    peer->core().Start();
    // There is no suspension between Start and this line, so a test on the same loop that sees the
    // peer listed finds it started. The list also keeps the records alive for checks after the
    // connection has ended.
    peers.push_back(peer);
  }

  tcp::acceptor acceptor_;
  std::shared_ptr<asio::ssl::context> tls_;
  ConnectionOptions options_;
};

std::string Url(const char* scheme, const std::string& host, uint16_t port, const char* path = "/ws") {
  return std::string(scheme) + "://" + host + ":" + std::to_string(port) + path;
}

// ---------------------------------------------------------------------------
// Client role against our server role

TEST(DialTest, MessagesBothWaysAndLargeOnes) {
  RunLoop([]() -> asio::awaitable<void> {
    ConnectionOptions serverOptions;
    // The largest message is 3 << 20 = 3145728 bytes, above the client's default limit of 1 << 20
    // = 1048576. The echo makes each side receive it, so the limit is set on both.
    serverOptions.maxMessageSize = 4 << 20;
    TestServer server(co_await asio::this_coro::executor, nullptr, serverOptions);
    DialOptions options;
    options.url = Url("ws", "127.0.0.1", server.Port(), "/ws?x=1");
    options.maxMessageSize = 4 << 20;
    auto dialed = co_await Dial(Context::Background(), options);
    EXPECT_TRUE(dialed.ok()) << dialed.error().Text();
    if (!dialed.ok()) co_return;
    auto socket = *dialed;
    EXPECT_EQ(socket->Subprotocol(), "");
    // Small, at the 16- and 64-bit length boundaries, and large; each is
    // echoed by the server, so both directions decode it.
    for (size_t size : {size_t{0}, size_t{125}, size_t{126}, size_t{65535}, size_t{65536}, size_t{3} << 20}) {
      std::string text(size, 'a');
      // A repeating alphabet instead of one letter, so that lost or shifted bytes change the text;
      // only a shift by a multiple of 26 would look the same.
      for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
      EXPECT_TRUE(socket->Send(text));
      auto echoed = co_await socket->Read();
      EXPECT_TRUE(echoed.ok()) << size;
      if (!echoed.ok()) co_return;
      EXPECT_EQ(echoed->data.size(), size);
      // Compared inside EXPECT_TRUE so that a failure prints the size and not megabytes of text.
      EXPECT_TRUE(echoed->data == text) << size;
      EXPECT_FALSE(echoed->binary);
    }
    EXPECT_EQ(server.peers.size(), 1u);
    // One per size in the list, so the empty message counts as a message of its own.
    EXPECT_EQ(server.peers[0]->texts.size(), 6u);
    EXPECT_EQ(server.peers[0]->host, "127.0.0.1:" + std::to_string(server.Port()));
    EXPECT_TRUE(server.peers[0]->errors.empty());
    socket->Close();
    // The loop has read every echo already, so the next result can only be the end of the
    // connection.
    auto end = co_await socket->Read();
    EXPECT_TRUE(!end.ok() && end.error().Is(kErrClosed));
  });
}

TEST(DialTest, CloseHandshakeCarriesCodeAndReason) {
  struct Case {
    const char* name;
    bool clientCloses;
  };
  for (const Case& c : {Case{"client closes", true}, Case{"server closes", false}}) {
    SCOPED_TRACE(c.name);
    RunLoop([&]() -> asio::awaitable<void> {
      TestServer server(co_await asio::this_coro::executor);
      DialOptions options;
      options.url = Url("ws", "127.0.0.1", server.Port());
      auto dialed = co_await Dial(Context::Background(), options);
      EXPECT_TRUE(dialed.ok());
      if (!dialed.ok()) co_return;
      auto socket = *dialed;
      // The peer is recorded by the server's own coroutine, so its presence is waited for before
      // index 0 is used.
      EXPECT_TRUE(co_await WaitUntil([&] { return server.peers.size() == 1; }));
      auto peer = server.peers[0];
      if (c.clientCloses) {
        socket->Send("last");
        socket->Close(4000, "client done");
        EXPECT_FALSE(socket->Send("too late"));
        auto echoed = co_await socket->Read();  // the echo may or may not make it
        // If the first Read returned the echo, the end must come from a second one; if the echo
        // was lost, the first result already is the end.
        auto end = echoed.ok() ? co_await socket->Read() : echoed;
        EXPECT_FALSE(end.ok());
        EXPECT_TRUE(end.error().Is(kErrClosed)) << end.error().Text();
        EXPECT_TRUE(co_await WaitUntil([&] { return peer->finished; }));
        EXPECT_EQ(peer->closeCode, 4000);
        EXPECT_EQ(peer->closeReason, "client done");
        EXPECT_EQ(socket->PeerCloseCode(), 4000);  // the server's answer
      } else {
        peer->core().Close(4002, "server bye");
        auto end = co_await socket->Read();
        EXPECT_FALSE(end.ok());
        EXPECT_TRUE(end.error().Is(kErrClosed));
        EXPECT_NE(end.error().Text().find("4002 server bye"), std::string::npos) << end.error().Text();
        EXPECT_EQ(socket->PeerCloseCode(), 4002);
        EXPECT_EQ(socket->PeerCloseReason(), "server bye");
        // The client's Read may return before its answer has reached the server, so both ends are
        // awaited before the peer's code is checked.
        EXPECT_TRUE(co_await WaitUntil([&] { return peer->finished && socket->Closed().IsClosed(); }));
        EXPECT_EQ(peer->closeCode, 4002);  // the client's answer
      }
      // An orderly close in either direction must not show up as a read or write error on the
      // server.
      EXPECT_TRUE(peer->errors.empty());
    });
  }
}

TEST(DialTest, PingsAreAnsweredBothWays) {
  RunLoop([]() -> asio::awaitable<void> {
    ConnectionOptions serverOptions;
    serverOptions.pingPeriod = 20ms;
    TestServer server(co_await asio::this_coro::executor, nullptr, serverOptions);
    DialOptions options;
    options.url = Url("ws", "127.0.0.1", server.Port());
    // The default period of 54 s would outlast the loop's 10 s limit; at 20 ms several round trips
    // fit in easily.
    options.pingPeriod = 20ms;
    auto dialed = co_await Dial(Context::Background(), options);
    EXPECT_TRUE(dialed.ok());
    if (!dialed.ok()) co_return;
    auto socket = *dialed;
    // Two pongs show that pinging goes on after the first answer. No Read is waiting here, so the
    // client has to answer pings without one.
    EXPECT_TRUE(co_await WaitUntil([&] { return !server.peers.empty() && server.peers[0]->pongs.size() >= 2; }));
    EXPECT_TRUE(co_await WaitUntil([&] { return socket->LastRtt().has_value(); }));
    for (const auto& pong : server.peers[0]->pongs) {
      EXPECT_FALSE(pong.empty());
      // A pong repeats the payload of its ping, so digits alone are expected back from the
      // server's pings.
      EXPECT_EQ(pong.find_first_not_of("0123456789"), std::string::npos) << pong;
    }
    socket->Close();
  });
}

// ---------------------------------------------------------------------------
// Raw peers: what exactly goes over the wire, and broken servers.

// RawPeer accepts one TCP connection on a thread of its own, reads the
// upgrade request and runs the script with the socket and the request's key.
class RawPeer {
 public:
  using Script = std::function<void(tcp::socket&, const std::string& key)>;
  // The port is stored before the thread starts, so Port() never touches the acceptor while the
  // thread is using it.
  explicit RawPeer(Script script) : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, script = std::move(script)] {
      error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      std::string request;
      // A client must wait for the 101 response before it sends frames, so no frame ends up behind
      // the request in this string.
      asio::read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n", ec);
      if (ec) return;
      std::string key;
      const auto at = request.find("Sec-WebSocket-Key: ");
      // 19 is the length of "Sec-WebSocket-Key: ". With the header at offset 100 and its line end
      // at 143, the value starts at 119 and has 143 - 100 - 19 = 24 characters, the base64 form of
      // a 16-byte key. The key stays empty when the header is absent.
      if (at != std::string::npos) key = request.substr(at + 19, request.find("\r\n", at) - at - 19);
      // The socket is local to the thread function, so a script hangs up on the client simply by
      // returning.
      script(socket, key);
    });
  }
  ~RawPeer() {
    error_code ec;
    acceptor_.close(ec);
    // Waits for the script to return. Scripts that block until the client goes need the client's
    // loop to have ended first, so the peer is declared outside RunLoop. After the join, whatever
    // the script wrote can be read without a lock.
    thread_.join();
  }
  uint16_t Port() const { return port_; }

  // Each line in extra must bring its own CRLF; the final CRLF added here is the blank line that
  // ends the headers.
  static std::string Accepted(const std::string& key, const std::string& extra = {}) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           AcceptKey(key) + "\r\n" + extra + "\r\n";
  }

 private:
  // Never run: the peer makes only blocking calls, and the context merely carries the sockets.
  // Blocking on the test's own loop would stall the client.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// ReadClientFrame reads one short frame as a client sends it (always
// masked); opcode -1 when the connection ended or the frame is no such one.
struct Frame {
  int opcode = -1;
  std::array<uint8_t, 4> mask{};
  std::string payload;  // unmasked
};
// Six bytes cover the header of a masked frame with up to 125 payload bytes: two fixed ones and
// the four-byte key. "hi" as text arrives as 0x81 0x82, the key, then two masked bytes. The opcode
// is set last, so every early return leaves it at -1.
Frame ReadClientFrame(tcp::socket& socket) {
  Frame frame;
  uint8_t header[6];
  error_code ec;
  asio::read(socket, asio::buffer(header), ec);
  if (ec) return frame;
  EXPECT_EQ(header[0] & 0xF0, 0x80);  // final, no reserved bits
  EXPECT_EQ(header[1] & 0x80, 0x80) << "unmasked frame from the client";
  // Lengths 126 and 127 announce an extended length field in front of the key, so the six bytes
  // read would not be laid out as assumed.
  if ((header[1] & 0x7F) >= 126 || (header[1] & 0x80) == 0) return frame;
  frame.payload.resize(header[1] & 0x7F);
  asio::read(socket, asio::buffer(frame.payload), ec);
  if (ec) return frame;
  std::copy(header + 2, header + 6, frame.mask.begin());
  // Masking is an XOR with the key, so applying it a second time restores the text.
  Mask(frame.payload.data(), frame.payload.size(), frame.mask.data());
  frame.opcode = header[0] & 0x0F;
  return frame;
}

TEST(DialTest, ClientFramesAreMaskedWithFreshKeys) {
  std::vector<std::array<uint8_t, 4>> keys;
  std::vector<std::string> payloads;
  {
    // The enclosing block ends the peer's life, and so joins its thread, before the vectors it
    // fills are read below.
    RawPeer peer([&](tcp::socket& socket, const std::string& key) {
      asio::write(socket, asio::buffer(RawPeer::Accepted(key)));
      while (payloads.size() < 3) {
        Frame frame = ReadClientFrame(socket);
        if (frame.opcode < 0) return;
        if (frame.opcode == 0x9) continue;  // our first ping
        EXPECT_EQ(frame.opcode, 0x1);
        keys.push_back(frame.mask);
        payloads.push_back(frame.payload);
      }
    });
    RunLoop([&]() -> asio::awaitable<void> {
      DialOptions options;
      options.url = Url("ws", "127.0.0.1", peer.Port());
      options.pingPeriod = 1h;
      auto dialed = co_await Dial(Context::Background(), options);
      EXPECT_TRUE(dialed.ok());
      if (!dialed.ok()) co_return;
      // Identical texts, so that on the wire the three frames can differ only through their keys.
      for (int i = 0; i < 3; ++i) (*dialed)->Send("same text");
      auto end = co_await (*dialed)->Read();  // the peer goes away after three frames
      EXPECT_FALSE(end.ok());
    });
  }
  // Guards the indexing below; the keys are recorded in step with the payloads.
  ASSERT_EQ(payloads.size(), 3u);
  for (const auto& p : payloads) EXPECT_EQ(p, "same text");
  // Random 32-bit keys would match by chance about once in four billion tries.
  EXPECT_NE(keys[0], keys[1]);
  EXPECT_NE(keys[1], keys[2]);
}

TEST(DialTest, MaskedFrameFromServerFailsWith1002) {
  std::string closeFrame;
  {
    RawPeer peer([&](tcp::socket& socket, const std::string& key) {
      const uint8_t mask[4] = {1, 2, 3, 4};
      uint8_t header[kMaxHeaderSize];
      std::string payload = "hi";
      // Passing a mask makes this a client-style frame, which a server must not send. The return
      // value is the header's length, and only that much of the array is written.
      const size_t n = EncodeHeader(header, Opcode::kText, payload.size(), mask);
      Mask(payload.data(), payload.size(), mask);
      // Response and frame go out in one write, so the client may receive the frame together with
      // the handshake and must not drop the bytes behind the headers.
      asio::write(socket, asio::buffer(RawPeer::Accepted(key) +
                                       std::string(reinterpret_cast<const char*>(header), n) + payload));
      for (;;) {
        Frame frame = ReadClientFrame(socket);
        if (frame.opcode < 0) return;
        // Other frames, such as a ping, may come before the close frame and are skipped; a lost
        // connection gives -1 and ends the loop above.
        if (frame.opcode != 0x8) continue;
        // The payload starts with the code in network byte order: 0x03 0xEA is 3 * 256 + 234 =
        // 1002. Any reason text follows it.
        closeFrame = frame.payload;
        return;
      }
    });
    RunLoop([&]() -> asio::awaitable<void> {
      DialOptions options;
      options.url = Url("ws", "127.0.0.1", peer.Port());
      options.writeWait = 500ms;  // the raw peer does not answer our close
      auto dialed = co_await Dial(Context::Background(), options);
      EXPECT_TRUE(dialed.ok());
      if (!dialed.ok()) co_return;
      auto in = co_await (*dialed)->Read();
      EXPECT_FALSE(in.ok());
      EXPECT_NE(in.error().Text().find("masked frame from a server"), std::string::npos) << in.error().Text();
    });
  }
  // Code 1002.
  EXPECT_EQ(closeFrame.substr(0, 2), std::string("\x03\xea", 2));
}

TEST(DialTest, BrokenHandshakesAreRefused) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& key)> response;
    std::vector<std::string> subprotocols;
    const char* error;
  };
  // Each response breaks one thing and keeps the rest valid, so that the expected error can come
  // only from that check.
  const std::vector<Case> cases = {
      {"not 101", [](const std::string&) { return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"); },
       {}, "bad handshake: status 404 Not Found"},
      {"wrong accept key",
       [](const std::string&) {
         return RawPeer::Accepted("dGhlIHNhbXBsZSBub25jZQ==");  // answers another key
       },
       {}, "bad handshake: wrong Sec-WebSocket-Accept"},
      {"no upgrade header",
       [](const std::string& key) {
         // Written out by hand because Accepted always adds the Upgrade header; the accept key is
         // correct here, which leaves the missing header as the one fault.
         return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + AcceptKey(key) +
                "\r\n\r\n";
       },
       {}, "bad handshake: missing \"Upgrade: websocket\""},
      {"subprotocol not offered",
       [](const std::string& key) { return RawPeer::Accepted(key, "Sec-WebSocket-Protocol: other\r\n"); },
       {"janus-protocol"}, "the server chose subprotocol \"other\" that was not offered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer([&](tcp::socket& socket, const std::string& key) {
      // The client may drop the connection at any moment. With an error code nothing throws, and
      // an exception leaving the thread would terminate the test program.
      error_code ec;
      asio::write(socket, asio::buffer(c.response(key)), ec);
      char byte;
      socket.read_some(asio::buffer(&byte, 1), ec);  // until the client goes
    });
    RunLoop([&]() -> asio::awaitable<void> {
      DialOptions options;
      options.url = Url("ws", "127.0.0.1", peer.Port());
      options.subprotocols = c.subprotocols;
      auto dialed = co_await Dial(Context::Background(), options);
      EXPECT_FALSE(dialed.ok());
      if (dialed.ok()) co_return;
      EXPECT_TRUE(dialed.error().Is(kErrHandshake));
      EXPECT_NE(dialed.error().Text().find(c.error), std::string::npos) << dialed.error().Text();
    });
  }
}

TEST(DialTest, SilentPeerFailsWithinTheTimeLimit) {
  RawPeer peer([](tcp::socket& socket, const std::string&) {
    char byte;
    error_code ec;
    socket.read_some(asio::buffer(&byte, 1), ec);  // never answers; waits for the client to go
  });
  RunLoop([&]() -> asio::awaitable<void> {
    DialOptions options;
    options.url = Url("ws", "127.0.0.1", peer.Port());
    // Appears as "0.3 s" in the error. The peer has accepted the connection and read the request
    // by then, so the limit runs out in the handshake step, which the text must name.
    options.timeout = 300ms;
    auto dialed = co_await Dial(Context::Background(), options);
    EXPECT_FALSE(dialed.ok());
    if (dialed.ok()) co_return;
    EXPECT_TRUE(dialed.error().Is(kErrDialTimeout));
    EXPECT_NE(dialed.error().Text().find("timed out after 0.3 s while in the WebSocket handshake"), std::string::npos)
        << dialed.error().Text();
  });
}

TEST(DialTest, CancelledContextEndsTheDial) {
  RawPeer peer([](tcp::socket& socket, const std::string&) {
    char byte;
    error_code ec;
    socket.read_some(asio::buffer(&byte, 1), ec);
  });
  RunLoop([&]() -> asio::awaitable<void> {
    auto ctx = Context::Background().WithCancel();
    // 50 ms is far below the default dial limit of 10 s, so the error must be the cancellation and
    // not a time-out.
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    timer.async_wait([ctx](const error_code&) { ctx.Cancel(); });
    DialOptions options;
    options.url = Url("ws", "127.0.0.1", peer.Port());
    auto dialed = co_await Dial(ctx, options);
    EXPECT_FALSE(dialed.ok());
    if (!dialed.ok()) EXPECT_TRUE(dialed.error().Is(kErrCanceled)) << dialed.error().Text();
  });
}

TEST(DialTest, BadUrls) {
  RunLoop([]() -> asio::awaitable<void> {
    // A scheme that is not a WebSocket one, a missing host, and a text without any scheme. No peer
    // is needed.
    for (const char* url : {"http://127.0.0.1/ws", "ws://", "not a url"}) {
      DialOptions options;
      options.url = url;
      auto dialed = co_await Dial(Context::Background(), options);
      EXPECT_FALSE(dialed.ok()) << url;
    }
  });
}

// ---------------------------------------------------------------------------
// Against an independent peer: Python's websockets.

class PythonPeer {
 public:
  // Starts the script with its standard output on a pipe and takes the port from the first line it
  // prints. Any failure leaves the port at 0, which the tests check before dialing.
  explicit PythonPeer(std::vector<std::string> subprotocols) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args = {"/usr/bin/python3", SIGNALING_WS_TESTDATA "/echo_peer.py"};
    for (auto& s : subprotocols) args.push_back(s);
    std::vector<char*> argv;
    // argv points into the strings of args, so args must be complete by now; a later push_back
    // could move them and leave the pointers dangling.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The pid is unspecified after a failed spawn, so it is reset to 0 for the destructor's check.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // Read byte by byte up to the newline. The parent's write end is closed already, so if the
    // child dies silently the read returns 0 and the loop ends with an empty line instead of
    // hanging.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    // atoi gives 0 for an empty line or one that does not start with a number, the same value as
    // for a peer that did not start.
    port_ = static_cast<uint16_t>(std::atoi(line.c_str()));
  }
  ~PythonPeer() {
    // Needed because kill with pid 0 would signal the test's whole process group. The wait that
    // follows reaps the child, so no zombie remains.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  uint16_t Port() const { return port_; }

 private:
  pid_t pid_ = 0;
  uint16_t port_ = 0;
};

TEST(DialTest, PythonPeerEchoesAndSeesSubprotocolAndHeaders) {
  PythonPeer peer({"janus-protocol"});
  ASSERT_NE(peer.Port(), 0) << "python3 websockets peer did not start";
  RunLoop([&]() -> asio::awaitable<void> {
    DialOptions options;
    options.url = Url("ws", "127.0.0.1", peer.Port());
    // The first choice is one the peer was not given, so the connection has to settle on the
    // second.
    options.subprotocols = {"other-protocol", "janus-protocol"};
    options.headers = {{"X-Test-Header", "value 42"}};
    auto dialed = co_await Dial(Context::Background(), options);
    EXPECT_TRUE(dialed.ok()) << (dialed.ok() ? "" : dialed.error().Text());
    if (!dialed.ok()) co_return;
    auto socket = *dialed;
    EXPECT_EQ(socket->Subprotocol(), "janus-protocol");
    struct Exchange {
      std::string send;
      std::string expect;
    };
    // Beyond 65535 bytes, so an independent implementation checks the 64-bit length form in both
    // directions.
    const std::string big(200000, 'z');
    for (const Exchange& e : {Exchange{"hello", "hello"}, Exchange{big, big},
                              Exchange{"subprotocol?", "janus-protocol"},
                              Exchange{"header?X-Test-Header", "value 42"}, Exchange{"header?Missing", ""}}) {
      EXPECT_TRUE(socket->Send(e.send));
      auto in = co_await socket->Read();
      EXPECT_TRUE(in.ok());
      if (!in.ok()) co_return;
      EXPECT_TRUE(in->data == e.expect) << e.send.substr(0, 32) << " -> " << in->data.substr(0, 32);
    }
    socket->Send("close?");
    auto end = co_await socket->Read();
    EXPECT_FALSE(end.ok());
    EXPECT_TRUE(end.error().Is(kErrClosed));
    EXPECT_EQ(socket->PeerCloseCode(), 4001);
    EXPECT_EQ(socket->PeerCloseReason(), "asked to");
  });
}

TEST(DialTest, PythonPeerWithoutSubprotocols) {
  PythonPeer peer({});
  ASSERT_NE(peer.Port(), 0);
  RunLoop([&]() -> asio::awaitable<void> {
    DialOptions options;
    options.url = Url("ws", "localhost", peer.Port());  // resolved
    // The peer was started without subprotocols. The dial must still succeed, with an empty
    // Subprotocol, since only a choice that was not offered is refused.
    options.subprotocols = {"janus-protocol"};
    auto dialed = co_await Dial(Context::Background(), options);
    EXPECT_TRUE(dialed.ok()) << (dialed.ok() ? "" : dialed.error().Text());
    if (!dialed.ok()) co_return;
    EXPECT_EQ((*dialed)->Subprotocol(), "");
    (*dialed)->Close();
    auto end = co_await (*dialed)->Read();
    EXPECT_TRUE(!end.ok() && end.error().Is(kErrClosed));
  });
}

// ---------------------------------------------------------------------------
// TLS with a CA made for the test.

class DialTlsTest : public ::testing::Test {
 protected:
  // Runs once for the suite and makes a CA, an unrelated second CA, and a server certificate
  // signed by the first. A failure is kept in failed_, where SetUp turns it into a test failure.
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("ws-dial-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const std::string d = dir_.string();
    // The temporary stream is destroyed at the end of this statement, so the file is complete
    // before openssl reads it. Only DNS names are listed, hence a URL with a bare address cannot
    // match.
    std::ofstream(d + "/ext.cnf") << "subjectAltName=DNS:localhost,DNS:signaling.test\n";
    // -nodes leaves the keys unencrypted, so no command stops to ask for a passphrase.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    const std::vector<std::string> commands = {
        "openssl req -x509 " + ec + "-days 1 -subj /CN=Test-CA -keyout " + d + "/ca.key -out " + d + "/ca.pem",
        "openssl req -x509 " + ec + "-days 1 -subj /CN=Other-CA -keyout " + d + "/other.key -out " + d + "/other.pem",
        "openssl req " + ec + "-subj /CN=localhost -keyout " + d + "/server.key -out " + d + "/server.csr",
        "openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -days 1 "
            "-extfile " + d + "/ext.cnf -out " + d + "/server.pem",
    };
    for (const auto& command : commands) {
      // Stops at the first failure because later commands need the files of earlier ones. Their
      // output is discarded, so the command line itself is kept as the message.
      if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        failed_ = "failed: " + command;
        return;
      }
    }
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running without certificates.
    ASSERT_TRUE(failed_.empty()) << failed_;
    auto tls = http::LoadServerTls((dir_ / "server.pem").string(), (dir_ / "server.key").string());
    ASSERT_TRUE(tls.ok());
    tls_ = *tls;
  }

  static inline std::filesystem::path dir_;
  static inline std::string failed_;
  std::shared_ptr<asio::ssl::context> tls_;
};

TEST_F(DialTlsTest, VerificationCases) {
  struct Case {
    const char* name;
    const char* host;  // in the URL
    const char* ip;    // fixed address, or none
    const char* caFile;
    bool verify;
    const char* error;  // expected in the error; nullptr: accepted
  };
  const Case cases[] = {
      {"trusted CA, right host", "localhost", "", "ca.pem", true, nullptr},
      {"wrong host name", "wrong.test", "127.0.0.1", "ca.pem", true, "TLS handshake"},
      {"address not in the certificate", "127.0.0.1", "", "ca.pem", true, "TLS handshake"},
      {"unknown CA", "localhost", "", "other.pem", true, "TLS handshake"},
      {"system CA store does not know the test CA", "localhost", "", "", true, "TLS handshake"},
      {"verification off", "127.0.0.1", "", "other.pem", false, nullptr},
      {"fixed address, host name from the URL", "signaling.test", "127.0.0.1", "ca.pem", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunLoop([&]() -> asio::awaitable<void> {
      TestServer server(co_await asio::this_coro::executor, tls_);
      DialOptions options;
      options.url = Url("wss", c.host, server.Port());
      options.ip = c.ip;
      // An empty name must stay empty to select the system's CA store; joined with the directory
      // it would become a path.
      options.caFile = *c.caFile ? (dir_ / c.caFile).string() : std::string();
      options.verifyTls = c.verify;
      auto dialed = co_await Dial(Context::Background(), options);
      if (c.error != nullptr) {
        EXPECT_FALSE(dialed.ok());
        if (dialed.ok()) co_return;
        // The check below matches only the failing step, so the full text is printed to show the
        // actual cause for each case.
        std::printf("%s: %s\n", c.name, dialed.error().Text().c_str());
        EXPECT_NE(dialed.error().Text().find(c.error), std::string::npos) << dialed.error().Text();
        co_return;
      }
      EXPECT_TRUE(dialed.ok()) << dialed.error().Text();
      if (!dialed.ok()) co_return;
      auto socket = *dialed;
      EXPECT_TRUE(socket->Send("over tls"));
      auto in = co_await socket->Read();
      EXPECT_TRUE(in.ok() && in->data == "over tls");
      // The Host header must carry the URL's host even when a fixed address was dialed. The echo
      // has been read by now, so the peer is already listed.
      EXPECT_EQ(server.peers.at(0)->host, std::string(c.host) + ":" + std::to_string(server.Port()));
      socket->Close();
      auto end = co_await socket->Read();
      EXPECT_TRUE(!end.ok() && end.error().Is(kErrClosed)) << (end.ok() ? "" : end.error().Text());
    });
  }
}

}  // namespace
}  // namespace signaling::ws
