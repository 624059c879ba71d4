/*
 * Runs the Janus side of a published or subscribed stream: client messages become videoroom
 * requests on a Janus handle, and events of that handle become listener calls, log lines or a
 * close. Messages that need Janus and incoming events share one queue per object, which a single
 * pump coroutine works off in order, so an offer and the candidates after it do not overlap.
 * Handle, room id and sid belong to the owner executor; code that may run elsewhere hops there
 * with RunOn. Closes started by events run beside the queue; they take the handle away, and steps
 * that then find none answer "not connected".
 */
#include "sfu/janus/janus_client.h"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include "async/loops.h"
#include "async/run_on.h"
#include "async/wait.h"
#include "sfu/janus/publisher_streams.h"
#include "sfu/janus/metrics.h"
#include "sfu/metrics.h"

namespace signaling::sfu::janus {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Limits the closes that an event starts in closeLater, where no caller supplies a context.
constexpr auto kCloseTimeout = std::chrono::seconds(10);

using ull = unsigned long long;

// Once makes sure a callback runs at most once (all calls on one owner).
MessageCallback Once(MessageCallback callback) {
  // The flag is shared by the copies of the returned callback. deferOrRefuse gives one copy to the
  // step and one to its abandon function; if a step has answered and is then cancelled, the second
  // answer is dropped here. The flag is set before the call, so a nested call is dropped as well.
  auto called = std::make_shared<bool>(false);
  return [callback = std::move(callback), called](Result<api::StringMap> result) {
    if (*called || !callback) return;
    *called = true;
    callback(std::move(result));
  };
}

api::RawJson Encode(const json::object& o) { return api::RawJson(json::serialize(o)); }

// An empty value is shown as {} so that log lines and error texts still contain readable JSON.
std::string Quote(const api::RawJson& raw) { return raw.empty() ? std::string("{}") : std::string(raw.view()); }

// A missing field, a field of another type and an empty string look the same to the caller. That
// lets the event handlers compare the result directly, without checking first.
std::string StringField(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().get_string());
}

// JsepAnswer turns a reply's JSEP into the map handed to the session.
Result<api::StringMap> JsepOf(const jgw::Message& reply) {
  // A parse error is returned, not logged: joinRoom and update pass this result on unchanged, so
  // the error becomes the client's answer.
  auto jsep = ParseJsep(reply.jsep);
  if (!jsep) return jsep.error();
  return std::move(*jsep);
}

// Runs fn when the scope is left, by any co_return or by an exception during a co_await. It must
// not be copied, because both copies would run fn.
struct Release {
  std::function<void()> fn;
  ~Release() {
    if (fn) fn();
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// What publishers and subscribers share.

JanusClient::JanusClient(std::shared_ptr<JanusSfu> sfu, asio::any_io_executor owner,
                         std::shared_ptr<Listener> listener, uint64_t id, std::string streamType)
    : sfu_(sfu),
      owner_(std::move(owner)),
      listener_(listener),
      id_(id),
      streamType_(std::move(streamType)),
      logger_(sfu->ctx_.LoggerPtr()) {}

JanusClient::~JanusClient() = default;

log::Logger& JanusClient::logger() const { return *logger_; }

api::Bandwidth JanusClient::MaxBitrate() const {
  ASSERT_OWNER(owner_);
  return maxBitrate_;
}

// Read on the owner because rejoin and reconnect replace the sid there while the object lives on.
std::string JanusClient::Sid() const {
  ASSERT_OWNER(owner_);
  return sid_;
}

// Adds up the last report of each medium, under a mutex instead of the owner check, so other
// threads may ask. With audio sending 50 and video 1000 the sent total is 1050. Before the first
// report there is no value, which differs from a total of zero.
std::optional<ClientBandwidthInfo> JanusClient::Bandwidth() const {
  MutexLock lock(bandwidthMu_);
  if (bandwidth_.empty()) return std::nullopt;
  uint64_t sent = 0, received = 0;
  for (const auto& [media, info] : bandwidth_) {
    sent += info.sent.Bits();
    received += info.received.Bits();
  }
  return ClientBandwidthInfo{api::Bandwidth(sent), api::Bandwidth(received)};
}

void JanusClient::UpdateBandwidth(const std::string& media, api::Bandwidth sent, api::Bandwidth received) {
  MutexLock lock(bandwidthMu_);
  // Replaces the medium's previous report instead of adding to it, so the total above stays a
  // snapshot.
  bandwidth_[media] = ClientBandwidthInfo{sent, received};
}

// Puts the configured timeout on top of whatever limit ctx already has; 10 seconds apply when the
// SFU is gone. The steps call this when they start running, so time spent in the queue does not
// use up the timeout added here.
Context JanusClient::requestContext(const Context& ctx) const {
  auto sfu = this->sfu();
  auto timeout = sfu ? sfu->settings_->Timeout() : std::chrono::nanoseconds(std::chrono::seconds(10));
  return ctx.WithTimeout(owner_, timeout);
}

void JanusClient::OnHandleEvent(const std::shared_ptr<jgw::Handle>& handle, jgw::Message message) {
  ASSERT_OWNER(owner_);
  uint64_t handleId = handle->Id();
  if (handleId != HandleId()) return;  // a handle that was replaced or closed
  auto self = shared_from_this();
  // The id is compared again when the item runs, because steps queued before it may have swapped
  // or closed the handle. The item has no abandon function, as nobody waits for an answer to an
  // event, and it does not count towards the limit in defer.
  queue_.push_back(Item{[self, handleId, message = std::move(message)]() mutable -> asio::awaitable<void> {
                          if (handleId != self->HandleId()) co_return;
                          if (message.kind == jgw::MessageKind::kTrickle) {
                            auto listener = self->listener();
                            if (!listener) co_return;
                            // Trickled candidates are the same for publishers and subscribers and
                            // are served here; other kinds of event go to the class's own
                            // handleEvent.
                            if (message.candidate.completed) {
                              listener->OnIceCompleted(self);
                            } else {
                              std::string out;
                              api::JsonWriter w(out);
                              jgw::WriteJson(w, message.candidate);
                              listener->OnIceCandidate(self, api::RawJson(std::move(out)));
                            }
                            co_return;
                          }
                          co_await self->handleEvent(std::move(message));
                        },
                        nullptr, false});
  startPump();
}

// Queues a step. On false neither work nor abandon has been or will be called, so the caller must
// answer by itself. On true one of them will deal with the message; if the SFU is gone, abandon
// has already run before this returns. The limit concerns waiting steps: pump counts a step down
// when it takes it out, so the running one is not included.
bool JanusClient::defer(Work work, std::function<void()> abandon) {
  ASSERT_OWNER(owner_);
  if (pendingSteps_ >= kMaxPending) return false;
  ++pendingSteps_;
  queue_.push_back(Item{std::move(work), std::move(abandon), true});
  startPump();
  return true;
}

void JanusClient::answerLater(MessageCallback callback, Result<api::StringMap> result) {
  // Posted instead of called, so that SendMessage returns to its caller before the callback runs.
  asio::post(owner_, [callback = std::move(callback), result = std::move(result)]() mutable {
    callback(std::move(result));
  });
}

void JanusClient::deferOrRefuse(const MessageCallback& callback, Work work) {
  // The callback is copied into the abandon function while work holds its own copy, so it should
  // be one wrapped by Once: after a cancellation both may call it.
  if (!defer(std::move(work), [callback] { callback(NotConnected()); })) {
    answerLater(callback, Error("too many pending messages"));
  }
}

void JanusClient::startPump() {
  ASSERT_OWNER(owner_);
  // A running pump finds the new item by itself. A second pump would let two steps interleave
  // wherever they wait for Janus.
  if (pumping_) return;
  auto sfu = this->sfu();
  pumping_ = true;
  if (sfu && sfu->tasks_->SpawnMember(owner_, shared_from_this(), &JanusClient::pump)) return;
  // The SFU is gone: nothing will run; answer what waits.
  pumping_ = false;
  abandonQueue();
}

void JanusClient::abandonQueue() {
  // The queue is taken away before the callbacks run: one of them may send a new message, which
  // would change the container during the loop. Events have no abandon function and are simply
  // dropped.
  auto queue = std::exchange(queue_, {});
  pendingSteps_ = 0;
  for (auto& item : queue) {
    if (item.abandon) item.abandon();
  }
}

asio::awaitable<void> JanusClient::pump() {
  ASSERT_OWNER(owner_);
  while (!queue_.empty()) {
    // The item stays in this frame until its step is done. A step written as a coroutine lambda,
    // like the one in OnHandleEvent, reads its captures from the lambda object, which must
    // therefore outlive the co_await. Moving the item out also leaves queue_ free to grow
    // meanwhile.
    Item item = std::move(queue_.front());
    queue_.pop_front();
    if (item.step) --pendingSteps_;
    try {
      co_await item.run();
    } catch (...) {
      // Cancelled (the SFU stops): whatever waits gets its answer.
      if (item.abandon) item.abandon();
      // Cleared before the callbacks run, so that a message sent from one of them can start a pump
      // of its own.
      pumping_ = false;
      abandonQueue();
      throw;
    }
  }
  // Nothing is awaited between the last empty check and this line, so no item can slip in on the
  // owner and be left without a pump.
  pumping_ = false;
}

asio::awaitable<bool> JanusClient::closeHandle(Context ctx) {
  ASSERT_OWNER(owner_);
  // Taken out before the first co_await: if two closes overlap, the second finds no handle and
  // gets false. Callers rely on this result to lower their subscriber counts once per handle.
  auto handle = std::exchange(handle_, nullptr);
  if (!handle) co_return false;
  handleId_.store(0, std::memory_order_release);  // its events are no longer served
  // A handle that Janus no longer knows is as good as detached, so that error is not logged.
  if (auto r = co_await handle->Detach(ctx); !r && jgw::ErrorCode(r.error()) != jgw::kErrorNoSuchHandle) {
    LOGF(logger(), "Could not detach client %llu: %s", static_cast<ull>(handle->Id()), r.error().c_str());
  }
  co_return true;
}

asio::awaitable<void> JanusClient::swapHandle(Context ctx, std::shared_ptr<jgw::Handle> handle,
                                              const char* detachFormat) {
  ASSERT_OWNER(owner_);
  // The new handle and its id are in place before the old one is detached. While the detach waits,
  // OnHandleEvent thus accepts events of the new handle and drops those of the old. detachFormat
  // must take a %llu for the old id and then a %s for the error.
  auto old = std::exchange(handle_, handle);
  handleId_.store(handle->Id(), std::memory_order_release);
  if (!old) co_return;
  if (auto r = co_await old->Detach(ctx); !r) {
    LOGF(logger(), detachFormat, static_cast<ull>(old->Id()), r.error().c_str());
  }
}

// True means that the message has already been refused and the caller must stop. Without an SFU
// there are no filter settings and the result is false; the message then goes on to the queue,
// whose handling covers a missing SFU.
bool JanusClient::filterCandidate(const api::MessageClientMessageData& data, const MessageCallback& callback) {
  auto sfu = this->sfu();
  if (!sfu) return false;
  auto allowed = sfu->settings_->AllowedCandidates();
  auto blocked = sfu->settings_->BlockedCandidates();
  if (!api::FilterCandidate(data.candidate ? &*data.candidate : nullptr, allowed.get(), blocked.get())) return false;
  answerLater(callback, Error("candidate was filtered"));
  return true;
}

void JanusClient::filterSdp(api::SessionDescription& sdp, api::StringMap& payload) {
  auto sfu = this->sfu();
  if (!sfu) return;
  auto allowed = sfu->settings_->AllowedCandidates();
  auto blocked = sfu->settings_->BlockedCandidates();
  // The payload's SDP text is rewritten only when the filter reports a change; otherwise the
  // client's own text goes to Janus as it came.
  if (api::FilterSDPCandidates(sdp, allowed.get(), blocked.get())) payload["sdp"] = sdp.Marshal();
}

asio::awaitable<void> JanusClient::sendCandidate(Context ctx, std::shared_ptr<api::MessageClientMessageData> data,
                                                 MessageCallback callback, const char* mismatchFormat) {
  ASSERT_OWNER(owner_);
  auto rctx = requestContext(ctx);
  // A message without a sid is accepted. With one it must match the current sid, since a
  // subscriber gets a new sid when it re-joins or reconnects and candidates for the former
  // connection no longer fit. mismatchFormat takes two %s: the message's sid, then this object's.
  if (!data->sid.empty() && data->sid != sid_) {
    callback(Error(log::Sprintf(mismatchFormat, data->sid.c_str(), sid_.c_str())));
    co_return;
  }
  // The local copy keeps the handle alive during the request, even if a close or swap replaces
  // handle_ meanwhile.
  auto handle = handle_;
  if (!handle) {
    callback(NotConnected());
    co_return;
  }
  api::RawJson candidate;
  if (auto it = data->payload.find("candidate"); it != data->payload.end()) {
    candidate = api::RawJson(json::serialize(it->value()));
  }
  auto r = co_await handle->Trickle(rctx, std::move(candidate));
  if (!r) {
    callback(r.error());
  } else {
    callback(api::StringMap());
  }
}

// ---------------------------------------------------------------------------
// Publishers.

JanusPublisher::JanusPublisher(std::shared_ptr<JanusSfu> sfu, asio::any_io_executor owner,
                               std::shared_ptr<Listener> listener, uint64_t id, std::string publicId, std::string sid,
                               std::string streamType, NewPublisherSettings settings)
    : JanusClient(std::move(sfu), std::move(owner), std::move(listener), id, streamType),
      publicId_(std::move(publicId)),
      streamId_(sfu::GetStreamId(publicId_, streamType)),
      settings_(std::move(settings)),
      mediaTypes_(settings_.media_types) {
  // sid_ is a member of the base class, so the initialiser list cannot set it. The stream type is
  // handed to the base as a copy because GetStreamId still needs it afterwards.
  sid_ = std::move(sid);
}

// True when every bit asked for is set. With a stored value of 1, asking for 3 gives 1 & 3 = 1,
// which is not 3, so the answer is false; asking for 1 gives true.
bool JanusPublisher::HasMedia(MediaType mediaType) const {
  return (mediaTypes_.load(std::memory_order_acquire) & mediaType) == mediaType;
}

// Offers and candidates are queued in the order they arrive, so a candidate sent after an offer
// reaches Janus after it. A candidate that the filter refuses is answered without entering the
// queue. The steps capture self, which keeps the publisher alive while they wait.
void JanusPublisher::SendMessage(Context ctx, const api::MessageClientMessage&,
                                 std::shared_ptr<api::MessageClientMessageData> data, MessageCallback callback) {
  ASSERT_OWNER(owner_);
  GetCommonMetrics().messagesTotal->WithLabelValues(data->type)->Inc();
  auto cb = Once(std::move(callback));
  auto self = std::static_pointer_cast<JanusPublisher>(shared_from_this());
  if (data->type == "offer") {
    deferOrRefuse(cb, [self, ctx, data, cb]() { return self->processOffer(ctx, data, cb); });
  } else if (data->type == "candidate") {
    if (filterCandidate(*data, cb)) return;
    deferOrRefuse(cb, [self, ctx, data, cb]() {
      return self->sendCandidate(ctx, data, cb, "candidate message sid (%s) does not match publisher sid (%s)");
    });
  } else if (data->type == "endOfCandidates") {
    // Janus needs no end-of-candidates from the client.
  } else {
    answerLater(cb, Error("unsupported message type: " + data->type));
  }
}

asio::awaitable<std::pair<uint64_t, api::Bandwidth>> JanusPublisher::RoomAndBitrate() {
  auto self = std::static_pointer_cast<JanusPublisher>(shared_from_this());
  // Subscribers call this from their own owner, so both values are read together on the
  // publisher's. The lambda gets self as a parameter, not as a capture: parameters are kept in the
  // coroutine's frame, while captures would go away with the temporary lambda.
  co_return co_await async::RunOn(
      owner_, [](std::shared_ptr<JanusPublisher> self) -> asio::awaitable<std::pair<uint64_t, api::Bandwidth>> {
        co_return std::make_pair(self->roomId_, self->maxBitrate_);
      }(self));
}

// Bit 1 stands for a stored offer, bit 2 for a stored answer. Once both are there (1 | 2 = 3), in
// whatever order, the event wakes the callers waiting in GetStreams.
void JanusPublisher::setSdpFlag(int flag) {
  sdpFlags_ |= flag;
  if (sdpFlags_ == 3) sdpReady_->Set();
}

asio::awaitable<void> JanusPublisher::processOffer(Context ctx, std::shared_ptr<api::MessageClientMessageData> data,
                                                   MessageCallback callback) {
  ASSERT_OWNER(owner_);
  auto rctx = requestContext(ctx);
  if (!data->offer_sdp) {
    callback(Error("no sdp found in offer"));
    co_return;
  }
  // The offer and the payload are copied because filtering may change them, while data is shared
  // with the caller.
  auto offer = *data->offer_sdp;
  api::StringMap payload = data->payload;
  filterSdp(offer, payload);
  // Stored after the filtering, so GetStreams later works with the same description that Janus is
  // sent.
  offerSdp_ = std::make_shared<const api::SessionDescription>(std::move(offer));
  setSdpFlag(1);

  auto handle = handle_;
  if (!handle) {
    callback(NotConnected());
    co_return;
  }
  json::object configure{{"request", "configure"}, {"audio", true}, {"video", true}, {"data", true}};
  auto reply = co_await handle->Message(rctx, Encode(configure), Encode(payload));
  if (!reply) {
    callback(reply.error());
    co_return;
  }
  // A reply can arrive properly and still carry an error of the plugin, so both levels are checked
  // before the JSEP is read.
  if (auto err = PluginError(*reply)) {
    callback(*err);
    co_return;
  }
  auto jsep = JsepOf(*reply);
  if (!jsep) {
    callback(jsep.error());
    co_return;
  }
  auto sdp = jsep->find("sdp");
  if (sdp != jsep->end() && sdp->value().is_string()) {
    // A failure to parse the answer here does not fail the offer: the client still receives
    // Janus's JSEP at the end. What is lost is the parsed copy that GetStreams needs.
    auto answer = api::ParseSessionDescription(sdp->value().get_string());
    if (!answer) {
      LOGF(logger(), "Error parsing answer sdp %s: %s", Quote(reply->jsep).c_str(), answer.error().c_str());
      answerSdp_.reset();
      // Takes back bit 2, so flags of 3 become 1. The event is not reset: if an earlier answer had
      // set it, GetStreams no longer waits but reports that no answer has been processed.
      sdpFlags_ &= ~2;
    } else {
      answerSdp_ = std::make_shared<const api::SessionDescription>(std::move(*answer));
      setSdpFlag(2);
    }
  } else {
    LOGF(logger(), "No/invalid sdp found in answer %s", Quote(reply->jsep).c_str());
  }
  callback(std::move(*jsep));
}

asio::awaitable<void> JanusPublisher::handleEvent(jgw::Message message) {
  ASSERT_OWNER(owner_);
  auto handleId = static_cast<ull>(HandleId());
  switch (message.kind) {
    case jgw::MessageKind::kEvent: {
      // Stays empty unless the event comes from the videoroom plugin and parses. The "videoroom"
      // field then reads as an empty string, and the event ends in the last branch, which just
      // logs it.
      json::object data;
      if (message.plugindata && message.plugindata->plugin == kPluginVideoRoom) {
        if (auto parsed = ParsePluginData(message.plugindata->data)) data = std::move(*parsed);
      }
      auto videoroom = StringField(data, "videoroom");
      std::string quoted = message.plugindata ? Quote(message.plugindata->data) : "{}";
      if (videoroom == "destroyed") {
        LOGF(logger(), "Publisher %llu: associated room has been destroyed, closing", handleId);
        closeLater();
      } else if (videoroom == "slow_link") {
        // Reported again as "slowlink".
      } else if (!videoroom.empty()) {
        LOGF(logger(), "Unsupported videoroom publisher event in %llu: %s", handleId, quoted.c_str());
      } else {
        LOGF(logger(), "Unsupported publisher event in %llu: %s", handleId, quoted.c_str());
      }
      break;
    }
    case jgw::MessageKind::kHangup:
      LOGF(logger(), "Publisher %llu received hangup (%s), closing", handleId, message.reason.c_str());
      closeLater();
      break;
    case jgw::MessageKind::kDetached:
      LOGF(logger(), "Publisher %llu received detached, closing", handleId);
      closeLater();
      break;
    case jgw::MessageKind::kWebrtcUp:
      LOGF(logger(), "Publisher %llu received connected", handleId);
      // Wakes subscribers of this stream that wait in joinRoom because Janus had no feed yet; they
      // then try to join again.
      if (auto sfu = this->sfu()) sfu->publisherConnected_.Notify(streamId_);
      break;
    case jgw::MessageKind::kSlowLink:
      if (message.uplink) {
        LOGF(logger(), "Publisher %s (%llu) is reporting %lld lost packets on the uplink (Janus -> client)",
             publicId_.c_str(), handleId, static_cast<long long>(message.lost));
      } else {
        LOGF(logger(), "Publisher %s (%llu) is reporting %lld lost packets on the downlink (client -> Janus)",
             publicId_.c_str(), handleId, static_cast<long long>(message.lost));
      }
      break;
    case jgw::MessageKind::kMedia: {
      std::string type = message.type;
      // For a screen share Janus reports the medium as "video". It is counted under the screen
      // type instead, while its audio keeps its own name.
      if (type == "video" && streamType_ == kStreamTypeScreen) type = std::string(kStreamTypeScreen);
      stats_.EnableStream(type, message.receiving);
      break;
    }
    default:
      LOGF(logger(), "Received unsupported event type %s: %s", message.janus.c_str(),
           message.plugindata ? Quote(message.plugindata->data).c_str() : "");
      break;
  }
  co_return;
}

// Starts the close as a task of its own, so the event step can end and the pump go on. An event
// has no caller whose context could be used, so a fresh one with a time limit is made. Without an
// SFU there is nothing to run the task, and nothing happens.
void JanusPublisher::closeLater() {
  auto sfu = this->sfu();
  if (!sfu) return;
  auto self = std::static_pointer_cast<JanusPublisher>(shared_from_this());
  auto ctx = Context::Background().WithLogger(logger_).WithTimeout(owner_, kCloseTimeout);
  sfu->tasks_->Spawn(owner_, self->Close(ctx));
}

asio::awaitable<void> JanusPublisher::Close(Context ctx) {
  auto self = std::static_pointer_cast<JanusPublisher>(shared_from_this());
  co_await async::RunOn(owner_, [](std::shared_ptr<JanusPublisher> self, Context ctx) -> asio::awaitable<void> {
    auto sfu = self->sfu();
    // Read before the id is set to 0 below, because unregisterClient needs it at the end.
    uint64_t handleId = self->HandleId();
    uint64_t room = 0;
    if (self->handle_ && self->roomId_ != 0) {
      // Zeroing the room before the first co_await makes the close run once. A second call finds
      // 0, skips the destroy request and leaves before the metric and the listener, so neither is
      // served twice.
      room = std::exchange(self->roomId_, 0);
      // What Janus says of the handle from now on (the room's "destroyed"
      // among it) concerns a publisher that is closing.
      self->handleId_.store(0, std::memory_order_release);
      if (sfu) sfu->forgetPublisher(self->streamId_, self.get());
      json::object destroy{{"request", "destroy"}, {"room", room}};
      auto handle = self->handle_;
      auto r = co_await handle->Request(ctx, Encode(destroy));
      if (!r) {
        LOGF(self->logger(), "Error destroying room %llu: %s", static_cast<ull>(room), r.error().c_str());
      } else {
        LOGF(self->logger(), "Room %llu destroyed", static_cast<ull>(room));
      }
    }
    // Detached after the destroy request, which travels over this same handle.
    co_await self->closeHandle(ctx);
    self->stats_.Reset();
    if (room == 0) co_return;  // closed before: nobody to tell
    GetCommonMetrics().publishersCurrent->WithLabelValues(self->streamType_)->Dec();
    if (sfu) sfu->unregisterClient(handleId, self.get());
    if (auto listener = self->listener()) listener->PublisherClosed(self);
  }(self, std::move(ctx)));
}

asio::awaitable<void> JanusPublisher::NotifyReconnected() {
  ASSERT_OWNER(owner_);
  auto sfu = this->sfu();
  if (!sfu) co_return;
  auto ctx = sfu->requestContext(sfu->ctx_);
  // Creates a new room and handle from the settings kept since construction. On failure the
  // publisher's fields stay as they are and the error is just logged.
  auto room = co_await sfu->createPublisherRoom(ctx, weak_from_this(), publicId_, streamType_, settings_);
  if (!room) {
    LOGF(logger(), "Could not reconnect publisher %s: %s", publicId_.c_str(), room.error().c_str());
    co_return;
  }
  co_await swapHandle(ctx, room->handle, "Error detaching old publisher handle %llu: %s");
  session_ = room->session;
  roomId_ = room->roomId;
  LOGF(logger(), "Publisher %s reconnected on handle %llu", publicId_.c_str(), static_cast<ull>(room->handle->Id()));
}

asio::awaitable<Result<std::vector<PublisherStream>>> JanusPublisher::GetStreams(Context ctx) {
  if (!sdpReady_->IsSet()) {
    // Until Janus answered the offer there is nothing to list.
    auto done = ctx.DoneEvent().shared_from_this();
    if (!ctx.Done()) co_await async::WaitAny({sdpReady_, done});
    // Tells the two events apart: if the SDPs are still not ready, the context has ended. Its own
    // error is returned when it has one, otherwise a general cancellation.
    if (!sdpReady_->IsSet()) {
      if (auto err = ctx.Err()) co_return *err;
      co_return Error("context canceled", kErrCanceled);
    }
  }
  auto self = std::static_pointer_cast<JanusPublisher>(shared_from_this());
  co_return co_await async::RunOn(
      owner_, [](std::shared_ptr<JanusPublisher> self) -> asio::awaitable<Result<std::vector<PublisherStream>>> {
        // Checked again although the event was set, because processOffer drops the stored answer
        // when a later one cannot be parsed.
        if (!self->offerSdp_ || !self->answerSdp_) co_return Error("no offer and/or answer processed yet");
        co_return PublisherStreams(self->logger(), *self->offerSdp_, *self->answerSdp_);
      }(self));
}

asio::awaitable<Status> JanusPublisher::PublishRemote(Context ctx, std::string remoteId, std::string hostname,
                                                      int port, int rtcpPort) {
  // Keeps the publisher alive until forward is done, since a member coroutine holds just a plain
  // this pointer. PublishRemote and UnpublishRemote differ in the flag they pass.
  auto self = std::static_pointer_cast<JanusPublisher>(shared_from_this());
  co_return co_await async::RunOn(owner_, self->forward(std::move(ctx), true, std::move(remoteId),
                                                        std::move(hostname), port, rtcpPort));
}

asio::awaitable<Status> JanusPublisher::UnpublishRemote(Context ctx, std::string remoteId, std::string hostname,
                                                        int port, int rtcpPort) {
  auto self = std::static_pointer_cast<JanusPublisher>(shared_from_this());
  co_return co_await async::RunOn(owner_, self->forward(std::move(ctx), false, std::move(remoteId),
                                                        std::move(hostname), port, rtcpPort));
}

asio::awaitable<Status> JanusPublisher::forward(Context ctx, bool publish, std::string remoteId,
                                                std::string hostname, int port, int rtcpPort) {
  ASSERT_OWNER(owner_);
  auto handle = handle_;
  if (!handle) co_return NotConnected();
  // One forwarding per publisher, remote side and ports.
  std::string forwardingId =
      log::Sprintf("%s-%s@%s:%d:%d", publicId_.c_str(), remoteId.c_str(), hostname.c_str(), port, rtcpPort);
  // Publisher "p", remote "r", host "h" and ports 5000 and 5001 give the id "p-r@h:5000:5001". To
  // end a forwarding, UnpublishRemote must be called with the same values, because the id is
  // rebuilt from them and not stored.
  json::object request{{"request", publish ? "publish_remotely" : "unpublish_remotely"},
                       {"room", roomId_},
                       {"publisher_id", FeedId(streamType_)},
                       {"remote_id", forwardingId}};
  // For the end of a forwarding the id is enough, so host and ports are sent at the start only.
  if (publish) {
    request["host"] = hostname;
    request["port"] = port;
    request["rtcp_port"] = rtcpPort;
  }
  auto reply = co_await handle->Request(requestContext(ctx), Encode(request));
  if (!reply) co_return reply.error();
  if (auto err = VideoRoomError(*reply)) co_return *err;
  if (publish) {
    LOGF(logger(), "Publishing %s to %s (port=%d, rtcpPort=%d) for %s", publicId_.c_str(), hostname.c_str(), port,
         rtcpPort, remoteId.c_str());
  } else {
    LOGF(logger(), "Unpublished remote %s for %s", publicId_.c_str(), remoteId.c_str());
  }
  co_return Ok();
}

// ---------------------------------------------------------------------------
// Subscribers.

JanusSubscriber::JanusSubscriber(std::shared_ptr<JanusSfu> sfu, asio::any_io_executor owner,
                                 std::shared_ptr<Listener> listener, uint64_t id, std::string publisher,
                                 std::string streamType)
    : JanusClient(std::move(sfu), std::move(owner), std::move(listener), id, streamType),
      publisher_(std::move(publisher)),
      streamId_(sfu::GetStreamId(publisher_, streamType)) {}

// Sets room and bitrate together, as both come from the same publisher. joinRoom and sendAnswer
// name this room in their requests, so it must be set again whenever the publisher's room may have
// changed.
void JanusSubscriber::tookHandle(uint64_t roomId, api::Bandwidth maxBitrate) {
  roomId_ = roomId;
  maxBitrate_ = maxBitrate;
}

void JanusSubscriber::SendMessage(Context ctx, const api::MessageClientMessage&,
                                  std::shared_ptr<api::MessageClientMessageData> data, MessageCallback callback) {
  ASSERT_OWNER(owner_);
  GetCommonMetrics().messagesTotal->WithLabelValues(data->type)->Inc();
  auto cb = Once(std::move(callback));
  auto self = std::static_pointer_cast<JanusSubscriber>(shared_from_this());
  const std::string& type = data->type;
  if (type == "requestoffer" || type == "sendoffer") {
    deferOrRefuse(cb, [self, ctx, data, cb]() -> asio::awaitable<void> {
      auto selection = ParseStreamSelection(data->payload);
      if (!selection) {
        cb(selection.error());
        co_return;
      }
      // Decided when the step runs, not when it is queued, because an earlier step may have
      // re-joined and changed the sid. If the message names the current sid, say "12" for "12",
      // the existing subscription is updated; an empty or different sid leads to a join.
      if (!data->sid.empty() && data->sid == self->sid_) {
        co_await self->update(ctx, std::move(*selection), cb);
      } else {
        co_await self->joinRoom(ctx, std::move(*selection), cb);
      }
    });
  } else if (type == "answer") {
    deferOrRefuse(cb, [self, ctx, data, cb]() { return self->sendAnswer(ctx, data, cb); });
  } else if (type == "candidate") {
    if (filterCandidate(*data, cb)) return;
    deferOrRefuse(cb, [self, ctx, data, cb]() {
      return self->sendCandidate(ctx, data, cb, "candidate message sid (%s) does not match subscriber sid (%s)");
    });
  } else if (type == "selectStream") {
    // Parsed before queueing, so that a bad selection is refused right away. A selection without
    // values asks for no change and is answered with success, without a request to Janus.
    auto selection = ParseStreamSelection(data->payload);
    if (!selection) {
      answerLater(cb, selection.error());
    } else if (!selection->HasValues()) {
      answerLater(cb, api::StringMap());
    } else {
      deferOrRefuse(cb, [self, ctx, selection = std::move(*selection), cb]() {
        return self->configure(ctx, selection, cb);
      });
    }
  } else if (type == "endOfCandidates") {
    // Janus needs no end-of-candidates from the client.
  } else {
    answerLater(cb, Error("unsupported message type: " + type));
  }
}

asio::awaitable<void> JanusSubscriber::joinRoom(Context ctx, StreamSelection selection, MessageCallback callback) {
  ASSERT_OWNER(owner_);
  auto rctx = requestContext(ctx);
  auto sfu = this->sfu();
  if (!handle_ || !sfu) {
    callback(NotConnected());
    co_return;
  }
  // Registered before the first join, so that a publisher connecting between the "no such feed"
  // reply and the wait below already finds this waiter.
  auto registration = sfu->publisherConnected_.NewWaiter(streamId_);
  // Gives the registration back on each of the many ways out of this function.
  Release release{registration.release};
  bool counted = false;
  while (true) {
    // Read anew in each round: rejoin replaces the handle, and a close during the wait may have
    // taken it away.
    auto handle = handle_;
    if (!handle) {
      callback(NotConnected());
      co_return;
    }
    json::object join{{"request", "join"}, {"ptype", "subscriber"}, {"room", roomId_}};
    // Janus below version 1000 takes a single feed; from 1000 on, the request lists streams, here
    // one entry with the same feed.
    if (sfu->Version() < 1000) {
      join["feed"] = FeedId(streamType_);
    } else {
      join["streams"] = json::array{json::object{{"feed", FeedId(streamType_)}}};
    }
    selection.AddTo(join);
    auto reply = co_await handle->Message(rctx, Encode(join), {});
    if (!reply) {
      callback(reply.error());
      co_return;
    }
    auto code = PluginErrorCode(*reply);
    if (!code) {
      session_ = reply->session_id;
      // The success case: the client gets Janus's offer, which it accepts with an "answer"
      // message, or the error if the JSEP cannot be parsed.
      callback(JsepOf(*reply));
      co_return;
    }
    switch (*code) {
      case kVideoRoomAlreadyJoined: {
        // The present handle already has a subscription, so rejoin replaces it with a new one and
        // the loop sends the join again on that. If this fails, the subscriber is given up: the
        // listener is told before the client gets its error.
        auto st = co_await rejoin(rctx);
        if (!st) {
          sfu->unregisterClient(HandleId(), this);
          if (auto listener = this->listener()) {
            listener->SubscriberClosed(std::static_pointer_cast<JanusSubscriber>(shared_from_this()));
          }
          callback(Error(log::Sprintf("already connected as subscriber for %s, error during re-joining: %s",
                                      streamType_.c_str(), st.error().c_str())));
          co_return;
        }
        continue;
      }
      case kVideoRoomNoSuchRoom:
        LOGF(logger(), "Publisher %s not created yet for %s, not joining room %llu as subscriber", publisher_.c_str(),
             streamType_.c_str(), static_cast<ull>(roomId_));
        // Waiting would not help without a room, so the subscriber is closed. closeNow is used
        // directly because this code already runs on the owner.
        co_await closeNow(ctx);
        callback(Error(log::Sprintf("Publisher %s not created yet for %s", publisher_.c_str(), streamType_.c_str())));
        co_return;
      case kVideoRoomNoSuchFeed: {
        LOGF(logger(), "Publisher %s not sending yet for %s, wait and retry to join room %llu as subscriber",
             publisher_.c_str(), streamType_.c_str(), static_cast<ull>(roomId_));
        // Counts a join that found no publisher once, however many rounds it takes.
        if (!counted) {
          counted = true;
          GetCommonMetrics().noPublisherTotal->WithLabelValues(streamType_)->Inc();
        }
        // rctx was made before the loop, so its timeout covers the joins and waits together; a
        // retry does not start it afresh.
        auto st = co_await registration.waiter.Wait(rctx);
        if (!st) {
          // Closed with the outer ctx, because the wait may have failed precisely because rctx ran
          // out.
          co_await closeNow(ctx);
          callback(st.error());
          co_return;
        }
        LOGF(logger(), "Retry subscribing %s from %s", streamType_.c_str(), publisher_.c_str());
        continue;
      }
      default:
        callback(Error("error joining room as subscriber: " + Quote(reply->plugindata->data)));
        co_return;
    }
  }
}

asio::awaitable<Status> JanusSubscriber::rejoin(Context ctx) {
  ASSERT_OWNER(owner_);
  auto sfu = this->sfu();
  if (!sfu) co_return NotConnected();
  // closeHandle sets the id to 0, but moveClient needs the old one further down.
  uint64_t oldId = HandleId();
  // Counted down only if there was a handle to close; the new handle is counted again near the
  // end, so a successful re-join leaves the number as it was.
  if (co_await closeHandle(ctx)) sfu->decSubscriber(streamType_);
  // Asked for before attaching, so that no new handle is created when the publisher cannot be
  // found.
  auto room = co_await publisherRoom(ctx);
  if (!room) co_return room.error();
  auto handle = co_await sfu->attach(ctx, weak_from_this());
  if (!handle) co_return handle.error();
  auto [roomId, maxBitrate] = *room;
  co_await swapHandle(ctx, *handle, "Error detaching old subscriber handle %llu: %s");
  // The sid is the handle's id as text, so handle 4711 gives "4711". The listener is told below,
  // because messages that name the old sid are refused from now on.
  sid_ = std::to_string((*handle)->Id());
  tookHandle(roomId, maxBitrate);
  auto self = std::static_pointer_cast<JanusSubscriber>(shared_from_this());
  sfu->moveClient(oldId, (*handle)->Id(), self);
  sfu->registerClient((*handle)->Id(), self);
  if (auto listener = this->listener()) listener->SubscriberSidUpdated(self);
  sfu->incSubscriber(streamType_);
  LOGF(logger(), "Already connected subscriber %llu for %s, leaving and re-joining on handle %llu",
       static_cast<ull>(id_), streamType_.c_str(), static_cast<ull>((*handle)->Id()));
  co_return Ok();
}

asio::awaitable<void> JanusSubscriber::update(Context ctx, StreamSelection selection, MessageCallback callback) {
  ASSERT_OWNER(owner_);
  auto rctx = requestContext(ctx);
  auto handle = handle_;
  if (!handle) {
    callback(NotConnected());
    co_return;
  }
  // With "update" Janus answers with a new offer, which goes to the client as in joinRoom. The
  // configure method below leaves this out and answers with an empty map.
  json::object configure{{"request", "configure"}, {"update", true}};
  selection.AddTo(configure);
  auto reply = co_await handle->Message(rctx, Encode(configure), {});
  if (!reply) {
    callback(reply.error());
    co_return;
  }
  if (auto err = PluginError(*reply)) {
    callback(*err);
    co_return;
  }
  callback(JsepOf(*reply));
}

asio::awaitable<void> JanusSubscriber::configure(Context ctx, StreamSelection selection, MessageCallback callback) {
  ASSERT_OWNER(owner_);
  auto rctx = requestContext(ctx);
  auto handle = handle_;
  if (!handle) {
    callback(NotConnected());
    co_return;
  }
  // Changes the selection on the running subscription. No new offer is expected, so success is
  // answered without a JSEP.
  json::object configure{{"request", "configure"}};
  selection.AddTo(configure);
  auto reply = co_await handle->Message(rctx, Encode(configure), {});
  if (!reply) {
    callback(reply.error());
  } else if (auto err = PluginError(*reply)) {
    callback(*err);
  } else {
    callback(api::StringMap());
  }
}

asio::awaitable<void> JanusSubscriber::sendAnswer(Context ctx, std::shared_ptr<api::MessageClientMessageData> data,
                                                  MessageCallback callback) {
  ASSERT_OWNER(owner_);
  auto rctx = requestContext(ctx);
  // Copied because filterSdp may replace the SDP text, and data is shared with the caller.
  api::StringMap payload = data->payload;
  if (data->answer_sdp) {
    auto answer = *data->answer_sdp;
    filterSdp(answer, payload);
  }
  // An answer belongs to the offer of one handle. After a re-join or reconnect the sid differs,
  // and an answer to the former offer is refused instead of being sent on the new handle.
  if (!data->sid.empty() && data->sid != sid_) {
    callback(Error(log::Sprintf("answer message sid (%s) does not match subscriber sid (%s)", data->sid.c_str(),
                                sid_.c_str())));
    co_return;
  }
  auto handle = handle_;
  if (!handle) {
    callback(NotConnected());
    co_return;
  }
  // Completes what joinRoom began: Janus made the offer there, and the client's answer goes back
  // with "start". Janus's reply is just logged; the client gets an empty map.
  json::object start{{"request", "start"}, {"room", roomId_}};
  auto reply = co_await handle->Message(rctx, Encode(start), Encode(payload));
  if (!reply) {
    callback(reply.error());
    co_return;
  }
  if (auto err = PluginError(*reply)) {
    callback(*err);
    co_return;
  }
  LOGF(logger(), "Started listener %s", reply->plugindata ? Quote(reply->plugindata->data).c_str() : "{}");
  callback(api::StringMap());
}

asio::awaitable<void> JanusSubscriber::handleEvent(jgw::Message message) {
  ASSERT_OWNER(owner_);
  auto handleId = static_cast<ull>(HandleId());
  auto self = std::static_pointer_cast<JanusSubscriber>(shared_from_this());
  switch (message.kind) {
    case jgw::MessageKind::kEvent: {
      json::object data;
      if (message.plugindata && message.plugindata->plugin == kPluginVideoRoom) {
        if (auto parsed = ParsePluginData(message.plugindata->data)) data = std::move(*parsed);
      }
      auto videoroom = StringField(data, "videoroom");
      std::string quoted = message.plugindata ? Quote(message.plugindata->data) : "{}";
      if (videoroom == "updated") {
        auto it = data.find("streams");
        // A missing or empty list says nothing about the media, so the subscriber stays open.
        if (it != data.end() && it->value().is_array() && !it->value().get_array().empty()) {
          bool active = false;
          for (const auto& s : it->value().get_array()) {
            if (!s.is_object()) continue;
            const auto& stream = s.get_object();
            auto type = StringField(stream, "type");
            if (type != "audio" && type != "video") continue;
            auto a = stream.find("active");
            // A stream counts as active unless it says "active": false. Audio with false and video
            // without the field keep the subscriber open; audio with false plus a data stream
            // close it, because data streams are skipped above.
            if (a == stream.end() || !a->value().is_bool() || a->value().get_bool()) active = true;
          }
          if (!active) {
            LOGF(logger(), "Subscriber %llu: received updated event with no active media streams, closing",
                 handleId);
            closeLater();
          }
        }
      } else if (videoroom == "destroyed") {
        LOGF(logger(), "Subscriber %llu: associated room has been destroyed, closing", handleId);
        closeLater();
      } else if (videoroom == "slow_link") {
        // Reported again as "slowlink".
      } else if (videoroom == "event") {
        auto jsep = ParseJsep(message.jsep);
        // A usable new offer needs all of these: the configuration confirmed, a JSEP of type
        // "offer", and an SDP in it. Anything else is logged and does not reach the listener.
        if (StringField(data, "configured") == "ok" && jsep && StringField(*jsep, "type") == "offer" &&
            jsep->contains("sdp")) {
          LOGF(logger(), "Subscriber %llu: received updated offer", handleId);
          if (auto listener = this->listener()) listener->OnUpdateOffer(self, *jsep);
        } else {
          LOGF(logger(), "Subscriber %llu: received unsupported event %s", handleId, quoted.c_str());
        }
      } else if (!videoroom.empty()) {
        LOGF(logger(), "Unsupported videoroom event %s for subscriber %llu: %s", videoroom.c_str(), handleId,
             quoted.c_str());
      } else {
        LOGF(logger(), "Unsupported event for subscriber %llu: %s", handleId, quoted.c_str());
      }
      break;
    }
    case jgw::MessageKind::kHangup:
      LOGF(logger(), "Subscriber %llu received hangup (%s), closing", handleId, message.reason.c_str());
      closeLater();
      break;
    case jgw::MessageKind::kDetached:
      LOGF(logger(), "Subscriber %llu received detached, closing", handleId);
      closeLater();
      break;
    case jgw::MessageKind::kWebrtcUp:
      LOGF(logger(), "Subscriber %llu received connected", handleId);
      // The event can come again, for instance on a new handle after a reconnect. The flag reports
      // the subscriber to the SFU once, until closeNow takes the report back.
      if (!connected_) {
        connected_ = true;
        if (auto sfu = this->sfu()) sfu->subscriberConnected(Id(), streamId_);
      }
      break;
    case jgw::MessageKind::kSlowLink:
      if (message.uplink) {
        LOGF(logger(), "Subscriber %s (%llu) is reporting %lld lost packets on the uplink (Janus -> client)",
             publisher_.c_str(), handleId, static_cast<long long>(message.lost));
      } else {
        LOGF(logger(), "Subscriber %s (%llu) is reporting %lld lost packets on the downlink (client -> Janus)",
             publisher_.c_str(), handleId, static_cast<long long>(message.lost));
      }
      break;
    case jgw::MessageKind::kMedia:
      break;
    default:
      LOGF(logger(), "Received unsupported event type %s", message.janus.c_str());
      break;
  }
  co_return;
}

void JanusSubscriber::closeLater() {
  auto sfu = this->sfu();
  if (!sfu) return;
  auto self = std::static_pointer_cast<JanusSubscriber>(shared_from_this());
  auto ctx = Context::Background().WithLogger(logger_).WithTimeout(owner_, kCloseTimeout);
  sfu->tasks_->Spawn(owner_, self->Close(ctx));
}

asio::awaitable<void> JanusSubscriber::Close(Context ctx) {
  auto self = std::static_pointer_cast<JanusSubscriber>(shared_from_this());
  co_await async::RunOn(owner_, self->closeNow(std::move(ctx)));
}

asio::awaitable<void> JanusSubscriber::closeNow(Context ctx) {
  ASSERT_OWNER(owner_);
  auto self = std::static_pointer_cast<JanusSubscriber>(shared_from_this());
  auto sfu = this->sfu();
  // Kept for unregisterClient, as closeHandle resets the id.
  uint64_t handleId = HandleId();
  // The counts are lowered by the call that really took the handle away, so overlapping closes do
  // not lower them twice. The connected report is taken back only if it was made.
  if (co_await closeHandle(ctx) && sfu) {
    sfu->decSubscriber(streamType_);
    if (connected_) {
      connected_ = false;
      sfu->subscriberDisconnected(Id(), streamId_);
    }
  }
  if (sfu) sfu->unregisterClient(handleId, this);
  if (auto listener = this->listener()) listener->SubscriberClosed(self);
}

// Waits until the SFU has the publisher for this stream or ctx ends, then asks it for room and
// bitrate on its own owner. Remote subscribers have their own form, which needs no waiting.
asio::awaitable<Result<std::pair<uint64_t, api::Bandwidth>>> JanusSubscriber::publisherRoom(Context ctx) {
  auto sfu = this->sfu();
  if (!sfu) co_return NotConnected();
  auto publisher = co_await sfu->waitForPublisher(ctx, streamId_);
  if (!publisher) co_return publisher.error();
  co_return co_await (*publisher)->RoomAndBitrate();
}

asio::awaitable<void> JanusSubscriber::NotifyReconnected() {
  co_await reconnect("Could not reconnect subscriber for publisher %s: %s",
                     "Error detaching old subscriber handle %llu: %s");
}

// Gives the subscriber a new handle after the Janus connection was renewed. It sends no join: the
// listener learns the new sid, and a later offer request with another sid or none runs joinRoom.
// failedFormat takes two %s, publisher and error; detachFormat takes a %llu and a %s.
asio::awaitable<void> JanusSubscriber::reconnect(const char* failedFormat, const char* detachFormat) {
  ASSERT_OWNER(owner_);
  auto sfu = this->sfu();
  if (!sfu) co_return;
  auto ctx = sfu->requestContext(sfu->ctx_);
  // The publisher is found again only once it was created anew.
  auto publisher = co_await sfu->waitForPublisher(ctx, streamId_);
  // Attaches only when the publisher was found. Otherwise its error is carried in the handle
  // result, so the single check below covers both failures.
  Result<std::shared_ptr<jgw::Handle>> handle = publisher ? co_await sfu->attach(ctx, weak_from_this())
                                                          : Result<std::shared_ptr<jgw::Handle>>(publisher.error());
  if (!handle) {
    LOGF(logger(), failedFormat, publisher_.c_str(), handle.error().c_str());
    // A subscriber that cannot be reconnected is closed, whereas a publisher in the same position
    // just logs the error.
    co_await closeNow(ctx);
    co_return;
  }
  // publisher holds a value here: without one, handle would carry its error and the function would
  // have returned.
  auto [roomId, maxBitrate] = co_await (*publisher)->RoomAndBitrate();
  co_await swapHandle(ctx, *handle, detachFormat);
  sid_ = std::to_string((*handle)->Id());
  tookHandle(roomId, maxBitrate);
  auto self = std::static_pointer_cast<JanusSubscriber>(shared_from_this());
  if (auto listener = this->listener()) listener->SubscriberSidUpdated(self);
  LOGF(logger(), "Subscriber %llu for publisher %s reconnected on handle %llu", static_cast<ull>(id_),
       publisher_.c_str(), static_cast<ull>((*handle)->Id()));
}

// ---------------------------------------------------------------------------
// Remote publishers.

JanusRemotePublisher::JanusRemotePublisher(std::shared_ptr<JanusSfu> sfu, asio::any_io_executor owner, uint64_t id,
                                           std::string publicId, std::string sid, std::string streamType,
                                           std::shared_ptr<RemotePublisherController> controller, int port,
                                           int rtcpPort)
    : JanusPublisher(std::move(sfu), std::move(owner), nullptr, id, std::move(publicId), std::move(sid),
                     std::move(streamType), {}),
      controller_(std::move(controller)),
      port_(port),
      rtcpPort_(rtcpPort) {}

// Leaves the ending to the SFU's releaseRemote instead of doing it here; the requests to Janus
// that end a remote publisher are in shutdown. No listener is told, as this class passes none to
// its base.
asio::awaitable<void> JanusRemotePublisher::Close(Context ctx) {
  auto self = std::static_pointer_cast<JanusRemotePublisher>(shared_from_this());
  co_await async::RunOn(owner_, [](std::shared_ptr<JanusRemotePublisher> self, Context ctx) -> asio::awaitable<void> {
    if (auto sfu = self->sfu()) {
      co_await sfu->releaseRemote(std::move(ctx), self);
    } else {
      co_await self->closeHandle(ctx);  // the SFU is gone: only the handle is left to end
    }
  }(self, std::move(ctx)));
}

asio::awaitable<void> JanusRemotePublisher::shutdown(Context ctx) {
  ASSERT_OWNER(owner_);
  auto self = std::static_pointer_cast<JanusRemotePublisher>(shared_from_this());
  // The order matters: first the sender is asked to stop, then the remote publisher is removed,
  // then its room is destroyed, and the handle is detached last because the requests before it
  // need it. A failed stop or removal is logged and the following steps still run.
  if (auto st = co_await controller_->StopPublishing(ctx, self); !st) {
    LOGF(logger(), "Error stopping remote publisher %s in room %llu: %s", publicId_.c_str(), static_cast<ull>(roomId_),
         st.error().c_str());
  }
  if (auto handle = handle_) {
    json::object remove{{"request", "remove_remote_publisher"}, {"room", roomId_}, {"id", FeedId(streamType_)}};
    auto removed = co_await handle->Request(ctx, Encode(remove));
    // Brings a failed request and an error inside the plugin's reply together, so that both are
    // logged in one place.
    std::optional<Error> failure;
    if (!removed) {
      failure = removed.error();
    } else if (auto err = VideoRoomError(*removed)) {
      failure = *err;
    }
    if (failure) {
      LOGF(logger(), "Error removing remote publisher %s in room %llu: %s", publicId_.c_str(),
           static_cast<ull>(roomId_), failure->c_str());
    } else {
      LOGF(logger(), "Removed remote publisher: %s",
           removed->plugindata ? Quote(removed->plugindata->data).c_str() : "{}");
    }
    if (roomId_ != 0) {
      if (auto sfu = this->sfu()) co_await sfu->destroyRoom(ctx, handle, roomId_);
      // Marks the room as gone, so that another run does not destroy it again.
      roomId_ = 0;
    }
  }
  co_await closeHandle(ctx);
}

// ---------------------------------------------------------------------------
// Remote subscribers.

JanusRemoteSubscriber::JanusRemoteSubscriber(std::shared_ptr<JanusSfu> sfu, asio::any_io_executor owner,
                                             std::shared_ptr<Listener> listener, uint64_t id,
                                             std::shared_ptr<JanusRemotePublisher> remote)
    : JanusSubscriber(std::move(sfu), std::move(owner), std::move(listener), id, remote->PublisherId(),
                      remote->StreamType()),
      remote_(std::move(remote)) {}

asio::awaitable<Result<std::pair<uint64_t, api::Bandwidth>>> JanusRemoteSubscriber::publisherRoom(Context) {
  ASSERT_OWNER(owner_);
  // remote_ is empty once closeNow has given it back. Until then the room is read straight from
  // it, so there is no lookup by stream id and the context is not needed.
  if (!remote_) co_return NotConnected();
  co_return co_await remote_->RoomAndBitrate();
}

asio::awaitable<void> JanusRemoteSubscriber::NotifyReconnected() {
  co_await reconnect("Could not reconnect remote subscriber for publisher %s: %s",
                     "Error detaching old remote subscriber handle %llu: %s");
}

asio::awaitable<void> JanusRemoteSubscriber::closeNow(Context ctx) {
  ASSERT_OWNER(owner_);
  // The subscriber's own handle is ended first and the remote publisher it draws from is given
  // back afterwards.
  co_await JanusSubscriber::closeNow(ctx);
  // Taken away first: a second close gives back nothing.
  if (auto remote = std::exchange(remote_, nullptr)) {
    // Uses a fresh context because ctx may have run out or been cancelled by now, and the remote
    // publisher must be given back even then.
    co_await remote->Close(Context::Background().WithLogger(logger_));
  }
}

// Works like JanusSubscriber's handler with two differences: an "updated" event has no branch of
// its own, so it is logged as unsupported and does not close the subscriber, and an "event"
// without a usable offer is dropped without a log line.
asio::awaitable<void> JanusRemoteSubscriber::handleEvent(jgw::Message message) {
  ASSERT_OWNER(owner_);
  auto handleId = static_cast<ull>(HandleId());
  auto self = std::static_pointer_cast<JanusRemoteSubscriber>(shared_from_this());
  switch (message.kind) {
    case jgw::MessageKind::kEvent: {
      json::object data;
      if (message.plugindata && message.plugindata->plugin == kPluginVideoRoom) {
        if (auto parsed = ParsePluginData(message.plugindata->data)) data = std::move(*parsed);
      }
      auto videoroom = StringField(data, "videoroom");
      std::string quoted = message.plugindata ? Quote(message.plugindata->data) : "{}";
      if (videoroom == "event") {
        auto jsep = ParseJsep(message.jsep);
        if (StringField(data, "configured") == "ok" && jsep && StringField(*jsep, "type") == "offer" &&
            jsep->contains("sdp")) {
          if (auto listener = this->listener()) listener->OnUpdateOffer(self, *jsep);
        }
      } else if (videoroom == "destroyed") {
        LOGF(logger(), "Remote subscriber %llu: associated room has been destroyed, closing", handleId);
        closeLater();
      } else if (videoroom == "slow_link") {
        // Reported again as "slowlink".
      } else if (!videoroom.empty()) {
        LOGF(logger(), "Unsupported videoroom event %s for remote subscriber %llu: %s", videoroom.c_str(), handleId,
             quoted.c_str());
      } else {
        LOGF(logger(), "Unsupported event for remote subscriber %llu: %s", handleId, quoted.c_str());
      }
      break;
    }
    case jgw::MessageKind::kHangup:
      LOGF(logger(), "Remote subscriber %llu received hangup (%s), closing", handleId, message.reason.c_str());
      closeLater();
      break;
    case jgw::MessageKind::kDetached:
      LOGF(logger(), "Remote subscriber %llu received detached, closing", handleId);
      closeLater();
      break;
    case jgw::MessageKind::kWebrtcUp:
      LOGF(logger(), "Remote subscriber %llu received connected", handleId);
      // Reports the connection once, as in JanusSubscriber; closeNow of the base takes it back.
      if (!connected_) {
        connected_ = true;
        if (auto sfu = this->sfu()) sfu->subscriberConnected(Id(), streamId_);
      }
      break;
    case jgw::MessageKind::kSlowLink: {
      auto listener = this->listener();
      // The listener may be gone already; the log line then shows an empty id.
      std::string publicId = listener ? listener->PublicId() : std::string();
      if (message.uplink) {
        LOGF(logger(), "Remote subscriber %s (%llu) is reporting %lld lost packets on the uplink (Janus -> client)",
             publicId.c_str(), handleId, static_cast<long long>(message.lost));
      } else {
        LOGF(logger(),
             "Remote subscriber %s (%llu) is reporting %lld lost packets on the downlink (client -> Janus)",
             publicId.c_str(), handleId, static_cast<long long>(message.lost));
      }
      break;
    }
    case jgw::MessageKind::kMedia:
      break;
    default:
      LOGF(logger(), "Received unsupported event type %s", message.janus.c_str());
      break;
  }
  co_return;
}

}  // namespace signaling::sfu::janus
