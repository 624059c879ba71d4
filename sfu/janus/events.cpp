/*
 * Receives Janus events over a WebSocket and turns them into metrics and bandwidth updates.
 * RunEventsHandler serves or refuses the peer, sets the connection's limits and waits until it
 * ends or the context is done. Meanwhile the connection decodes text messages into envelopes and
 * passes them one by one to EventsProcessor, which decodes the bodies and keeps the last totals
 * per handle, so that counters grow by the increase since the previous report. This state has no
 * lock and relies on being used on the connection's strand.
 */
#include "sfu/janus/events.h"

#include <limits>
#include <set>
#include <utility>

#include <boost/asio/post.hpp>

#include "async/loops.h"
#include "async/wait.h"
#include "client/upgrade.h"
#include "container/ip_list.h"
#include "internal/event.h"
#include "internal/ws/connection.h"
#include "log/log.h"
#include "sfu/janus/metrics.h"
#include "sfu/sfu.h"

namespace signaling::sfu::janus {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------
// Processing.

uint64_t ValueCounter::Update(const std::string& media, uint64_t value) {
  // A kind of media seen for the first time starts from 0, so its first total counts in full.
  // Totals of 1000, 1500 and 1500 return 1000, 500 and 0.
  auto [it, inserted] = values_.try_emplace(media, 0);
  const uint64_t previous = it->second;
  if (value == previous) return 0;
  if (value > previous) {
    it->second = value;
    return value - previous;
  }
  // The reporting counter started over (or wrapped): everything up to its
  // end and the new total count as the increase; later reports compare
  // with the new total.
  it->second = value;
  return (std::numeric_limits<uint64_t>::max() - previous) + value;
}

namespace {

bool KnownMedia(std::string_view media) { return media == "audio" || media == "video"; }

}  // namespace

EventsProcessor::EventsProcessor(std::shared_ptr<EventHandler> handler, std::string remote)
    : handler_(std::move(handler)), remote_(std::move(remote)) {}

Status EventsProcessor::Process(const JanusEvent& event) {
  auto decoded = DecodeEventBody(event);
  if (!decoded) return decoded.error();
  // Media kinds become map keys and metric labels: only the two that
  // exist are taken.
  if (const auto* stats = std::get_if<MediaStatsEvent>(&*decoded); stats && !KnownMedia(stats->media)) {
    return Error("unknown media kind \"" + stats->media.substr(0, 32) + "\"");
  }
  if (const auto* slow = std::get_if<MediaSlowLinkEvent>(&*decoded); slow && !KnownMedia(slow->media)) {
    return Error("unknown media kind \"" + slow->media.substr(0, 32) + "\"");
  }
  const auto& m = GetJanusMetrics();
  std::visit(
      [&](const auto& body) {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, HandleEvent>) {
          // Per-handle state is created only after an attach has been seen, since the matching
          // detach is what removes it again. Without handle events in the feed, entries would pile
          // up with nothing to erase them. Erasing an id that has no entry does nothing.
          if (body.name == "attached") {
            supportsHandles_ = true;
          } else if (body.name == "detached") {
            handleStats_.erase(event.handle_id);
          }
        } else if constexpr (std::is_same_v<T, WebRTCSelectedPairEvent>) {
          for (const auto& [origin, c] : {std::pair<const char*, const SelectedCandidate*>{"local", &body.local},
                                          std::pair<const char*, const SelectedCandidate*>{"remote", &body.remote}}) {
            const std::string family = "ipv" + std::to_string(c->family);
            m.selectedCandidate->WithLabelValues(origin, c->type, c->transport, family)->Inc();
          }
        } else if constexpr (std::is_same_v<T, WebRTCPeerConnectionEvent>) {
          m.peerConnectionState->WithLabelValues(body.connection, body.reason)->Inc();
        } else if constexpr (std::is_same_v<T, WebRTCIceEvent>) {
          m.iceState->WithLabelValues(body.ice)->Inc();
        } else if constexpr (std::is_same_v<T, WebRTCDtlsEvent>) {
          m.dtlsState->WithLabelValues(body.dtls)->Inc();
        } else if constexpr (std::is_same_v<T, MediaSlowLinkEvent>) {
          // Only the exact text "uplink" counts as outgoing; any other value, an empty one
          // included, counts as incoming.
          m.slowLink->WithLabelValues(body.media, body.slow_link == "uplink" ? "outgoing" : "incoming")->Inc();
        } else if constexpr (std::is_same_v<T, MediaStatsEvent>) {
          processMediaStats(event, body);
        }
      },
      *decoded);
  return Ok();
}

void EventsProcessor::processMediaStats(const JanusEvent& event, const MediaStatsEvent& stats) {
  const auto& m = GetJanusMetrics();
  const std::string& media = stats.media;
  // A value of 0 also stands for a missing key, so it is not observed; it would pull the
  // distribution down.
  if (stats.rtt != 0) m.mediaRtt->WithLabelValues(media)->Observe(stats.rtt);
  if (stats.jitter_local != 0) m.mediaJitter->WithLabelValues(media, "local")->Observe(stats.jitter_local);
  if (stats.jitter_remote != 0) m.mediaJitter->WithLabelValues(media, "remote")->Observe(stats.jitter_remote);

  auto found = handleStats_.find(event.handle_id);
  // A handle that already has an entry keeps using it even when the map is full; the limit stops
  // new entries alone. Without an entry the codec and the running totals are skipped, as there is
  // nothing to compare with, but round trip, jitter and bandwidth are still reported.
  if (found == handleStats_.end() && supportsHandles_ && event.handle_id != 0 &&
      handleStats_.size() < kMaxHandleStats) {
    found = handleStats_.try_emplace(event.handle_id).first;
  }
  if (found != handleStats_.end()) {
    HandleStats& h = found->second;
    if (!stats.codec.empty()) {
      auto [it, inserted] = h.codecs.try_emplace(media, stats.codec);
      // Counts a codec once per handle and media kind, and again when it changes: opus, opus
      // counts 1, and VP8, VP9 counts 2. inserted is needed because try_emplace has then already
      // stored the codec, so the comparison would find no change.
      if (inserted || it->second != stats.codec) {
        it->second = stats.codec;
        m.mediaCodecs->WithLabelValues(media, stats.codec)->Inc();
      }
    }
    auto add = [](const std::shared_ptr<metrics::CounterVec>& vec, std::string_view a, std::string_view b,
                  uint64_t increase) {
      if (increase > 0) vec->WithLabelValues(a, b)->Add(static_cast<double>(increase));
    };
    add(m.mediaBytes, media, "incoming", h.bytesReceived.Update(media, stats.bytes_received));
    add(m.mediaBytes, media, "outgoing", h.bytesSent.Update(media, stats.bytes_sent));
    // A missing key decodes as 0. Passed to Update after a total of 20, that would be taken for a
    // counter that started over.
    if (stats.nacks_received != 0) {
      add(m.mediaNacks, media, "incoming", h.nacksReceived.Update(media, stats.nacks_received));
    }
    if (stats.nacks_sent != 0) add(m.mediaNacks, media, "outgoing", h.nacksSent.Update(media, stats.nacks_sent));
    if (stats.retransmissions_received != 0) {
      const uint64_t increase = h.retransmissionsReceived.Update(media, stats.retransmissions_received);
      if (increase > 0) m.mediaRetransmissions->WithLabelValues(media)->Add(static_cast<double>(increase));
    }
    // The test also guards the conversion: a loss of -1 would become 18446744073709551615 as
    // uint64_t.
    if (stats.lost > 0) {
      add(m.mediaLost, media, "local", h.lostLocal.Update(media, static_cast<uint64_t>(stats.lost)));
    }
    if (stats.lost_by_remote > 0) {
      add(m.mediaLost, media, "remote", h.lostRemote.Update(media, static_cast<uint64_t>(stats.lost_by_remote)));
    }
  }

  if (handler_) {
    // Widened before the multiplication, as bits can overflow 32 bits where bytes don't: 600000000
    // bytes are 4800000000 bits, above the limit of 4294967295. Sent comes before received.
    handler_->UpdateBandwidth(event.handle_id, media, api::BandwidthFromBits(uint64_t{stats.bytes_sent_lastsec} * 8),
                              api::BandwidthFromBits(uint64_t{stats.bytes_received_lastsec} * 8));
  }
}

// ---------------------------------------------------------------------------
// The connection.

namespace {

// Errors of one connection are logged once per kind; the rest are counted
// and summed up when the connection ends. At most this many kinds are kept.
constexpr size_t kMaxLoggedKinds = 64;
// How much of an undecodable message a log line shows.
constexpr size_t kMaxLoggedMessage = 256;
constexpr uint16_t kClosePolicyViolation = 1008;

std::string Shorten(std::string_view text) {
  if (text.size() <= kMaxLoggedMessage) return std::string(text);
  return std::string(text.substr(0, kMaxLoggedMessage)) + "...";
}

// Joins the WebSocket core to an EventsProcessor. Attach has to come before Start, which posts to
// the strand that Attach hands to core_.
class EventsConnection final : public std::enable_shared_from_this<EventsConnection> {
 public:
  EventsConnection(const Context& ctx, std::shared_ptr<EventHandler> handler, std::string remote,
                   std::string agent, const ws::ConnectionOptions& options)
      : ctx_(ctx),
        remote_(std::move(remote)),
        agent_(std::move(agent)),
        processor_(std::move(handler), remote_),
        core_(this, options) {}

  void Attach(client::UpgradedWebSocket upgraded) {
    auto strand = async::SerialExecutor(upgraded.stream.get_executor());
    core_.Attach(std::move(upgraded.stream), std::move(strand),
                 upgraded.response.empty() ? nullptr : ws::Message::Raw(std::move(upgraded.response)));
  }

  // Start begins serving; with a refusal the close frame goes out at once.
  void Start(std::optional<std::pair<uint16_t, std::string>> refusal) {
    // Both calls run in one handler on the strand, so Close finds the connection started. self
    // keeps the object alive until the handler has run, even if the caller has let go of it.
    asio::post(core_.Strand(), [self = shared_from_this(), refusal = std::move(refusal)]() mutable {
      self->core_.Start();
      if (refusal) self->core_.Close(refusal->first, std::move(refusal->second));
    });
  }

  void Close(uint16_t code) { core_.Close(code); }
  const std::shared_ptr<OneShotEvent>& Finished() const { return finished_; }

  ws::Connection<EventsConnection>& core() { return core_; }

 private:
  friend class ws::Connection<EventsConnection>;

  log::Logger& logger() const { return ctx_.Logger(); }

  // logOnce is true the first time a kind of trouble is seen.
  bool logOnce(const std::string& kind) {
    // At the limit, a new kind is reported as already seen and isn't logged. Kinds contain type
    // numbers sent by the peer, so this bounds both the set and the log lines.
    if (logged_.count(kind) > 0 || logged_.size() >= kMaxLoggedKinds) return false;
    logged_.insert(kind);
    return true;
  }

  bool wsText(std::string&& message) {
    ASSERT_OWNER(core_.Strand());
    if (message.empty()) {
      LOGF(logger(), "Received empty message from %s", remote_.c_str());
      core_.Close(ws::kCloseInvalidPayload, "empty message");
      return true;
    }
    auto events = DecodeEvents(message);
    if (!events) {
      LOGF(logger(), "Error decoding message %s from %s: %s", Shorten(message).c_str(), remote_.c_str(),
           events.error().c_str());
      // A message that can't be split into envelopes ends the connection. A single event that
      // fails below is merely skipped, and the rest of its message is still processed.
      core_.Close(ws::kCloseInvalidPayload, "invalid message");
      return true;
    }
    for (const JanusEvent& event : *events) {
      ++processed_;
      if (auto st = processor_.Process(event); !st) {
        ++skipped_;
        if (logOnce("event " + std::to_string(event.type) + "/" + std::to_string(event.subtype))) {
          LOGF(logger(), "Error decoding event %s (%s)", Shorten(EventText(event)).c_str(), st.error().c_str());
        }
      }
    }
    return true;
  }

  bool wsBinary(std::string&&) {
    // A binary message doesn't close the connection. It counts as skipped but not as processed, so
    // the final log line can show more skipped than events.
    ++skipped_;
    if (logOnce("binary")) LOGF(logger(), "Unsupported message type %d from %s", 2, remote_.c_str());
    return true;
  }

  void wsPing(std::string_view) {}
  void wsPong(std::string_view) {}

  void wsPeerClosed(uint16_t code, std::string_view reason) {
    if (code == ws::kCloseNormal || code == ws::kCloseGoingAway || code == ws::kCloseNoStatus) return;
    LOGF(logger(), "Error reading from %s: websocket: close %u %s", remote_.c_str(), static_cast<unsigned>(code),
         std::string(reason).c_str());
  }

  void wsReadError(std::string_view what) {
    LOGF(logger(), "Error reading from %s: %s", remote_.c_str(), std::string(what).c_str());
  }

  void wsWriteFailed(const ws::Message& head, std::string_view reason) {
    if (head.Opcode() == ws::Opcode::kPing) {
      LOGF(logger(), "Could not send ping to %s: %s", remote_.c_str(), std::string(reason).c_str());
    } else {
      LOGF(logger(), "Could not write to %s: %s", remote_.c_str(), std::string(reason).c_str());
    }
  }

  void wsQueueFull(size_t frames, size_t bytes) {
    LOGF(logger(), "Janus events connection from %s does not read (%zu frames, %zu bytes waiting)", remote_.c_str(),
         frames, bytes);
  }

  void wsWritten(const ws::Message&) {}
  bool wsBusy() const { return false; }

  void wsFinished(std::vector<ws::MessagePtr>) {
    LOGF(logger(), "Janus events connection from %s (%s) ended after %llu events, %llu skipped", remote_.c_str(),
         agent_.c_str(), static_cast<unsigned long long>(processed_), static_cast<unsigned long long>(skipped_));
    // Wakes RunEventsHandler, which waits on this event. It comes after the summary line, so that
    // is logged before the handler goes on.
    finished_->Set();
  }

  const Context ctx_;
  const std::string remote_;
  const std::string agent_;
  const std::shared_ptr<OneShotEvent> finished_ = std::make_shared<OneShotEvent>();
  // Loop-only.
  EventsProcessor processor_;
  std::set<std::string> logged_;
  uint64_t processed_ = 0;
  uint64_t skipped_ = 0;
  // Declared last, so it is destroyed first, while the members its callbacks use still exist.
  ws::Connection<EventsConnection> core_;
};

}  // namespace

// The arguments are taken by value because the coroutine suspends: its frame then owns them, and
// no reference can outlive the caller's objects.
asio::awaitable<void> RunEventsHandler(Context ctx, std::shared_ptr<Sfu> sfu, client::UpgradedWebSocket connection,
                                       std::string address, std::string userAgent) {
  std::optional<std::pair<uint16_t, std::string>> refusal;
  auto handler = std::dynamic_pointer_cast<EventHandler>(sfu);
  // The cast of a null sfu is null as well, so this case is tested first; otherwise it would get
  // the reason meant for an sfu without event support.
  if (!sfu) {
    refusal.emplace(ws::kCloseInternalError, "no mcu configured");
  } else if (!handler) {
    refusal.emplace(ws::kCloseInternalError, "mcu does not support events");
  } else if (!container::IsLoopbackIP(address) && !container::IsPrivateIP(address)) {
    refusal.emplace(kClosePolicyViolation, "only loopback and private connections allowed");
  }

  ws::ConnectionOptions options;
  options.role = ws::Role::kServer;
  options.maxMessageSize = kMaxEventsMessageSize;
  // Shorter than pongWait, which leaves 6 seconds for the answer to a ping before the wait runs
  // out.
  options.pingPeriod = std::chrono::seconds(54);
  options.pongWait = std::chrono::seconds(60);
  options.writeWait = refusal ? std::chrono::seconds(1) : std::chrono::seconds(10);
  // Only pings, pongs and the close frame are written.
  options.maxQueuedOutgoing = 8;
  options.maxQueuedOutgoingBytes = 4096;
  auto conn = std::make_shared<EventsConnection>(ctx, refusal ? nullptr : std::move(handler), address, userAgent,
                                                 options);
  conn->Attach(std::move(connection));
  if (refusal) {
    LOGF(ctx.Logger(), "Refusing Janus events from %s: %s", address.c_str(), refusal->second.c_str());
    conn->Start(std::move(refusal));
    // Nothing waits for the refused connection here; the handler posted by Start holds its own
    // reference to it.
    co_return;
  }
  LOGF(ctx.Logger(), "Processing Janus events from %s", address.c_str());
  conn->Start(std::nullopt);
  auto finished = conn->Finished();
  co_await async::WaitAny({finished, ctx.DoneEvent().shared_from_this()});
  // If the event isn't set, the context ended the wait and the connection is still open, so it is
  // told to close. finished was copied out as a shared pointer, so the wait doesn't depend on the
  // connection's lifetime.
  if (!finished->IsSet()) conn->Close(ws::kCloseGoingAway);
}

}  // namespace signaling::sfu::janus
