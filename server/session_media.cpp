/*
 * Creates, looks up and closes the media streams of one client session, and turns what the media
 * layer reports into messages for that client. A publisher passes the permission check first;
 * streams are then created asynchronously and kept in two maps, publishers by stream type and
 * subscribers by publisher and stream type. Answers, offers and candidates all leave through
 * sendAnswerOffer. Streams the session drops are taken out of their map and closed in background
 * tasks. The maps have no lock, so the methods that touch them assert that they run on the
 * session's executor.
 */
#include "server/session_media.h"

#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "async/loops.h"
#include "async/wait.h"
#include "server/client_session.h"

namespace signaling::server {

namespace asio = boost::asio;

namespace {

// Owns its copy of the country, so the media layer may keep the initiator after the request that
// made it has ended.
class CountryInitiator final : public sfu::Initiator {
 public:
  explicit CountryInitiator(std::string country) : country_(std::move(country)) {}
  std::string Country() const override { return country_; }

 private:
  std::string country_;
};

}  // namespace

Error PermissionError(std::string_view permission) {
  return Error("permission \"" + std::string(permission) + "\" not found", kErrPermission);
}

// The screen type is decided by its one permission, without looking at the message type or SDP.
// For other stream types each audio or video section of the SDP adds its bit, and the first
// section without permission fails the whole offer. With only "publish-audio", an offer with audio
// and video passes the audio section and then fails naming "publish-video".
Result<sfu::MediaType> CheckOfferType(const PermissionCheck& has, std::string_view streamType,
                                      const api::MessageClientMessageData& data) {
  if (streamType == sfu::kStreamTypeScreen) {
    if (!has(kPermissionPublishScreen)) return PermissionError(kPermissionPublishScreen);
    return sfu::kMediaTypeScreen;
  }
  // Messages other than offers carry no sections to check, so they yield an empty set of media
  // types rather than an error.
  if (data.type != "offer") return sfu::MediaType(0);
  if (!data.offer_sdp) return api::AsFailure("no_sdp", "Payload does not contain a SDP.");
  sfu::MediaType types = 0;
  for (const auto& m : data.offer_sdp->media) {
    if (m.media == "audio") {
      // "publish-media" covers both kinds; the error names the narrower permission although either
      // would do.
      if (!has(kPermissionPublishMedia) && !has(kPermissionPublishAudio)) {
        return PermissionError(kPermissionPublishAudio);
      }
      types |= sfu::kMediaTypeAudio;
    } else if (m.media == "video") {
      if (!has(kPermissionPublishMedia) && !has(kPermissionPublishVideo)) {
        return PermissionError(kPermissionPublishVideo);
      }
      types |= sfu::kMediaTypeVideo;
    }
  }
  return types;
}

// Screen messages need the screen permission alone. For the rest "publish-media" is enough;
// without it an offer is checked section by section through CheckOfferType, while other messages,
// such as candidates, do not tell their media kind and pass with either the audio or the video
// permission.
Status IsAllowedToSend(const PermissionCheck& has, const api::MessageClientMessageData& data) {
  if (data.room_type == sfu::kStreamTypeScreen) {
    if (has(kPermissionPublishScreen)) return Ok();
    return PermissionError(kPermissionPublishScreen);
  }
  if (has(kPermissionPublishMedia)) return Ok();
  if (data.type == "offer") {
    auto types = CheckOfferType(has, data.room_type, data);
    if (!types) return types.error();
    return Ok();
  }
  if (has(kPermissionPublishAudio) || has(kPermissionPublishVideo)) return Ok();
  return Error("permission check failed", kErrPermission);
}

SessionMedia::SessionMedia(Params params)
    : session_(std::move(params.session)),
      executor_(std::move(params.executor)),
      tasks_(std::move(params.tasks)),
      logger_(std::move(params.logger)),
      publicId_(std::move(params.publicId)),
      userId_(std::move(params.userId)),
      timeout_(params.timeout) {}

// ---------------------------------------------------------------------------
// Publishers and subscribers.

asio::awaitable<Result<std::shared_ptr<sfu::Publisher>>> SessionMedia::GetOrCreatePublisher(
    Context ctx, std::shared_ptr<sfu::Sfu> sfu, std::string streamType, const api::MessageClientMessageData& data,
    const PermissionCheck& has, backend::BackendPtr backend, std::string country) {
  // Permissions are checked before the look-up, so a renewed offer for an existing publisher is
  // checked again and updates its media types instead of creating a second publisher.
  ASSERT_OWNER(executor_);
  auto types = CheckOfferType(has, streamType, data);
  if (!types) co_return types.error();
  if (auto it = publishers_.find(streamType); it != publishers_.end()) {
    it->second->SetMedia(*types);
    co_return it->second;
  }
  sfu::NewPublisherSettings settings;
  settings.bitrate = data.bitrate;
  settings.media_types = *types;
  settings.audio_codec = data.audio_codec;
  settings.video_codec = data.video_codec;
  settings.vp9_profile = data.vp9_profile;
  settings.h264_profile = data.h264_profile;
  api::Bandwidth limit;
  if (backend) limit = streamType == sfu::kStreamTypeScreen ? backend->MaxScreenBitrate() : backend->MaxStreamBitrate();
  // The limit applies when the client asked for no bitrate or for more than allowed; a zero limit
  // means no cap. With a limit of 1000, requests of 0 and 2000 both become 1000 and 500 stays;
  // with a limit of 0, 2000 stays.
  if (settings.bitrate.IsZero() || (!limit.IsZero() && limit < settings.bitrate)) settings.bitrate = limit;

  auto created = co_await sfu->NewPublisher(ctx, shared_from_this(), publicId_, data.sid, streamType, settings,
                                            std::make_shared<CountryInitiator>(std::move(country)));
  if (!created) co_return created.error();
  // Other work may have run on the executor during the await, so the look-up before it no longer
  // counts. The stored publisher wins and the new one is closed, which keeps one object per stream
  // type.
  if (auto it = publishers_.find(streamType); it != publishers_.end()) {
    // Another offer for the stream type was faster.
    closeLater(*created);
    co_return it->second;
  }
  publishers_[streamType] = *created;
  LOGF(*logger_, "Publishing %s as %s for session %s", streamType.c_str(), (*created)->Id().c_str(),
       publicId_.c_str());
  // The event fires once and stays set, so a fresh one takes its place before the waiters wake. A
  // waiter for another stream type then waits on the new event; on the old one it would return at
  // once and spin. The publisher is stored first so that woken waiters find it.
  std::exchange(publisherStored_, std::make_shared<OneShotEvent>())->Set();
  co_return *created;
}

std::shared_ptr<sfu::Publisher> SessionMedia::GetPublisher(std::string_view streamType) const {
  ASSERT_OWNER(executor_);
  auto it = publishers_.find(streamType);
  return it == publishers_.end() ? nullptr : it->second;
}

asio::awaitable<std::shared_ptr<sfu::Publisher>> SessionMedia::GetOrWaitForPublisher(Context ctx,
                                                                                     std::string streamType) {
  ASSERT_OWNER(executor_);
  // Held as a shared pointer because WaitAny takes its events that way, next to publisherStored_.
  auto done = ctx.DoneEvent().shared_from_this();
  while (true) {
    // The look-up comes before the context check, so a publisher that is already there is returned
    // even if the context has ended.
    if (auto publisher = GetPublisher(streamType)) co_return publisher;
    if (ctx.Done()) co_return nullptr;
    // publisherStored_ is read anew in each round, as it is replaced on every store. Nothing
    // suspends between the look-up above and this read, so no store can slip in between unnoticed.
    // Waking does not mean the wanted type was published, hence the loop.
    co_await async::WaitAny({publisherStored_, done});
  }
}

asio::awaitable<Result<std::shared_ptr<sfu::Subscriber>>> SessionMedia::GetOrCreateSubscriber(
    Context ctx, std::shared_ptr<sfu::Sfu> sfu, std::string publisherId, std::string streamType,
    std::string country) {
  ASSERT_OWNER(executor_);
  if (auto existing = GetSubscriber(publisherId, streamType)) co_return existing;
  auto created = co_await sfu->NewSubscriber(ctx, shared_from_this(), publisherId, streamType,
                                             std::make_shared<CountryInitiator>(std::move(country)));
  if (!created) co_return created.error();
  // Same race as with publishers: a second request for the stream may have finished during the
  // await, and its subscriber is kept.
  if (auto existing = GetSubscriber(publisherId, streamType)) {
    closeLater(*created);
    co_return existing;
  }
  // The key must be built by GetStreamId as in GetSubscriber, or the stream would not be found
  // again.
  subscribers_[sfu::GetStreamId(publisherId, streamType)] = *created;
  LOGF(*logger_, "Subscribing %s from %s as %s in session %s", streamType.c_str(), publisherId.c_str(),
       (*created)->Id().c_str(), publicId_.c_str());
  co_return *created;
}

std::shared_ptr<sfu::Subscriber> SessionMedia::GetSubscriber(std::string_view publisherId,
                                                             std::string_view streamType) const {
  ASSERT_OWNER(executor_);
  auto it = subscribers_.find(sfu::GetStreamId(publisherId, streamType));
  return it == subscribers_.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------
// What goes to the client.

void SessionMedia::sendAnswerOffer(const std::string& senderId, bool withUserId, const api::AnswerOfferMessage& record) {
  // The session is held weakly; once it is gone the message is dropped silently.
  auto session = session_.lock();
  if (!session) return;
  api::ServerMessage out;
  out.type = "message";
  auto& body = out.message.emplace();
  body.sender.type = api::kRecipientTypeSession;
  body.sender.session_id = senderId;
  if (withUserId) body.sender.user_id = userId_;
  body.data = api::RawJson(api::ToJson(record));
  session->SendMessage(out);
}

// The response's "type" decides who appears as sender. An answer replies to the session's own
// offer, so it comes from the session itself, with its user id. An offer belongs to a stream the
// session wants to receive, so it comes from recipientId, without a user id.
void SessionMedia::SendResponse(const std::shared_ptr<sfu::Client>& client, const std::string& recipientId,
                                const api::MessageClientMessageData& data, const api::StringMap& response) {
  ASSERT_OWNER(executor_);
  auto type = response.find("type");
  // A missing or non-string "type" gives an empty kind, which ends in the log branch below and
  // sends nothing.
  std::string_view kind = type != response.end() && type->value().is_string()
                              ? std::string_view(type->value().get_string())
                              : std::string_view();
  api::AnswerOfferMessage record;
  record.to = publicId_;
  record.room_type = data.room_type;
  record.payload = response;
  record.sid = client->Sid();
  if (kind == "answer") {
    record.from = publicId_;
    record.type = "answer";
    sendAnswerOffer(publicId_, true, record);
  } else if (kind == "offer") {
    record.from = recipientId;
    record.type = "offer";
    sendAnswerOffer(recipientId, false, record);
  } else {
    LOGF(*logger_, "Unsupported response %s received to send to %s", boost::json::serialize(response).c_str(),
         publicId_.c_str());
  }
}

// Looks the client up among the subscribers by object identity to learn whose stream the offer is
// for. An offer for a client not stored there, such as a publisher, is ignored.
void SessionMedia::OnUpdateOffer(const std::shared_ptr<sfu::Client>& client, const api::StringMap& offer) {
  ASSERT_OWNER(executor_);
  for (const auto& [id, subscriber] : subscribers_) {
    if (subscriber.get() != dynamic_cast<sfu::Subscriber*>(client.get())) continue;
    api::AnswerOfferMessage record;
    record.to = publicId_;
    record.from = subscriber->Publisher();
    record.type = "offer";
    record.room_type = client->StreamType();
    record.payload = offer;
    record.sid = client->Sid();
    sendAnswerOffer(record.from, false, record);
    return;
  }
}

// Finds out whose stream the candidate belongs to: a subscriber's is sent in the name of the
// remote publisher, an own publisher's in the name of this session and with its user id. A client
// in neither map, for example one already released, is only logged.
void SessionMedia::OnIceCandidate(const std::shared_ptr<sfu::Client>& client, const api::RawJson& candidate) {
  ASSERT_OWNER(executor_);
  std::string from;
  bool own = false;
  for (const auto& [id, subscriber] : subscribers_) {
    if (subscriber.get() == dynamic_cast<sfu::Subscriber*>(client.get())) from = subscriber->Publisher();
  }
  if (from.empty()) {
    for (const auto& [type, publisher] : publishers_) {
      if (publisher.get() == dynamic_cast<sfu::Publisher*>(client.get())) {
        from = publicId_;
        own = true;
      }
    }
  }
  if (from.empty()) {
    LOGF(*logger_, "Session %s received candidate %s for unknown client %s", publicId_.c_str(),
         std::string(candidate.view()).c_str(), client->Id().c_str());
    return;
  }
  // The error code overload keeps malformed JSON from throwing; such a candidate is sent as null.
  boost::system::error_code ec;
  auto parsed = boost::json::parse(candidate.view(), ec);
  api::AnswerOfferMessage record;
  record.to = publicId_;
  record.from = from;
  record.type = "candidate";
  record.room_type = client->StreamType();
  record.payload = api::StringMap{{"candidate", ec ? boost::json::value() : std::move(parsed)}};
  record.sid = client->Sid();
  sendAnswerOffer(from, own, record);
}

void SessionMedia::PublisherClosed(const std::shared_ptr<sfu::Publisher>& publisher) {
  ASSERT_OWNER(executor_);
  // Compares the object, not the stream type: when a publisher that lost the creation race or was
  // already replaced closes, the current one of the same type stays.
  std::erase_if(publishers_, [&](const auto& entry) { return entry.second == publisher; });
}

void SessionMedia::SubscriberClosed(const std::shared_ptr<sfu::Subscriber>& subscriber) {
  ASSERT_OWNER(executor_);
  std::erase_if(subscribers_, [&](const auto& entry) { return entry.second == subscriber; });
}

// ---------------------------------------------------------------------------
// Closing.

void SessionMedia::closeAllLater(std::vector<std::shared_ptr<sfu::Client>> clients) {
  if (clients.empty()) return;
  // Starts from the background context, so the end of the request that dropped the streams does
  // not cut the closing short. The one timeout covers the whole list, which is closed one after
  // another.
  auto ctx = Context::Background().WithLogger(logger_).WithTimeout(executor_, timeout_);
  // The lambda captures nothing and takes its data as parameters, since parameters are kept in the
  // coroutine's frame while captures would vanish with the temporary lambda.
  tasks_->Spawn(executor_, [](std::vector<std::shared_ptr<sfu::Client>> clients, Context ctx) -> asio::awaitable<void> {
    for (auto& client : clients) co_await client->Close(ctx);
  }(std::move(clients), std::move(ctx)));
}

void SessionMedia::closeLater(std::shared_ptr<sfu::Client> client) { closeAllLater({std::move(client)}); }

void SessionMedia::Release() {
  ASSERT_OWNER(executor_);
  std::vector<std::shared_ptr<sfu::Client>> publishers, subscribers;
  // Swapping the maps for empty ones first means later look-ups and close notifications find
  // nothing. Publishers and subscribers get separate tasks, so each group has its own timeout.
  for (auto& [type, p] : std::exchange(publishers_, {})) publishers.push_back(p);
  for (auto& [id, s] : std::exchange(subscribers_, {})) subscribers.push_back(s);
  closeAllLater(std::move(publishers));
  closeAllLater(std::move(subscribers));
}

void SessionMedia::CheckPermissions(const PermissionCheck& has) {
  ASSERT_OWNER(executor_);
  for (auto it = publishers_.begin(); it != publishers_.end();) {
    const auto& [type, publisher] = *it;
    bool revoke = false;
    if (type == sfu::kStreamTypeVideo) {
      // Only media the publisher really carries counts. With "publish-audio" alone, an audio-only
      // publisher stays, but one with audio and video is closed as a whole.
      if (!has(kPermissionPublishMedia) &&
          ((!has(kPermissionPublishAudio) && publisher->HasMedia(sfu::kMediaTypeAudio)) ||
           (!has(kPermissionPublishVideo) && publisher->HasMedia(sfu::kMediaTypeVideo)))) {
        LOGF(*logger_, "Session %s is no longer allowed to publish media, closing publisher %s", publicId_.c_str(),
             publisher->Id().c_str());
        revoke = true;
      }
    } else if (type == sfu::kStreamTypeScreen && !has(kPermissionPublishScreen)) {
      LOGF(*logger_, "Session %s is no longer allowed to publish screen, closing publisher %s", publicId_.c_str(),
           publisher->Id().c_str());
      revoke = true;
    }
    if (revoke) {
      // publisher refers into the map entry, so it has to be handed over before the entry is
      // erased.
      closeLater(publisher);
      it = publishers_.erase(it);
    } else {
      ++it;
    }
  }
}

void SessionMedia::CloseScreenPublisher() {
  ASSERT_OWNER(executor_);
  auto it = publishers_.find(sfu::kStreamTypeScreen);
  if (it == publishers_.end()) return;
  LOGF(*logger_, "Closing screen publisher for %s", publicId_.c_str());
  closeLater(it->second);
  publishers_.erase(it);
}

}  // namespace signaling::server
