/*
 * Opens a client WebSocket connection and wraps it for reading and sending. Dial runs as one
 * coroutine: it parses the URL, prepares TLS if needed, resolves, connects, sends the HTTP upgrade
 * and checks the answer, while a timer and the caller's context can abort the step in progress
 * through the shared DialState. The finished stream then moves into the WebSocket's core, which
 * reports messages, pongs and closing through the ws... callbacks. Those fill a queue that Read
 * drains, and a timer that never expires by itself serves as Read's wake-up. Queue, errors and
 * flags carry no lock, so they rely on running on the executor that dialed.
 */
#include "internal/ws/dial.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>

#include "async/blocking_pool.h"
#include "async/loops.h"
#include "internal/http/stream.h"
#include "internal/ws/handshake.h"

namespace signaling::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

struct Target {
  bool tls = false;
  std::string host;      // without brackets
  std::string hostPort;  // for "Host": as in the URL
  std::string port;
  std::string path;  // path and query
};

Result<Target> ParseTarget(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Error("websocket: invalid URL \"" + url + "\": " + parsed.error().message());
  Target t;
  const std::string scheme(parsed->scheme());
  if (beast::iequals(scheme, "wss")) {
    t.tls = true;
  } else if (!beast::iequals(scheme, "ws")) {
    return Error("websocket: unsupported URL scheme \"" + scheme + "\" (ws or wss)");
  }
  t.host = std::string(parsed->host_address());
  if (t.host.empty()) return Error("websocket: URL \"" + url + "\" has no host");
  t.hostPort = std::string(parsed->encoded_host_and_port());
  // Without a port in the URL the scheme decides: 443 for wss, 80 for ws.
  t.port = parsed->has_port() ? std::string(parsed->port()) : (t.tls ? "443" : "80");
  t.path = std::string(parsed->encoded_path());
  if (t.path.empty()) t.path = "/";
  if (parsed->has_query()) t.path += "?" + std::string(parsed->encoded_query());
  return t;
}

// Builds a context for one connection: the verify callback is bound to this host, so the result
// must not be reused for another one. It reads files and may block, hence the call from the
// blocking pool.
Result<std::shared_ptr<asio::ssl::context>> MakeClientTls(const DialOptions& options, const std::string& host) {
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ec;
  tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1,
                   ec);
  // With verifyTls off no CA is loaded and no host name is compared, so this returns before both
  // steps.
  if (!options.verifyTls) {
    tls->set_verify_mode(asio::ssl::verify_none, ec);
    return tls;
  }
  // A given CA file replaces the system's certificates, it does not add to them.
  if (options.caFile.empty()) {
    tls->set_default_verify_paths(ec);
    if (ec) return Error("websocket: loading the system's CA certificates: " + ec.message());
  } else {
    tls->load_verify_file(options.caFile, ec);
    if (ec) return Error("websocket: loading CA file " + options.caFile + ": " + ec.message());
  }
  tls->set_verify_mode(asio::ssl::verify_peer, ec);
  tls->set_verify_callback(asio::ssl::host_name_verification(host), ec);
  return tls;
}

// Looks for a whole item in a comma-separated header value, ignoring case and surrounding blanks.
// In "keep-alive, Upgrade" the first comma is at 10, so the second item starts at 11, is trimmed
// to "Upgrade" and matches "upgrade"; "upgrade-x" would not.
bool HasToken(std::string_view value, std::string_view token) {
  size_t start = 0;
  for (;;) {
    const size_t comma = value.find(',', start);
    std::string_view item = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (beast::iequals(item, token)) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

// DialState is what a time-out or a cancellation has to interrupt: every
// pending step fails once the resolver is cancelled and the socket closed.
struct DialState {
  explicit DialState(const asio::any_io_executor& executor) : timer(executor), resolver(executor), socket(executor) {}
  // The first reason wins, so a cancellation after a time-out does not change the reported error.
  // Before the connection is wrapped the socket is closed here; afterwards the socket has been
  // moved away and the stream must be closed instead.
  void Abort(const char* reason) {
    if (aborted != nullptr) return;
    aborted = reason;
    resolver.cancel();
    error_code ec;
    socket.close(ec);
    if (stream) stream.impl().Close();
  }
  asio::steady_timer timer;
  tcp::resolver resolver;
  tcp::socket socket;
  http::AnyStream stream;
  const char* aborted = nullptr;
  const char* step = "resolving";
};

// %g drops trailing zeros: 1500 ms gives "1.5 s" and 10 s gives "10 s".
std::string FormatSeconds(std::chrono::nanoseconds d) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", std::chrono::duration<double>(d).count());
  return text;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<WebSocket>>> Dial(const Context& ctx, DialOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  auto target = ParseTarget(options.url);
  if (!target.ok()) co_return target.error();
  const std::string prefix = "websocket: dial " + options.url + ": ";

  // Shared because the timer handler and the posted cancellation can still run after this
  // coroutine has returned.
  auto state = std::make_shared<DialState>(executor);
  state->timer.expires_after(options.timeout);
  // Cancelling the timer also calls this handler, but with an error, and that must not count as a
  // time-out.
  state->timer.async_wait([state](const error_code& ec) {
    if (!ec) state->Abort("timed out");
  });
  // The callback only posts, so Abort runs on the dial's executor and not wherever the event was
  // set.
  const auto cancelId = ctx.DoneEvent().OnSet([state, executor] {
    asio::post(executor, [state] { state->Abort("canceled"); });
  });
  // An id of 0 is taken to mean that the context is already done and nothing was registered, so
  // the dial aborts here and Cleanup has nothing to remove.
  if (cancelId == 0) state->Abort("canceled");
  // Runs on every exit below, success included, so that neither the time-out nor the context
  // callback stays armed for a finished dial.
  struct Cleanup {
    const Context& ctx;
    OneShotEvent::CallbackId id;
    DialState& state;
    ~Cleanup() {
      if (id != 0) ctx.DoneEvent().Remove(id);
      state.timer.cancel();
    }
  } cleanup{ctx, cancelId, *state};
  // The error of a failed step: the time-out or cancellation that caused
  // it, else the step's own.
  auto failed = [&](const std::string& what) -> Error {
    // The abort reason is checked before the step's own message, because closing the socket makes
    // the step fail with a general "operation aborted" that would hide the cause.
    if (state->aborted != nullptr && std::string_view(state->aborted) == "timed out") {
      return Error(prefix + "timed out after " + FormatSeconds(options.timeout) + " while " + state->step,
                   kErrDialTimeout);
    }
    if (state->aborted != nullptr) return Error(prefix + "canceled while " + state->step, kErrCanceled);
    return Error(prefix + what);
  };

  error_code ec;
  // Failures land in ec and are not thrown. Each awaited step overwrites ec, so it has to be
  // checked before the next one.
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  std::shared_ptr<asio::ssl::context> tls;
  if (target->tls) {
    state->step = "loading CA certificates";
    // Reading the CA certificates is file work: not on the loop.
    auto made = co_await async::BlockingPool::Default().Run([&options, host = target->host] {
      return MakeClientTls(options, host);
    });
    if (!made.ok()) co_return made.error();
    tls = std::move(*made);
  }

  // Resolve (or take the fixed address) and connect.
  std::vector<tcp::endpoint> endpoints;
  // A fixed address replaces only the name lookup: the Host header, the TLS server name and the
  // certificate check still use the URL's host.
  if (!options.ip.empty()) {
    const auto address = asio::ip::make_address(options.ip, ec);
    uint16_t port = 0;
    std::from_chars(target->port.data(), target->port.data() + target->port.size(), port);
    if (ec) co_return Error(prefix + "invalid address \"" + options.ip + "\"");
    endpoints.emplace_back(address, port);
  } else if (state->aborted == nullptr) {
    state->step = "resolving";
    auto results = co_await state->resolver.async_resolve(target->host, target->port, token);
    // Both conditions are needed: an abort can arrive after the operation succeeded but before the
    // coroutine resumes, and then ec is clear. The later steps test the same pair.
    if (ec || state->aborted != nullptr) co_return failed("resolving " + target->host + ": " + ec.message());
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  // Catches an abort during certificate loading, when no network operation was pending to fail.
  // Without this check async_connect would open the closed socket again and carry on.
  if (state->aborted != nullptr) co_return failed("");
  state->step = "connecting";
  co_await asio::async_connect(state->socket, endpoints, token);
  if (ec || state->aborted != nullptr) co_return failed("connect: " + ec.message());
  // Read before the move below, which leaves state->socket without a connection.
  const tcp::endpoint peer = state->socket.remote_endpoint(ec);
  state->stream = http::AnyStream(tls ? http::MakeTlsStream(std::move(state->socket), tls, peer)
                                      : http::MakeTcpStream(std::move(state->socket), peer));

  if (tls) {
    state->step = "in the TLS handshake";
    // No SNI for an address.
    error_code parse;
    (void)asio::ip::make_address(target->host, parse);
    // Adapts the handler-based handshake to the awaitable token. parse holds an error exactly when
    // the host is not an address, so a name is passed on and an address becomes an empty string.
    co_await asio::async_initiate<decltype(token), void(error_code)>(
        [&](auto handler) {
          http::AsyncHandshake(state->stream.impl(), false, parse ? target->host : std::string(),
                               http::ShutdownHandler(std::move(handler)));
        },
        token);
    if (ec || state->aborted != nullptr) co_return failed("TLS handshake: " + ec.message());
  }

  // The upgrade request.
  state->step = "in the WebSocket handshake";
  // Kept until the response arrives, since the expected accept value is computed from it.
  const std::string key = NewHandshakeKey();
  std::string request = "GET " + target->path + " HTTP/1.1\r\nHost: " + target->hostPort +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                        "\r\nSec-WebSocket-Version: 13\r\n";
  if (!options.subprotocols.empty()) {
    request += "Sec-WebSocket-Protocol: ";
    for (size_t i = 0; i < options.subprotocols.size(); ++i) {
      if (i > 0) request += ", ";
      request += options.subprotocols[i];
    }
    request += "\r\n";
  }
  for (const auto& [name, value] : options.headers) {
    // A line break would end the header early and turn the rest into another one: the value
    // "a\r\nX: b" would send two headers. A colon in the name would move the split between name
    // and value.
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      co_return Error(prefix + "invalid request header \"" + name + "\"");
    }
    request += name + ": " + value + "\r\n";
  }
  request += "\r\n";
  co_await asio::async_write(state->stream, asio::buffer(request), token);
  if (ec || state->aborted != nullptr) co_return failed("writing the upgrade request: " + ec.message());

  beast::flat_buffer buffer;
  beast::http::response_parser<beast::http::empty_body> parser;
  parser.skip(true);  // a 101 response has no body; others are not read
  co_await beast::http::async_read_header(state->stream, buffer, parser, token);
  if (ec || state->aborted != nullptr) co_return failed("reading the upgrade response: " + ec.message());
  const auto& response = parser.get();
  // kErrHandshake marks a server that answered but did not accept the upgrade properly, as
  // distinct from a step that failed or was aborted.
  auto refused = [&](const std::string& why) { return Error(prefix + "bad handshake: " + why, kErrHandshake); };
  if (response.result() != beast::http::status::switching_protocols) {
    co_return refused("status " + std::to_string(response.result_int()) + " " + std::string(response.reason()));
  }
  if (!beast::iequals(response[beast::http::field::upgrade], "websocket")) {
    co_return refused("missing \"Upgrade: websocket\"");
  }
  if (!HasToken(response[beast::http::field::connection], "upgrade")) {
    co_return refused("missing \"Connection: Upgrade\"");
  }
  // Shows that the server processed this very request, not just any upgrade.
  if (response[beast::http::field::sec_websocket_accept] != AcceptKey(key)) {
    co_return refused("wrong Sec-WebSocket-Accept");
  }
  std::string subprotocol(response[beast::http::field::sec_websocket_protocol]);
  // No subprotocol in the answer is accepted even if some were offered; a chosen one must equal an
  // offered one exactly, including case.
  if (!subprotocol.empty() &&
      std::find(options.subprotocols.begin(), options.subprotocols.end(), subprotocol) == options.subprotocols.end()) {
    co_return refused("the server chose subprotocol \"" + subprotocol + "\" that was not offered");
  }

  // Bytes past the response are the first frames.
  std::string ahead(static_cast<const char*>(buffer.data().data()), buffer.size());
  auto socket = std::make_shared<WebSocket>(WebSocket::PassKey{}, options);
  socket->subprotocol_ = std::move(subprotocol);
  for (const auto& field : response) {
    socket->responseHeaders_.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  // The dialing coroutine's executor (a loop, or a strand) owns the
  // connection: Read is awaited there.
  socket->signal_.emplace(executor, asio::steady_timer::time_point::max());
  // The core must have its stream and executor before Start. The bytes read ahead go in front of
  // the stream, otherwise frames sent right behind the response would be lost with the local
  // buffer.
  socket->core_.Attach(WithReadAhead(std::move(state->stream), std::move(ahead)), executor);
  // Leaves nothing for a late Abort to close: a time-out handler already queued at this point
  // would otherwise reach into the connection just handed over.
  state->stream = http::AnyStream();
  socket->core_.Start();
  co_return socket;
}

// ---------------------------------------------------------------------------
// WebSocket

namespace {

// maxQueuedIncoming is not passed on, because WebSocket enforces that limit itself through the
// results of wsText and wsBinary.
ConnectionOptions CoreOptions(const DialOptions& options) {
  ConnectionOptions core;
  core.role = Role::kClient;
  core.maxMessageSize = options.maxMessageSize;
  core.pongWait = options.pongWait;
  core.pingPeriod = options.pingPeriod;
  core.writeWait = options.writeWait;
  core.maxQueuedOutgoing = options.maxQueuedOutgoing;
  core.maxQueuedOutgoingBytes = options.maxQueuedOutgoingBytes;
  return core;
}

}  // namespace

// The incoming limit is at least 1. With 0 the test size < limit could never hold, so reading
// would never be resumed.
WebSocket::WebSocket(PassKey, const DialOptions& options)
    : maxQueuedIncoming_(std::max<size_t>(1, options.maxQueuedIncoming)), core_(this, CoreOptions(options)),
      url_(options.url),
      onRtt_(options.onRtt) {}

WebSocket::~WebSocket() = default;

std::string WebSocket::ResponseHeader(std::string_view name) const {
  for (const auto& [key, value] : responseHeaders_) {
    if (beast::iequals(key, name)) return value;
  }
  return {};
}

bool WebSocket::Send(std::string text) { return Send(Message::Text(std::move(text))); }

// True means queued, not yet written; a later write failure shows up as the error from Read.
bool WebSocket::Send(MessagePtr message) {
  if (!message) return false;
  return core_.Enqueue(std::move(message)) == EnqueueResult::kQueued;
}

void WebSocket::Close(uint16_t code, std::string reason) { core_.Close(code, std::move(reason)); }

// Returns the next message, waiting if there is none. One caller at a time, on the core's strand.
// Messages queued before the end are still delivered first; only then come the stored error, the
// peer's close code or a plain "closed". Holding self keeps the object alive during the wait.
asio::awaitable<Result<WebSocket::Incoming>> WebSocket::Read() {
  auto self = shared_from_this();
  ASSERT_OWNER(core_.Strand());
  if (reading_) co_return Error("websocket: Read is already waiting");
  while (in_.empty() && !finished_) {
    // A cancelled task does not start to wait.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return Error("websocket: read canceled", kErrCanceled);
    }
    reading_ = true;
    error_code ec;
    // wake() cancels this wait, so an error in ec is the normal way to resume and is ignored; the
    // loop condition decides what happened.
    co_await signal_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    reading_ = false;
    signal_->expires_at(asio::steady_timer::time_point::max());
    auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    // If a message or the end arrived together with the cancellation, it is handled below and not
    // dropped.
    if (cancelled != asio::cancellation_type::none && in_.empty() && !finished_) {
      co_return Error("websocket: read canceled", kErrCanceled);
    }
  }
  if (!in_.empty()) {
    Incoming message = std::move(in_.front());
    in_.pop_front();
    // Counterpart of the false returned by wsText and wsBinary. With a limit of 2, the second
    // queued message returns false; taking one leaves 1, which is below 2, and the core may
    // continue.
    if (in_.size() < maxQueuedIncoming_) core_.Unpause();
    co_return message;
  }
  if (error_) co_return *error_;
  if (peerCloseCode_ != 0) {
    co_return Error("websocket: " + url_ + " closed: " + std::to_string(peerCloseCode_) +
                        (peerCloseReason_.empty() ? "" : " " + peerCloseReason_),
                    kErrClosed);
  }
  co_return Error("websocket: " + url_ + " closed", kErrClosed);
}

// Nothing is lost when no Read is waiting, since Read checks the queue and finished_ before it
// waits.
void WebSocket::wake() {
  if (reading_) signal_->cancel();
}

// Keeps the first error, as later ones are often just its consequences.
void WebSocket::fail(Error error) {
  if (!error_) error_ = std::move(error);
}

// The message is queued in any case; false only says that the limit is now reached.
bool WebSocket::wsText(std::string&& message) {
  in_.push_back({std::move(message), false});
  wake();
  return in_.size() < maxQueuedIncoming_;
}

bool WebSocket::wsBinary(std::string&& message) {
  in_.push_back({std::move(message), true});
  wake();
  return in_.size() < maxQueuedIncoming_;
}

// Takes the payload as the ping's sending time in decimal nanoseconds: sent 1000000000 and now
// 1025000000 gives 25 ms. An empty payload, or one with anything besides the number, is ignored.
void WebSocket::wsPong(std::string_view payload) {
  int64_t sent = 0;
  auto [end, err] = std::from_chars(payload.data(), payload.data() + payload.size(), sent);
  if (err == std::errc() && end == payload.data() + payload.size() && !payload.empty()) {
    lastRtt_ = std::chrono::nanoseconds(UnixNanos() - sent);
    if (onRtt_) onRtt_(*lastRtt_);
  }
}

void WebSocket::wsPeerClosed(uint16_t code, std::string_view reason) {
  peerCloseCode_ = code;
  peerCloseReason_ = std::string(reason);
}

void WebSocket::wsReadError(std::string_view what) { fail(Error("websocket: reading from " + url_ + ": " + std::string(what))); }

void WebSocket::wsWriteFailed(const Message&, std::string_view reason) {
  fail(Error("websocket: writing to " + url_ + ": " + std::string(reason)));
}

void WebSocket::wsQueueFull(size_t frames, size_t bytes) {
  fail(Error("websocket: outgoing queue of " + url_ + " is full (" + std::to_string(frames) + " frames, " +
             std::to_string(bytes) + " bytes)"));
}

// finished_ must be set before wake(), or the resumed Read would find nothing new and wait again.
void WebSocket::wsFinished(std::vector<MessagePtr>) {
  finished_ = true;
  closer_.Close();
  wake();
}

}  // namespace signaling::ws
