#pragma once

// Publishers and subscribers of the Janus SFU.
//
// A client belongs to its listener's executor (the session's). Its
// negotiation steps (offers, answers, candidates, subscription requests)
// and the events Janus sends for its handle go through one queue that runs
// them one after another there, so that, for example, the candidates Janus
// trickles after an answer reach the session after that answer.
//
// A remote publisher (the media of a publisher on another Janus, forwarded
// to ports this Janus opened) is shared by everybody who asked for it and
// by its remote subscribers: it belongs to the SFU's loop, and the last
// reference given back ends it.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "api/sdp.h"
#include "internal/mutex.h"
#include "sfu/janus/janus_sfu.h"

namespace signaling::sfu::janus {

class JanusClient : public virtual ClientWithBandwidth, public jgw::HandleListener, public std::enable_shared_from_this<JanusClient> {
 public:
  ~JanusClient() override;

  // Client.
  std::string Id() const override { return std::to_string(id_); }
  api::Bandwidth MaxBitrate() const override;
  std::string Sid() const override;
  std::string StreamType() const override { return streamType_; }

  // HandleListener: events of the current handle are queued; those of a
  // handle that was replaced are dropped.
  boost::asio::any_io_executor ListenerExecutor() const override { return owner_; }
  void OnHandleEvent(const std::shared_ptr<jgw::Handle>& handle, jgw::Message message) override;

  // ClientWithBandwidth: bandwidth reported by the events handler, none
  // before the first report.
  std::optional<ClientBandwidthInfo> Bandwidth() const override;
  void UpdateBandwidth(const std::string& media, api::Bandwidth sent, api::Bandwidth received);

  uint64_t ClientNumber() const { return id_; }
  uint64_t HandleId() const { return handleId_.load(std::memory_order_acquire); }
  const boost::asio::any_io_executor& Executor() const { return owner_; }
  // Called by the SFU after it reconnected: new handles (and rooms) for the
  // stream. Runs on the owner.
  virtual boost::asio::awaitable<void> NotifyReconnected() = 0;

 protected:
  using Work = std::function<boost::asio::awaitable<void>()>;
  struct Item {
    Work run;
    std::function<void()> abandon;  // answers a step that will not run
    bool step = false;              // a negotiation step (events are not)
  };
  // How many negotiation steps may wait in the queue.
  static constexpr size_t kMaxPending = 64;

  JanusClient(std::shared_ptr<JanusSfu> sfu, boost::asio::any_io_executor owner, std::shared_ptr<Listener> listener,
              uint64_t id, std::string streamType);

  // defer queues a negotiation step; false when kMaxPending wait already.
  bool defer(Work work, std::function<void()> abandon);
  // answerLater delivers an answer decided before queueing, on a task of
  // its own.
  void answerLater(MessageCallback callback, Result<api::StringMap> result);
  // deferOrRefuse queues the step, or answers "too many pending messages".
  void deferOrRefuse(const MessageCallback& callback, Work work);
  // Event handling of the kind of client.
  virtual boost::asio::awaitable<void> handleEvent(jgw::Message message) = 0;
  // closeHandle takes the handle away and detaches it; true when this call
  // did it.
  boost::asio::awaitable<bool> closeHandle(Context ctx);
  // swapHandle makes handle current and detaches the previous one.
  boost::asio::awaitable<void> swapHandle(Context ctx, std::shared_ptr<jgw::Handle> handle, const char* detachFormat);
  // sendCandidate trickles a client's candidate unless its sid is another
  // stream's.
  boost::asio::awaitable<void> sendCandidate(Context ctx, std::shared_ptr<api::MessageClientMessageData> data,
                                             MessageCallback callback, const char* mismatchFormat);
  // filterCandidate: true (and the callback answered) when the candidate is
  // dropped by the candidate lists.
  bool filterCandidate(const api::MessageClientMessageData& data, const MessageCallback& callback);
  // filterSdp removes candidates of the lists from a description and
  // rewrites the payload's "sdp" when any was removed.
  void filterSdp(api::SessionDescription& sdp, api::StringMap& payload);
  std::shared_ptr<Listener> listener() const { return listener_.lock(); }
  std::shared_ptr<JanusSfu> sfu() const { return sfu_.lock(); }
  log::Logger& logger() const;
  Context requestContext(const Context& ctx) const;
  void startPump();
  void abandonQueue();
  boost::asio::awaitable<void> pump();

  const std::weak_ptr<JanusSfu> sfu_;
  const boost::asio::any_io_executor owner_;
  const std::weak_ptr<Listener> listener_;
  const uint64_t id_;
  const std::string streamType_;
  const std::shared_ptr<log::Logger> logger_;
  std::atomic<uint64_t> handleId_{0};

  // Owner.
  std::shared_ptr<jgw::Handle> handle_;
  uint64_t session_ = 0;
  uint64_t roomId_ = 0;
  std::string sid_;
  api::Bandwidth maxBitrate_;
  std::deque<Item> queue_;
  size_t pendingSteps_ = 0;  // negotiation steps in the queue (events do not count)
  bool pumping_ = false;

  mutable Mutex bandwidthMu_;
  std::map<std::string, ClientBandwidthInfo> bandwidth_ GUARDED_BY(bandwidthMu_);
};

class JanusPublisher : public JanusClient, public PublisherWithStreams, public RemoteAwarePublisher {
 public:
  JanusPublisher(std::shared_ptr<JanusSfu> sfu, boost::asio::any_io_executor owner, std::shared_ptr<Listener> listener,
                 uint64_t id, std::string publicId, std::string sid, std::string streamType,
                 NewPublisherSettings settings);

  // Client.
  boost::asio::awaitable<void> Close(Context ctx) override;
  void SendMessage(Context ctx, const api::MessageClientMessage& message,
                   std::shared_ptr<api::MessageClientMessageData> data, MessageCallback callback) override;

  // Publisher.
  bool HasMedia(MediaType mediaType) const override;
  std::string PublisherId() const override { return publicId_; }
  void SetMedia(MediaType mediaTypes) override { mediaTypes_.store(mediaTypes, std::memory_order_release); }

  // PublisherWithStreams: the sections of the answer Janus gave to the
  // publisher's offer (waits for them, bounded by the context).
  boost::asio::awaitable<Result<std::vector<PublisherStream>>> GetStreams(Context ctx) override;
  // RemoteAwarePublisher: forwarding the publisher's media to the ports
  // another Janus opened for it, and ending it.
  boost::asio::awaitable<Status> PublishRemote(Context ctx, std::string remoteId, std::string hostname, int port,
                                               int rtcpPort) override;
  boost::asio::awaitable<Status> UnpublishRemote(Context ctx, std::string remoteId, std::string hostname, int port,
                                                 int rtcpPort) override;

  boost::asio::awaitable<void> NotifyReconnected() override;

  // Set once Janus answered an offer (both the offer and the answer seen).
  const std::shared_ptr<OneShotEvent>& SdpReady() const { return sdpReady_; }
  std::shared_ptr<const api::SessionDescription> OfferSdp() const { return offerSdp_; }
  std::shared_ptr<const api::SessionDescription> AnswerSdp() const { return answerSdp_; }
  PublisherStatsCounter& Stats() { return stats_; }
  const std::string& GetStreamId() const { return streamId_; }
  // The room of the stream and its bitrate, read on the owner.
  boost::asio::awaitable<std::pair<uint64_t, api::Bandwidth>> RoomAndBitrate();

 protected:
  friend class JanusSfu;
  boost::asio::awaitable<void> handleEvent(jgw::Message message) override;
  // forward sends "publish_remotely" (publish) or "unpublish_remotely".
  boost::asio::awaitable<Status> forward(Context ctx, bool publish, std::string remoteId, std::string hostname,
                                         int port, int rtcpPort);
  boost::asio::awaitable<void> processOffer(Context ctx, std::shared_ptr<api::MessageClientMessageData> data,
                                            MessageCallback callback);
  void setSdpFlag(int flag);
  void closeLater();

  const std::string publicId_;
  const std::string streamId_;
  const NewPublisherSettings settings_;
  std::atomic<MediaType> mediaTypes_;
  PublisherStatsCounter stats_;
  const std::shared_ptr<OneShotEvent> sdpReady_ = std::make_shared<OneShotEvent>();
  // Owner.
  int sdpFlags_ = 0;
  std::shared_ptr<const api::SessionDescription> offerSdp_;
  std::shared_ptr<const api::SessionDescription> answerSdp_;
};

class JanusSubscriber : public JanusClient, public Subscriber {
 public:
  JanusSubscriber(std::shared_ptr<JanusSfu> sfu, boost::asio::any_io_executor owner,
                  std::shared_ptr<Listener> listener, uint64_t id, std::string publisher, std::string streamType);

  // Client.
  boost::asio::awaitable<void> Close(Context ctx) override;
  void SendMessage(Context ctx, const api::MessageClientMessage& message,
                   std::shared_ptr<api::MessageClientMessageData> data, MessageCallback callback) override;

  // Subscriber.
  std::string Publisher() const override { return publisher_; }

  boost::asio::awaitable<void> NotifyReconnected() override;

 protected:
  friend class JanusSfu;
  boost::asio::awaitable<void> handleEvent(jgw::Message message) override;
  // The room (and its bitrate) a new handle of this subscriber joins.
  virtual boost::asio::awaitable<Result<std::pair<uint64_t, api::Bandwidth>>> publisherRoom(Context ctx);
  // reconnect gets a new handle after the SFU reconnected; the formats name
  // the kind of subscriber in the log lines.
  boost::asio::awaitable<void> reconnect(const char* failedFormat, const char* detachFormat);
  boost::asio::awaitable<void> joinRoom(Context ctx, StreamSelection selection, MessageCallback callback);
  boost::asio::awaitable<void> update(Context ctx, StreamSelection selection, MessageCallback callback);
  boost::asio::awaitable<void> sendAnswer(Context ctx, std::shared_ptr<api::MessageClientMessageData> data,
                                          MessageCallback callback);
  boost::asio::awaitable<void> configure(Context ctx, StreamSelection selection, MessageCallback callback);
  // rejoin replaces the handle after Janus said the handle had already
  // joined; an error when no new handle could be had.
  boost::asio::awaitable<Status> rejoin(Context ctx);
  // closeNow closes on the owner and reports the subscriber closed.
  virtual boost::asio::awaitable<void> closeNow(Context ctx);
  void closeLater();
  void tookHandle(uint64_t roomId, api::Bandwidth maxBitrate);

  const std::string publisher_;
  const std::string streamId_;
  bool connected_ = false;  // media up, counted in the publisher's statistics (owner)
};

// JanusRemotePublisher receives the media that a publisher on another Janus
// forwards to the ports this Janus opened for it ("add_remote_publisher").
// Its client number is the feed id Janus gave it; it belongs to the SFU's
// loop and has no event queue (its handle has no listener). The SFU counts
// its references; Close gives back one, and the last one stops the
// forwarding (through the controller) and removes it from Janus.
class JanusRemotePublisher final : public JanusPublisher, public RemotePublisher {
 public:
  JanusRemotePublisher(std::shared_ptr<JanusSfu> sfu, boost::asio::any_io_executor owner, uint64_t id,
                       std::string publicId, std::string sid, std::string streamType,
                       std::shared_ptr<RemotePublisherController> controller, int port, int rtcpPort);

  // Client: gives back one reference.
  boost::asio::awaitable<void> Close(Context ctx) override;

  // RemotePublisherProperties.
  int Port() const override { return port_; }
  int RtcpPort() const override { return rtcpPort_; }

  const std::shared_ptr<RemotePublisherController>& Controller() const { return controller_; }

 private:
  friend class JanusSfu;
  // shutdown ends the stream on the owner: the controller stops the
  // forwarding, Janus removes the remote publisher and its room, the handle
  // is detached. Failures are logged and closing goes on.
  boost::asio::awaitable<void> shutdown(Context ctx);

  const std::shared_ptr<RemotePublisherController> controller_;
  const int port_;
  const int rtcpPort_;
};

// JanusRemoteSubscriber is a subscriber of a remote publisher, in its room.
// It holds one reference on the remote publisher and gives it back when it
// is closed (once).
class JanusRemoteSubscriber final : public JanusSubscriber, public RemoteSubscriber {
 public:
  JanusRemoteSubscriber(std::shared_ptr<JanusSfu> sfu, boost::asio::any_io_executor owner,
                        std::shared_ptr<Listener> listener, uint64_t id,
                        std::shared_ptr<JanusRemotePublisher> remote);

  // Subscriber and RemoteSubscriber.
  std::string Publisher() const override { return publisher_; }

  boost::asio::awaitable<void> NotifyReconnected() override;

 private:
  boost::asio::awaitable<void> handleEvent(jgw::Message message) override;
  boost::asio::awaitable<Result<std::pair<uint64_t, api::Bandwidth>>> publisherRoom(Context ctx) override;
  boost::asio::awaitable<void> closeNow(Context ctx) override;

  // Owner; taken away when the reference is given back.
  std::shared_ptr<JanusRemotePublisher> remote_;
};

}  // namespace signaling::sfu::janus
