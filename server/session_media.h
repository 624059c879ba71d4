#pragma once

// The media side of a client session: its publishers (what it sends into
// the media server, one per stream type) and subscribers (other sessions'
// streams it receives), the permission checks for publishing, and the
// messages that carry the media layer's answers, offers and candidates
// back to the client.
//
// SessionMedia belongs to its session's executor, like the rest of the
// session: the media layer calls it (as the streams' listener) there, and
// the hub's media negotiation runs there.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "api/signaling.h"
#include "async/task_group.h"
#include "backend/backend.h"
#include "internal/context.h"
#include "internal/error.h"
#include "internal/event.h"
#include "sfu/sfu.h"

namespace signaling::server {

class ClientSession;

inline constexpr std::string_view kPermissionPublishMedia = "publish-media";
inline constexpr std::string_view kPermissionPublishAudio = "publish-audio";
inline constexpr std::string_view kPermissionPublishVideo = "publish-video";
inline constexpr std::string_view kPermissionPublishScreen = "publish-screen";

inline constexpr std::string_view kErrPermission = "server.permission";
// PermissionError names a missing permission: `permission "x" not found`.
Error PermissionError(std::string_view permission);

using PermissionCheck = std::function<bool(std::string_view permission)>;
// CheckOfferType returns the media types an offer publishes for the stream
// type, or the permission it lacks ("no_sdp" for an offer without SDP).
Result<sfu::MediaType> CheckOfferType(const PermissionCheck& has, std::string_view streamType,
                                      const api::MessageClientMessageData& data);
// IsAllowedToSend tells whether a session may send media data (an offer, a
// candidate...) for its own streams.
Status IsAllowedToSend(const PermissionCheck& has, const api::MessageClientMessageData& data);

class SessionMedia : public sfu::Listener, public std::enable_shared_from_this<SessionMedia> {
 public:
  struct Params {
    std::weak_ptr<ClientSession> session;
    boost::asio::any_io_executor executor;  // the session's
    std::shared_ptr<async::TaskGroup> tasks;
    std::shared_ptr<log::Logger> logger;
    std::string publicId;
    std::string userId;
    // Limit of the media layer's requests when streams close in the
    // background.
    std::chrono::nanoseconds timeout = std::chrono::seconds(10);
  };
  explicit SessionMedia(Params params);

  // sfu::Listener.
  boost::asio::any_io_executor ListenerExecutor() const override { return executor_; }
  void OnIceCandidate(const std::shared_ptr<sfu::Client>& client, const api::RawJson& candidate) override;
  void OnIceCompleted(const std::shared_ptr<sfu::Client>&) override {}
  void OnUpdateOffer(const std::shared_ptr<sfu::Client>& client, const api::StringMap& offer) override;
  std::string PublicId() const override { return publicId_; }
  void PublisherClosed(const std::shared_ptr<sfu::Publisher>& publisher) override;
  void SubscriberClosed(const std::shared_ptr<sfu::Subscriber>& subscriber) override;
  void SubscriberSidUpdated(const std::shared_ptr<sfu::Subscriber>&) override {}

  // Owner. The publisher of a stream type, created when missing; one
  // object per stream type also when two offers race.
  boost::asio::awaitable<Result<std::shared_ptr<sfu::Publisher>>> GetOrCreatePublisher(
      Context ctx, std::shared_ptr<sfu::Sfu> sfu, std::string streamType, const api::MessageClientMessageData& data,
      const PermissionCheck& has, backend::BackendPtr backend, std::string country);
  std::shared_ptr<sfu::Publisher> GetPublisher(std::string_view streamType) const;
  // GetOrWaitForPublisher waits until the stream type is published or the
  // context ends (then none).
  boost::asio::awaitable<std::shared_ptr<sfu::Publisher>> GetOrWaitForPublisher(Context ctx,
                                                                                std::string streamType);
  boost::asio::awaitable<Result<std::shared_ptr<sfu::Subscriber>>> GetOrCreateSubscriber(
      Context ctx, std::shared_ptr<sfu::Sfu> sfu, std::string publisherId, std::string streamType,
      std::string country);
  std::shared_ptr<sfu::Subscriber> GetSubscriber(std::string_view publisherId, std::string_view streamType) const;

  // SendResponse sends the media layer's answer or offer for a message to
  // the client (recipientId: the session the message was addressed to).
  void SendResponse(const std::shared_ptr<sfu::Client>& client, const std::string& recipientId,
                    const api::MessageClientMessageData& data, const api::StringMap& response);

  // Release takes every publisher and subscriber out and closes them in the
  // background.
  void Release();
  // CheckPermissions closes publishers the session may no longer publish.
  void CheckPermissions(const PermissionCheck& has);
  // CloseScreenPublisher closes the "screen" publisher, if any.
  void CloseScreenPublisher();

  size_t PublisherCount() const { return publishers_.size(); }
  size_t SubscriberCount() const { return subscribers_.size(); }

 private:
  // sendAnswerOffer sends the client a "message" carrying an answer, offer
  // or candidate record.
  void sendAnswerOffer(const std::string& senderId, bool withUserId, const api::AnswerOfferMessage& record);
  void closeLater(std::shared_ptr<sfu::Client> client);
  void closeAllLater(std::vector<std::shared_ptr<sfu::Client>> clients);

  const std::weak_ptr<ClientSession> session_;
  const boost::asio::any_io_executor executor_;
  const std::shared_ptr<async::TaskGroup> tasks_;
  const std::shared_ptr<log::Logger> logger_;
  const std::string publicId_;
  const std::string userId_;
  const std::chrono::nanoseconds timeout_;

  // Owner.
  std::map<std::string, std::shared_ptr<sfu::Publisher>, std::less<>> publishers_;
  std::map<std::string, std::shared_ptr<sfu::Subscriber>, std::less<>> subscribers_;
  // Set (and replaced) whenever a publisher is stored.
  std::shared_ptr<OneShotEvent> publisherStored_ = std::make_shared<OneShotEvent>();
};

}  // namespace signaling::server
