// What the proxy does with the messages of its connections: hello and
// resume, commands that create and delete publishers and subscribers, and
// negotiation payloads for them.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking_pool.h"
#include "async/loops.h"
#include "cmd/proxy/proxy_server.h"
#include "log/log.h"

namespace signaling::proxy {

namespace asio = boost::asio;

namespace {

// Takes each decoded message either to the hello handling, when the connection has no session yet,
// or to the session's own executor. Commands create media objects and record them twice: in the
// session, which may delete them, and in a server-wide table, where payloads from any session find
// them together with the executor they must run on. Each media call gets a context derived from
// the session's with a time limit, which is cancelled once the call has returned. The clock value
// here goes into the data of a new session id as microseconds since the epoch.
std::chrono::microseconds NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
}

// Media objects of the proxy are created without a location: the media
// layer makes no choice by country for them.
class NoCountry final : public sfu::Initiator {
 public:
  std::string Country() const override { return {}; }
};

// Hands out one shared object for all media calls, since it has no state.
const std::shared_ptr<const sfu::Initiator>& NoInitiator() {
  // The pointer is allocated once and never deleted, so the reference stays valid even while
  // static objects are destroyed at exit.
  static const auto* initiator = new std::shared_ptr<const sfu::Initiator>(std::make_shared<NoCountry>());
  return *initiator;
}

// Tells an expired time limit from other ends of the context, such as a cancelled parent. A
// context that has not ended gives false.
bool TimedOut(const Context& ctx) {
  auto err = ctx.Err();
  return err && err->Is(kErrDeadlineExceeded);
}

// Copies the request's id into the reply, which lets the peer match it to its command.
ServerMessage CommandReply(const ClientMessage& request, CommandServerMessage body) {
  ServerMessage reply{.id = request.id, .type = "command"};
  reply.command = std::move(body);
  return reply;
}

}  // namespace

// Handles one message to its end before it returns. The data reference is read only while
// decoding, before the first suspension.
asio::awaitable<void> ProxyServer::ProcessMessage(std::shared_ptr<ProxyClient> client, std::string& data) {
  auto& logger = ctx_.Logger();
  // Empty until a hello has succeeded on this connection. It decides how errors are logged and
  // which handler gets the message.
  auto session = client->GetSession();
  ClientMessage message;
  if (Status st = DecodeClientMessage(data, message); !st.ok()) {
    if (session) {
      LOGF(logger, "Error decoding message from client %s: %s", session->PublicIdRef().c_str(), st.error().c_str());
    } else {
      LOGF(logger, "Error decoding message from %s: %s", client->Conn()->RemoteAddr().c_str(), st.error().c_str());
    }
    // There is no usable request here, so the error is sent without an id. The validity error
    // below has a message to answer and refers to it.
    client->SendMessage(ServerMessage{.type = "error", .error = InvalidFormat()});
    co_return;
  }
  // Must come before any dispatch: the handlers dereference message.hello, message.command and
  // message.payload without testing them.
  if (Status st = message.CheckValid(); !st.ok()) {
    if (session) {
      LOGF(logger, "Invalid message %s from client %s: %s", message.String().c_str(), session->PublicIdRef().c_str(),
           st.error().c_str());
    } else {
      LOGF(logger, "Invalid message %s from %s: %s", message.String().c_str(), client->Conn()->RemoteAddr().c_str(),
           st.error().c_str());
    }
    client->SendMessage(NewErrorServerMessage(message, InvalidFormat()));
    co_return;
  }

  if (session) {
    // Done before the type is looked at, so a message that is refused later still counts as use of
    // the session.
    session->MarkUsed();
    // The session's publishers and subscribers live on its loop: its
    // messages are handled there (the connection's next message waits).
    if (async::RunningOn(session->Executor())) {
      // Already on the session's loop, so the handler is awaited directly and needs no new
      // coroutine there.
      co_await processSessionMessage(session, std::move(message));
    } else {
      // Runs the handler on the session's loop and resumes here when it has finished. The session
      // is copied into the handler, which keeps it alive even if a bye removes it from the table.
      co_await asio::co_spawn(session->Executor(), processSessionMessage(session, std::move(message)),
                              asio::use_awaitable);
    }
    // A connection with a session never reaches the hello handling, so a second hello is answered
    // as an unsupported message.
    co_return;
  }
  if (message.type != "hello") {
    client->SendMessage(NewErrorServerMessage(message, HelloExpected()));
    co_return;
  }
  co_await processHello(std::move(client), std::move(message));
}

// Finds or creates the session, attaches the connection to it and then answers. On any failure the
// connection stays without a session.
asio::awaitable<void> ProxyServer::processHello(std::shared_ptr<ProxyClient> client, ClientMessage message) {
  auto& logger = ctx_.Logger();
  // Refers into message, which is a by-value parameter kept in the coroutine frame, so it stays
  // valid across the awaits.
  const auto& hello = *message.hello;
  std::shared_ptr<ProxySession> session;
  if (!hello.resume_id.empty()) {
    auto data = cookie_->DecodePublic(hello.resume_id);
    if (data.ok()) {
      session = GetSession((*data)->sid());
      // Hands the decoded data back to the codec, so the sid has to be read on the line before.
      cookie_->Put(std::move(*data));
    }
    // A known sid is not enough, the complete public id must match. An id that cannot be decoded
    // leaves session empty and gets the same answer.
    if (!session || session->PublicIdRef() != hello.resume_id) {
      client->SendMessage(NewErrorServerMessage(message, NoSuchSession()));
      co_return;
    }
    LOGF(logger, "Resumed session %s", session->PublicIdRef().c_str());
    session->MarkUsed();
    if (shutdownScheduled_.load()) {
      ServerMessage event{.type = "event"};
      event.event = EventServerMessage{.type = "shutdown-scheduled"};
      session->SendMessage(event);
    } else {
      session->SendMessage(loadEvent());
    }
    GetProxyMetrics().sessionsResumedTotal->Inc();
  } else {
    // newSession takes hello by reference. That works because it is awaited here, while this frame
    // holds the message.
    auto created = co_await newSession(client, hello);
    if (!created.ok()) {
      client->SendMessage(NewWrappedErrorServerMessage(message, created.error()));
      co_return;
    }
    session = *created;
  }

  // SetClient installs the new connection and returns the old one. Comparing the two keeps a
  // connection from being told goodbye when it was already the session's client.
  if (auto previous = session->SetClient(client); previous && previous != client) {
    ServerMessage bye{.type = "bye"};
    bye.bye = ByeServerMessage{std::string(kByeSessionResumed)};
    // Sent on the old connection directly, because the session is attached to the new one by now.
    previous->SendMessage(bye);
  }
  ServerMessage reply{.id = message.id, .type = "hello"};
  reply.hello = HelloServerMessage{std::string(kVersion), session->PublicIdRef(), welcomeMsg_};
  // The hello reply goes out before the event below, so the peer learns its session id first.
  client->SendMessage(reply);
  // The peer gets one of two events: the notice of a planned shutdown, or else the current load.
  if (shutdownScheduled_.load()) {
    ServerMessage event{.type = "event"};
    event.event = EventServerMessage{.type = "shutdown-scheduled"};
    session->SendMessage(event);
  } else {
    session->SendMessage(loadEvent());
  }
}

asio::awaitable<Result<std::shared_ptr<ProxySession>>> ProxyServer::newSession(std::shared_ptr<ProxyClient> client,
                                                                              const HelloClientMessage& hello) {
  // The token is checked before anything is created, so a refused hello uses up no sid and leaves
  // no table entry.
  auto checked = co_await CheckToken(ctx_, *tokens_, hello.token);
  if (auto* failure = std::get_if<TokenFailure>(&checked)) {
    // The failure carries its own label value, which keeps the counter split by reason.
    GetProxyMetrics().tokenErrorsTotal->WithLabelValues(failure->reason)->Inc();
    co_return api::AsFailure(failure->error);
  }
  const auto& claims = std::get<TokenClaims>(checked);

  // fetch_add returns the old value, so a counter at 41 gives sid 42. At the largest 64-bit value
  // the sum wraps to 0, the loop draws again and gets 1, so 0 is never used as a sid.
  uint64_t sid = sid_.fetch_add(1) + 1;
  while (sid == 0) sid = sid_.fetch_add(1) + 1;
  session::SessionIdData data;
  data.set_sid(sid);
  data.set_created(NowMicros().count());
  // The public id carries the sid in encoded form, which is how a later resume finds the session.
  // A failure here returns before the session exists.
  auto id = cookie_->EncodePublic(data);
  if (!id.ok()) co_return id.error();

  LOGF(ctx_.Logger(), "Created session %s for %s", id->c_str(), claims.String().c_str());
  // The server is passed as a weak pointer, so this argument does not keep it alive. The session
  // is given the strand of the connection that created it.
  auto session = std::make_shared<ProxySession>(weak_from_this(), ctx_, client->Conn()->Strand(), *id, sid);
  {
    // The lock covers only the insertion and is released before the coroutine can suspend again.
    MutexLock lock(sessionsMu_);
    sessions_[sid] = session;
  }
  // The gauge and the total count new sessions only. A resumed session goes into its own counter
  // in processHello.
  GetProxyMetrics().sessions->Inc();
  GetProxyMetrics().sessionsTotal->Inc();
  co_return session;
}

asio::awaitable<void> ProxyServer::processSessionMessage(std::shared_ptr<ProxySession> session,
                                                         ClientMessage message) {
  // ProcessMessage has to bring the call to the session's loop first. The handlers below rely on
  // it when they change the session's publishers and subscribers.
  ASSERT_OWNER(session->Executor());
  if (message.type == "bye") {
    LOGF(ctx_.Logger(), "Closing session %s", session->PublicIdRef().c_str());
    // Removes the session by its sid. No reply is sent from this branch.
    DeleteSession(session->Sid());
  } else if (message.type == "command") {
    co_await processCommand(std::move(session), std::move(message));
  } else if (message.type == "payload") {
    co_await processPayload(std::move(session), std::move(message));
  } else {
    session->SendMessage(NewErrorServerMessage(message, UnsupportedMessage()));
  }
}

// Lets a delete command answer without waiting for the media layer to close the object.
void ProxyServer::closeClientLater(std::shared_ptr<sfu::Client> client) {
  // Without a time limit: the media layer ends it with the program.
  tasks_->Spawn(executor_, [](std::shared_ptr<sfu::Client> client, Context ctx) -> asio::awaitable<void> {
    // The object and the context are parameters and not captures, because a coroutine copies its
    // parameters into its frame, while captures would be gone with the temporary lambda after the
    // first suspension.
    co_await client->Close(ctx);
  }(std::move(client), ctx_));
}

// Each branch sends its own reply and returns. Only a command that no branch has taken gets to the
// error at the end.
asio::awaitable<void> ProxyServer::processCommand(std::shared_ptr<ProxySession> session, ClientMessage message) {
  auto& logger = ctx_.Logger();
  // Refers into message, so cmd must not be used once message has been moved away.
  auto& cmd = *message.command;
  // Counted before the type is examined, so commands that are refused or unsupported are included.
  GetProxyMetrics().commandMessagesTotal->WithLabelValues(cmd.type)->Inc();
  // Loaded once, so the test for null and the call after it use the same media layer even if the
  // stored pointer changes meanwhile.
  auto mcu = mcu_.load();
  const auto& executor = session->Executor();

  if (cmd.type == "create-publisher") {
    // A planned shutdown refuses new publishers here. The branch for subscribers has no such test.
    if (shutdownScheduled_.load()) {
      session->SendMessage(NewErrorServerMessage(message, proxy::ShutdownScheduled()));
      co_return;
    }
    // The id that the peer uses in later commands and payloads. It differs from the media object's
    // own Id(), so the log line below names both.
    std::string clientId = NewUuid();
    sfu::NewPublisherSettings settings;
    // Complete settings replace the single fields and are not merged with them: bitrate and
    // media_types are read only if the settings are missing.
    if (cmd.publisher_settings) {
      settings = *cmd.publisher_settings;
    } else {
      settings.bitrate = cmd.bitrate;
      settings.media_types = cmd.media_types;
    }
    if (!mcu) {
      session->SendMessage(NewWrappedErrorServerMessage(message, sfu::NotConnected()));
      co_return;
    }
    // Derived from the session's context, so creation ends with the session or after mcuTimeout_,
    // whichever comes first.
    auto ctx = session->GetContext().WithTimeout(executor, mcuTimeout_);
    auto publisher = co_await mcu->NewPublisher(ctx, session, clientId, cmd.sid, cmd.stream_type, settings,
                                                NoInitiator());
    // Asked before Cancel, so that the context's state still comes from the creation and not from
    // the cleanup. A success is never treated as a timeout, even if the limit has passed since.
    const bool timedOut = !publisher.ok() && TimedOut(ctx);
    // Cancelled on success and failure alike, before any of the returns below.
    ctx.Cancel();
    if (!publisher.ok()) {
      if (timedOut) {
        LOGF(logger, "Timeout while creating %s publisher %s for %s", cmd.stream_type.c_str(), clientId.c_str(),
             session->PublicIdRef().c_str());
        session->SendMessage(NewErrorServerMessage(message, TimeoutCreatingPublisher()));
      } else {
        LOGF(logger, "Error while creating %s publisher %s for %s: %s", cmd.stream_type.c_str(), clientId.c_str(),
             session->PublicIdRef().c_str(), publisher.error().c_str());
        session->SendMessage(NewWrappedErrorServerMessage(message, publisher.error()));
      }
      co_return;
    }
    auto pub = *publisher;
    LOGF(logger, "Created %s publisher %s as %s for %s", cmd.stream_type.c_str(), pub->Id().c_str(), clientId.c_str(),
         session->PublicIdRef().c_str());
    const api::Bandwidth bitrate = pub->MaxBitrate();
    // The session's record serves delete-publisher and the shared table serves payloads. Both are
    // written before the reply, so the peer's next message finds the new id.
    session->StorePublisher(clientId, pub);
    // Stores the session's executor beside the object, because processPayload may run on another
    // session's loop. The flag is true for publishers and false for subscribers.
    StoreClient(clientId, ClientEntry{pub, executor, true, bitrate});
    session->SendMessage(CommandReply(message, CommandServerMessage{.id = clientId, .bitrate = bitrate}));
    GetProxyMetrics().publishers->WithLabelValues(cmd.stream_type)->Inc();
    GetProxyMetrics().publishersTotal->WithLabelValues(cmd.stream_type)->Inc();
    co_return;
  }

  if (cmd.type == "delete-publisher") {
    // Looks only among this session's publishers. An id that belongs to another session is
    // answered as unknown.
    auto publisher = session->DeletePublisher(cmd.client_id);
    if (!publisher) {
      session->SendMessage(NewErrorServerMessage(message, UnknownClient()));
      co_return;
    }
    // The gauge goes down only if DeleteClient reports success, which ties the decrement to the
    // table entry made at creation.
    if (DeleteClient(cmd.client_id, publisher.get())) {
      GetProxyMetrics().publishers->WithLabelValues(publisher->StreamType())->Dec();
    }
    LOGF(logger, "Closing %s publisher %s as %s", publisher->StreamType().c_str(), publisher->Id().c_str(),
         cmd.client_id.c_str());
    // The local shared pointer is copied here, as the lines after it still need the object.
    closeClientLater(publisher);
    PublisherDeleted(publisher);
    session->SendMessage(CommandReply(message, CommandServerMessage{.id = cmd.client_id}));
    co_return;
  }

  if (cmd.type == "create-subscriber") {
    std::string clientId = NewUuid();
    if (!cmd.remote_url.empty()) {
      // Decided before the test for a media layer, which therefore does not apply to remote
      // publishers here. The message is moved away, so cmd is no longer usable and the branch
      // returns at once.
      co_await createRemoteSubscriber(std::move(session), std::move(message), std::move(clientId));
      co_return;
    }
    if (!mcu) {
      session->SendMessage(NewWrappedErrorServerMessage(message, sfu::NotConnected()));
      co_return;
    }
    auto ctx = session->GetContext().WithTimeout(executor, mcuTimeout_);
    auto subscriber = co_await mcu->NewSubscriber(ctx, session, cmd.publisher_id, cmd.stream_type, NoInitiator());
    // As for publishers, the reason is read before the context is cancelled.
    const bool timedOut = !subscriber.ok() && TimedOut(ctx);
    ctx.Cancel();
    if (!subscriber.ok()) {
      if (timedOut) {
        LOGF(logger, "Timeout while creating %s subscriber on %s for %s", cmd.stream_type.c_str(),
             cmd.publisher_id.c_str(), session->PublicIdRef().c_str());
        session->SendMessage(NewErrorServerMessage(message, TimeoutCreatingSubscriber()));
      } else {
        LOGF(logger, "Error while creating %s subscriber on %s for %s: %s", cmd.stream_type.c_str(),
             cmd.publisher_id.c_str(), session->PublicIdRef().c_str(), subscriber.error().c_str());
        session->SendMessage(NewWrappedErrorServerMessage(message, subscriber.error()));
      }
      co_return;
    }
    auto sub = *subscriber;
    LOGF(logger, "Created %s subscriber %s as %s for %s", cmd.stream_type.c_str(), sub->Id().c_str(),
         clientId.c_str(), session->PublicIdRef().c_str());
    session->StoreSubscriber(clientId, sub);
    // The object goes into the same table as publishers, so a payload needs only the client id to
    // reach either kind.
    StoreClient(clientId, ClientEntry{sub, executor, false, sub->MaxBitrate()});
    // The reply gives the sid of the subscriber's stream, where the publisher's reply gives the
    // bitrate.
    session->SendMessage(CommandReply(message, CommandServerMessage{.id = clientId, .sid = sub->Sid()}));
    GetProxyMetrics().subscribers->WithLabelValues(cmd.stream_type)->Inc();
    GetProxyMetrics().subscribersTotal->WithLabelValues(cmd.stream_type)->Inc();
    co_return;
  }

  if (cmd.type == "delete-subscriber") {
    auto subscriber = session->DeleteSubscriber(cmd.client_id);
    if (!subscriber) {
      session->SendMessage(NewErrorServerMessage(message, UnknownClient()));
      co_return;
    }
    // Follows the same rule as for publishers: no decrement unless the table entry was removed.
    if (DeleteClient(cmd.client_id, subscriber.get())) {
      GetProxyMetrics().subscribers->WithLabelValues(subscriber->StreamType())->Dec();
    }
    LOGF(logger, "Closing %s subscriber %s as %s", subscriber->StreamType().c_str(), subscriber->Id().c_str(),
         cmd.client_id.c_str());
    closeClientLater(subscriber);
    session->SendMessage(CommandReply(message, CommandServerMessage{.id = cmd.client_id}));
    co_return;
  }

  // Tried after the local commands. The message is not moved, because the error reply below still
  // needs it if the result is false.
  if (co_await processRemoteCommand(session, message)) co_return;

  LOGF(logger, "Unsupported command %s", api::ToJson(cmd).c_str());
  session->SendMessage(NewErrorServerMessage(message, UnsupportedCommand()));
}

// Translates the payload into a media message, has the addressed object process it on its own loop
// and returns that object's answer.
asio::awaitable<void> ProxyServer::processPayload(std::shared_ptr<ProxySession> session, ClientMessage message) {
  auto& logger = ctx_.Logger();
  auto& payload = *message.payload;
  // Searches the server-wide table, so the object may have been created by another session.
  auto entry = GetClient(payload.client_id);
  if (!entry) {
    session->SendMessage(NewErrorServerMessage(message, UnknownClient()));
    co_return;
  }
  // Counted only once the client is known, unlike commands, which are counted right away.
  GetProxyMetrics().payloadMessagesTotal->WithLabelValues(payload.type)->Inc();

  // Shared because the posted task holds it on another loop, while this coroutine still needs it
  // for the log line after the answer.
  auto data = std::make_shared<api::MessageClientMessageData>();
  data->type = payload.type;
  data->sid = payload.sid;
  // The stream type comes from the stored object and not from the peer's message.
  data->room_type = entry->client->StreamType();
  if (payload.type == "offer" || payload.type == "answer" || payload.type == "candidate" ||
      payload.type == "selectStream") {
    data->payload = payload.payload;
  } else if (payload.type == "requestoffer" || payload.type == "sendoffer") {
    // Only the type and the stream id.
  } else if (payload.type == "endOfCandidates") {
    // Confirmed at once without involving the media object, so this type never gets to the check
    // or the call below.
    ServerMessage reply{.id = message.id, .type = "payload"};
    reply.payload = PayloadServerMessage{payload.type, payload.client_id, std::nullopt};
    session->SendMessage(reply);
    co_return;
  } else {
    session->SendMessage(NewErrorServerMessage(message, UnsupportedPayload()));
    co_return;
  }
  // Checks the translated message, not the payload as received. A failure gets the same error as
  // an unknown type.
  if (Status st = data->CheckValid(); !st.ok()) {
    LOGF(logger, "Received invalid payload %s for %s client %s: %s", api::ToJson(payload).c_str(),
         entry->client->StreamType().c_str(), payload.client_id.c_str(), st.error().c_str());
    session->SendMessage(NewErrorServerMessage(message, UnsupportedPayload()));
    co_return;
  }

  // The client may belong to another session (another loop): it takes the
  // message on its own loop and answers there.
  auto ctx = session->GetContext().WithTimeout(session->Executor(), mcuTimeout_);
  // A separate copy of the pointer for the lambdas, so the object stays alive while the call is
  // pending, even if it is deleted meanwhile.
  auto client = entry->client;
  // Turns the callback interface of SendMessage into something to await. The coroutine stays
  // suspended until the callback hands over a result.
  auto answer = co_await async::Await<Result<api::StringMap>>(
      [client, ctx, data, executor = entry->executor](async::Resumer<Result<api::StringMap>> resume) {
        // The resumer is moved into shared ownership once, so that the posted task and the result
        // callback can both hold it.
        auto shared = std::make_shared<async::Resumer<Result<api::StringMap>>>(std::move(resume));
        // asio::post never runs the task inside this call, so the object is always entered from
        // its own executor, even if that is the current one.
        asio::post(executor, [client, ctx, data, shared] {
          client->SendMessage(ctx, {}, data, [shared](Result<api::StringMap> result) { (*shared)(std::move(result)); });
        });
      });
  ctx.Cancel();
  // A filtered candidate is not reported as an error but gets the normal reply. The test compares
  // the text, so it depends on the exact wording used by the media layer.
  if (!answer.ok() && answer.error().Text() != "candidate was filtered") {
    LOGF(logger, "Error sending %s to %s client %s: %s", data->String().c_str(), entry->client->StreamType().c_str(),
         payload.client_id.c_str(), answer.error().c_str());
    session->SendMessage(NewWrappedErrorServerMessage(message, answer.error()));
    co_return;
  }
  ServerMessage reply{.id = message.id, .type = "payload"};
  reply.payload = PayloadServerMessage{payload.type, payload.client_id, std::nullopt};
  // The result is tested again because a filtered candidate also gets here, with no value to read.
  // An empty answer leaves the payload out of the reply.
  if (answer.ok() && !answer->empty()) reply.payload->payload = std::move(*answer);
  session->SendMessage(reply);
}

}  // namespace signaling::proxy
