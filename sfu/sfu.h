#pragma once

// The media layer as the hub sees it: an SFU that creates publishers (a
// client's stream into the media server) and subscribers (a stream out of
// it to another client). Which media server is behind it (a Janus server,
// or Janus servers behind proxies) is the implementation's business.
//
// Ownership: a publisher or subscriber belongs to the executor its
// listener names (the session's): its negotiation steps run there one after
// another, the listener is called there and the answers of SendMessage are
// delivered there. The SFU itself may be used from any loop.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "api/bandwidth.h"
#include "api/json.h"
#include "api/signaling.h"
#include "internal/context.h"
#include "internal/error.h"

namespace signaling::config {
class Config;
}

namespace signaling::sfu {

// Stream types.
inline constexpr std::string_view kStreamTypeVideo = "video";    // camera and microphone
inline constexpr std::string_view kStreamTypeScreen = "screen";  // screen sharing

inline bool IsValidStreamType(std::string_view type) { return type == kStreamTypeVideo || type == kStreamTypeScreen; }
Error UnsupportedStreamType(std::string_view type);  // "unsupported stream type %s"

// MediaType is a bit set of media kinds.
using MediaType = uint32_t;
inline constexpr MediaType kMediaTypeAudio = 1;
inline constexpr MediaType kMediaTypeVideo = 2;
inline constexpr MediaType kMediaTypeScreen = 4;

struct ClientBandwidthInfo {
  api::Bandwidth sent;
  api::Bandwidth received;
};

// NewPublisherSettings is what a publisher asks for; the JSON keys are those
// of the proxy protocol, every key omitted when empty.
struct NewPublisherSettings {
  api::Bandwidth bitrate;   // "bitrate"
  MediaType media_types = 0;  // "mediatypes"
  std::string audio_codec;    // "audiocodec"
  std::string video_codec;    // "videocodec"
  std::string vp9_profile;    // "vp9_profile"
  std::string h264_profile;   // "h264_profile"

  friend bool operator==(const NewPublisherSettings&, const NewPublisherSettings&) = default;
};
void WriteJson(api::JsonWriter& w, const NewPublisherSettings& s);
Status ReadJson(api::JsonValue& v, NewPublisherSettings& s);

// StreamId is the key of a published stream: "<publisher id>|<stream type>".
std::string GetStreamId(std::string_view publisherId, std::string_view streamType);

// Errors callers test for.
inline constexpr std::string_view kErrNotConnected = "sfu.not_connected";
Error NotConnected();  // "not connected"

class Client;
class Publisher;
class Subscriber;

// Answer of SendMessage: an error, or a map that is empty or a JSEP object
// ("type" "answer" or "offer", "sdp") to relay to the client.
using MessageCallback = std::function<void(Result<api::StringMap>)>;

// Listener is the session a publisher or subscriber works for. The SFU
// calls it on ListenerExecutor().
class Listener {
 public:
  virtual ~Listener() = default;
  virtual boost::asio::any_io_executor ListenerExecutor() const = 0;
  // A candidate that the media server trickled (an object with "sdpMid",
  // "sdpMLineIndex", "candidate").
  virtual void OnIceCandidate(const std::shared_ptr<Client>& client, const api::RawJson& candidate) = 0;
  // The media server signalled the end of its candidates.
  virtual void OnIceCompleted(const std::shared_ptr<Client>& client) = 0;
  // A renegotiated offer for a subscriber (a JSEP object).
  virtual void OnUpdateOffer(const std::shared_ptr<Client>& client, const api::StringMap& offer) = 0;
  // The session's public id, for log lines.
  virtual std::string PublicId() const = 0;
  virtual void PublisherClosed(const std::shared_ptr<Publisher>& publisher) = 0;
  virtual void SubscriberClosed(const std::shared_ptr<Subscriber>& subscriber) = 0;
  virtual void SubscriberSidUpdated(const std::shared_ptr<Subscriber>& subscriber) = 0;
};

// Initiator describes the session that asks for a stream.
class Initiator {
 public:
  virtual ~Initiator() = default;
  virtual std::string Country() const = 0;
};

// Client is what publishers and subscribers share.
class Client {
 public:
  virtual ~Client() = default;
  // Close ends the stream (on any executor; the work runs on the owner).
  virtual boost::asio::awaitable<void> Close(Context ctx) = 0;
  virtual std::string Id() const = 0;
  virtual api::Bandwidth MaxBitrate() const = 0;
  // SendMessage hands a client's media message (validated, with its
  // payload) to the stream. The callback runs exactly once, on the owner
  // executor, except for "endOfCandidates", which gets no answer. Call on
  // the owner executor.
  virtual void SendMessage(Context ctx, const api::MessageClientMessage& message,
                           std::shared_ptr<api::MessageClientMessageData> data, MessageCallback callback) = 0;
  // The negotiation id (owner executor).
  virtual std::string Sid() const = 0;
  virtual std::string StreamType() const = 0;
};

class Publisher : public virtual Client {
 public:
  // HasMedia: every bit of mediaType is among the published media types.
  virtual bool HasMedia(MediaType mediaType) const = 0;
  virtual std::string PublisherId() const = 0;
  virtual void SetMedia(MediaType mediaTypes) = 0;
};

class Subscriber : public virtual Client {
 public:
  // The public session id of the publisher it receives.
  virtual std::string Publisher() const = 0;
};

// PublisherStream describes one media section of a publisher with its codec
// details. Media servers that pull a stream from another one are told the
// sections to expect; the JSON keys are those of the proxy protocol.
struct PublisherStream {
  std::string mid;                   // "mid"
  int64_t mindex = 0;                // "mindex": the section's position, from 0
  std::string type;                  // "type": "audio", "video" or "data"
  std::string description;           // "description", omitted when empty
  bool disabled = false;             // "disabled", omitted when false
  std::string codec;                 // "codec", omitted when empty
  bool stereo = false;               // "stereo", omitted when false
  bool fec = false;                  // "fec", omitted when false
  bool dtx = false;                  // "dtx", omitted when false
  bool simulcast = false;            // "simulcast", omitted when false
  bool svc = false;                  // "svc", omitted when false
  std::string profile_h264;          // "h264_profile", omitted when empty
  std::string profile_vp9;           // "vp9_profile", omitted when empty
  int64_t ext_id_video_orientation = 0;  // "videoorient_ext_id", omitted when 0
  int64_t ext_id_playout_delay = 0;      // "playoutdelay_ext_id", omitted when 0

  friend bool operator==(const PublisherStream&, const PublisherStream&) = default;
};
void WriteJson(api::JsonWriter& w, const PublisherStream& s);
Status ReadJson(api::JsonValue& v, PublisherStream& s);

// The optional capabilities below are tested for at run time
// (std::dynamic_pointer_cast); their absence means "not supported".

// The error of media servers that cannot take streams from another one;
// callers compare with Is(kErrRemoteStreamsUnsupported).
inline constexpr std::string_view kErrRemoteStreamsUnsupported = "sfu.remote_streams_unsupported";
Error RemoteStreamsUnsupported();  // "need Janus 1.1.0 for remote streams"

// ClientWithBandwidth: a client whose media figures are known.
class ClientWithBandwidth : public virtual Client {
 public:
  // The bandwidth over all media kinds; none before the first figures came.
  virtual std::optional<ClientBandwidthInfo> Bandwidth() const = 0;
};

// PublisherWithStreams: a publisher that can list its media sections (once
// its offer has been answered; until then the call waits, bounded by the
// context).
class PublisherWithStreams : public virtual Publisher {
 public:
  virtual boost::asio::awaitable<Result<std::vector<PublisherStream>>> GetStreams(Context ctx) = 0;
};

// RemoteAwarePublisher: a publisher that can forward its media to the ports
// another media server opened for it (remoteId names that other side).
class RemoteAwarePublisher : public virtual Publisher {
 public:
  virtual boost::asio::awaitable<Status> PublishRemote(Context ctx, std::string remoteId, std::string hostname,
                                                       int port, int rtcpPort) = 0;
  virtual boost::asio::awaitable<Status> UnpublishRemote(Context ctx, std::string remoteId, std::string hostname,
                                                         int port, int rtcpPort) = 0;
};

// RemotePublisherProperties: the ports a media server opened for the media
// of a publisher on another server.
class RemotePublisherProperties {
 public:
  virtual ~RemotePublisherProperties() = default;
  virtual int Port() const = 0;
  virtual int RtcpPort() const = 0;
};

// RemotePublisher: a publisher whose media comes from another media server.
// Close gives back one reference; the stream ends with the last one.
class RemotePublisher : public virtual Client, public RemotePublisherProperties {};

// RemoteSubscriber: a subscriber of a remote publisher.
class RemoteSubscriber : public virtual Client {
 public:
  // The public session id of the publisher it receives.
  virtual std::string Publisher() const = 0;
};

// RemotePublisherController stands for the publisher on the other media
// server: it lists the publisher's media sections and makes the other
// server start and stop forwarding them to the ports of this one. The
// calls of one stream never overlap; they must not call back into the SFU
// for the same stream.
class RemotePublisherController {
 public:
  virtual ~RemotePublisherController() = default;
  virtual boost::asio::awaitable<Result<std::vector<PublisherStream>>> GetStreams(Context ctx) = 0;
  virtual std::string PublisherId() const = 0;
  virtual boost::asio::awaitable<Status> StartPublishing(Context ctx,
                                                         std::shared_ptr<RemotePublisherProperties> publisher) = 0;
  virtual boost::asio::awaitable<Status> StopPublishing(Context ctx,
                                                        std::shared_ptr<RemotePublisherProperties> publisher) = 0;
};

// RemoteSfu: a media layer that can receive streams published on another
// media server.
class RemoteSfu {
 public:
  virtual ~RemoteSfu() = default;
  // NewRemotePublisher returns the remote publisher of the controller's
  // publisher and stream type, creating it when there is none; every
  // successful call hands the caller one reference (given back by Close).
  virtual boost::asio::awaitable<Result<std::shared_ptr<RemotePublisher>>> NewRemotePublisher(
      Context ctx, std::shared_ptr<Listener> listener, std::shared_ptr<RemotePublisherController> controller,
      std::string streamType) = 0;
  // NewRemoteSubscriber subscribes to a remote publisher of this SFU; the
  // subscriber holds a reference of its own on it until it is closed.
  virtual boost::asio::awaitable<Result<std::shared_ptr<RemoteSubscriber>>> NewRemoteSubscriber(
      Context ctx, std::shared_ptr<Listener> listener, std::shared_ptr<RemotePublisher> publisher) = 0;
};

// PublisherWithConnectionUrl: a publisher on a media proxy, which other
// signaling servers can reach there: the proxy's base URL as configured and
// the address connected to (empty when the host name was resolved).
class PublisherWithConnectionUrl : public virtual Publisher {
 public:
  virtual std::pair<std::string, std::string> GetConnectionURL() const = 0;
};

// ProxyTokenIssuer: a media layer that signs tokens for its media proxies
// (an empty subject for a connection, a publisher's id on its proxy for
// a stream of it).
class ProxyTokenIssuer {
 public:
  virtual ~ProxyTokenIssuer() = default;
  virtual Result<std::string> CreateProxyToken(const std::string& subject) const = 0;
};

// Sfu is the media layer.
class Sfu {
 public:
  virtual ~Sfu() = default;
  // (maximum stream bitrate, maximum screen bitrate)
  virtual std::pair<api::Bandwidth, api::Bandwidth> GetBandwidthLimits() const = 0;
  // The "sfu" section of the server information.
  virtual boost::json::object GetServerInfoSfu() const = 0;
  virtual boost::json::object GetStats() const = 0;
  virtual boost::asio::awaitable<Result<std::shared_ptr<Publisher>>> NewPublisher(
      Context ctx, std::shared_ptr<Listener> listener, std::string id, std::string sid, std::string streamType,
      NewPublisherSettings settings, std::shared_ptr<const Initiator> initiator) = 0;
  virtual boost::asio::awaitable<Result<std::shared_ptr<Subscriber>>> NewSubscriber(
      Context ctx, std::shared_ptr<Listener> listener, std::string publisher, std::string streamType,
      std::shared_ptr<const Initiator> initiator) = 0;
  // Reload re-reads the settings; a failure is logged.
  virtual void Reload(const config::Config& config) = 0;
  virtual void SetOnConnected(std::function<void()> f) = 0;
  virtual void SetOnDisconnected(std::function<void()> f) = 0;
  virtual boost::asio::awaitable<Status> Start(Context ctx) = 0;
  virtual boost::asio::awaitable<void> Stop() = 0;
};

}  // namespace signaling::sfu
