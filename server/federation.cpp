/*
 * Carries one local session's traffic to a remote signaling server and back. Create dials and
 * hands the socket to the run task, which alternates between reading and waiting to reconnect.
 * Received text passes through handleMessage to the welcome and hello steps until hello_ is set,
 * then to processMessage. Local messages leave through SendMessage, which writes, queues or drops
 * them. A resumeId_ kept while hello_ is empty means that the next hello asks for a resume. The
 * coroutines check closed_ again after waiting, because Close can run on the same executor
 * meanwhile.
 */
#include "server/federation.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "async/loops.h"
#include "async/run_on.h"
#include "async/wait.h"
#include "internal/strings.h"
#include "internal/ws/dial.h"
#include "server/client_session.h"
#include "server/hub.h"
#include "session/random.h"

namespace signaling::server {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kFeaturesHeader = "X-Parlix-Signaling-Features";

// Compares whole comma-separated items, so "federation2" does not count as "federation". For "foo,
// federation" the first pass takes "foo" up to index 3; the second starts at 4 and matches "
// federation" once it is trimmed. An empty value or a trailing comma gives an empty item, which
// matches no named feature.
bool HeaderHasFeature(std::string_view value, std::string_view feature) {
  size_t start = 0;
  for (;;) {
    const size_t comma = value.find(',', start);
    std::string_view item =
        value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (TrimSpace(item) == feature) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

// Shared by the header check in connect and the feature check in processWelcome, so both refusals
// carry the same error code.
api::Error FederationUnsupported() {
  return api::NewError("federation_unsupported", "The target server does not support federation.");
}

// Builds the events this side makes up itself about the state of the relay. resumed is true when
// the remote session survived the break, and false for an interruption or a new session that has
// to join again.
api::ServerMessage RoomEvent(std::string type, bool resumed) {
  api::ServerMessage m;
  m.type = "event";
  auto& e = m.event.emplace();
  e.target = "room";
  e.type = std::move(type);
  e.resumed = resumed;
  return m;
}

// LogText renders a message of the remote server for a log line; the
// resume id of a hello answer is a credential and is left out.
std::string LogText(const api::ServerMessage& message) {
  if (!message.hello || message.hello->resume_id.empty()) return message.String();
  api::ServerMessage copy = message;
  copy.hello->resume_id = "(hidden)";
  return copy.String();
}

}  // namespace

// An https URL with the path /signal becomes wss with the path /signal/parlix; ws and wss keep
// their scheme. The missing slash is added first so that the endpoint name does not run into the
// last path segment.
Result<std::string> FederationClient::SignalingWebSocketUrl(std::string_view signalingUrl) {
  auto parsed = boost::urls::parse_uri(signalingUrl);
  if (!parsed) return Error("invalid signaling url " + std::string(signalingUrl) + ": " + parsed.error().message());
  boost::urls::url url(*parsed);
  const std::string scheme(url.scheme());
  if (scheme == "http") {
    url.set_scheme("ws");
  } else if (scheme == "https") {
    url.set_scheme("wss");
  } else if (scheme != "ws" && scheme != "wss") {
    return Error("unsupported scheme in signaling url " + std::string(signalingUrl));
  }
  // A URI can parse without an authority part, so an empty host has to be refused separately.
  if (url.host().empty()) return Error("no host in signaling url " + std::string(signalingUrl));
  std::string out(url.buffer());
  if (out.back() != '/') out += '/';
  return out + "parlix";
}

// Completes once the socket is open and the run task has been spawned. The hello comes later, so
// its refusal reaches the session as an error message through closeWithApiError and not through
// this result.
asio::awaitable<Result<std::shared_ptr<FederationClient>>> FederationClient::Create(
    Context ctx, std::weak_ptr<Hub> hub, std::shared_ptr<ClientSession> session, api::ClientMessage request,
    Options options) {
  if (request.type != "room" || !request.room || !request.room->federation) {
    co_return Error("expected federation room message, got " + request.String());
  }
  auto url = SignalingWebSocketUrl(request.room->federation->signaling_url);
  if (!url.ok()) co_return url.error();
  auto client = std::make_shared<FederationClient>(PassKey{}, std::move(hub), session, std::move(*url), options);
  // setRequest dereferences room and federation, which the check at the top guarantees. It has to
  // run before the run task starts, since sendHello and joinRoom read the token and room ids it
  // stores.
  client->setRequest(std::move(request));
  // The connection belongs to the session's executor: it is dialed there.
  auto connectOp = async::SpawnAndWait(client->strand_, client->connect(std::move(ctx)));
  Status st = co_await std::move(connectOp);
  if (!st) co_return st.error();
  auto owner = client->hub_.lock();
  // Without a hub, or when it does not take the task, nothing would read the socket, so it is
  // closed here and the client is marked closed.
  if (!owner || !owner->Tasks().SpawnMember(client->strand_, client, &FederationClient::run)) {
    client->closed_ = true;
    if (client->socket_) client->socket_->Close();
    client->socket_.reset();
    co_return Error("shutting down");
  }
  client->runStarted_ = true;
  co_return client;
}

// The session must not be null: its executor, logger, ids and features are read here. Afterwards
// it is held weakly, so later sends have to cope with a session that is gone.
FederationClient::FederationClient(PassKey, std::weak_ptr<Hub> hub, std::shared_ptr<ClientSession> session,
                                   std::string url, Options options)
    : hub_(std::move(hub)),
      session_(session),
      strand_(session->Executor()),
      logger_(session->GetContext().LoggerPtr()),
      ctx_(session->GetContext().WithCancel()),
      url_(std::move(url)),
      options_(options),
      localId_(session->PublicId()),
      localBackendUrl_(session->BackendUrl()),
      features_(session->GetFeatures()),
      reconnectDelay_(options.initialReconnectDelay) {
  // Readers dereference the loaded pointer without a check, so an empty snapshot is stored before
  // the first setRequest.
  info_.store(std::make_shared<const Info>());
}

FederationClient::~FederationClient() { ctx_.Cancel(); }

// Compares both URLs as exact strings, so a mere trailing slash makes them differ. Reading the
// snapshot instead of federation_ is what lets other loops call this.
bool FederationClient::CanReuse(const api::RoomFederationMessage& federation) const {
  auto info = info_.load();
  return federation.url == info->backendUrl && federation.signaling_url == info->signalingUrl;
}

// Needs a request with room and federation set. Room "abc" with an empty federated room id gives
// "abc" on both sides and no room mapping; with "xyz" as the federated id, changeRoomId_ becomes
// true and "xyz" is mapped to "abc" in incoming messages.
void FederationClient::setRequest(api::ClientMessage request) {
  const auto& federation = *request.room->federation;
  roomId_ = request.room->room_id;
  remoteRoomId_ = federation.room_id.empty() ? roomId_ : federation.room_id;
  changeRoomId_ = roomId_ != remoteRoomId_;
  // The reference points into request, so the copy has to be taken before request is moved on the
  // next line.
  federation_ = federation;
  request_ = std::move(request);
  publishInfo();
}

// Swaps in a new object rather than editing the old one, so a reader on another loop sees four
// values that belong together.
void FederationClient::publishInfo() {
  info_.store(std::make_shared<const Info>(Info{roomId_, remoteRoomId_, federation_.signaling_url, federation_.url}));
}

// The remote session id stays empty while no hello is accepted; the rewriting functions take that
// as a sign to leave session ids alone.
FederationIds FederationClient::ids() const {
  FederationIds ids;
  ids.localSessionId = localId_;
  if (hello_) ids.remoteSessionId = hello_->session_id;
  ids.roomId = roomId_;
  ids.remoteRoomId = remoteRoomId_;
  ids.changeRoomId = changeRoomId_;
  ids.localBackendUrl = localBackendUrl_;
  ids.remoteBackendUrl = federation_.url;
  return ids;
}

// --------------------------------------------------------------------------
// Connection.

asio::awaitable<Status> FederationClient::connect(Context ctx) {
  ASSERT_OWNER(strand_);
  LOGF(*logger_, "Creating federation connection to %s for %s", url_.c_str(), localId_.c_str());
  ws::DialOptions dial;
  dial.url = url_;
  // The dial's own limit is the context's deadline, so that running out
  // of time reads as a time-out rather than as a cancellation.
  dial.timeout = options_.timeout;
  // With a 10 s limit and a context that ends in 3 s, the dial gets 3 s. A deadline already passed
  // gives a negative rest, which the lower bound turns into 1 ms.
  if (auto deadline = ctx.Deadline()) {
    dial.timeout = std::max<std::chrono::nanoseconds>(
        std::chrono::milliseconds(1),
        std::min<std::chrono::nanoseconds>(dial.timeout, *deadline - Context::Clock::now()));
  }
  dial.verifyTls = !options_.skipVerify;
  dial.maxMessageSize = kMaxMessageSize;
  // Dialing under ctx_ and not under the caller's ctx lets Close cancel it; ctx has already given
  // its deadline above.
  auto socket = co_await ws::Dial(ctx_, dial);
  if (!socket.ok()) co_return Error(socket.error().Text(), kErrFederationNetwork);
  if (!HeaderHasFeature((*socket)->ResponseHeader(kFeaturesHeader), "federation")) {
    (*socket)->Close();
    co_return api::AsFailure(FederationUnsupported());
  }
  // Close may have run while the dial was suspended. It saw no socket_ then, so the new connection
  // has to be closed here.
  if (closed_) {
    (*socket)->Close();
    co_return Error("federation client closed");
  }
  LOGF(*logger_, "Federation connection established to %s for %s", url_.c_str(), localId_.c_str());
  socket_ = std::move(*socket);
  co_return Ok();
}

// The one place that reconnects. Other methods just drop socket_, which ends readLoop and brings
// this loop to the waiting branch. A failed connect leaves socket_ empty, so the next pass waits
// again with a longer delay, until the client closes or its context ends.
asio::awaitable<void> FederationClient::run() {
  ASSERT_OWNER(strand_);
  while (!closed_) {
    if (socket_) {
      co_await readLoop(socket_);
      // Stopped with the hub: the connection goes with it.
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) break;
      continue;
    }
    // The delay is taken before it is doubled, so the first wait is the initial one. With the
    // defaults, 6.4 s would be followed by 12.8 s, which is cut to 8 s.
    const auto delay = reconnectDelay_;
    reconnectDelay_ = std::min(reconnectDelay_ * 2, options_.maxReconnectDelay);
    // Sleeping on ctx_ lets Close end the wait early instead of holding the task for the full
    // delay.
    Status slept = co_await async::Sleep(ctx_, std::chrono::duration_cast<async::Clock::duration>(delay));
    if (closed_ || !slept) break;
    Status st = co_await connect(ctx_.WithTimeout(strand_, std::chrono::duration_cast<Context::Clock::duration>(
                                                               options_.timeout)));
    if (closed_) break;
    if (!st) {
      LOGF(*logger_, "Error connecting to federation server %s for %s: %s", url_.c_str(), localId_.c_str(),
           st.error().c_str());
    }
  }
  // Reached with a socket when the task was cancelled rather than closed through Close, which
  // resets socket_ itself.
  if (socket_) {
    socket_->Close();
    socket_.reset();
  }
}

asio::awaitable<void> FederationClient::readLoop(std::shared_ptr<ws::WebSocket> socket) {
  ASSERT_OWNER(strand_);
  for (;;) {
    auto in = co_await socket->Read();
    // A connection that was replaced or closed here ends silently.
    if (closed_ || socket != socket_) co_return;
    if (!in.ok()) {
      if (in.error().Is(kErrCanceled)) co_return;
      const uint16_t code = socket->PeerCloseCode();
      // 1000 is a normal closure and 1005 stands for a close frame without a code. Neither is
      // logged as an error, yet both lead to a reconnect like any other loss.
      if (!in.error().Is(ws::kErrClosed) || (code != 1000 && code != 1005)) {
        LOGF(*logger_, "Error reading from %s for %s: %s", url_.c_str(), localId_.c_str(), in.error().c_str());
      }
      scheduleReconnect();
      co_return;
    }
    if (in->binary) {
      LOGF(*logger_, "Ignoring binary message from %s for %s", url_.c_str(), localId_.c_str());
      continue;
    }
    handleMessage(in->data);
  }
}

// Drops the connection but keeps resumeId_ and pending_, so the next hello can take up the old
// remote session. Calling it from a failed write is fine while readLoop waits: the loop then finds
// that its socket is no longer socket_ and returns.
void FederationClient::scheduleReconnect() {
  ASSERT_OWNER(strand_);
  if (closed_) return;
  reconnecting_ = true;
  helloMsgId_.clear();
  // Tied to hello_ so that the participant is told once per break; attempts that fail before the
  // next accepted hello stay silent.
  if (hello_) {
    hello_.reset();
    sendToSession(RoomEvent("federation_interrupted", false));
  }
  // The run task waits for the reconnect delay once the connection is gone.
  if (socket_) {
    socket_->Close();
    socket_.reset();
  }
}

// --------------------------------------------------------------------------
// Received messages.

void FederationClient::handleMessage(const std::string& data) {
  ASSERT_OWNER(strand_);
  api::ServerMessage message;
  // A message that does not decode is dropped and the connection stays up.
  if (auto st = api::DecodeServerMessage(data, message); !st) {
    LOGF(*logger_, "Error unmarshalling %s from %s: %s", data.c_str(), url_.c_str(), st.error().c_str());
    return;
  }
  // hello_ marks the phase. Before it is set, whatever is not a welcome is treated as an answer to
  // the hello, even if it is of another type.
  if (!hello_) {
    if (message.type == "welcome") {
      processWelcome(message);
    } else {
      processHello(std::move(message));
    }
    return;
  }
  processMessage(std::move(message));
}

void FederationClient::processWelcome(const api::ServerMessage& message) {
  // A missing welcome body counts as missing support. This ends the relay for good instead of
  // scheduling a reconnect.
  if (!message.welcome || !api::HasFeature(message.welcome->features, "federation")) {
    closeWithApiError(FederationUnsupported());
    return;
  }
  if (auto st = sendHello(); !st) {
    LOGF(*logger_, "Error sending hello message to %s for %s: %s", url_.c_str(), localId_.c_str(), st.error().c_str());
    // The connection is closing: the reconnect says hello again.
    scheduleReconnect();
  }
}

Status FederationClient::sendHello() {
  ASSERT_OWNER(strand_);
  if (!socket_) return Error("not connected");
  // A fresh id for each attempt lets processHello tell the answer to this hello from a late answer
  // to an earlier one.
  helloMsgId_ = session::RandomString(8);
  api::ClientMessage m;
  m.id = helloMsgId_;
  m.type = "hello";
  auto& hello = m.hello.emplace();
  hello.version = std::string(api::kHelloVersionV2);
  hello.features = features_;
  // A resume names the earlier session and sends no auth block. The token goes out when there is
  // no session to resume: at first, or after processHello has cleared the resume id.
  if (!resumeId_.empty()) {
    hello.resume_id = resumeId_;
  } else {
    auto& auth = hello.auth.emplace();
    auth.type = std::string(api::kHelloClientTypeFederation);
    auth.url = federation_.url;
    api::FederationAuthParams params{federation_.token};
    auth.params = api::RawJson(api::ToJson(params));
  }
  if (!socket_->Send(api::ToJson(m))) return Error("the connection is closed");
  return Ok();
}

void FederationClient::processHello(api::ServerMessage message) {
  ASSERT_OWNER(strand_);
  // Any message that gets here shows that the server is talking to us again, so the next break
  // starts from the short delay, even if this answer turns out to be an error.
  reconnectDelay_ = options_.initialReconnectDelay;
  auto resend = [this] {
    if (auto st = sendHello(); !st) {
      LOGF(*logger_, "Error sending hello message to %s for %s: %s", url_.c_str(), localId_.c_str(),
           st.error().c_str());
      scheduleReconnect();
    }
  };
  // The empty check matters: with no hello outstanding, a message without an id would otherwise
  // equal the empty helloMsgId_ and pass as its answer.
  if (helloMsgId_.empty() || message.id != helloMsgId_) {
    LOGF(*logger_, "Received hello response %s for unknown request, expected %s", LogText(message).c_str(),
         helloMsgId_.c_str());
    resend();
    return;
  }
  helloMsgId_.clear();
  if (message.type == "error") {
    if (message.error && message.error->code == "no_such_session") {
      // The remote server lost the session (it restarted): start over.
      resumeId_.clear();
      pending_.clear();
      resend();
      return;
    }
    LOGF(*logger_, "Received hello error from federated client for %s to %s: %s", localId_.c_str(), url_.c_str(),
         message.String().c_str());
    closeWithApiError(message.error ? *message.error : api::NewError("federation_error", "Failed to create federation client."));
    return;
  }
  if (message.type == "hello" && message.hello) {
    hello_ = *message.hello;
    // A resume id from before this answer means that the remote session went on. It is still in
    // its room, so the queue is flushed and no join is sent.
    if (!resumeId_.empty()) {
      sendToSession(RoomEvent("federation_resumed", true));
      flushPending();
      return;
    }
    resumeId_ = hello_->resume_id;
    if (reconnecting_) {
      sendToSession(RoomEvent("federation_resumed", false));
      // Puts this client back into a session that has none, unless a leave is under way.
      if (auto session = session_.lock(); session && !closeOnLeave_ && !session->GetFederationClient()) {
        session->SetFederationClient(shared_from_this());
      }
    }
    if (auto st = joinRoom(); !st) closeWithError(st.error());
    return;
  }
  LOGF(*logger_, "Received unknown hello response from federated client for %s to %s: %s", localId_.c_str(),
       url_.c_str(), LogText(message).c_str());
  resend();
}

// Sends a plain room request under the remote room id, without the federation object, so to the
// remote server it is an ordinary join. After a lost session the same stored request is used
// again.
Status FederationClient::joinRoom() {
  ASSERT_OWNER(strand_);
  if (!request_) return Error("not connected");
  api::ClientMessage m;
  m.id = request_->id;
  m.type = "room";
  auto& room = m.room.emplace();
  room.room_id = remoteRoomId_;
  room.session_id = request_->room->session_id;
  return SendMessage(m);
}

void FederationClient::processMessage(api::ServerMessage message) {
  ASSERT_OWNER(strand_);
  if (message.type == "welcome" || message.type == "hello") {
    LOGF(*logger_, "Ignoring %s from federated server %s for %s", message.type.c_str(), url_.c_str(),
         localId_.c_str());
    return;
  }
  if (message.type == "bye") {
    // The remote server ended the federated session. Passed on, a bye
    // would end the participant's own connection to this server.
    LOGF(*logger_, "Received bye from federated server %s for %s: %s", url_.c_str(), localId_.c_str(),
         message.String().c_str());
    closeWithApiError(api::NewError("federation_error", "The federated session was ended by the remote server."));
    return;
  }
  bool closeAfter = false;
  if (message.type == "room" && message.room) {
    if (request_) {
      // Once answered, the request's id is spent: a later rejoin or closing error must not look
      // like a second answer to it.
      if (!message.id.empty() && message.id == request_->id) request_->id.clear();
      // A changed room takes its ids from the request it answers.
      auto request = *request_;
      setRequest(std::move(request));
    }
    if (message.room->room_id.empty() && closeOnLeave_) closeAfter = true;
  }
  const FederationIds ids = this->ids();
  // Has to be checked before RewriteIncoming, which replaces the remote session id in the leave
  // list with the local one; afterwards the search would find nothing.
  if (closeOnLeave_ && message.type == "event" && message.event && message.event->target == "room" &&
      message.event->type == "leave" && !ids.remoteSessionId.empty() &&
      std::find(message.event->leave.begin(), message.event->leave.end(), ids.remoteSessionId) !=
          message.event->leave.end()) {
    closeAfter = true;
  }
  if (!(message.type == "room" && closeAfter)) RewriteIncoming(message, ids);
  // The participant gets the leave answer or event before the relay closes.
  sendToSession(message);
  if (closeAfter) Close();
}

// When the session is already gone the message is dropped, as nobody is left to receive it.
void FederationClient::sendToSession(const api::ServerMessage& message) {
  if (auto session = session_.lock()) session->SendMessage(message);
}

// --------------------------------------------------------------------------
// Messages of the local client.

Status FederationClient::ProxyMessage(api::ClientMessage message) {
  ASSERT_OWNER(strand_);
  if (hello_) RewriteOutgoing(message, ids());
  return SendMessage(message);
}

bool FederationClient::write(const api::ClientMessage& message) {
  return socket_ && socket_->Send(api::ToJson(message));
}

// Ok does not mean delivered: the message may have been written, queued, or dropped by the rules
// of addPending. An error is returned once the client has closed.
Status FederationClient::SendMessage(const api::ClientMessage& message) {
  ASSERT_OWNER(strand_);
  if (closed_) return Error("websocket: close sent", kErrFederationClosed);
  // Until the remote server has accepted the hello, nothing but the hello
  // goes out: the rest waits for the resume (room requests are repeated
  // by the join that follows the hello).
  if (socket_ && hello_) {
    if (!write(message)) {
      LOGF(*logger_, "Could not send message %s for %s to federated client %s: %s", message.String().c_str(),
           localId_.c_str(), url_.c_str(), "the connection is closed");
      // The message that failed is kept first, so it goes out after the resume; the caller need
      // not send it again.
      addPending(message);
      scheduleReconnect();
    }
    return Ok();
  }
  if (message.type != "room") addPending(message);
  return Ok();
}

void FederationClient::addPending(const api::ClientMessage& message) {
  // Without a remote session there is nothing to deliver them to later.
  if (resumeId_.empty()) return;
  // With 1024 messages queued, the next one is dropped. The flag limits the warning to one until
  // the queue is flushed, while the count below is logged for each message from the 32nd on.
  if (pending_.size() >= kMaxPendingMessages) {
    if (!warnedPendingFull_) {
      warnedPendingFull_ = true;
      LOGF(*logger_, "Session %s has too many pending federated messages, dropping further ones", localId_.c_str());
    }
    return;
  }
  pending_.push_back(message);
  if (pending_.size() >= kWarnPendingMessagesCount) {
    LOGF(*logger_, "Session %s has %d pending federated messages", localId_.c_str(), static_cast<int>(pending_.size()));
  }
}

void FederationClient::flushPending() {
  ASSERT_OWNER(strand_);
  if (pending_.empty()) return;
  std::vector<api::ClientMessage> messages;
  // Empties pending_ first, so that after a failure it holds just the unsent rest.
  messages.swap(pending_);
  warnedPendingFull_ = false;
  LOGF(*logger_, "Sending %d pending messages to %s for %s", static_cast<int>(messages.size()), url_.c_str(),
       localId_.c_str());
  for (size_t i = 0; i < messages.size(); ++i) {
    // Uses write and not SendMessage, which would queue a failed message and reconnect by itself.
    // If the third of five messages fails, i is 2 and messages three to five go back in their
    // order.
    if (!write(messages[i])) {
      pending_.assign(std::make_move_iterator(messages.begin() + static_cast<std::ptrdiff_t>(i)),
                      std::make_move_iterator(messages.end()));
      scheduleReconnect();
      return;
    }
  }
}

Status FederationClient::ChangeRoom(api::ClientMessage request) {
  ASSERT_OWNER(strand_);
  if (closed_) return Error("not connected");
  if (!request.room || !request.room->federation) {
    return Error("expected federation room message, got " + request.String());
  }
  // url_ is fixed for the life of the client, so another server or backend needs a client of its
  // own.
  if (!CanReuse(*request.room->federation)) {
    const auto& f = *request.room->federation;
    return Error("can't reuse federation client to join room " + request.room->room_id + " on " + f.signaling_url +
                 " (" + f.url + ")");
  }
  setRequest(std::move(request));
  // Calls off a leave that is still waiting for its answer; otherwise that answer would close the
  // relay under the new room.
  closeOnLeave_ = false;
  return joinRoom();
}

Status FederationClient::Leave(const api::ClientMessage* request) {
  ASSERT_OWNER(strand_);
  api::ClientMessage m;
  if (request) {
    m = *request;
  } else {
    m.type = "room";
    m.room.emplace();
  }
  if (closed_) return Ok();
  if (!socket_ || !hello_) {
    // Nothing is joined on the remote server while the connection is
    // down; the remote session ends there on its own. The client gets the
    // answer the remote server would have sent.
    api::ServerMessage answer;
    answer.id = m.id;
    answer.type = "room";
    answer.room.emplace();
    sendToSession(answer);
    Close();
    return Ok();
  }
  // From now on processMessage closes the relay at whichever comes first: a room answer with an
  // empty room id, or a leave event that names the remote session.
  closeOnLeave_ = true;
  if (auto st = SendMessage(m); !st) {
    closeOnLeave_ = false;
    // A client that has closed has left already, so this counts as success.
    if (st.error().Is(kErrFederationClosed)) return Ok();
    return st;
  }
  return Ok();
}

// --------------------------------------------------------------------------
// Closing.

void FederationClient::Close() {
  ASSERT_OWNER(strand_);
  if (closed_) return;
  // Set before anything else, so that a call back into Close from the hub or the session returns
  // at once.
  closed_ = true;
  ctx_.Cancel();
  // Keeps the object alive to the end of this method in case the hub or the session gives up the
  // last reference below.
  auto self = shared_from_this();
  if (auto hub = hub_.lock()) hub->removeFederationClient(this);
  if (auto session = session_.lock()) session->ClearFederationClient(this);
  if (socket_) {
    // Bye is sent just when a remote session exists, hence hello_ is reset after this and not
    // before.
    if (hello_ && !socket_->Send(R"({"type":"bye"})")) {
      LOGF(*logger_, "Error sending bye on federation connection to %s: %s", url_.c_str(), "the connection is closed");
    }
    socket_->Close(1000, "");
    socket_.reset();
  }
  hello_.reset();
  pending_.clear();
}

// An api::Error keeps its own code on the way to the participant; other failures are wrapped as
// "federation_error" with their text.
void FederationClient::closeWithError(const Error& failure) {
  const api::Error* e = AsErrorType<api::Error>(failure);
  closeWithApiError(e ? *e : api::NewError("federation_error", failure.Text()));
}

void FederationClient::closeWithApiError(api::Error error) {
  ASSERT_OWNER(strand_);
  Close();
  api::ServerMessage m;
  // The id ties the error to a room request that is still open; for an answered one it is empty
  // and the error goes out unsolicited. Resetting request_ afterwards makes a later joinRoom fail.
  if (request_) m.id = request_->id;
  request_.reset();
  m.type = "error";
  m.error = std::move(error);
  sendToSession(m);
}

}  // namespace signaling::server
